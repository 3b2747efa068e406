// The resolver against stand-in DNS and NetBIOS servers on loopback: the
// order of its sources, the queries it sends, which answers it takes, and
// its handler. Every DNS server, port and broadcast address is injected.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "testing/ScratchFolder.h"
#include "net/interfaces/INetworkInterfaces.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/resolve/NameQueryCoding.h"
#include "net/resolve/ResolutionStatus.h"
#include "net/tests/ResolverTestSupport.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// Drives the resolver through its sources and checks both what it sends and what it accepts. The
// fixture points its settings at UDP sockets that play the servers and at a hosts file in a
// scratch folder; numeric names and hosts entries are answered at once, names with a dot go to the
// DNS socket and names without one to the NetBIOS socket. A typical test starts a lookup, takes
// the query from the socket, builds an answer from its bytes and sends it back to the port it came
// from. Waiting for a status or a handler call orders the steps, since answers are processed
// asynchronously.
struct SGatewayInterface {
    std::wstring name;
    std::string address;
    std::string gateway;
};

// An interface list whose entries, each with its gateway, the test gives.
class CGatewayInterfaces : public INetworkInterfaces {
public:
    // The list is fixed from here on, so the pointers that the getters hand out stay valid as long
    // as this object lives.
    explicit CGatewayInterfaces(std::vector<SGatewayInterface> entries) : m_entries(std::move(entries)) {}
    int GetCount() override { return static_cast<int>(m_entries.size()); }
    const wchar_t* GetName(int i) override { return InRange(i) ? m_entries[i].name.c_str() : nullptr; }
    const char* GetAddress(int i) override { return InRange(i) ? m_entries[i].address.c_str() : nullptr; }
    const char* GetMask(int i) override { return InRange(i) ? "" : nullptr; }
    const char* GetGateway(int i) override { return InRange(i) ? m_entries[i].gateway.c_str() : nullptr; }
    // Every entry has the same priority and type, so names, addresses and gateways are all that
    // can tell entries apart, even for one called wlan0.
    int GetPriority(int i) override { return InRange(i) ? 1 : -1; }
    int GetType(int i) override { return InRange(i) ? EInterfaceTypeWired : 0; }
    void SetChangesSink(INetworkInterfaceChangesSink*) override {}
    bool UpdateIfEnabled() override { return false; }
    bool EnableUpdates(bool) override { return true; }

private:
    // Guards each getter: an index outside the list gives null, -1 for the priority or 0 for the
    // type, never a read past the vector.
    bool InRange(int i) const { return i >= 0 && i < static_cast<int>(m_entries.size()); }
    std::vector<SGatewayInterface> m_entries;
};

class HostAddressResolutionTest : public ::testing::Test {
protected:
    // The order matters: the settings take their ports from the two sockets, which must be open by
    // then, and NewResolver hands the settings over, so they must be complete before it runs.
    void SetUp() override
    {
        ASSERT_TRUE(m_dns.IsOpen());
        ASSERT_TRUE(m_netbios.IsOpen());
        ASSERT_TRUE(m_scratch.IsValid());
        m_provider.AddDNSServer("127.0.0.1");
        m_settings.hostsFilePath = m_scratch.Path(L"hosts");
        // Sends the general broadcast to loopback, where m_netbios receives it.
        m_settings.generalBroadcastAddress = "127.0.0.1";
        m_settings.iDNSPort = m_dns.GetPort();
        m_settings.iNetBIOSPort = m_netbios.GetPort();
        m_pResolver = NewResolver();
    }
    void TearDown() override
    {
        for (CHostAddressResolution* pResolver : m_resolvers) {
            pResolver->Disconnect();
            pResolver->Release();
        }
    }

    // Every resolver made here shares the provider and the current m_settings. The reference taken
    // belongs to the fixture and is dropped in TearDown.
    CHostAddressResolution* NewResolver()
    {
        CHostAddressResolution* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        pResolver->AddRef();
        pResolver->SetProvider(&m_provider);
        pResolver->SetSettings(m_settings);
        m_resolvers.push_back(pResolver);
        return pResolver;
    }

    void WriteHosts(const std::string& content)
    {
        // Replaces the file named in m_settings.hostsFilePath. Binary mode keeps "\r\n" and a
        // missing last newline exactly as the test wrote them, and the stream closes on return, so
        // the content is on disk before the resolver reads it.
        std::ofstream file(m_scratch.Native() + "/hosts", std::ios::binary);
        file << content;
    }

