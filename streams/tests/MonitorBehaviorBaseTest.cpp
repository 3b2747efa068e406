/*
 * Checks how a monitor behavior base turns incoming monitor messages, errors and binary packets
 * into calls of the specific Handle operations. A recording subclass overrides those operations
 * and writes each call down as a line of text, with the arguments it was given. A test builds a
 * message, routes it, then drains the recorded text and compares it with the expected one. The
 * fake relay comes in only when commands are sent outwards, where the identity that the handler
 * stamps on them is checked.
 */
#include "streams/MonitorBehaviorBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/GeoFencesList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

namespace {

std::string Utf8(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

// The text is built from pointer and length, not up to a terminator, so a zero byte inside the
// block stays visible in the record. The length follows a slash: five bytes with a zero as the
// fourth give "abc\0x/5". A null pointer gives "null/0", which differs from the "/0" of an empty
// block that is not null.
std::string BytesText(const uint8_t* pData, int32_t iLength)
{
    return pData == nullptr ? "null/" + std::to_string(iLength)
                            : std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)) + "/" +
                                  std::to_string(iLength);
}

// Writes down every specific operation the routing reaches.
class CRecordingHandler : public CMonitorBehaviorBase {
public:
    std::vector<std::string> calls;

    void HandleDeviceDisconnection(int32_t d) override { Add("DeviceDisconnection " + std::to_string(d)); }
    void HandleTextMessage(int32_t d, const std::wstring& t) override
    {
        Add("TextMessage " + std::to_string(d) + " " + Utf8(t));
    }
    void HandleMediaFilesList(const SMonitorMessage& m) override { Add("MediaFilesList", m); }
    void HandleNodeConnection(const SMonitorMessage& m) override { Add("NodeConnection", m); }
    void HandleNodeDisconnection(const SMonitorMessage& m) override { Add("NodeDisconnection", m); }
    void HandlePlaybackInitialization(const SMonitorMessage& m) override { Add("PlaybackInitialization", m); }
    void HandleDiagnosticInformation(int32_t d, int32_t i, const uint8_t* p, int32_t n) override
    {
        Add("DiagnosticInformation " + std::to_string(d) + " " + std::to_string(i) + " " + BytesText(p, n));
    }
    void HandleWebContent(int32_t t, const uint8_t* p, int32_t n) override
    {
        Add("WebContent " + std::to_string(t) + " " + BytesText(p, n));
    }
    void HandleDynamicInputPort(int32_t d, const std::wstring& n, int32_t v, int32_t dv) override
    {
        Add("DynamicInputPort " + std::to_string(d) + " " + Utf8(n) + " " + std::to_string(v) + " " +
            std::to_string(dv));
    }
    void HandleDynamicInputPortRemoved(int32_t d, const std::wstring& n) override
    {
        Add("DynamicInputPortRemoved " + std::to_string(d) + " " + Utf8(n));
    }
    void HandleCallResponse(int32_t d, bool e) override
    {
        // std::to_string takes the bool as an int, so true is recorded as 1.
        Add("CallResponse " + std::to_string(d) + " " + std::to_string(e));
    }
    void HandleNewMediaSection(const SMonitorMessage& m) override { Add("NewMediaSection", m); }
    void HandleMediaSectionNotFound(const SMonitorMessage& m) override { Add("MediaSectionNotFound", m); }
    void HandleAbstractPlaybackNotFound(const SMonitorMessage& m) override { Add("AbstractPlaybackNotFound", m); }
    // The count and the first fence's name are written without a space between them: one fence
    // named yard gives "1yard", an empty list just "0".
    void HandleDeviceGeoFences(int32_t d, const CGeoFencesList& f) override
    {
        std::wstring name;
        f.GetFenceName(0, name);
        Add("DeviceGeoFences " + std::to_string(d) + " " + std::to_string(f.GetCount()) + Utf8(name));
    }
    void HandleDeviceStorageConditions(const SMonitorMessage& m) override { Add("DeviceStorageConditions", m); }
    void HandleDeviceRoutingStatistics(const SMonitorMessage& m) override { Add("DeviceRoutingStatistics", m); }
    void HandlePortTunnelClientMessage(const SMonitorMessage& m) override { Add("PortTunnelClientMessage", m); }
    void HandleSelfImageUpdate(const SMonitorMessage& m) override { Add("SelfImageUpdate", m); }
    void HandlePortTunnelPacket(const SBinaryPacketFields& p) override
    {
        Add("PortTunnelPacket " + std::to_string(p.m_bptPacketType));
    }
    void HandleVideoRatesChange(const SBinaryPacketFields& p) override
    {
        Add("VideoRatesChange " + std::to_string(p.m_bptPacketType));
    }

