#pragma once
// The console's side of the tunnels for their tests: the fake relay core
// (which also keeps the wire bytes of every packet sent to a device), the
// last device statuses, the tunnel settings, and a record of the commands
// sent and the message boxes shown.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "records/device/CaptureDeviceStatus.h"
#include "streams/tunnels/TunnelUserMonitor.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

// The relay core of the tunnel tests.
class CFakeRelayTunnels : public CFakeRelayStreams {
public:
    using CFakeRelayStreams::CFakeRelayStreams;

    struct SSentPacket {
        std::string operation;  // "SendPacketToDevice" or "SendDataToDevice"
        std::vector<uint8_t> wire;
    };
    std::vector<SSentPacket> SentPackets();
    // Waits until at least that many packets were sent (bounded).
    bool WaitForPackets(size_t count, int iLimitMs = 10000);

    bool SendPacketToDevice(SBinaryPacketFields* pPacket) override;
    bool SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket) override;

private:
    void Keep(const char* szOperation, const SBinaryPacketFields* pPacket);

    std::mutex m_sentMutex;
    std::condition_variable m_sentChanged;
    std::vector<SSentPacket> m_sent;
};

class CFakeTunnelUserMonitor : public ITunnelUserMonitor {
public:
    struct SSentCommand {
        int32_t iType = 0;
        int32_t iDeviceID = 0;
        int32_t iIndex = 0;
        int32_t iReceiveToken = 0;
        int32_t iMediaType = 0;
        int iOption = 0;
        std::vector<uint8_t> data;
    };

    CFakeTunnelUserMonitor() = default;

    CFakeRelayTunnels& Relay() { return m_relay; }
    void SetLastDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status);
    void SetTunnelSettings(const STunnelSettings& settings);
    void SetLocalMonitorID(int32_t iID) { m_iLocalMonitorID = iID; }
    // Runs on every command, outside the fake's lock (a device's answer).
    void SetCommandHook(std::function<void(const SSentCommand&)> hook);

    std::vector<SSentCommand> Commands();
    // Waits until at least that many commands were sent (bounded).
    bool WaitForCommands(size_t count, int iLimitMs = 10000);
    std::vector<std::pair<std::wstring, std::wstring>> MessageBoxes();

    // ITunnelUserMonitor
    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceGeoFences(int32_t, CGeoFencesList&) override { return false; }
    bool GetLastDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override { return false; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetLastDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
    bool SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption) override;
    void ShowMessageBox(const wchar_t* wszText, const wchar_t* wszTitle) override;
    void GetTunnelSettings(STunnelSettings& settings) override;
    IRelayDeviceServices* GetRelayDeviceServices() override { return &m_relay; }
    int32_t GetLocalMonitorID() override { return m_iLocalMonitorID; }

private:
    CFakeRelayTunnels m_relay;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int32_t, CCaptureDeviceStatus> m_statuses;
    STunnelSettings m_settings;
    std::vector<SSentCommand> m_commands;
    std::vector<std::pair<std::wstring, std::wstring>> m_boxes;
    std::function<void(const SSentCommand&)> m_hook;
    int32_t m_iLocalMonitorID = 7;
};
