/*
 * Checks the relay core's smaller services one by one: handler ids, settings, storage roots, the
 * datagram sender, reports, text parsing and the recording state of a channel. Most tests build
 * the core without threads or server and call it directly, so results are there as soon as the
 * call returns. The sender test needs the real UDP listener, and the recording test lets an
 * emulated device log in over TCP and waits for its status to arrive. Several tests fill an output
 * variable with an odd value first, to show whether a call wrote to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/PacketsSender.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/device/RecordingsList.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/console/AccessPermissionTables.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "streams/MonitorBehaviorBase.h"

namespace relay_services_test {

using relay_test::WaitFor;

namespace {

// The protected destructor rules out a handler on the stack or a direct delete; NewHandler makes
// it through AutoDeleteThreadObjectImpl, and its life goes by references.
class CCountedHandler : public CMonitorBehaviorBase {
protected:
    ~CCountedHandler() override = default;
};

// The pointer comes back with one reference already added, which the caller's holder takes charge
// of.
CMonitorBehaviorBase* NewHandler()
{
    CMonitorBehaviorBase* pHandler = new AutoDeleteThreadObjectImpl<CCountedHandler>();
    pHandler->AddRef();
    return pHandler;
}

}  // namespace

TEST(RelayServices, HandlersGetTheCountEverAddedAsTheirIdAndSnapshotsOutliveAClear)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    CStickyHolder<CMonitorBehaviorBase> first(NewHandler());
    CStickyHolder<CMonitorBehaviorBase> second(NewHandler());
    // The recorders came first, with id 1.
    EXPECT_EQ(relay->AddMonitorHandler(first.Get()), 2);
    EXPECT_EQ(first->GetMonitorId(), 2);
    // The snapshot keeps its own list, so Clear empties the collection but not the two entries
    // seen here: the recorders at index 0 and the first handler at index 1.
    CMonitorHandlersVector::Snapshot snapshot = relay->GetMonitorHandlers()->GetSnapshot();
    relay->GetMonitorHandlers()->Clear();
    EXPECT_EQ(relay->GetMonitorHandlers()->GetCount(), 0);
    ASSERT_EQ(snapshot->size(), 2u);
    EXPECT_EQ((*snapshot)[1], first.Get());
    // The list is empty by now, yet the id is 3 and not 1. An id is not given out again after a
    // Clear, so an old id cannot come to mean a new handler.
    EXPECT_EQ(relay->AddMonitorHandler(second.Get()), 3);
    EXPECT_EQ(second->GetMonitorId(), 3);
    // A null handler is refused with 0, which is no handler's id.
    EXPECT_EQ(relay->AddMonitorHandler(nullptr), 0);
}

TEST(RelayServices, SettingsStartAtTheirDefaults)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    EXPECT_EQ(relay->GetDevicesLimit(), -1);
    EXPECT_FALSE(relay->GetDirectPeerDefault());
    EXPECT_FALSE(relay->GetConnectivityMark());
    EXPECT_EQ(relay->GetOutgoingConnectionOption(), 0);
    EXPECT_TRUE(relay->AcceptsInsecureLinks());
    EXPECT_TRUE(relay->AcceptsSecureLinks());
    EXPECT_FALSE(relay->GetOutgoingMonitorMessagesSwitch());
    EXPECT_EQ(relay->GetMaxPacketDataSize(), 1000);
    EXPECT_EQ(relay->GetTlsVerbose(), 0);
    EXPECT_EQ(relay->GetStorageState(), 6);
    EXPECT_FALSE(relay->GetClockSetMark());
    EXPECT_EQ(relay->GetApplicationName(), L"Corvane Relay Test");
    EXPECT_EQ(CMessagingProtocolManagement::GetApplicationVersionNumber(), 0x06060000);

    // Each value set here differs from the default checked above, so a setter that did nothing
    // would show.
    relay->SetDevicesLimit(1);
    relay->SetDirectPeerDefault(true);
    relay->SetConnectivityMark(true);
    relay->SetOutgoingConnectionOption(2);
    EXPECT_EQ(relay->GetDevicesLimit(), 1);
    EXPECT_TRUE(relay->GetDirectPeerDefault());
    EXPECT_TRUE(relay->GetConnectivityMark());
    EXPECT_EQ(relay->GetOutgoingConnectionOption(), 2);
}

TEST(RelayServices, StorageRootsComeFromTheRecordingAndSoftwareUpdateSettings)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    // A call that returns false must leave the caller's string alone, which the check after the
    // loop proves for kinds 0 to 4.
    std::wstring root = L"unchanged";
    for (int iKind = 0; iKind <= 4; ++iKind)
        EXPECT_FALSE(relay->GetStorageRoot(iKind, root)) << iKind;
    EXPECT_EQ(root, L"unchanged");

    SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
    settings.RootDirectory = L"/srv/recordings";
    relay->GetRecordingConfiguration()->SetSettings(settings);
    CSoftwareUpdatesConfiguration updates;
    updates.m_rootDirectory = L"/srv/updates";
    relay->GetSoftwareUpdatesCollection()->SetConfiguration(updates);
    struct SCase {
        int iKind;
        const wchar_t* wszRoot;
    };
    // Kind 1 gives the recordings root and kind 2 the software updates root. Kind 3 falls back on
    // the recordings root while no downloads root is set, and gives the downloads root once there
    // is one.
    for (const SCase c : {SCase{1, L"/srv/recordings"}, SCase{2, L"/srv/updates"}, SCase{3, L"/srv/recordings"}}) {
        ASSERT_TRUE(relay->GetStorageRoot(c.iKind, root)) << c.iKind;
        EXPECT_EQ(root, c.wszRoot);
    }
    settings.DownloadsRootDirectory = L"/srv/downloads";
    relay->GetRecordingConfiguration()->SetSettings(settings);
    ASSERT_TRUE(relay->GetStorageRoot(3, root));
    EXPECT_EQ(root, L"/srv/downloads");
}

TEST(RelayServices, ADatagramSenderSharesTheSocketOfTheRelaysListener)
{
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    CStickyHolder<IPacketsSender> sender(relay->CreateDatagramSender(&relay.Provider(), nullptr, "127.0.0.1"));
    ASSERT_TRUE(sender);
    // The sender was given no port of its own; having the listener's port shows that it sends from
    // the same socket.
    EXPECT_EQ(sender->GetPort(), relay.UdpPort());
}

TEST(RelayServices, TheDailyTrafficSummaryLogsWhatWentSinceTheLastOne)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    relay->WriteDailyTrafficSummary();
    // Writing again at once still logs a line, with zeros, so a period without traffic leaves a
    // record too.
    relay->WriteDailyTrafficSummary();
    EXPECT_EQ(relay.Logger().Count("2 Daily traffic summary Sent=\"0\" Received=\"0\""), 2);
}

TEST(RelayServices, DeviceIdListsKeepTheIdsAboveZero)
{
    struct SCase {
        const wchar_t* wszText;
        std::vector<int32_t> ids;
    };
    // Items that are zero, negative, empty or no number are dropped without ending the parse:
    // "0,-4,7,,x,9" leaves 7 and 9. Blanks before a number are accepted. 99999999999 does not fit
    // into 32 bits and is dropped, not cut down to some other id.
    const SCase cases[] = {
        {L"", {}},
        {nullptr, {}},
        {L"5", {5}},
        {L"1,2,3", {1, 2, 3}},
        {L"0,-4,7,,x,9", {7, 9}},
        {L" 12, 13", {12, 13}},
        {L"99999999999,4", {4}},
    };
    for (const SCase& c : cases) {
        // The 42 must be gone afterwards, even for null or empty text: the list is replaced, not
        // added to.
        std::vector<int32_t> ids{42};
        EXPECT_EQ(CMessagingProtocolManagement::ParseDeviceIdList(c.wszText, ids), static_cast<int>(c.ids.size()));
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(RelayServices, OnlyAnExactMp4ExtensionIsMp4)
{
    struct SCase {
        const wchar_t* wszExtension;
        bool bNotMp4;
    };
    // The comparison is exact: other case, a missing dot or a blank at the end all make it not
    // MP4.
    for (const SCase c : {SCase{L".mp4", false}, SCase{L".MP4", true}, SCase{L"", true}, SCase{L"mp4", true},
                          SCase{L".mp4 ", true}, SCase{L".flv", true}}) {
        EXPECT_EQ(IsNotMp4Extension(c.wszExtension), c.bNotMp4);
    }
}

TEST(RelayServices, ReportsAndQueriesAnswerForAnIdleRelay)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    char text[256];
    const int n = relay->WriteRecordersReport(text, sizeof text);
    // The return value is the number of characters written, so the text is taken by length.
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "No recordings.\r\n");
    EXPECT_LT(relay->WriteStatusReport(text, sizeof text), static_cast<int>(sizeof text));
    EXPECT_FALSE(relay->IsPushDevice(5));
    // The id must keep this value when no connection is found.
    int32_t iId = -7;
    EXPECT_FALSE(relay->FindConnectionContextId(true, iId));
    EXPECT_EQ(iId, -7);
    CRecordingsList recordings;
    EXPECT_TRUE(relay->GetRecordingStatus(recordings));
    EXPECT_FALSE(relay->IsChannelBeingRecorded(5, 1, 0, 0));
}

TEST(RelayServices, AChannelThatTheDeviceRecordsItselfCountsAsBeingRecorded)
{
    CRunningRelay<> relay;
    // Nothing here lists device 7 in the access tables, so unlisted devices are allowed before it
    // logs in.
    relay->GetAccessPermissionTables()->SetAllowUnlistedDevices(true);
    CDeviceEmulator device(7, L"pw");
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    ASSERT_TRUE(device.LogIn());
    CCaptureDeviceStatus status = relay_test::Status(7, L"cam");
    status.Recordings.Add(SRecordingDescriptor{.Identifier = 4, .DeviceID = 7, .VideoChannel = 2, .Manual = true});
    ASSERT_TRUE(device.SendRecord(status));
    // The status passes through the link and the relay's own threads, so the test waits until the
    // relay has kept it.
    ASSERT_TRUE(WaitFor([&] {
        CCaptureDeviceStatus kept;
        return relay->GetDeviceStatus(7, kept) && kept.Recordings.GetCount() == 1;
    }));
    // Zeros to start with, so that the -1 for "no such recording" is seen to be written. The
    // device's own recording comes back as its identifier, 4.
    int32_t iLocal = 0;
    int32_t iLinks = 0;
    int32_t iDevice = 0;
    ASSERT_TRUE(relay->GetChannelRecordingState(7, 1, 2, 0, iLocal, iLinks, iDevice));
    EXPECT_EQ(iLocal, -1);
    EXPECT_EQ(iLinks, -1);
    EXPECT_EQ(iDevice, 4);
    EXPECT_TRUE(relay->IsChannelBeingRecorded(7, 1, 2, 0));
    // The recording is on video channel 2, so channel 1 of the same device does not count.
    EXPECT_FALSE(relay->IsChannelBeingRecorded(7, 1, 1, 0));
    EXPECT_FALSE(relay->IsChannelBeingRecorded(7, 2, 2, 0)) << "video with its audio is not audio alone";
}

}  // namespace relay_services_test
