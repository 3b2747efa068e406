// The guest's RTCP reports as tshark decodes them: each report is one UDP
// payload of a capture file that text2pcap writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "core/AutoDeleteObject.h"
#include "streams/GuestMonitorChannel.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

constexpr int kNameLengths = 9;  // 0 to 8
// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts; added to time() it
// gives the upper word of an NTP timestamp.
constexpr uint32_t kNtpUnixOffset = 2208988800u;

struct SReport {
    uint32_t dwSSRC = 0;
    uint32_t dwRtpTimestamp = 0;
    uint32_t dwPackets = 0;
    uint32_t dwOctets = 0;
    std::string name;
    std::string bytes;
};

// Feeds a fresh guest nameLength + 1 blocks of 500, 501, ... octets and keeps the values the
// decoded report must show. For nameLength 2 that is three blocks, 500 + 501 + 502 = 1503 octets,
// the name "ab" and RTP timestamp 180001. On failure bytes stays empty, which the caller must
// check.
SReport BuildReport(size_t nameLength)
{
    CStickyPtr<CGuestMonitorChannel> guest(new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>());
    guest->SetCarrier(GUEST_CARRIER_UDP);
    SReport r;
    r.dwSSRC = 0x10000000u + static_cast<uint32_t>(nameLength);
    r.dwRtpTimestamp = 90000u * static_cast<uint32_t>(nameLength) + 1;
    uint64_t qwTotal = 0;
    for (size_t k = 0; k <= nameLength; ++k) {
        guest->AddBlockSize(static_cast<int32_t>(500 + k));
        qwTotal += 500 + k;
    }
    // Only the longest name gets the overflow: its nine blocks sum to 4536, two of INT32_MAX bring
    // 4294971830, and the low 32 bits expected in the report are 4534. The sum is kept in 64 bits
    // so that the cut happens in one place, below.
    if (nameLength == kNameLengths - 1) {
        // The octet count keeps the low 32 bits.
        guest->AddBlockSize(INT32_MAX);
        guest->AddBlockSize(INT32_MAX);
        qwTotal += 2ull * INT32_MAX;
    }
    r.dwPackets = static_cast<uint32_t>(guest->GetSizeStatistics().iCount);
    r.dwOctets = static_cast<uint32_t>(qwTotal);
    for (size_t i = 0; i < nameLength; ++i)
        r.name += static_cast<char>('a' + i);
    const uint8_t* p = nullptr;
    const int iLength = guest->BuildRtcpReport(r.dwSSRC, r.name, r.dwRtpTimestamp, &p);
    if (iLength > 0 && p != nullptr)
        r.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(iLength));
    return r;
}

// text2pcap's input: offset lines, the offset starting at 0 for each packet.
std::string HexDump(const std::vector<SReport>& reports)
{
    std::string text;
    char line[32];
    for (const SReport& r : reports) {
        for (size_t i = 0; i < r.bytes.size(); ++i) {
            if (i % 16 == 0) {
                // The line break comes before each row but a packet's first, so a row is ended by
                // its successor or by the break after the loop. Offsets are hexadecimal: the
                // second row starts with 000010.
                std::snprintf(line, sizeof(line), "%s%06zx", i == 0 ? "" : "\n", i);
                text += line;
            }
            // The cast through uint8_t stops sign extension: where char is signed, the byte c8
            // would otherwise print as ffffffc8.
            std::snprintf(line, sizeof(line), " %02x", static_cast<unsigned>(static_cast<uint8_t>(r.bytes[i])));
            text += line;
        }
        text += "\n";
    }
    return text;
}

