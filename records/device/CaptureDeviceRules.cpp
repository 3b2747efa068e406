/*
 * Holds one capture device's rules in memory, moves them to and from XML, and patches them from
 * device events. SyncXML walks the whole record in both directions, with a flag choosing write or
 * read, so the two sides share one layout; the helpers in the unnamed namespace do the same for
 * single list items. The accessors work on the same vectors by index or sensor name and report a
 * bad index through their return value. Optional settings are a value plus a flag bit, and
 * switching one off clears the bit but keeps the value. ApplyDeviceEvent mostly goes through those
 * setters.
 */
#include "records/device/CaptureDeviceRules.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/device/GeoFencesList.h"
#include "records/device/IndexedEntries.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/xml/RecordListSync.h"

// The strings are the text passed to the XML enum serializer, so they belong to the stored format:
// changing one changes what is written and what a read can match. The array size is fixed by its
// constant; with too few rows the rest would be zero-filled, with no name.
const SEnumNameRow g_aAudioChannelsGroupingNames[g_nAudioChannelsGroupingNames] = {
    {AudioChannelsGroupingFixed, L"Fixed"},
    {AudioChannelsGroupingMultipleSubchannels, L"Multiple Subchannels"},
    {AudioChannelsGroupingMultipleChannels, L"Multiple Channels"},
};

// Used for both the video and the audio action of an input stream, through SyncProcessingAction.
const SEnumNameRow g_aProcessingActionNames[g_nProcessingActionNames] = {
    {ProcessingActionDisable, L"Disable"},
    {ProcessingActionForwardAsIs, L"Forward As Is"},
    {ProcessingActionTranscode, L"Transcode"},
    {ProcessingActionNative, L"Native"},
};

// SyncXML uses these names only when local control is enabled, since the mode is not serialized
// otherwise.
const SEnumNameRow g_aInitialOperationModeNames[g_nInitialOperationModeNames] = {
    {InitialOperationModeOnline, L"Online"},
    {InitialOperationModeOffline, L"Offline"},
    {InitialOperationModeBroadcastRecording, L"Broadcast Recording"},
    {InitialOperationModeOfflineRecording, L"Offline Recording"},
    {InitialOperationModeLowPower, L"Low Power"},
};

const wchar_t g_wszDefaultRulesNTPServer[] = L"pool.ntp.org";

namespace {

// Tells an absent attribute from one that is present, which the read paths need in order to set
// flag bits. The text itself is thrown away; the caller reads it again through a typed serializer.
bool HasAttribute(const CXMLElement& element, const wchar_t* wszName)
{
    std::wstring value;
    return element.GetAttribute(wszName, value);
}

// The low 32 bits of an event's 64-bit value.
int32_t Value32(int64_t value)
{
    // The unsigned steps make this a plain cut of bits, not a range check. For example -1 becomes
    // 0xFFFFFFFF and comes back as -1, while 0x100000005 becomes 5.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
}

// Handles one item of the output stream list in either direction; SyncXML hands it to
// SerializeItemList as the per-item callback, so its signature has to stay in step with the other
// item functions.
void SyncOutputStream(CXMLElement& element, bool bWrite, SMediaOutputStream& stream)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeBoolAttribute(element, L"cvn:Enable", wszURI, bWrite, stream.Enable);
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, stream.Name);
    SerializeStringAttribute(element, L"cvn:Address", wszURI, bWrite, stream.Address);
    SerializeStringAttribute(element, L"cvn:UserName", wszURI, bWrite, stream.UserName);
    SerializeStringAttribute(element, L"cvn:Password", wszURI, bWrite, stream.Password);
    SerializeIntAttribute(element, L"cvn:VideoChannel", wszURI, bWrite, stream.VideoChannel);
    SerializeIntAttribute(element, L"cvn:AudioChannel", wszURI, bWrite, stream.AudioChannel);
    SerializeEnumAttribute(element, L"cvn:TransportProtocol", wszURI, bWrite, stream.TransportProtocol,
                           g_aTransportProtocolNames, g_nTransportProtocolNames);
}

// The action sits on a child element of the stream, not on the stream itself. If that child is not
// valid, the action keeps the value it already had.
void SyncProcessingAction(CXMLElement& stream, const wchar_t* wszChild, bool bWrite, EProcessingAction& action)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement child = SyncGroupElement(stream, wszChild, wszURI, bWrite);
    if (child.IsValid())
        SerializeEnumAttribute(child, L"cvn:ProcessingAction", wszURI, bWrite, action, g_aProcessingActionNames,
                               g_nProcessingActionNames);
}

void SyncInputStream(CXMLElement& element, bool bWrite, SMediaInputStream& stream)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeBoolAttribute(element, L"cvn:Enable", wszURI, bWrite, stream.Enable);
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, stream.Name);
    SerializeStringAttribute(element, L"cvn:Address", wszURI, bWrite, stream.Address);
    SerializeStringAttribute(element, L"cvn:UserName", wszURI, bWrite, stream.UserName);
    SerializeStringAttribute(element, L"cvn:Password", wszURI, bWrite, stream.Password);
    // In an input stream cvn:VideoChannel and cvn:AudioChannel are child elements carrying an
    // action, whereas in an output stream the same names are integer attributes.
    SyncProcessingAction(element, L"cvn:VideoChannel", bWrite, stream.VideoAction);
    SyncProcessingAction(element, L"cvn:AudioChannel", bWrite, stream.AudioAction);
}