    // Nothing arrived: a query is sent before Resolve returns, so a look
    // without waiting is enough.
    static bool NothingArrived(CUdpPeer& peer)
    {
        SDatagram datagram;
        return !peer.Receive(datagram, 0);
    }

    // Resolves a dotted name and takes the query the DNS stand-in received.
    SDatagram StartDNSLookup(const char* szName, IAddressResolutionHandler* pHandler)
    {
        SDatagram query;
        // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function returning void.
        // When no query arrives the failure is recorded and a datagram without the query is
        // returned.
        EXPECT_FALSE(m_pResolver->Resolve(szName, 80, nullptr, pHandler));
        EXPECT_TRUE(m_dns.Receive(query)) << szName;
        return query;
    }

    // The provider and the loop are constructed with this listener, so it has to be declared
    // before them. TearDown disconnects every resolver before any of these members is destroyed.
    CSocketTrafficListener m_traffic;
    CTestConnectionsProvider m_provider{&m_traffic};
    CPollingLoop m_loop{m_traffic};
    CUdpPeer m_dns;
    CUdpPeer m_netbios;
    CScratchFolder m_scratch;
    CRecordingHandler m_handler;
    SHostResolutionSettings m_settings;
    // The resolver most tests use. It is also in m_resolvers, through which it is released, so it
    // must not be released here as well.
    CHostAddressResolution* m_pResolver = nullptr;
    std::vector<CHostAddressResolution*> m_resolvers;
};

} // namespace

TEST_F(HostAddressResolutionTest, NumericNameResolvesAtOnce)
{
    uint32_t dwAddress = 0;
    ASSERT_TRUE(m_pResolver->Resolve("10.1.2.3", 80, &dwAddress, &m_handler));
    EXPECT_EQ(AddressOf("10.1.2.3"), dwAddress);
    EXPECT_EQ("10.1.2.3", m_pResolver->GetAddressText());
    EXPECT_EQ(EResolutionStatusNoLookup, m_pResolver->GetStatus());
    // No receiver, no query and no handler call: when Resolve returns true the caller already has
    // the address, and the handler stays unused.
    EXPECT_EQ(0, m_provider.GetReceiversCreated());
    EXPECT_TRUE(NothingArrived(m_dns));
    EXPECT_EQ(0u, m_handler.GetCalls());
}

TEST_F(HostAddressResolutionTest, HostsFileScan)
{
    // Each row sets one trap: a comment with and without a space, a tab as separator, a line
    // ending in "\r\n", a "#" glued to a name, a name listed twice and a last line without a
    // newline.
    WriteHosts("# 10.9.9.9 commented\n"
               "10.0.0.7 alpha beta\n"
               "#10.0.0.8 gamma\n"
               "::1     localhost ip6-localhost ip6-loopback\n"
               "10.0.0.9\tdelta\r\n"
               "10.0.0.10 www.corp.example\n"
               "10.0.0.11 epsilon#trailing\n"
               "10.0.0.12 alpha\n"
               "10.0.0.13 last");
    struct {
        const char* name;
        const char* address;  // null: not found
    } cases[] = {
        {"alpha", "10.0.0.7"}, {"beta", "10.0.0.7"},   {"ALPHA", nullptr},
        {"gamma", nullptr},    {"delta", "10.0.0.9"},  {"www.corp.example", "10.0.0.10"},
        {"epsilon", nullptr},  {"last", "10.0.0.13"},  {"las", nullptr},
        {"alph", nullptr},     {"ip6-localhost", "1"},
    };
    for (const auto& c : cases) {
        std::string address;
        const bool bFound = m_pResolver->FindHostInHostsFile(m_scratch.Path(L"hosts"), c.name, address);
        EXPECT_EQ(c.address != nullptr, bFound) << c.name;
        // The text is compared only when a name was both expected and found, as comparing a string
        // with a null pointer is undefined.
        if (bFound && c.address != nullptr) {
            EXPECT_EQ(c.address, address) << c.name;
        }
    }
    std::string address;
    EXPECT_FALSE(m_pResolver->FindHostInHostsFile(m_scratch.Path(L"missing"), "alpha", address));
}

