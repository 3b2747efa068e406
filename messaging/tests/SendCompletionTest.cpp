// Every send completes its target exactly once with what happened; device
// messages wait for room; file data waits for room and for the devices;
// WebSocket frames leave whole, also from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ExternalMessagingSink.h"
#include "messaging/SharedPacketFrame.h"
#include "messaging/tests/MessageReadersTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/TrailingBuffersProvider.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// Keeps the result codes in the order they arrive. A test compares the whole list, so a missing
// completion and a doubled one both show. Codes hands back a copy made under the lock, so the
// comparison runs without holding it.
struct SCompletions final : IDataTransportHandler {
    bool OnTransported(const void*, int, int iResult) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(iResult);
        return true;
    }
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::vector<int> codes;
};

// Write room unknown to the link, yet the connection refuses the block.
class CRefusingConnection : public CMemoryConnection {
public:
    // Reporting -1 hides the real write room from the link's own check. The send then gets as far
    // as the connection, which ends in -793 instead of the -789 for a lack of room.
    int GetAvailableWriteQueueLength() override { return -1; }
};

// Declines each message unless a test sets bAccept, which makes the external send path fail.
struct SSink final : IExternalMessagingSink {
    bool SendExternalMessage(const void*, int) override { return bAccept; }
    bool bAccept = false;
};

// Claims three trailers of 0x7FFFFFF0 bytes each, about 6.4 GB together and more than an int can
// count. The pointers are null, so the send has to give up on the size before it copies from them.
struct SHugeTrailer final : ITrailingBuffersProvider {
    bool GetTrailingBuffer(int iIndex, const void*& pData, int& iLength) override
    {
        if (iIndex > 2)
            return false;
        pData = nullptr;
        iLength = 0x7FFFFFF0;
        return true;
    }
};

// One started link on an in-memory connection, with everything it points to. The order of the
// members matters: link is declared last and so is destroyed first, while the relay, logger and
// connection still exist. A connection or provider passed in belongs to the caller and must
// outlive this object, so declare it earlier.
struct SLinkOnMemory {
    explicit SLinkOnMemory(EConnectionFormat format, CMemoryConnection* pConnection = nullptr,
                           INetworkConnectionsProvider* pProvider = nullptr, bool bServer = false)
        : connection(pConnection != nullptr ? *pConnection : ownConnection)
    {
        // The listener kind goes in before the start, so that the link is already an accepted one
        // when its protocol begins.
        if (bServer)
            link->SetListenerKind(ListenerKindTcp);
        link->StartTcpClientProtocol(&relay, &connection, false, "peer", "127.0.0.9", 4000, false, &logger, pProvider,
                                     format, false);
    }
    ~SLinkOnMemory()
    {
        // The link lets go of its resources while the relay is still whole; only then are the
        // relay's schedulers aborted.
        link->ReleaseResources();
        relay.AbortSchedulers();
    }
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{3};
    CMemoryConnection ownConnection;
    CMemoryConnection& connection;
    LinkPtr link = NewLink();
};

}  // namespace

