/*
 * Feeds hand-built byte streams to the peer stream parser and checks which messages and packets
 * come out, and in what order. Each result is flattened into a text outline, so one string
 * comparison covers order, type, data and framing. The good samples are fed whole, in two pieces
 * and byte by byte, because the result must not depend on how the bytes arrive. Damaged input is
 * followed by a good message, which shows that the parser finds its place again.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "records/messages/MonitorMessage.h"
#include "testing/peers/PeerStreamParser.h"
#include "testing/tests/PeerWireSamples.h"

namespace {

// Gives a zlib stream, the body form of a compressed frame. The buffer starts at the worst-case
// size from compressBound; compress2 then overwrites length with the size really used, and the
// string is cut to that.
std::string Deflate(const std::string& input)
{
    uLongf length = compressBound(static_cast<uLong>(input.size()));
    std::string output(length, '\0');
    compress2(reinterpret_cast<Bytef*>(output.data()), &length, reinterpret_cast<const Bytef*>(input.data()),
              static_cast<uLong>(input.size()), 1);
    output.resize(length);
    return output;
}

// One line per item in arrival order: "M <type> <data>" or "P <type>".
std::string Outline(CPeerStreamParser& parser)
{
    // The parser hands out messages and packets as two lists, so their arrival order has to be
    // rebuilt by merging on qwSequence.
    std::vector<SPeerMessage> messages = parser.TakeMessages();
    std::vector<SPeerPacket> packets = parser.TakePackets();
    std::string outline;
    size_t m = 0, p = 0;
    while (m < messages.size() || p < packets.size()) {
        // The test for exhausted packets comes first, so packets[p] is not read past its end; once
        // the messages run out, the other branch takes the remaining packets.
        if (p == packets.size() || (m < messages.size() && messages[m].qwSequence < packets[p].qwSequence)) {
            const SPeerMessage& message = messages[m++];
            // Building the string from an iterator range keeps zero bytes in the data. A message
            // without data leaves a trailing space, as in "M 1 ", and a compressed frame ends in "
            // FZ".
            outline += "M " + std::to_string(message.MaintenanceType()) + " " +
                       std::string(message.data.begin(), message.data.end()) + (message.bFramed ? " F" : "") +
                       (message.bCompressed ? "Z" : "") + "\n";
        } else {
            outline += "P " + std::to_string(packets[p++].Type()) + "\n";
        }
    }
    return outline;
}

struct SStreamSample {
    const char* szName;
    std::string bytes;
    std::string outline;
};

std::vector<SStreamSample> Samples()
{
    SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
    SMaintenanceMessage ready = Maintenance(MaintenanceMessageReady);
    // The literal converts to a string only up to its zero byte, giving "AB". The next two lines
    // therefore put in all five bytes and attach them again, so that the message has the new
    // pointer and length.
    SDataMessage withData("AB\0CD");
    withData.data.assign({'A', 'B', 0, 'C', 'D'});
    withData.message.SetAttachedData(withData.data.data(), 5);
    // On the wire, attached data follows the message text after one zero byte. The explicit length
    // of 5 keeps the zero inside the data.
    const std::string dataBytes = TextOf(withData.message) + std::string(1, '\0') + std::string("AB\0CD", 5);

    // A monitor message declares its data in an attribute of its own.
    uint8_t packetData[3] = {'x', 'y', 'z'};
    SMonitorMessage monitorPacket;
    monitorPacket.m_eType = MonitorMessagePacket;
    monitorPacket.SetAttachedData(packetData, 3);
    const std::string monitorBytes = TextOf(monitorPacket) + std::string(1, '\0') + "xyz";

    SBinaryPacketFields packet;
    packet.SetDeviceIDPacket(7);
    const std::string packetBytes(reinterpret_cast<const char*>(packet.m_pBuffer),
                                  static_cast<size_t>(packet.m_iPacketLength));

    // The first garbage sample contains 0x01, the byte a frame starts with, so the parser must
    // give up a match that has only begun. Outlines holding a zero byte need their length spelled
    // out: 16 for the two text messages, 14 for the compressed one.
    return {
        {"text", TextOf(test), "M 1 \n"},
        {"garbage before text", "xx\x01yz" + TextOf(test), "M 1 \n"},
        {"text with data", dataBytes + TextOf(ready), std::string("M 20 AB\0CD\nM 4 \n", 16)},
        {"monitor message with data", monitorBytes, "M 0 xyz\n"},
        {"plain frame of two", HandFrame(TextOf(test) + TextOf(ready)), "M 1  F\nM 4  F\n"},
        {"compressed frame with data", HandFrame(Deflate(dataBytes)), std::string("M 20 AB\0CD FZ\n", 14)},
        {"packet frame", HandFrame(packetBytes), "P 43\n"},
        {"garbage between frames", HandFrame(packetBytes) + "zz" + HandFrame(TextOf(test)), "P 43\nM 1  F\n"},
    };
}

TEST(PeerStreamParser, SamplesGiveTheSameItemsSplitAtEveryOffset)
{
    for (const SStreamSample& sample : Samples()) {
        SCOPED_TRACE(sample.szName);
        CPeerStreamParser whole;
        whole.Feed(reinterpret_cast<const uint8_t*>(sample.bytes.data()), sample.bytes.size());
        EXPECT_EQ(Outline(whole), sample.outline);
        // Splits run from 1 to size - 1, so neither piece is empty.
        for (size_t split = 1; split < sample.bytes.size(); ++split) {
            CPeerStreamParser parser;
            const auto* p = reinterpret_cast<const uint8_t*>(sample.bytes.data());
            parser.Feed(p, split);
            parser.Feed(p + split, sample.bytes.size() - split);
            ASSERT_EQ(Outline(parser), sample.outline) << "split at " << split;
        }
        // Single bytes make the parser stop and resume inside every marker, length and body, which
        // one split cannot do in a single run.
        CPeerStreamParser bytewise;
        for (char c : sample.bytes)
            bytewise.Feed(reinterpret_cast<const uint8_t*>(&c), 1);
        EXPECT_EQ(Outline(bytewise), sample.outline);
    }
}

TEST(PeerStreamParser, BadItemsAreDroppedAndTheNextIsRead)
{
    SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
    const std::string next = TextOf(test);
    std::string longText = "<cvn:Message>" + std::string(CPeerStreamParser::kMaxMessageText, ' ') + "</cvn:Message>";
    // Each case must count as exactly one bad item. The long text has as many spaces as the limit
    // allows, and its tags push it 27 characters over. The frame length reads as 0x7FFFFFFF, low
    // byte first, with the good message right behind it, so waiting for such a body would swallow
    // that message. The last frame is well formed, but its 8-byte body is not zlib data.
    struct SCase {
        const char* szName;
        std::string bytes;
    } cases[] = {
        {"text above the limit", longText + next},
        {"frame length above the limit", std::string("\x01\x2A\x53\xE8\xFF\xFF\xFF\x7F", 8) + next},
        {"body that does not inflate", HandFrame("not zlib") + next},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CPeerStreamParser parser;
        parser.Feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(parser.GetBadItemCount(), 1u);
        EXPECT_EQ(Outline(parser), "M 1 \n");
    }
}

// The first message declares five bytes, but the next message's text follows directly where the
// zero byte should be. That text must be read as a message of its own and not be consumed as data.
TEST(PeerStreamParser, DeclaredDataWithoutZeroByteLeavesTheMessageWithoutData)
{
    SDataMessage withData("12345");
    SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
    const std::string bytes = TextOf(withData.message) + TextOf(test);
    CPeerStreamParser parser;
    parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(Outline(parser), "M 20 \nM 1 \n");
}

}  // namespace
