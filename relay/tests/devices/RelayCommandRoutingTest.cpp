// Device commands through the relay core: refused with their own XML,
// kept to one request per stream at the device, and routed by the role a
// command may claim.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/io/MemBlockPtr.h"
#include "core/xml/XMLDocument.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/push/FCMDevice.h"
#include "messaging/push/FCMDevicesMap.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/HasLastDeviceStatus.h"
#include "records/device/RecordingsList.h"
#include "recording/MediaRecordersCollection.h"
#include "core/IScheduler.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/console/DevicePermission.h"
#include "records/messages/MaintenanceMessage.h"
#include "relay/tests/RelayTestSupport.h"
#include "relay/tests/TestDeviceHandler.h"
#include "relay/tests/RoutingTestSupport.h"
#include "testing/RunTool.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamsMap.h"

namespace relay_command_routing_test {

using relay_test::Count;

namespace {

// Command and AboutDevice both fill in this id, so a test that means another device overwrites
// m_iDeviceID after calling them.
constexpr int32_t kDevice = 7;

// Builds a command the tests then adjust. The defaults name video channel 0 of the fixture's
// device: media type 1 is the one DevicePermissionWatchVideo lets through in the permission tests,
// while type 2 is refused there.
SCaptureDeviceCommand Command(ECaptureDeviceCommandType eType, int32_t iIndex = 0, const wchar_t* wszChain = L"2")
{
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_iDeviceID = kDevice;
    command.m_iMediaType = 1;
    command.m_iIndex = iIndex;
    command.m_monitorsChain = wszChain;
    return command;
}

// A maintenance message about the device, as its link sends it.
SMaintenanceMessage AboutDevice(EMaintenanceMessageType eType)
{
    SMaintenanceMessage message;
    message.m_eType = eType;
    message.m_iDeviceID = kDevice;
    return message;
}

// Holds one self image for the device.
class CFakeImageKeeper : public IHasLastDeviceStatus {
public:
    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceGeoFences(int32_t, CGeoFencesList&) override { return false; }
    bool GetLastDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                std::string& hash) override
    {
        if (iDeviceID != kDevice)
            return false;
        // The four letters fill the reserved block exactly; the string's terminator is left out,
        // so the image holds image bytes only.
        void* pData = image.Reserve(4);
        std::memcpy(pData, "JPEG", 4);
        extension = L".jpg";
        // A request carrying this same hash gets no answer, and one carrying any other value, such
        // as "old", gets the image. The self image test depends on both sides of that comparison.
        hash = "abc";
        return true;
    }
    bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&) override { return false; }
    bool GetLastDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
};

// Sets up one connected device on deviceLink, with two video channels. A test adds monitors, sends
// commands over their links with Send, and then reads what came out at the device through
// DeviceInput and what went back to the monitor from its own connection.
class RelayCommandRouting : public CRoutingFixture {
protected:
    RelayCommandRouting()
    {
        deviceLink = AddLink();
        device = AddDevice(kDevice, deviceLink);
        CCaptureDeviceStatus status;
        status.DeviceID = kDevice;
        // Only indices 0 and 1 exist, so index 5 in a later test names a channel the device lacks.
        // There is no audio channel yet; the test that needs one adds it. The names matter too,
        // since the attributes test expects "back" to survive a rename.
        status.VideoChannels.resize(2);
        status.VideoChannels[0].Name = L"front";
        status.VideoChannels[1].Name = L"back";
        relay->GetCaptureDeviceChannelsMap()->ChangeRecords(device.Get(), [&] { *device->GetStatus() = status; });
    }
    // What the device received since the last look.
    std::string DeviceInput() { return deviceLink.pConnection->TakeOutput(); }
    // The command goes in as XML text on the monitor's link, so the relay has to parse it and
    // knows which link it came from. SendDeviceCommand, used by other tests, is handed the record
    // itself and no link.
    void Send(const SLink& monitor, SCaptureDeviceCommand command) { Feed(monitor, Text(command)); }

    SLink deviceLink;
    CStickyPtr<CCaptureDeviceChannel> device;
};

