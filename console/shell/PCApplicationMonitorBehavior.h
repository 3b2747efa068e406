#pragma once
// The console's sink of relay-core events. Network threads call it; it never
// touches a window from there: what the window must see goes to the main
// frame as a private message with the device id or a heap copy of the
// record. Live packets go straight to their consumers on the calling
// thread, and a device's information report is written and opened there.
// Consumers that do not exist (yet) take nothing: their events are dropped.
// Create it as AutoDeleteThreadObjectImpl<CPCApplicationMonitorBehavior>.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "platform/ui/WindowTypes.h"
#include "streams/MonitorBehaviorBase.h"

class CPortForwardingListener;
class CSerialPortsListener;
class IXMLLogger;

class CPCApplicationMonitorBehavior : public CMonitorBehaviorBase {
public:
    CPCApplicationMonitorBehavior() = default;

    // Takes a reference on the new logger, then releases the old one.
    void SetLogger(IXMLLogger* pLogger);
    // Both set once, before the relay core calls.
    void SetSerialPortsListener(CSerialPortsListener* pListener) { m_pSerialPortsListener = pListener; }
    void SetPortForwardingListener(CPortForwardingListener* pListener) { m_pPortForwarding = pListener; }

    // The main frame's closing: the flag goes first, then the window, so a
    // thread that sees the window still set has also seen the flag clear.
    void SetClosing(bool bClosing) { m_bClosing.store(bClosing, std::memory_order_seq_cst); }
    bool IsClosing() const { return m_bClosing.load(std::memory_order_seq_cst); }
    void SetMainWindow(HWND hWnd) { m_hWndMain.store(hWnd, std::memory_order_seq_cst); }
    HWND GetMainWindow() const { return m_hWndMain.load(std::memory_order_seq_cst); }

    // Where information reports go: "<folder>/CVN/Device Diagnostics/<id>".
    // The application-data folder unless set (tests).
    void SetReportsRoot(const std::wstring& folder) { m_reportsRoot = folder; }
    // The talk-back's voice detection, from the local settings; set and read
    // on the window's thread.
    void SetVoiceDetection(bool bEnable, int32_t iNoiseLevel)
    {
        m_bVoiceDetection = bEnable;
        m_iNoiseLevel = iNoiseLevel;
    }
    bool GetVoiceDetection() const { return m_bVoiceDetection; }
    int32_t GetNoiseLevel() const { return m_iNoiseLevel; }
    // The monitor login that the session file writes and reads.
    CMonitorIdentification* GetIdentificationRecord() { return &m_identification; }

    // IMonitorHandler.
    void HandleCaptureDeviceConfig(const CCaptureDeviceConfiguration& configuration) override;
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    void HandleCaptureDeviceRules(const CCaptureDeviceRules& rules) override;
    void HandleStatusExtension(const CCaptureDeviceStatusExtension& extension) override;
    void HandleStreamTestSuccess() override;
    void HandleMediaPacket(const SMediaPacket& packet) override;
    void HandleDeviceLocation(const SDeviceLocation& location) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void HandleSignalStrength(int32_t iDeviceID, uint8_t bySignal) override;
    void HandleGPSStatus(int32_t iDeviceID, int32_t iState) override;
    void HandleBatteryStatus(const SMeasurements& battery) override;
    void HandleMediaRecordingStatus(int32_t iNodeID, const CRecordingsList& status) override;
    void HandleLocalRecordingStatus(const CRecordingsList& status) override;
    void HandleDeviceActiveTime(int32_t iDeviceID, int32_t iDuration) override;
    void HandleChannelSignalReport(const SDeviceRecord& report) override;
    void HandleLocationNotice(int32_t iDeviceID) override;
    void HandleVideoChannelSettings(const SVideoChannelSettingsRecord& settings) override;
    void HandleDeviceDisconnection(int32_t iDeviceID) override;
    void HandleMediaFilesList(const SMonitorMessage& message) override;
    void HandleNodeConnection(const SMonitorMessage& message) override;
    void HandleNodeDisconnection(const SMonitorMessage& message) override;
    void HandleDiagnosticInformation(int32_t iDeviceID, int32_t iIndex, const uint8_t* pData,
                                     int32_t iLength) override;
    void HandleDynamicInputPort(int32_t iDeviceID, const std::wstring& name, int32_t iValue,
                                int32_t iDefaultValue) override;
    void HandleDynamicInputPortRemoved(int32_t iDeviceID, const std::wstring& name) override;
    void HandleNewMediaSection(const SMonitorMessage& message) override;
    void HandleAbstractPlaybackNotFound(const SMonitorMessage& message) override;
    void HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences) override;
    void HandleDeviceStorageConditions(const SMonitorMessage& message) override;
    void HandleDeviceRoutingStatistics(const SMonitorMessage& message) override;
    void HandlePortTunnelClientMessage(const SMonitorMessage& message) override;
    void HandlePortTunnelPacket(const SBinaryPacketFields& packet) override;
    void HandleVideoRatesChange(const SBinaryPacketFields& packet) override;

    // The information report's file, written on the calling thread; empty
    // when the folder or the file could not be made.
    std::wstring WriteInformationReport(int32_t iDeviceID, const uint8_t* pData, int32_t iLength);

protected:
    ~CPCApplicationMonitorBehavior() override;

private:
    // Posts unless closing; a copy (with its deleter) is freed here when it
    // cannot go out.
    void Post(UINT uMsg, WPARAM wParam, LPARAM lParam, PayloadDeleter deleter = nullptr);
    template <class T>
    void PostCopy(UINT uMsg, const T& record);
    // A counted copy of the logger, or null.
    IXMLLogger* AcquireLogger();
    void LogPacketArrival(const SMediaPacket& packet);

    std::atomic<bool> m_bClosing{false};
    std::atomic<HWND> m_hWndMain{nullptr};
    CMutualExclusion m_csLogger;
    IXMLLogger* m_pLogger = nullptr;  // counted
    CSerialPortsListener* m_pSerialPortsListener = nullptr;
    CPortForwardingListener* m_pPortForwarding = nullptr;
    std::wstring m_reportsRoot;
    bool m_bVoiceDetection = false;
    int32_t m_iNoiseLevel = 0;
};
