// XML messages on a stream and in binary frames reach the relay core's
// handlers whole, however the bytes are cut; bad frames and long texts
// leave the link reading.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "messaging/tests/MessageReadersTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/DatagramLinkRouter.h"

namespace {

// Feeds XML messages and binary frames to a link on the fake relay core and compares the recorded
// handler calls with the expected ones. The stream tests go through FeedInPieces, which makes a
// new link for each run, adds the input piece by piece and lets the link read after each piece.
// The last two tests hand whole blocks straight to the link instead. The child elements carry
// different ids, so a recorded line tells which child arrived and the order of the lines tells
// when.
const std::string kStatus1 = "<cvn:CaptureDeviceStatus cvn:Id=\"1\"/>";
const std::string kMaintenance2 = "<cvn:MaintenanceMessage cvn:Id=\"2\"/>";
const std::string kEvent3 = "<cvn:CaptureDeviceEvent cvn:Id=\"3\"/>";

// One input with the calls it must lead to, in order. The expected lines hold no link address
// because HandlerCalls cuts it out.
struct SSample {
    const char* szName;
    std::string bytes;
    std::vector<std::string> calls;
    SReaderSetup setup;
};

std::vector<SSample> SmallSamples()
{
    // Asks for 100 bytes where only 7 follow the zero byte, so the expected "payload=1234567" also
    // proves that the read stops at the end of the frame body.
    SReaderSetup payload7;
    payload7.iPayloadRead = 100;
    return {
        {"two messages in one segment, two children in order",
         XmlMessage(kStatus1 + kMaintenance2) + XmlMessage(kEvent3),
         {"HandleCaptureDeviceStatusMessage id=1", "HandleMaintenanceMessageElement id=2",
          "HandleCaptureDeviceEvent id=3"},
         {}},
        {"bytes before a start are skipped, unknown children too",
         XmlMessage(kStatus1) + "garbage\r\n" + XmlMessage("<cvn:Unknown/>" + kEvent3),
         {"HandleCaptureDeviceStatusMessage id=1", "HandleCaptureDeviceEvent id=3"},
         {}},
        {"a wrong root is not dispatched; the next message is",
         "<cvn:Other>" + kStatus1 + "</cvn:Message>" + XmlMessage(kEvent3),
         {"HandleCaptureDeviceEvent id=3"},
         {}},
        {"frame with a plain-text body", Frame(XmlMessage(kStatus1)), {"HandleCaptureDeviceStatusMessage id=1"}, {}},
        {"frame with a zlib body of two messages",
         Frame(Deflate(XmlMessage(kStatus1) + XmlMessage(kMaintenance2))),
         {"HandleCaptureDeviceStatusMessage id=1", "HandleMaintenanceMessageElement id=2"},
         {}},
        {"garbage between frames", Frame(XmlMessage(kStatus1)) + "xyz\x01\x2A" + Frame(XmlMessage(kEvent3)),
         {"HandleCaptureDeviceStatusMessage id=1", "HandleCaptureDeviceEvent id=3"},
         {}},
        {"the five-byte body \"<cvn:\"", Frame("<cvn:") + Frame(XmlMessage(kEvent3)), {"HandleCaptureDeviceEvent id=3"},
         {}},
        {"a 4-byte body beginning with CVN is taken for compressed text", Frame("CVN1") + Frame(XmlMessage(kEvent3)),
         {"HandleCaptureDeviceEvent id=3"},
         {}},
        {"seven payload bytes after a NUL in a frame",
         Frame(XmlMessage(kStatus1) + std::string("\0", 1) + "1234567"),
         {"HandleCaptureDeviceStatusMessage id=1 payload=1234567"},
         payload7},
        {"seven payload bytes after a NUL in a compressed frame",
         Frame(Deflate(XmlMessage(kStatus1) + std::string("\0", 1) + "1234567")),
         {"HandleCaptureDeviceStatusMessage id=1 payload=1234567"},
         payload7},
    };
}

}  // namespace

