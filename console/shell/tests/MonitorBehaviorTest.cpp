// The monitor behaviour, one table over the event operations: what each
// posts to the main window (message, wParam, payload) or does in place,
// and what is left of that once the frame is closing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/shell/PCApplicationMonitorBehavior.h"
#include "console/shell/PrivateMessages.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/AutoDeleteObject.h"
#include "core/io/FileWrappers.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/device/RecordingsList.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "testing/CapturingXMLLogger.h"

namespace {

using Behavior = CPCApplicationMonitorBehavior;
using Raise = std::function<void(Behavior&)>;
using CheckPayload = std::function<void(LPARAM)>;

// Takes the type as a number, so the table can name types by value. Message(10, 27) gives type 10
// for device 27.
SMonitorMessage Message(int32_t iType, int32_t iDeviceID)
{
    SMonitorMessage message;
    message.m_eType = static_cast<EMonitorMessageType>(iType);
    message.m_iDeviceID = iDeviceID;
    return message;
}

// Makes a payload check for the rows whose message carries a copied SMonitorMessage. The id is
// captured by value because the check runs long after this call has returned. A failed ASSERT
// leaves only the lambda; the calling test goes on.
CheckPayload MessageCopyOf(int32_t iDeviceID)
{
    return [iDeviceID](LPARAM lParam) {
        ASSERT_NE(lParam, 0);
        EXPECT_EQ(reinterpret_cast<const SMonitorMessage*>(lParam)->m_iDeviceID, iDeviceID);
    };
}

// One operation and what it should leave in the queue. The trailing fields have defaults, so a
// short row is still a full claim: the DeviceConfig row names its message and 11, and thereby also
// requires an lParam of 0. A row with a payload check has its lParam examined by that check
// instead, because the address of a copy cannot be known beforehand.
struct SRow {
    const char* szOperation;
    Raise raise;
    UINT uMessage;  // 0: nothing is posted
    WPARAM wParam = 0;
    LPARAM lParam = 0;  // compared unless a payload check is given
    CheckPayload checkPayload = nullptr;
    bool bTunnel = false;  // still acts while closing
};

const char kLinkText[] = "link-42";

// Builds the table that three of the tests run through. Rows that post use different device ids,
// so a value left over from another row would show. The rows act on one behaviour in turn, so
// state set by a row, such as monitor id 7, remains for the later ones. Some rows hold
// expectations of their own inside the raise function, and these are checked in each test that
// runs the table, also while closing and without a window.
std::vector<SRow> Rows()
{
    // Static, so the lambdas can use it without a capture and it outlives this call. It has four
    // bytes and no terminator; the receiver learns the length from sizeof alone.
    static const uint8_t kDiagnostic[] = {'d', 'i', 'a', 'g'};
    return {
        {"AddRef and Release", [](Behavior& b) { b.AddRef(); b.Release(); }, 0},
        {"GetIdentification", [](Behavior& b) { (void)b.GetIdentification(); }, 0},
        {"SetMonitorId", [](Behavior& b) { b.SetMonitorId(7); EXPECT_EQ(b.GetMonitorId(), 7); }, 0},
        {"DeviceConfig", [](Behavior& b) { CCaptureDeviceConfiguration c; c.DeviceID = 11; b.HandleCaptureDeviceConfig(c); },
         WMU_DEVICE_CONFIG, 11},
        {"DeviceStatus", [](Behavior& b) { CCaptureDeviceStatus s; s.DeviceID = 12; b.AcceptCaptureDeviceStatus(s); },
         WMU_DEVICE_STATUS, 12},
        {"DeviceRules", [](Behavior& b) { CCaptureDeviceRules r; r.DeviceID = 13; b.HandleCaptureDeviceRules(r); },
         WMU_DEVICE_RULES, 13},
        {"StatusExtension",
         [](Behavior& b) { CCaptureDeviceStatusExtension e; e.DeviceID = 14; b.HandleStatusExtension(e); },
         WMU_STATUS_EXTENSION, 14},
        {"IsEnabled", [](Behavior& b) { EXPECT_TRUE(b.IsActive()); }, 0},
        {"StreamTestSuccess", [](Behavior& b) { b.HandleStreamTestSuccess(); }, WMU_STREAM_TEST_SUCCESS, 0},
        {"MonitorCommand", [](Behavior& b) { b.HandleMonitorCommand(Message(MonitorMessageDeviceDisconnection, 21)); },
         WMU_DEVICE_DISCONNECTED, 21},
        {"MediaPacket", [](Behavior& b) { SMediaPacket p; p.iMediaType = 13; b.HandleMediaPacket(p); }, 0},
        {"PlaybackPacket", [](Behavior& b) { EXPECT_FALSE(b.HandlePlaybackPacket(SPlaybackPacket())); }, 0},
        {"DeviceLocation", [](Behavior& b) { SDeviceLocation l; l.DeviceID = 15; b.HandleDeviceLocation(l); },
         WMU_DEVICE_LOCATION, 15},
        {"DeviceEvent",
         [](Behavior& b) { SCaptureDeviceEvent e; e.m_iDeviceID = 16; e.m_name = L"Door"; b.HandleDeviceEvent(e); },
         WMU_DEVICE_EVENT, 0, 0,
         [](LPARAM l) {
             // The event built in the raise function is gone by the time this check runs. Reading
             // the id and the name here therefore requires a full copy, including the string.
             const auto* p = reinterpret_cast<const SCaptureDeviceEvent*>(l);
             ASSERT_NE(p, nullptr);
             EXPECT_EQ(p->m_iDeviceID, 16);
             EXPECT_EQ(p->m_name, L"Door");
         }},
        {"SignalQualityReport", [](Behavior& b) { b.HandleSignalStrength(17, 200); }, WMU_SIGNAL_QUALITY, 17, 200},
        {"GpsStatusChange", [](Behavior& b) { b.HandleGPSStatus(18, 5); }, WMU_GPS_STATUS, 18, 5},
        {"BatteryReport", [](Behavior& b) { SMeasurements m; m.dwDeviceID = 19; b.HandleBatteryStatus(m); },
         WMU_BATTERY_REPORT, 0, 0,
         [](LPARAM l) { EXPECT_EQ(reinterpret_cast<const SMeasurements*>(l)->dwDeviceID, 19u); }},
        {"MediaRecordingStatus", [](Behavior& b) { b.HandleMediaRecordingStatus(1, CRecordingsList()); },
         WMU_RECORDING_STATUS, 0},
        {"RecordingStatusChange", [](Behavior& b) { b.HandleLocalRecordingStatus(CRecordingsList()); },
         WMU_RECORDING_STATUS_CHANGE, 0},
        {"DurationReport", [](Behavior& b) { b.HandleDeviceActiveTime(20, 77); }, WMU_DURATION_REPORT, 20, 77},
        {"PlaybackStatus", [](Behavior& b) { b.HandlePlaybackStatus(SPlaybackStatus()); }, 0},
        {"WirelessLinkReport",
         [](Behavior& b) {
             SDeviceRecord r;
             r.dwDeviceID = 22;
             r.pPayload = reinterpret_cast<const uint8_t*>(kLinkText);
             // The length is 7 for "link-42", without the terminator, so the copy has to supply
             // its own.
             r.iPayloadLength = static_cast<int>(std::strlen(kLinkText));
             b.HandleChannelSignalReport(r);
         },
         WMU_WIRELESS_LINK_REPORT, 0, 0,
         [](LPARAM l) {
             // The record holds only a pointer to its text, so copying the record alone would
             // leave the message pointing into the sender's buffer. The check therefore asks for a
             // different address first and for equal text second.
             const auto* p = reinterpret_cast<const SWirelessLinkReportCopy*>(l);
             ASSERT_NE(p, nullptr);
             EXPECT_EQ(p->record.dwDeviceID, 22u);
             ASSERT_NE(p->pText, nullptr);
             EXPECT_NE(p->pText, kLinkText);
             EXPECT_STREQ(p->pText, kLinkText);
         }},
        {"ErrorMessage", [](Behavior& b) { b.HandleErrorMessage(L"bad"); }, 0},
        {"DeviceAccessLevel", [](Behavior& b) { b.HandleDeviceAccessLevel(1, static_cast<AccessLevel>(6)); }, 0},
        {"DeviceHandlersChange", [](Behavior& b) { b.AddLocalDevice(nullptr); }, 0},
        {"DeviceLocationCleared", [](Behavior& b) { b.HandleLocationNotice(23); }, WMU_LOCATION_CLEARED, 23},
        {"MotionDetectionStatus",
         [](Behavior& b) { SVideoChannelSettingsRecord r; r.abData[0] = 9; b.HandleVideoChannelSettings(r); },
         WMU_VIDEO_CHANNEL_SETTINGS, 0, 0,
         [](LPARAM l) { EXPECT_EQ(reinterpret_cast<const SVideoChannelSettingsRecord*>(l)->abData[0], 9); }},
        {"BinaryPacket",
         [](Behavior& b) { SBinaryPacketFields p; p.m_bptPacketType = 34; p.m_dwDeviceID = 24; b.HandleBinaryPacket(p); },
         WMU_VIDEO_RECORDING_CHANGE, 24},
        {"DeviceInformation", [](Behavior& b) { b.HandleDeviceImageAddress(1, L"http://127.0.0.1/"); }, 0},
        {"DeviceDisconnection", [](Behavior& b) { b.HandleDeviceDisconnection(25); }, WMU_DEVICE_DISCONNECTED, 25},
        {"TextMessage", [](Behavior& b) { b.HandleTextMessage(1, L"hello"); }, 0},
        {"MediaFilesList", [](Behavior& b) { b.HandleMediaFilesList(Message(8, 26)); }, WMU_MEDIA_FILES_LIST, 0, 0,
         MessageCopyOf(26)},
        {"NodeConnection", [](Behavior& b) { b.HandleNodeConnection(Message(10, 27)); }, WMU_NODE_CONNECTION, 0, 0,
         MessageCopyOf(27)},
        {"NodeDisconnection", [](Behavior& b) { b.HandleNodeDisconnection(Message(11, 28)); }, WMU_NODE_DISCONNECTION,
         0, 0, MessageCopyOf(28)},
        {"PlaybackInitialization", [](Behavior& b) { b.HandlePlaybackInitialization(Message(9, 1)); }, 0},
        {"DiagnosticInformation",
         [](Behavior& b) { b.HandleDiagnosticInformation(29, 0, kDiagnostic, sizeof(kDiagnostic)); }, 0},
        {"WebContent", [](Behavior& b) { b.HandleWebContent(1, kDiagnostic, sizeof(kDiagnostic)); }, 0},
        {"DynamicInputPort", [](Behavior& b) { b.HandleDynamicInputPort(30, L"in", 1, 0); }, WMU_INPUT_PORT_ALARM, 30},
        {"DynamicInputPort at its default", [](Behavior& b) { b.HandleDynamicInputPort(31, L"in", 4, 4); },
         WMU_INPUT_PORT_DEFAULT, 31},
        {"DynamicInputPortRemoved", [](Behavior& b) { b.HandleDynamicInputPortRemoved(32, L"in"); },
         WMU_INPUT_PORT_REMOVED, 32},
        {"CallResponse", [](Behavior& b) { b.HandleCallResponse(1, true); }, 0},
        {"NewMediaSection", [](Behavior& b) { b.HandleNewMediaSection(Message(26, 33)); }, WMU_NEW_MEDIA_SECTION, 0, 0,
         MessageCopyOf(33)},
        {"MediaSectionNotFound", [](Behavior& b) { b.HandleMediaSectionNotFound(Message(27, 1)); }, 0},
        {"AbstractPlaybackNotFound", [](Behavior& b) { b.HandleAbstractPlaybackNotFound(Message(28, 34)); },
         WMU_RECORDING_NOT_FOUND, 0, 0, MessageCopyOf(34)},
        {"DeviceGeoFences", [](Behavior& b) { b.HandleDeviceGeoFences(35, CGeoFencesList()); }, WMU_DEVICE_GEOFENCES,
         35},
        {"DeviceStorageConditions", [](Behavior& b) { b.HandleDeviceStorageConditions(Message(31, 36)); },
         WMU_STORAGE_CONDITIONS, 0, 0, MessageCopyOf(36)},
        {"DeviceRoutingStatistics", [](Behavior& b) { b.HandleDeviceRoutingStatistics(Message(32, 37)); },
         WMU_ROUTING_STATISTICS, 0, 0, MessageCopyOf(37)},
        {"PortTunnelClientMessage", [](Behavior& b) { b.HandlePortTunnelClientMessage(Message(33, 38)); }, 0, 0, 0,
         nullptr, true},
        {"PortTunnelControlPacket", [](Behavior& b) { b.HandlePortTunnelPacket(SBinaryPacketFields()); }, 0, 0, 0,
         nullptr, true},
        {"DeviceStatusRefresh",
         [](Behavior& b) { SBinaryPacketFields p; p.m_dwDeviceID = 39; b.HandleVideoRatesChange(p); },
         WMU_VIDEO_RECORDING_CHANGE, 39},
        {"SelfImageUpdate", [](Behavior& b) { b.HandleSelfImageUpdate(Message(39, 1)); }, 0},
    };
}

// Runs the behaviour without a main frame: a collecting window stands where the main window would
// be and keeps what is posted until TakePosted fetches it. Reports go to a scratch folder. Tests
// change single parts of this setup, such as the closing flag, the window or the logger.
class MonitorBehavior : public testing::Test {
protected:
    void SetUp() override
    {
        m_hWnd = CreateCollectingWindow();
        ASSERT_NE(m_hWnd, nullptr);
        // The object is reference counted. The fixture takes one reference here and gives it back
        // with Release in TearDown, and it never deletes the pointer itself.
        m_pBehavior = new AutoDeleteThreadObjectImpl<Behavior>();
        m_pBehavior->AddRef();
        m_pBehavior->SetMainWindow(m_hWnd);
        // Passes the path without its last character, the separator, so a scratch path such as
        // /tmp/x/ is handed over as /tmp/x. CountReports looks for the reports below the same
        // folder.
        m_pBehavior->SetReportsRoot(m_reports.Path().substr(0, m_reports.Path().size() - 1));
    }
    void TearDown() override
    {
        // Frees copies that a test left in the queue, before the window they were posted to is
        // destroyed.
        FreePosted(TakePosted(m_hWnd));
        m_pBehavior->Release();
        DestroyWindow(m_hWnd);
    }

