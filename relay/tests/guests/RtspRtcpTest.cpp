// RTCP of RTSP guests: sender reports on each track, over the RTSP link
// and over UDP, whose RTP time, packet and octet counts match the media the
// player got; receiver reports the player sends back reach its guest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text/ByteOrder.h"
#include "messaging/tests/LoopbackCapture.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/tests/GuestTestSupport.h"
#include "streams/GuestMonitorChannel.h"

namespace rtsp_rtcp_test {

using guest_test::CGuestServer;
using guest_test::CRtspClient;
using guest_test::SRtspMessage;

namespace {

// NTP counts from 1900 and Unix time from 1970: 70 years with 17 leap days are 25567 days, times
// 86400 is 2208988800 seconds.
constexpr uint32_t kSeconds1900To1970 = 2208988800u;

// What a track's RTP so far adds up to.
struct STrackSeen {
    // RTP packets alone: reports are never added, as a sender report's own count leaves RTCP out.
    uint32_t dwPackets = 0;
    // Payload bytes without the 12-byte RTP header, which is how RTCP defines the octet count.
    uint32_t dwOctets = 0;
    uint32_t dwLastTime = 0;
    int iReports = 0;
};

// Checks one sender report (RTCP bytes, no '$' header) against the RTP
// the player got of that track before it.
void CheckSenderReport(const std::string& rtcp, const STrackSeen& seen)
{
    // 28 bytes are the 8-byte header and SSRC plus 20 bytes of sender info, so the reads up to p +
    // 24 stay inside. A failed ASSERT leaves just this function; the caller's loop goes on.
    ASSERT_GE(rtcp.size(), 28u);
    const auto* p = reinterpret_cast<const uint8_t*>(rtcp.data());
    // Version 2, no padding and zero reception blocks; the relay only sends here and reports on
    // nothing it received.
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 200);
    EXPECT_EQ(ReadU32BE(p + 4), static_cast<uint32_t>(guest_test::kDevice)) << "the media's SSRC";
    // The wall clock now, in NTP seconds.
    const int64_t llNow = static_cast<int64_t>(std::time(nullptr)) + kSeconds1900To1970;
    // Only the whole seconds are compared, and loosely: this proves the 1900 epoch and a live
    // clock, not precision.
    EXPECT_NEAR(static_cast<double>(ReadU32BE(p + 8)), static_cast<double>(llNow), 30.0);
    // An exact match, so a report must carry the time of the last packet, not one moved on to the
    // moment of sending. The caller has to check a report before it counts any later packet.
    EXPECT_EQ(ReadU32BE(p + 16), seen.dwLastTime) << "the RTP time of the packet just sent";
    EXPECT_EQ(ReadU32BE(p + 20), seen.dwPackets);
    EXPECT_EQ(ReadU32BE(p + 24), seen.dwOctets);
}

// A receiver report of the player (SSRC 0x5151) about our source.
std::string ReceiverReport(uint32_t dwLost)
{
    // An 8-byte header and one 24-byte report block. The zero fill stands for the last two block
    // fields (bytes 24 to 31), the ones that refer back to a sender report.
    uint8_t ab[32] = {};
    // Version 2 in the top bits and a block count of 1 in the low five.
    ab[0] = 0x81;
    ab[1] = 201;
    // RTCP gives its length in 32-bit words less one: 32 / 4 - 1 = 7.
    WriteU16BE(7, ab + 2);
    WriteU32BE(0x5151, ab + 4);
    WriteU32BE(static_cast<uint32_t>(guest_test::kDevice), ab + 8);
    // One word holds two values: the top byte is the fraction lost, the low 24 bits the cumulative
    // loss. 0x01000003 therefore reads back as 1 and 3.
    WriteU32BE(dwLost, ab + 12);
    // The extended sequence number: one wrap in the upper 16 bits and sequence 77 in the lower,
    // 65613 in all.
    WriteU32BE(0x10000 + 77, ab + 16);
    WriteU32BE(123, ab + 20);
    return std::string(reinterpret_cast<const char*>(ab), sizeof(ab));
}

// Frames data for the RTSP link: '$', the channel, a 16-bit big-endian length, then the bytes. The
// length covers data alone, so data must stay below 65536 bytes.
std::string Interleaved(int iChannel, const std::string& data)
{
    std::string frame(4, '\0');
    frame[0] = '$';
    frame[1] = static_cast<char>(iChannel);
    WriteU16BE(static_cast<uint16_t>(data.size()), reinterpret_cast<uint8_t*>(frame.data()) + 2);
    return frame + data;
}

// The tests rely on the session text starting with the guest's number; atoi stops at the first
// character that is no digit and gives 0 if there is none.
int32_t GuestIdOf(const std::string& session)
{
    return std::atoi(session.c_str());
}

// The guest's receiver reports once at least that many came in.
bool WaitReceiverReports(CGuestServer& server, int32_t iGuestID, int iCount)
{
    // Polls for up to ten seconds, looking the guest up afresh each time. A guest that is not in
    // the map counts as "not yet", so a wrong ID shows up as a timeout.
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
    // -1 marks a socket not opened yet, which Open and the destructor must not close.
    int afd[2] = {-1, -1};
    int iPort = 0;
    // Also closes what the last try of a failed Open left behind.
    ~SUdpPair()
    {
        for (int fd : afd)
            if (fd >= 0)
                close(fd);
    }
    // The kernel picks the first port; a try counts only if that port is even and the next one is
    // free. Given 40001 it starts over, given 40000 it still has to bind 40001. Gives up after 50
    // tries.
    bool Open()
    {
        for (int iTry = 0; iTry < 50; ++iTry) {
            for (int& fd : afd) {
                // A bound socket can't be bound again, so each try starts with two new ones.
                if (fd >= 0)
                    close(fd);
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof(a);
            // The port in the address is still 0 here, which asks for a free one; getsockname then
            // writes the chosen port into the same address.
            if (bind(afd[0], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                getsockname(afd[0], reinterpret_cast<sockaddr*>(&a), &n) != 0)
                continue;
            iPort = ntohs(a.sin_port);
            if (iPort % 2 != 0 || iPort >= 65535)
                continue;
            // The address was filled in by getsockname, so only the port has to change for the
            // RTCP socket.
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
        // Below 1 covers both a timeout and a failed poll.
        if (poll(waits, 2, iTimeoutMs) < 1)
            return -1;
        // Media first: what left before a report is queued by then.
        const int i = (waits[0].revents & POLLIN) != 0 ? 0 : 1;
        // Larger than any UDP datagram, so none is cut and the octet counts stay exact.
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

// Gives each test its own server with samples made and media flowing before the body runs. A skip
// or a failed ASSERT in SetUp keeps the body from running at all.
class RtspRtcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
        std::string error;
        ASSERT_TRUE(server.MakeSamples(100, error)) << error;
        server.StartFeeding();
    }
    CGuestServer server;
};

}  // namespace

// Video takes channels 0-1 and audio 4-5, leaving a gap, so the relay must use the channels each
// SETUP asked for. Packets are tallied per track and each report is held against the tally at the
// moment it arrives; then the player reports back on the video channel.
TEST_F(RtspRtcpTest, InterleavedReportsOfEachTrackMatchItsMediaAndReceiverReportsArrive)
{
    CRtspClient client(server.Relay().TcpPort());
    const std::string url = server.Url("device_1_camera_1_mic_1.sdp");
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("DESCRIBE", url, 1));
    ASSERT_TRUE(client.ReadReply(reply, 15000));
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=2", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    // Cuts off parameters after the ID. Without a ';' find gives npos and substr keeps the whole
    // header.
    const std::string session = reply.Header("Session").substr(0, reply.Header("Session").find(';'));
    // Naming the session puts the audio track into the one the video SETUP opened, so a single
    // PLAY starts both.
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=1", 3,
                               "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\nSession: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    ASSERT_TRUE(client.Request("PLAY", url, 4, "Session: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    std::map<int, STrackSeen> seen;  // by RTP channel
    // Two video reports: the first with the first packet, the second an
    // interval later; an audio one too.
    const auto start = std::chrono::steady_clock::now();
    // The indexing also creates both entries with zero counts. The loop may end on time alone, so
    // the report counts are checked again after it.
    while ((seen[0].iReports < 2 || seen[4].iReports < 1) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        SRtspMessage frame;
        ASSERT_TRUE(client.ReadMessage(frame, 5000));
        ASSERT_TRUE(frame.bFrame) << frame.head;
        // Clearing the lowest bit maps a report's channel to its media channel: 5 becomes 4, 1
        // becomes 0, and even channels stay.
        const int iRtp = frame.iChannel & ~1;
        ASSERT_TRUE(iRtp == 0 || iRtp == 4) << frame.iChannel;
        STrackSeen& track = seen[iRtp];
        if ((frame.iChannel & 1) != 0) {
            SCOPED_TRACE(frame.iChannel);
            // Must run before anything later is counted: the link keeps packets in order, so the
            // tally now is exactly what was sent before this report.
            CheckSenderReport(frame.body, track);
            ++track.iReports;
            continue;
        }
        ASSERT_GE(frame.body.size(), 12u);
        ++track.dwPackets;
        // Holds as long as the packets have no CSRC list or header extension, which would lengthen
        // the 12-byte header.
        track.dwOctets += static_cast<uint32_t>(frame.body.size() - 12);
        // The RTP timestamp sits at offset 4 of the header.
        track.dwLastTime = ReadU32BE(reinterpret_cast<const uint8_t*>(frame.body.data()) + 4);
    }
    EXPECT_GE(seen[0].iReports, 2);
    EXPECT_GE(seen[4].iReports, 1);

    // Broken RTCP is dropped; a receiver report on the video's RTCP channel
    // reaches the guest.
    const int32_t iGuestID = GuestIdOf(session);
    // Only the version is wrong: 0x40 says version 1, while type 201 and length 7 fit the 32
    // bytes. The explicit 4 is needed because the literal contains a zero byte.
    ASSERT_TRUE(client.Send(Interleaved(1, std::string("\x40\xC9\x00\x07", 4) + std::string(28, '\0'))));
    // A good report cut to 20 bytes, whose length field still claims 32.
    ASSERT_TRUE(client.Send(Interleaved(1, ReceiverReport(0x01000003u).substr(0, 20))));
    ASSERT_TRUE(client.Send(Interleaved(1, ReceiverReport(0x01000003u))));
    ASSERT_TRUE(WaitReceiverReports(server, iGuestID, 1));
    CStickyPtr<CGuestMonitorChannel> guest;
    ASSERT_NE(server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iGuestID, guest), nullptr);
    // Exactly one, so neither broken packet was counted along with the good one.
    EXPECT_EQ(guest->GetReceiverReports(), 1);
    SRtcpReceiverReport report;
    // Reports are looked up by track ID, and 2 is the video's.
    ASSERT_TRUE(guest->GetLastReceiverReport(2, report));
    EXPECT_EQ(report.dwReporterSSRC, 0x5151u);
    EXPECT_EQ(report.byFractionLost, 1);
    EXPECT_EQ(report.iCumulativeLost, 3);
    EXPECT_EQ(report.dwJitter, 123u);
    // The audio track was sent no receiver report, so there is none to return; the video's must
    // not turn up here.
    EXPECT_FALSE(guest->GetLastReceiverReport(1, report));
    // The link still answers.
    ASSERT_TRUE(client.Request("GET_PARAMETER", url, 5, "Session: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    // Media still flows on this link, so the CSeq ties the reply to this request.
    EXPECT_EQ(reply.Header("CSeq"), "5");
}

// The same tally as on the link, but with media and reports on two sockets, where the source port
// tells them apart. The player then answers from its own RTCP port to the one beside the server's
// media port.
TEST_F(RtspRtcpTest, UdpReportsComeFromBesideTheMediaPortAndReceiverReportsGoBackThere)
{
    SUdpPair player;
    ASSERT_TRUE(player.Open());
    CRtspClient client(server.Relay().TcpPort());
    const std::string url = server.Url("device_1_camera_1.sdp");
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("DESCRIBE", url, 1));
    ASSERT_TRUE(client.ReadReply(reply, 15000));
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=2", 2,
                               "Transport: RTP/AVP;unicast;client_port=" + std::to_string(player.iPort) + "-" +
                                   std::to_string(player.iPort + 1) + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    const std::string transport = reply.Header("Transport");
    const size_t at = transport.find("server_port=");
    ASSERT_NE(at, std::string::npos) << transport;
    // 12 is the length of "server_port="; atoi stops at the '-' before the second port.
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
        // Order between two sockets isn't given by the network; Receive takes waiting media first
        // so that packets sent before a report are tallied before it is checked.
        const int i = player.Receive(data, iSource, 5000);
        ASSERT_GE(i, 0) << "no datagram";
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
    ASSERT_EQ(seen.iReports, 2);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(iServerPort + 1));
    const std::string report = ReceiverReport(0);
    // The first datagram is a bare 4-byte header whose length field claims 65536 words, or 262144
    // bytes. It must be dropped without keeping the good report behind it from arriving.
    for (const std::string& datagram : {std::string("\x80\xC9\xFF\xFF", 4), report}) {
        // Sent from the second socket, so it comes from the RTCP port the player named in its
        // SETUP.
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
    // All 32 bits must survive, the wrap count in the upper half as well as the sequence number.
    EXPECT_EQ(received.dwHighestSequence, 0x10000u + 77);
}

namespace {

// Keeps empty parts in the middle but not a last one: "a,,b," split at ',' gives "a", "" and "b".
// Empty text gives no parts.
std::vector<std::string> SplitText(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// One RTP or RTCP packet of a capture as tshark reads it.
struct SCaptured {
    double dTime = 0;
    // Stored as the index of the pair: 0 for the first two ports or channels, 1 for the next two.
    int iSession = 0;  // the RTP port or channel of its track
    bool bReport = false;
    uint32_t dwRtpTime = 0;
    double dNtpSeconds = 0;  // since 1970
    // The sender's own totals, filled in for reports only.
    uint32_t dwPackets = 0;
    uint32_t dwOctets = 0;
    // Payload bytes of one RTP packet, filled in for UDP captures only.
    int iPayload = 0;
};

}  // namespace

// ffmpeg plays audio and video over each carrier for six seconds; the
// capture holds sender reports of each track, at most five seconds apart,
// whose NTP time is the capture's clock and whose RTP times advance with
// it on the track's clock; over UDP their counts are the RTP packets and
// payload octets sent before them. ffmpeg's receiver reports reach the guest.
// gst-launch's rtspsrc, which reports back over TCP too, follows.
TEST(Interop_tshark, SenderReportsOfEachTrackFollowTheStreamAndFfmpegReportsBack)
{
    REQUIRE_TOOL("tshark");
    REQUIRE_TOOL("dumpcap");
    REQUIRE_TOOL("ffmpeg");
    CGuestServer server;
    std::string error;
    // ffmpeg reports back once per 280 kB or so: large frames.
    ASSERT_TRUE(server.MakeSamples(50, error, true)) << error;
    server.StartFeeding();
    CScratchFolder folder;
    // The first of four ports, 47200 to 47203: an RTP and an RTCP port for each of two tracks.
    constexpr int kClientPort = 47200;
    const int iRtspPort = server.Relay().TcpPort();
    for (const char* szCarrier : {"tcp", "udp"}) {
        SCOPED_TRACE(szCarrier);
        const bool bUdp = std::string(szCarrier) == "udp";
        const std::string file = folder.Native() + "/rtcp-" + szCarrier + ".pcap";
        CLoopbackCapture capture;
        // Takes the whole RTSP connection but only the UDP sent towards the player, so ffmpeg's
        // own reports over UDP stay out of the capture.
        ASSERT_TRUE(capture.StartFiltered("tcp port " + std::to_string(iRtspPort) + " or udp dst portrange " +
                                              std::to_string(kClientPort) + "-" + std::to_string(kClientPort + 3),
                                          file));
        SToolResult played;
        std::atomic<bool> bDone{false};
        // The player runs on its own thread because its guest can be asked for receiver reports
        // only while it is there.
        std::thread player([&] {
            played = RunTool(std::string("timeout 40 ffmpeg -nostdin -v error -rtsp_transport ") + szCarrier +
                                 " -min_port " + std::to_string(kClientPort) + " -max_port " +
                                 std::to_string(kClientPort + 3) + " -i " +
                                 server.Url("device_1_camera_1_mic_1.sdp") + " -t 6 -f null - 2>&1",
                             "");
            bDone = true;
        });
        // The player's guest while it plays: its receiver reports.
        int iReceiverReports = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
            // ffmpeg's session ID isn't known here, so the low guest IDs are tried in turn. The
            // highest count is kept, since the guest goes away with its player.
            for (int32_t iGuest = 1; iGuest < 20; ++iGuest) {
                CStickyPtr<CGuestMonitorChannel> guest;
                if (server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iGuest, guest) != nullptr)
                    iReceiverReports = std::max(iReceiverReports, guest->GetReceiverReports());
            }
            if (bDone.load())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // played is written by the thread, so it may be read only after the join.
        player.join();
        capture.Stop();
        EXPECT_EQ(played.exitCode, 0) << played.output;
        // ffmpeg 5.1 reports back over UDP only.
        if (bUdp) {
            EXPECT_GT(iReceiverReports, 0);
        }

        // tshark can't know these ports, so each is told its protocol: RTSP on the relay's, then
        // RTP on even and RTCP on odd client ports.
        std::string decode = "tshark -r '" + file + "' -d tcp.port==" + std::to_string(iRtspPort) + ",rtsp";
        for (int iPort = kClientPort; iPort < kClientPort + 4; ++iPort)
            decode += " -d udp.port==" + std::to_string(iPort) + (iPort % 2 == 0 ? ",rtp" : ",rtcp");
        // (tshark's SDP dissector misreads an SPS with emulation prevention.)
        const SToolResult malformed =
            RunTool(decode + " -Y '(rtp || rtcp) && (_ws.malformed || _ws.expert.severity >= error)' 2>&1", "");
        EXPECT_EQ(malformed.output.find("Malformed"), std::string::npos) << malformed.output;
        // One line per RTP or RTCP packet; a TCP segment may hold several.
        const SToolResult fields = RunTool(
            decode + " -Y 'rtp || rtcp.pt==200' -T fields -E occurrence=a -E aggregator=';' -e frame.time_epoch " +
                "-e udp.dstport -e rtsp.channel -e rtp.timestamp -e rtp.p_type -e udp.length " +
                "-e rtcp.timestamp.ntp.msw -e rtcp.timestamp.ntp.lsw -e rtcp.timestamp.rtp " +
                "-e rtcp.sender.packetcount -e rtcp.sender.octetcount 2>/dev/null",
            "");
        std::vector<SCaptured> captured;
        for (const std::string& line : SplitText(fields.output, '\n')) {
            std::vector<std::string> f = SplitText(line, '\t');
            // getline drops the empty fields at the end.
            if (f.empty())
                continue;
            // Pads to the eleven fields asked for, so f[10] exists on lines that end early. The
            // indexes follow the -e order: 0 time, 1 UDP port, 2 channels, 3 RTP time, 5 UDP
            // length, 6 to 10 the sender report.
            f.resize(std::max<size_t>(f.size(), 11));
            const double dTime = std::atof(f[0].c_str());
            if (bUdp) {
                SCaptured c;
                c.dTime = dTime;
                // Integer division puts both ports of a pair in one session: 47202 and 47203 both
                // give 1.
                c.iSession = (std::atoi(f[1].c_str()) - kClientPort) / 2;
                // An RTP line has no NTP field, so its presence marks a sender report.
                c.bReport = !f[6].empty();
                if (c.bReport) {
                    // The low NTP word is a fraction of 2^32: 2147483648 there means half a
                    // second.
                    c.dNtpSeconds = std::strtoul(f[6].c_str(), nullptr, 10) - double(kSeconds1900To1970) +
                                    std::strtoul(f[7].c_str(), nullptr, 10) / 4294967296.0;
                    c.dwRtpTime = static_cast<uint32_t>(std::strtoul(f[8].c_str(), nullptr, 10));
                    c.dwPackets = static_cast<uint32_t>(std::strtoul(f[9].c_str(), nullptr, 10));
                    c.dwOctets = static_cast<uint32_t>(std::strtoul(f[10].c_str(), nullptr, 10));
                } else {
                    c.dwRtpTime = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
                    // The UDP length includes its own 8-byte header, and 12 more are the RTP
                    // header: 1220 leaves 1200.
                    c.iPayload = std::atoi(f[5].c_str()) - 8 - 12;
                }
                captured.push_back(c);
                continue;
            }
            // Over TCP the channels come in order; reports carry no RTP time.
            const std::vector<std::string> channels = SplitText(f[2], ';');
            const std::vector<std::string> ntpHigh = SplitText(f[6], ';');
            const std::vector<std::string> ntpLow = SplitText(f[7], ';');
            const std::vector<std::string> rtpTimes = SplitText(f[8], ';');
            const std::vector<std::string> packets = SplitText(f[9], ';');
            const std::vector<std::string> octets = SplitText(f[10], ';');
            // Counts the reports of this line so far, to pair the n-th odd channel with the n-th
            // value of each report field. Channels "0;1;2;3" with two NTP values give the first to
            // channel 1 and the second to channel 3.
            size_t report = 0;
            for (const std::string& channel : channels) {
                // Base 0 takes the channel in decimal or in 0x form.
                const int iChannel = static_cast<int>(std::strtol(channel.c_str(), nullptr, 0));
                if (iChannel % 2 == 0 || report >= ntpHigh.size() || report >= rtpTimes.size())
                    continue;
                SCaptured c;
                c.dTime = dTime;
                c.iSession = iChannel / 2;
                c.bReport = true;
                c.dNtpSeconds = std::strtoul(ntpHigh[report].c_str(), nullptr, 10) - double(kSeconds1900To1970) +
                                std::strtoul(ntpLow[report].c_str(), nullptr, 10) / 4294967296.0;
                c.dwRtpTime = static_cast<uint32_t>(std::strtoul(rtpTimes[report].c_str(), nullptr, 10));
                c.dwPackets = static_cast<uint32_t>(std::strtoul(packets[report].c_str(), nullptr, 10));
                c.dwOctets = static_cast<uint32_t>(std::strtoul(octets[report].c_str(), nullptr, 10));
                ++report;
                captured.push_back(c);
            }
        }
        // Audio is track 1, set up first; video runs on 90 kHz.
        for (int iSession : {0, 1}) {
            SCOPED_TRACE(iSession == 0 ? "audio" : "video");
            const double dClock = iSession == 0 ? 16000.0 : 90000.0;
            // Running totals in capture order, started anew for each track, so a report meets the
            // sum of what went before it.
            uint32_t dwPackets = 0;
            uint32_t dwOctets = 0;
            std::vector<SCaptured> reports;
            for (const SCaptured& c : captured) {
                if (c.iSession != iSession)
                    continue;
                if (!c.bReport) {
                    ++dwPackets;
                    dwOctets += static_cast<uint32_t>(c.iPayload);
                    continue;
                }
                // Over TCP only reports were collected above, so there are no media totals to
                // compare with.
                if (bUdp) {
                    EXPECT_EQ(c.dwPackets, dwPackets);
                    EXPECT_EQ(c.dwOctets, dwOctets);
                }
                // Relay and capture share one machine's clock, so a second is ample.
                EXPECT_NEAR(c.dNtpSeconds, c.dTime, 1.0);
                reports.push_back(c);
            }
            // With fewer than two reports the loop below would compare nothing and pass.
            ASSERT_GE(reports.size(), 2u) << fields.output.substr(0, 3000);
            // The RTP difference is taken in unsigned 32 bits, so it survives a wrap: from
            // 4294967000 to 200 is 496 ticks. Divided by the track's clock it becomes seconds:
            // 450000 video ticks are 5.
            for (size_t i = 1; i < reports.size(); ++i) {
                EXPECT_LE(reports[i].dTime - reports[i - 1].dTime, 5.0);
                EXPECT_GT(reports[i].dwPackets, reports[i - 1].dwPackets);
                // The RTP clock keeps to the NTP clock between two reports.
                const double dRtp = static_cast<uint32_t>(reports[i].dwRtpTime - reports[i - 1].dwRtpTime) / dClock;
                const double dNtp = reports[i].dNtpSeconds - reports[i - 1].dNtpSeconds;
                EXPECT_NEAR(dRtp, dNtp, 0.25) << "report " << i;
            }
        }
    }
}

// rtspsrc sends receiver reports on both carriers; each reaches the guest.
TEST(Interop_gst_launch, RtspsrcReceiverReportsReachTheGuestOnBothCarriers)
{
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("ffmpeg");
    // GStreamer scans its plugins on a first run and caches the result; doing that here keeps it
    // out of the player's 40 seconds. The outcome is not checked.
    RunTool("timeout 120 gst-inspect-1.0 rtspsrc >/dev/null 2>&1", "");
    CGuestServer server;
    std::string error;
    ASSERT_TRUE(server.MakeSamples(100, error)) << error;
    server.StartFeeding();
    for (const char* szCarrier : {"tcp", "udp"}) {
        SCOPED_TRACE(szCarrier);
        SToolResult played;
        std::atomic<bool> bDone{false};
        std::thread player([&] {
            // fakesink ends the stream after 150 buffers, which lets gst-launch exit with 0; if
            // they never come, timeout ends it with another code.
            played = RunTool(std::string("timeout 40 gst-launch-1.0 rtspsrc location=") +
                                 server.Url("device_1_camera_1.sdp") + " protocols=" + szCarrier +
                                 " ! rtph264depay ! fakesink num-buffers=150 2>&1",
                             "");
            bDone = true;
        });
        int iReceiverReports = 0;
        // Has no time limit of its own: the timeout in the player's command is what ends it.
        while (!bDone.load()) {
            for (int32_t iGuest = 1; iGuest < 20; ++iGuest) {
                CStickyPtr<CGuestMonitorChannel> guest;
                if (server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iGuest, guest) != nullptr)
                    iReceiverReports = std::max(iReceiverReports, guest->GetReceiverReports());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        player.join();
        EXPECT_EQ(played.exitCode, 0) << played.output;
        // Required on both carriers, unlike with ffmpeg, so this is the test that covers a real
        // player's reports over TCP.
        EXPECT_GT(iReceiverReports, 0) << played.output;
    }
}

}  // namespace rtsp_rtcp_test
