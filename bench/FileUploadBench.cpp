// HTTP download speed of one 256 MiB file: curl over loopback from an
// accepted link served by an upload agent, beside curl from Python's
// http.server serving the same file, in the same run.
// Arguments: [MiB, default 256]. Exit code 1 when a step fails.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace {

// Writes one patterned file, then times a curl download of it from two servers in turn. The first
// runs inside this process, with a helper thread driving the relay; the second is a forked child,
// polled until it answers. The child's port comes from binding to port 0 and reading back the
// kernel's choice, with 0 returned when a socket call fails. A failed download yields a negative
// speed, which the last check in main catches.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int iPort = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        iPort = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return iPort;
}

// MB/s (10^6 bytes) of one curl download, or a negative value on failure.
double Download(const std::string& url, int64_t llExpected)
{
    const SToolResult result = RunTool(
        "timeout 300 curl -s -o /dev/null -w '%{size_download} %{speed_download}' " + url + " 2>&1", "");
    long long llSize = 0;
    double dSpeed = 0;
    // Without -f curl exits with 0 even for an HTTP error page, so the byte count must match too
    // before the speed counts.
    if (result.exitCode != 0 || std::sscanf(result.output.c_str(), "%lld %lf", &llSize, &dSpeed) != 2 ||
        llSize != llExpected) {
        std::fprintf(stderr, "curl %s failed: %s\n", url.c_str(), result.output.c_str());
        return -1;
    }
    return dSpeed / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t llMiB = argc > 1 ? std::atoll(argv[1]) : 256;
    const int64_t llSize = llMiB << 20;
    CScratchFolder folder;
    const std::string path = folder.Native() + "/big.bin";
    {
        // The end of this scope flushes and closes the file before a server reads it.
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + i / 251);
        for (int64_t i = 0; i < llMiB; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }

    double dAgent = -1;
    {
        CCapturingXMLLogger logger(3);
        CFakeTransferRelay relay;
        relay.SetStorageRoot(1, folder.Path());
        CWebLinkServer server(&relay, &logger, 1);
        std::atomic<bool> bStop{false};
        // Download blocks the main thread until curl exits, so a second thread drains the relay's
        // schedulers meanwhile.
        std::thread storage([&] {
            while (!bStop.load()) {
                relay.DrainSchedulers();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        if (server.IsListening())
            dAgent = Download("http://127.0.0.1:" + std::to_string(server.GetPort()) + "/big.bin", llSize);
        // The thread holds references to relay and bStop, so it must be joined before they are
        // destroyed.
        bStop = true;
        storage.join();
    }

    double dPython = -1;
    const int iPort = FreeLoopbackPort();
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string port = std::to_string(iPort);
        execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
              "--directory", folder.Native().c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (pid > 0) {
        const std::string url = "http://127.0.0.1:" + std::to_string(iPort) + "/big.bin";
        // curl fails while nothing listens yet: 100 tries with 100 ms pauses give the child about
        // 10 seconds to start, outside the timed download.
        for (int i = 0; i < 100; ++i) {
            if (RunTool("curl -s -o /dev/null -r 0-0 " + url, "").exitCode == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        dPython = Download(url, llSize);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    std::printf("%lld MiB over loopback with curl\n", static_cast<long long>(llMiB));
    std::printf("upload agent:        %8.1f MB/s\n", dAgent);
    std::printf("python3 http.server: %8.1f MB/s\n", dPython);
    if (dAgent <= 0 || dPython <= 0)
        return 1;
    std::printf("ratio agent/python:  %8.2f\n", dAgent / dPython);
    return 0;
}
