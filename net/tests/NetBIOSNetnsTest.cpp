// A NetBIOS name query that crosses a real link: the resolver broadcasts on
// the interfaces of the system list, and a stand-in name server answers at
// the far end of a veth pair, in a network namespace of its own. Runs only
// in a namespace that CTest made for it (unshare -n, as root); anywhere else
// it skips, so it never touches the machine's own interfaces.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/AutoDeleteObject.h"
#include "net/interfaces/WindowsNetworkInterfaces.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/resolve/NameQueryCoding.h"
#include "net/tests/ResolverTestSupport.h"
#include "testing/TestConnectionsProvider.h"
#include "net/tests/NetnsTestSupport.h"
#include "testing/NetworkNamespace.h"

namespace {

constexpr const char* kNearAddress = "10.53.137.1";
constexpr const char* kAnswerAddress = "10.53.137.77";  // what the stand-in answers

bool ReadByte(int fd, char expected, int iLimitMs = kTestWaitMs)
{
    pollfd entry{fd, POLLIN, 0};
    char c = 0;
    return poll(&entry, 1, iLimitMs) == 1 && read(fd, &c, 1) == 1 && c == expected;
}

void WriteByte(int fd, char c)
{
    if (write(fd, &c, 1) != 1)
        _exit(3);
}

// The far end, in the child: its own namespace, v1 with 10.53.137.2, and an
// answer to every NetBIOS name query on port 137 until the parent hangs up.
[[noreturn]] void RunStandIn(int fromParent, int toParent)
{
    if (unshare(CLONE_NEWNET) != 0)
        _exit(2);
    WriteByte(toParent, 'R');
    if (!ReadByte(fromParent, 'G') ||
        !RunCommand("ip link set lo up && ip addr add 10.53.137.2/24 brd + dev v1 && ip link set v1 up"))
        _exit(2);
    CUdpPeer server("0.0.0.0", NETBIOS_NAME_SERVICE_PORT);
    if (!server.IsOpen())
        _exit(2);
    WriteByte(toParent, 'L');
    for (;;) {
        pollfd entries[1] = {{fromParent, POLLIN, 0}};
        SDatagram query;
        if (server.Receive(query, 50)) {
            const bool bNameQuery = query.data.size() >= 50 && (query.data[3] & 0x10) != 0 && query.data[46] == 0x00 &&
                                    query.data[47] == 0x20;
            if (bNameQuery)
                server.SendTo(query.from, query.iFromPort, NetBIOSAnswerTo(query.data, AddressOf(kAnswerAddress)));
        }
        if (poll(entries, 1, 0) == 1)
            _exit(0);  // the parent closed its end
    }
}

} // namespace

TEST(Labeled_NetnsNetBIOS, QueryCrossesAVethPairAndItsAnswerResolves)
{
    if (!InFreshNetworkNamespace())
        GTEST_SKIP() << "not in a network namespace of its own (run under unshare -n)";
    if (geteuid() != 0 || !RunCommand("ip -V")) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "needs root and the ip tool (iproute2)";
        GTEST_SKIP() << "needs root and the ip tool (iproute2)";
    }

    // Forked before any thread of the test exists.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(fromChild));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        RunStandIn(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    struct SChild {
        pid_t pid;
        int toChild;
        ~SChild()
        {
            close(toChild);
            int iStatus = 0;
            waitpid(pid, &iStatus, 0);
        }
    } reaper{child, toChild[1]};

    ASSERT_TRUE(ReadByte(fromChild[0], 'R'));
    // The near end; the default route takes the all-ones broadcast out of v0.
    ASSERT_TRUE(RunCommand("ip link add v0 type veth peer name v1 && ip link set v1 netns " + std::to_string(child) +
                    " && ip addr add " + kNearAddress + "/24 brd + dev v0 && ip link set v0 up" +
                    " && ip route add default dev v0"));
    WriteByte(toChild[1], 'G');
    ASSERT_TRUE(ReadByte(fromChild[0], 'L'));
    close(fromChild[0]);

    // The list shows v0 once both ends are up.
    CWindowsNetworkInterfaces interfaces(nullptr);
    auto findNear = [&] {
        for (int i = 0; i < interfaces.GetCount(); ++i) {
            const char* szAddress = interfaces.GetAddress(i);
            if (szAddress != nullptr && std::strcmp(szAddress, kNearAddress) == 0)
                return i;
        }
        return -1;
    };
    ASSERT_TRUE(WaitUntil([&] {
        interfaces.UpdateIfEnabled();
        return findNear() >= 0;
    }));
    EXPECT_STREQ("10.53.137.255", interfaces.GetGateway(findNear()));

    CSocketTrafficListener traffic;
    CTestConnectionsProvider provider(&traffic);
    provider.SetNetworkInterfaces(&interfaces);
    CPollingLoop loop(traffic);
    SHostResolutionSettings settings;
    settings.hostsFilePath.clear();
    CHostAddressResolution* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    pResolver->AddRef();
    pResolver->SetProvider(&provider);
    pResolver->SetSettings(settings);

    CRecordingHandler handler;
    EXPECT_FALSE(pResolver->Resolve("standin", 137, nullptr, &handler));
    EXPECT_TRUE(handler.WaitForCalls(1));
    EXPECT_EQ(kAnswerAddress, handler.GetText(0));
    EXPECT_EQ(AddressOf(kAnswerAddress), handler.GetAddress(0));
    uint32_t dwAddress = 0;
    EXPECT_TRUE(pResolver->Resolve("standin", 137, &dwAddress, nullptr));
    EXPECT_EQ(AddressOf(kAnswerAddress), dwAddress);

    pResolver->Disconnect();
    pResolver->Release();
}
