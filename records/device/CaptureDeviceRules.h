/*
 * Describes the rules as plain value structs, most of them compared member by member, and gathers
 * them in one record that can be serialised to XML. Callers change the record through its public
 * fields, through accessors that take a channel or stream index or a sensor name, or by passing in
 * device events. The two channel rule lists are indexed by video channel number and are sized
 * together. Optional values are marked by a flag bit or a separate bool, so the stored number
 * alone does not tell whether a rule is set.
 */
#pragma once
// The rule set of one capture device: media streams, port wake-up and
// forwarding, phone text reports, the distance trigger, motion detection and
// camera rules per video channel, battery and temperature limits, local
// control, audio grouping and time keeping.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/console/NetworkAddress.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"

struct SCaptureDeviceEvent;

enum EAudioChannelsGrouping : int32_t {
    AudioChannelsGroupingFixed = 0,
    AudioChannelsGroupingMultipleSubchannels = 1,
    AudioChannelsGroupingMultipleChannels = 2,
};
// The bound must equal both the number of enumerators above and the number of rows in the table's
// definition. Adding an enumerator therefore means raising this count and adding a row in the same
// change. The same holds for the other two name tables below.
constexpr int32_t g_nAudioChannelsGroupingNames = 3;
extern const SEnumNameRow g_aAudioChannelsGroupingNames[g_nAudioChannelsGroupingNames];

enum EProcessingAction : int32_t {
    ProcessingActionDisable = 0,
    ProcessingActionForwardAsIs = 1,
    ProcessingActionTranscode = 2,
    ProcessingActionNative = 3,
};
constexpr int32_t g_nProcessingActionNames = 4;
extern const SEnumNameRow g_aProcessingActionNames[g_nProcessingActionNames];

enum EInitialOperationMode : int32_t {
    InitialOperationModeOnline = 0,
    InitialOperationModeOffline = 1,
    InitialOperationModeBroadcastRecording = 2,
    InitialOperationModeOfflineRecording = 3,
    InitialOperationModeLowPower = 4,
};
constexpr int32_t g_nInitialOperationModeNames = 5;
extern const SEnumNameRow g_aInitialOperationModeNames[g_nInitialOperationModeNames];

// The NTP server the rules name until the device sends its own.
extern const wchar_t g_wszDefaultRulesNTPServer[];

struct SPhoneTextMessagesRules {
    bool SendOnContactAlarm = true;
    bool SendOnMotionDetection = true;
    bool SendOnLocationEvent = false;
    bool SendOnBatteryEvent = false;
    bool SendOnTemperatureEvent = false;
    bool SendOnStorageEvent = false;
    int32_t MinimalTime = 60;
    // Being defaulted, the comparison takes in each field, so a field added later counts towards
    // equality without further work here.
    bool operator==(const SPhoneTextMessagesRules&) const = default;
};

struct SCentralLocationRule {
    double Latitude = 0.0;
    double Longitude = 0.0;
    // With the default of 1000, a position 999.9 metres from the centre is inside, while one at
    // exactly 1000 metres is not.
    int32_t Distance = 1000;  // metres
    bool Enable = false;
    // Still takes part in the defaulted comparison: two rules with the same centre and distance
    // are unequal while only one of them has an active trigger.
    bool TriggerActive = false;  // from the device's events only; never written

    // Metres from the centre on a flat earth, the short way round the 180th
    // meridian; inside when strictly below Distance.
    double DistanceFrom(double latitude, double longitude, bool& inside) const;
    bool IsOutside(double latitude, double longitude) const;
    bool operator==(const SCentralLocationRule&) const = default;
};

// Independent bits for SMotionDetectionChannelRule::Flags. A value of 0x5, for example, marks the
// zone and the light threshold as set and leaves the spacial threshold unset.
enum : uint32_t {
    MOTION_RULE_RECT_ZONE = 0x1,
    MOTION_RULE_SPACIAL_THRESHOLD = 0x2,
    MOTION_RULE_LIGHT_THRESHOLD = 0x4,
};

struct SMotionOutputPort {
    int32_t Index = -1;  // below 0: drives no port
    int32_t DetectionValue = 1;
    bool operator==(const SMotionOutputPort&) const = default;
};

