// The resolver against dnsmasq as the DNS server, one dnsmasq per test on a
// loopback address of its own (127.0.53.N, port 53; needs root). A relay on
// 127.0.54.N stands between them where a test sends answers that must be
// ignored: a wrong transaction id, a wrong source port, another question.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/resolve/NameQueryCoding.h"
#include "net/resolve/ResolutionStatus.h"
#include "net/tests/ResolverTestSupport.h"
#include "testing/RunTool.h"
#include "testing/TestConnectionsProvider.h"

// Checks the resolver's DNS path end to end with a real server process. The fixture's SetUp
// searches for a free address pair, binds the relay socket, spawns dnsmasq and probes it until it
// replies; TearDown disconnects the resolvers before it stops the server. Lookups are
// asynchronous: the first Resolve returns false, a handler receives the address later, and a
// repeated Resolve returns the stored result. In the tampering test the resolver asks the relay,
// and the test fetches dnsmasq's real answer and decides what goes back, from which socket and in
// which order.
extern char** environ;

namespace {

// Walks the colon-separated folders of PATH and returns the first one in which name is executable,
// or an empty string. The two sbin folders go last because a user's PATH often lacks them, so a
// copy found in PATH wins.
std::string FindProgram(const std::string& name)
{
    const char* szPath = std::getenv("PATH");
    std::string folders = std::string(szPath != nullptr ? szPath : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    // The last folder has no colon after it: end becomes folders.size(), start then becomes size +
    // 1 and the loop ends. Empty entries, as in "/bin::/usr/bin", have end equal to start and are
    // passed over, so no candidate is built from the root folder by accident.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

class Interop_dnsmasq : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string program = FindProgram("dnsmasq");
        if (program.empty())
            SKIP_OUTSIDE_CI("dnsmasq is not installed (Debian package dnsmasq-base)");
        if (geteuid() != 0)
            SKIP_OUTSIDE_CI("dnsmasq and the relay need root to bind port 53");
        // Tests run in parallel: each takes an address pair no other holds.
        const int iFirst = static_cast<int>(getpid() % 200) + 10;
        // n stays within 10 to 249. For pid 1234, iFirst is 34 + 10 = 44, so the rounds try 54,
        // 61, 68 and so on. As 7 and 240 share no factor, the 40 rounds give 40 different pairs.
        // StartDnsmasq sets m_server on success, which ends the loop.
        for (int i = 0; i < 40 && m_server.empty(); ++i) {
            const int n = (iFirst + i * 7) % 240 + 10;
            const std::string relay = "127.0.54." + std::to_string(n);
            m_pRelay = std::make_unique<CUdpPeer>(relay.c_str(), DNS_SERVER_PORT);
            // The relay is bound first and outlives dnsmasq, so it reserves the pair. A round
            // whose relay did not open starts no process and moves to the next number.
            if (m_pRelay->IsOpen() && StartDnsmasq(program, "127.0.53." + std::to_string(n)))
                m_relay = relay;
        }
        ASSERT_FALSE(m_server.empty()) << "no dnsmasq could be started";
        SHostResolutionSettings settings;
        settings.hostsFilePath.clear();
        settings.generalBroadcastAddress = "127.0.0.1";
        // NewResolver passes no settings of its own, so these defaults must be in place before the
        // first resolver is created.
        CHostAddressResolution::SetDefaultSettings(settings);
    }

    // GoogleTest calls this after a skipped or failed SetUp too. The resolver list may then be
    // empty and m_pid may be -1, and both cases must pass through without effect.
    void TearDown() override
    {
        for (CHostAddressResolution* pResolver : m_resolvers) {
            pResolver->Disconnect();
            pResolver->Release();
        }
        StopDnsmasq();
    }

    // The provider is shared by the resolvers of a test, and its list holds just the server of the
    // latest call. The reference taken here is the one TearDown releases, so tests must not
    // release the pointer themselves.
    CHostAddressResolution* NewResolver(const std::string& server)
    {
        m_provider.ClearDNSServers();
        m_provider.AddDNSServer(server);
        CHostAddressResolution* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        pResolver->AddRef();
        pResolver->SetProvider(&m_provider);
        m_resolvers.push_back(pResolver);
        return pResolver;
    }

    // The answer dnsmasq gives to a query, asked from a socket of the test.
    bool AskDnsmasq(const Bytes& query, Bytes& answer)
    {
        CUdpPeer client;
        SDatagram reply;
        // The query goes out byte for byte, so the reply carries the transaction id and question
        // of whoever wrote it. On failure answer is left as it was.
        if (!client.SendTo(m_server, DNS_SERVER_PORT, query) || !client.Receive(reply))
            return false;
        answer = reply.data;
        return true;
    }

    std::string m_server;  // dnsmasq's address
    std::string m_relay;
    std::unique_ptr<CUdpPeer> m_pRelay;
    // Declared ahead of the provider and the loop because both are constructed with it.
    CSocketTrafficListener m_traffic;
    CTestConnectionsProvider m_provider{&m_traffic};
    CPollingLoop m_loop{m_traffic};
    std::vector<CHostAddressResolution*> m_resolvers;

private:
    // Spawns dnsmasq on the address and returns true once it replies, with m_server and m_pid set.
    // On every failing path no child is left and m_pid is -1, so SetUp can call it again with the
    // next address.
    bool StartDnsmasq(const std::string& program, const std::string& address)
    {
        // Staying in the foreground keeps m_pid the pid of the server itself, which waitpid and
        // kill rely on. Binding to the one listen address lets several servers share port 53. With
        // no configuration, hosts file or upstream servers, the records below are the source of
        // the answers; outer leads to alias, alias to target, and target to 10.53.0.7.
        const std::vector<std::string> args = {
            program,
            "--keep-in-foreground",
            "--conf-file=/dev/null",
            "--no-resolv",
            "--no-hosts",
            "--bind-interfaces",
            "--listen-address=" + address,
            "--port=53",
            "--pid-file=",
            "--host-record=ready.corvane.test,10.53.0.1",
            "--host-record=target.corvane.test,10.53.0.7",
            "--host-record=other.corvane.test,10.53.0.9",
            "--cname=alias.corvane.test,target.corvane.test",
            "--cname=outer.corvane.test,alias.corvane.test",
        };
        // argv points into the strings of args, so args must stay alive and unchanged until
        // posix_spawn has returned. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int iError = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (iError != 0) {
            // After a failed spawn the value in m_pid is unspecified, so it is reset before
            // StopDnsmasq could use it.
            m_pid = -1;
            return false;
        }
        // Ready once it answers; gone when its address was taken.
        uint8_t query[NAME_QUERY_BUFFER_SIZE];
        const int iLength = BuildDNSQuery(query, 0x5151, "ready.corvane.test");
        CUdpPeer probe;
        for (int iTry = 0; iTry < 100; ++iTry) {
            int iStatus = 0;
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has exited.
            // That call also reaps the child, after which the pid may be given to another process,
            // so m_pid must be cleared here.
            if (waitpid(m_pid, &iStatus, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            SDatagram reply;
            // The content of the reply does not matter, since a datagram from the server is proof
            // enough that it is up. Each of the 100 tries waits up to 100 ms, so a slow start is
            // allowed about ten seconds.
            if (probe.SendTo(address, DNS_SERVER_PORT, Bytes(query, query + iLength)) && probe.Receive(reply, 100)) {
                m_server = address;
                return true;
            }
        }
        StopDnsmasq();
        return false;
    }

    void StopDnsmasq()
    {
        // The guard matters: kill with -1 would signal every process this user may signal, and the
        // tests run as root. The blocking waitpid reaps the child, so its address is free again on
        // return.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int iStatus = 0;
            waitpid(m_pid, &iStatus, 0);
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
};

} // namespace

TEST_F(Interop_dnsmasq, AnswersAndAliasChainsResolve)
{
    struct {
        const char* name;
        const char* address;
    } cases[] = {
        {"target.corvane.test", "10.53.0.7"},
        {"alias.corvane.test", "10.53.0.7"},   // one alias, then the address
        {"outer.corvane.test", "10.53.0.7"},   // two aliases
        {"Other.CORVANE.test", "10.53.0.9"},   // dnsmasq keeps the case of the question
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new resolver for each case, so that no case can be answered from the result of the one
        // before.
        CHostAddressResolution* pResolver = NewResolver(m_server);
        CRecordingHandler handler;
        EXPECT_FALSE(pResolver->Resolve(c.name, 80, nullptr, &handler));
        ASSERT_TRUE(handler.WaitForCalls(1));
        EXPECT_EQ(c.address, handler.GetText(0));
        EXPECT_EQ(AddressOf(c.address), handler.GetAddress(0));
        uint32_t dwAddress = 0;
        // The finished lookup is now answered on the spot: the call returns true and fills
        // dwAddress.
        EXPECT_TRUE(pResolver->Resolve(c.name, 80, &dwAddress, &handler));
        EXPECT_EQ(AddressOf(c.address), dwAddress);
    }

    // A name dnsmasq does not know is answered without records.
    CHostAddressResolution* pResolver = NewResolver(m_server);
    CRecordingHandler handler;
    EXPECT_FALSE(pResolver->Resolve("unknown.corvane.test", 80, nullptr, &handler));
    EXPECT_TRUE(WaitUntil([&] { return pResolver->GetStatus() == EResolutionStatusNoAnswers; }));
    EXPECT_EQ(0u, handler.GetCalls());
}

TEST_F(Interop_dnsmasq, AnswersWithWrongIdPortOrQuestionAreIgnored)
{
    // Same address as the relay but another port, so the source port is the one thing wrong with
    // what it sends.
    CUdpPeer otherPort(m_relay.c_str(), 5353);
    ASSERT_TRUE(otherPort.IsOpen());
    enum ETamper { WRONG_ID, WRONG_PORT, WRONG_QUESTION };
    for (ETamper tamper : {WRONG_ID, WRONG_PORT, WRONG_QUESTION}) {
        SCOPED_TRACE(tamper);
        // The resolver is pointed at the relay, so its query reaches the test and not dnsmasq.
        CHostAddressResolution* pResolver = NewResolver(m_relay);
        CRecordingHandler handler;
        EXPECT_FALSE(pResolver->Resolve("alias.corvane.test", 80, nullptr, &handler));
        SDatagram query;
        ASSERT_TRUE(m_pRelay->Receive(query));
        Bytes genuine;
        ASSERT_TRUE(AskDnsmasq(query.data, genuine));

        Bytes bad = genuine;
        CUdpPeer* pFrom = m_pRelay.get();
        if (tamper == WRONG_ID) {
            // Flips the top bit of the id's high byte: id 0x5151 would become 0xD151. The rest of
            // the answer stays valid.
            bad[0] ^= 0x80;
        } else if (tamper == WRONG_PORT) {
            pFrom = &otherPort;
        } else {
            // dnsmasq's answer, under the lookup's id, to another name.
            uint8_t other[NAME_QUERY_BUFFER_SIZE];
            // Reusing the lookup's id leaves the question as the only mismatch. Were it accepted,
            // the handler would get 10.53.0.9.
            const int iLength = BuildDNSQuery(other, TransactionIdOf(query.data), "other.corvane.test");
            ASSERT_TRUE(AskDnsmasq(Bytes(other, other + iLength), bad));
        }
        ASSERT_TRUE(pFrom->SendTo(query.from, query.iFromPort, bad));
        // Waiting for this status proves the bad answer was processed before the genuine one is
        // sent. Without it, a handler count of 0 could just mean that nothing had been read yet.
        ASSERT_TRUE(WaitUntil([&] { return pResolver->GetStatus() == EResolutionStatusUnexpected; }));
        EXPECT_EQ(0u, handler.GetCalls());

        // The genuine answer comes from the address and port that were queried, so it also shows
        // that the bad one did not end the lookup.
        ASSERT_TRUE(m_pRelay->SendTo(query.from, query.iFromPort, genuine));
        ASSERT_TRUE(handler.WaitForCalls(1));
        EXPECT_EQ("10.53.0.7", handler.GetText(0));
    }
}
