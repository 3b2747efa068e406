// The device command queue: matching of waiting commands, contexts held and
// dropped, and the push device's notification texts built on it.
#include <gtest/gtest.h>

#include "core/json/JSONObject.h"
#include "messaging/push/CaptureDeviceCommandQueue.h"
#include "messaging/push/FCMDevice.h"
#include "messaging/push/XmlRecordSender.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "messaging/tests/PushTestSupport.h"

namespace {

// Every command built here carries device id 7, so two of them differ only in type, media type and
// index unless a test changes another field. A matching result then depends on the one field the
// test varies.
SCaptureDeviceCommand DeviceCommand(ECaptureDeviceCommandType type, int32_t iMediaType = 1, int32_t iIndex = 0)
{
    SCaptureDeviceCommand command;
    command.m_eType = type;
    command.m_iDeviceID = 7;
    command.m_iMediaType = iMediaType;
    command.m_iIndex = iIndex;
    return command;
}

// Checks and queues as a push device does.
bool Offer(CCaptureDeviceCommandQueue& queue, const SCaptureDeviceCommand& command, CMessagingConnectionContext* p)
{
    // The check runs before the enqueue, so it compares the new command only with those already
    // waiting. It can take waiting commands out, and it can clear bKeep, in which case the new
    // command is never queued.
    bool bKeep = true;
    queue.CheckIncomingCommand(command, p, bKeep);
    if (bKeep)
        queue.Enqueue(command, p);
    return bKeep;
}

// Drains the queue to read it, so the queue is empty afterwards. The holder is local, so the
// context reference of the last entry is given up on return and reference counts can be checked
// after the call.
std::vector<int32_t> Types(CCaptureDeviceCommandQueue& queue)
{
    std::vector<int32_t> types;
    SCaptureDeviceCommand command;
    CStickyPtr<CMessagingConnectionContext> context;
    while (queue.Dequeue(command, context))
        types.push_back(command.m_eType);
    return types;
}

// Takes the place of a device's link. The three vectors grow together, so the same index in each
// describes one sent record.
class CRecordSink : public IXmlRecordSender {
public:
    bool SendXmlRecord(IXMLAble& record, int iFlags) override
    {
        // The cast is unchecked, so the sink fits only senders that pass capture device commands,
        // as SendPendingDeviceCommands does. Another record type here would be undefined
        // behaviour.
        auto& command = static_cast<SCaptureDeviceCommand&>(record);
        sent.push_back(command.m_eType);
        flags.push_back(iFlags);
        texts.push_back(command.m_text);
        // Each record is reported as sent; the sink has no failing path, so what happens to a
        // command whose sending fails is not covered with it.
        return true;
    }
    std::vector<int32_t> sent;
    std::vector<int> flags;
    std::vector<std::wstring> texts;
};

} // namespace

// A stop cancels a waiting start only if both came with the same context; type, device, media type
// and index are equal for all three commands here.
TEST(PushCommandQueue, StartThenStopFromTheSameMonitorCancelOut)
{
    CCaptureDeviceCommandQueue queue;
    LinkPtr monitor = NewLink();
    LinkPtr other = NewLink();
    EXPECT_TRUE(Offer(queue, DeviceCommand(CaptureDeviceCommandStartStreaming), monitor.get()));
    // Another monitor's stop does not touch this start.
    EXPECT_TRUE(Offer(queue, DeviceCommand(CaptureDeviceCommandStopStreaming), other.get()));
    // The monitor's start and the other monitor's stop both wait, since their contexts differ.
    EXPECT_EQ(queue.GetCount(), 2);
    // This stop finds the monitor's own start, which is taken out, and is itself not kept. The
    // device never hears of a stream that was asked for and given up before it connected.
    EXPECT_FALSE(Offer(queue, DeviceCommand(CaptureDeviceCommandStopStreaming), monitor.get()));
    EXPECT_EQ(Types(queue), (std::vector<int32_t>{CaptureDeviceCommandStopStreaming}));
    // Both counts are back to the test's own reference: the monitor's was released when its start
    // was cancelled, the other's when the drained entry's holder went away.
    EXPECT_EQ(RefCount(monitor.get()), 1);
    EXPECT_EQ(RefCount(other.get()), 1);
}