// In ten-thousandths of the image width and height.
struct SRectZone {
    // A start of 2500 lies a quarter of the way across the image, and 10000 is its far edge. The
    // default end of -1 comes before the default start of 0, so an untouched zone covers nothing.
    int32_t XStart = 0;
    int32_t XEnd = -1;
    int32_t YStart = 0;
    int32_t YEnd = -1;
    bool operator==(const SRectZone&) const = default;
};

// The thresholds hold 5000 and the zone holds its empty default even while their bits are clear,
// so test Flags before using them. The comparison does not look at the bits: two rules with the
// same parts set still differ if a value under a clear bit differs.
struct SMotionDetectionChannelRule {
    uint32_t Flags = 0;
    int32_t MotionSpacialThreshold = 5000;
    int32_t MotionLightThreshold = 5000;
    // Has no bit in Flags; a negative Index inside it plays that part.
    SMotionOutputPort OutputPort;
    SRectZone RectZone;
    bool operator==(const SMotionDetectionChannelRule&) const = default;
};

enum : uint32_t { VIDEO_RULE_CAMERA_POWER = 0x1 };

struct SVideoChannelRule {
    uint32_t Flags = 0;
    // This default and the 0 below are the same pair that GetVideoChannelCameraPower gives when no
    // camera power rule is set.
    int32_t CameraPowerPortIndex = -1;
    int32_t PowerOnPortValue = 0;
    // No flag bit covers the rotation, so an entry set to 0 cannot be told from one that was never
    // given a rotation.
    int32_t Rotation = 0;
    bool operator==(const SVideoChannelRule&) const = default;
};

enum : uint32_t {
    TEMPERATURE_LIMIT_MINIMUM = 0x1,
    TEMPERATURE_LIMIT_MAXIMUM = 0x2,
};

// Zero is a possible temperature, so only Flags shows whether a limit exists. With Flags at 0x2
// the sensor has a maximum only, and the 0 in MinimumTemperature means nothing.
struct STemperatureLimitsEntry {
    uint32_t Flags = 0;
    // The temperature functions look an entry up by this name. The list is a plain vector, so
    // nothing in its type keeps names unique.
    std::wstring Name;
    int32_t MinimumTemperature = 0;
    int32_t MaximumTemperature = 0;
    bool operator==(const STemperatureLimitsEntry&) const = default;
};

struct SMediaOutputStream {
    bool Enable = false;
    std::wstring Name;
    std::wstring Address;
    std::wstring UserName;
    std::wstring Password;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    ETransportProtocol TransportProtocol = TransportProtocolAny;
    bool operator==(const SMediaOutputStream&) const = default;
};

struct SMediaInputStream {
    bool Enable = false;
    std::wstring Name;
    std::wstring Address;
    std::wstring UserName;
    std::wstring Password;
    // Kept while the stream is disabled, although GetMediaInputVideoAction then answers
    // ProcessingActionDisable. Read the field for the configured action and call the getter for
    // the one in force.
    EProcessingAction VideoAction = ProcessingActionForwardAsIs;
    EProcessingAction AudioAction = ProcessingActionForwardAsIs;
    bool operator==(const SMediaInputStream&) const = default;
};

class CMediaStreamsRules {
public:
    std::vector<SMediaOutputStream> OutputStreams;
    std::vector<SMediaInputStream> InputStreams;
    bool operator==(const CMediaStreamsRules&) const = default;
};

struct SPortsRules {
    int32_t PortWakeupMinutes = -1;
    bool CellularModemWakeup = true;
    bool operator==(const SPortsRules&) const = default;
};

struct STimeRules {
    bool NTPEnable = true;
    bool SynchronizationNTP = true;
    bool SynchronizationLocation = false;
    bool ZoneDST = false;
    std::wstring ZoneName;
    // Copied into the string when the struct is built, so changing the address in one record
    // affects neither the default text nor other records.
    std::wstring NTPServerAddress = g_wszDefaultRulesNTPServer;
    int32_t ZoneMinutes = 0;
    bool operator==(const STimeRules&) const = default;
};

struct SLocalControlRules {
    bool Enable = false;
    EInitialOperationMode InitialOperationMode = InitialOperationModeOnline;
    bool operator==(const SLocalControlRules&) const = default;
};