TEST(SendCompletion, EveryFailureCompletesOnceWithItsCode)
{
    const std::string block = "CVN-block";
    const int iLength = static_cast<int>(block.size());
    // Runs one case with a fresh recorder and compares it with a list of exactly one code. The
    // links of a case live inside its lambda, so they are gone before the comparison, and a second
    // completion during their teardown would be caught as well.
    auto run = [&](const char* szName, int iExpected, auto&& send) {
        SCOPED_TRACE(szName);
        SCompletions completions;
        send(completions);
        EXPECT_EQ(completions.Codes(), std::vector<int>{iExpected});
    };
    // The code 0 arrives without CompleteAllSends being called: on this format the link itself
    // completes the target.
    run("WebSocket frame sent", 0, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatWebSocket);
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), iLength);
    });
    run("format cannot carry it", -784, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatXml);
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), 0);
    });
    run("not open", -785, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatBinary);
        // The state changes after the link has started, so the send meets a connection that exists
        // but is not open. Nothing may reach the wire.
        s.connection.SetState(CONNECTION_STATE_CONNECTING);
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), 0);
        EXPECT_EQ(s.connection.TakeOutput(), "");
    });
    run("no room", -789, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatBinary);
        // The block has 9 bytes, so the room is 16. That would hold the block alone but not its
        // frame, which shows that the check counts the framing too.
        s.connection.SetWriteRoom(iLength + 7);
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), 0);
    });
    run("no memory", -790, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatBinary);
        // The sizes that the trailer claims cannot be gathered into one block, so the send ends
        // before anything is written.
        SHugeTrailer trailer;
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, &trailer), 0);
    });
    run("refused", -793, [&](SCompletions& c) {
        CRefusingConnection refusing;
        // Four bytes are too few for the block, but the link cannot see that, since this
        // connection reports its room as -1.
        refusing.SetWriteRoom(4);
        SLinkOnMemory s(ConnectionFormatBinary, &refusing);
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), 0);
    });
    run("no connection", -798, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatBinary);
        // The link outlives its connection here: the send must still complete its target and not
        // just return.
        s.link->DropConnection();
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), 0);
    });
    run("send failed", -800, [&](SCompletions& c) {
        CFakeRelayMessaging relay;
        CCapturingXMLLogger logger(3);
        // This sink keeps its default and declines, so both send calls below report failure. The
        // link is built by hand because it talks to a sink and has no connection.
        SSink sink;
        auto link = NewLink();
        link->StartExternalMessagingProtocol(&relay, &logger, &sink);
        EXPECT_EQ(link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), 0);
        // The compressed way fails as well, and the recorder must still hold just the one code
        // from the call above.
        EXPECT_FALSE(link->SendCompressedMessage(block.data(), iLength, nullptr));
        link->ReleaseResources();
    });
    // The caller only sees false, so the code in the completion is the one place that tells why
    // the packet did not go.
    run("a framed packet the link completes itself keeps the failure's code", -784, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatXml, nullptr, nullptr, true);
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetDeviceIDPacket(5));
        EXPECT_FALSE(s.link->SendPacketWithHandler(&packet, &c));
    });
    run("a framed frame the connection takes is completed by the connection", 0, [&](SCompletions& c) {
        SLinkOnMemory s(ConnectionFormatBinary);
        EXPECT_EQ(s.link->SendBinaryPacketAsMessage(block.data(), iLength, &c, nullptr), iLength);
        // The target stays open after a successful return, because the connection now owes the
        // completion. CompleteAllSends then finds exactly one send waiting and delivers the 0.
        EXPECT_TRUE(c.Codes().empty());
        EXPECT_EQ(s.connection.TakeOutput(), Frame(block));
        EXPECT_EQ(s.connection.CompleteAllSends(TRANSPORT_RESULT_SENT), 1);
    });
}

// The bytes of a single ordinary send serve as the reference. The shared frame must put the same
// bytes on each binary link while being built only once.
TEST(SendCompletion, OneSharedFrameServesEveryLinkOfAFanOut)
{
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.SetDeviceIDPacket(5));
    // What one link sends on its own.
    SLinkOnMemory alone(ConnectionFormatBinary, nullptr, nullptr, true);
    SCompletions aloneDone;
    ASSERT_TRUE(alone.link->SendPacketWithHandler(&packet, &aloneDone));
    const std::string expected = alone.connection.TakeOutput();
    ASSERT_FALSE(expected.empty());

    // One frame and one recorder serve all three links, so the order of the codes follows the
    // order of the sends.
    CSharedPacketFrame frame(&packet);
    SCompletions completions;
    SLinkOnMemory first(ConnectionFormatBinary, nullptr, nullptr, true);
    SLinkOnMemory second(ConnectionFormatBinary, nullptr, nullptr, true);
    // A format that cannot carry it takes its own way, with its own code.
    SLinkOnMemory xml(ConnectionFormatXml, nullptr, nullptr, true);
    EXPECT_TRUE(first.link->SendSharedPacketFrame(frame, &completions));
    EXPECT_TRUE(second.link->SendSharedPacketFrame(frame, &completions));
    EXPECT_FALSE(xml.link->SendSharedPacketFrame(frame, &completions));
    // Still one build after three calls: the second binary link reused the bytes of the first, and
    // the XML link added no build of its own.
    EXPECT_EQ(frame.BuildCount(), 1);
    EXPECT_EQ(first.connection.TakeOutput(), expected);
    EXPECT_EQ(second.connection.TakeOutput(), expected);
    // The two zeros are there without CompleteAllSends, unlike the framed block in the test above,
    // so a shared frame's target is completed by the time this is read.
    EXPECT_EQ(completions.Codes(), (std::vector<int>{0, 0, -784}));
    // A link without room loses it, completed once with its code.
    SLinkOnMemory full(ConnectionFormatBinary, nullptr, nullptr, true);
    // One byte less than the frame needs, the closest case that must still be refused. The empty
    // output below shows that no part of it was written.
    full.connection.SetWriteRoom(static_cast<int>(expected.size()) - 1);
    SCompletions fullDone;
    EXPECT_FALSE(full.link->SendSharedPacketFrame(frame, &fullDone));
    EXPECT_EQ(fullDone.Codes(), std::vector<int>{-789});
    EXPECT_EQ(full.connection.TakeOutput(), "");
}

