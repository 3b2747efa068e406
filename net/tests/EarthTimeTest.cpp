// The global time client: the timestamp arithmetic, and whole exchanges
// with a scripted SNTP server on port 123 of a loopback address (which
// needs root; outside CI the exchanges skip when the port cannot be had).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/tests/NetworkEntitiesFakes.h"
#include "net/tests/ResolverTestSupport.h"
#include "net/time/EarthTime.h"
#include "net/time/GlobalTimeProbe.h"
#include "net/time/NtpTime.h"
#include "net/time/TimestampSyncProbe.h"
#include "platform/SystemTime.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// NTP timestamps are 32.32 fixed point, with whole seconds in the upper 32 bits and the fraction
// in the lower 32. That makes kSecond / 4 exactly a quarter of a second, 0x40000000.
constexpr int64_t kSecond = int64_t{1} << 32;

// Turns the system's count of 100 ns ticks into microseconds, moves it from the file time epoch to
// 1970, then moves the whole seconds on to the NTP epoch.
uint64_t NtpNow()
{
    const uint64_t ullMicroseconds = PlatformGetSystemFileTime() / 10;
    const uint64_t ullUnixMicroseconds = ullMicroseconds - static_cast<uint64_t>(kFileTimeToUnixEpochSeconds) * 1000000u;
    const uint64_t ullSeconds = ullUnixMicroseconds / 1000000u + kNtpToUnixSeconds;
    // The remainder is below 1000000, so shifting it left by 32 stays under 2^52 and cannot
    // overflow. For example, 250000 microseconds become 0x40000000.
    const uint64_t ullFraction = ((ullUnixMicroseconds % 1000000u) << 32) / 1000000u;
    return (ullSeconds << 32) | ullFraction;
}

int64_t UnixMicrosecondsNow()
{
    return static_cast<int64_t>(PlatformGetSystemFileTime() / 10) - kFileTimeToUnixEpochSeconds * 1000000;
}

// Writes the value in network byte order, from the last byte back to the first, so the value 1
// becomes seven zero bytes and then 01. The packet must already hold offset + 8 bytes.
void PutTimestamp(Bytes& packet, size_t offset, uint64_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        packet[offset + i] = static_cast<uint8_t>(value);
}

// The defaults describe a reply the client accepts, so a test changes just the field whose check
// it wants to see fail.
struct SReply {
    uint8_t byte0 = 0x24;  // leap 0, version 4, server
    uint8_t stratum = 2;
    // When false, the origin timestamp in bytes 24 to 31 stays zero instead of repeating the
    // request's transmit timestamp.
    bool bEchoNonce = true;
    size_t length = 48;
};

Bytes ReplyTo(const Bytes& request, uint64_t ullReceive, uint64_t ullTransmit, const SReply& form = {})
{
    // The buffer has at least 48 bytes even for a shorter form, because the transmit timestamp is
    // written up to byte 47. The final resize cuts a 47-byte reply only after that.
    Bytes reply(std::max<size_t>(form.length, 48), 0);
    reply[0] = form.byte0;
    reply[1] = form.stratum;
    if (form.bEchoNonce && request.size() >= 48)
        std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
    PutTimestamp(reply, 32, ullReceive);
    PutTimestamp(reply, 40, ullTransmit);
    reply.resize(form.length);
    return reply;
}

// The client reports from the polling thread while the test thread reads, so both lists are
// touched only under m_mutex.
class CRecordingProbes : public ITimestampSyncProbe, public IGlobalTimeProbe {
public:
    void OnTimestampSync(uint64_t ullServer, int64_t llLocal) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Both halves go in as one pair, so LastSync can never mix the server time of one exchange
        // with the local time of another.
        m_syncs.emplace_back(ullServer, llLocal);
    }
    void OnGlobalTime(uint64_t ullSeconds) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_globals.push_back(ullSeconds);
    }
    size_t Syncs()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_syncs.size();
    }
    std::pair<uint64_t, int64_t> LastSync()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_syncs.empty() ? std::pair<uint64_t, int64_t>{} : m_syncs.back();
    }
    std::vector<uint64_t> Globals()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_globals;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<uint64_t, int64_t>> m_syncs;
    std::vector<uint64_t> m_globals;
};

} // namespace