// Optional parts are present in the XML only when in use: a threshold or zone when its flag bit is
// set, the output port when its index is not negative. A read turns presence back into flag bits.
// It only adds bits and never clears them, so the rule must arrive with Flags clear for the result
// to mirror the XML.
void SyncMotionRule(CXMLElement& element, bool bWrite, SMotionDetectionChannelRule& rule)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    if (bWrite) {
        if (rule.Flags & MOTION_RULE_SPACIAL_THRESHOLD)
            SerializeIntAttribute(element, L"cvn:MotionSpacialThreshold", wszURI, true, rule.MotionSpacialThreshold);
        if (rule.Flags & MOTION_RULE_LIGHT_THRESHOLD)
            SerializeIntAttribute(element, L"cvn:MotionLightThreshold", wszURI, true, rule.MotionLightThreshold);
    } else {
        // Presence is tested before reading because a threshold of 0 is a legal value and could
        // not be told from a missing one by the number alone.
        if (HasAttribute(element, L"cvn:MotionSpacialThreshold")) {
            rule.Flags |= MOTION_RULE_SPACIAL_THRESHOLD;
            SerializeIntAttribute(element, L"cvn:MotionSpacialThreshold", wszURI, false, rule.MotionSpacialThreshold);
        }
        if (HasAttribute(element, L"cvn:MotionLightThreshold")) {
            rule.Flags |= MOTION_RULE_LIGHT_THRESHOLD;
            SerializeIntAttribute(element, L"cvn:MotionLightThreshold", wszURI, false, rule.MotionLightThreshold);
        }
    }
    // The zone element stays invalid when writing without the flag or when reading finds no such
    // child. The shared block below then does nothing, which lets one list of attributes serve
    // both directions.
    CXMLElement zone;
    if (bWrite) {
        if (rule.Flags & MOTION_RULE_RECT_ZONE)
            zone = element.AppendChild(L"cvn:RectZone", wszURI);
    } else {
        zone = element.FindChild(L"cvn:RectZone");
        if (zone.IsValid())
            rule.Flags |= MOTION_RULE_RECT_ZONE;
    }
    if (zone.IsValid()) {
        SerializeIntAttribute(zone, L"cvn:XStart", wszURI, bWrite, rule.RectZone.XStart);
        SerializeIntAttribute(zone, L"cvn:XEnd", wszURI, bWrite, rule.RectZone.XEnd);
        SerializeIntAttribute(zone, L"cvn:YStart", wszURI, bWrite, rule.RectZone.YStart);
        SerializeIntAttribute(zone, L"cvn:YEnd", wszURI, bWrite, rule.RectZone.YEnd);
    }
    CXMLElement port;
    if (bWrite) {
        // There is no flag bit for the port; a negative index means no port and keeps the element
        // out of the XML.
        if (rule.OutputPort.Index >= 0)
            port = element.AppendChild(L"cvn:OutputPort", wszURI);
    } else {
        port = element.FindChild(L"cvn:OutputPort");
    }
    if (port.IsValid()) {
        SerializeIntAttribute(port, L"cvn:Index", wszURI, bWrite, rule.OutputPort.Index);
        SerializeIntAttribute(port, L"cvn:DetectionValue", wszURI, bWrite, rule.OutputPort.DetectionValue);
    }
}

// Camera power is one optional pair: the port index decides for both attributes, so a
// cvn:PowerOnPortValue without cvn:CameraPowerPortIndex is ignored on a read. Rotation is not
// optional and is serialized every time.
void SyncVideoRule(CXMLElement& element, bool bWrite, SVideoChannelRule& rule)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Writing asks the flag, reading asks the XML. With the flag off neither attribute is written,
    // so reading that output back does not turn camera power on.
    const bool bPower = bWrite ? (rule.Flags & VIDEO_RULE_CAMERA_POWER) != 0
                               : HasAttribute(element, L"cvn:CameraPowerPortIndex");
    if (bPower) {
        if (!bWrite)
            rule.Flags |= VIDEO_RULE_CAMERA_POWER;
        SerializeIntAttribute(element, L"cvn:CameraPowerPortIndex", wszURI, bWrite, rule.CameraPowerPortIndex);
        SerializeIntAttribute(element, L"cvn:PowerOnPortValue", wszURI, bWrite, rule.PowerOnPortValue);
    }
    SerializeIntAttribute(element, L"cvn:Rotation", wszURI, bWrite, rule.Rotation);
}

// The two limits are independent: an entry may hold one, both or neither. An entry with neither is
// still written, with its name alone.
void SyncTemperatureLimits(CXMLElement& element, bool bWrite, STemperatureLimitsEntry& entry)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, entry.Name);
    const bool bMinimum = bWrite ? (entry.Flags & TEMPERATURE_LIMIT_MINIMUM) != 0
                                 : HasAttribute(element, L"cvn:MinimumTemperature");
    if (bMinimum) {
        // Matters only for a read; when writing, the bit is already set or this branch would not
        // be taken.
        entry.Flags |= TEMPERATURE_LIMIT_MINIMUM;
        SerializeIntAttribute(element, L"cvn:MinimumTemperature", wszURI, bWrite, entry.MinimumTemperature);
    }
    const bool bMaximum = bWrite ? (entry.Flags & TEMPERATURE_LIMIT_MAXIMUM) != 0
                                 : HasAttribute(element, L"cvn:MaximumTemperature");
    if (bMaximum) {
        entry.Flags |= TEMPERATURE_LIMIT_MAXIMUM;
        SerializeIntAttribute(element, L"cvn:MaximumTemperature", wszURI, bWrite, entry.MaximumTemperature);
    }
}

// Kept apart from the rest of the time settings because the zone goes into both XML forms, while
// synchronization and NTP go only into the full one.
void SyncZone(CXMLElement& time, bool bWrite, STimeRules& rules)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement zone = SyncGroupElement(time, L"cvn:Zone", wszURI, bWrite);
    if (!zone.IsValid())
        return;
    SerializeStringAttribute(zone, L"cvn:Name", wszURI, bWrite, rules.ZoneName);
    SerializeIntAttribute(zone, L"cvn:Minutes", wszURI, bWrite, rules.ZoneMinutes);
    SerializeBoolAttribute(zone, L"cvn:DST", wszURI, bWrite, rules.ZoneDST);
}

} // namespace