TEST_F(RelayCommandRouting, ARefusedCommandComesBackWithItsXml)
{
    SLink monitor;
    AddMonitor(&monitor);
    // The first type that needs more than the monitor's Active level.
    int32_t iType = 1;
    // The bound is tested first, so the access level of type 115 is not asked for. Reaching 115
    // means that no type needs more than Active, and the assertion below then ends the test
    // instead of sending a meaningless command.
    while (iType < 115 && GetCommandRequiredAccessLevel(iType) <= AccessLevelActive)
        ++iType;
    ASSERT_LT(iType, 115);
    Send(monitor, Command(static_cast<ECaptureDeviceCommandType>(iType)));
    EXPECT_EQ(DeviceInput(), "");
    const std::string reply = monitor.pConnection->TakeOutput();
    EXPECT_NE(reply.find("cvn:Type=\"Device Command Rejected\""), std::string::npos) << reply;
    const wchar_t* wszName = GetCommandTypeName(iType);
    // Narrows the wide name one character at a time, which is enough as long as type names are
    // plain ASCII.
    const std::string name(wszName, wszName + std::wcslen(wszName));
    // The refused command travels inside the rejection as escaped text and not as a child element,
    // so its opening bracket and its quotes are searched for as entities.
    EXPECT_NE(reply.find("&lt;cvn:CaptureDeviceCommand"), std::string::npos) << reply;
    EXPECT_NE(reply.find("cvn:Type=&quot;" + name + "&quot;"), std::string::npos) << reply;
    EXPECT_TRUE(Logged("Command Rejection (internal permissions)"));
}

TEST_F(RelayCommandRouting, OneStartAndOneStopReachTheDevicePerStream)
{
    SLink first;
    SLink second;
    AddMonitor(&first);
    AddMonitor(&second);
    // The steps share one stream (device 7, media type 1, index 0) and must run in this order,
    // since each relies on the viewers left by the one before. Viewers go 1, 2, 1, 0: the first
    // start and the last stop reach the device, the second start becomes a request to refresh the
    // encoder, and the stop in between is swallowed.
    struct SStep {
        const char* szName;
        const SLink* pMonitor;
        ECaptureDeviceCommandType eType;
        const char* szAtDevice;  // the one command type the device gets, or none
    } steps[] = {
        {"first viewer", &first, CaptureDeviceCommandStartStreaming, "Start Streaming"},
        {"second viewer", &second, CaptureDeviceCommandStartStreaming, "Refresh Encoder"},
        {"second leaves", &second, CaptureDeviceCommandStopStreaming, nullptr},
        {"last leaves", &first, CaptureDeviceCommandStopStreaming, "Stop Streaming"},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.szName);
        Send(*step.pMonitor, Command(step.eType));
        const std::string input = DeviceInput();
        if (step.szAtDevice == nullptr) {
            EXPECT_EQ(input, "");
        } else {
            // Counts the element and not the type, so a second command of any other type in the
            // same step would fail the test as well.
            EXPECT_EQ(Count(input, "<cvn:CaptureDeviceCommand"), 1u) << input;
            EXPECT_NE(input.find(std::string("cvn:Type=\"") + step.szAtDevice + "\""), std::string::npos) << input;
        }
    }
}

TEST_F(RelayCommandRouting, SeveralChannelsAtOnceGoToTheDeviceOnlyWhenOneMustStart)
{
    SLink first;
    SLink second;
    AddMonitor(&first);
    AddMonitor(&second);
    SCaptureDeviceCommand several = Command(CaptureDeviceCommandStartStreamingMultipleChannels);
    // Channels 0 and 1 exist and 5 does not. The first viewer's request still goes to the device
    // as one command. For the second viewer both real channels are already streaming, so the
    // device gets nothing, not even the encoder refresh that a single start causes.
    several.m_indices = {0, 1, 5};
    Send(first, several);
    EXPECT_EQ(Count(DeviceInput(), "\"Start Streaming Multiple Channels\""), 1u);
    Send(second, several);
    EXPECT_EQ(DeviceInput(), "");
    // The channel the device lacks got no stream.
    CStickyPtr<CMediaStream> stream;
    // The key is device, media type, channel index. Looking in the streams map shows which of the
    // three requested channels were really set up, which the text sent to the device would not
    // tell.
    EXPECT_NE(relay->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{kDevice, 1, 1}, stream), nullptr);
    EXPECT_EQ(relay->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{kDevice, 1, 5}, stream), nullptr);
}