TEST(NtpToMicroseconds, ScalesSecondsAndFractionApart)
{
    // Multiplying by 1000000 before dropping the fraction would overflow 64 bits already at one
    // hour: 3600 * 2^32 * 10^6 is about 1.5e19. Results are cut toward zero, which is why 1 and -1
    // both give 0, and the extremes of int64_t must still convert.
    const struct {
        int64_t llValue;
        int64_t llExpected;
    } cases[] = {
        {0, 0},
        {kSecond, 1000000},
        {kSecond / 2, 500000},
        {1, 0},
        {-1, 0},
        {3600 * kSecond, 3600000000LL},
        {-3600 * kSecond, -3600000000LL},
        {86400 * kSecond, 86400000000LL},
        {-86400 * kSecond, -86400000000LL},
        {-86400 * kSecond - kSecond / 4, -86400250000LL},
        {INT64_MAX, 2147483647999999LL},
        {INT64_MIN, -2147483648000000LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NtpToMicroseconds(c.llValue), c.llExpected) << c.llValue;
}

TEST(NtpToMicroseconds, MidpointsAnHourApartDifferByAnHour)
{
    // Present-day midpoints less 2^63, as the client keeps them.
    const uint64_t ullFirst = (NtpNow() + NtpNow()) >> 1;
    // The extra 12345 fraction units are about 2.87 microseconds, which are cut to the 2 at the
    // end of both expected values.
    const uint64_t ullLater = ullFirst + 3600 * static_cast<uint64_t>(kSecond) + 12345;
    EXPECT_EQ(NtpToMicroseconds(static_cast<int64_t>(ullLater - ullFirst)), 3600000002LL);
    // The unsigned difference wraps and the cast makes it negative. It ends in 2 and not 3 because
    // the cut goes toward zero, not downward.
    EXPECT_EQ(NtpToMicroseconds(static_cast<int64_t>(ullFirst - ullLater)), -3600000002LL);
}

TEST(NtpSecondsToUnix, StartOf2024)
{
    // 3913056000 NTP seconds less the 2208988800 between 1900 and 1970 are 1704067200. The
    // fraction is all ones to show that it is dropped and not rounded up.
    EXPECT_EQ(NtpSecondsToUnix(uint64_t{3913056000u} << 32 | 0xFFFFFFFFu), 1704067200u);
    EXPECT_EQ(NtpSecondsToUnix(uint64_t{kNtpToUnixSeconds} << 32), 0u);
}

TEST(EarthTime, AnswerOnAnUnknownListenerIsLoggedAndDropped)
{
    CCapturingXMLLogger logger(2);
    CStickyPtr<CEarthTime> client(new AutoDeleteThreadObjectImpl<CEarthTime>());
    client->SetLogger(&logger);
    CFakeProvider provider;
    // This receiver is made by the test and was never added through HandleNewNetworkAddress, so
    // the client has no interface entry to match it with.
    CStickyPtr<IPacketsReceiver> receiver(
        new AutoDeleteThreadObjectImpl<CFakeProvider::CReceiver>(&provider, L"eth0", "10.0.0.1", 5));
    const Bytes reply = ReplyTo(Bytes(48, 0), 1, 2);
    client->ParsePacket(receiver.Get(), &provider, "10.0.0.2", 123, reply.data(), 48, nullptr);
    EXPECT_EQ(logger.Lines(), std::vector<std::string>{"2 Cannot find ET interface"});
    EXPECT_FALSE(client->HasTime());
    // The client has to go first: only then does the logger's count show whether every reference
    // was given back.
    client.ReleaseHeld();
    EXPECT_EQ(logger.Refs(), 0);
}

namespace {

// A client on a test provider, served by one polling thread, and a
// scripted server on port 123 of its own loopback address.
class EarthTimeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        SHostResolutionSettings settings;
        settings.hostsFilePath.clear();
        CHostAddressResolution::SetDefaultSettings(settings);
    }

    // False (with the test skipped or failed) when port 123 cannot be had.
    bool OpenServer(const char* szAddress)
    {
        // StartClient passes this address on as the server's host name, so OpenServer has to run
        // before it.
        m_serverAddress = szAddress;
        m_server = std::make_unique<CUdpPeer>(szAddress, kNtpPort);
        if (m_server->IsOpen())
            return true;
        // The failure is recorded without leaving the function. The caller then skips, but the
        // test still counts as failed in CI.
        if (std::getenv("CI") != nullptr)
            ADD_FAILURE() << "cannot bind UDP port 123 on " << szAddress;
        return false;
    }

    // HandleNewNetworkAddress comes last because it sends the first query. The logger, probes and
    // server name must be in place before a reply can arrive.
    void StartClient()
    {
        m_client.Assign(new AutoDeleteThreadObjectImpl<CEarthTime>());
        m_client->SetLogger(&m_logger);
        m_client->SetTimestampProbe(&m_probes);
        m_client->SetGlobalTimeProbe(&m_probes);
        m_client->SetServerHostName(m_serverAddress.c_str());
        m_client->HandleNewNetworkAddress(&m_provider, L"", 0, 0, "");
    }

    void TearDown() override
    {
        // The client is empty when the test was skipped before StartClient.
        if (m_client) {
            m_client->Disconnect();
            m_client.ReleaseHeld();
        }
    }

    CCapturingXMLLogger m_logger{2};
    CRecordingProbes m_probes;
    // The provider and the polling loop both refer to this listener, so it is declared before them
    // and destroyed after them.
    CSocketTrafficListener m_traffic;
    CTestConnectionsProvider m_provider{&m_traffic};
    CPollingLoop m_loop{m_traffic};
    std::string m_serverAddress;
    std::unique_ptr<CUdpPeer> m_server;
    CStickyPtr<CEarthTime> m_client;
};

} // namespace