// Returns the distance and sets inside by comparing it with the rule's limit. The comparison is
// strict, so with Distance 500 a point at 499.9 is inside and one at exactly 500 is not. Enable is
// not looked at here; IsOutside does that.
double SCentralLocationRule::DistanceFrom(double latitude, double longitude, bool& inside) const
{
    SDeviceLocation centre;
    centre.Latitude = Latitude;
    centre.Longitude = Longitude;
    SDeviceLocation point;
    point.Latitude = latitude;
    point.Longitude = longitude;
    const double distance = DistanceBetweenLocations(&centre, &point);
    // A NaN distance (bad coordinates) is never inside.
    inside = distance < static_cast<double>(Distance);
    return distance;
}

// A disabled rule never reports outside. An enabled one reports outside for whatever DistanceFrom
// does not count as inside, and that includes a NaN distance, so callers that want to ignore bad
// coordinates must check them first.
bool SCentralLocationRule::IsOutside(double latitude, double longitude) const
{
    if (!Enable)
        return false;
    bool inside = false;
    DistanceFrom(latitude, longitude, inside);
    return !inside;
}

CCaptureDeviceRules::CCaptureDeviceRules()
{
    SetDefaults();
}

CCaptureDeviceRules::~CCaptureDeviceRules() = default;

CCaptureDeviceRules& CCaptureDeviceRules::operator=(const CCaptureDeviceRules& other) = default;

// Shared by the constructor and by callers that reset an existing object. A new member has to be
// set here, or a reset would leave its old value; it also needs a place in operator== and, if it
// is to be stored, in SyncXML.
void CCaptureDeviceRules::SetDefaults()
{
    DeviceID = 0;
    PhoneTextMessages = SPhoneTextMessagesRules();
    CentralLocation = SCentralLocationRule();
    MotionChannelRules.clear();
    VideoChannelRules.clear();
    AudioChannelsGrouping = AudioChannelsGroupingFixed;
    MediaStreams.OutputStreams.clear();
    MediaStreams.InputStreams.clear();
    // The threshold starts switched off, yet holds 0.3, so GetMinPartialPower hands out 0.3 while
    // returning false.
    MinPartialPowerSet = false;
    MinPartialPower = 0.3;
    TemperatureLimits.clear();
    Ports = SPortsRules();
    ForwardingRules.clear();
    Time = STimeRules();
    LocalControl = SLocalControlRules();
}

// Appends a new cvn:CaptureDeviceRules child with the full set of rules. Calling it twice on the
// same parent appends twice, as no existing child is looked for.
bool CCaptureDeviceRules::WriteXML(CXMLElement& parent)
{
    if (!parent.IsValid())
        return false;
    CXMLElement element = parent.AppendChild(L"cvn:CaptureDeviceRules", GetSystemXMLNamespaceURI());
    return SyncXML(element, true, true);
}

// Writes the same element as WriteXML but with the reduced content: local control, audio channel
// grouping, time synchronization and NTP are left out. The time zone stays in.
bool CCaptureDeviceRules::WriteDeviceRulesXML(CXMLElement& parent)
{
    if (!parent.IsValid())
        return false;
    CXMLElement element = parent.AppendChild(L"cvn:CaptureDeviceRules", GetSystemXMLNamespaceURI());
    return SyncXML(element, true, false);
}

// Takes the rules element itself, not its parent as the write methods do. Defaults are not
// restored first, so a group that is missing leaves its members as they were; call SetDefaults
// before reading into a used object. The full form is expected, so text from WriteDeviceRulesXML
// leaves the omitted groups untouched.
bool CCaptureDeviceRules::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false, true);
}

// This record carries no attached data: the result is 0 and the output pointer is not written, so
// callers must not read it.
int32_t CCaptureDeviceRules::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t CCaptureDeviceRules::GetKind()
{
    return XMLRecordCaptureDeviceRules;
}

