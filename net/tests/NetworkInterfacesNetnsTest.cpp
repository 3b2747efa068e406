// The system interface list against a veth pair made for the test. It only
// runs in a network namespace of its own (CTest starts it under unshare -n,
// as root); anywhere else it skips, so it never touches the machine's own
// interfaces.
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "net/interfaces/NetworkInterfaceChangesSink.h"
#include "net/interfaces/WindowsNetworkInterfaces.h"
#include "net/tests/NetnsTestSupport.h"
#include "testing/NetworkNamespace.h"

namespace {

// A namespace that unshare -n has just made holds the loopback interface
// and nothing else.
bool HasIpTool()
{
    return std::system("ip -V > /dev/null 2>&1") == 0;
}

int FindEntry(INetworkInterfaces& list, const wchar_t* wszName, const char* szAddress)
{
    for (int i = 0; i < list.GetCount(); ++i) {
        if (std::wcscmp(list.GetName(i), wszName) == 0 && std::strcmp(list.GetAddress(i), szAddress) == 0)
            return i;
    }
    return -1;
}

class CCountingSink : public INetworkInterfaceChangesSink {
public:
    void InterfaceAddressAdded(void*, const SNetworkInterfaceEntry*, int, int, const char* szAddress) override
    {
        events.push_back(std::string("added ") + szAddress);
    }
    void InterfaceAddressRemoved(void*, const SNetworkInterfaceEntry*, int, int, const char* szAddress) override
    {
        events.push_back(std::string("removed ") + szAddress);
    }
    std::vector<std::string> events;
};

} // namespace

TEST(Labeled_netns, VethAddressJoinsAndLeavesTheListAtTheNextUpdate)
{
    const bool bCI = std::getenv("CI") != nullptr;
    if (!InFreshNetworkNamespace())
        GTEST_SKIP() << "not in a network namespace of its own (run under unshare -n)";
    if (geteuid() != 0 || !HasIpTool()) {
        if (bCI)
            FAIL() << "needs root and the ip tool (iproute2)";
        GTEST_SKIP() << "needs root and the ip tool (iproute2)";
    }

    ASSERT_TRUE(RunCommand("ip link add cvt0 type veth peer name cvt1"));
    ASSERT_TRUE(RunCommand("ip link set cvt0 up"));
    ASSERT_TRUE(RunCommand("ip link set cvt1 up"));
    ASSERT_TRUE(WaitForCarrier("cvt0"));

    int iCookie = 0;
    CWindowsNetworkInterfaces list(&iCookie);
    CCountingSink sink;
    list.SetChangesSink(&sink);
    EXPECT_EQ(FindEntry(list, L"cvt0", "10.77.0.1"), -1);

    ASSERT_TRUE(RunCommand("ip addr add 10.77.0.1/24 brd + dev cvt0"));
    EXPECT_TRUE(list.Update());
    const int iEntry = FindEntry(list, L"cvt0", "10.77.0.1");
    ASSERT_GE(iEntry, 0);
    EXPECT_STREQ(list.GetMask(iEntry), "255.255.255.0");
    EXPECT_STREQ(list.GetGateway(iEntry), "10.77.0.255");
    EXPECT_EQ(list.GetType(iEntry), EInterfaceTypeOther);
    EXPECT_EQ(list.GetPriority(iEntry), 5);
    EXPECT_EQ(sink.events, std::vector<std::string>{"added 10.77.0.1"});
    EXPECT_FALSE(list.Update());

    ASSERT_TRUE(RunCommand("ip addr del 10.77.0.1/24 dev cvt0"));
    EXPECT_TRUE(list.Update());
    EXPECT_EQ(FindEntry(list, L"cvt0", "10.77.0.1"), -1);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"added 10.77.0.1", "removed 10.77.0.1"}));

    list.SetChangesSink(nullptr);
    RunCommand("ip link del cvt0");
}