TEST_F(RelayCommandRouting, StopAllStreamsAndALeavingMonitorStopWhatTheyAloneWatched)
{
    SLink monitor;
    AddMonitor(&monitor);
    Send(monitor, Command(CaptureDeviceCommandStartStreaming, 0));
    Send(monitor, Command(CaptureDeviceCommandStartStreaming, 1));
    EXPECT_EQ(Count(DeviceInput(), "\"Start Streaming\""), 2u);
    // One command from the monitor turns into one stop for each stream it alone was watching: two
    // starts before, two stops now.
    Send(monitor, Command(CaptureDeviceCommandStopAllStreams));
    EXPECT_EQ(Count(DeviceInput(), "\"Stop Streaming\""), 2u);

    Send(monitor, Command(CaptureDeviceCommandStartStreaming, 1));
    // Throws away the start just sent, so that the count below covers only what the closing link
    // causes.
    DeviceInput();
    // No stop is sent by the monitor here. Ending its link must have the same effect for the one
    // stream it still watched, and must also take the monitor out of the channels map.
    relay->HandleConnectionTermination(monitor.pLink);
    const std::string input = DeviceInput();
    EXPECT_EQ(Count(input, "\"Stop Streaming\""), 1u) << input;
    EXPECT_EQ(relay->GetMonitorChannelsMap()->GetCount(), 0);
}

TEST_F(RelayCommandRouting, ChannelAttributesBelowAdministrativeKeepNameAndEnabledState)
{
    // Gives the monitor exactly the level this command needs, so the command is accepted. The
    // assertion after it makes sure that this level is still below Administrative, because
    // otherwise the name would be allowed to change and the test would check nothing.
    relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(
        GetCommandRequiredAccessLevel(CaptureDeviceCommandSetChannelAttributes));
    ASSERT_LT(GetCommandRequiredAccessLevel(CaptureDeviceCommandSetChannelAttributes), AccessLevelAdministrative);
    SLink monitor;
    AddMonitor(&monitor);
    // Index 1 is the channel named "back". The device should receive that current name in place of
    // "renamed", along with the new bitrate of 500: the command is trimmed to what the monitor may
    // change and not refused.
    SCaptureDeviceCommand attributes = Command(CaptureDeviceCommandSetChannelAttributes, 1);
    attributes.m_name = L"renamed";
    attributes.m_bEnable = false;
    attributes.m_iBitrate = 500;
    Send(monitor, attributes);
    const std::string input = DeviceInput();
    EXPECT_NE(input.find("back"), std::string::npos) << input;
    EXPECT_EQ(input.find("renamed"), std::string::npos) << input;
    EXPECT_NE(input.find("500"), std::string::npos) << input;
}