class CCaptureDeviceRules final : public IXMLAble {
public:
    CCaptureDeviceRules();
    ~CCaptureDeviceRules();
    CCaptureDeviceRules(const CCaptureDeviceRules& other) = default;
    // Copy construction is generated, but assignment has a body of its own. A new member is copied
    // by the constructor without further work, while the assignment has to be checked by hand.
    CCaptureDeviceRules& operator=(const CCaptureDeviceRules& other);

    int32_t DeviceID = 0;
    SPhoneTextMessagesRules PhoneTextMessages;
    SCentralLocationRule CentralLocation;
    // The same index means the same video channel here and in VideoChannelRules: entry 2 of each
    // list belongs to channel 2. Use ResizeChannelRules to change their length, because resizing
    // one vector directly breaks the pairing.
    std::vector<SMotionDetectionChannelRule> MotionChannelRules;  // by video channel number
    std::vector<SVideoChannelRule> VideoChannelRules;             // by video channel number
    EAudioChannelsGrouping AudioChannelsGrouping = AudioChannelsGroupingFixed;
    CMediaStreamsRules MediaStreams;
    // Tells whether MinPartialPower is in force. ClearMinPartialPower drops only this flag and
    // leaves the number behind, so code that reads the field directly must test the flag first.
    bool MinPartialPowerSet = false;
    double MinPartialPower = 0.3;
    std::vector<STemperatureLimitsEntry> TemperatureLimits;
    SPortsRules Ports;
    std::vector<SNetworkAddress> ForwardingRules;
    STimeRules Time;
    SLocalControlRules LocalControl;

    void SetDefaults();

    // Appends cvn:CaptureDeviceRules under the parent: the device's full form.
    bool WriteXML(CXMLElement& parent) override;
    // Reads from the cvn:CaptureDeviceRules element; every list is emptied
    // first, other missing parts keep their values.
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;
    // The monitors' form: no local control, no audio rules, and of the time
    // rules only the zone.
    bool WriteDeviceRulesXML(CXMLElement& parent);

    // True when the event is of a type the rules follow.
    bool ApplyDeviceEvent(const SCaptureDeviceEvent& event);

    bool GetMinPartialPower(double& value) const;
    void SetMinPartialPower(double value);
    void ClearMinPartialPower() { MinPartialPowerSet = false; }
    // Returns a reference so that callers edit the record in place. It must not be used after the
    // record is gone.
    STimeRules& GetTimeRules() { return Time; }
    SLocalControlRules& GetLocalControl() { return LocalControl; }
    void SetLocalControlEnable(bool enable) { LocalControl.Enable = enable; }
    EInitialOperationMode GetInitialOperationMode() const { return LocalControl.InitialOperationMode; }
    void SetPortWakeupMinutes(int32_t minutes) { Ports.PortWakeupMinutes = minutes; }
    int32_t GetPortWakeupMinutes() const { return Ports.PortWakeupMinutes; }
    void SetCellularModemWakeup(bool enable) { Ports.CellularModemWakeup = enable; }
    bool GetCellularModemWakeup() const { return Ports.CellularModemWakeup; }

    // Cast to a signed count to match the int32_t index that GetForwardingRule takes; usable
    // indexes run from 0 to one below it.
    int32_t GetForwardingRulesCount() const { return static_cast<int32_t>(ForwardingRules.size()); }
    bool GetForwardingRule(int32_t i, SNetworkAddress& rule) const;

    bool GetMediaOutputStream(int32_t i, bool& enable, std::wstring& name, std::wstring& address,
                              std::wstring& userName, std::wstring& password, int32_t& videoChannel,
                              int32_t& audioChannel, ETransportProtocol& transportProtocol) const;
    // i equal to the count appends, below it replaces; otherwise false.
    bool SetMediaOutputStream(int32_t i, bool enable, const std::wstring& name, const std::wstring& address,
                              const std::wstring& userName, const std::wstring& password, int32_t videoChannel,
                              int32_t audioChannel, ETransportProtocol transportProtocol);
    bool RemoveMediaOutputStream(int32_t i);
    bool GetMediaInputStream(int32_t i, bool& enable, std::wstring& name, std::wstring& address,
                             std::wstring& userName, std::wstring& password) const;
    // As for output streams; a replaced stream keeps its two actions.
    bool SetMediaInputStream(int32_t i, bool enable, const std::wstring& name, const std::wstring& address,
                             const std::wstring& userName, const std::wstring& password);
    bool RemoveMediaInputStream(int32_t i);
    bool IsMediaInputStreamEnabled(int32_t i) const;
    // Disable unless the stream exists and is enabled.
    EProcessingAction GetMediaInputVideoAction(int32_t i) const;
    EProcessingAction GetMediaInputAudioAction(int32_t i) const;
    int32_t CountEnabledMediaInputStreams() const;