TEST(MessageReaders, SmallSamplesGiveTheSameCallsAtEverySplit)
{
    for (const SSample& sample : SmallSamples()) {
        SCOPED_TRACE(sample.szName);
        EXPECT_EQ(FeedInPieces(sample.bytes, {}, sample.setup).calls, sample.calls);
        // With -1 the offsets run from 1 to size - 1, so both pieces hold at least one byte. In a
        // framed sample, cuts 1 to 7 fall inside the 8-byte header and cut 8 parts header from
        // body.
        for (size_t k : SplitOffsets(sample.bytes.size(), {}, -1)) {
            SCOPED_TRACE(k);
            const SReadOutcome outcome = FeedInPieces(sample.bytes, {k}, sample.setup);
            // A mismatch ends the whole test here, so the first bad offset is the only one
            // reported; the two traces name the sample and the offset.
            ASSERT_EQ(outcome.calls, sample.calls);
            // This is the answer to the last piece only, since FeedInPieces overwrites it after
            // each one.
            EXPECT_TRUE(outcome.bLastResult);
            EXPECT_EQ(outcome.iDisconnects, 0);
        }
    }
}

TEST(MessageReaders, FrameFailuresAreReportedAndReadingGoesOn)
{
    struct SCase {
        std::string bytes;
        const char* szLog;
    };
    // Each body fails in its own way: XML without an end tag, a compressed text that can't be
    // unpacked, a packet that can't be parsed, and a body of length 0. The third needs its length
    // of 8 spelled out, because a plain literal would end at the first zero byte.
    const SCase cases[] = {
        {Frame("<cvn:"), "Missing end of message"},
        {Frame("CVN1"), "Message decompression failure"},
        {Frame(std::string("CVN\x02\x00\x00\x00\x00", 8)), "Invalid embedded packet"},
        {Frame("") , "Message decompression failure"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szLog);
        // A good frame follows the bad one in the same piece. One log line and one handler call
        // then show that the failure was reported once and cost no more than its own frame.
        const SReadOutcome outcome = FeedInPieces(c.bytes + Frame(XmlMessage(kEvent3)), {});
        EXPECT_EQ(CountLogs(outcome, c.szLog), 1);
        EXPECT_EQ(outcome.calls, std::vector<std::string>{"HandleCaptureDeviceEvent id=3"});
    }
}

TEST(MessageReaders, AStreamPayloadIsReadAsFarAsItCameAndTheRestIsDropped)
{
    // The record asks for 7 bytes; whatever had not come yet is dropped as
    // it arrives, so the next message is read at every split.
    const std::string bytes = XmlMessage(kStatus1) + std::string("\0", 1) + "1234567" + XmlMessage(kEvent3);
    // Exactly the number of bytes that follow the zero byte, so the read never asks for any part
    // of the second message.
    SReaderSetup setup;
    setup.iPayloadRead = 7;
    const SReadOutcome whole = FeedInPieces(bytes, {}, setup);
    ASSERT_EQ(whole.calls.size(), 2u);
    EXPECT_EQ(whole.calls[0], "HandleCaptureDeviceStatusMessage id=1 payload=1234567");
    // Offset of the zero byte. A cut at iMessageEnd + 4 puts the zero byte and three payload bytes
    // into the first piece, so "123" is expected. A cut before iMessageEnd brings the rest in one
    // piece and gives all seven. At iMessageEnd itself the count must be set to 0 by hand, as the
    // unsigned subtraction would wrap and yield the whole text.
    const size_t iMessageEnd = XmlMessage(kStatus1).size();
    for (size_t k : SplitOffsets(bytes.size(), {}, -1)) {
        SCOPED_TRACE(k);
        const SReadOutcome outcome = FeedInPieces(bytes, {k}, setup);
        ASSERT_EQ(outcome.calls.size(), 2u);
        // Dispatched with the first piece when it holds the whole message.
        const std::string arrived =
            k < iMessageEnd ? "1234567" : std::string("1234567").substr(0, k > iMessageEnd ? k - iMessageEnd - 1 : 0);
        EXPECT_EQ(outcome.calls[0], "HandleCaptureDeviceStatusMessage id=1 payload=" + arrived);
        // Handler lines of the second message read its own payload: none.
        EXPECT_EQ(outcome.calls[1], "HandleCaptureDeviceEvent id=3 payload=");
    }
}

