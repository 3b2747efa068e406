#pragma once
// What a capture device says about itself when it connects: identity and
// credentials, hardware, encoder capabilities, device-specific controls,
// web interfaces, diagnostic channels and its own settings. Three groups of
// fields share one element: hardware, capabilities and device settings.
// Monitors get the first two only (AppendXML), so the device's own settings
// and its configuration password never leave the relay.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/xml/RecordSync.h"

// Whether the device can turn its pictures; "False" and "True" read as 0
// and 1 too, but 0 and 1 are written "No" and "Yes".
enum EVideoRotation : int32_t {
    VideoRotationNo = 0,
    VideoRotationYes = 1,
    VideoRotationViewerOnly = 2,
};
constexpr int32_t g_nVideoRotationNames = 5;
extern const SEnumNameRow g_aVideoRotationNames[g_nVideoRotationNames];

enum ECellularMode : int32_t {
    CellularModeNone = 0,
    CellularModeBase = 1,
    CellularModeAssisted = 2,
};
constexpr int32_t g_nCellularModeNames = 3;
extern const SEnumNameRow g_aCellularModeNames[g_nCellularModeNames];

enum EDeviceControlType : int32_t {
    DeviceControlUndefined = 0,
    DeviceControlNumeric = 1,
    DeviceControlOptions = 2,  // the only type whose options travel
    DeviceControlBoolean = 3,
};
constexpr int32_t g_nDeviceControlTypeNames = 4;
extern const SEnumNameRow g_aDeviceControlTypeNames[g_nDeviceControlTypeNames];

enum EDiagnosticType : int32_t {
    DiagnosticTypeUndefined = 0,
    DiagnosticTypeAngle = 1,
};
constexpr int32_t g_nDiagnosticTypeNames = 2;
extern const SEnumNameRow g_aDiagnosticTypeNames[g_nDiagnosticTypeNames];

enum ESampleEncoding : int32_t {
    SampleEncodingUndefined = 0,
    SampleEncodingInt16LE = 1,
    SampleEncodingInt24LE = 2,
    SampleEncodingInt24BE = 3,
    SampleEncodingFloat32LE = 4,
};
constexpr int32_t g_nSampleEncodingNames = 5;
extern const SEnumNameRow g_aSampleEncodingNames[g_nSampleEncodingNames];

struct SImageSize {
    std::wstring Name;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t MaxVideoFrameRate = 0;

    bool operator==(const SImageSize&) const = default;
};

struct SPtzEngineConfig {
    int32_t DeviceID = -1;
    int32_t VideoChannel = -1;
    int32_t Protocol = -1;  // the device's own code

    bool operator==(const SPtzEngineConfig&) const = default;
};

struct SInputPortConfig {
    int32_t DefaultValue = -1;
    std::vector<int32_t> VideoChannels;  // channel indices the port belongs to
    std::vector<int32_t> AudioChannels;

    bool operator==(const SInputPortConfig&) const = default;
};

struct SOutputPortConfig {
    int32_t DefaultValue = 0;
    int32_t PulseTimeMS = 0;

    bool operator==(const SOutputPortConfig&) const = default;
};

struct SDeviceControl {
    std::wstring Name;
    int32_t Type = DeviceControlUndefined;  // EDeviceControlType
    std::wstring DefaultValue;
    std::vector<std::wstring> Options;

    bool operator==(const SDeviceControl&) const = default;
};

struct SWebInterface {
    std::wstring Name;
    int32_t DeviceAccessLevel = 6;  // AccessLevel, "Active"

    bool operator==(const SWebInterface&) const = default;
};

struct SDiagnosticChannel {
    std::wstring Name;
    int32_t Type = DiagnosticTypeUndefined;      // EDiagnosticType
    int32_t Encoding = SampleEncodingUndefined;  // ESampleEncoding
    int32_t NumValuesPerSample = 0;
    int32_t SampleRate = 0;

    bool operator==(const SDiagnosticChannel&) const = default;
};

class CCaptureDeviceConfiguration final : public IXMLAble {
public:
    CCaptureDeviceConfiguration();
    CCaptureDeviceConfiguration(const CCaptureDeviceConfiguration&) = default;
    CCaptureDeviceConfiguration& operator=(const CCaptureDeviceConfiguration&) = default;
    ~CCaptureDeviceConfiguration() = default;

