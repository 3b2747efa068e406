// The interface list: classification by name, the update bookkeeping over
// scripted system answers (added, changed, removed, what the sink hears),
// readers on other threads, the listeners set, and the real loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/interfaces/ListenersSet.h"
#include "net/interfaces/NetworkAddressChangesListener.h"
#include "net/interfaces/NetworkInterfaceChangesSink.h"
#include "net/interfaces/WindowsNetworkInterfaces.h"
#include "platform/Sockets.h"

namespace {

// Checks the interface list, the name classifier and the listeners set without depending on the
// machine's network, apart from one test that reads the real loopback. Most tests fill a script
// with address records and build a list over it. The list reads it once on construction and again
// on each update, so a test edits the script between updates and compares entries and sink events.
// The script is shared by reference, so it has to outlive the list. The listeners set is tested
// with listeners that count their references and disconnects.
uint32_t Address(const char* szText)
{
    uint32_t dwAddress = 0;
    EXPECT_TRUE(PlatformParseIPv4(szText, &dwAddress)) << szText;
    return dwAddress;
}

// Gives a record that passes the list's filter: both up and running. A test that wants a rejected
// record clears one of the two flags afterwards. A mask left out becomes 0, and a broadcast left
// out also clears its flag, so the list can tell "none" from an address.
SPlatformInterfaceAddress Up(const char* szName, const char* szAddress, const char* szMask = nullptr,
                             const char* szBroadcast = nullptr)
{
    SPlatformInterfaceAddress record;
    record.name = szName;
    record.dwAddress = Address(szAddress);
    record.dwNetmask = szMask != nullptr ? Address(szMask) : 0;
    record.bHasBroadcast = szBroadcast != nullptr;
    record.dwBroadcast = szBroadcast != nullptr ? Address(szBroadcast) : 0;
    record.bUp = true;
    record.bRunning = true;
    return record;
}

// What the system answers next; false makes the read fail.
struct SScript {
    std::vector<SPlatformInterfaceAddress> addresses;
    bool bAvailable = true;
};

// The lambda keeps a reference to the script, not a copy, so edits made after the list is built
// show up at its next read. The addresses are copied out even when the script reports failure, so
// a list that ignored the result would take them over.
CWindowsNetworkInterfaces::AddressReader ReaderOf(SScript& script)
{
    return [&script](std::vector<SPlatformInterfaceAddress>& out) {
        out = script.addresses;
        return script.bAvailable;
    };
}

class CRecordingSink : public INetworkInterfaceChangesSink {
public:
    void InterfaceAddressAdded(void* pCookie, const SNetworkInterfaceEntry* pEntry, int iType, int iPriority,
                               const char* szAddress) override
    {
        Note("added", pCookie, pEntry, iType, iPriority, szAddress);
    }
    void InterfaceAddressRemoved(void* pCookie, const SNetworkInterfaceEntry* pEntry, int iType, int iPriority,
                                 const char* szAddress) override
    {
        Note("removed", pCookie, pEntry, iType, iPriority, szAddress);
    }
    std::vector<std::string> events;
    void* pLastCookie = nullptr;

private:
    void Note(const char* szWhat, void* pCookie, const SNetworkInterfaceEntry* pEntry, int iType, int iPriority,
              const char* szAddress)
    {
        pLastCookie = pCookie;
        std::string name;
        // Each wide character is cut to one byte, which is enough because the names used here are
        // plain ASCII.
        for (const wchar_t* p = pEntry->wszName; *p != 0; ++p)
            name += static_cast<char>(*p);
        events.push_back(std::string(szWhat) + " " + name + " " + szAddress + " " + std::to_string(iType) + "/" +
                         std::to_string(iPriority));
    }
};

// A null pointer gives an empty string, so the result of a getter for a missing entry can be
// passed in directly. Like the sink, it only suits ASCII names.
std::string Narrow(const wchar_t* wszText)
{
    std::string text;
    for (; wszText != nullptr && *wszText != 0; ++wszText)
        text += static_cast<char>(*wszText);
    return text;
}

// "name address" of every entry, in order.
std::vector<std::string> Entries(INetworkInterfaces& list)
{
    std::vector<std::string> entries;
    for (int i = 0; i < list.GetCount(); ++i)
        entries.push_back(Narrow(list.GetName(i)) + " " + list.GetAddress(i));
    return entries;
}

// Only its address matters: the list hands it back to the sink, which proves that the cookie
// arrives unchanged.
int g_cookie = 0;

} // namespace