TEST(MessageReaders, MegabyteMessagesAtTheLimitAndOneByteOver)
{
    // A message of exactly the limit is dispatched; one byte more is
    // dropped and the message after it is read.
    auto sized = [](size_t total, const char* szId) {
        // Spaces between the child and the end tag fill the message up to the total. Head and tail
        // take 78 and 14 bytes with a one-digit id, which leaves 1048484 spaces at the limit. The
        // total must not be below head plus tail, or the unsigned subtraction wraps.
        const std::string head = "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:CaptureDeviceStatus cvn:Id=\"" +
                                 std::string(szId) + "\"/>";
        const std::string tail = "</cvn:Message>";
        return head + std::string(total - head.size() - tail.size(), ' ') + tail;
    };
    const std::string atLimit = sized(1048576, "1");
    const std::string overLimit = sized(1048577, "2");
    ASSERT_EQ(atLimit.size(), 1048576u);
    struct SCase {
        std::string bytes;
        std::vector<std::string> calls;
    };
    const SCase cases[] = {
        {atLimit + XmlMessage(kEvent3), {"HandleCaptureDeviceStatusMessage id=1", "HandleCaptureDeviceEvent id=3"}},
        {overLimit + XmlMessage(kEvent3), {"HandleCaptureDeviceEvent id=3"}},
    };
    for (const SCase& c : cases) {
        const size_t n = c.bytes.size();
        // Finds the end tag of the large message, as that one comes first. The tag is 14 bytes
        // long, so the chosen cuts fall just before it, inside it, before its last character and
        // right after it.
        const size_t iTag = c.bytes.find("</cvn:Message>");
        const std::vector<size_t> chosen = {1, iTag - 1, iTag, iTag + 1, iTag + 7, iTag + 13, iTag + 14, n - 1};
        EXPECT_EQ(FeedInPieces(c.bytes, {}).calls, c.calls);
        // Cutting at every offset would mean over a million runs for each case. The random offsets
        // come from a fixed seed, so a failing cut can be met again.
        for (size_t k : SplitOffsets(n, chosen, 50)) {  // 100 random cuts over the two
            SCOPED_TRACE(k);
            ASSERT_EQ(FeedInPieces(c.bytes, {k}).calls, c.calls);
        }
    }
}

TEST(MessageReaders, AKeptPacketIsReadIntactAfterTheNextFrame)
{
    // The bytes are copied into a string before the local packet goes out of scope. The check is
    // an EXPECT because an ASSERT can't be used in a function that returns a value.
    auto packetBytes = [](uint32_t dwDevice) {
        SBinaryPacketFields packet;
        EXPECT_TRUE(packet.SetDeviceIDPacket(dwDevice));
        return std::string(reinterpret_cast<const char*>(packet.m_pBuffer),
                           static_cast<size_t>(packet.m_iPacketLength));
    };
    const std::string first = packetBytes(111);
    const std::string second = packetBytes(222);
    // Equal sizes and different bytes are what give the test its force: if the second frame
    // overwrote the memory of the first packet, the first comparison below would fail.
    ASSERT_EQ(first.size(), second.size());
    ASSERT_NE(first, second);
    // Declared here and passed in, because the kept packets must outlive FeedInPieces, whose own
    // relay would be gone on return.
    CFakeRelayMessaging relay;
    SReaderSetup setup;
    setup.bKeepPackets = true;
    const std::string bytes = Frame(first) + Frame(second);
    // The cut lies exactly between the frames, so the second one arrives with a later read, when
    // the first packet is already kept.
    const SReadOutcome outcome = FeedInPieces(bytes, {Frame(first).size()}, setup, &relay);
    ASSERT_EQ(outcome.calls.size(), 2u);
    EXPECT_EQ(outcome.calls[0].rfind("ProcessContextPacket", 0), 0u);
    const std::vector<SBinaryPacketFields*> kept = relay.TakeKeptPackets();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept[0]->m_pBuffer), first.size()), first);
    EXPECT_EQ(kept[0]->m_dwDeviceID, 111u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept[1]->m_pBuffer), second.size()), second);
    // The test holds the kept packets and must give them back before the pool can count as full
    // again.
    for (SBinaryPacketFields* pPacket : kept)
        pPacket->GiveBack();
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
}

