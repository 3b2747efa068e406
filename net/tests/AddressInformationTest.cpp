// Whois lookups: the field helpers, the country names, and whole lookups
// against stand-in servers on port 43 of separate 127.x addresses that
// answer from fixtures (port 43 needs root; outside CI those skip when it
// cannot be had). Each test has addresses of its own, so tests can run at
// the same time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/InternetConnection.h"
#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/tests/NetworkEntitiesFakes.h"
#include "net/tests/ResolverTestSupport.h"
#include "net/whois/AddressInformationEntry.h"
#include "net/whois/AddressInformationMap.h"
#include "net/whois/CountryNames.h"
#include "net/whois/WhoisFields.h"
#include "platform/Sockets.h"

TEST(WhoisFields, FieldValuesStartAtTheTextOrALineAndAreTrimmed)
{
    // The key must open the text or a line and is matched by case. For "xrefer: a\nrefer: b\n" the
    // match inside "xrefer" is passed over and the second line gives "b". A key with nothing after
    // it, as in "netname:\r\n", still counts as found, with an empty value.
    const struct {
        const char* szText;
        const char* szKey;
        bool bFound;
        const char* szValue;
    } cases[] = {
        {"OrgName:   Example Org  \r\nCountry: US", "OrgName", true, "Example Org"},
        {"% note\nrefer: whois.example.net\n", "refer", true, "whois.example.net"},
        {"% note\r\nrefer:whois.example.net", "refer", true, "whois.example.net"},
        {"xrefer: a\nrefer: b\n", "refer", true, "b"},
        {"Refer: a\n", "refer", false, ""},
        {"% refer: a\n", "refer", false, ""},
        {"netname:\r\n", "netname", true, ""},
        {"country: de", "country", true, "de"},
        {"", "country", false, ""},
    };
    for (const auto& c : cases) {
        // The marker text shows that a miss leaves the caller's string as it was, so a caller can
        // keep a default in it.
        std::string value = "untouched";
        EXPECT_EQ(FindTextFieldValue(c.szText, static_cast<int>(std::strlen(c.szText)), c.szKey, value), c.bFound)
            << c.szText;
        if (c.bFound)
            EXPECT_EQ(value, c.szValue) << c.szText;
        else
            EXPECT_EQ(value, "untouched");
    }
}

TEST(WhoisFields, FieldValueOnlyLooksInsideTheGivenLength)
{
    const char text[] = "a: 1\nrefer: hidden\n";
    std::string value;
    // "a: 1\n" takes 5 characters, so a length of 8 ends inside the key, after "ref". A length of
    // 14 reaches "refer: hi", and the value stops there instead of running on to "hidden".
    EXPECT_FALSE(FindTextFieldValue(text, 8, "refer", value));
    EXPECT_TRUE(FindTextFieldValue(text, 14, "refer", value));
    EXPECT_EQ(value, "hi");
}