TEST(NetworkInterfaces, NamesClassifyIntoPriorityAndType)
{
    struct SCase {
        const wchar_t* wszName;
        int iPriority;
        int iType;
    };
    // Matching is case-sensitive and looks at the start of the name: "eth0" is wired, while "ETH0"
    // and "veth0" fall through to the default of priority 5 and type other. The empty name takes
    // the same default.
    const SCase cases[] = {
        {L"Loopback Pseudo-Interface 1", 0, EInterfaceTypeLoopback},
        {L"lo", 0, EInterfaceTypeLoopback},
        {L"Local Area Connection", 1, EInterfaceTypeWired},
        {L"Wireless Network Connection", 5, EInterfaceTypeOther},
        {L"en0", 2, EInterfaceTypeWireless},
        {L"enp3s0", 2, EInterfaceTypeWireless},
        {L"wlan0", 2, EInterfaceTypeWireless},
        {L"ra0", 2, EInterfaceTypeWireless},
        {L"eth0", 1, EInterfaceTypeWired},
        {L"rmnet0", 7, EInterfaceTypeCellular},
        {L"pdp_ip0", 7, EInterfaceTypeCellular},
        {L"usb0", 7, EInterfaceTypeCellular},
        {L"ppp0", 7, EInterfaceTypeCellular},
        {L"tun0", 6, EInterfaceTypeTunnel},
        {L"tap0", 6, EInterfaceTypeTunnel},
        {L"ETH0", 5, EInterfaceTypeOther},
        {L"veth0", 5, EInterfaceTypeOther},
        {L"", 5, EInterfaceTypeOther},
    };
    for (const SCase& c : cases) {
        // No case expects -2, so an output that the classifier leaves unwritten fails the
        // comparison.
        int iPriority = -2;
        int iType = -2;
        CNetworkInterfacesVector::ClassifyName(c.wszName, &iPriority, &iType);
        EXPECT_EQ(iPriority, c.iPriority) << Narrow(c.wszName);
        EXPECT_EQ(iType, c.iType) << Narrow(c.wszName);
    }
}

TEST(NetworkInterfaces, EmptyListReadsNothing)
{
    SScript script;
    CWindowsNetworkInterfaces list(&g_cookie, ReaderOf(script));
    EXPECT_EQ(list.GetCount(), 0);
    // With a count of 0 these are one below the range, the first index past the end, and one
    // further. Texts come back null, the priority as -1 and the type as 0, so callers can probe an
    // index without asking for the count first.
    for (int i : {-1, 0, 1}) {
        EXPECT_EQ(list.GetName(i), nullptr);
        EXPECT_EQ(list.GetAddress(i), nullptr);
        EXPECT_EQ(list.GetMask(i), nullptr);
        EXPECT_EQ(list.GetGateway(i), nullptr);
        EXPECT_EQ(list.GetPriority(i), -1);
        EXPECT_EQ(list.GetType(i), 0);
    }
}

TEST(NetworkInterfaces, OnlyUsableAddressesOfRunningInterfacesBecomeEntries)
{
    SScript script;
    script.addresses = {Up("eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"), Up("eth0", "10.0.1.2"),
                        Up("eth1", "0.0.0.0"), Up("eth1", "255.255.255.255"), Up("wlan0", "192.168.1.5")};
    // This has to come before the tunnel record is appended, while the last element is still
    // wlan0.
    script.addresses.back().bRunning = false;  // up without a carrier
    SPlatformInterfaceAddress down = Up("tun0", "10.8.0.1");
    down.bUp = false;
    script.addresses.push_back(down);
    CWindowsNetworkInterfaces list(&g_cookie, ReaderOf(script));

    EXPECT_EQ(Entries(list), (std::vector<std::string>{"eth0 10.0.0.2", "eth0 10.0.1.2"}));
    EXPECT_STREQ(list.GetMask(0), "255.255.255.0");
    // The gateway getter is expected to return the record's broadcast address.
    EXPECT_STREQ(list.GetGateway(0), "10.0.0.255");
    // No broadcast address: empty, although the entry before had one.
    EXPECT_STREQ(list.GetMask(1), "");
    EXPECT_STREQ(list.GetGateway(1), "");
    EXPECT_EQ(list.GetPriority(1), 1);
    EXPECT_EQ(list.GetType(1), EInterfaceTypeWired);
}