// A message with seven payload bytes after its zero byte, on each way a
// block brings messages: the payload is read from the block the message
// was cut from, whichever of the link's two buffers that is.
TEST(MessageReaders, ExternalMessagesAndTheirPayload)
{
    // The length of 1 is needed: without it the literal would make an empty string and the zero
    // byte would be missing.
    const std::string withPayload = XmlMessage(kStatus1) + std::string("\0", 1) + "1234567";
    const std::string packed = Deflate(withPayload);
    auto bytes = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
    // A packet-session packet as the relay core hands it to the link.
    auto deliver = [](CFakeRelayMessaging& relay, CMessagingConnectionContext* pLink, SBinaryPacketFields& built) {
        // Copies the built packet into one from the pool and parses the copy there, since the
        // built one is a local of the feeding lambda. A failed ASSERT leaves only this lambda, not
        // the test.
        SBinaryPacketFields* pPacket = relay.Pool().GetAvailablePacket();
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_iPoolStatus.store(BPS_LOCK);
        auto* pCopy = static_cast<uint8_t*>(pPacket->m_block.Reserve(static_cast<size_t>(built.m_iPacketLength)));
        std::memcpy(pCopy, built.m_pBuffer, static_cast<size_t>(built.m_iPacketLength));
        ASSERT_EQ(pPacket->ParsePacket(pCopy, built.m_iPacketLength), BPR_OK);
        CDatagramLinkRouter::Route(pLink, pPacket);
    };
    struct SCase {
        const char* szName;
        bool bPacketSession;
        // The feeds capture the texts and helpers above by reference, so those must stay alive
        // while the cases run.
        std::function<void(CFakeRelayMessaging&, CMessagingConnectionContext*)> feed;
    };
    const SCase cases[] = {
        {"plain external message", false,
         [&](CFakeRelayMessaging&, CMessagingConnectionContext* pLink) {
             EXPECT_TRUE(pLink->HandleExternalXml(bytes(withPayload), static_cast<int>(withPayload.size())));
         }},
        {"compressed external message", false,
         [&](CFakeRelayMessaging&, CMessagingConnectionContext* pLink) {
             EXPECT_TRUE(pLink->HandleExternalCompressedMessage(bytes(packed), static_cast<int>(packed.size())));
         }},
        {"type-13 packet", true,
         [&](CFakeRelayMessaging& relay, CMessagingConnectionContext* pLink) {
             SBinaryPacketFields built;
             ASSERT_TRUE(built.SetCompressedMessagePacket(bytes(packed), static_cast<int>(packed.size())));
             deliver(relay, pLink, built);
         }},
        {"type-18 packet", true,
         [&](CFakeRelayMessaging& relay, CMessagingConnectionContext* pLink) {
             SBinaryPacketFields built;
             ASSERT_TRUE(built.SetMessagePacket(bytes(packed), static_cast<int>(packed.size()), 0x04, 1, 0));
             deliver(relay, pLink, built);
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CFakeRelayMessaging relay;
        relay.SetPayloadRead(100);
        // Logger and provider are declared before the link, so they are destroyed after it.
        CCapturingXMLLogger logger(1);
        CTestConnectionsProvider provider;
        auto link = NewLink();
        // Packets need a packet session, which is set up after the start; external messages need
        // only the start.
        if (c.bPacketSession) {
            link->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &logger, &provider,
                                         ConnectionFormatBinary);
            ASSERT_TRUE(link->InitPacketSession(nullptr));
        } else {
            link->StartExternalMessagingProtocol(&relay, &logger, nullptr);
        }
        c.feed(relay, link.get());
        // One expected line serves all four cases: the way in must make no difference to the
        // handler or to the payload it reads.
        EXPECT_EQ(HandlerCalls(relay), std::vector<std::string>{"HandleCaptureDeviceStatusMessage id=1 payload=1234567"});
        link->ReleaseResources();
        relay.AbortSchedulers();
    }
}

TEST(MessageReaders, MessagesOfAnExternalBlockAreDispatchedAndABadOneIsReported)
{
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger(1);
    auto link = NewLink();
    link->StartExternalMessagingProtocol(&relay, &logger, nullptr);
    const std::string packed = Deflate(XmlMessage(kMaintenance2) + XmlMessage(kEvent3));
    EXPECT_TRUE(link->HandleExternalCompressedMessage(reinterpret_cast<const uint8_t*>(packed.data()),
                                                      static_cast<int>(packed.size())));
    // Four bytes that don't unpack: the call answers false, logs once and adds no handler call to
    // the two from the good block.
    EXPECT_FALSE(link->HandleExternalCompressedMessage(reinterpret_cast<const uint8_t*>("nope"), 4));
    EXPECT_EQ(logger.Count("External message decompression failure"), 1);
    // The extra parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(HandlerCalls(relay),
              (std::vector<std::string>{"HandleMaintenanceMessageElement id=2", "HandleCaptureDeviceEvent id=3"}));
    link->ReleaseResources();
    relay.AbortSchedulers();
}
