// RTCP of RTSP guests: sender reports on each track, over the RTSP link
// and over UDP, whose RTP time, packet and octet counts match the media the
// player got; receiver reports the player sends back reach its guest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "core/text/ByteOrder.h"
#include "relay/GuestMonitorChannelsMap.h"
#include "relay/tests/GuestTestSupport.h"
#include "streams/GuestMonitorChannel.h"

namespace rtsp_rtcp_test {

using guest_test::CGuestServer;
using guest_test::CRtspClient;
using guest_test::SRtspMessage;

namespace {

// 70 years with 17 leap days are 25567 days, times 86400 seconds.
constexpr uint32_t kSeconds1900To1970 = 2208988800u;

// What a track's RTP so far adds up to.
struct STrackSeen {
    // The read loops add to this with each RTP packet, and CheckSenderReport compares it with the
    // totals in the report.
    uint32_t dwPackets = 0;
    uint32_t dwOctets = 0;
    uint32_t dwLastTime = 0;
    int iReports = 0;
};

// Checks one sender report (RTCP bytes, no '$' header) against the RTP
// the player got of that track before it.
void CheckSenderReport(const std::string& rtcp, const STrackSeen& seen)
{
    // 28 bytes are the 8 of header and SSRC plus 20 of sender information: NTP time at 8, RTP time
    // at 16, packets at 20, octets at 24. A failed ASSERT leaves only this function, and the
    // caller reads on.
    ASSERT_GE(rtcp.size(), 28u);
    const auto* p = reinterpret_cast<const uint8_t*>(rtcp.data());
    // Version 2, no padding and no report blocks; 200 in the next byte is the sender report type.
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 200);
    EXPECT_EQ(ReadU32BE(p + 4), static_cast<uint32_t>(guest_test::kDevice)) << "the media's SSRC";
    // The wall clock now, in NTP seconds.
    const int64_t llNow = static_cast<int64_t>(std::time(nullptr)) + kSeconds1900To1970;
    // Compared as doubles so that a clock slightly behind gives a small negative difference and
    // not an unsigned wrap.
    EXPECT_NEAR(static_cast<double>(ReadU32BE(p + 8)), static_cast<double>(llNow), 30.0);
    EXPECT_EQ(ReadU32BE(p + 16), seen.dwLastTime) << "the RTP time of the packet just sent";
    EXPECT_EQ(ReadU32BE(p + 20), seen.dwPackets);
    EXPECT_EQ(ReadU32BE(p + 24), seen.dwOctets);
}

// A receiver report of the player (SSRC 0x5151) about our source.
std::string ReceiverReport(uint32_t dwLost)
{
    // 8 bytes of header and reporter SSRC, then one 24-byte report block. What is not set below,
    // the last-report time and delay, stays zero.
    uint8_t ab[32] = {};
    // Version 2 with a report count of one; 201 is the receiver report type.
    ab[0] = 0x81;
    ab[1] = 201;
    // RTCP length is in 32-bit words less one: 32 / 4 - 1 = 7.
    WriteU16BE(7, ab + 2);
    WriteU32BE(0x5151, ab + 4);
    WriteU32BE(static_cast<uint32_t>(guest_test::kDevice), ab + 8);
    // One word holds two values: the top byte is the fraction lost, the lower 24 bits the
    // cumulative loss. 0x01000003 therefore reads back as 1 and 3.
    WriteU32BE(dwLost, ab + 12);
    // The upper 16 bits count sequence wraps and the lower 16 hold the sequence number: one wrap,
    // then 77.
    WriteU32BE(0x10000 + 77, ab + 16);
    WriteU32BE(123, ab + 20);
    return std::string(reinterpret_cast<const char*>(ab), sizeof(ab));
}

std::string Interleaved(int iChannel, const std::string& data)
{
    // Four header bytes: '$', the channel and a 16-bit big-endian length. A 32-byte report on
    // channel 1 starts with 24 01 00 20 in hex. The length field limits data to 65535 bytes.
    std::string frame(4, '\0');
    frame[0] = '$';
    frame[1] = static_cast<char>(iChannel);
    WriteU16BE(static_cast<uint16_t>(data.size()), reinterpret_cast<uint8_t*>(frame.data()) + 2);
    return frame + data;
}

int32_t GuestIdOf(const std::string& session)
{
    // The session number doubles as the guest's ID. Reading stops at the first character that is
    // not a digit, and text without a leading number gives 0.
    return std::atoi(session.c_str());
}

// The guest's receiver reports once at least that many came in.
bool WaitReceiverReports(CGuestServer& server, int32_t iGuestID, int iCount)
{
    // A guest that is not in the map counts as not there yet, so the wait goes on and does not
    // fail at once. Each try looks the guest up afresh and holds no reference between tries.
    return relay_test::WaitFor(
        [&] {
            CStickyPtr<CGuestMonitorChannel> guest;
            return server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iGuestID, guest) !=
                       nullptr &&
                   guest->GetReceiverReports() >= iCount;
        },
        10000);
}

