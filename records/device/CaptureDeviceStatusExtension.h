#pragma once
// The live state of a capture device beyond its status record: dynamic
// ports and temperature sensors by name, battery, time keeping, connection
// kind and storage. Kept current from the device's messages and events.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"

struct SCaptureDeviceEvent;
struct SMonitorMessage;

enum EChargingState : int32_t {
    ChargingStateUnknown = 0,
    ChargingStateNotCharging = 1,
    ChargingStateCharging = 2,
    ChargingStateFull = 3,
};
constexpr int32_t g_nChargingStateNames = 4;
// Shared with the devices summary, which writes the same names.
extern const SEnumNameRow g_aChargingStateNames[g_nChargingStateNames];

struct SBatteryState {
    double PartialPower = -1.0;  // -1: not reported
    EChargingState ChargingState = ChargingStateUnknown;
    bool operator==(const SBatteryState&) const = default;
};

struct SDeviceTimeState {
    bool HasTimestampSync = false;
    int64_t NTPTime = 0;
    int64_t Timestamp = 0;
    int64_t Online = 0;
    bool operator==(const SDeviceTimeState&) const = default;
};

struct SStorageState {
    int64_t Size = 0;
    int32_t FunctionalState = 0;  // EStorageFunctionalState of the monitor messages
    bool operator==(const SStorageState&) const = default;
};

struct SDynamicInputPort {
    int32_t Value = -1;
    int32_t DefaultValue = -1;
    std::wstring Name;
    bool operator==(const SDynamicInputPort&) const = default;
};

struct SDynamicOutputPort {
    int32_t Value = -1;
    std::wstring Name;
    bool operator==(const SDynamicOutputPort&) const = default;
};

struct STemperatureReading {
    std::wstring Name;
    int32_t Value = 0;
    int32_t PreviousValue = 0;  // never travels
    bool operator==(const STemperatureReading&) const = default;
};

class CCaptureDeviceStatusExtension final : public IXMLAble {
public:
    CCaptureDeviceStatusExtension();

    int32_t DeviceID = 0;
    SBatteryState Battery;
    std::vector<SDynamicInputPort> DynamicInputPorts;
    std::vector<SDynamicOutputPort> DynamicOutputPorts;
    std::vector<STemperatureReading> Temperatures;
    bool HasGlobalTime = false;
    SDeviceTimeState Time;
    ENetworkInterfaceType ConnectionType = NetworkInterfaceUnknown;
    SStorageState Storage;

    // Appends cvn:CaptureDeviceStatusExtension under the parent.
    bool WriteXML(CXMLElement& parent) override;
    // Reads over the current values (no reset first).
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;
    bool SyncXML(CXMLElement& element, bool bWrite);

    // Index of the first entry with exactly that name; -1 when none.
    int32_t FindDynamicInputPort(const std::wstring& name) const;
    int32_t FindDynamicOutputPort(const std::wstring& name) const;
    int32_t FindTemperature(const std::wstring& name) const;
    int32_t CountChangedDynamicInputPorts() const;
    bool GetTemperature(int32_t i, std::wstring& name, int32_t& value, int32_t& previousValue) const;

    // The index is a hint; the name decides. Return the entry's index, or
    // -1 for an empty name. `changed` is only ever set to true.
    int32_t SetDynamicInputPort(int32_t index, const std::wstring& name, int32_t value, int32_t defaultValue,
                                bool& changed);
    int32_t SetDynamicOutputPort(int32_t index, const std::wstring& name, int32_t value);
    int32_t SetTemperature(int32_t index, const std::wstring& name, int32_t value, bool& changed,
                           int32_t& previousValue);
    // The removed entry's former index, or -1.
    int32_t RemoveDynamicInputPort(int32_t index, const std::wstring& name);
    int32_t RemoveDynamicOutputPort(int32_t index, const std::wstring& name);
    int32_t RemoveTemperature(int32_t index, const std::wstring& name);

    // True when the record changed.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    bool ApplyDeviceEvent(const SCaptureDeviceEvent& event);

    double GetPartialPower() const { return Battery.PartialPower; }
    void SetPartialPower(double value) { Battery.PartialPower = value; }
    EChargingState GetChargingState() const { return Battery.ChargingState; }
    void SetChargingState(EChargingState code) { Battery.ChargingState = code; }
    bool GetHasGlobalTime() const { return HasGlobalTime; }
    bool SetHasGlobalTime(bool flag);
    void SetTimestampSync(int64_t timestamp, int64_t ntpTime);
    bool GetTimestampSync(int64_t& timestamp, int64_t& ntpTime) const;
    int64_t GetOnline() const { return Time.Online; }
    bool SetOnline(int64_t value);
    void SetStorageSize(int64_t size) { Storage.Size = size; }
    void SetStorageFunctionalState(int32_t code) { Storage.FunctionalState = code; }

    bool operator==(const CCaptureDeviceStatusExtension& other) const;

private:
    void Reset();
};