// The same comparison for a text: the binary links must send what a single SendData sends, from
// one build.
TEST(SendCompletion, OneDeflatedTextServesEveryBinaryLinkOfAFanOut)
{
    const std::string text = "<cvn:Message><cvn:MonitorCommand cvn:Type=\"32\"/></cvn:Message>";
    // What one link sends on its own.
    SLinkOnMemory alone(ConnectionFormatBinary, nullptr, nullptr, true);
    // The last argument, 4, has to match the one given to SendSharedMessageFrame below, so that
    // both ways are compared under equal terms.
    ASSERT_TRUE(alone.link->SendData(text.data(), static_cast<int>(text.size()), nullptr, 4));
    const std::string expected = alone.connection.TakeOutput();
    ASSERT_FALSE(expected.empty());

    CSharedMessageFrame frame(text.data(), static_cast<int>(text.size()));
    SLinkOnMemory first(ConnectionFormatBinary, nullptr, nullptr, true);
    SLinkOnMemory second(ConnectionFormatBinary, nullptr, nullptr, true);
    // A format that carries texts its own way takes the text.
    SLinkOnMemory xml(ConnectionFormatXml, nullptr, nullptr, true);
    EXPECT_TRUE(first.link->SendSharedMessageFrame(frame, 4));
    EXPECT_TRUE(second.link->SendSharedMessageFrame(frame, 4));
    EXPECT_TRUE(xml.link->SendSharedMessageFrame(frame, 4));
    EXPECT_EQ(frame.BuildCount(), 1);
    EXPECT_EQ(first.connection.TakeOutput(), expected);
    EXPECT_EQ(second.connection.TakeOutput(), expected);
    // The XML link sends the text as it stands, without the deflated bytes. That is success here,
    // whereas a binary packet on such a link fails with -784.
    EXPECT_EQ(xml.connection.TakeOutput(), text);
    // A link without room refuses it and says so.
    SLinkOnMemory full(ConnectionFormatBinary, nullptr, nullptr, true);
    full.connection.SetWriteRoom(static_cast<int>(expected.size()) - 1);
    // This call takes no completion target, so the false result is all that the caller learns
    // about the lost text.
    EXPECT_FALSE(full.link->SendSharedMessageFrame(frame, 4));
    EXPECT_EQ(full.connection.TakeOutput(), "");
}

// The test does not compare the compressed bytes. It feeds them to a reading link and checks that
// the handler is reached with the id that was sent.
TEST(SendCompletion, CompressedMessagesLeaveAsFramesThePeerInflates)
{
    SLinkOnMemory s(ConnectionFormatBinary);
    const std::string text = XmlMessage("<cvn:CaptureDeviceStatus cvn:Id=\"4\"/>");
    ASSERT_TRUE(s.link->SendData(text.data(), static_cast<int>(text.size()), nullptr, 0));
    const std::string wire = s.connection.TakeOutput();
    // Read back through a fresh accepted link.
    EXPECT_EQ(FeedInPieces(wire, {}).calls, std::vector<std::string>{"HandleCaptureDeviceStatusMessage id=4"});
}