    // Joins the calls in the order they came and empties the list, so that one routing does not
    // show up in the next. No call gives the empty text, and a message that reached two operations
    // would give both, split by "; ", and so fail a comparison with one.
    std::string Take()
    {
        std::string all;
        for (const std::string& call : calls)
            all += (all.empty() ? "" : "; ") + call;
        calls.clear();
        return all;
    }

private:
    void Add(const std::string& call) { calls.push_back(call); }
    // The message itself is handed on: its type shows which.
    void Add(const char* szName, const SMonitorMessage& m)
    {
        calls.push_back(std::string(szName) + " " + std::to_string(m.m_eType));
    }
};

class MonitorBehaviorBaseTest : public ::testing::Test {
protected:
    // The numbers differ from field to field, so the recorded text shows which field an operation
    // was given: 7 is the device, 2 the index, 11 the receive token, 3 and 4 the value and its
    // default. No data block is attached here; tests that need one add it afterwards.
    SMonitorMessage Message(int32_t iType)
    {
        SMonitorMessage message;
        // The cast lets tests pass plain numbers, including ones outside the expected table such
        // as -1.
        message.m_eType = static_cast<EMonitorMessageType>(iType);
        message.m_iDeviceID = 7;
        message.m_iIndex = 2;
        message.m_text = L"hi";
        message.m_iReceiveToken = 11;
        message.m_name = L"port";
        message.m_iValue = 3;
        message.m_iDefaultValue = 4;
        message.m_bEnable = true;
        return message;
    }
    std::string Route(const SMonitorMessage& message)
    {
        handler->HandleMonitorCommand(message);
        return handler->Take();
    }

    // Declared before the handler and so destroyed after it, since a test hands the handler a
    // pointer to this relay.
    CFakeRelayStreams relay;
    CStickyPtr<CRecordingHandler> handler{new AutoDeleteThreadObjectImpl<CRecordingHandler>()};
};

}  // namespace

