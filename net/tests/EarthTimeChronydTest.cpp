// The global time client against chronyd serving its own clock on
// 127.0.0.1 port 123 (as root, with a configuration of its own that
// reaches nothing else).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "net/SocketTrafficListener.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/tests/ResolverTestSupport.h"
#include "net/time/EarthTime.h"
#include "net/time/GlobalTimeProbe.h"
#include "net/time/NtpTime.h"
#include "platform/SystemTime.h"
#include "testing/Chronyd.h"
#include "testing/RunTool.h"
#include "testing/TestConnectionsProvider.h"

namespace {

class CGlobalTimeRecorder : public IGlobalTimeProbe {
public:
    void OnGlobalTime(uint64_t ullSeconds) override { m_ullSeconds.store(ullSeconds); }
    uint64_t Get() const { return m_ullSeconds.load(); }

private:
    std::atomic<uint64_t> m_ullSeconds{0};
};

} // namespace

TEST(Interop_chronyd, MidpointsAgreeWithTheServersClock)
{
    const std::string program = FindChronyd();
    if (program.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "'chronyd' is not installed";
        GTEST_SKIP() << "'chronyd' is not installed; test skipped";
    }
    SHostResolutionSettings settings;
    settings.hostsFilePath.clear();
    CHostAddressResolution::SetDefaultSettings(settings);

    CChronyd server;
    ASSERT_TRUE(server.Start(program));
    CSocketTrafficListener traffic;
    CTestConnectionsProvider provider(&traffic);
    CPollingLoop loop(traffic);
    CGlobalTimeRecorder globalTime;
    CStickyPtr<CEarthTime> client(new AutoDeleteThreadObjectImpl<CEarthTime>());
    client->SetGlobalTimeProbe(&globalTime);
    client->SetServerHostName("127.0.0.1");
    client->HandleNewNetworkAddress(&provider, L"", 0, 0, "");

    // chronyd answers once its socket is open; ask again until it does.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!client->HasTime() && std::chrono::steady_clock::now() < end && server.IsRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!client->HasTime())
            client->SendTimeQueries();
    }
    if (!client->HasTime()) {
        const std::string log = server.Log();
        client->Disconnect();
        if (std::getenv("CI") == nullptr && (geteuid() != 0 || log.find("Could not") != std::string::npos))
            GTEST_SKIP() << "chronyd could not serve on 127.0.0.1:123 (needs root and a free port): " << log;
        FAIL() << "no answer from chronyd: " << log;
    }

    uint64_t ullServer = 0;
    int64_t llLocal = 0;
    ASSERT_TRUE(client->GetMidpoints(&ullServer, &llLocal));
    // The midpoint is kept less 2^63; put it back and count from 1970.
    const uint64_t ullNtp = ullServer + (uint64_t{1} << 63);
    const int64_t llServerUnix = NtpToMicroseconds(static_cast<int64_t>(ullNtp - (uint64_t{kNtpToUnixSeconds} << 32)));
    const int64_t llLocalUnix = llLocal - kFileTimeToUnixEpochSeconds * 1000000;
    // One clock on both sides: what is left is the exchange's asymmetry,
    // which a loaded machine stretches to milliseconds.
    EXPECT_LT(std::llabs(llServerUnix - llLocalUnix), 50000) << llServerUnix << " " << llLocalUnix;

    const int64_t llNowSeconds =
        static_cast<int64_t>(PlatformGetSystemFileTime() / kFileTimeTicksPerSecond) - kFileTimeToUnixEpochSeconds;
    EXPECT_LE(std::llabs(static_cast<int64_t>(globalTime.Get()) - llNowSeconds), 1);
    client->Disconnect();
}