    void Reset();

    // All three groups.
    bool WriteXML(CXMLElement& parent) override;
    // Does not reset first: scalars the element lacks keep their values,
    // every list is replaced.
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    bool SyncXML(CXMLElement& element, bool bWrite);
    // The form forwarded to monitors: hardware and capabilities.
    bool AppendXML(CXMLElement& parent);
    bool AppendHardwareAndSettingsXML(CXMLElement& parent);

    void SyncHardwareXML(CXMLElement& element, bool bWrite);
    void SyncCapabilitiesXML(CXMLElement& element, bool bWrite);
    void SyncDeviceSettingsXML(CXMLElement& element, bool bWrite);

    // Empties Password and SMSCommandAuthCode; true when either held text.
    bool ClearCredentials();

    // Indexed getters answer false (or -1, 0) for an index outside the list
    // and then leave their outputs alone.
    bool GetImageSize(int32_t i, std::wstring& name, int32_t& width, int32_t& height, int32_t& maxFrameRate) const;
    int32_t FindImageSize(int32_t width, int32_t height) const;
    // Each figure is the largest over all entries on its own; a device that
    // rotates may turn the largest picture, so it gets a square.
    bool GetMaxImageSize(int32_t& width, int32_t& height, int32_t& maxFrameRate) const;
    bool GetMinImageSize(int32_t& width, int32_t& height) const;
    // Raises the frame rate of an entry of that size or appends one (named
    // "WxH" when wszName is null or empty); sets bChanged, never clears it.
    void AddImageSize(const wchar_t* wszName, int32_t width, int32_t height, int32_t maxFrameRate, bool& bChanged);
    // The index of the entry that matches DefaultImageSize; without one the
    // first entry becomes the default (index 0). 0 when there are none.
    int32_t EnsureDefaultImageSize();

    // Without a list of its own the device is taken to offer 11025, 22050
    // and 44100 Hz.
    void GetAudioSampleRates(std::vector<int32_t>& rates) const;
    int32_t FindAudioSampleRate(int32_t rate) const;
    int32_t GetMaxAudioSampleRate() const;
    // The earliest of the nearest entries; the rate itself without a list.
    int32_t GetNearestAudioSampleRate(int32_t rate) const;

    int32_t GetVideoCompressionAlgorithm(int32_t i) const;
    bool HasVideoCompressionAlgorithm(int32_t code) const;
    bool HasAudioCompressionAlgorithm(int32_t code) const;

    bool GetInputPortDefaultValue(int32_t i, int32_t& value) const;
    bool GetInputPortVideoChannels(int32_t i, std::set<int32_t>& channels) const;
    bool GetInputPortAudioChannels(int32_t i, std::set<int32_t>& channels) const;
    bool GetOutputPortDefaultValue(int32_t i, int32_t& value) const;
    bool GetOutputPortPulseTime(int32_t i, int32_t& value) const;

    int32_t FindPtzEngineByVideoChannel(int32_t channel) const;

    bool GetWebInterface(int32_t i, std::wstring& name) const;
    bool GetWebInterfaceAccessLevel(int32_t i, int32_t& level) const;
    int32_t FindWebInterface(const std::wstring& name) const;

    bool GetDiagnosticType(int32_t i, std::wstring& text) const;
    bool GetDiagnosticChannelName(int32_t i, std::wstring& name) const;
    bool GetDiagnosticChannelType(int32_t i, int32_t& type) const;
    bool GetDiagnosticChannelEncoding(int32_t i, int32_t& encoding) const;
    bool GetDiagnosticChannelValuesPerSample(int32_t i, int32_t& count) const;
    bool GetDiagnosticChannelSampleRate(int32_t i, int32_t& rate) const;