TEST_F(MonitorBehaviorBaseTest, MonitorCommandsRouteByTypeFromOneTable)
{
    // The position in the array is the message type, so a row put in or left out shifts all those
    // after it. An empty text means that no recorded operation was reached. Types 3 and 4 share
    // one operation, as do 33 to 35. With no block attached, type 13 passes null with length 0,
    // while type 16 passes the message text "hi" with length 2.
    const char* const expected[] = {
        /* 0 */ "",
        /* 1 */ "",
        /* 2 */ "DeviceDisconnection 7",
        /* 3 */ "TextMessage 7 hi",
        /* 4 */ "TextMessage 7 hi",
        /* 5 */ "",
        /* 6 */ "",
        /* 7 */ "",
        /* 8 */ "MediaFilesList 8",
        /* 9 */ "PlaybackInitialization 9",
        /* 10 */ "NodeConnection 10",
        /* 11 */ "NodeDisconnection 11",
        /* 12 */ "",
        /* 13 */ "DiagnosticInformation 7 2 null/0",
        /* 14 */ "",
        /* 15 */ "",
        /* 16 */ "WebContent 11 hi/2",
        /* 17 */ "DynamicInputPort 7 port 3 4",
        /* 18 */ "",
        /* 19 */ "DynamicInputPortRemoved 7 port",
        /* 20 */ "",
        /* 21 */ "",
        /* 22 */ "",
        /* 23 */ "CallResponse 7 1",
        /* 24 */ "",
        /* 25 */ "",
        /* 26 */ "NewMediaSection 26",
        /* 27 */ "MediaSectionNotFound 27",
        /* 28 */ "AbstractPlaybackNotFound 28",
        /* 29 */ "DeviceGeoFences 7 0",
        /* 30 */ "",
        /* 31 */ "DeviceStorageConditions 31",
        /* 32 */ "DeviceRoutingStatistics 32",
        /* 33 */ "PortTunnelClientMessage 33",
        /* 34 */ "PortTunnelClientMessage 34",
        /* 35 */ "PortTunnelClientMessage 35",
        /* 36 */ "",
        /* 37 */ "",
        /* 38 */ "",
        /* 39 */ "SelfImageUpdate 39",
        /* 40 */ "",
        /* 41 */ "",
    };
    for (int iType = 0; iType < static_cast<int>(std::size(expected)); ++iType) {
        SCOPED_TRACE(iType);
        EXPECT_EQ(Route(Message(iType)), expected[iType]);
    }
    // Numbers on both sides of the table must be ignored; a routing that looks types up by index
    // has to check both bounds.
    EXPECT_EQ(Route(Message(-1)), "");
    EXPECT_EQ(Route(Message(100000)), "");
}

TEST_F(MonitorBehaviorBaseTest, DataBlocksGoOnOnlyAsFarAsTheyArrived)
{
    // The zero in the middle proves that the length, not a terminator, decides where the block
    // ends.
    uint8_t block[] = {'a', 'b', 'c', 0, 'x'};
    struct SCase {
        int32_t iType;
        int32_t iDataSize;
        int32_t iReceived;
        std::string expected;
    };
    using namespace std::string_literals;
    // Rows whose block holds the zero byte need the s suffix: a plain literal turned into
    // std::string would stop at the zero and leave only "abc". Sizes 5 and 3 lie within the five
    // bytes received and are passed on exactly; 0, 10 and -1 give no block.
    const SCase cases[] = {
        {16, 5, 5, "WebContent 11 abc\0x/5"s},
        {16, 0, 5, "WebContent 11 hi/2"},
        {16, 3, 5, "WebContent 11 abc/3"},
        // Claimed beyond what arrived: no block; the text stands in.
        {16, 10, 5, "WebContent 11 hi/2"},
        {13, 5, 5, "DiagnosticInformation 7 2 abc\0x/5"s},
        {13, 10, 5, "DiagnosticInformation 7 2 null/0"},
        {13, -1, 5, "DiagnosticInformation 7 2 null/0"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.iType) + " size " + std::to_string(c.iDataSize));
        SMonitorMessage message = Message(c.iType);
        message.AttachReceivedData(block, c.iReceived);
        // Set after the block is attached, so the claim of the row stands whatever attaching does
        // to this field.
        message.m_iDataSize = c.iDataSize;
        EXPECT_EQ(Route(message), c.expected);
    }
}

