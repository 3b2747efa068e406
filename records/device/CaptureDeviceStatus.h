#pragma once
// The live state a capture device reports about itself. A received status is
// read into the kept one without a reset: scalars it carries replace the
// known ones, the others stay, and every list is replaced (a missing
// container empties it).
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/device/RecordingsList.h"
#include "records/device/SignalState.h"

// The part that every channel entry shares.
struct SChannelStatus {
    bool Enable = true;
    bool Streaming = false;  // open now
    bool Variable = true;
    std::wstring Name;
    std::vector<std::wstring> Controls;

    bool operator==(const SChannelStatus&) const = default;
};

struct SVideoEncoderStatus {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FrameRate = 0;
    int32_t RequestedFramerate = 0;
    int32_t Bitrate = 0;
    int32_t RequestedBitrate = 0;
    int32_t MaxVideoFrameRate = 0;
    int32_t CompressionAlgorithm = 0;  // ECodec
    std::vector<std::wstring> EncoderControls;

    bool operator==(const SVideoEncoderStatus&) const = default;
};

struct SVideoChannelStatus : SChannelStatus {
    SVideoEncoderStatus BroadcastEncoder;  // media stream destination 0
    SVideoEncoderStatus RecordingEncoder;  // media stream destination 1
    int32_t AudioChannel = -1;             // attached audio channel, -1 none
    bool Deinterlace = false;
    bool DisplayFrameText = false;
    bool WriteLocation = false;
    bool DetectMotion = false;
    bool MotionDetected = false;
    bool SyncFrames = false;
    // The broadcast encoder's parameters then stand for both.
    bool UseSingleEncoder = true;
    ESignalState SignalState = SignalStateUnknown;

    bool operator==(const SVideoChannelStatus&) const = default;
};

// Audio input and audio-out channels.
struct SAudioChannelStatus : SChannelStatus {
    int32_t SampleRate = 0;
    int32_t RequestedSampleRate = 0;
    int32_t EncodedSampleRate = 0;
    int32_t NumberOfChannels = 1;
    int32_t Bitrate = 0;
    int32_t RequestedBitrate = 0;
    int32_t ChannelSampleSize = 0;
    bool FilterNoise = false;
    bool EnableParallelInOut = false;
    int32_t CompressionAlgorithm = 0;  // ECodec

    bool operator==(const SAudioChannelStatus&) const = default;
};

struct SSerialPortStatus : SChannelStatus {
    int32_t BaudRate = 0;

    bool operator==(const SSerialPortStatus&) const = default;
};

// Input and output ports.
struct SPortStatus {
    int32_t Value = 0;
    std::wstring Name;

    bool operator==(const SPortStatus&) const = default;
};

struct SPtzPreset {
    int32_t Number = 0;
    std::wstring Name;

    bool operator==(const SPtzPreset&) const = default;
};

struct SPtzEngineStatus {
    std::wstring Name;
    std::vector<std::wstring> PtzLocations;  // names of the stored camera locations
    std::vector<SPtzPreset> PtzPresets;
    int32_t DefaultLocationIndex = -1;
    int32_t DefaultLocationTime = 0;

    bool operator==(const SPtzEngineStatus&) const = default;
};

struct SPhoneEntry {
    std::wstring Name;
    std::wstring PhoneNumber;
    bool SendImage = false;

    bool operator==(const SPhoneEntry&) const = default;
};

class CCaptureDeviceStatus final : public IXMLAble {
public:
    CCaptureDeviceStatus();
    CCaptureDeviceStatus(const CCaptureDeviceStatus&) = default;
    CCaptureDeviceStatus& operator=(const CCaptureDeviceStatus&) = default;
    ~CCaptureDeviceStatus() = default;

    // Every field back to its default and every list emptied.
    void Reset();

    bool WriteXML(CXMLElement& parent) override;
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    bool Sync(CXMLElement& element, bool bWrite);

    // Identity
    int32_t DeviceID;
    std::wstring Name;
    // Ports
    std::vector<SPortStatus> InputPorts;
    std::vector<SPortStatus> OutputPorts;
    // Modem and power
    std::wstring IMEI;
    int32_t RestartPeriod;
    bool CanSleep;
    bool PortWakeup;
    // Video, audio and audio out; channel indices, -1 none
    std::vector<SVideoChannelStatus> VideoChannels;
    int32_t DefaultChannel;
    std::vector<SAudioChannelStatus> AudioChannels;
    int32_t AudioDefaultChannel;  // not carried in the XML form
    std::vector<SAudioChannelStatus> AudioOutChannels;
    std::vector<SSerialPortStatus> SerialPorts;
    // Recorder
    bool HasRecordableStorage;
    CRecordingsList Recordings;
    // Camera control, streaming, location
    std::vector<SPtzEngineStatus> PtzEngines;
    int32_t MaxPacketSize;
    bool GPSActive;
    // Phone text messages
    bool PhoneTextActive;
    bool PhoneTextEnable;
    std::wstring PhoneText;
    std::vector<SPhoneEntry> PhoneEntries;
    // Network connection
    std::wstring Technology;
    std::wstring ProviderName;
    // Device-level control values
    std::vector<std::wstring> Controls;
};