TEST_F(RelayCommandRouting, ASelfImageGoesOutOnlyWhenItsHashDiffers)
{
    CFakeImageKeeper keeper;
    // The relay is given the address of a local object, so the pointer has to be taken back at the
    // end of the test, before keeper goes out of scope while the relay lives on in the fixture.
    relay->SetSelfImageKeeper(&keeper);
    SLink monitor;
    AddMonitor(&monitor);
    SCaptureDeviceCommand request = Command(CaptureDeviceCommandGetSelfImageUpdate);
    request.m_hash = "abc";
    Send(monitor, request);
    EXPECT_EQ(monitor.pConnection->TakeOutput(), "");
    request.m_hash = "old";
    Send(monitor, request);
    const std::string reply = monitor.pConnection->TakeOutput();
    EXPECT_NE(reply.find("\"Self Image Update\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("JPEG"), std::string::npos);
    // The image came from the keeper; neither request was passed on to the device.
    EXPECT_EQ(DeviceInput(), "");
    relay->SetSelfImageKeeper(nullptr);
}

TEST_F(RelayCommandRouting, ACommandForAnOfflinePushDeviceWaitsForItsNextLink)
{
    int32_t iPrevious = 0;
    // Registers the device for push messages. This is what makes the relay keep a command for a
    // device without a link, where it would otherwise log that no connection context was found.
    relay->GetFCMDevicesMap()->SetDevice(kDevice, "app", "token", "", L"", relay->GetMainScheduler(), iPrevious);
    // Takes away the device's only link but leaves its channel in place, so the device is known
    // and offline.
    device->RemoveConnection(deviceLink.pLink);
    SCaptureDeviceCommand rate = Command(CaptureDeviceCommandSetBitRate);
    rate.m_iBitrate = 321;
    relay->SendDeviceCommand(rate);
    EXPECT_EQ(DeviceInput(), "");
    EXPECT_FALSE(Logged("Failed to find connection context for device command"));
    CStickyPtr<CFCMDevice> push;
    ASSERT_NE(relay->GetFCMDevicesMap()->FindDevice(kDevice, push), nullptr);
    SLink next = AddLink();
    // Hands over the waiting commands directly, without a login on the new link. The bitrate of
    // 321 shows that the whole command was kept and not just its type.
    push->SendPendingDeviceCommands(*next.pLink);
    const std::string sent = next.pConnection->TakeOutput();
    EXPECT_NE(sent.find("\"Set Bit Rate\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("321"), std::string::npos) << sent;
}

TEST_F(RelayCommandRouting, TheRoleAFilesCommandIsDecidedByAndWhetherItIsConsumed)
{
    SLink link = AddLink(true);
    // A claimed role stands as it is, except that role 3 coming over a link is decided as role 2.
    // Being consumed follows from that decision and the source: with no link only role 3 ends
    // here, while from a link everything decided as role 2 does, so both the claims of 2 and 3.
    struct SCase {
        bool bFromLink;
        int32_t iRole;
        int32_t iDecidedBy;
        bool bConsumed;
    } cases[] = {
        {false, 0, 0, false}, {false, 1, 1, false}, {false, 2, 2, false}, {false, 3, 3, true},
        {true, 0, 0, false},  {true, 1, 1, false},  {true, 2, 2, true},   {true, 3, 2, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.iRole) + (c.bFromLink ? " from a link" : " local"));
        SCaptureDeviceCommand command = Command(CaptureDeviceCommandStopRecording);
        // This test starts no recording, so the index matches nothing and the result shows only
        // how the command is routed.
        command.m_iIndex = 12345;
        command.SetMachineRole(c.iRole);
        // A null source stands for a command that begins on this side and did not arrive over a
        // link.
        CMessagingConnectionContext* pSource = c.bFromLink ? link.pLink : nullptr;
        EXPECT_EQ(CMessagingProtocolManagement::GetEffectiveMachineRole(command, pSource), c.iDecidedBy);
        EXPECT_EQ(relay->ForwardCaptureDeviceCommand(command, pSource), c.bConsumed);
        // The record itself goes on as it was.
        EXPECT_EQ(command.GetMachineRole(), c.iRole);
    }
}

// What the device's link says this side may do: first the level, then a
// set of allowed features, which decides from then on.
TEST_F(RelayCommandRouting, ThisSideMaySendWhatTheDevicesLinkAllowsIt)
{
    constexpr int32_t kLocal = 9;
    constexpr int32_t kUnknown = 99;
    CStickyHolder<AutoDeleteThreadObjectImpl<CTestDeviceHandler>> local(
        new AutoDeleteThreadObjectImpl<CTestDeviceHandler>());
    local->AddRef();
    local->configuration.DeviceID = kLocal;
    // Registering the handler makes device 9 one of this side's own. Its commands are then allowed
    // at the administrative level, and no message from a link is needed for that.
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(local.Get()));
    // The level and the feature set arrive as messages on the device's own link, not through a
    // setter, so the relay's reading of them is covered too.
    const auto Tell = [&](SMaintenanceMessage message) { Feed(deviceLink, Text(message)); };
    SMaintenanceMessage level = AboutDevice(MaintenanceMessageSetDeviceAccessLevel);
    SMaintenanceMessage features = AboutDevice(MaintenanceMessageDeviceAllowedFeatures);
    features.m_deviceFeatures = {DevicePermissionWatchVideo};

    struct SCase {
        const char* szName;
        int32_t iDeviceID;
        ECaptureDeviceCommandType eType;
        int32_t iMediaType;
        int32_t iRole;
        bool bAllowed;
    };
    const auto Check = [&](const std::vector<SCase>& cases) {
        for (const SCase& c : cases) {
            SCOPED_TRACE(c.szName);
            SCaptureDeviceCommand command = Command(c.eType);
            command.m_iDeviceID = c.iDeviceID;
            command.m_iMediaType = c.iMediaType;
            command.SetMachineRole(c.iRole);
            EXPECT_EQ(relay->IsDeviceCommandAllowed(command), c.bAllowed);
        }
    };
    constexpr auto kStart = CaptureDeviceCommandStartStreaming;
    constexpr auto kRestart = CaptureDeviceCommandRestartMachine;
    // The state before the link has said anything. An unknown device is refused, whether the role
    // is 0 or the device role, but the server and local roles pass even with an unknown id. Device
    // 7 counts as fully administrative until its link lowers that.
    Check({
        {"unknown device", kUnknown, kStart, 1, 0, false},
        {"unknown device as a device command", kUnknown, kStart, 1, CommandMachineRoleDevice, false},
        {"server command", kUnknown, kStart, 1, CommandMachineRoleServer, true},
        {"local command", kUnknown, kStart, 1, CommandMachineRoleLocal, true},
        {"local device", kLocal, kRestart, 1, 0, true},
        {"no server speaks for the device", kDevice, kRestart, 1, 0, true},
    });
    EXPECT_EQ(relay->GetDeviceAccessLevel(kDevice), AccessLevelAdministrative);
    EXPECT_EQ(relay->GetDeviceAccessLevel(kLocal), AccessLevelAdministrative);
    EXPECT_EQ(relay->GetDeviceAccessLevel(kUnknown), AccessLevelForbidden);
    EXPECT_TRUE(relay->IsKnownDevice(kDevice));
    EXPECT_FALSE(relay->IsKnownDevice(kUnknown));

    // Guards the next case: if starting a stream ever needed no more than Aware, "below the level"
    // would no longer be below it.
    ASSERT_LT(AccessLevelAware, GetCommandRequiredAccessLevel(kStart));
    level.m_eDeviceAccessLevel = AccessLevelAware;
    Tell(level);
    EXPECT_EQ(relay->GetDeviceAccessLevel(kDevice), AccessLevelAware);
    Check({{"below the level", kDevice, kStart, 1, 0, false}});
    // Sets the level to exactly what a start requires. The start must pass, so equality is enough,
    // while a restart needs more and stays refused.
    level.m_eDeviceAccessLevel = GetCommandRequiredAccessLevel(kStart);
    Tell(level);
    Check({{"at the level", kDevice, kStart, 1, 0, true}, {"above the level", kDevice, kRestart, 1, 0, false}});

    // The level is dropped to Forbidden before the features are sent, so a start that passes
    // afterwards can only owe it to the feature set. That set covers media type 1; the same start
    // with type 2 and the restart are refused.
    level.m_eDeviceAccessLevel = AccessLevelForbidden;
    Tell(level);
    Tell(features);
    Check({
        {"allowed feature", kDevice, kStart, 1, 0, true},
        {"feature not allowed", kDevice, kStart, 2, 0, false},
        {"another feature not allowed", kDevice, kRestart, 1, 0, false},
    });
    relay->UnregisterCaptureDeviceHandler(local.Get());
}

// A monitor's command goes on only when the monitor may send it and this
// side may send it to the device; a stop always goes on.
TEST_F(RelayCommandRouting, AMonitorsCommandGoesOnOnlyWhereThisSideMaySendIt)
{
    // The fixture gives the device no audio channel. One is added so that the commands with media
    // type 2 and index 0 name an existing channel, and a refusal is about permission and not about
    // a missing channel.
    relay->GetCaptureDeviceChannelsMap()->ChangeRecords(device.Get(),
                                                        [&] { device->GetStatus()->AudioChannels.resize(1); });
    SMaintenanceMessage features = AboutDevice(MaintenanceMessageDeviceAllowedFeatures);
    features.m_deviceFeatures = {DevicePermissionWatchVideo};
    Feed(deviceLink, Text(features));
    SLink monitor;
    AddMonitor(&monitor);
    const AccessLevel required = GetCommandRequiredAccessLevel(CaptureDeviceCommandStartStreaming);
    // Two checks are told apart by their log text: "internal permissions" for the monitor's own
    // level and "device permissions" for what the device's link allows. The cases share one
    // monitor and its streams, so the third uses index 1, which no earlier case started. The last
    // one stops a stream whose start was refused, and the device still gets it.
    struct SCase {
        const char* szName;
        AccessLevel eMonitorLevel;
        ECaptureDeviceCommandType eType;
        int32_t iMediaType;
        int32_t iIndex;
        const char* szLogged;  // the refusal, or none when the device gets it
    } cases[] = {
        {"allowed feature at the level", required, CaptureDeviceCommandStartStreaming, 1, 0, nullptr},
        {"feature not allowed", required, CaptureDeviceCommandStartStreaming, 2, 0, "device permissions"},
        {"below the level", static_cast<AccessLevel>(required - 1), CaptureDeviceCommandStartStreaming, 1, 1,
         "internal permissions"},
        {"a stop of a feature not allowed", required, CaptureDeviceCommandStopStreaming, 2, 0, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // The level is changed while the monitor is already connected, so it has to be looked up
        // when a command arrives and not once when the monitor joins.
        relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(c.eMonitorLevel);
        SCaptureDeviceCommand command = Command(c.eType, c.iIndex);
        command.m_iMediaType = c.iMediaType;
        Send(monitor, command);
        const std::string input = DeviceInput();
        const std::string reply = monitor.pConnection->TakeOutput();
        // Compares two truths: a rejection must be there when a refusal is expected and must be
        // absent when it is not.
        EXPECT_EQ(reply.find("\"Device Command Rejected\"") != std::string::npos, c.szLogged != nullptr) << reply;
        if (c.szLogged == nullptr) {
            const wchar_t* wszName = command.GetTypeName();
            const std::string name(wszName, wszName + std::wcslen(wszName));
            EXPECT_NE(input.find("cvn:Type=\"" + name + "\""), std::string::npos) << input;
        } else {
            EXPECT_EQ(input, "");
            EXPECT_TRUE(Logged(std::string("Command Rejection (") + c.szLogged + ")"));
        }
    }
}

TEST_F(RelayCommandRouting, AServerIndexedCommandFromALinkNeverReachesTheLinkItNames)
{
    // Makes the link findable by its serial id. Without this, the commands below would fail simply
    // because nothing has that id, and the silence at the device would prove nothing.
    relay->GetConnectionsSet()->AddContext(deviceLink.pLink);
    const int32_t iSerialId = deviceLink.pLink->GetSerialId();
    SLink monitor;
    AddMonitor(&monitor);
    for (ECaptureDeviceCommandType eType : {CaptureDeviceCommandSetPortValue, CaptureDeviceCommandStartStreaming}) {
        SCaptureDeviceCommand command = Command(eType);
        // With role 2 the device id field holds a connection's serial id, so this command names
        // the device's link and not device 7.
        command.m_iDeviceID = iSerialId;
        command.SetMachineRole(2);
        SCOPED_TRACE(command.GetTypeName());
        Send(monitor, command);
        EXPECT_EQ(DeviceInput(), "");
        const std::string reply = monitor.pConnection->TakeOutput();
        if (eType == CaptureDeviceCommandSetPortValue) {
            EXPECT_NE(reply.find("\"Device Command Rejected\""), std::string::npos) << reply;
        }
    }
    CStickyPtr<CMediaStream> stream;
    // The start must not leave a stream behind under the serial id either, as if that were a
    // device.
    EXPECT_EQ(relay->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{iSerialId, 1, 0}, stream), nullptr);
    // The console's own goes out on that link.
    SCaptureDeviceCommand own = Command(CaptureDeviceCommandSetPortValue);
    own.m_iDeviceID = iSerialId;
    own.SetMachineRole(2);
    // The same kind of command, now sent from this side and not over a link, is delivered. It
    // shows that the id was good and that the earlier refusals were due to where the commands came
    // from.
    EXPECT_TRUE(relay->SendDeviceCommand(own));
    EXPECT_NE(DeviceInput().find("\"Set Port Value\""), std::string::npos);
}

}  // namespace

namespace {

// The two flags form a handshake: the storage thread sets g_bBlocked once it is held, and the test
// sets g_bGateOpen to let it go. They are atomic because two threads use them, and global because
// HoldStorageThread is a plain function without access to the fixture.
std::atomic<bool> g_bGateOpen{false};
std::atomic<bool> g_bBlocked{false};

// Holds the storage thread until the gate opens (at most a few seconds).
void HoldStorageThread(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    g_bBlocked.store(true);
    relay_test::WaitFor([] { return g_bGateOpen.load(); }, 5000);
}

class RelayCommandQueue : public CRoutingFixture {
protected:
    // Passing true has the schedulers run on threads of their own, which the queue test needs: the
    // storage thread must be busy while the test goes on sending.
    RelayCommandQueue() : CRoutingFixture(true)
    {
        relay->EnableStorageScheduler(true);
        deviceLink = AddLink();
        device = AddDevice(kDevice, deviceLink);
        // The flags outlive the fixture, so both are reset for every test; a gate left open would
        // hold nothing.
        g_bGateOpen.store(false);
        g_bBlocked.store(false);
    }
    // If an assertion ends the test early the gate is still shut. Opening it here, before the base
    // class is destroyed, frees the storage thread at once instead of after its five second limit.
    ~RelayCommandQueue() override { g_bGateOpen.store(true); }
    SLink deviceLink;
    CStickyPtr<CCaptureDeviceChannel> device;
};

TEST_F(RelayCommandQueue, ABurstWhileTheStorageThreadIsBusyRunsInArrivalOrder)
{
    relay->GetStorageScheduler()->Schedule(0, "hold", nullptr, &HoldStorageThread, nullptr, 0, 0);
    // The commands may be sent only once the thread is known to be held; otherwise the first could
    // run before the others were queued.
    ASSERT_TRUE(relay_test::WaitFor([] { return g_bBlocked.load(); }));
    // Channel 1 comes before 0, so arrival order differs from channel order. The second request
    // for 1 finds that channel already being recorded, so three commands give two recordings.
    for (int32_t iChannel : {1, 0, 1}) {
        SCaptureDeviceCommand start = Command(CaptureDeviceCommandStartRecording);
        start.m_iVideoChannel = iChannel;
        start.SetMachineRole(3);
        EXPECT_TRUE(relay->SendDeviceCommand(start));
    }
    CRecordingsList recordings;
    relay->GetMediaRecordersCollection()->GetStatus(recordings);
    // The commands were accepted, but none has run yet, because the thread that carries them out
    // is still held.
    EXPECT_EQ(recordings.GetCount(), 0);
    g_bGateOpen.store(true);
    ASSERT_TRUE(relay_test::WaitFor([&] {
        // Emptied before every poll, so that the count stands for one look at the recorders and
        // not for several added up.
        recordings.Clear();
        relay->GetMediaRecordersCollection()->GetStatus(recordings);
        return recordings.GetCount() == 2;
    }));
    // Channel 1 arrived first and got the first recording.
    std::vector<SRecordingDescriptor> entries = recordings.GetEntries();
    // Identifiers are taken to rise in the order recordings are made, so sorting by them brings
    // back the order in which the commands ran.
    std::sort(entries.begin(), entries.end(),
              [](const SRecordingDescriptor& a, const SRecordingDescriptor& b) { return a.Identifier < b.Identifier; });
    EXPECT_EQ(entries[0].VideoChannel, 1);
    EXPECT_EQ(entries[1].VideoChannel, 0);
}

}  // namespace

namespace {

// A suite of its own: the login tests' xmllint suite has no fixture.
class Interop_xmllint_command : public RelayCommandRouting {};

TEST_F(Interop_xmllint_command, TheRejectionAndTheCommandItCarriesAreWellFormedXml)
{
    if (!HasTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    SLink monitor;
    AddMonitor(&monitor);
    relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(AccessLevelForbidden);
    SCaptureDeviceCommand command = Command(CaptureDeviceCommandStartStreaming);
    // These characters have to be escaped twice: once in the command's own XML, and again when
    // that XML becomes text inside the rejection.
    command.m_name = L"<&\"quoted\">";
    Send(monitor, command);
    const std::string reply = monitor.pConnection->TakeOutput();
    ASSERT_FALSE(reply.empty());
    // The dash makes xmllint read the reply from standard input, and an exit code of 0 means that
    // it parsed.
    EXPECT_EQ(RunTool("xmllint --noout -", reply).exitCode, 0) << reply;

    CXMLDocument document;
    CXMLElement root = document.LoadFromText(reply.c_str(), static_cast<int32_t>(reply.size()));
    ASSERT_TRUE(root.IsValid());
    SMonitorMessage rejected;
    // The root is only the envelope; the message to read is its first child.
    CXMLElement child = root.GetFirstChild();
    ASSERT_TRUE(rejected.ReadXML(child));
    EXPECT_EQ(rejected.m_eType, MonitorMessageDeviceCommandRejected);
    // Reading the message has undone the outer escaping, so this should be the command's own XML,
    // which is put through xmllint as a document by itself.
    const std::string value(rejected.m_valueText.begin(), rejected.m_valueText.end());
    const SToolResult formatted = RunTool("xmllint --format -", value);
    EXPECT_EQ(formatted.exitCode, 0) << value;
    EXPECT_NE(formatted.output.find("cvn:Type=\"Start Streaming\""), std::string::npos) << formatted.output;
}

}  // namespace

}  // namespace relay_command_routing_test