TEST_F(EarthTimeServer, OnlyTheOneValidReplyToTheRequestCounts)
{
    if (!OpenServer("127.0.123.2"))
        GTEST_SKIP() << "UDP port 123 needs root";
    StartClient();
    SDatagram request;
    ASSERT_TRUE(m_server->Receive(request));
    ASSERT_EQ(request.data.size(), 48u);
    // 0x23 is 00 100 011 in bits: leap 0, version 4, mode 3 (client).
    EXPECT_EQ(request.data[0], 0x23);
    // The transmit field carries the nonce. If it were zero, a reply with an unset origin
    // timestamp would match it.
    EXPECT_NE(Bytes(request.data.begin() + 40, request.data.end()), Bytes(8, 0));

    // A server an hour and a bit ahead that held the request for 1/4 s.
    const uint64_t ullReceive = NtpNow() + 3600 * static_cast<uint64_t>(kSecond);
    const uint64_t ullTransmit = ullReceive + kSecond / 4;
    // Each form departs from the default SReply in one field only, so each one exercises a single
    // check of the client.
    const SReply rejected[] = {
        {0x24, 2, true, 47},    // short
        {0x23, 2, true, 48},    // mode 3
        {0x24, 2, false, 48},   // origin is not the nonce
        {0xE4, 2, true, 48},    // leap indicator 3
        {0x24, 0, true, 48},    // stratum 0
        {0x24, 16, true, 48},   // stratum 16
    };
    for (const SReply& form : rejected)
        ASSERT_TRUE(m_server->SendTo(request.from, request.iFromPort, ReplyTo(request.data, ullReceive, ullTransmit, form)));
    {
        // Port 0 lets the system choose, so this otherwise valid reply differs from the good one
        // only in coming from a port other than 123.
        CUdpPeer foreign(m_serverAddress.c_str(), 0);
        ASSERT_TRUE(foreign.SendTo(request.from, request.iFromPort, ReplyTo(request.data, ullReceive, ullTransmit)));
    }
    const int64_t llBefore = UnixMicrosecondsNow();
    const Bytes good = ReplyTo(request.data, ullReceive, ullTransmit);
    ASSERT_TRUE(m_server->SendTo(request.from, request.iFromPort, good));
    ASSERT_TRUE(WaitUntil([&] { return m_probes.Syncs() >= 1; }));
    const int64_t llAfter = UnixMicrosecondsNow();
    ASSERT_TRUE(m_client->HasTime());

    uint64_t ullServer = 0;
    int64_t llLocal = 0;
    ASSERT_TRUE(m_client->GetMidpoints(&ullServer, &llLocal));
    // Present-day timestamps have their top bit set, so the sum passes 2^64 and loses its carry.
    // Halving then gives the true midpoint less 2^63, which is the form the client keeps.
    EXPECT_EQ(ullServer, (ullReceive + ullTransmit) >> 1);
    EXPECT_EQ(m_probes.LastSync(), std::make_pair(ullServer, llLocal));
    const int64_t llLocalUnix = llLocal - kFileTimeToUnixEpochSeconds * 1000000;
    EXPECT_LE(llLocalUnix, llAfter);
    // The request left before llBefore was taken, so the local midpoint may lie somewhat earlier;
    // ten seconds allow for a slow machine.
    EXPECT_GT(llLocalUnix, llBefore - 10000000);
    ASSERT_EQ(m_probes.Globals().size(), 1u);
    // The global time is the transmit timestamp in whole Unix seconds, not the midpoint.
    EXPECT_EQ(m_probes.Globals()[0], NtpSecondsToUnix(ullTransmit));
    ASSERT_EQ(m_logger.CountStartingWith("Earth time Server-Address=\"127.0.123.2\""), 1);
    EXPECT_NE(m_logger.Lines().back().find("Server-rcv2snd-Time=\"0.25\""), std::string::npos);

    // The same reply again is not a reply to a request; the next query's
    // reply is, and the last one wins.
    ASSERT_TRUE(m_server->SendTo(request.from, request.iFromPort, good));
    m_client->SendTimeQueries();
    SDatagram second;
    ASSERT_TRUE(m_server->Receive(second));
    // The same source port shows that the second query uses the socket of the first, while the
    // differing data shows a fresh nonce.
    EXPECT_EQ(second.iFromPort, request.iFromPort);
    EXPECT_NE(second.data, request.data);
    ASSERT_TRUE(m_server->SendTo(second.from, second.iFromPort, ReplyTo(second.data, ullReceive + kSecond, ullTransmit + kSecond)));
    ASSERT_TRUE(WaitUntil([&] { return m_probes.Syncs() >= 2; }));
    // Two syncs in all, together with the new midpoint below, show that the repeated reply was not
    // counted.
    EXPECT_EQ(m_probes.Syncs(), 2u);
    ASSERT_TRUE(m_client->GetMidpoints(&ullServer, &llLocal));
    // Both timestamps moved by one second, so their sum grows by two and the midpoint by one.
    EXPECT_EQ(ullServer, (ullReceive + ullTransmit + 2 * kSecond) >> 1);
}