TEST_F(HostAddressResolutionTest, HostsFileAnswersOnlyWithCompleteQuads)
{
    // One usable entry and three whose text must not become an address: "::1", which the scan cuts
    // to "1", the all-ones address, and a quad whose last part, 300, exceeds 255.
    WriteHosts("10.0.0.7 beta\n::1 localhost ip6-localhost\n255.255.255.255 allones\n10.0.0.300 badquad\n");
    uint32_t dwAddress = 0;
    ASSERT_TRUE(m_pResolver->Resolve("beta", 80, &dwAddress, &m_handler));
    EXPECT_EQ(AddressOf("10.0.0.7"), dwAddress);
    EXPECT_EQ("10.0.0.7", m_pResolver->GetAddressText());
    // A hosts answer leaves the status alone and sends nothing.
    EXPECT_EQ(EResolutionStatusNoLookup, m_pResolver->GetStatus());
    EXPECT_TRUE(NothingArrived(m_netbios));

    // "::1" must not give 0.0.0.1, nor the all-ones or a bad quad an
    // address: the network lookup follows.
    for (const char* szName : {"ip6-localhost", "allones", "badquad"}) {
        // These names have no dot, so the lookup that follows goes to the NetBIOS socket. Each
        // round takes its query off that socket, so the next round cannot mistake an old query for
        // its own.
        EXPECT_FALSE(m_pResolver->Resolve(szName, 80, &dwAddress, &m_handler)) << szName;
        SDatagram query;
        EXPECT_TRUE(m_netbios.Receive(query)) << szName;
        EXPECT_EQ(EResolutionStatusWaiting, m_pResolver->GetStatus());
    }
}

TEST_F(HostAddressResolutionTest, DNSQueryGoesToEveryServerWithOneId)
{
    // The settings hold one DNS port for all servers, so the second server must use the port of
    // the first on another loopback address.
    CUdpPeer second("127.0.0.2", m_dns.GetPort());
    ASSERT_TRUE(second.IsOpen());
    // Added after the resolver was created: the server list is read when Resolve runs.
    m_provider.AddDNSServer("127.0.0.2");

    const SDatagram query = StartDNSLookup("www.Example.org", &m_handler);
    SDatagram copy;
    ASSERT_TRUE(second.Receive(copy));
    EXPECT_EQ(query.data, copy.data);
    // An equal source port shows that both copies left through one socket, so one listener can
    // take the answer of either server.
    EXPECT_EQ(query.iFromPort, copy.iFromPort);
    EXPECT_EQ(EResolutionStatusWaiting, m_pResolver->GetStatus());

    uint8_t expected[NAME_QUERY_BUFFER_SIZE];
    // The id cannot be known beforehand, so it is taken from the received query; all other bytes
    // are compared. The expected name keeps its capital E, so the query must not change the case.
    const int iLength = BuildDNSQuery(expected, TransactionIdOf(query.data), "www.Example.org");
    EXPECT_EQ(Bytes(expected, expected + iLength), query.data);

    // The second server answers first and wins; the first one's answer
    // comes too late.
    ASSERT_TRUE(second.SendTo(query.from, query.iFromPort, DNSAnswerTo(query.data, {AddressOf("192.0.2.9")})));
    ASSERT_TRUE(m_handler.WaitForCalls(1));
    EXPECT_EQ("192.0.2.9", m_handler.GetText(0));
    EXPECT_EQ(AddressOf("192.0.2.9"), m_handler.GetAddress(0));
    EXPECT_EQ(EResolutionStatusResolved, m_pResolver->GetStatus());
    // The listener went with the answer.
    EXPECT_TRUE(WaitUntil([&] { return m_traffic.GetHandlerCount() == 0; }));
}