// Walks the record once, reading or writing according to bWrite; bDeviceForm adds the groups that
// WriteDeviceRulesXML leaves out. Element and attribute names are shared by both directions, so
// renaming one affects stored XML as well. The result is false only when the element itself is
// invalid; trouble further down is not reported.
bool CCaptureDeviceRules::SyncXML(CXMLElement& element, bool bWrite, bool bDeviceForm)
{
    if (!element.IsValid())
        return false;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, DeviceID);

    // Outputs and inputs are separate lists under one common group, each with its own item name
    // and callback.
    CXMLElement streams = SyncGroupElement(element, L"cvn:MediaStreams", wszURI, bWrite);
    CXMLElement outputs = SyncGroupElement(streams, L"cvn:MediaOutputStreams", wszURI, bWrite);
    CXMLElement inputs = SyncGroupElement(streams, L"cvn:MediaInputStreams", wszURI, bWrite);
    SerializeItemList(outputs, L"cvn:MediaOutputStream", wszURI, bWrite, MediaStreams.OutputStreams,
                      SyncOutputStream);
    SerializeItemList(inputs, L"cvn:MediaInputStream", wszURI, bWrite, MediaStreams.InputStreams, SyncInputStream);

    // Each block that follows checks its group element first. When the check fails, the members of
    // that group keep their current values.
    CXMLElement ports = SyncGroupElement(element, L"cvn:Ports", wszURI, bWrite);
    if (ports.IsValid()) {
        CXMLElement wakeup = SyncGroupElement(ports, L"cvn:PortWakeup", wszURI, bWrite);
        if (wakeup.IsValid())
            SerializeIntAttribute(wakeup, L"cvn:Minutes", wszURI, bWrite, Ports.PortWakeupMinutes);
        CXMLElement modem = SyncGroupElement(ports, L"cvn:CellularModem", wszURI, bWrite);
        if (modem.IsValid())
            SerializeBoolAttribute(modem, L"cvn:Enable", wszURI, bWrite, Ports.CellularModemWakeup);
    }

    CXMLElement forwarding = SyncGroupElement(element, L"cvn:ForwardingRules", wszURI, bWrite);
    SyncForwardingRules(forwarding, bWrite, ForwardingRules);

    // These switches decide which events are announced by text message; ApplyDeviceEvent can
    // change the same fields one at a time.
    CXMLElement phone = SyncGroupElement(element, L"cvn:PhoneTextMessages", wszURI, bWrite);
    if (phone.IsValid()) {
        SPhoneTextMessagesRules& p = PhoneTextMessages;
        SerializeBoolAttribute(phone, L"cvn:SendOnContactAlarm", wszURI, bWrite, p.SendOnContactAlarm);
        SerializeBoolAttribute(phone, L"cvn:SendOnMotionDetection", wszURI, bWrite, p.SendOnMotionDetection);
        SerializeBoolAttribute(phone, L"cvn:SendOnLocationEvent", wszURI, bWrite, p.SendOnLocationEvent);
        SerializeBoolAttribute(phone, L"cvn:SendOnBatteryEvent", wszURI, bWrite, p.SendOnBatteryEvent);
        SerializeBoolAttribute(phone, L"cvn:SendOnTemperatureEvent", wszURI, bWrite, p.SendOnTemperatureEvent);
        // The attribute is plain cvn:Storage, without the SendOn prefix its neighbours have. The
        // name is part of the format and must not be aligned with them.
        SerializeBoolAttribute(phone, L"cvn:Storage", wszURI, bWrite, p.SendOnStorageEvent);
        SerializeIntAttribute(phone, L"cvn:MinimalTime", wszURI, bWrite, p.MinimalTime);
    }

    // TriggerActive is not serialized with the central location; it is run-time state, changed by
    // device events.
    CXMLElement location = SyncGroupElement(element, L"cvn:Location", wszURI, bWrite);
    CXMLElement central = SyncGroupElement(location, L"cvn:CentralLocation", wszURI, bWrite);
    if (central.IsValid()) {
        SerializeBoolAttribute(central, L"cvn:Enable", wszURI, bWrite, CentralLocation.Enable);
        // Shortest round-trip form: "%g" would move the centre by up to ~55 m.
        SerializeCoordinateAttribute(central, L"cvn:Latitude", wszURI, bWrite, CentralLocation.Latitude);
        SerializeCoordinateAttribute(central, L"cvn:Longitude", wszURI, bWrite, CentralLocation.Longitude);
        SerializeIntAttribute(central, L"cvn:Distance", wszURI, bWrite, CentralLocation.Distance);
    }

    // Motion and video rules are stored as two separate lists, so a read can give them different
    // lengths. That is why MotionRule and VideoRule each check against their own vector.
    CXMLElement motion = SyncGroupElement(element, L"cvn:MotionDetection", wszURI, bWrite);
    CXMLElement motionList = SyncGroupElement(motion, L"cvn:VMDChParamsVec", wszURI, bWrite);
    SerializeItemList(motionList, L"cvn:VMDChParams", wszURI, bWrite, MotionChannelRules, SyncMotionRule);

    CXMLElement video = SyncGroupElement(element, L"cvn:VideoChannelRules", wszURI, bWrite);
    CXMLElement videoList = SyncGroupElement(video, L"cvn:VideoChannels", wszURI, bWrite);
    SerializeItemList(videoList, L"cvn:VideoChannel", wszURI, bWrite, VideoChannelRules, SyncVideoRule);

    CXMLElement battery = SyncGroupElement(element, L"cvn:Battery", wszURI, bWrite);
    if (battery.IsValid()) {
        if (bWrite) {
            if (MinPartialPowerSet)
                SerializeDoubleAttribute(battery, L"cvn:MinPartialPower", wszURI, true, MinPartialPower);
        } else {
            // Plain assignment, so a battery group without the attribute switches the threshold
            // off. The stored MinPartialPower is left alone in that case.
            MinPartialPowerSet = HasAttribute(battery, L"cvn:MinPartialPower");
            if (MinPartialPowerSet)
                SerializeDoubleAttribute(battery, L"cvn:MinPartialPower", wszURI, false, MinPartialPower);
        }
    }

    CXMLElement temperatures = SyncGroupElement(element, L"cvn:TemperatureLimits", wszURI, bWrite);
    SerializeItemList(temperatures, L"cvn:TemperatureLimitsEntry", wszURI, bWrite, TemperatureLimits,
                      SyncTemperatureLimits);

    if (bDeviceForm) {
        CXMLElement local = SyncGroupElement(element, L"cvn:LocalControl", wszURI, bWrite);
        if (local.IsValid()) {
            // Enable must be serialized before the test below: on a read, that test relies on the
            // value just taken from the XML. When local control is off, the mode is neither
            // written nor read and keeps its current value.
            SerializeBoolAttribute(local, L"cvn:Enable", wszURI, bWrite, LocalControl.Enable);
            if (LocalControl.Enable)
                SerializeEnumAttribute(local, L"cvn:InitialOperationMode", wszURI, bWrite,
                                       LocalControl.InitialOperationMode, g_aInitialOperationModeNames,
                                       g_nInitialOperationModeNames);
        }
        CXMLElement audio = SyncGroupElement(element, L"cvn:AudioChannelRules", wszURI, bWrite);
        if (audio.IsValid())
            SerializeEnumAttribute(audio, L"cvn:AudioChannelsGrouping", wszURI, bWrite, AudioChannelsGrouping,
                                   g_aAudioChannelsGroupingNames, g_nAudioChannelsGroupingNames);
    }

    CXMLElement time = SyncGroupElement(element, L"cvn:Time", wszURI, bWrite);
    if (time.IsValid()) {
        // Only the full form carries the clock source settings; the reduced form goes straight to
        // the zone.
        if (bDeviceForm) {
            CXMLElement sync = SyncGroupElement(time, L"cvn:Synchronization", wszURI, bWrite);
            if (sync.IsValid()) {
                // Two different settings share the name cvn:NTP. This attribute selects NTP as a
                // synchronization source, while the cvn:NTP element below holds the NTP switch and
                // server address.
                SerializeBoolAttribute(sync, L"cvn:NTP", wszURI, bWrite, Time.SynchronizationNTP);
                CXMLElement byLocation = SyncGroupElement(sync, L"cvn:Location", wszURI, bWrite);
                if (byLocation.IsValid())
                    SerializeBoolAttribute(byLocation, L"cvn:Enable", wszURI, bWrite, Time.SynchronizationLocation);
            }
            CXMLElement ntp = SyncGroupElement(time, L"cvn:NTP", wszURI, bWrite);
            if (ntp.IsValid()) {
                SerializeBoolAttribute(ntp, L"cvn:Enable", wszURI, bWrite, Time.NTPEnable);
                SerializeStringAttribute(ntp, L"cvn:ServerAddress", wszURI, bWrite, Time.NTPServerAddress);
            }
        }
        SyncZone(time, bWrite, Time);
    }
    return true;
}