TEST(WhoisFields, CompanyNameIsTheFirstLabelOfAMailDomainWithADot)
{
    const struct {
        const char* szText;
        bool bFound;
        const char* szName;
    } cases[] = {
        {"abuse-mailbox: noc@example.net\n", true, "example"},
        {"e-mail: 'ops@corp.example.com'", true, "corp"},
        {"x@y z@.a w@host.org", true, "host"},
        {"x@@a.b", true, "a"},
        {"user@localhost\n", false, ""},
        {"no mail here", false, ""},
        {"trailing@", false, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(FindCompanyNameFromEmail(c.szText, static_cast<int>(std::strlen(c.szText)), name), c.bFound)
            << c.szText;
        // Checked on a miss as well: the name starts empty and must still be empty then.
        EXPECT_EQ(name, c.szName) << c.szText;
    }
}

TEST(CountryNames, CodesMatchInAnyCase)
{
    EXPECT_STREQ(GetCountryName("de"), "Germany");
    EXPECT_STREQ(GetCountryName("GB"), "United Kingdom");
    // The two escaped bytes are the UTF-8 form of the letter A with a ring. The escape ends at the
    // "l" because that is not a hex digit.
    EXPECT_STREQ(GetCountryName("ax"), "\xC3\x85land Islands");
    EXPECT_STREQ(GetCountryName("Zw"), "Zimbabwe");
    // Null means the code is not in the table. A code of the wrong length, an empty one and a null
    // pointer give the same result, so a caller has one case to handle.
    EXPECT_EQ(GetCountryName("EU"), nullptr);
    EXPECT_EQ(GetCountryName("D"), nullptr);
    EXPECT_EQ(GetCountryName(""), nullptr);
    EXPECT_EQ(GetCountryName(nullptr), nullptr);
}

namespace {

// A TCP stand-in on port 43 of one loopback address: each connection's
// first line is recorded, the fixture sent, and the connection closed
// (unless the stand-in is one that never closes).
class CWhoisStandIn {
public:
    // Failure is not thrown: when the socket, bind or listen fails, the object stays without a
    // socket and without a thread, and IsOpen() tells the caller.
    CWhoisStandIn(const char* szAddress, std::string answer, bool bCloses = true)
        : m_address(szAddress), m_answer(std::move(answer)), m_bCloses(bCloses)
    {
        m_socket = PlatformCreateSocket(AF_INET, SOCK_STREAM, 0);
        int iOn = 1;
        setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        in_addr address{};
        inet_pton(AF_INET, szAddress, &address);
        if (m_socket == INVALID_SOCKET || !PlatformBindIPv4(m_socket, address.s_addr, 43) || listen(m_socket, 8) != 0) {
            if (m_socket != INVALID_SOCKET)
                close(m_socket);
            m_socket = INVALID_SOCKET;
            return;
        }
        // Started last, when the socket is listening and the members are built, since Serve() uses
        // them from its first pass.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CWhoisStandIn()
    {
        // The order matters: stop flag, join, then close. Serve() adds to m_open and polls
        // m_socket without a lock, so neither may be touched here until the thread has ended.
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        for (SOCKET s : m_open)
            close(s);
        if (m_socket != INVALID_SOCKET)
            close(m_socket);
    }
    bool IsOpen() const { return m_socket != INVALID_SOCKET; }
    // Returns a copy made under the lock, as the serving thread may still be adding a line while
    // the test compares.
    std::vector<std::string> Queries()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_queries;
    }

private:
    // Handles one connection at a time, from accept to answer. A client that connects meanwhile
    // waits in the listen backlog.
    void Serve()
    {
        while (!m_bStop.load()) {
            pollfd entry{m_socket, POLLIN, 0};
            // The 20 ms limit lets the loop see the stop flag soon even when nobody connects.
            if (poll(&entry, 1, 20) != 1)
                continue;
            const SOCKET s = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (s == INVALID_SOCKET)
                continue;
            std::string line;
            char ch;
            // Reads byte by byte so that it stops right at the line end. The 200 bytes bound a
            // client that never sends one.
            while (line.size() < 200) {
                pollfd in{s, POLLIN, 0};
                // A client silent for two seconds, or one that closes, ends the line early. What
                // came so far is still recorded and answered.
                if (poll(&in, 1, 2000) != 1 || recv(s, &ch, 1, 0) != 1)
                    break;
                line += ch;
                if (ch == '\n')
                    break;
            }
            {
                // Recorded before the answer goes out, so a test that has the lookup's result also
                // finds its query in the list.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_queries.push_back(line);
            }
            // MSG_NOSIGNAL turns a client that has already gone into a failed send. Without it the
            // signal could end the whole test process.
            send(s, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            if (m_bCloses)
                close(s);
            else
                m_open.push_back(s);
        }
    }

    std::string m_address;
    std::string m_answer;
    bool m_bCloses;
    SOCKET m_socket = INVALID_SOCKET;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    // Filled by the serving thread and emptied by the destructor after the join, so it needs no
    // lock.
    std::vector<SOCKET> m_open;
    // Guards m_queries, the list shared between the serving thread and the test.
    std::mutex m_mutex;
    std::vector<std::string> m_queries;
};

SPlatformInterfaceAddress Interface(const char* szName, const char* szAddress)
{
    SPlatformInterfaceAddress entry;
    entry.name = szName;
    entry.dwAddress = inet_addr(szAddress);
    entry.dwNetmask = inet_addr("255.0.0.0");
    entry.bUp = true;
    entry.bRunning = true;
    return entry;
}

// Serves as the provider's source of interface addresses, so the tests do not depend on the
// network cards of the machine they run on.
bool LoopbackOnly(std::vector<SPlatformInterfaceAddress>& addresses)
{
    addresses = {Interface("lo", "127.0.0.1")};
    return true;
}

// The first interface's address is not this machine's: its connect fails.
bool ForeignThenLoopback(std::vector<SPlatformInterfaceAddress>& addresses)
{
    addresses = {Interface("far0", "192.0.2.77"), Interface("lo", "127.0.0.1")};
    return true;
}

class AddressInformation : public ::testing::Test {
protected:
    void SetUp() override
    {
        SHostResolutionSettings settings;
        settings.hostsFilePath.clear();
        // Set through the class and not through an object, so it has to happen before a test
        // starts its lookups.
        CHostAddressResolution::SetDefaultSettings(settings);
        // Five seconds for each phase are far more than loopback needs. Tests that rely on a time
        // limit lower the reply wait themselves.
        m_settings.dwConnectWaitMs = 5000;
        m_settings.dwReplyWaitMs = 5000;
    }

    // A stand-in, or null with the test to be skipped (failed in CI).
    std::unique_ptr<CWhoisStandIn> StandIn(const char* szAddress, std::string answer, bool bCloses = true)
    {
        // Callers must test the result for null and skip there. GTEST_SKIP leaves the function it
        // stands in without a value, so it cannot be used in this one, which returns a pointer.
        auto standIn = std::make_unique<CWhoisStandIn>(szAddress, std::move(answer), bCloses);
        if (standIn->IsOpen())
            return standIn;
        // ADD_FAILURE does not leave the function, so the caller still gets null and its skip path
        // runs, with the test marked as failed.
        if (std::getenv("CI") != nullptr)
            ADD_FAILURE() << "cannot listen on " << szAddress << ":43";
        return nullptr;
    }

    // Tests change m_settings before this call, because the map is given the settings here. The
    // provider gets its traffic listener before the map can ask it for connections.
    void MakeMap(CSocketConnectionsProvider& provider)
    {
        provider.SetSocketTrafficListener(&m_traffic);
        m_map = std::make_unique<CAddressInformationMap>();
        m_map->SetProvider(&provider);
        m_map->SetSettings(m_settings);
    }

    // Polls as the console does, with a bounded wait.
    int Lookup(const char* szAddress, std::string& name, std::string& country)
    {
        // The second argument is how long to wait for a result. Tests that want the state at once
        // pass 0 to the map directly.
        return m_map->GetAddressInformation(szAddress, 10000, name, country);
    }

    // Declared before the polling loop, which is built on it. Destruction runs the other way: the
    // map goes first, then the loop, then the listener.
    CSocketTrafficListener m_traffic;
    CPollingLoop m_loop{m_traffic};
    SAddressLookupSettings m_settings;
    std::unique_ptr<CAddressInformationMap> m_map;
};

} // namespace

TEST_F(AddressInformation, LocalAddressesAreAnsweredAtOnce)
{
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    const struct {
        const char* szAddress;
        const char* szName;
        const char* szCountry;
    } cases[] = {
        {"", "None", "None"},
        {"127.0.0.1", "Local Host", "Local"},
        {"10.2.3.4", "Local", "Local"},
        {"192.168.0.9", "Local", "Local"},
    };
    for (const auto& c : cases) {
        std::string name, country;
        // A wait of 0 is enough, since these answers need no server.
        EXPECT_EQ(m_map->GetAddressInformation(c.szAddress, 0, name, country), ADDRESS_INFORMATION_DONE);
        EXPECT_EQ(name, c.szName);
        EXPECT_EQ(country, c.szCountry);
    }
    // Locally answered addresses leave no entry in the map.
    EXPECT_EQ(m_map->GetCount(), 0);
}

TEST_F(AddressInformation, OtherPrivateAndLoopbackAddressesAreLookedUp)
{
    m_settings.firstServer = "127.43.8.99";  // nothing listens there
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    for (const char* szAddress : {"172.16.0.1", "127.0.0.2"}) {
        // A failed lookup must leave the caller's strings alone.
        std::string name = "kept", country = "kept";
        EXPECT_EQ(Lookup(szAddress, name, country), ADDRESS_INFORMATION_FAILED);
        EXPECT_EQ(name, "kept");
        EXPECT_EQ(country, "kept");
    }
    EXPECT_EQ(m_map->GetCount(), 2);
    // A failed lookup is not retried while its entry stays.
    std::string name, country;
    // With a wait of 0 a new lookup would report that it is running. The immediate failure comes
    // from the stored entry.
    EXPECT_EQ(m_map->GetAddressInformation("172.16.0.1", 0, name, country), ADDRESS_INFORMATION_FAILED);
    EXPECT_EQ(m_map->GetCount(), 2);
    // The first call removes the entry and the second finds none, which is what the two results
    // tell.
    EXPECT_TRUE(m_map->Remove("172.16.0.1"));
    EXPECT_FALSE(m_map->Remove("172.16.0.1"));
}

TEST_F(AddressInformation, ReferralsAreFollowedToTheFinalAnswer)
{
    m_settings.firstServer = "127.43.1.1";
    auto first = StandIn("127.43.1.1", "% registry\r\nrefer:        127.43.1.2\r\n\r\nwhois: 127.43.1.9\r\n");
    auto second = StandIn("127.43.1.2", "ReferralServer: whois://127.43.1.3\nrefer: 127.43.1.9\n");
    // Without a referral this is the final answer. "OrgName" wins over "NetName", and the code
    // "de" comes back as "Germany".
    auto third = StandIn("127.43.1.3", "OrgName: Example Org\nNetName: EXNET\ncountry: de\n");
    if (!first || !second || !third)
        GTEST_SKIP() << "TCP port 43 needs root";
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    std::string name, country;
    EXPECT_EQ(Lookup("203.0.113.5", name, country), ADDRESS_INFORMATION_DONE);
    EXPECT_EQ(name, "Example Org");
    EXPECT_EQ(country, "Germany");
    // One query per server, made of the bare address and a CR LF. A repeated or skipped server
    // would change the list.
    for (CWhoisStandIn* pStandIn : {first.get(), second.get(), third.get()})
        EXPECT_EQ(pStandIn->Queries(), std::vector<std::string>{"203.0.113.5\r\n"});
}

TEST_F(AddressInformation, NameFromTheMailDomainAndAnUnknownCountryCode)
{
    m_settings.firstServer = "127.43.2.1";
    // No name field is present, so the name comes from the mail address: the first label of
    // examplenet.co.uk. The field is spelled "Country" here and "country" in other fixtures, and
    // both are accepted.
    auto first = StandIn("127.43.2.1", "inetnum: 198.51.100.0 - 198.51.100.255\n"
                                      "abuse-mailbox: abuse@examplenet.co.uk\nCountry: EU\n");
    if (!first)
        GTEST_SKIP() << "TCP port 43 needs root";
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    std::string name, country;
    EXPECT_EQ(Lookup("198.51.100.7", name, country), ADDRESS_INFORMATION_DONE);
    EXPECT_EQ(name, "examplenet");
    // "EU" has no entry among the country names, so the code itself is returned.
    EXPECT_EQ(country, "EU");
}

TEST_F(AddressInformation, AnswerWithoutANameFails)
{
    m_settings.firstServer = "127.43.3.1";
    auto first = StandIn("127.43.3.1", "% no entries found\n");
    if (!first)
        GTEST_SKIP() << "TCP port 43 needs root";
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    std::string name, country;
    // The server answered and closed normally, but an answer with neither a name nor a mail
    // address counts as a failure.
    EXPECT_EQ(Lookup("198.51.100.8", name, country), ADDRESS_INFORMATION_FAILED);
}

TEST_F(AddressInformation, ServerThatNeverClosesGivesWhatItSentAtTheBound)
{
    m_settings.firstServer = "127.43.4.1";
    // Short on purpose: this time limit is what ends the read, as the server neither closes nor
    // sends more.
    m_settings.dwReplyWaitMs = 300;
    auto first = StandIn("127.43.4.1", "OrgName: Slow Org\ncountry: fr\n", false);
    if (!first)
        GTEST_SKIP() << "TCP port 43 needs root";
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    std::string name = "kept", country = "kept";
    // The first call starts the lookup and returns at once. The second one, below, waits for that
    // same lookup to finish.
    EXPECT_EQ(m_map->GetAddressInformation("198.51.100.9", 0, name, country), ADDRESS_INFORMATION_RUNNING);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(Lookup("198.51.100.9", name, country), ADDRESS_INFORMATION_DONE);
    EXPECT_EQ(name, "Slow Org");
    EXPECT_EQ(country, "France");
}

TEST_F(AddressInformation, ReferralChainEndsFailedAfterTheTenthQuery)
{
    m_settings.firstServer = "127.43.5.1";
    // The server refers to itself, so the chain would never end without a limit on the queries.
    auto first = StandIn("127.43.5.1", "refer: 127.43.5.1\n");
    if (!first)
        GTEST_SKIP() << "TCP port 43 needs root";
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    std::string name, country;
    EXPECT_EQ(Lookup("198.51.100.10", name, country), ADDRESS_INFORMATION_FAILED);
    // An exact count: a server seen before does not end the chain early, and the limit ends it no
    // later.
    EXPECT_EQ(first->Queries().size(), static_cast<size_t>(kWhoisMaxQueries));
}

TEST_F(AddressInformation, FailedConnectOnOneInterfaceDoesNotEndTheQuery)
{
    m_settings.firstServer = "127.43.6.1";
    auto first = StandIn("127.43.6.1", "OrgName: Reached Org\n");
    if (!first)
        GTEST_SKIP() << "TCP port 43 needs root";
    // The query is tried from both interfaces. The failing one comes first, so its failure must
    // not be taken for the result.
    CSocketConnectionsProvider provider(ForeignThenLoopback);
    MakeMap(provider);
    std::string name, country;
    EXPECT_EQ(Lookup("198.51.100.11", name, country), ADDRESS_INFORMATION_DONE);
    EXPECT_EQ(name, "Reached Org");
    // One query shows that the failed attempt did not make the lookup ask again.
    EXPECT_EQ(first->Queries().size(), 1u);
}

TEST_F(AddressInformation, RemovingARunningLookupIsSafe)
{
    m_settings.firstServer = "127.43.7.1";
    m_settings.dwReplyWaitMs = 200;
    auto first = StandIn("127.43.7.1", "OrgName: Gone Org\n", false);
    if (!first)
        GTEST_SKIP() << "TCP port 43 needs root";
    CSocketConnectionsProvider provider(LoopbackOnly);
    MakeMap(provider);
    std::string name, country;
    EXPECT_EQ(m_map->GetAddressInformation("198.51.100.12", 0, name, country), ADDRESS_INFORMATION_RUNNING);
    // The entry leaves the map while its thread is still waiting for the server.
    EXPECT_TRUE(m_map->Remove("198.51.100.12"));
    // The thread finishes on its own reference; the stand-in sees its query.
    EXPECT_TRUE(WaitUntil([&] { return first->Queries().size() == 1; }));
    m_map.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

namespace {

// A connection whose events the test scripts; its count never deletes.
class CScriptedConnection : public IInternetConnection {
public:
    // The first script reports its failure from inside Connect(). The second connects after a
    // delay and answers as soon as it is sent a query.
    enum EScript { FAILS_AFTER_CONNECT_CALL, ANSWERS };

    CScriptedConnection(EScript script, std::string answer = "") : m_script(script), m_answer(std::move(answer)) {}
    ~CScriptedConnection() override
    {
        // The thread works on this object, so it must end before the members go.
        if (m_connector.joinable())
            m_connector.join();
    }

    // The count is kept just for the test to read. The objects live on the test's stack, so
    // reaching zero must not delete them.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void Disconnect() override { m_iState = CONNECTION_STATE_DISCONNECTED; }
    int GetCurrentWriteQueueLength() override { return 0; }
    // Raises the events before it returns, so the owner is called back in the middle of its own
    // Send(). The peer's events come just before this connection's, which catches an owner that
    // does not check which connection an event belongs to.
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        query.assign(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (m_pPeerToWakeLate != nullptr)
            m_pPeerToWakeLate->Raise(CONNECTION_EVENT_READABLE);
        Raise(CONNECTION_EVENT_READABLE);
        if (m_pPeerToWakeLate != nullptr)
            m_pPeerToWakeLate->Raise(CONNECTION_EVENT_CLOSED);
        Raise(CONNECTION_EVENT_CLOSED);
        return iLength;
    }
    int Receive(void* pBuffer, int iMaxLength) override
    {
        ++iReceives;
        // Hands out the answer from m_iSent on and returns 0 once it is used up, however small the
        // caller's buffer is.
        const int n = std::min<int>(iMaxLength, static_cast<int>(m_answer.size() - m_iSent));
        std::memcpy(pBuffer, m_answer.data() + m_iSent, static_cast<size_t>(n));
        m_iSent += static_cast<size_t>(n);
        return n;
    }
    int GetConnectionState() override { return m_iState; }
    int Reconnect() override { return RECONNECT_IMPOSSIBLE; }
    int GetReadQueueState() override { return READ_QUEUE_STATE_EMPTY; }
    int GetAvailableReadQueueSize() override
    {
        // A dropped connection still claims input, as a late event would.
        return m_script == ANSWERS ? static_cast<int>(m_answer.size() - m_iSent) : 100;
    }
    int GetAvailableWriteQueueLength() override { return -1; }
    int GetMaxWriteQueueLength() override { return -1; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetAddress() override { return ""; }
    int GetPort() override { return 0; }
    void SetAddress(const char* szAddress) override { localAddress = szAddress != nullptr ? szAddress : ""; }
    void SetInterfaceName(const wchar_t*) override {}
    // Returns true for both scripts, as a connect that has merely begun would. The failure arrives
    // as an event.
    bool Connect(const char*, bool, int iPort, IConnectionProtocolManagement* pOwner) override
    {
        // Must be kept before the first event, since Raise() does nothing without an owner.
        m_pOwner = pOwner;
        port = iPort;
        if (m_script == FAILS_AFTER_CONNECT_CALL) {
            m_iState = CONNECTION_STATE_DISCONNECTED;
            Raise(CONNECTION_EVENT_CLOSED);
        } else {
            // Connected a little later, from another thread, as a socket
            // would be; a wait that ended early would miss it.
            m_iState = CONNECTION_STATE_CONNECTING;
            m_connector = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The state changes before the event, so an owner that asks for it in the handler
                // already sees a connected connection.
                m_iState = CONNECTION_STATE_CONNECTED;
                Raise(CONNECTION_EVENT_CONNECTED);
            });
        }
        return true;
    }
    bool IsIdleFor(int64_t) override { return false; }

    void Raise(int iEvent)
    {
        // Passes itself along, which is how the owner can tell the connections of one query apart.
        if (m_pOwner != nullptr)
            m_pOwner->ManageConnectionProtocol(false, "", "", 43, "", 0, this, iEvent, nullptr);
    }
    void WakeLate(CScriptedConnection* pPeer) { m_pPeerToWakeLate = pPeer; }
    int Refs() const { return m_iRefs.load(); }

    std::string query;
    std::string localAddress;
    int port = 0;
    std::atomic<int> iReceives{0};

private:
    EScript m_script;
    std::string m_answer;
    size_t m_iSent = 0;
    // Atomic because the connecting thread sets it while other threads read it.
    std::atomic<int> m_iState{CONNECTION_STATE_DISCONNECTED};
    std::atomic<int> m_iRefs{0};
    IConnectionProtocolManagement* m_pOwner = nullptr;
    CScriptedConnection* m_pPeerToWakeLate = nullptr;
    std::thread m_connector;
};

// Gives out the prepared connections in the order of the list and null after the last. With one
// connection per interface, the list has to follow the order of the interfaces.
class CScriptedProvider : public CFakeProvider {
public:
    CScriptedProvider(INetworkInterfaces* pInterfaces, std::vector<CScriptedConnection*> connections)
        : CFakeProvider(pInterfaces), m_connections(std::move(connections))
    {
    }
    IInternetConnection* CreateReliableConnection() override
    {
        return m_iNext < m_connections.size() ? m_connections[m_iNext++] : nullptr;
    }

private:
    std::vector<CScriptedConnection*> m_connections;
    size_t m_iNext = 0;
};

} // namespace

TEST(AddressInformationEvents, OnlyTheChosenConnectionCountsAndAnEarlyFailureWaitsForTheOthers)
{
    CFakeInterfaces interfaces;
    interfaces.Set({{L"far0", "192.0.2.77"}, {L"eth0", "10.0.0.1"}});
    CScriptedConnection failing(CScriptedConnection::FAILS_AFTER_CONNECT_CALL);
    CScriptedConnection answering(CScriptedConnection::ANSWERS, "OrgName: Scripted Org\ncountry: nl\n");
    // The failed connection is woken around the answer, after the lookup has settled on the other
    // one.
    answering.WakeLate(&failing);
    CScriptedProvider provider(&interfaces, {&failing, &answering});
    SAddressLookupSettings settings;
    // Needs no name resolution, since the scripted Connect() ignores the address.
    settings.firstServer = "whois.test";
    settings.dwConnectWaitMs = 5000;
    settings.dwReplyWaitMs = 5000;
    CAddressInformationMap map;
    map.SetProvider(&provider);
    map.SetSettings(settings);

    std::string name, country;
    EXPECT_EQ(map.GetAddressInformation("198.51.100.20", 10000, name, country), ADDRESS_INFORMATION_DONE);
    EXPECT_EQ(name, "Scripted Org");
    EXPECT_EQ(country, "Netherlands");
    EXPECT_EQ(answering.query, "198.51.100.20\r\n");
    // The connection is bound to the second interface's address, as it was the second one created.
    EXPECT_EQ(answering.localAddress, "10.0.0.1");
    EXPECT_EQ(answering.port, 43);
    // The failed connection claimed 100 bytes of input and was woken, and still must not be read.
    EXPECT_EQ(failing.iReceives.load(), 0);
    // Waits because the result can be there a little before the lookup has dropped its last
    // references.
    EXPECT_TRUE(WaitUntil([&] { return failing.Refs() == 0 && answering.Refs() == 0; }));
}