// A WebSocket length up to 125 fits in the second header byte. From 126 on, that byte is 0x7E and
// two length bytes follow; above 65535 it is 0x7F and eight follow. The test takes one payload of
// each kind.
TEST(SendCompletion, WebSocketTextOf126BytesIsOneBlockWithTheLongHeader)
{
    SLinkOnMemory s(ConnectionFormatWebSocket);
    const std::string text(126, 't');
    SCompletions completions;
    ASSERT_TRUE(s.link->SendData(text.data(), 126, &completions, 0));
    // 126 is 0x007E, so the header is 81 7E 00 7E. The explicit length of 4 is needed because the
    // header holds a zero byte, where a plain C string would end.
    EXPECT_EQ(s.connection.TakeOutput(), std::string("\x81\x7E\x00\x7E", 4) + text);
    EXPECT_EQ(completions.Codes(), std::vector<int>{0});
    const std::string small = "hi";
    ASSERT_TRUE(s.link->SendWebSocketFrame(2, small.data(), 2));
    // Opcode 2 with the final bit gives 0x82, and the length 2 fits in the second byte.
    EXPECT_EQ(s.connection.TakeOutput(), std::string("\x82\x02hi", 4));
    const std::string large(70000, 'L');
    ASSERT_TRUE(s.link->SendWebSocketFrame(2, large.data(), 70000));
    // 70000 is 0x11170, written as eight bytes with the highest first.
    EXPECT_EQ(s.connection.TakeOutput(), std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10) + large);
    // A frame that does not fit leaves nothing on the wire.
    s.connection.SetWriteRoom(100);
    // The frame would need 4 + 126 = 130 bytes. With room for 100, not even the header may go out,
    // or the peer would wait for a payload that never comes.
    EXPECT_FALSE(s.link->SendWebSocketFrame(1, text.data(), 126));
    EXPECT_EQ(s.connection.TakeOutput(), "");
}

// Both threads write to one link without a lock of their own, so the link has to keep frames
// apart. The order of texts and packets is left open; only whole frames and their counts are
// checked.
TEST(SendCompletion, TwoThreadsOnOneWebSocketLinkProduceWholeFrames)
{
    SLinkOnMemory s(ConnectionFormatWebSocket);
    constexpr int kEach = 300;
    const std::string text = XmlMessage(std::string(200, 'x'));
    const std::string packet(1000, 'p');
    std::thread texts([&] {
        for (int i = 0; i < kEach; ++i)
            s.link->SendData(text.data(), static_cast<int>(text.size()), nullptr, 0);
    });
    std::thread packets([&] {
        for (int i = 0; i < kEach; ++i)
            s.link->SendBinaryPacketAsMessage(packet.data(), static_cast<int>(packet.size()), nullptr, nullptr);
    });
    // The output is read after both threads have ended, so no send can still be adding to it.
    texts.join();
    packets.join();
    const std::string wire = s.connection.TakeOutput();
    size_t at = 0;
    int iTexts = 0, iPackets = 0;
    while (at < wire.size()) {
        // Four header bytes may be read below. Both payloads are long enough that even the last
        // frame has them.
        ASSERT_LE(at + 4, wire.size());
        const uint8_t byOpcode = static_cast<uint8_t>(wire[at]);
        size_t length = static_cast<uint8_t>(wire[at + 1]);
        size_t header = 2;
        // The packet's 1000 bytes are 0x03E8, sent as 7E 03 E8. The eight-byte form is not
        // handled, since neither payload comes near 65536 bytes.
        if (length == 126) {
            length = (static_cast<uint8_t>(wire[at + 2]) << 8) | static_cast<uint8_t>(wire[at + 3]);
            header = 4;
        }
        ASSERT_LE(at + header + length, wire.size());
        const std::string payload = wire.substr(at + header, length);
        if (byOpcode == 0x81) {
            // These checks stop the test at the first mismatch, because the position of the next
            // frame depends on this one being whole.
            ASSERT_EQ(payload, text);
            ++iTexts;
        } else {
            ASSERT_EQ(byOpcode, 0x82);
            ASSERT_EQ(payload, packet);
            ++iPackets;
        }
        at += header + length;
    }
    EXPECT_EQ(iTexts, kEach);
    EXPECT_EQ(iPackets, kEach);
}