// Patches a single setting from an event. The result says whether the event type is known here,
// not whether anything changed: an event with a bad stream index or an unknown sensor name still
// returns true, because the setters' results are dropped.
bool CCaptureDeviceRules::ApplyDeviceEvent(const SCaptureDeviceEvent& event)
{
    const int64_t value = event.m_llValue;
    const int32_t value32 = Value32(value);
    // Tests the full 64-bit value, so a number whose low 32 bits are all zero still counts as
    // true.
    const bool flag = value != 0;
    switch (event.m_eType) {
    // The one event here that takes its number from m_dRealValue instead of m_llValue, because the
    // threshold is a fraction.
    case CaptureDeviceEventMinimalPartialBatteryPowerChange:
        MinPartialPower = event.m_dRealValue;
        MinPartialPowerSet = true;
        return true;
    case CaptureDeviceEventMinimalPartialBatteryPowerDisabled:
        MinPartialPowerSet = false;
        return true;
    // Clears TriggerActive as well, so that a rule that has been switched off is not left marked
    // as triggered. The centre and distance are kept.
    case CaptureDeviceEventDistanceTriggerDisabled:
        CentralLocation.Enable = false;
        CentralLocation.TriggerActive = false;
        return true;
    case CaptureDeviceEventDistanceTriggerActive:
        CentralLocation.TriggerActive = flag;
        return true;
    // Later streams move down by one, so the index in a following event has to refer to the list
    // after this removal.
    case CaptureDeviceEventMediaOutputStreamRemoved:
        RemoveMediaOutputStream(event.m_iIndex);
        return true;
    case CaptureDeviceEventMediaOutputStreamsRemoved:
        MediaStreams.OutputStreams.clear();
        return true;
    // The false means that events adjust sensors already listed and do not create entries for new
    // names.
    case CaptureDeviceEventMinimalTemperatureChange:
        SetMinimumTemperature(event.m_name, value32, false);
        return true;
    case CaptureDeviceEventMinimalTemperatureRemoved:
        ClearMinimumTemperature(event.m_name);
        return true;
    case CaptureDeviceEventMaximalTemperatureChange:
        SetMaximumTemperature(event.m_name, value32, false);
        return true;
    case CaptureDeviceEventMaximalTemperatureRemoved:
        ClearMaximumTemperature(event.m_name);
        return true;
    case CaptureDeviceEventTextPhoneMinimalTime:
        PhoneTextMessages.MinimalTime = value32;
        return true;
    case CaptureDeviceEventTextPhoneOnContactAlarm:
        PhoneTextMessages.SendOnContactAlarm = flag;
        return true;
    case CaptureDeviceEventTextPhoneOnMotionDetection:
        PhoneTextMessages.SendOnMotionDetection = flag;
        return true;
    case CaptureDeviceEventTextPhoneOnLocationEvent:
        PhoneTextMessages.SendOnLocationEvent = flag;
        return true;
    case CaptureDeviceEventTextPhoneOnLowBattery:
        PhoneTextMessages.SendOnBatteryEvent = flag;
        return true;
    case CaptureDeviceEventTextPhoneOnBadTemperature:
        PhoneTextMessages.SendOnTemperatureEvent = flag;
        return true;
    case CaptureDeviceEventTextPhoneOnStorageEvent:
        PhoneTextMessages.SendOnStorageEvent = flag;
        return true;
    case CaptureDeviceEventVideoFrameRotationChange:
        SetVideoChannelRotation(event.m_iIndex, value32);
        return true;
    // A negative value switches the threshold off and zero or more sets it: -1 clears the flag, 40
    // stores 40, and 0 is a real threshold. The sign is taken from the full 64-bit value, before
    // the cut to 32 bits.
    case CaptureDeviceEventVMDSpacialThresholdChange:
        SetMotionSpacialThreshold(event.m_iIndex, value >= 0, value32);
        return true;
    case CaptureDeviceEventVMDLightThresholdChange:
        SetMotionLightThreshold(event.m_iIndex, value >= 0, value32);
        return true;
    default:
        return false;
    }
}

// Fills value even when the threshold is off, so the return value decides whether it applies.
bool CCaptureDeviceRules::GetMinPartialPower(double& value) const
{
    value = MinPartialPower;
    return MinPartialPowerSet;
}

void CCaptureDeviceRules::SetMinPartialPower(double value)
{
    MinPartialPower = value;
    MinPartialPowerSet = true;
}

// On a bad index the caller's rule is left as it was; otherwise address, port number and protocol
// are copied one by one.
bool CCaptureDeviceRules::GetForwardingRule(int32_t i, SNetworkAddress& rule) const
{
    if (!IsValidIndex(i, ForwardingRules.size()))
        return false;
    const SNetworkAddress& source = ForwardingRules[static_cast<size_t>(i)];
    rule.Address = source.Address;
    rule.PortNumber = source.PortNumber;
    rule.Protocol = source.Protocol;
    return true;
}