TEST(PushCommandQueue, ANewerStartReplacesTheWaitingOne)
{
    CCaptureDeviceCommandQueue queue;
    LinkPtr monitor = NewLink();
    SCaptureDeviceCommand first = DeviceCommand(CaptureDeviceCommandStartStreaming);
    // The bit rate only marks which of two otherwise equal starts comes out; it plays no part in
    // the matching.
    first.m_iBitrate = 1;
    SCaptureDeviceCommand second = first;
    second.m_iBitrate = 2;
    Offer(queue, first, monitor.get());
    EXPECT_TRUE(Offer(queue, second, monitor.get()));
    SCaptureDeviceCommand out;
    CStickyPtr<CMessagingConnectionContext> context;
    ASSERT_TRUE(queue.Dequeue(out, context));
    EXPECT_EQ(out.m_iBitrate, 2);
    EXPECT_EQ(context.Get(), monitor.get());
    // An empty queue proves that the older start was removed and not merely left waiting behind
    // the newer one.
    EXPECT_FALSE(queue.Dequeue(out, context));
}

TEST(PushCommandQueue, FrameRatesOfOneChannelKeepTheNewerOnlyAndOtherChannelsStay)
{
    CCaptureDeviceCommandQueue queue;
    // Media type and index together make the channel. The copy made from this command shares both,
    // while the third command differs in index alone.
    SCaptureDeviceCommand a = DeviceCommand(CaptureDeviceCommandSetFrameRate, 1, 0);
    a.m_iFrameRate = 10;
    SCaptureDeviceCommand b = a;
    b.m_iFrameRate = 20;
    SCaptureDeviceCommand otherChannel = DeviceCommand(CaptureDeviceCommandSetFrameRate, 1, 1);
    otherChannel.m_iFrameRate = 30;
    Offer(queue, a, nullptr);
    Offer(queue, otherChannel, nullptr);
    EXPECT_TRUE(Offer(queue, b, nullptr));
    std::vector<int32_t> rates;
    SCaptureDeviceCommand out;
    CStickyPtr<CMessagingConnectionContext> context;
    while (queue.Dequeue(out, context))
        rates.push_back(out.m_iFrameRate);
    // The replacement goes to the back of the queue and does not take the old place. The waiting
    // 10 is removed, 30 moves to the front and 20 is appended, giving 30, 20; replacing in place
    // would give 20, 30.
    EXPECT_EQ(rates, (std::vector<int32_t>{30, 20}));
}