TEST_F(HostAddressResolutionTest, ResultIsReusedAndNewNameAsksAgain)
{
    const SDatagram query = StartDNSLookup("host.example", &m_handler);
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, DNSAnswerTo(query.data, {AddressOf("10.20.30.40")})));
    ASSERT_TRUE(m_handler.WaitForCalls(1));

    uint32_t dwAddress = 0;
    CRecordingHandler later;
    // The same name again is answered from the stored result: true at once, no new query, and the
    // handler passed here is not needed.
    EXPECT_TRUE(m_pResolver->Resolve("host.example", 80, &dwAddress, &later));
    EXPECT_EQ(AddressOf("10.20.30.40"), dwAddress);
    EXPECT_EQ("10.20.30.40", m_pResolver->GetAddressText());
    EXPECT_TRUE(NothingArrived(m_dns));

    // Another name cannot use the stored result, so a query goes out, and this time the handler
    // given with it is kept.
    const SDatagram next = StartDNSLookup("other.example", &later);
    EXPECT_NE(query.iFromPort, 0);
    ASSERT_TRUE(m_dns.SendTo(next.from, next.iFromPort, DNSAnswerTo(next.data, {AddressOf("10.20.30.41")})));
    ASSERT_TRUE(later.WaitForCalls(1));
    EXPECT_EQ("10.20.30.41", later.GetText(0));
    // Still one call from the first lookup: the second answer went to the handler of the second
    // lookup alone.
    EXPECT_EQ(1u, m_handler.GetCalls());
}

TEST_F(HostAddressResolutionTest, SameNameIsAskedOnceWithinThreeSeconds)
{
    const SDatagram query = StartDNSLookup("slow.example", &m_handler);
    // The second call replaces the handler and sends nothing.
    CRecordingHandler last;
    EXPECT_FALSE(m_pResolver->Resolve("slow.example", 80, nullptr, &last));
    EXPECT_EQ(EResolutionStatusWaiting, m_pResolver->GetStatus());
    EXPECT_TRUE(NothingArrived(m_dns));

    // The first query is still the open one, so an answer with its id and port completes the
    // lookup, but the call goes to the handler given last.
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, DNSAnswerTo(query.data, {AddressOf("10.0.0.1")})));
    ASSERT_TRUE(last.WaitForCalls(1));
    EXPECT_EQ(0u, m_handler.GetCalls());
}

TEST_F(HostAddressResolutionTest, AnswersThatDoNotMatchAreIgnored)
{
    CUdpPeer otherPort;
    // Has the right port on an address that was never queried, so it shows that the source address
    // is checked and not just the port.
    CUdpPeer otherServer("127.0.0.3", m_dns.GetPort());
    ASSERT_TRUE(otherPort.IsOpen());
    ASSERT_TRUE(otherServer.IsOpen());

    struct SCase {
        const char* what;
        CUdpPeer* pFrom;
        // Edits a valid answer in place. The two cases about the sender leave it untouched, so
        // each case is wrong in exactly one respect.
        std::function<void(Bytes&)> change;
    };
    // The header fills bytes 0 to 11: the id is in bytes 0 and 1, and the top bit of byte 2 marks
    // a response. The name fills bytes 12 to 24, starting with a length byte, so byte 13 is its
    // first letter. Type and class follow in bytes 25 to 26 and 27 to 28, high byte first, so the
    // edits hit the low bytes 26 and 28.
    const SCase cases[] = {
        {"wrong transaction id", &m_dns, [](Bytes& b) { b[1] ^= 0x01; }},
        {"wrong source port", &otherPort, [](Bytes&) {}},
        {"server not queried", &otherServer, [](Bytes&) {}},
        {"other question name", &m_dns, [](Bytes& b) { b[13] = 'x'; }},
        {"question of type AAAA", &m_dns, [](Bytes& b) { b[12 + 13 + 1] = 28; }},
        {"question of class CH", &m_dns, [](Bytes& b) { b[12 + 13 + 3] = 3; }},
        {"response bit clear", &m_dns, [](Bytes& b) { b[2] &= 0x7F; }},
    };
    // Gives each case a name of its own, because the case before ended with a stored result. The
    // byte offsets above hold only while the number has one digit, so an eleventh case would need
    // another naming scheme.
    int iCase = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // 11-byte names take 13 bytes: the question type ends at 12 + 13 + 1.
        const std::string name = "case" + std::to_string(iCase++) + ".examp";
        CRecordingHandler handler;
        const SDatagram query = StartDNSLookup(name.c_str(), &handler);
        Bytes bad = DNSAnswerTo(query.data, {AddressOf("10.6.6.6")});
        c.change(bad);
        ASSERT_TRUE(c.pFrom->SendTo(query.from, query.iFromPort, bad));
        // The previous round left the status at resolved, so this value can only come from the
        // answer just sent. It also guarantees that the bad answer was handled before the count is
        // read.
        ASSERT_TRUE(WaitUntil([&] { return m_pResolver->GetStatus() == EResolutionStatusUnexpected; }));
        EXPECT_EQ(0u, handler.GetCalls());

        // The lookup stays open for the real answer.
        ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, DNSAnswerTo(query.data, {AddressOf("10.0.0.5")})));
        ASSERT_TRUE(handler.WaitForCalls(1));
        EXPECT_EQ("10.0.0.5", handler.GetText(0));
    }
}