bool CCaptureDeviceRules::GetMediaOutputStream(int32_t i, bool& enable, std::wstring& name, std::wstring& address,
                                               std::wstring& userName, std::wstring& password, int32_t& videoChannel,
                                               int32_t& audioChannel, ETransportProtocol& transportProtocol) const
{
    if (!IsValidIndex(i, MediaStreams.OutputStreams.size()))
        return false;
    const SMediaOutputStream& s = MediaStreams.OutputStreams[static_cast<size_t>(i)];
    enable = s.Enable;
    name = s.Name;
    address = s.Address;
    userName = s.UserName;
    password = s.Password;
    videoChannel = s.VideoChannel;
    audioChannel = s.AudioChannel;
    transportProtocol = s.TransportProtocol;
    return true;
}

// Overwrites an entry or appends one, but never leaves a gap. With two streams, indexes 0 and 1
// overwrite, 2 appends a third, and 3 or -1 is refused.
bool CCaptureDeviceRules::SetMediaOutputStream(int32_t i, bool enable, const std::wstring& name,
                                               const std::wstring& address, const std::wstring& userName,
                                               const std::wstring& password, int32_t videoChannel,
                                               int32_t audioChannel, ETransportProtocol transportProtocol)
{
    std::vector<SMediaOutputStream>& list = MediaStreams.OutputStreams;
    if (i < 0 || static_cast<size_t>(i) > list.size())
        return false;
    if (static_cast<size_t>(i) == list.size())
        list.emplace_back();
    // Taken only after the possible append, since growing the vector may move its elements and
    // leave an earlier reference dangling.
    SMediaOutputStream& s = list[static_cast<size_t>(i)];
    s.Enable = enable;
    s.Name = name;
    s.Address = address;
    s.UserName = userName;
    s.Password = password;
    s.VideoChannel = videoChannel;
    s.AudioChannel = audioChannel;
    s.TransportProtocol = transportProtocol;
    return true;
}

// Erasing shifts the entries behind it down by one. To remove several by index, go from the
// highest to the lowest.
bool CCaptureDeviceRules::RemoveMediaOutputStream(int32_t i)
{
    std::vector<SMediaOutputStream>& list = MediaStreams.OutputStreams;
    if (!IsValidIndex(i, list.size()))
        return false;
    list.erase(list.begin() + i);
    return true;
}

bool CCaptureDeviceRules::GetMediaInputStream(int32_t i, bool& enable, std::wstring& name, std::wstring& address,
                                              std::wstring& userName, std::wstring& password) const
{
    if (!IsValidIndex(i, MediaStreams.InputStreams.size()))
        return false;
    const SMediaInputStream& s = MediaStreams.InputStreams[static_cast<size_t>(i)];
    enable = s.Enable;
    name = s.Name;
    address = s.Address;
    userName = s.UserName;
    password = s.Password;
    return true;
}

// Follows the same overwrite-or-append rule as SetMediaOutputStream. The video and audio actions
// are not parameters: an existing stream keeps its own, and an appended one starts with the
// defaults of its type.
bool CCaptureDeviceRules::SetMediaInputStream(int32_t i, bool enable, const std::wstring& name,
                                              const std::wstring& address, const std::wstring& userName,
                                              const std::wstring& password)
{
    std::vector<SMediaInputStream>& list = MediaStreams.InputStreams;
    if (i < 0 || static_cast<size_t>(i) > list.size())
        return false;
    if (static_cast<size_t>(i) == list.size())
        list.emplace_back();
    SMediaInputStream& s = list[static_cast<size_t>(i)];
    s.Enable = enable;
    s.Name = name;
    s.Address = address;
    s.UserName = userName;
    s.Password = password;
    return true;
}

bool CCaptureDeviceRules::RemoveMediaInputStream(int32_t i)
{
    std::vector<SMediaInputStream>& list = MediaStreams.InputStreams;
    if (!IsValidIndex(i, list.size()))
        return false;
    list.erase(list.begin() + i);
    return true;
}

bool CCaptureDeviceRules::IsMediaInputStreamEnabled(int32_t i) const
{
    // The index check must come first; the short circuit keeps a bad index from reaching the
    // vector.
    return IsValidIndex(i, MediaStreams.InputStreams.size()) && MediaStreams.InputStreams[static_cast<size_t>(i)].Enable;
}

// IsMediaInputStreamEnabled also covers the bounds check, so the element access is valid whenever
// it is reached. A missing stream, a disabled one and one set to Disable all give the same answer.
EProcessingAction CCaptureDeviceRules::GetMediaInputVideoAction(int32_t i) const
{
    return IsMediaInputStreamEnabled(i) ? MediaStreams.InputStreams[static_cast<size_t>(i)].VideoAction
                                        : ProcessingActionDisable;
}

EProcessingAction CCaptureDeviceRules::GetMediaInputAudioAction(int32_t i) const
{
    return IsMediaInputStreamEnabled(i) ? MediaStreams.InputStreams[static_cast<size_t>(i)].AudioAction
                                        : ProcessingActionDisable;
}

int32_t CCaptureDeviceRules::CountEnabledMediaInputStreams() const
{
    int32_t count = 0;
    for (const SMediaInputStream& s : MediaStreams.InputStreams)
        if (s.Enable)
            ++count;
    return count;
}

// Single place for the motion index check; a bad index gives nullptr, which callers must test. The
// pointer refers into the vector, so do not keep it across ResizeChannelRules, SetDefaults, a read
// or an assignment.
SMotionDetectionChannelRule* CCaptureDeviceRules::MotionRule(int32_t i)
{
    return IsValidIndex(i, MotionChannelRules.size()) ? &MotionChannelRules[static_cast<size_t>(i)] : nullptr;
}

const SMotionDetectionChannelRule* CCaptureDeviceRules::MotionRule(int32_t i) const
{
    return IsValidIndex(i, MotionChannelRules.size()) ? &MotionChannelRules[static_cast<size_t>(i)] : nullptr;
}

// Counterpart of MotionRule for the video list, with the same limits on how long the pointer may
// be kept.
SVideoChannelRule* CCaptureDeviceRules::VideoRule(int32_t i)
{
    return IsValidIndex(i, VideoChannelRules.size()) ? &VideoChannelRules[static_cast<size_t>(i)] : nullptr;
}