// Each row offers two commands without a context. One entry left means that the pair matched, two
// that both wait. The count does not tell which of a matched pair stayed; the replacement tests
// above look at that.
TEST(PushCommandQueue, MatchingRulesByType)
{
    struct SCase {
        const char* szWhat;
        SCaptureDeviceCommand waiting;
        SCaptureDeviceCommand arriving;
        int iLeft;  // entries after the arrival was queued
    };
    // Builds commands told apart by name. Names are compared with their case: L"a" and L"A" at the
    // same index leave two entries.
    auto named = [](ECaptureDeviceCommandType type, const wchar_t* wszName, int32_t iIndex = 0) {
        SCaptureDeviceCommand command = DeviceCommand(type, 0, iIndex);
        command.m_name = wszName;
        return command;
    };
    // The copy differs in the control number alone, 3 against 4, so the two control rows show that
    // this number belongs to the key beside the channel.
    SCaptureDeviceCommand control = DeviceCommand(CaptureDeviceCommandSetChannelControlValue);
    control.m_iControl = 3;
    SCaptureDeviceCommand otherControl = control;
    otherControl.m_iControl = 4;
    // The video channel is part of the key for this type: 1 against 1 matches, 1 against 2 does
    // not.
    SCaptureDeviceCommand vmd = DeviceCommand(CaptureDeviceCommandSetVMDOutputPort);
    vmd.m_iVideoChannel = 1;
    SCaptureDeviceCommand vmdOther = vmd;
    vmdOther.m_iVideoChannel = 2;
    // Device 8 against the usual 7 shows that commands of one queue are still kept apart by device
    // id.
    SCaptureDeviceCommand otherDevice = DeviceCommand(CaptureDeviceCommandSetDeviceName);
    otherDevice.m_iDeviceID = 8;
    // Fields outside a type's key must not prevent a match. The port values with media types 0 and
    // 5 at index 2 leave one entry, and so do the default channels 0 and 4 of media type 2, where
    // the index is the value being set.
    const SCase cases[] = {
        {"device name, same device", DeviceCommand(CaptureDeviceCommandSetDeviceName), DeviceCommand(CaptureDeviceCommandSetDeviceName), 1},
        {"device name, other device", DeviceCommand(CaptureDeviceCommandSetDeviceName), otherDevice, 2},
        {"port value, same index", DeviceCommand(CaptureDeviceCommandSetPortValue, 0, 2), DeviceCommand(CaptureDeviceCommandSetPortValue, 5, 2), 1},
        {"port value, other index", DeviceCommand(CaptureDeviceCommandSetPortValue, 0, 2), DeviceCommand(CaptureDeviceCommandSetPortValue, 0, 3), 2},
        {"default channel, same media", DeviceCommand(CaptureDeviceCommandSetDefaultChannelIndex, 2, 0), DeviceCommand(CaptureDeviceCommandSetDefaultChannelIndex, 2, 4), 1},
        {"default channel, other media", DeviceCommand(CaptureDeviceCommandSetDefaultChannelIndex, 2, 0), DeviceCommand(CaptureDeviceCommandSetDefaultChannelIndex, 1, 0), 2},
        {"control value, same control", control, control, 1},
        {"control value, other control", control, otherControl, 2},
        {"dynamic port, same name", named(CaptureDeviceCommandSetDynamicPortValue, L"a", 1), named(CaptureDeviceCommandSetDynamicPortValue, L"a", 1), 1},
        {"dynamic port, other name", named(CaptureDeviceCommandSetDynamicPortValue, L"a", 1), named(CaptureDeviceCommandSetDynamicPortValue, L"A", 1), 2},
        {"VMD port, same video channel", vmd, vmd, 1},
        {"VMD port, other video channel", vmd, vmdOther, 2},
        {"temperature, same name", named(CaptureDeviceCommandSetMinimumTemperature, L"t"), named(CaptureDeviceCommandSetMinimumTemperature, L"t"), 1},
        {"text messages never match", DeviceCommand(CaptureDeviceCommandTextMessage), DeviceCommand(CaptureDeviceCommandTextMessage), 2},
        {"a different type never matches", DeviceCommand(CaptureDeviceCommandSetBitRate), DeviceCommand(CaptureDeviceCommandSetFrameRate), 2},
    };
    for (const SCase& c : cases) {
        // A fresh queue for each row keeps leftovers of an earlier pair out of the count.
        CCaptureDeviceCommandQueue queue;
        Offer(queue, c.waiting, nullptr);
        Offer(queue, c.arriving, nullptr);
        EXPECT_EQ(queue.GetCount(), c.iLeft) << c.szWhat;
    }
}