// QueueDeviceToSend answers here with 0 for already sent, 1 for sent at once, 2 for newly queued
// and 3 for already waiting. The steps depend on each other, so their order must stay.
TEST(SendCompletion, DevicesQueueUntilAWritableEventAndGoOutOnce)
{
    SLinkOnMemory s(ConnectionFormatXml);
    s.relay.SetDeviceMessages(7, {"<m7/>"});
    s.relay.SetDeviceMessages(8, {"<m8/>"});
    // Before any writable event: queued, then already queued.
    EXPECT_EQ(s.link->QueueDeviceToSend(7), 2);
    EXPECT_EQ(s.link->QueueDeviceToSend(7), 3);
    // A waiting device holds file data back, even though the connection itself has room.
    EXPECT_FALSE(s.link->IsAvailableForFileData());
    s.link->OnWritable();
    EXPECT_EQ(s.connection.TakeOutput(), "<m7/>");
    // Device 7 went out with the writable event, so asking again sends nothing.
    EXPECT_EQ(s.link->QueueDeviceToSend(7), 0);
    // The last send was taken whole with nothing left queued: the link
    // counts that as writable, and the next device goes out at once.
    EXPECT_EQ(s.link->QueueDeviceToSend(8), 1);
    EXPECT_EQ(s.connection.TakeOutput(), "<m8/>");
    // Forgetting takes the device out of the sent set, so it is handled anew and does not answer
    // 0.
    s.link->ForgetDevice(8);
    EXPECT_NE(s.link->QueueDeviceToSend(8), 0);
}

// The relay has no messages for device 99. It must not stay queued, where it would block file
// data, nor count as sent.
TEST(SendCompletion, AnUnknownDeviceIsInNeitherSetAfterwards)
{
    SLinkOnMemory s(ConnectionFormatXml);
    s.link->OnWritable();
    EXPECT_EQ(s.link->QueueDeviceToSend(99), 2);
    // The link is writable, so it tried to build the messages at once and found none.
    EXPECT_EQ(s.relay.CountCalls("BuildDeviceMessagesById"), 1);
    EXPECT_TRUE(s.link->IsAvailableForFileData());
    // A 2 again, not 3 or 0, shows that the first try left the device in neither set.
    EXPECT_EQ(s.link->QueueDeviceToSend(99), 2);
}

// The limit is tested on both sides: 3300 passes and 3299 does not.
TEST(SendCompletion, FileDataNeedsMoreThan3299BytesOfRoom)
{
    SLinkOnMemory s(ConnectionFormatBinary);
    s.connection.SetWriteRoom(3300);
    EXPECT_TRUE(s.link->IsAvailableForFileData());
    // Room alone is not enough. CanSendFileData also needs the permission set below, while
    // IsAvailableForFileData looks at the link only.
    EXPECT_FALSE(s.link->CanSendFileData());
    s.link->SetFileDataAllowed(true);
    EXPECT_TRUE(s.link->CanSendFileData());
    s.connection.SetWriteRoom(3299);
    EXPECT_FALSE(s.link->IsAvailableForFileData());
    EXPECT_FALSE(s.link->CanSendFileData());
}

