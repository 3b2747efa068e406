/*
 * Turns notifications that arrive on network threads into messages posted to the main window. Many
 * handlers put just a device id or a small number into the message parameters; the others post a
 * heap copy of their record together with the deleter that frees it. Post is the common way out
 * and drops messages while the console closes or has no window. Serial port data and tunnel
 * traffic skip the window and go straight to their listeners, and diagnostic information is
 * written to a text file that is then opened.
 */
#include "console/shell/PCApplicationMonitorBehavior.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/shell/PrivateMessages.h"
#include "core/LockedSticky.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "core/text/UTF8.h"
#include "net/packets/BinaryPacketFields.h"
#include "platform/FileSystem.h"
#include "platform/ReportHooks.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "streams/tunnels/PortForwardingListener.h"
#include "streams/tunnels/SerialPortsListener.h"

namespace {

// Media types routed in place.
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;
constexpr int32_t kMediaDiagnostic = 10;
constexpr int32_t kMediaSerialPort = 13;

// The first packets of a stream are logged; later ones are not.
constexpr uint32_t kLoggedPacketsPerStream = 3;

// The step through uint32_t keeps a negative id from being sign-extended where WPARAM has 64 bits:
// -1 becomes 0xFFFFFFFF, not a value with all 64 bits set.
WPARAM DeviceParam(int32_t iDeviceID)
{
    return static_cast<WPARAM>(static_cast<uint32_t>(iDeviceID));
}

} // namespace

// Makes a copy that no longer depends on the caller's buffer: the payload is duplicated as
// zero-terminated text and the copied record is pointed at it. A record without a payload still
// gives a copy, with no text; null comes back only when the text cannot be allocated. The result
// is freed with DeleteWirelessLinkReport.
SWirelessLinkReportCopy* CopyWirelessLinkReport(const SDeviceRecord& record)
{
    auto* pCopy = new SWirelessLinkReportCopy;
    pCopy->record = record;
    // The plain copy above also took the caller's pointer; it is cleared here so that no return
    // path hands it on.
    pCopy->record.pPayload = nullptr;
    pCopy->record.iPayloadLength = 0;
    if (record.pPayload == nullptr)
        return pCopy;
    // The record's length is that of the payload it points into; the text
    // never goes beyond it, nor beyond what the packet format carries.
    const int iLength = std::clamp(record.iPayloadLength, 0, kWirelessLinkTextLimit);
    // One byte more than the text, for the terminator: a length of 5 takes 6 bytes, and a negative
    // length counts as 0 and gives an empty string.
    pCopy->pText = static_cast<char*>(std::malloc(static_cast<size_t>(iLength) + 1));
    if (pCopy->pText == nullptr) {
        delete pCopy;
        return nullptr;
    }
    std::memcpy(pCopy->pText, record.pPayload, static_cast<size_t>(iLength));
    pCopy->pText[iLength] = '\0';
    pCopy->record.pPayload = reinterpret_cast<const uint8_t*>(pCopy->pText);
    // The length leaves out the terminator and may be shorter than the one received, if the text
    // was cut at the limit.
    pCopy->record.iPayloadLength = iLength;
    return pCopy;
}

// Has the form Post expects of a deleter. The text came from malloc and the structure from new, so
// each is released in its own way; free accepts the null text of a report without payload.
void DeleteWirelessLinkReport(LPARAM lParam)
{
    auto* pCopy = reinterpret_cast<SWirelessLinkReportCopy*>(lParam);
    if (pCopy == nullptr)
        return;
    std::free(pCopy->pText);
    delete pCopy;
}

CPCApplicationMonitorBehavior::~CPCApplicationMonitorBehavior()
{
    // Gives back the reference that the member holds; references handed out by AcquireLogger are
    // released by those who took them.
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

void CPCApplicationMonitorBehavior::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_csLogger, m_pLogger, pLogger);
}

// The pointer is copied under the same lock that SetLogger replaces it under. The caller owns the
// reference it gets and must release it; the result may be null, when no logger is set.
IXMLLogger* CPCApplicationMonitorBehavior::AcquireLogger()
{
    return CopyStickyUnderLock(m_csLogger, m_pLogger);
}