const SVideoChannelRule* CCaptureDeviceRules::VideoRule(int32_t i) const
{
    return IsValidIndex(i, VideoChannelRules.size()) ? &VideoChannelRules[static_cast<size_t>(i)] : nullptr;
}

// Sets or switches off the detection rectangle. Switching off ignores the coordinates and keeps
// the old rectangle stored. A refused rectangle changes nothing, so an earlier zone stays in
// force.
bool CCaptureDeviceRules::SetMotionRectZone(int32_t i, bool enable, int32_t xStart, int32_t xEnd, int32_t yStart,
                                            int32_t yEnd)
{
    SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr)
        return false;
    if (!enable) {
        rule->Flags &= ~MOTION_RULE_RECT_ZONE;
        return true;
    }
    // Coordinates run from 0 to 10000 on both axes, and each end must lie beyond its start. 0 to
    // 10000 is accepted as the full span, while 5000 to 5000 is refused as empty. Checking xEnd
    // and yEnd from above is enough, since the starts are smaller.
    if (xStart < 0 || yStart < 0 || xEnd > 10000 || yEnd > 10000 || xStart >= xEnd || yStart >= yEnd)
        return false;
    rule->RectZone = SRectZone{xStart, xEnd, yStart, yEnd};
    rule->Flags |= MOTION_RULE_RECT_ZONE;
    return true;
}

// False covers both a bad index and a zone that is off; the output arguments are not touched in
// either case.
bool CCaptureDeviceRules::GetMotionRectZone(int32_t i, int32_t& xStart, int32_t& xEnd, int32_t& yStart,
                                            int32_t& yEnd) const
{
    const SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr || (rule->Flags & MOTION_RULE_RECT_ZONE) == 0)
        return false;
    xStart = rule->RectZone.XStart;
    xEnd = rule->RectZone.XEnd;
    yStart = rule->RectZone.YStart;
    yEnd = rule->RectZone.YEnd;
    return true;
}

// With enable false, value is ignored and the stored threshold stays, hidden by the cleared flag.
// The number is not range-checked here.
bool CCaptureDeviceRules::SetMotionSpacialThreshold(int32_t i, bool enable, int32_t value)
{
    SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr)
        return false;
    if (enable) {
        rule->MotionSpacialThreshold = value;
        rule->Flags |= MOTION_RULE_SPACIAL_THRESHOLD;
    } else {
        rule->Flags &= ~MOTION_RULE_SPACIAL_THRESHOLD;
    }
    return true;
}

bool CCaptureDeviceRules::SetMotionLightThreshold(int32_t i, bool enable, int32_t value)
{
    SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr)
        return false;
    if (enable) {
        rule->MotionLightThreshold = value;
        rule->Flags |= MOTION_RULE_LIGHT_THRESHOLD;
    } else {
        rule->Flags &= ~MOTION_RULE_LIGHT_THRESHOLD;
    }
    return true;
}

bool CCaptureDeviceRules::GetMotionSpacialThreshold(int32_t i, int32_t& value) const
{
    const SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr || (rule->Flags & MOTION_RULE_SPACIAL_THRESHOLD) == 0)
        return false;
    value = rule->MotionSpacialThreshold;
    return true;
}

bool CCaptureDeviceRules::GetMotionLightThreshold(int32_t i, int32_t& value) const
{
    const SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr || (rule->Flags & MOTION_RULE_LIGHT_THRESHOLD) == 0)
        return false;
    value = rule->MotionLightThreshold;
    return true;
}

// A negative index is accepted and means no port, in which case SyncMotionRule writes no port
// element.
bool CCaptureDeviceRules::SetMotionOutputPort(int32_t i, int32_t index, int32_t detectionValue)
{
    SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr)
        return false;
    rule->OutputPort = SMotionOutputPort{index, detectionValue};
    return true;
}

// Succeeds for every existing channel, even one without a port, so the caller has to look at the
// sign of index.
bool CCaptureDeviceRules::GetMotionOutputPort(int32_t i, int32_t& index, int32_t& detectionValue) const
{
    const SMotionDetectionChannelRule* rule = MotionRule(i);
    if (rule == nullptr)
        return false;
    index = rule->OutputPort.Index;
    detectionValue = rule->OutputPort.DetectionValue;
    return true;
}

// Gives both per-channel lists the same length, treating a negative count as 0. Channels below the
// new size keep their rules, those above are dropped, and added ones get default rules. Call it
// before the per-channel setters, as they refuse channels that do not exist yet.
void CCaptureDeviceRules::ResizeChannelRules(int32_t n)
{
    const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
    MotionChannelRules.resize(size);
    VideoChannelRules.resize(size);
}

bool CCaptureDeviceRules::SetVideoChannelCameraPower(int32_t i, int32_t portIndex, int32_t value)
{
    SVideoChannelRule* rule = VideoRule(i);
    if (rule == nullptr)
        return false;
    // A negative port index is the request to switch camera power control off; the earlier port
    // and value stay stored behind the cleared flag.
    if (portIndex < 0) {
        rule->Flags &= ~VIDEO_RULE_CAMERA_POWER;
        return true;
    }
    rule->CameraPowerPortIndex = portIndex;
    rule->PowerOnPortValue = value;
    rule->Flags |= VIDEO_RULE_CAMERA_POWER;
    return true;
}

bool CCaptureDeviceRules::GetVideoChannelCameraPower(int32_t i, int32_t& portIndex, int32_t& value) const
{
    const SVideoChannelRule* rule = VideoRule(i);
    if (rule == nullptr || (rule->Flags & VIDEO_RULE_CAMERA_POWER) == 0) {
        // Unlike the motion getters, this one resets its outputs on failure. The -1 matches what
        // the setter takes as off, so the result can be passed straight back to it.
        portIndex = -1;
        value = 0;
        return false;
    }
    portIndex = rule->CameraPowerPortIndex;
    value = rule->PowerOnPortValue;
    return true;
}