// At most one call waits at a time, and the first caller keeps the place until it cancels or calls
// again.
TEST(PushCommandQueue, CallRequestRules)
{
    // All these commands come without a context, so the callers can be told apart only by the
    // monitors chain. An enabled request is a call, a disabled one its cancel.
    auto call = [](const wchar_t* wszChain, bool bEnable) {
        SCaptureDeviceCommand command = DeviceCommand(CaptureDeviceCommandCallRequest);
        command.m_monitorsChain = wszChain;
        command.m_bEnable = bEnable;
        return command;
    };
    {
        // A cancel from the waiting caller removes the call and is not queued.
        CCaptureDeviceCommandQueue queue;
        Offer(queue, call(L"5", true), nullptr);
        EXPECT_FALSE(Offer(queue, call(L"5", false), nullptr));
        EXPECT_EQ(queue.GetCount(), 0);
    }
    {
        // A new call from the same caller replaces the waiting one.
        CCaptureDeviceCommandQueue queue;
        Offer(queue, call(L"5", true), nullptr);
        EXPECT_TRUE(Offer(queue, call(L"5", true), nullptr));
        EXPECT_EQ(queue.GetCount(), 1);
    }
    {
        // Another monitor's call or cancel is not queued and leaves the waiting call.
        CCaptureDeviceCommandQueue queue;
        Offer(queue, call(L"5", true), nullptr);
        EXPECT_FALSE(Offer(queue, call(L"6", true), nullptr));
        EXPECT_FALSE(Offer(queue, call(L"6", false), nullptr));
        // Taking the entry out, where a count would not do, shows that the waiting call is still
        // that of chain 5 and was not swapped for that of chain 6.
        SCaptureDeviceCommand out;
        CStickyPtr<CMessagingConnectionContext> context;
        ASSERT_TRUE(queue.Dequeue(out, context));
        EXPECT_EQ(out.m_monitorsChain, L"5");
        EXPECT_FALSE(queue.Dequeue(out, context));
    }
}

TEST(PushCommandQueue, AnEndedMonitorLeavesOnlyItsTextMessagesWithoutContext)
{
    CCaptureDeviceCommandQueue queue;
    LinkPtr monitor = NewLink();
    LinkPtr other = NewLink();
    SCaptureDeviceCommand text = DeviceCommand(CaptureDeviceCommandTextMessage);
    text.m_text = L"hello";
    // Enqueue is called without the check, so all four commands are sure to wait and the counts
    // below depend on the removal alone.
    queue.Enqueue(DeviceCommand(CaptureDeviceCommandSetBitRate), monitor.get());
    queue.Enqueue(text, monitor.get());
    queue.Enqueue(DeviceCommand(CaptureDeviceCommandSetFrameRate), other.get());
    queue.Enqueue(DeviceCommand(CaptureDeviceCommandSetImageSize), monitor.get());
    // One reference is the test's own and three belong to the monitor's queued commands.
    EXPECT_EQ(RefCount(monitor.get()), 4);
    // A null context is not a wildcard: nothing is removed and the count is 0.
    EXPECT_EQ(queue.RemoveCommandsWithContext(nullptr), 0);
    // The result counts removed entries only, here the bit rate and the image size. The text
    // message stays but gives up its reference, so the monitor's count falls from 4 to 1 and not
    // just to 2.
    EXPECT_EQ(queue.RemoveCommandsWithContext(monitor.get()), 2);
    EXPECT_EQ(RefCount(monitor.get()), 1);
    SCaptureDeviceCommand out;
    CStickyPtr<CMessagingConnectionContext> context;
    ASSERT_TRUE(queue.Dequeue(out, context));
    EXPECT_EQ(out.m_eType, CaptureDeviceCommandTextMessage);
    EXPECT_EQ(out.m_text, L"hello");
    // The sender is gone, so a reader of the queue must be ready for a text message with a null
    // context.
    EXPECT_EQ(context.Get(), nullptr);
    // The remaining commands keep their order: the text message was queued before the other
    // monitor's frame rate.
    ASSERT_TRUE(queue.Dequeue(out, context));
    EXPECT_EQ(context.Get(), other.get());
    EXPECT_EQ(RefCount(other.get()), 2);  // the test's and the holder's
}

TEST(PushCommandQueue, DequeueOnEmptyLeavesTheHolderAndTheQueueReleasesItsContexts)
{
    LinkPtr monitor = NewLink();
    SCaptureDeviceCommand out;
    // A marker value, to show that a failed dequeue leaves the caller's command as it was.
    out.m_iDeviceID = 99;
    // The holder starts out with a reference of its own, so the monitor's count is 2 before
    // anything is queued.
    CStickyPtr<CMessagingConnectionContext> context(monitor.get());
    {
        CCaptureDeviceCommandQueue queue;
        EXPECT_FALSE(queue.Dequeue(out, context));
        EXPECT_EQ(context.Get(), monitor.get());
        EXPECT_EQ(out.m_iDeviceID, 99);
        // Enqueue returns the number of waiting commands with the new one included, hence 1 and
        // then 2.
        EXPECT_EQ(queue.Enqueue(DeviceCommand(CaptureDeviceCommandSetBitRate), monitor.get()), 1);
        EXPECT_EQ(queue.Enqueue(DeviceCommand(CaptureDeviceCommandSetFrameRate), monitor.get()), 2);
        // The test, the holder and the two queued commands each hold one reference.
        EXPECT_EQ(RefCount(monitor.get()), 4);
    }
    // Destroying the queue with commands still waiting must release their contexts. Two references
    // are gone; those of the test and the holder remain.
    EXPECT_EQ(RefCount(monitor.get()), 2);
}

