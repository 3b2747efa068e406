#pragma once
// What the port and serial-port tunnels ask of the console's main frame.
// The console's user-monitor interface derives from this one; tests fake it.
#include <cstdint>
#include <utility>
#include <vector>

#include "records/device/HasLastDeviceStatus.h"
#include "streams/tunnels/SerialPortTunnelSettings.h"

class IRelayDeviceServices;
struct SCaptureDeviceCommand;

// The tunnel part of the console settings.
struct STunnelSettings {
    std::vector<SSerialPortTunnelSettings> SerialPorts;
    // (device id, rule index) of the port tunnels opened when the device's
    // rules arrive.
    std::vector<std::pair<int32_t, int32_t>> ForwardingRules;
};

class ITunnelUserMonitor : public IHasLastDeviceStatus {
public:
    // Sends a capture-device command to its device; the tunnels pass option 1.
    virtual bool SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption) = 0;
    // A message box owned by the main window.
    virtual void ShowMessageBox(const wchar_t* wszText, const wchar_t* wszTitle) = 0;
    // A copy of the tunnel settings.
    virtual void GetTunnelSettings(STunnelSettings& settings) = 0;
    // The relay core; lives as long as the console.
    virtual IRelayDeviceServices* GetRelayDeviceServices() = 0;
    virtual int32_t GetLocalMonitorID() = 0;

protected:
    ~ITunnelUserMonitor() = default;
};