// Keeps empty fields, also the last one: getline yields nothing after a final separator, so "a|b|"
// needs the extra part to give three. The tshark rows end in columns expected to be empty and
// would otherwise come out short. An empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Interop_tshark, ReportsForEveryNameLengthDecodeCleanly)
{
    REQUIRE_TOOL("tshark");
    REQUIRE_TOOL("text2pcap");
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    std::vector<SReport> reports;
    for (size_t n = 0; n < kNameLengths; ++n) {
        reports.push_back(BuildReport(n));
        ASSERT_FALSE(reports.back().bytes.empty()) << n;
    }
    const std::string capture = scratch.Native() + "/rtcp.pcap";
    // The dump goes in through standard input, which "-" stands for. Destination port 40002 must
    // match the port that the decode below maps to RTCP.
    const SToolResult written = RunTool("timeout 60 text2pcap -q -u 40000,40002 - '" + capture + "' 2>&1", HexDump(reports));
    ASSERT_EQ(written.exitCode, 0) << written.output;

    // The whole decode; tshark run as root warns on stderr, which is ignored.
    const std::string decode = "timeout 60 tshark -r '" + capture + "' -d udp.port==40002,rtcp";
    const SToolResult verbose = RunTool(decode + " -V 2>/dev/null", "");
    ASSERT_EQ(verbose.exitCode, 0);
    EXPECT_EQ(CountOf(verbose.output, "Packet type: Sender Report (200)"), kNameLengths);
    EXPECT_EQ(CountOf(verbose.output, "Packet type: Source description (202)"), kNameLengths);
    EXPECT_EQ(CountOf(verbose.output, "RTCP frame length check: OK"), kNameLengths) << verbose.output;

    // Columns are split by '|' and repeated values inside one by ';', so a frame holding two RTCP
    // packets still gives one row of twelve columns. The order of the -e options fixes the indices
    // of f below.
    const SToolResult fields = RunTool(decode +
                                           " -T fields -e rtcp.pt -e rtcp.senderssrc -e rtcp.sender.packetcount"
                                           " -e rtcp.sender.octetcount -e rtcp.timestamp.rtp -e rtcp.sdes.type"
                                           " -e rtcp.sdes.length -e rtcp.sdes.text -e rtcp.length -e rtcp.timestamp.ntp.msw"
                                           " -e _ws.malformed -e _ws.expert -E separator='|' -E aggregator=';'"
                                           " 2>/dev/null",
                                       "");
    ASSERT_EQ(fields.exitCode, 0);
    const std::vector<std::string> lines = Split(fields.output, '\n');
    // At least, not exactly: the output's final line break makes Split add an empty last part.
    ASSERT_GE(lines.size(), static_cast<size_t>(kNameLengths)) << fields.output;
    const uint32_t dwNow = static_cast<uint32_t>(std::time(nullptr)) + kNtpUnixOffset;
    for (size_t n = 0; n < kNameLengths; ++n) {
        SCOPED_TRACE(testing::Message() << "NAME length " << n << ": " << lines[n]);
        const SReport& r = reports[n];
        const std::vector<std::string> f = Split(lines[n], '|');
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(f[0], "200;202");
        char ssrc[16];
        std::snprintf(ssrc, sizeof(ssrc), "0x%08x", r.dwSSRC);
        EXPECT_EQ(f[1], ssrc);
        EXPECT_EQ(f[2], std::to_string(r.dwPackets));
        EXPECT_EQ(f[3], std::to_string(r.dwOctets));
        EXPECT_EQ(f[4], std::to_string(r.dwRtpTimestamp));
        // CNAME, NAME, TOOL and the closing END item. END has no length of its own, so the next
        // column lists three lengths for four types.
        EXPECT_EQ(f[5], "1;2;6;0");
        EXPECT_EQ(f[6], "3;" + std::to_string(n) + ";10");
        // tshark leaves an empty text out.
        EXPECT_EQ(f[7], n == 0 ? std::string("CVN;CVN Server") : "CVN;" + r.name + ";CVN Server");
        // RFC 3550: the items' texts + 11 (SSRC, three type and length
        // pairs, the null octet), rounded up to 32 bits, in words.
        const size_t chunk = (3 + n + 10 + 11 + 3) / 4 * 4;
        // The RTCP length field counts 32-bit words less one, which leaves out the header word, so
        // it equals the chunk's words. Name length 0 gives 24 octets and 6, lengths 1 to 4 give 28
        // and 7, 5 to 8 give 32 and 8. The leading 6 is the 28-octet sender report.
        EXPECT_EQ(f[8], "6;" + std::to_string(chunk / 4));
        // stoll throws on an empty string; "0" turns a missing timestamp into a failed comparison
        // instead.
        const long long llNtp = std::stoll(f[9].empty() ? "0" : f[9]);
        EXPECT_LE(std::llabs(llNtp - static_cast<long long>(dwNow)), 600);
        EXPECT_EQ(f[10], "");  // malformed
        EXPECT_EQ(f[11], "");  // expert
    }
}

}  // namespace