    // Counts the text reports of device 29, the id used by the DiagnosticInformation row; the two
    // have to be changed together.
    int CountReports()
    {
        std::vector<std::wstring> names;
        const int iCount = FindFiles(m_reports.Path(L"CVN/Device Diagnostics/29"), L".txt", names);
        // A negative count means the folder could not be listed. It counts as no reports, because
        // the folder need not exist before the first report is written.
        return iCount < 0 ? 0 : iCount;
    }

    CScratchFolder m_reports;
    HWND m_hWnd = nullptr;
    Behavior* m_pBehavior = nullptr;
};

} // namespace

// Raises the rows one by one and empties the queue after each, so a message can be assigned to the
// operation that posted it. An operation that posts twice fails just like one that posts nothing.
TEST_F(MonitorBehavior, EachOperationPostsItsMessageOrActsInPlace)
{
    for (const SRow& row : Rows()) {
        SCOPED_TRACE(row.szOperation);
        row.raise(*m_pBehavior);
        const std::vector<MSG> posted = TakePosted(m_hWnd);
        // Here 0 is the table's mark for a row that must leave the queue empty, not a message
        // number.
        if (row.uMessage == 0) {
            EXPECT_TRUE(posted.empty()) << "posted " << (posted.empty() ? 0 : posted[0].message - WM_USER);
        } else {
            // Has to be an ASSERT: the lines below read the first element, which does not exist if
            // nothing was posted.
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].message, row.uMessage);
            EXPECT_EQ(posted[0].wParam, row.wParam);
            // For a copy the content is compared, and the message must also carry a deleter.
            // Without one, a copy still queued when its window is destroyed could not be freed.
            if (row.checkPayload) {
                row.checkPayload(posted[0].lParam);
                EXPECT_NE(posted[0].deleter, nullptr);
            } else {
                // Plain values travel in the message itself. The signal report for device 17 with
                // strength 200, for example, arrives as wParam 17 and lParam 200.
                EXPECT_EQ(posted[0].lParam, row.lParam);
            }
        }
        // Comes after the checks, because they read the memory that is released here.
        FreePosted(posted);
    }
    // The information report is written in place, with its byte-order mark.
    ASSERT_EQ(CountReports(), 1);
    std::vector<std::wstring> names;
    FindFiles(m_reports.Path(L"CVN/Device Diagnostics/29"), L".txt", names);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the name begins with this prefix.
    EXPECT_EQ(names[0].rfind(L"Information_Report_", 0), 0u);
    // Three bytes of byte-order mark and the four bytes of "diag" make 7, so the data is written
    // unchanged and without a terminator or line end.
    EXPECT_EQ(GetFileSizeByName(m_reports.Path(L"CVN/Device Diagnostics/29/") + names[0]), 3 + 4);
}