TEST(NetworkInterfaces, UpdatesReportAddedChangedAndRemovedEntries)
{
    SScript script;
    script.addresses = {Up("eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"), Up("tun0", "10.8.0.1")};
    CWindowsNetworkInterfaces list(&g_cookie, ReaderOf(script));
    CRecordingSink sink;
    // The sink is attached after the constructor has read the first two entries, so it hears
    // nothing about them and the events start empty.
    list.SetChangesSink(&sink);

    // Nothing changed; a different broadcast alone is no change either.
    script.addresses[0] = Up("eth0", "10.0.0.2", "255.255.0.0", "10.0.255.255");
    EXPECT_FALSE(list.Update());
    // The old text staying in place shows that an entry is compared by name and address only; a
    // new mask or broadcast neither counts as a change nor gets copied in.
    EXPECT_STREQ(list.GetGateway(0), "10.0.0.255");
    EXPECT_TRUE(sink.events.empty());

    // A new address of the same interface keeps the entry and its class.
    script.addresses[0] = Up("eth0", "10.0.0.9", "255.255.255.0", "10.0.0.255");
    EXPECT_TRUE(list.Update());
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"eth0 10.0.0.9", "tun0 10.8.0.1"}));
    // The entry keeps index 0, yet the sink hears a change as two events, the old address removed
    // first and then the new one added. Here 2/1 is the wired type with priority 1.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"removed eth0 10.0.0.2 2/1", "added eth0 10.0.0.9 2/1"}));
    EXPECT_EQ(sink.pLastCookie, &g_cookie);

    // A second address, then the tunnel goes away.
    sink.events.clear();
    // The first record repeats a known name and address, so it causes no event although its mask
    // and broadcast are now missing. Only the second record is new, and the missing tun0 is the
    // one removal.
    script.addresses = {Up("eth0", "10.0.0.9"), Up("eth0", "10.0.0.10")};
    EXPECT_TRUE(list.Update());
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"eth0 10.0.0.9", "eth0 10.0.0.10"}));
    // Additions are told before the removal of entries that the read no longer contains.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"added eth0 10.0.0.10 2/1", "removed tun0 10.8.0.1 5/6"}));

    // A failed read changes nothing.
    sink.events.clear();
    // The script still holds both addresses, so the result alone tells the list that this read
    // does not count. Treating a failure as an empty answer would remove both entries.
    script.bAvailable = false;
    EXPECT_FALSE(list.Update());
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_TRUE(sink.events.empty());

    // The interface goes down: every entry goes, each one told.
    script.bAvailable = true;
    script.addresses[0].bUp = false;
    script.addresses[1].bUp = false;
    EXPECT_TRUE(list.Update());
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"removed eth0 10.0.0.9 2/1", "removed eth0 10.0.0.10 2/1"}));
    // The sink is declared after the list and is therefore destroyed first. Detaching it keeps the
    // list from holding a pointer to a dead object.
    list.SetChangesSink(nullptr);
}