TEST(PushCommandQueue, AttachedBytesAreCopiedAndOutliveTheCallersBuffer)
{
    CCaptureDeviceCommandQueue queue;
    {
        std::vector<uint8_t> buffer = {1, 2, 3, 4};
        SCaptureDeviceCommand command = DeviceCommand(CaptureDeviceCommandSendImageSMS);
        command.SetAttachedData(buffer.data(), static_cast<int32_t>(buffer.size()));
        queue.Enqueue(command, nullptr);
        // The bytes are overwritten before the buffer goes out of scope, so a queue that had kept
        // the caller's pointer could not return 1 to 4 below.
        buffer.assign(4, 0xEE);
    }
    SCaptureDeviceCommand out;
    CStickyPtr<CMessagingConnectionContext> context;
    std::vector<uint8_t> data;
    // The optional third argument receives the attached bytes, giving the caller ownership of
    // their storage.
    ASSERT_TRUE(queue.Dequeue(out, context, &data));
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));
    uint8_t** ppData = nullptr;
    ASSERT_EQ(out.GetAttachedData(&ppData), 4);
    // The dequeued command points into the caller's vector and holds no copy. The vector must
    // outlive each use of the command's attached data and must not be resized meanwhile.
    EXPECT_EQ(*ppData, data.data());
}