// Sets the flag first and then runs the same table. The expected messages in the rows are ignored,
// since the queue must stay empty for each of them, and the diagnostic row must not write its
// report either.
TEST_F(MonitorBehavior, WhileClosingNothingIsPostedOrWritten)
{
    m_pBehavior->SetClosing(true);
    for (const SRow& row : Rows()) {
        SCOPED_TRACE(row.szOperation);
        row.raise(*m_pBehavior);
        const std::vector<MSG> posted = TakePosted(m_hWnd);
        EXPECT_TRUE(posted.empty());
        // Does nothing when the test passes; if a copy was posted after all, this keeps the
        // failure from also showing up as a leak.
        FreePosted(posted);
    }
    EXPECT_EQ(CountReports(), 0);
}

// Removes the window but leaves the closing flag unset, so the missing window alone has to stop
// the posts. Copies made for a post that cannot take place have to be freed by the behaviour, as
// nobody else holds them.
TEST_F(MonitorBehavior, WithoutAWindowCopiesAreFreedAndNothingReachesThisThread)
{
    m_pBehavior->SetMainWindow(nullptr);
    for (const SRow& row : Rows())
        row.raise(*m_pBehavior);
    // A null window would have posted to the calling thread's own queue.
    MSG msg;
    // With no window given, the call looks at messages for the thread as well as for its windows.
    // Both ends of the range belong to it, so it covers the offsets 0 to 55 from WM_USER.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER, WM_USER + 55, PM_REMOVE));
}

