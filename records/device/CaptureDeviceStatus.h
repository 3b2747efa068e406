#pragma once
// The live state a capture device reports about itself. A received status is
// read into the kept one without a reset: scalars it carries replace the
// known ones, the others stay, and every list is replaced (a missing
// container empties it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/device/RecordingsList.h"
#include "records/device/SignalState.h"

struct SAudioChannelParameters;
struct SVideoChannelParameters;
struct SCaptureDeviceEvent;
struct SMonitorMessage;
struct SBinaryPacketFields;
struct SDevicesSummaryMessage;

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

    // Queries by index, so that no caller walks the lists. Indices are
    // zero-based positions; one outside its list gives the query's default
    // and leaves the out-arguments alone (only GetPtzLocationName empties its
    // text). A video encoder is chosen by the media stream destination: 0
    // broadcast, 1 recording, anything else is out of range.
    // One field of video channel i.
    bool IsVideoChannelEnabled(int32_t i) const;
    bool IsVideoChannelStreaming(int32_t i) const;
    bool IsVideoChannelVariable(int32_t i) const;
    bool VideoChannelUsesSingleEncoder(int32_t i) const;  // true out of range
    bool IsVideoChannelDeinterlaced(int32_t i, bool bDefault) const;
    bool IsMotionDetectionEnabled(int32_t i) const;
    bool IsMotionDetected(int32_t i) const;
    bool IsVideoChannelFrameTextDisplayed(int32_t i) const;
    bool IsVideoChannelLocationWritten(int32_t i) const;
    bool IsVideoChannelSyncFrames(int32_t i) const;
    ESignalState GetVideoChannelSignalState(int32_t i) const;
    int32_t GetVideoChannelAudioChannel(int32_t i) const;  // -1 out of range
    int32_t GetVideoChannelControlsCount(int32_t i) const;
    bool GetVideoChannelName(int32_t i, std::wstring& name) const;
    bool GetVideoChannelControl(int32_t i, int32_t j, std::wstring& text) const;

    // One field of encoder d of video channel i, whatever UseSingleEncoder says.
    int32_t GetVideoChannelBitrate(int32_t i, int32_t d) const;
    int32_t GetVideoChannelRequestedBitrate(int32_t i, int32_t d) const;
    int32_t GetVideoChannelFrameRate(int32_t i, int32_t d) const;
    int32_t GetVideoChannelRequestedFrameRate(int32_t i, int32_t d) const;
    int32_t GetVideoChannelCodec(int32_t i, int32_t d) const;
    // Empty text (and true) for a code without a row.
    bool GetVideoChannelCodecName(int32_t i, int32_t d, std::wstring& name) const;
    bool GetVideoChannelImageSize(int32_t i, int32_t d, int32_t& width, int32_t& height) const;
    bool GetVideoChannelEncoderControl(int32_t i, int32_t d, int32_t j, std::wstring& text) const;

    // Audio channel i.
    bool IsAudioChannelEnabled(int32_t i) const;
    bool IsAudioChannelStreaming(int32_t i) const;
    bool IsAudioChannelVariable(int32_t i) const;
    int32_t GetAudioChannelBitrate(int32_t i) const;
    int32_t GetAudioChannelRequestedBitrate(int32_t i) const;
    int32_t GetAudioChannelSampleRate(int32_t i) const;
    int32_t GetAudioChannelNumberOfChannels(int32_t i) const;
    int32_t GetAudioChannelCodec(int32_t i) const;
    bool GetAudioChannelCodecName(int32_t i, std::wstring& name) const;
    bool IsAudioChannelNoiseFiltered(int32_t i) const;
    bool IsAudioParallelInOut(int32_t i) const;
    int32_t GetAudioChannelControlsCount(int32_t i) const;
    bool GetAudioChannelName(int32_t i, std::wstring& name) const;
    bool GetAudioChannelControl(int32_t i, int32_t j, std::wstring& text) const;

    // Audio-out channel i.
    bool IsAudioOutChannelEnabled(int32_t i) const;
    bool IsAudioOutChannelStreaming(int32_t i) const;
    int32_t GetAudioOutChannelBitrate(int32_t i) const;
    int32_t GetAudioOutChannelSampleRate(int32_t i) const;
    int32_t GetAudioOutChannelNumberOfChannels(int32_t i) const;
    int32_t GetAudioOutChannelCodec(int32_t i) const;
    bool IsAudioOutChannelNoiseFiltered(int32_t i) const;
    bool IsAudioOutParallelInOut(int32_t i) const;
    int32_t GetAudioOutChannelControlsCount(int32_t i) const;
    bool GetAudioOutChannelName(int32_t i, std::wstring& name) const;
    bool GetAudioOutChannelControl(int32_t i, int32_t j, std::wstring& text) const;

    // Serial port i.
    bool IsSerialPortEnabled(int32_t i) const;
    bool IsSerialPortStreaming(int32_t i) const;
    int32_t GetSerialPortBaudRate(int32_t i) const;
    bool GetSerialPortName(int32_t i, std::wstring& name) const;

    // Ports, device controls, camera engines and phone entries.
    bool GetInputPort(int32_t i, int32_t& value, std::wstring& name) const;
    bool GetOutputPort(int32_t i, int32_t& value, std::wstring& name) const;
    bool GetControl(int32_t i, std::wstring& text) const;
    int32_t GetPtzLocationsCount(int32_t i) const;
    // Empties the text when either index is out of range.
    bool GetPtzLocationName(int32_t i, int32_t j, std::wstring& text) const;
    bool GetPtzPreset(int32_t i, int32_t j, int32_t& number, std::wstring& name) const;
    // First position, or -1.
    int32_t FindPtzPreset(int32_t i, int32_t number) const;
    // First position of exactly that name (case-sensitive), or -1.
    int32_t FindPtzLocation(int32_t i, const std::wstring& text) const;
    bool GetPtzDefaultLocation(int32_t i, int32_t& index, int32_t& time) const;
    bool GetPhoneEntry(int32_t i, std::wstring& name, std::wstring& number, bool& bSendImage) const;
    bool HasPhoneEntrySendingImage() const;

    // By media type code: video, audio, audio out and serial ports by channel;
    // the ECG, diagnostic and temperature streams always; the rest never.
    bool IsMediaChannelEnabled(int32_t iMediaType, int32_t i) const;

    // Fill the channel parameter records; false when the channel (or the
    // destination) is out of range. The video record's Rotation is kept; with
    // UseSingleEncoder the broadcast encoder stands for both destinations.
    bool GetAudioChannelParameters(int32_t i, SAudioChannelParameters& parameters) const;
    bool GetVideoChannelParameters(int32_t i, int32_t d, SVideoChannelParameters& parameters) const;

    // The single changes a device reports between two full statuses. No
    // update reports an error: anything out of range or unknown leaves the
    // status as it was. The caller owns the status for the call (no lock).
    // Binary packet type that carries a video channel's current rates.
    static constexpr int ChannelRatesPacketType = 34;
    void ApplyEvent(const SCaptureDeviceEvent& event);
    // Control value, channel rates and encoder control value changes; true
    // when a field changed.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    // A rates packet: value 1 the video channel index (signed), value 2 the
    // media stream destination, value 3 the frame rate, value 4 the bitrate
    // (unsigned, 0 meaning no report). True when a field changed.
    bool ApplyChannelRatesPacket(const SBinaryPacketFields& packet);

    // Builds the device's summary entry and appends it as the summary's last
    // device; nothing else in the summary changes. The configuration answers
    // GetInputPortDefaultValue(index, out value) -> bool, the status extension
    // GetPartialPower() and GetChargingState(). Input ports are summarised up
    // to the first one the configuration has no default value for.
    template <typename TConfiguration, typename TStatusExtension>
    void FillDeviceSummary(TConfiguration&& configuration, TStatusExtension&& statusExtension,
                           SDevicesSummaryMessage& summary) const
    {
        std::vector<int32_t> inputPortDefaults;
        for (size_t i = 0; i < InputPorts.size(); ++i) {
            int32_t iDefaultValue = -1;
            if (!configuration.GetInputPortDefaultValue(static_cast<int32_t>(i), iDefaultValue))
                break;
            inputPortDefaults.push_back(iDefaultValue);
        }
        AppendDeviceSummary(inputPortDefaults, static_cast<double>(statusExtension.GetPartialPower()),
                            static_cast<int32_t>(statusExtension.GetChargingState()), summary);
    }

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

private:
    void AppendDeviceSummary(const std::vector<int32_t>& inputPortDefaults, double dPartialPower,
                             int32_t iChargingState, SDevicesSummaryMessage& summary) const;
};