TEST_F(HostAddressResolutionTest, QuestionNameMatchesWithoutRegardToCase)
{
    const SDatagram query = StartDNSLookup("mixed.example", &m_handler);
    Bytes answer = DNSAnswerTo(query.data, {AddressOf("10.0.0.3")});
    // Byte 12 is the length of the first label, so bytes 13 to 17 hold "mixed" and become "MIXED":
    // 'm' is 109, and 109 - 97 + 65 gives 77, 'M'. The length byte and the rest of the name must
    // stay unchanged.
    for (size_t i = 13; i < 13 + 5; ++i)
        answer[i] = static_cast<uint8_t>(answer[i] - 'a' + 'A');
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, answer));
    ASSERT_TRUE(m_handler.WaitForCalls(1));
    EXPECT_EQ("10.0.0.3", m_handler.GetText(0));
}

TEST_F(HostAddressResolutionTest, ShortAnswerKeepsTheLookupOpen)
{
    const SDatagram query = StartDNSLookup("short.example", &m_handler);
    const Bytes answer = DNSAnswerTo(query.data, {AddressOf("10.0.0.4")});
    // The name short.example takes 15 bytes, from 12 to 26, so a cut after 25 bytes ends inside
    // the question.
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, Bytes(answer.begin(), answer.begin() + 25)));
    ASSERT_TRUE(WaitUntil([&] { return m_pResolver->GetStatus() == EResolutionStatusTooShort; }));
    // An answer without records.
    Bytes empty(answer.begin(), answer.begin() + static_cast<long>(query.data.size()));
    // Bytes 6 and 7 hold the number of answers. Clearing the low byte makes it 0, which agrees
    // with the record that was cut off, so the datagram is well formed but carries no address.
    empty[7] = 0;
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, empty));
    ASSERT_TRUE(WaitUntil([&] { return m_pResolver->GetStatus() == EResolutionStatusNoAnswers; }));
    EXPECT_EQ(0u, m_handler.GetCalls());

    // The complete answer is still accepted after two useless ones, so neither of them closed the
    // listener or used up the query's id.
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, answer));
    ASSERT_TRUE(m_handler.WaitForCalls(1));
    EXPECT_EQ(EResolutionStatusResolved, m_pResolver->GetStatus());
}

TEST_F(HostAddressResolutionTest, HandlerRunsWithoutTheResolverLock)
{
    // Stays -1 if the other thread cannot read the status in time, which no check below would
    // accept.
    std::atomic<int> iStatusSeen{-1};
    std::atomic<bool> bReused{false};
    // A second thread is needed to show this, because a recursive lock would let the handler's own
    // thread in even while it was held.
    m_handler.SetAction([&] {
        // Another thread takes the resolver's lock while the handler runs.
        auto other = std::async(std::launch::async, [&] { return m_pResolver->GetStatus(); });
        if (other.wait_for(std::chrono::milliseconds(kTestWaitMs)) == std::future_status::ready)
            iStatusSeen = other.get();
        uint32_t dwAddress = 0;
        // True here means that the result is stored before the handler is called, so a handler may
        // call Resolve for the same name and get the address at once.
        bReused = m_pResolver->Resolve("callback.example", 80, &dwAddress, nullptr);
    });
    const SDatagram query = StartDNSLookup("callback.example", &m_handler);
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, DNSAnswerTo(query.data, {AddressOf("10.0.0.8")})));
    ASSERT_TRUE(m_handler.WaitForCalls(1));
    EXPECT_EQ(EResolutionStatusResolved, iStatusSeen.load());
    EXPECT_TRUE(bReused.load());
}

