// The relay core's web routes beside nginx serving the same bytes from
// files: keep-alive GETs per second with wrk of "/swfobject.js" (a static
// file compiled in) and "/queries/getdevicessummary" (built per request),
// one polling thread and one nginx worker. Prints the ratios ours/nginx.
// Arguments: [seconds per wrk run, default 5]. Exit code 1 when a step fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/HttpBenchPeers.h"
#include "core/AutoDeleteObject.h"
#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "relay/MessagingProtocolManagement.h"
#include "testing/CapturingXMLLogger.h"

int main(int argc, char** argv)
{
    const int iSeconds = argc > 1 ? std::atoi(argv[1]) : 5;
    CCapturingXMLLogger logger(1000);
    CSocketConnectionsProvider provider;
    CSocketTrafficListener traffic;
    provider.SetSocketTrafficListener(&traffic);
    auto* pRelay = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>(64, 60);
    pRelay->AddRef();
    pRelay->CreateMembers();
    pRelay->SetApplicationIdentity(3, L"Corvane Bench", L"Corvane Bench Server", 5,
                                   CMessagingProtocolManagement::GetApplicationVersionNumber());
    pRelay->SetLogger(&logger);
    pRelay->StartPollingThreads(&traffic, 1);
    pRelay->StartStorageThread();
    pRelay->CreateSendingContextThread();
    bool bOk = pRelay->StartServer(&provider, "127.0.0.1", 0, 0);
    const int iPort = pRelay->GetLocalServerTcpPort();
    const std::string folder = "/tmp/corvane-web-bench-" + std::to_string(getpid());
    if (bOk) {
        // nginx serves exactly the bytes the relay core answers.
        std::map<std::string, std::string> files;
        for (const char* szPath : {"swfobject.js", "queries/getdevicessummary"})
            files[szPath] = http_bench::Run("curl -s http://127.0.0.1:" + std::to_string(iPort) + "/" + szPath);
        http_bench::CNginx nginx(folder, files);
        for (const auto& [path, bytes] : files) {
            const double ours = http_bench::WrkRequestsPerSecond(iPort, iSeconds, "/" + path);
            const double theirs = http_bench::WrkRequestsPerSecond(nginx.GetPort(), iSeconds, "/" + path);
            std::printf("GET /%s (%zu bytes)/s: relay %.0f, nginx %.0f, ratio %.3f\n", path.c_str(), bytes.size(),
                        ours, theirs, theirs > 0 ? ours / theirs : 0);
            bOk = bOk && !bytes.empty() && ours > 0 && theirs > 0;
        }
    }
    http_bench::Run("rm -rf " + folder);
    pRelay->ReleaseAllResources();
    pRelay->Release();
    provider.SetSocketTrafficListener(nullptr);
    return bOk ? 0 : 1;
}