// With a copying provider, a send can hold a reference to the link and mark its transport source
// as taken. A refused send has to undo both, or later sends would find the source occupied and the
// link would never be freed.
TEST(SendCompletion, ACopyThatFailedOrWasRefusedLeavesTheNextCopiedSendFree)
{
    CCopyingProvider provider;
    SLinkOnMemory s(ConnectionFormatXml, nullptr, &provider);
    // The count is taken after the start, so it includes the references that the running link
    // needs anyway.
    const int iStart = RefCount(s.link.get());
    // Three bytes cannot take the ten of the message.
    s.connection.SetWriteRoom(3);
    EXPECT_FALSE(s.link->SendMessage("<refused/>", 10, nullptr));
    EXPECT_EQ(s.link->GetTransportSource(), TransportSourceNone);
    EXPECT_EQ(RefCount(s.link.get()), iStart);
    s.connection.SetWriteRoom(-1);
    EXPECT_TRUE(s.link->SendMessage("<goes/>", 7, nullptr));
    EXPECT_EQ(s.connection.TakeOutput(), "<goes/>");
    EXPECT_EQ(s.connection.CompleteAllSends(TRANSPORT_RESULT_SENT), 1);
    // After the completion the count is back at its start, so the successful send has let go of
    // the link too.
    EXPECT_EQ(RefCount(s.link.get()), iStart);
}

// Devices go out at once on one thread while another thread sends (texts,
// media frames shared by a fan-out, coalesced bytes) and a third asks what
// media may: on a link with room, file data is never held back, however the
// threads meet.
TEST(DeviceMessagesStress, FileDataStaysOpenWhileDevicesGoOutAtOnceBesideOtherSends)
{
#ifdef CORVANE_TSAN_BUILD
    constexpr int kRounds = 2000;
#else
    constexpr int kRounds = 20000;
#endif
    SBinaryPacketFields media;
    ASSERT_TRUE(media.SetDeviceIDPacket(5));
    struct SSender {
        const char* szName;
        EConnectionFormat format;
        std::function<bool(CMessagingConnectionContext&)> send;
    };
    const SSender senders[] = {
        {"texts", ConnectionFormatXml,
         [](CMessagingConnectionContext& link) { return link.SendXmlTextMessages({"<x/>"}, 0); }},
        {"shared media frames", ConnectionFormatBinary,
         [&media](CMessagingConnectionContext& link) {
             // A new frame for each call, so building it is part of what runs beside the device
             // sends.
             CSharedPacketFrame frame(&media);
             return link.SendSharedPacketFrame(frame, nullptr);
         }},
        {"coalesced bytes", ConnectionFormatBinary,
         [](CMessagingConnectionContext& link) { return link.SendMessageCoalesced("bytes", 5, nullptr); }},
    };
    for (const SSender& each : senders) {
        SCOPED_TRACE(each.szName);
        SLinkOnMemory s(each.format, nullptr, nullptr, true);
        s.relay.SetDeviceMessages(7, {"<m7/>"});
        // Without this first event, devices would queue (2) instead of going out at once (1).
        s.link->OnWritable();
        ASSERT_TRUE(s.link->IsAvailableForFileData());
        // One send before the threads start proves that this kind of send works; the sender thread
        // ignores its results.
        ASSERT_TRUE(each.send(*s.link));
        std::atomic<bool> bStop{false};
        std::atomic<int> iHeldBack{0};
        std::thread watcher([&] {
            while (!bStop.load())
                if (!s.link->IsAvailableForFileData())
                    ++iHeldBack;
        });
        std::thread sender([&] {
            while (!bStop.load()) {
                each.send(*s.link);
                // Emptying the output on each turn keeps it from growing for as long as the rounds
                // last.
                s.connection.TakeOutput();
            }
        });
        int iNotAtOnce = 0;
        for (int i = 0; i < kRounds; ++i) {
            // Any answer but 1 counts against the link, 2 and 3 for queued as much as 0 for
            // already sent.
            iNotAtOnce += s.link->QueueDeviceToSend(7) == 1 ? 0 : 1;
            // Without this, each round after the first would answer 0, because the device would
            // still count as sent.
            s.link->ForgetDevice(7);
        }
        // Both threads must be joined before the link goes out of scope at the end of this pass.
        bStop = true;
        watcher.join();
        sender.join();
        EXPECT_EQ(iNotAtOnce, 0);
        EXPECT_EQ(iHeldBack.load(), 0);
    }
}