TEST_F(MonitorBehavior, TheFirstThreePacketsOfAStreamAreLoggedAtStatusLevel)
{
    // The expected line depends on three inputs together: the level of the logger, the media type
    // and the index of the packet within its stream.
    struct SCase {
        int iLoggerLevel;
        int32_t iMediaType;
        uint32_t dwSerial;
        const char* szExpected;  // null: nothing logged
    };
    // The first row logs: level 1, type 1, index 0. Changing one input at a time silences it:
    // index 3 is the fourth packet, a logger at level 2 leaves out status lines, and type 6 has no
    // line. Index 2 in the second row is the last that still logs.
    const SCase cases[] = {
        {1, 1, 0, "Video packet arrived"},  {0, 2, 2, "Audio packet arrived"},
        {1, 10, 1, "Diagnostic packet arrived"}, {1, 1, 3, nullptr},
        {2, 1, 0, nullptr},  {1, 6, 0, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.iMediaType << " serial " << c.dwSerial);
        CCapturingXMLLogger logger(c.iLoggerLevel);
        m_pBehavior->SetLogger(&logger);
        SMediaPacket packet;
        packet.iMediaType = c.iMediaType;
        packet.dwPacketIndex = c.dwSerial;
        m_pBehavior->HandleMediaPacket(packet);
        // The logger is local to this pass of the loop, so the behaviour must let go of it before
        // the pass ends.
        m_pBehavior->SetLogger(nullptr);
        if (c.szExpected == nullptr) {
            EXPECT_TRUE(logger.Lines().empty());
        } else {
            // The packet gives a single line that starts with its kind and also holds the serial
            // number.
            EXPECT_EQ(logger.Lines().size(), 1u);
            EXPECT_EQ(logger.CountStartingWith(c.szExpected), 1);
            EXPECT_EQ(logger.Count("Serial number"), 1);
        }
        // Media packets are never announced to the window, whether or not they were logged.
        EXPECT_TRUE(TakePosted(m_hWnd).empty());
    }
}