// Takes over what lParam points to when a deleter is given, so a caller must not touch or free the
// payload afterwards. Without a deleter lParam is a plain number and nothing is freed.
void CPCApplicationMonitorBehavior::Post(UINT uMsg, WPARAM wParam, LPARAM lParam, PayloadDeleter deleter)
{
    // Closing is treated like a missing window, so both cases free the payload in the one place
    // below.
    const HWND hWnd = IsClosing() ? nullptr : GetMainWindow();
    if (hWnd == nullptr) {
        // A null window would post to this network thread's own queue.
        if (deleter != nullptr)
            deleter(lParam);
        return;
    }
    // A failed post runs the deleter on the copy.
    PostMessage(hWnd, uMsg, wParam, lParam, deleter);
}

// For records that need nothing beyond their copy constructor and destructor. The copy is needed
// because the window handles the message later, when the caller's reference may no longer be
// valid.
template <class T>
void CPCApplicationMonitorBehavior::PostCopy(UINT uMsg, const T& record)
{
    // Saves making a copy that would be thrown away. Post checks again, because closing may begin
    // in between, and then frees the copy.
    if (IsClosing())
        return;
    Post(uMsg, 0, reinterpret_cast<LPARAM>(new T(record)), &DeletePayload<T>);
}

void CPCApplicationMonitorBehavior::HandleCaptureDeviceConfig(const CCaptureDeviceConfiguration& configuration)
{
    // Only the id is sent, so there is no payload to free.
    Post(WMU_DEVICE_CONFIG, DeviceParam(configuration.DeviceID), 0);
}