TEST(NetworkInterfaces, DisabledUpdatesFreezeTheList)
{
    SScript script;
    script.addresses = {Up("eth0", "10.0.0.2")};
    CWindowsNetworkInterfaces list(&g_cookie, ReaderOf(script));
    // The return value is the previous setting: true here because updates start enabled, and false
    // at the second call below because this one turned them off.
    EXPECT_TRUE(list.EnableUpdates(false));
    script.addresses.clear();
    EXPECT_FALSE(list.UpdateIfEnabled());
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_FALSE(list.EnableUpdates(true));
    // Enabling alone does not read the system; the entry goes only at this next update, which
    // finds the script empty.
    EXPECT_TRUE(list.UpdateIfEnabled());
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(NetworkInterfaces, LongNamesAreCutAndStillMatchTheirEntry)
{
    SScript script;
    // Longer than the stored name can be, so the list has to cut it and keep one place for the
    // terminator.
    const std::string longName(300, 'n');
    script.addresses = {Up(longName.c_str(), "10.0.0.2")};
    CWindowsNetworkInterfaces list(&g_cookie, ReaderOf(script));
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(std::wcslen(list.GetName(0)), static_cast<size_t>(kInterfaceNameSize - 1));
    // The reader delivers all 300 characters again. They have to match the shortened stored name,
    // or every update would remove the entry and add it back.
    EXPECT_FALSE(list.Update());
    EXPECT_EQ(list.GetCount(), 1);
}

TEST(NetworkInterfacesStress, ReadersOnOtherThreadsSeeWholeTexts)
{
    SScript first;
    first.addresses = {Up("eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"), Up("wlan0", "192.168.100.200")};
    SScript second;
    second.addresses = {Up("wlan0", "172.16.0.1", "255.255.0.0", "172.16.255.255")};
    std::atomic<int> iTurn{0};
    CWindowsNetworkInterfaces list(&g_cookie, [&](std::vector<SPlatformInterfaceAddress>& out) {
        // Even turns give two entries and odd turns one, so the count keeps moving between 2 and 1
        // while index 0 switches between eth0 and wlan0. The addresses differ in length, which
        // makes a half-written text show up as an unknown one.
        out = (iTurn++ % 2 == 0 ? first : second).addresses;
        return true;
    });
    const std::vector<std::string> known = {"eth0 10.0.0.2", "wlan0 192.168.100.200", "wlan0 172.16.0.1"};

    std::atomic<bool> bStop{false};
    std::atomic<int> iTorn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!bStop) {
                // Index 2 is past the end in both answers and index 1 in one of them, so the
                // getters may return null at any moment. The null checks turn that into an empty
                // text, which does not count as torn.
                for (int i = 0; i < 3; ++i) {
                    const wchar_t* wszName = list.GetName(i);
                    const std::string name = wszName != nullptr ? Narrow(wszName) : "";
                    const char* szAddress = list.GetAddress(i);
                    const std::string address = szAddress != nullptr ? szAddress : "";
                    // A name and an address read apart may belong to
                    // different passes; each text on its own is whole.
                    if (!name.empty() && name != "eth0" && name != "wlan0")
                        ++iTorn;
                    if (!address.empty() && address != "10.0.0.2" && address != "192.168.100.200" &&
                        address != "172.16.0.1")
                        ++iTorn;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        list.Update();
    // The readers loop until they see this flag, so it must be set before the joins, which would
    // otherwise wait forever.
    bStop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(iTorn.load(), 0);
    for (const std::string& entry : Entries(list))
        EXPECT_NE(std::find(known.begin(), known.end(), entry), known.end()) << entry;
}

TEST(NetworkInterfaces, SystemListHasTheLoopbackAddress)
{
    // Without a reader argument the list asks the real system.
    CWindowsNetworkInterfaces list(&g_cookie);
    int iLoopback = -1;
    for (int i = 0; i < list.GetCount(); ++i) {
        if (std::wcscmp(list.GetName(i), L"lo") == 0 && std::strcmp(list.GetAddress(i), "127.0.0.1") == 0)
            iLoopback = i;
    }
    if (iLoopback < 0)
        GTEST_SKIP() << "the loopback interface is not up here";
    EXPECT_EQ(list.GetType(iLoopback), EInterfaceTypeLoopback);
    EXPECT_EQ(list.GetPriority(iLoopback), 0);
    EXPECT_STREQ(list.GetMask(iLoopback), "255.0.0.0");
    EXPECT_STREQ(list.GetGateway(iLoopback), "");  // no broadcast on loopback
    // A second read of an unchanged system has to match the first one, so nothing is reported.
    EXPECT_FALSE(list.Update());
}

namespace {

// Notes its disconnects and references, and what the set held at the time.
class CTestAddressListener : public INetworkAddressChangesListener {
public:
    explicit CTestAddressListener(const CListenersSet* pSet = nullptr) : m_pSet(pSet) {}
    // The counters never delete the object; the test owns it and can still read the counts after
    // the set has let go.
    int AddRef() override { return ++iRefs; }
    int Release() override { return --iRefs; }
    void Disconnect() override
    {
        ++iDisconnects;
        // Without a set the count stays at -1, which no real count can equal.
        if (m_pSet != nullptr)
            setCountAtDisconnect = static_cast<int>(m_pSet->GetCount());
    }
    void HandleNewNetworkAddress(INetworkConnectionsProvider*, const wchar_t*, int, int, const char*) override {}
    void HandleLostLocalAddress(INetworkConnectionsProvider*, const wchar_t*, int, int, const char*) override {}

    int iRefs = 0;
    int iDisconnects = 0;
    int setCountAtDisconnect = -1;

private:
    const CListenersSet* m_pSet;
};

} // namespace

TEST(ListenersSet, EachMemberIsDisconnectedAndReleasedOnce)
{
    CListenersSet set;
    set.DisconnectAll();  // empty: nothing happens

    // Declared after the set, so the listeners are destroyed before it. The set has to be empty by
    // then, because its destructor disconnects whatever members it still has.
    std::vector<std::unique_ptr<CTestAddressListener>> listeners;
    for (int i = 0; i < 5; ++i) {
        listeners.push_back(std::make_unique<CTestAddressListener>(&set));
        set.Add(listeners.back().get());
    }
    set.Add(listeners[0].get());  // a second add keeps one reference
    EXPECT_EQ(set.GetCount(), 5u);
    EXPECT_EQ(listeners[0]->iRefs, 1);

    set.DisconnectAll();
    EXPECT_EQ(set.GetCount(), 0u);
    for (auto& listener : listeners) {
        EXPECT_EQ(listener->iDisconnects, 1);
        EXPECT_EQ(listener->iRefs, 0);
        // Even the first of the five to be told sees a count of 0: the set empties itself before
        // it calls any member, so a Disconnect that looks back at the set finds no half-processed
        // list.
        EXPECT_EQ(listener->setCountAtDisconnect, 0);
    }
}

TEST(ListenersSet, DestructionDisconnectsTheMembers)
{
    // Declared outside the block so that it outlives the set and its counters can be read after
    // the set's destructor has run.
    CTestAddressListener listener;
    {
        CListenersSet set;
        set.Add(&listener);
    }
    EXPECT_EQ(listener.iDisconnects, 1);
    EXPECT_EQ(listener.iRefs, 0);
}