// Checks the copy function by itself with lengths that do not fit the text, since the length in a
// record need not be plausible.
TEST(WirelessLinkReportCopy, TheCopyHoldsOnlyTheRecordsOwnText)
{
    // The size of the buffer and the claimed length are separate, so that they can contradict each
    // other.
    struct SCase {
        const char* szName;
        int iBufferBytes;
        int iLength;
        int iExpected;  // -1: no text
    };
    // A length above the limit is cut to the limit, and -5 is treated as 0. Both 0 and -5 still
    // give an empty string, while a record without a payload gives no text at all, although it
    // claims 12 bytes.
    const SCase cases[] = {
        {"plain text", 7, 7, 7},
        {"a length above the packet's limit", 400, 400, kWirelessLinkTextLimit},
        {"a negative length", 8, -5, 0},
        {"a zero length with a text", 4, 0, 0},
        {"no text at all", 0, 12, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Heap bytes of exactly the record's size, so a copy beyond them is
        // an overflow that the sanitizer build reports.
        std::unique_ptr<uint8_t[]> pBuffer(c.iBufferBytes > 0 ? new uint8_t[c.iBufferBytes] : nullptr);
        // Fills the buffer with a run of letters, so a copy taken from the wrong position would
        // differ. No terminator is written, which means that the strlen below works only if the
        // copy appends one.
        for (int i = 0; i < c.iBufferBytes; ++i)
            pBuffer[i] = static_cast<uint8_t>('a' + i % 26);
        SDeviceRecord record;
        record.dwDeviceID = 5;
        record.pPayload = pBuffer.get();
        record.iPayloadLength = c.iLength;
        SWirelessLinkReportCopy* pCopy = CopyWirelessLinkReport(record);
        ASSERT_NE(pCopy, nullptr);
        EXPECT_EQ(pCopy->record.dwDeviceID, 5u);
        // Without a text only the null pointer is checked; nothing is claimed here about the
        // length left in the copied record.
        if (c.iExpected < 0) {
            EXPECT_EQ(pCopy->pText, nullptr);
        } else {
            ASSERT_NE(pCopy->pText, nullptr);
            EXPECT_EQ(static_cast<int>(std::strlen(pCopy->pText)), c.iExpected);
            // The length in the copy is corrected along with the text: a record that came with -5
            // leaves with 0, so a reader can rely on the length and the string agreeing.
            EXPECT_EQ(pCopy->record.iPayloadLength, c.iExpected);
            EXPECT_EQ(std::memcmp(pCopy->pText, pBuffer.get(), static_cast<size_t>(c.iExpected)), 0);
        }
        // Releases the text and the record together, through the same LPARAM form in which a
        // window message carries the copy.
        DeleteWirelessLinkReport(reinterpret_cast<LPARAM>(pCopy));
    }
}