// The text depends on the command type, then on the media type for streaming commands and on the
// enable flag for calls. The user name passed in completes it.
TEST(PushDevice, NotificationTextsByCommand)
{
    struct SCase {
        ECaptureDeviceCommandType type;
        int32_t iMediaType;
        bool bEnable;
        const char* szBody;  // null: nothing sent
        const char* szIcon;
        const char* szSound;
    };
    // Media type 1 gives the video texts and 2 the audio ones; other values, here 13 and 0, fall
    // back to "Media" with the plain icon. Only an enabled call rings. The last row is a command
    // that is queued without notifying the device.
    const SCase cases[] = {
        {CaptureDeviceCommandStartStreaming, 1, false, "Video request from Ann", "video_on", "notification"},
        {CaptureDeviceCommandStartStreaming, 2, false, "Audio request from Ann", "mic_on", "notification"},
        {CaptureDeviceCommandStartStreaming, 13, false, "Media request from Ann", "icon", "notification"},
        {CaptureDeviceCommandStopStreaming, 1, false, "Video request failed from Ann", "video_off", "notification"},
        {CaptureDeviceCommandStopStreaming, 2, false, "Audio request failed from Ann", "mic", "notification"},
        {CaptureDeviceCommandStopStreaming, 0, false, "Media request failed from Ann", "icon", "notification"},
        {CaptureDeviceCommandTextMessage, 0, false, "Text message from Ann", "text_message", "notification"},
        {CaptureDeviceCommandCallRequest, 0, true, "Call request from Ann", "call", "ringtone"},
        {CaptureDeviceCommandCallRequest, 0, false, "Call request failed from Ann", "call", "notification"},
        {CaptureDeviceCommandSetImageSize, 1, false, nullptr, nullptr, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Service and device are new for each row, so the single queued command and the single
        // sent message belong to this row.
        CPushServiceFixture service;
        CStickyPtr<CFCMDevice> device(NewPushDevice(3, "app", "tok"));
        SCaptureDeviceCommand command = DeviceCommand(c.type, c.iMediaType);
        command.m_bEnable = c.bEnable;
        EXPECT_TRUE(device->BuildNotification(service.connections, command, nullptr, L"Ann"));
        // The command waits in the queue whether or not a notification goes out, and
        // BuildNotification returns true in both cases.
        EXPECT_EQ(device->GetCommandQueue().GetCount(), 1);
        const std::vector<std::string> sent = service.SentJson();
        if (c.szBody == nullptr) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        CJSONObject message = ParseJson(sent[0]);
        std::string to;
        message.GetMemberUTF8(L"to", to);
        EXPECT_EQ(to, "tok");
        // These messages carry a notification member and no data member, unlike the pings, whose
        // content is in data.
        EXPECT_FALSE(message.GetMember(L"data").GetValue() != nullptr);
        const CJSONObject notification = message.GetMember(L"notification");
        EXPECT_EQ(Member(notification, L"title"), "app");
        EXPECT_EQ(Member(notification, L"body"), c.szBody);
        EXPECT_EQ(Member(notification, L"icon"), c.szIcon);
        EXPECT_EQ(Member(notification, L"sound"), c.szSound);
        // The command type travels as decimal text, not as a JSON number.
        EXPECT_EQ(Member(notification, L"command_id"), std::to_string(c.type));
        EXPECT_EQ(Member(notification, L"user_name"), "Ann");
    }
}

// Follows commands through the whole path: queued by BuildNotification, thinned out when their
// monitor ends, then handed to the link the device opens.
TEST(PushDevice, PendingCommandsGoOutReliablyInOrderOnTheNewLink)
{
    CPushServiceFixture service;
    CStickyPtr<CFCMDevice> device(NewPushDevice(3, "app", "tok"));
    LinkPtr monitor = NewLink();
    SCaptureDeviceCommand text = DeviceCommand(CaptureDeviceCommandTextMessage);
    text.m_text = L"come back";
    device->BuildNotification(service.connections, DeviceCommand(CaptureDeviceCommandSetBitRate), monitor.get(), L"Ann");
    device->BuildNotification(service.connections, text, monitor.get(), L"Ann");
    device->BuildNotification(service.connections, DeviceCommand(CaptureDeviceCommandSetFrameRate), monitor.get(), L"Ann");
    // The monitor leaves before the device comes: its text message still goes.
    device->HandleConnectionTermination(monitor.get());
    // The two setting commands were removed and the text message lost its context, so only the
    // test's reference remains.
    EXPECT_EQ(RefCount(monitor.get()), 1);
    CRecordSink link;
    device->SendPendingDeviceCommands(link);
    EXPECT_EQ(link.sent, (std::vector<int32_t>{CaptureDeviceCommandTextMessage}));
    EXPECT_EQ(link.flags, (std::vector<int>{4}));
    EXPECT_EQ(link.texts[0], L"come back");
    // Sending takes the commands out of the queue, so a later call would not deliver the message
    // again.
    EXPECT_EQ(device->GetCommandQueue().GetCount(), 0);
}

TEST(PushDevice, PingCountsAndTheDeviceElement)
{
    CStickyPtr<CFCMDevice> device(NewPushDevice(12, "app", "tok"));
    device->SetServerAddress("10.1.2.3:5000");
    // The loop counts 24 pings, from 1 to 24; the call after it is the 25th, and its result is the
    // number of pings unanswered so far.
    for (int i = 1; i < 25; ++i)
        device->CountPing();
    EXPECT_EQ(device->CountPing(), 25u);
    // A pong clears the unanswered count only. The total of pings sent stays at 25, so the two
    // must not be derived from each other.
    device->RecordPong();
    EXPECT_EQ(device->GetUnansweredPings(), 0u);
    EXPECT_EQ(device->GetPingsSent(), 25u);
    EXPECT_EQ(device->GetPongs(), 1u);
    EXPECT_GT(device->GetLastPongTime(), 1600000000);
    CJSONObject ping;
    device->BuildPing(ping);
    std::string text;
    ping.ToUTF8Text(text);
    // The whole text is compared, which also fixes the order of the members and the device id
    // being a string and not a number.
    EXPECT_EQ(text, "{ \"device_id\":\"12\", \"query\":\"Ping\", \"server_address\":\"10.1.2.3:5000\" }");
}
