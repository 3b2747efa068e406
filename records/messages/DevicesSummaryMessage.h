#pragma once
// A compact picture of all capture devices a server knows, for web and
// mobile clients: per device its channels with their streaming and signal
// state, its ports with their values and its battery.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/device/SignalState.h"
#include "records/xml/RecordSync.h"

// The battery's charging states, as the status extension reports them.
constexpr int32_t g_nSummaryChargingStateNames = 4;
extern const SEnumNameRow g_aSummaryChargingStateNames[g_nSummaryChargingStateNames];

// A video or audio channel; Index is its place in the device's full list.
struct SSummaryChannel {
    int32_t Index = 0;
    std::wstring Name;
    bool Streaming = false;
    ESignalState SignalState = SignalStateUnknown;

    // cvn:Index, cvn:Name, cvn:Streaming, and cvn:SignalState when not 0.
    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SSummaryInputPort {
    int32_t Index = -1;
    int32_t Value = -1;
    int32_t DefaultValue = -1;
    std::wstring Name;

    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SSummaryOutputPort {
    int32_t Index = -1;
    int32_t Value = -1;
    std::wstring Name;

    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SCaptureDeviceSummary {
    SCaptureDeviceSummary() = default;
    SCaptureDeviceSummary(const SCaptureDeviceSummary&) = default;
    SCaptureDeviceSummary& operator=(const SCaptureDeviceSummary&) = default;
    ~SCaptureDeviceSummary() = default;

    int32_t DeviceID = 0;
    std::wstring Name;
    std::vector<SSummaryChannel> VideoChannels;
    std::vector<SSummaryChannel> AudioChannels;
    std::vector<SSummaryInputPort> InputPorts;
    std::vector<SSummaryOutputPort> OutputPorts;
    double PartialPower = -1.0;  // below 0: never reported
    int32_t ChargingState = 0;

    void Reset();
    // One cvn:CaptureDevice element's content.
    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SDevicesSummaryMessage final : public IXMLAble {
    std::vector<SCaptureDeviceSummary> m_devices;

    // Appends cvn:DevicesSummary holding cvn:CaptureDevices.
    bool WriteXML(CXMLElement& parent) override;
    // Reads the cvn:CaptureDevices child of the element; none gives an
    // empty list.
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    // The cvn:CaptureDevices container and its items on the element.
    bool SyncXML(CXMLElement& element, bool bWrite);
};