bool CCaptureDeviceRules::SetVideoChannelRotation(int32_t i, int32_t value)
{
    SVideoChannelRule* rule = VideoRule(i);
    if (rule == nullptr)
        return false;
    rule->Rotation = value;
    return true;
}

// Returns -1 for a channel that does not exist, which keeps it apart from 0, an existing channel
// without rotation.
int32_t CCaptureDeviceRules::GetVideoChannelRotation(int32_t i) const
{
    const SVideoChannelRule* rule = VideoRule(i);
    return rule == nullptr ? -1 : rule->Rotation;
}

bool CCaptureDeviceRules::HasVideoRotation() const
{
    for (const SVideoChannelRule& rule : VideoChannelRules)
        if (rule.Rotation != 0)
            return true;
    return false;
}

void CCaptureDeviceRules::ClearVideoRotations()
{
    for (SVideoChannelRule& rule : VideoChannelRules)
        rule.Rotation = 0;
}

// Compares names exactly, including case, and returns the first match, so a second entry with the
// same name would never be reached. The pointer refers into the vector and must not be kept across
// an append.
STemperatureLimitsEntry* CCaptureDeviceRules::FindTemperatureLimits(const std::wstring& sensor)
{
    for (STemperatureLimitsEntry& entry : TemperatureLimits)
        if (entry.Name == sensor)
            return &entry;
    return nullptr;
}

const STemperatureLimitsEntry* CCaptureDeviceRules::FindTemperatureLimits(const std::wstring& sensor) const
{
    for (const STemperatureLimitsEntry& entry : TemperatureLimits)
        if (entry.Name == sensor)
            return &entry;
    return nullptr;
}

bool CCaptureDeviceRules::GetMinimumTemperature(const std::wstring& sensor, int32_t& value) const
{
    const STemperatureLimitsEntry* entry = FindTemperatureLimits(sensor);
    if (entry == nullptr || (entry->Flags & TEMPERATURE_LIMIT_MINIMUM) == 0)
        return false;
    value = entry->MinimumTemperature;
    return true;
}

bool CCaptureDeviceRules::GetMaximumTemperature(const std::wstring& sensor, int32_t& value) const
{
    const STemperatureLimitsEntry* entry = FindTemperatureLimits(sensor);
    if (entry == nullptr || (entry->Flags & TEMPERATURE_LIMIT_MAXIMUM) == 0)
        return false;
    value = entry->MaximumTemperature;
    return true;
}

// Common part of the minimum and maximum setters; bit picks the field as well as the flag, and any
// value other than TEMPERATURE_LIMIT_MINIMUM means the maximum. True means something changed. With
// an active minimum of 5, setting 5 gives false and setting 7 gives true. False also stands for an
// unknown sensor when addIfMissing is off.
bool CCaptureDeviceRules::SetTemperatureLimit(const std::wstring& sensor, int32_t value, bool addIfMissing,
                                              uint32_t bit)
{
    STemperatureLimitsEntry* entry = FindTemperatureLimits(sensor);
    if (entry == nullptr) {
        if (!addIfMissing)
            return false;
        TemperatureLimits.emplace_back();
        entry = &TemperatureLimits.back();
        entry->Name = sensor;
    } else if ((entry->Flags & bit) != 0) {
        const int32_t current =
            bit == TEMPERATURE_LIMIT_MINIMUM ? entry->MinimumTemperature : entry->MaximumTemperature;
        if (current == value)
            return false;
    }
    (bit == TEMPERATURE_LIMIT_MINIMUM ? entry->MinimumTemperature : entry->MaximumTemperature) = value;
    entry->Flags |= bit;
    return true;
}

bool CCaptureDeviceRules::SetMinimumTemperature(const std::wstring& sensor, int32_t value, bool addIfMissing)
{
    return SetTemperatureLimit(sensor, value, addIfMissing, TEMPERATURE_LIMIT_MINIMUM);
}

bool CCaptureDeviceRules::SetMaximumTemperature(const std::wstring& sensor, int32_t value, bool addIfMissing)
{
    return SetTemperatureLimit(sensor, value, addIfMissing, TEMPERATURE_LIMIT_MAXIMUM);
}

// Clears only the flag; the entry stays in the list with its old number, even if no limit is left.
// True means the sensor was found, not that a limit had been active.
bool CCaptureDeviceRules::ClearTemperatureLimit(const std::wstring& sensor, uint32_t bit)
{
    STemperatureLimitsEntry* entry = FindTemperatureLimits(sensor);
    if (entry == nullptr)
        return false;
    entry->Flags &= ~bit;
    return true;
}

bool CCaptureDeviceRules::ClearMinimumTemperature(const std::wstring& sensor)
{
    return ClearTemperatureLimit(sensor, TEMPERATURE_LIMIT_MINIMUM);
}

bool CCaptureDeviceRules::ClearMaximumTemperature(const std::wstring& sensor)
{
    return ClearTemperatureLimit(sensor, TEMPERATURE_LIMIT_MAXIMUM);
}

// Compares stored values, including those that are switched off: after a threshold of 0.5 has been
// set and then disabled, the object differs from a default one holding 0.3. A NaN in
// MinPartialPower makes an object unequal even to itself.
bool CCaptureDeviceRules::operator==(const CCaptureDeviceRules& other) const
{
    return DeviceID == other.DeviceID && PhoneTextMessages == other.PhoneTextMessages &&
           CentralLocation == other.CentralLocation && MotionChannelRules == other.MotionChannelRules &&
           VideoChannelRules == other.VideoChannelRules && AudioChannelsGrouping == other.AudioChannelsGrouping &&
           MediaStreams == other.MediaStreams && MinPartialPowerSet == other.MinPartialPowerSet &&
           MinPartialPower == other.MinPartialPower && TemperatureLimits == other.TemperatureLimits &&
           Ports == other.Ports && ForwardingRules == other.ForwardingRules && Time == other.Time &&
           LocalControl == other.LocalControl;
}