void CPCApplicationMonitorBehavior::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    // The listen and talk refresh follow here once those audio paths exist.
    Post(WMU_DEVICE_STATUS, DeviceParam(status.DeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleCaptureDeviceRules(const CCaptureDeviceRules& rules)
{
    Post(WMU_DEVICE_RULES, DeviceParam(rules.DeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    Post(WMU_STATUS_EXTENSION, DeviceParam(extension.DeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleStreamTestSuccess()
{
    // Checked here as well as in Post, since otherwise a closing console would still write the log
    // line.
    if (IsClosing())
        return;
    IXMLLogger* pLogger = AcquireLogger();
    LogXMLTextMessageIfEnabled(pLogger, 1, L"Stream Test Success");
    if (pLogger != nullptr)
        pLogger->Release();
    Post(WMU_STREAM_TEST_SUCCESS, 0, 0);
}

void CPCApplicationMonitorBehavior::LogPacketArrival(const SMediaPacket& packet)
{
    // Indexes 0, 1 and 2 pass, 3 and above return. The test comes first, so the bulk of a stream's
    // packets never take the logger's lock.
    if (packet.dwPacketIndex >= kLoggedPacketsPerStream)
        return;
    const wchar_t* wszText = nullptr;
    switch (packet.iMediaType) {
    case kMediaVideo:
        wszText = L"Video packet arrived";
        break;
    case kMediaAudio:
        wszText = L"Audio packet arrived";
        break;
    case kMediaDiagnostic:
        wszText = L"Diagnostic packet arrived";
        break;
    default:
        // Other media types, serial port data among them, are not logged, whatever their index.
        return;
    }
    IXMLLogger* pLogger = AcquireLogger();
    if (pLogger == nullptr)
        return;
    // The message has level 1, so it is built only if the logger's level is 1 or lower; at level 2
    // the formatting is skipped.
    if (pLogger->GetLogLevel() <= 1) {
        CXMLLogMessage message(wszText);
        message.AddIntParameter(L"Device ID", static_cast<int>(packet.dwDeviceID));
        message.AddIntParameter(L"Channel index", static_cast<int>(packet.dwChannelIndex));
        message.AddIntParameter(L"Serial number", static_cast<int>(packet.dwPacketIndex));
        message.AddIntParameter(L"Size", packet.iPayloadLength);
        message.Log(pLogger, 1);
    }
    // Outside the level check, because the reference was taken in either case.
    pLogger->Release();
}

void CPCApplicationMonitorBehavior::HandleMediaPacket(const SMediaPacket& packet)
{
    // Stops the logging and the serial port data alike once closing has begun.
    if (IsClosing())
        return;
    LogPacketArrival(packet);
    // Video and diagnostic packets go to the viewers and the popup frames,
    // audio to the listen player; none of them exists yet, so only serial
    // port data has a taker.
    if (packet.iMediaType == kMediaSerialPort && m_pSerialPortsListener != nullptr)
        m_pSerialPortsListener->HandleMessagePacket(packet);
}

void CPCApplicationMonitorBehavior::HandleDeviceLocation(const SDeviceLocation& location)
{
    Post(WMU_DEVICE_LOCATION, DeviceParam(location.DeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    PostCopy(WMU_DEVICE_EVENT, event);
}

void CPCApplicationMonitorBehavior::HandleSignalStrength(int32_t iDeviceID, uint8_t bySignal)
{
    // The signal travels as a number in lParam; no deleter is passed, so it is never taken for a
    // pointer.
    Post(WMU_SIGNAL_QUALITY, DeviceParam(iDeviceID), bySignal);
}

void CPCApplicationMonitorBehavior::HandleGPSStatus(int32_t iDeviceID, int32_t iState)
{
    Post(WMU_GPS_STATUS, DeviceParam(iDeviceID), iState);
}

void CPCApplicationMonitorBehavior::HandleBatteryStatus(const SMeasurements& battery)
{
    PostCopy(WMU_BATTERY_REPORT, battery);
}

void CPCApplicationMonitorBehavior::HandleMediaRecordingStatus(int32_t, const CRecordingsList&)
{
    // Neither argument is passed on: the message tells only that a status came in.
    Post(WMU_RECORDING_STATUS, 0, 0);
}

void CPCApplicationMonitorBehavior::HandleLocalRecordingStatus(const CRecordingsList&)
{
    Post(WMU_RECORDING_STATUS_CHANGE, 0, 0);
}

void CPCApplicationMonitorBehavior::HandleDeviceActiveTime(int32_t iDeviceID, int32_t iDuration)
{
    Post(WMU_DURATION_REPORT, DeviceParam(iDeviceID), iDuration);
}

void CPCApplicationMonitorBehavior::HandleChannelSignalReport(const SDeviceRecord& report)
{
    // Checked before the copy, so that no text is allocated for a report that would be dropped.
    if (IsClosing())
        return;
    SWirelessLinkReportCopy* pCopy = CopyWirelessLinkReport(report);
    // Needs its own deleter: DeletePayload would not know about the separately allocated text. If
    // the copy failed, the report is dropped without a message.
    if (pCopy != nullptr)
        Post(WMU_WIRELESS_LINK_REPORT, 0, reinterpret_cast<LPARAM>(pCopy), &DeleteWirelessLinkReport);
}

void CPCApplicationMonitorBehavior::HandleLocationNotice(int32_t iDeviceID)
{
    Post(WMU_LOCATION_CLEARED, DeviceParam(iDeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleVideoChannelSettings(const SVideoChannelSettingsRecord& settings)
{
    PostCopy(WMU_VIDEO_CHANNEL_SETTINGS, settings);
}

void CPCApplicationMonitorBehavior::HandleDeviceDisconnection(int32_t iDeviceID)
{
    // Stopping the listen player and the talk link follows here once they
    // exist.
    Post(WMU_DEVICE_DISCONNECTED, DeviceParam(iDeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleMediaFilesList(const SMonitorMessage& message)
{
    // The whole message is copied, as the window needs its contents and not just a device id.
    PostCopy(WMU_MEDIA_FILES_LIST, message);
}

void CPCApplicationMonitorBehavior::HandleNodeConnection(const SMonitorMessage& message)
{
    PostCopy(WMU_NODE_CONNECTION, message);
}

void CPCApplicationMonitorBehavior::HandleNodeDisconnection(const SMonitorMessage& message)
{
    PostCopy(WMU_NODE_DISCONNECTION, message);
}

// Writes the data to a new text file in a folder per device and returns its path, or an empty
// string if a step before the writing fails. For device 12 the folder is CVN/Device Diagnostics/12
// below the root.
std::wstring CPCApplicationMonitorBehavior::WriteInformationReport(int32_t iDeviceID, const uint8_t* pData,
                                                                   int32_t iLength)
{
    CTraceScope trace("PCAMB::WIR");
    std::wstring root = m_reportsRoot;
    // A root that was set wins; the application data folder is looked up only when there is none.
    if (root.empty()) {
        const std::string appData = PlatformGetAppDataFolder();
        if (appData.empty())
            return std::wstring();
        UTF8ToWide(appData.data(), appData.size(), root);
    }
    const std::wstring folder = root + L"/CVN/Device Diagnostics/" + std::to_wstring(iDeviceID);
    // The folder must be there before the file can be created in it.
    if (!CreateDirectoryPath(folder))
        return std::wstring();
    SDateTime now;
    GetLocalDateTime(now);
    wchar_t wszPath[260];
    // The path has to fit the buffer of 260 characters; a negative result ends the attempt before
    // any file is opened.
    if (FormatTextW(wszPath, 260, L"%ls/Information_Report_%04d_%02d_%02d_%02d_%02d_%02d.txt", folder.c_str(),
                    now.year, now.month, now.day, now.hour, now.minute, now.second) < 0)
        return std::wstring();
    CFileAccess file;
    // The name is exact to the second, so a second report from the same device within that second
    // replaces the first.
    if (!file.Open(wszPath, FILE_ACCESS_CREATE_ALWAYS, false))
        return std::wstring();
    WriteUTF8BOM(file);
    // Without data the file is still made and holds just the byte order mark, and its path is
    // returned as usual.
    if (pData != nullptr && iLength > 0)
        file.Write(pData, iLength);
    file.Close();
    return wszPath;
}

void CPCApplicationMonitorBehavior::HandleDiagnosticInformation(int32_t iDeviceID, int32_t, const uint8_t* pData,
                                                                int32_t iLength)
{
    // Checked first, because this handler does its work in the call instead of going through Post;
    // a closing console writes and opens no report.
    if (IsClosing())
        return;
    const std::wstring path = WriteInformationReport(iDeviceID, pData, iLength);
    if (path.empty())
        return;
    std::string target;
    WideToUTF8(path.data(), path.size(), target);
    // Opens only in a desktop session.
    PlatformShellOpen(target.c_str());
}

void CPCApplicationMonitorBehavior::HandleDynamicInputPort(int32_t iDeviceID, const std::wstring&, int32_t iValue,
                                                           int32_t iDefaultValue)
{
    // Only the comparison with the default decides: value 1 with default 1 posts
    // WMU_INPUT_PORT_DEFAULT, value 0 with default 1 posts WMU_INPUT_PORT_ALARM. The message
    // carries the device id, but neither the port's name nor its value.
    Post(iValue == iDefaultValue ? WMU_INPUT_PORT_DEFAULT : WMU_INPUT_PORT_ALARM, DeviceParam(iDeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleDynamicInputPortRemoved(int32_t iDeviceID, const std::wstring&)
{
    Post(WMU_INPUT_PORT_REMOVED, DeviceParam(iDeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleNewMediaSection(const SMonitorMessage& message)
{
    PostCopy(WMU_NEW_MEDIA_SECTION, message);
}

void CPCApplicationMonitorBehavior::HandleAbstractPlaybackNotFound(const SMonitorMessage& message)
{
    PostCopy(WMU_RECORDING_NOT_FOUND, message);
}

void CPCApplicationMonitorBehavior::HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList&)
{
    Post(WMU_DEVICE_GEOFENCES, DeviceParam(iDeviceID), 0);
}

void CPCApplicationMonitorBehavior::HandleDeviceStorageConditions(const SMonitorMessage& message)
{
    PostCopy(WMU_STORAGE_CONDITIONS, message);
}

void CPCApplicationMonitorBehavior::HandleDeviceRoutingStatistics(const SMonitorMessage& message)
{
    PostCopy(WMU_ROUTING_STATISTICS, message);
}

void CPCApplicationMonitorBehavior::HandlePortTunnelClientMessage(const SMonitorMessage& message)
{
    // Tunnels close on their own: this traffic is not stopped by closing.
    if (m_pPortForwarding != nullptr)
        m_pPortForwarding->HandlePortForwardingClientMessage(message);
}

void CPCApplicationMonitorBehavior::HandlePortTunnelPacket(const SBinaryPacketFields& packet)
{
    // Handed over within the call and, like the client messages, even while the console is
    // closing; without a listener the packet is dropped.
    if (m_pPortForwarding != nullptr)
        m_pPortForwarding->HandleUDPPortForwardingData(packet);
}

void CPCApplicationMonitorBehavior::HandleVideoRatesChange(const SBinaryPacketFields& packet)
{
    // Just the device id goes to the window; the packet's other fields are not passed on.
    Post(WMU_VIDEO_RECORDING_CHANGE, static_cast<WPARAM>(packet.m_dwDeviceID), 0);
}