    bool GetAudioControl(int32_t i, std::wstring& name, int32_t& type, std::wstring& defaultValue) const;
    bool GetAudioOutControl(int32_t i, std::wstring& name, int32_t& type, std::wstring& defaultValue) const;
    bool GetVideoControl(int32_t i, std::wstring& name, int32_t& type, std::wstring& defaultValue) const;
    bool GetVideoEncoderControl(int32_t i, std::wstring& name, int32_t& type, std::wstring& defaultValue) const;
    bool GetDeviceControl(int32_t i, std::wstring& name, int32_t& type, std::wstring& defaultValue) const;
    bool GetAudioControlOption(int32_t i, int32_t j, std::wstring& text) const;
    bool GetAudioOutControlOption(int32_t i, int32_t j, std::wstring& text) const;
    bool GetVideoControlOption(int32_t i, int32_t j, std::wstring& text) const;
    bool GetVideoEncoderControlOption(int32_t i, int32_t j, std::wstring& text) const;
    bool GetDeviceControlOption(int32_t i, int32_t j, std::wstring& text) const;

    // Appends the value unless the list holds it; sets bAdded only then.
    static void AddUniqueValue(std::vector<int32_t>& list, int32_t value, bool& bAdded);

    // Identity; Password, SMSCommandAuthCode and ConfigPassword are secrets.
    std::wstring DeviceModel;
    std::wstring SoftwareVersion;
    std::wstring Password;
    std::wstring HardwareID;
    std::wstring SMSCommandAuthCode;
    std::wstring ConfigPassword;
    std::wstring ProductName;
    int32_t DeviceID;
    // Channels
    int32_t VideoChannels;
    int32_t AudioChannels;
    int32_t AudioOutChannels;
    int32_t AudioSubChannels;
    int32_t AudioOutSubChannels;
    int32_t SerialPorts;
    // Encoders
    SImageSize DefaultImageSize;
    std::vector<SImageSize> ImageSizes;
    std::vector<int32_t> VideoCompressionAlgorithms;  // ECodec
    std::vector<int32_t> AudioCompressionAlgorithms;  // ECodec
    int32_t DefaultVideoCompressionAlgorithm;         // ECodec
    int32_t DefaultAudioCompressionAlgorithm;         // ECodec
    int32_t MaxVideoBitrate;
    int32_t MinAudioBitrate;
    int32_t MaxAudioBitrate;
    int32_t DefaultVideoBitrate;
    int32_t DefaultAudioBitrate;
    int32_t MaxVideoFrameRate;
    int32_t DefaultVideoFrameRate;
    int32_t DefaultAudioSampleRate;
    int32_t DefaultNumberOfAudioChannels;
    int32_t DefaultAudioChannelSampleSize;
    // Ports; the base addresses and indices are the device's own
    int32_t InputPortsBaseAddress;
    int32_t OutputPortsBaseAddress;
    int32_t NumEncodersPerChannel;
    int32_t OutputPortsResetIndex;
    int32_t OutputPortsPowerIndex;
    int32_t CustomizationCode;
    int32_t DefaultBaudRate;
    // Capability and setting flags
    bool DefaultInterlacedFrames;
    bool HasVideoFrameText;
    bool HasVisualMotionDetection;
    bool HasFrameSyncDetection;
    bool GpsEnable;
    bool GpsReset;
    bool CanDisableConsole;
    bool MotionEstimationEnable;
    bool GpsStandaloneEnable;
    int32_t VideoRotation;  // EVideoRotation
    int32_t CellularMode;   // ECellularMode
    std::vector<int32_t> AudioSampleRates;  // Hz
    std::vector<SOutputPortConfig> OutputPorts;
    std::vector<SInputPortConfig> InputPorts;
    int32_t InputPortsProbeTime;
    // Camera control
    std::vector<std::wstring> PtzProtocols;
    int32_t PtzPortNumber;
    int32_t PtzSerialComBaudRate;
    int32_t MaxNumberOfPtzStoredLocations;
    int32_t PtzProtocolIndex;
    std::vector<SPtzEngineConfig> PtzEngines;
    // Diagnostics, controls and web interfaces
    std::vector<std::wstring> DiagnosticTypes;
    std::vector<SDeviceControl> AudioControls;
    std::vector<SDeviceControl> AudioOutControls;
    std::vector<SDeviceControl> VideoControls;
    std::vector<SDeviceControl> VideoEncoderControls;
    std::vector<SDeviceControl> DeviceControls;
    std::vector<SWebInterface> WebInterfaces;
    std::vector<SDiagnosticChannel> DiagnosticChannels;
    int32_t Timestamp;
};