    bool SetMotionRectZone(int32_t i, bool enable, int32_t xStart, int32_t xEnd, int32_t yStart, int32_t yEnd);
    bool GetMotionRectZone(int32_t i, int32_t& xStart, int32_t& xEnd, int32_t& yStart, int32_t& yEnd) const;
    bool SetMotionSpacialThreshold(int32_t i, bool enable, int32_t value);
    bool SetMotionLightThreshold(int32_t i, bool enable, int32_t value);
    bool GetMotionSpacialThreshold(int32_t i, int32_t& value) const;
    bool GetMotionLightThreshold(int32_t i, int32_t& value) const;
    bool SetMotionOutputPort(int32_t i, int32_t index, int32_t detectionValue);
    bool GetMotionOutputPort(int32_t i, int32_t& index, int32_t& detectionValue) const;

    // Both channel rule lists to n entries (negative n: none).
    void ResizeChannelRules(int32_t n);
    bool SetVideoChannelCameraPower(int32_t i, int32_t portIndex, int32_t value);
    // False with (-1, 0) when out of range or not set.
    bool GetVideoChannelCameraPower(int32_t i, int32_t& portIndex, int32_t& value) const;
    bool SetVideoChannelRotation(int32_t i, int32_t value);
    int32_t GetVideoChannelRotation(int32_t i) const;
    bool HasVideoRotation() const;
    void ClearVideoRotations();

    bool GetMinimumTemperature(const std::wstring& sensor, int32_t& value) const;
    bool GetMaximumTemperature(const std::wstring& sensor, int32_t& value) const;
    // True when the limit changed (or the sensor was added).
    bool SetMinimumTemperature(const std::wstring& sensor, int32_t value, bool addIfMissing);
    bool SetMaximumTemperature(const std::wstring& sensor, int32_t value, bool addIfMissing);
    bool ClearMinimumTemperature(const std::wstring& sensor);
    bool ClearMaximumTemperature(const std::wstring& sensor);

    // Not defaulted, unlike the comparisons of the structs above, so a new member counts towards
    // equality only once the body compares it.
    bool operator==(const CCaptureDeviceRules& other) const;

private:
    // Serves both directions and both XML forms: bWrite picks writing or reading, and bDeviceForm
    // picks the device's full form or the shorter one for the monitors. A new field has to be
    // placed with both forms in mind.
    bool SyncXML(CXMLElement& element, bool bWrite, bool bDeviceForm);
    // Points into TemperatureLimits. Adding or removing an entry can move the others, so do not
    // keep the pointer across such a change.
    STemperatureLimitsEntry* FindTemperatureLimits(const std::wstring& sensor);
    const STemperatureLimitsEntry* FindTemperatureLimits(const std::wstring& sensor) const;
    // The bit says which of the two limits is meant, TEMPERATURE_LIMIT_MINIMUM or
    // TEMPERATURE_LIMIT_MAXIMUM; pass exactly one of them.
    bool SetTemperatureLimit(const std::wstring& sensor, int32_t value, bool addIfMissing, uint32_t bit);
    bool ClearTemperatureLimit(const std::wstring& sensor, uint32_t bit);
    // Points into MotionChannelRules, so it is good only until that list is next resized. The same
    // goes for VideoRule and its list.
    SMotionDetectionChannelRule* MotionRule(int32_t i);
    const SMotionDetectionChannelRule* MotionRule(int32_t i) const;
    SVideoChannelRule* VideoRule(int32_t i);
    const SVideoChannelRule* VideoRule(int32_t i) const;
};