TEST_F(EarthTimeServer, NewAddressAfterTheTimeIsKnownWaitsForTheHourlyQuery)
{
    if (!OpenServer("127.0.123.3"))
        GTEST_SKIP() << "UDP port 123 needs root";
    StartClient();
    SDatagram request;
    ASSERT_TRUE(m_server->Receive(request));
    ASSERT_TRUE(m_server->SendTo(request.from, request.iFromPort, ReplyTo(request.data, NtpNow(), NtpNow())));
    ASSERT_TRUE(WaitUntil([&] { return m_client->HasTime(); }));

    m_client->HandleNewNetworkAddress(&m_provider, L"lo", 1, 0, "127.0.0.5");
    EXPECT_EQ(m_client->GetInterfaces().GetCount(), 2);
    SDatagram none;
    // No query may follow the new address by itself; the wait ends after 200 ms without a
    // datagram.
    EXPECT_FALSE(m_server->Receive(none, 200));

    m_client->SendTimeQueries();
    // Each of the two interfaces sends its own query from its own port. They may arrive in either
    // order, so they are told apart below by source address.
    SDatagram first, second;
    ASSERT_TRUE(m_server->Receive(first));
    ASSERT_TRUE(m_server->Receive(second));
    EXPECT_NE(first.iFromPort, second.iFromPort);

    // Losing the address drops its entry and its listener.
    m_client->HandleLostLocalAddress(&m_provider, L"lo", 1, 0, "127.0.0.5");
    EXPECT_EQ(m_client->GetInterfaces().GetCount(), 1);
    const size_t iSyncs = m_probes.Syncs();
    ASSERT_TRUE(first.from == "127.0.0.5" || second.from == "127.0.0.5");
    const SDatagram& lost = first.from == "127.0.0.5" ? first : second;
    const SDatagram& kept = first.from == "127.0.0.5" ? second : first;
    // The reply to the lost address is otherwise valid and goes out first, so only the dropped
    // listener keeps it from counting.
    ASSERT_TRUE(m_server->SendTo(lost.from, lost.iFromPort, ReplyTo(lost.data, NtpNow(), NtpNow())));
    ASSERT_TRUE(m_server->SendTo(kept.from, kept.iFromPort, ReplyTo(kept.data, NtpNow(), NtpNow())));
    ASSERT_TRUE(WaitUntil([&] { return m_probes.Syncs() >= iSyncs + 1; }));
    // Exactly one more sync: the kept interface's reply counts and the lost one's does not.
    EXPECT_EQ(m_probes.Syncs(), iSyncs + 1);
}