// A pair of UDP sockets on 127.0.0.1 at ports p and p + 1.
struct SUdpPair {
    int afd[2] = {-1, -1};
    int iPort = 0;
    ~SUdpPair()
    {
        for (int fd : afd)
            if (fd >= 0)
                close(fd);
    }
    bool Open()
    {
        // The system picks the first port, so a try can give an odd one or one whose neighbour is
        // taken. Given 40001 it starts over; given 40000 it still needs 40001 to be free.
        for (int iTry = 0; iTry < 50; ++iTry) {
            for (int& fd : afd) {
                // A bound socket cannot be bound again, so each new try replaces both. After a
                // last failed try the sockets stay open until the destructor closes them.
                if (fd >= 0)
                    close(fd);
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof(a);
            // The port in the zeroed address is 0, which asks the system for a free one;
            // getsockname then tells which it chose.
            if (bind(afd[0], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                getsockname(afd[0], reinterpret_cast<sockaddr*>(&a), &n) != 0)
                continue;
            iPort = ntohs(a.sin_port);
            // RTP takes the even port and RTCP the odd one above it.
            if (iPort % 2 != 0 || iPort >= 65535)
                continue;
            a.sin_port = htons(static_cast<uint16_t>(iPort + 1));
            if (bind(afd[1], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
                return true;
        }
        return false;
    }
    // The next datagram on either socket: its index, or -1 after the time.
    int Receive(std::string& data, int& iSourcePort, int iTimeoutMs)
    {
        pollfd waits[2] = {{afd[0], POLLIN, 0}, {afd[1], POLLIN, 0}};
        // Covers both a timeout (0) and an error (-1).
        if (poll(waits, 2, iTimeoutMs) < 1)
            return -1;
        // Media first: what left before a report is queued by then.
        const int i = (waits[0].revents & POLLIN) != 0 ? 0 : 1;
        // Larger than any UDP datagram, so recvfrom never cuts one short.
        char buffer[65536];
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        const ssize_t got = recvfrom(afd[i], buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0)
            return -1;
        data.assign(buffer, static_cast<size_t>(got));
        iSourcePort = ntohs(from.sin_port);
        return i;
    }
};

class RtspRtcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping, or a failed ASSERT below, in SetUp keeps the test body from running, so the
        // tests can count on samples being fed.
        if (!HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
        std::string error;
        ASSERT_TRUE(server.MakeSamples(100, error)) << error;
        server.StartFeeding();
    }
    CGuestServer server;
};

}  // namespace

TEST_F(RtspRtcpTest, InterleavedReportsOfEachTrackMatchItsMediaAndReceiverReportsArrive)
{
    CRtspClient client(server.Relay().TcpPort());
    const std::string url = server.Url("device_1_camera_1_mic_1.sdp");
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("DESCRIBE", url, 1));
    ASSERT_TRUE(client.ReadReply(reply, 15000));
    // Track 2 is the video, on channels 0 and 1; track 1 is the audio, on 4 and 5. The second
    // SETUP names the session from the first reply, so that one PLAY starts both.
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=2", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    // The header may carry parameters after a semicolon. Without one, find gives npos and substr
    // keeps the whole value.
    const std::string session = reply.Header("Session").substr(0, reply.Header("Session").find(';'));
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=1", 3,
                               "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\nSession: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    ASSERT_TRUE(client.Request("PLAY", url, 4, "Session: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    std::map<int, STrackSeen> seen;  // by RTP channel
    // Two video reports: the first with the first packet, the second an
    // interval later; an audio one too.
    const auto start = std::chrono::steady_clock::now();
    // Reading seen[0] and seen[4] here creates both entries with zero counts. The time limit ends
    // the loop without failing; the checks after it report what is missing.
    while ((seen[0].iReports < 2 || seen[4].iReports < 1) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        SRtspMessage frame;
        ASSERT_TRUE(client.ReadMessage(frame, 5000));
        ASSERT_TRUE(frame.bFrame) << frame.head;
        // Clears the lowest bit, so an RTCP channel lands on its track's RTP channel: 5 becomes 4,
        // and 1 becomes 0.
        const int iRtp = frame.iChannel & ~1;
        ASSERT_TRUE(iRtp == 0 || iRtp == 4) << frame.iChannel;
        STrackSeen& track = seen[iRtp];
        if ((frame.iChannel & 1) != 0) {
            SCOPED_TRACE(frame.iChannel);
            // Media and reports share one ordered TCP link, so at this point the counts hold just
            // the packets sent before the report, and exact equality can be asked for.
            CheckSenderReport(frame.body, track);
            ++track.iReports;
            continue;
        }
        ASSERT_GE(frame.body.size(), 12u);
        ++track.dwPackets;
        // The sender's octet count leaves out the 12-byte RTP header: a 1012-byte packet adds
        // 1000. The RTP time read below is at offset 4 of that header.
        track.dwOctets += static_cast<uint32_t>(frame.body.size() - 12);
        track.dwLastTime = ReadU32BE(reinterpret_cast<const uint8_t*>(frame.body.data()) + 4);
    }
    EXPECT_GE(seen[0].iReports, 2);
    EXPECT_GE(seen[4].iReports, 1);

    // Broken RTCP is dropped; a receiver report on the video's RTCP channel
    // reaches the guest.
    const int32_t iGuestID = GuestIdOf(session);
    // Only the version is wrong here, 1 where RTCP has 2: the length word 7 does match the 32
    // bytes. The explicit size keeps the zero byte in the literal.
    ASSERT_TRUE(client.Send(Interleaved(1, std::string("\x40\xC9\x00\x07", 4) + std::string(28, '\0'))));
    // A report cut to 20 bytes whose own length field still claims 32.
    ASSERT_TRUE(client.Send(Interleaved(1, ReceiverReport(0x01000003u).substr(0, 20))));
    ASSERT_TRUE(client.Send(Interleaved(1, ReceiverReport(0x01000003u))));
    ASSERT_TRUE(WaitReceiverReports(server, iGuestID, 1));
    CStickyPtr<CGuestMonitorChannel> guest;
    ASSERT_NE(server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iGuestID, guest), nullptr);
    // The frames arrive in order, so both broken ones were dealt with before the good one was
    // counted. A count of exactly 1 shows that neither was taken for a report.
    EXPECT_EQ(guest->GetReceiverReports(), 1);
    SRtcpReceiverReport report;
    // Reports are kept by track ID. Channel 1 belongs to track 2, so track 1 must still have none.
    ASSERT_TRUE(guest->GetLastReceiverReport(2, report));
    EXPECT_EQ(report.dwReporterSSRC, 0x5151u);
    EXPECT_EQ(report.byFractionLost, 1);
    EXPECT_EQ(report.iCumulativeLost, 3);
    EXPECT_EQ(report.dwJitter, 123u);
    EXPECT_FALSE(guest->GetLastReceiverReport(1, report));
    // The link still answers.
    ASSERT_TRUE(client.Request("GET_PARAMETER", url, 5, "Session: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    EXPECT_EQ(reply.Header("CSeq"), "5");
}

TEST_F(RtspRtcpTest, UdpReportsComeFromBesideTheMediaPortAndReceiverReportsGoBackThere)
{
    SUdpPair player;
    ASSERT_TRUE(player.Open());
    CRtspClient client(server.Relay().TcpPort());
    const std::string url = server.Url("device_1_camera_1.sdp");
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("DESCRIBE", url, 1));
    ASSERT_TRUE(client.ReadReply(reply, 15000));
    // Only the video track is set up, so one STrackSeen is enough for the whole test.
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=2", 2,
                               "Transport: RTP/AVP;unicast;client_port=" + std::to_string(player.iPort) + "-" +
                                   std::to_string(player.iPort + 1) + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    const std::string transport = reply.Header("Transport");
    const size_t at = transport.find("server_port=");
    ASSERT_NE(at, std::string::npos) << transport;
    // 12 is the length of "server_port="; atoi stops at the dash between the two ports.
    const int iServerPort = std::atoi(transport.c_str() + at + 12);
    ASSERT_GT(iServerPort, 0);
    EXPECT_NE(transport.find("server_port=" + std::to_string(iServerPort) + "-" + std::to_string(iServerPort + 1)),
              std::string::npos);
    const std::string session = reply.Header("Session").substr(0, reply.Header("Session").find(';'));
    ASSERT_TRUE(client.Request("PLAY", url, 3, "Session: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));

    STrackSeen seen;
    const auto start = std::chrono::steady_clock::now();
    while (seen.iReports < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::string data;
        int iSource = 0;
        const int i = player.Receive(data, iSource, 5000);
        ASSERT_GE(i, 0) << "no datagram";
        // Index 1 is the RTCP socket. Its reports must come from the port right above the media
        // port, and are checked against the media counted so far.
        if (i == 1) {
            EXPECT_EQ(iSource, iServerPort + 1);
            CheckSenderReport(data, seen);
            ++seen.iReports;
            continue;
        }
        ASSERT_GE(data.size(), 12u);
        EXPECT_EQ(iSource, iServerPort);
        ++seen.dwPackets;
        seen.dwOctets += static_cast<uint32_t>(data.size() - 12);
        seen.dwLastTime = ReadU32BE(reinterpret_cast<const uint8_t*>(data.data()) + 4);
    }
    // Needed because the loop also ends when its 20 seconds are over.
    ASSERT_EQ(seen.iReports, 2);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The player's reports go to the server's RTCP port, and are sent from the player's own RTCP
    // socket, afd[1].
    to.sin_port = htons(static_cast<uint16_t>(iServerPort + 1));
    const std::string report = ReceiverReport(0);
    // The first datagram has a valid version and type, but its length field claims (65535 + 1) * 4
    // = 262144 bytes while only 4 are there. The good report follows it.
    for (const std::string& datagram : {std::string("\x80\xC9\xFF\xFF", 4), report}) {
        ASSERT_EQ(sendto(player.afd[1], datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(datagram.size()));
    }
    ASSERT_TRUE(WaitReceiverReports(server, GuestIdOf(session), 1));
    CStickyPtr<CGuestMonitorChannel> guest;
    ASSERT_NE(server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(GuestIdOf(session), guest),
              nullptr);
    SRtcpReceiverReport received;
    ASSERT_TRUE(guest->GetLastReceiverReport(2, received));
    // The full 32-bit value is kept, wrap count included: 65536 + 77 = 65613.
    EXPECT_EQ(received.dwHighestSequence, 0x10000u + 77);
}

}  // namespace rtsp_rtcp_test