TEST_F(HostAddressResolutionTest, DisconnectWaitsOutAHandlerCallOnAnotherThread)
{
    std::atomic<bool> bInHandler{false};
    std::atomic<bool> bHandlerDone{false};
    // The flags mark the start and the end of the call, and the 100 ms between them give
    // Disconnect time to return too early if it did not wait.
    m_handler.SetAction([&] {
        bInHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bHandlerDone = true;
    });
    const SDatagram query = StartDNSLookup("slow.example", &m_handler);
    ASSERT_TRUE(m_dns.SendTo(query.from, query.iFromPort, DNSAnswerTo(query.data, {AddressOf("10.0.0.9")})));
    // Disconnect must be called while the handler is running. Called sooner, it could drop the
    // lookup before the answer is delivered, and the test would show nothing.
    ASSERT_TRUE(WaitUntil([&] { return bInHandler.load(); }));
    m_pResolver->Disconnect();
    // The owner may go once Disconnect returns: the call is over.
    EXPECT_TRUE(bHandlerDone.load());
    ASSERT_TRUE(m_handler.WaitForCalls(1));
}

TEST_F(HostAddressResolutionTest, FailuresSendNothing)
{
    // No DNS server for the interface.
    m_provider.ClearDNSServers();
    // Each step uses a new name, so that an earlier attempt cannot influence the next one.
    EXPECT_FALSE(m_pResolver->Resolve("nodns.example", 80, nullptr, &m_handler));
    EXPECT_EQ(EResolutionStatusNoLookup, m_pResolver->GetStatus());
    // The listener is created only once there is a server to ask. The counter runs on through the
    // test, so the same check after the next step covers both.
    EXPECT_EQ(0, m_provider.GetReceiversCreated());

    // A server that is not a numeric address.
    m_provider.AddDNSServer("dns.example");
    EXPECT_FALSE(m_pResolver->Resolve("named.example", 80, nullptr, &m_handler));
    EXPECT_EQ(0, m_provider.GetReceiversCreated());

    // No listener.
    m_provider.ClearDNSServers();
    m_provider.AddDNSServer("127.0.0.1");
    m_provider.FailReceivers(true);
    EXPECT_FALSE(m_pResolver->Resolve("nolistener.example", 80, nullptr, &m_handler));
    EXPECT_EQ(EResolutionStatusNoLookup, m_pResolver->GetStatus());
    m_provider.FailReceivers(false);

    // A name too long for the query buffer.
    std::string longName(300, 'a');
    // The dot makes this a DNS name; 300 letters without one would take the NetBIOS path.
    longName[10] = '.';
    EXPECT_FALSE(m_pResolver->Resolve(longName.c_str(), 80, nullptr, &m_handler));
    // Unlike the failures above, this one leaves a status of its own, because it happens when the
    // query is built.
    EXPECT_EQ(EResolutionStatusNotSentWhole, m_pResolver->GetStatus());

    // No provider.
    CHostAddressResolution* pLone = NewResolver();
    // NewResolver has already set the provider, so it has to be taken away again.
    pLone->SetProvider(nullptr);
    EXPECT_FALSE(pLone->Resolve("lone.example", 80, nullptr, &m_handler));

    // One look at the end covers all the steps, as datagrams wait in the socket until they are
    // read.
    EXPECT_TRUE(NothingArrived(m_dns));
    EXPECT_EQ(0u, m_handler.GetCalls());
}

TEST_F(HostAddressResolutionTest, DisconnectDropsTheListener)
{
    StartDNSLookup("gone.example", &m_handler);
    EXPECT_EQ(1, m_traffic.GetHandlerCount());
    // The listener is gone as soon as Disconnect returns, so no waiting is needed here, unlike
    // after an answer. The status is not reset: it still says waiting although nothing can arrive
    // any more.
    m_pResolver->Disconnect();
    EXPECT_EQ(0, m_traffic.GetHandlerCount());
    EXPECT_EQ(EResolutionStatusWaiting, m_pResolver->GetStatus());
}