TEST_F(MonitorBehaviorBaseTest, GeoFencesAreReadFromTheBlockAndBadXmlGivesAnEmptyList)
{
    CGeoFencesList fences;
    SGeoFence fence;
    fence.Name = L"yard";
    fence.Boundary = {{1.0, 2.0}, {1.5, 2.5}, {1.0, 3.0}};
    fences.Add(fence);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Fences", GetSystemXMLNamespaceURI());
    // With true the list is written into the element, so the test parses what the list itself
    // produces. Without that text nothing below would mean anything, hence the assert.
    ASSERT_TRUE(fences.SyncXML(root, true));
    std::string xml;
    document.ToUTF8Text(xml);

    SMonitorMessage message = Message(29);
    message.AttachReceivedData(reinterpret_cast<uint8_t*>(xml.data()), static_cast<int32_t>(xml.size()));
    message.m_iDataSize = static_cast<int32_t>(xml.size());
    EXPECT_EQ(Route(message), "DeviceGeoFences 7 1yard");

    // Cut short of what it claims: nothing is parsed.
    message.AttachReceivedData(reinterpret_cast<uint8_t*>(xml.data()), static_cast<int32_t>(xml.size()) - 10);
    // m_iDataSize still holds the full size, ten bytes more than are now attached. The operation
    // is called all the same, with no fences in the list.
    EXPECT_EQ(Route(message), "DeviceGeoFences 7 0");

    // Here the claim matches what arrived, so it is the XML itself, cut off inside a tag, that
    // leads to the empty list.
    std::string broken = "<cvn:Fences><cvn:Fence";
    message.AttachReceivedData(reinterpret_cast<uint8_t*>(broken.data()), static_cast<int32_t>(broken.size()));
    message.m_iDataSize = static_cast<int32_t>(broken.size());
    EXPECT_EQ(Route(message), "DeviceGeoFences 7 0");
}

TEST_F(MonitorBehaviorBaseTest, BinaryPacketsRouteTypes34And66Only)
{
    struct SCase {
        int iType;
        const char* szExpected;
    };
    // Packet types are numbered apart from message types: 34 is a change of video rates here, but
    // a port tunnel message in the table above.
    const SCase cases[] = {{34, "VideoRatesChange 34"}, {66, "PortTunnelPacket 66"}, {20, ""}, {0, ""}};
    for (const SCase& c : cases) {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = c.iType;
        handler->HandleBinaryPacket(packet);
        EXPECT_EQ(handler->Take(), c.szExpected) << c.iType;
    }
}

TEST_F(MonitorBehaviorBaseTest, AnErrorMessageReachesTheTextMessageWithDeviceZero)
{
    handler->HandleErrorMessage(L"disk failed");
    EXPECT_EQ(handler->Take(), "TextMessage 0 disk failed");
    // The recorder overrides neither of these, so the answers are the inherited ones.
    EXPECT_TRUE(handler->IsActive());
    EXPECT_TRUE(handler->GetIdentification().m_userName.empty());
}

TEST_F(MonitorBehaviorBaseTest, CommandsCarryTheChainZeroBeforeRegistrationAndTheIdAfter)
{
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandStartStreaming;
    command.m_iDeviceID = 5;
    command.m_monitorsChain = L"8,9";
    EXPECT_FALSE(handler->SendCaptureDeviceCommand(command, 1));
    // The send failed for want of a relay, yet the caller's own command was changed: the chain it
    // carried is replaced by the handler's id, still 0.
    EXPECT_EQ(command.m_monitorsChain, L"0");

    // Setting the same relay twice must count one reference, or the single release at the end
    // would leave one behind.
    handler->SetProtocolManagement(&relay);
    handler->SetProtocolManagement(&relay);
    EXPECT_EQ(relay.GetRefCount(), 1);
    relay.AddConnectedDevice(5);
    command.m_monitorsChain = L"8,9";
    EXPECT_TRUE(handler->SendCaptureDeviceCommand(command, 1));
    relay.AddMonitorHandler(handler.Get());
    relay.AddMonitorHandler(handler.Get());
    // After being registered twice the handler has id 2, and this number now goes into the chain
    // in place of 0.
    EXPECT_EQ(handler->GetMonitorId(), 2);
    EXPECT_TRUE(handler->SendCaptureDeviceCommand(command, 3));

    // Two commands and not three: the first attempt never reached a relay.
    const std::vector<SCaptureDeviceCommand> sent = relay.SentCommands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].m_monitorsChain, L"0");
    EXPECT_EQ(sent[1].m_monitorsChain, L"2");
    EXPECT_EQ(relay.CountCalls("SendDeviceCommandWithOption type=1 device=5 option=3"), 1);
    // Passing null gives the reference back. The relay is a member of the fixture, so no count may
    // outlast it.
    handler->SetProtocolManagement(nullptr);
    EXPECT_EQ(relay.GetRefCount(), 0);
}