TEST_F(HostAddressResolutionTest, NetBIOSQueryIsBroadcastOnEveryInterface)
{
    const int iPort = m_netbios.GetPort();
    // The two peers sit on the gateway addresses of the entries below, since that is where an
    // interface's query is sent, and on the NetBIOS port from the settings.
    CUdpPeer eth0("127.0.0.2", iPort);
    CUdpPeer wlan0("127.0.0.3", iPort);
    ASSERT_TRUE(eth0.IsOpen());
    ASSERT_TRUE(wlan0.IsOpen());
    CGatewayInterfaces interfaces({{L"eth0", "127.0.0.1", "127.0.0.2"},
                                {L"eth1", "127.0.0.5", ""},
                                {L"wlan0", "127.0.0.6", "127.0.0.3"}});
    m_provider.SetNetworkInterfaces(&interfaces);

    // The name has no dot, which selects NetBIOS. The 137 is the port passed to Resolve; the
    // queries go to the port from the settings, as their arrival at these sockets shows.
    EXPECT_FALSE(m_pResolver->Resolve("alpha", 137, nullptr, &m_handler));
    SDatagram queries[3];
    ASSERT_TRUE(eth0.Receive(queries[0]));
    ASSERT_TRUE(wlan0.Receive(queries[1]));
    ASSERT_TRUE(m_netbios.Receive(queries[2]));  // the general broadcast
    uint8_t expected[NAME_QUERY_BUFFER_SIZE];
    BuildNetBIOSQuery(expected, TransactionIdOf(queries[0].data), "alpha");
    for (const SDatagram& query : queries) {
        // The query fills the whole buffer, so the full size is compared and the length returned
        // by the builder is not needed.
        EXPECT_EQ(Bytes(expected, expected + NAME_QUERY_BUFFER_SIZE), query.data);
        EXPECT_EQ(queries[0].iFromPort, query.iFromPort);  // one listener
    }
    // Exactly one query per destination: each socket is empty after the single read above.
    EXPECT_TRUE(NothingArrived(eth0) && NothingArrived(wlan0) && NothingArrived(m_netbios));
    EXPECT_EQ(1, m_provider.GetReceiversCreated());

    // An answer from the wrong port is ignored; any host on the name
    // service port is taken.
    CUdpPeer otherPort;
    CUdpPeer anyHost("127.0.0.9", iPort);
    ASSERT_TRUE(anyHost.IsOpen());
    // All three queries have the same bytes, so one answer built from the first fits each of them.
    const Bytes answer = NetBIOSAnswerTo(queries[0].data, AddressOf("10.1.1.1"));
    ASSERT_TRUE(otherPort.SendTo(queries[0].from, queries[0].iFromPort, answer));
    ASSERT_TRUE(WaitUntil([&] { return m_pResolver->GetStatus() == EResolutionStatusUnexpected; }));
    ASSERT_TRUE(anyHost.SendTo(queries[0].from, queries[0].iFromPort, answer));
    ASSERT_TRUE(m_handler.WaitForCalls(1));
    EXPECT_EQ("10.1.1.1", m_handler.GetText(0));
}

TEST_F(HostAddressResolutionTest, NetBIOSBroadcastFollowsTheFilters)
{
    const int iPort = m_netbios.GetPort();
    CUdpPeer eth0("127.0.0.2", iPort);
    CUdpPeer wlan0("127.0.0.3", iPort);
    ASSERT_TRUE(eth0.IsOpen());
    ASSERT_TRUE(wlan0.IsOpen());
    CGatewayInterfaces interfaces({{L"eth0", "127.0.0.1", "127.0.0.2"}, {L"wlan0", "127.0.0.6", "127.0.0.3"}});
    m_provider.SetNetworkInterfaces(&interfaces);

    // The filter limits the queries sent per interface. The general broadcast goes out regardless,
    // so m_netbios receives one as well.
    m_pResolver->SetInterfaceNameFilter(L"wlan0");
    EXPECT_FALSE(m_pResolver->Resolve("beta", 137, nullptr, &m_handler));
    SDatagram query;
    EXPECT_TRUE(wlan0.Receive(query));
    EXPECT_TRUE(m_netbios.Receive(query));
    EXPECT_TRUE(NothingArrived(eth0));

    // A separate resolver, because the first one still carries its name filter.
    CHostAddressResolution* pByAddress = NewResolver();
    pByAddress->SetLocalAddressFilter("127.0.0.1");
    EXPECT_FALSE(pByAddress->Resolve("gamma", 137, nullptr, &m_handler));
    EXPECT_TRUE(eth0.Receive(query));
    EXPECT_EQ("127.0.0.1", query.from);  // the listener is bound to the filter address
    // The first resolver's broadcast was already read above, so this one can only be from the
    // second.
    EXPECT_TRUE(m_netbios.Receive(query));
    EXPECT_TRUE(NothingArrived(wlan0));
}
