/*
 * Moves the status record of a capture device to and from XML. WriteXML and ReadXML both end in
 * Sync, where bWrite picks the direction, so one sequence of calls defines the format for writing
 * and reading alike. Sync handles the device's own fields and passes each list on with a helper
 * that handles a single item; those helpers nest for channels, encoders and pan-tilt engines.
 * Reset gives the starting values and also serves the constructor. ReadXML does not call it, so a
 * record reused for another device should be reset first.
 */
#include "records/device/CaptureDeviceStatus.h"

#include "core/TraceScope.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// One text per cvn:Control item, in its cvn:Value attribute.
void SyncControlValue(CXMLElement& item, bool bWrite, std::wstring& value)
{
    SerializeStringAttribute(item, L"cvn:Value", GetSystemXMLNamespaceURI(), bWrite, value);
}

// A control list whose container is written only when the list has entries
// and always looked for on reading.
void SyncOptionalControls(CXMLElement& element, const wchar_t* wszContainer, bool bWrite, std::vector<std::wstring>& controls)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Stays an empty handle until one of the three branches below assigns it.
    CXMLElement container;
    if (!bWrite)
        container = element.FindChild(wszContainer);
    else if (!controls.empty())
        container = element.FindOrCreateChild(wszContainer, wszURI, true);
    else {
        // Writing into an element that already has one: its items go.
        container = element.FindChild(wszContainer);
    }
    // Runs in all three cases. When an empty list is written, the container is one left by an
    // earlier write, if there is one, and this call removes its old items; without it, dropped
    // controls would stay in the element.
    SerializeItemList(container, L"cvn:Control", wszURI, bWrite, controls, SyncControlValue);
}

// Serves input and output ports alike; the caller's container and item names tell the two apart.
void SyncPort(CXMLElement& item, bool bWrite, SPortStatus& port)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, port.Name);
    SerializeIntAttribute(item, L"cvn:Value", wszURI, bWrite, port.Value);
}

// Handles the part that video channels, audio channels and serial ports have in common, and places
// it directly under the item. The callers then add their own children beside it, so their names
// must not clash with the ones used here.
void SyncChannelPart(CXMLElement& item, bool bWrite, SChannelStatus& channel)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringChild(item, L"cvn:Name", wszURI, bWrite, channel.Name);
    SerializeBoolChild(item, L"cvn:Streaming", wszURI, bWrite, channel.Streaming);
    SerializeBoolChild(item, L"cvn:Enable", wszURI, bWrite, channel.Enable);
    SerializeBoolChild(item, L"cvn:Variable", wszURI, bWrite, channel.Variable);
    SyncOptionalControls(item, L"cvn:Controls", bWrite, channel.Controls);
}

// Runs twice for each video channel, with the same child names both times. The two calls therefore
// need different parent elements, or the broadcast and recording values would land in the same
// children.
void SyncEncoderPart(CXMLElement& element, bool bWrite, SVideoEncoderStatus& encoder)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // The size is one child with two attributes: a picture of 1280 by 720 gives cvn:Width 1280 and
    // cvn:Height 720 on a single cvn:ImageSize.
    CXMLElement size = SyncGroupElement(element, L"cvn:ImageSize", wszURI, bWrite);
    SerializeIntAttribute(size, L"cvn:Width", wszURI, bWrite, encoder.Width);
    SerializeIntAttribute(size, L"cvn:Height", wszURI, bWrite, encoder.Height);
    SerializeIntChild(element, L"cvn:Bitrate", wszURI, bWrite, encoder.Bitrate);
    SerializeIntChild(element, L"cvn:RequestedBitrate", wszURI, bWrite, encoder.RequestedBitrate);
    SerializeIntChild(element, L"cvn:FrameRate", wszURI, bWrite, encoder.FrameRate);
    // Spelled with a small r, unlike cvn:FrameRate and cvn:MaxVideoFrameRate. XML names are
    // case-sensitive, so evening out the spelling would keep this value from being found in
    // records already written.
    SerializeIntChild(element, L"cvn:RequestedFramerate", wszURI, bWrite, encoder.RequestedFramerate);
    SerializeIntChild(element, L"cvn:MaxVideoFrameRate", wszURI, bWrite, encoder.MaxVideoFrameRate);
    // Uses the same codec table as the audio channels, so a change to a row affects both.
    SerializeEnumChild(element, L"cvn:CompressionAlgorithm", wszURI, bWrite, encoder.CompressionAlgorithm, g_aCodecNames,
                       g_nCodecRows);
    SyncOptionalControls(element, L"cvn:EncoderControls", bWrite, encoder.EncoderControls);
}

void SyncVideoChannel(CXMLElement& item, bool bWrite, SVideoChannelStatus& channel)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SyncChannelPart(item, bWrite, channel);
    // The broadcast encoder has no group of its own; its values sit directly under the channel
    // item.
    SyncEncoderPart(item, bWrite, channel.BroadcastEncoder);
    // This extra level keeps the recording encoder's values apart from the broadcast ones just
    // handled, for example its cvn:Bitrate from the channel's.
    CXMLElement recording = SyncGroupElement(item, L"cvn:RecordingParameters", wszURI, bWrite);
    SyncEncoderPart(recording, bWrite, channel.RecordingEncoder);
    SerializeBoolChild(item, L"cvn:Deinterlace", wszURI, bWrite, channel.Deinterlace);
    SerializeBoolChild(item, L"cvn:DisplayFrameText", wszURI, bWrite, channel.DisplayFrameText);
    SerializeBoolChild(item, L"cvn:DetectMotion", wszURI, bWrite, channel.DetectMotion);
    SerializeBoolChild(item, L"cvn:MotionDetected", wszURI, bWrite, channel.MotionDetected);
    SerializeIntChild(item, L"cvn:AudioChannel", wszURI, bWrite, channel.AudioChannel);
    SerializeBoolChild(item, L"cvn:SyncFrames", wszURI, bWrite, channel.SyncFrames);
    SerializeBoolChild(item, L"cvn:UseSingleEncoder", wszURI, bWrite, channel.UseSingleEncoder);
    SerializeBoolChild(item, L"cvn:WriteLocation", wszURI, bWrite, channel.WriteLocation);
    // An attribute of the channel item, unlike the children above, so its place after them has no
    // effect on the order of the child elements.
    SerializeEnumAttribute(item, L"cvn:SignalState", wszURI, bWrite, channel.SignalState, g_aSignalStateNames,
                           g_nSignalStateNames);
}

// Used for both cvn:AudioChannels and cvn:AudioOutChannels. The items have the same name in both,
// and only the container shows the direction.
void SyncAudioChannel(CXMLElement& item, bool bWrite, SAudioChannelStatus& channel)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SyncChannelPart(item, bWrite, channel);
    SerializeIntChild(item, L"cvn:Bitrate", wszURI, bWrite, channel.Bitrate);
    SerializeIntChild(item, L"cvn:RequestedBitrate", wszURI, bWrite, channel.RequestedBitrate);
    SerializeIntChild(item, L"cvn:SampleRate", wszURI, bWrite, channel.SampleRate);
    SerializeIntChild(item, L"cvn:RequestedSampleRate", wszURI, bWrite, channel.RequestedSampleRate);
    SerializeIntChild(item, L"cvn:EncodedSampleRate", wszURI, bWrite, channel.EncodedSampleRate);
    SerializeIntChild(item, L"cvn:NumberOfChannels", wszURI, bWrite, channel.NumberOfChannels);
    SerializeIntChild(item, L"cvn:ChannelSampleSize", wszURI, bWrite, channel.ChannelSampleSize);
    SerializeBoolChild(item, L"cvn:FilterNoise", wszURI, bWrite, channel.FilterNoise);
    SerializeBoolChild(item, L"cvn:EnableParallelInOut", wszURI, bWrite, channel.EnableParallelInOut);
    SerializeEnumChild(item, L"cvn:CompressionAlgorithm", wszURI, bWrite, channel.CompressionAlgorithm, g_aCodecNames,
                       g_nCodecRows);
}

void SyncSerialPort(CXMLElement& item, bool bWrite, SSerialPortStatus& port)
{
    SyncChannelPart(item, bWrite, port);
    SerializeIntChild(item, L"cvn:BaudRate", GetSystemXMLNamespaceURI(), bWrite, port.BaudRate);
}

void SyncPtzLocation(CXMLElement& item, bool bWrite, std::wstring& name)
{
    SerializeStringAttribute(item, L"cvn:Name", GetSystemXMLNamespaceURI(), bWrite, name);
}

// A preset carries its own number next to its name, whereas a location above is a name alone and
// is otherwise known only by its place in the list.
void SyncPtzPreset(CXMLElement& item, bool bWrite, SPtzPreset& preset)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(item, L"cvn:Number", wszURI, bWrite, preset.Number);
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, preset.Name);
}

void SyncPtzEngineStatus(CXMLElement& item, bool bWrite, SPtzEngineStatus& engine)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, engine.Name);
    // Locations and presets each get a container that differs from its item name only by the final
    // s; swapping the two names would break the lookup on reading.
    CXMLElement locations = SyncGroupElement(item, L"cvn:PtzLocations", wszURI, bWrite);
    SerializeItemList(locations, L"cvn:PtzLocation", wszURI, bWrite, engine.PtzLocations, SyncPtzLocation);
    CXMLElement presets = SyncGroupElement(item, L"cvn:PtzPresets", wszURI, bWrite);
    SerializeItemList(presets, L"cvn:PtzPreset", wszURI, bWrite, engine.PtzPresets, SyncPtzPreset);
    // Index and Time belong together as attributes of one element, separate from the list of
    // locations.
    CXMLElement location = SyncGroupElement(item, L"cvn:DefaultLocation", wszURI, bWrite);
    SerializeIntAttribute(location, L"cvn:Index", wszURI, bWrite, engine.DefaultLocationIndex);
    SerializeIntAttribute(location, L"cvn:Time", wszURI, bWrite, engine.DefaultLocationTime);
}

void SyncPhoneEntry(CXMLElement& item, bool bWrite, SPhoneEntry& entry)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, entry.Name);
    SerializeStringAttribute(item, L"cvn:PhoneNumber", wszURI, bWrite, entry.PhoneNumber);
    SerializeBoolAttribute(item, L"cvn:SendImage", wszURI, bWrite, entry.SendImage);
}

} // namespace

CCaptureDeviceStatus::CCaptureDeviceStatus()
{
    // A new record thus starts with the same values as a reused one after a reset.
    Reset();
}

// Gives a starting value to each field that Sync transfers. A field added to Sync needs a line
// here too, or a reused record could keep the value of its previous device.
void CCaptureDeviceStatus::Reset()
{
    DeviceID = 0;
    Name.clear();
    InputPorts.clear();
    OutputPorts.clear();
    IMEI.clear();
    RestartPeriod = 0;
    CanSleep = false;
    PortWakeup = false;
    VideoChannels.clear();
    DefaultChannel = 0;
    AudioChannels.clear();
    AudioDefaultChannel = 0;
    AudioOutChannels.clear();
    SerialPorts.clear();
    HasRecordableStorage = false;
    Recordings.Clear();
    PtzEngines.clear();
    // The one number here that does not start at 0.
    MaxPacketSize = 1000;
    GPSActive = false;
    PhoneTextActive = false;
    PhoneTextEnable = false;
    PhoneText.clear();
    PhoneEntries.clear();
    Technology.clear();
    ProviderName.clear();
    // A reused record must not show the previous device's controls.
    Controls.clear();
}

// Appends a new element on each call and does not look for an existing one, so writing twice under
// the same parent leaves two status elements. It returns false, with nothing transferred, when the
// element cannot be added.
bool CCaptureDeviceStatus::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:CaptureDeviceStatus", GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    // The result is not needed: Sync reports only whether the element is valid, which was tested
    // just above.
    Sync(element, true);
    return true;
}

// Expects the cvn:CaptureDeviceStatus element itself, whereas WriteXML takes the parent. The
// result says nothing about missing children.
bool CCaptureDeviceStatus::ReadXML(CXMLElement& element)
{
    return Sync(element, false);
}

// This record has no binary data beside its XML. The count is 0 and the output pointer is left
// untouched, so a caller must not read it.
int32_t CCaptureDeviceStatus::GetAttachedData(uint8_t***)
{
    return 0;
}

int32_t CCaptureDeviceStatus::GetKind()
{
    return XMLRecordCaptureDeviceStatus;
}

// The order of the calls sets the order in which new elements are written. Each group must be
// obtained before its content is handled, and a new field needs a single call here to be both
// written and read.
bool CCaptureDeviceStatus::Sync(CXMLElement& element, bool bWrite)
{
    CTraceScope scope("CDS::Sync");
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();

    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, DeviceID);
    SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, Name);
    SyncItemContainer(element, L"cvn:InputPorts", L"cvn:InputPort", bWrite, InputPorts, SyncPort);
    SyncItemContainer(element, L"cvn:OutputPorts", L"cvn:OutputPort", bWrite, OutputPorts, SyncPort);

    CXMLElement modem = SyncGroupElement(element, L"cvn:Modem", wszURI, bWrite);
    SerializeStringAttribute(modem, L"cvn:IMEI", wszURI, bWrite, IMEI);
    SerializeIntChild(element, L"cvn:RestartPeriod", wszURI, bWrite, RestartPeriod);
    SerializeBoolAttribute(element, L"cvn:CanSleep", wszURI, bWrite, CanSleep);

    // Opened by hand instead of through SyncItemContainer because the container also carries the
    // cvn:DefaultChannel attribute.
    CXMLElement video = SyncGroupElement(element, L"cvn:VideoChannels", wszURI, bWrite);
    SerializeIntAttribute(video, L"cvn:DefaultChannel", wszURI, bWrite, DefaultChannel);
    SerializeItemList(video, L"cvn:VideoChannel", wszURI, bWrite, VideoChannels, SyncVideoChannel);
    SyncItemContainer(element, L"cvn:AudioChannels", L"cvn:AudioChannel", bWrite, AudioChannels, SyncAudioChannel);
    SyncItemContainer(element, L"cvn:AudioOutChannels", L"cvn:AudioChannel", bWrite, AudioOutChannels,
                      SyncAudioChannel);
    SyncItemContainer(element, L"cvn:SerialPorts", L"cvn:SerialPort", bWrite, SerialPorts, SyncSerialPort);

    CXMLElement recorder = SyncGroupElement(element, L"cvn:MediaRecorderStatus", wszURI, bWrite);
    SerializeBoolAttribute(recorder, L"cvn:HasRecordableStorage", wszURI, bWrite, HasRecordableStorage);
    // Works on the same recorder element as the attribute above, so the names it uses there must
    // not clash with cvn:HasRecordableStorage.
    Recordings.SyncXML(recorder, bWrite);

    SyncItemContainer(element, L"cvn:PtzEngines", L"cvn:PtzEngine", bWrite, PtzEngines, SyncPtzEngineStatus);

    // A group under the device element, not to be confused with the cvn:Streaming flag of a
    // channel; the parent element tells them apart.
    CXMLElement streaming = SyncGroupElement(element, L"cvn:Streaming", wszURI, bWrite);
    SerializeIntChild(streaming, L"cvn:MaxPacketSize", wszURI, bWrite, MaxPacketSize);
    CXMLElement gps = SyncGroupElement(element, L"cvn:GPS", wszURI, bWrite);
    SerializeBoolChild(gps, L"cvn:Active", wszURI, bWrite, GPSActive);

    // The phone texts element is also the container of its entries.
    CXMLElement phone = SyncGroupElement(element, L"cvn:PhoneTextMessages", wszURI, bWrite);
    SerializeBoolAttribute(phone, L"cvn:Active", wszURI, bWrite, PhoneTextActive);
    SerializeBoolAttribute(phone, L"cvn:Enable", wszURI, bWrite, PhoneTextEnable);
    SerializeStringAttribute(phone, L"cvn:Text", wszURI, bWrite, PhoneText);
    SerializeItemList(phone, L"cvn:PhoneEntry", wszURI, bWrite, PhoneEntries, SyncPhoneEntry);

    CXMLElement connection = SyncGroupElement(element, L"cvn:Connection", wszURI, bWrite);
    SerializeStringAttribute(connection, L"cvn:Technology", wszURI, bWrite, Technology);
    // Nested inside cvn:Connection, so the connection element has to be obtained first.
    CXMLElement provider = SyncGroupElement(connection, L"cvn:Provider", wszURI, bWrite);
    SerializeStringAttribute(provider, L"cvn:Name", wszURI, bWrite, ProviderName);

    SerializeBoolAttribute(element, L"cvn:PortWakeup", wszURI, bWrite, PortWakeup);
    // The device's own controls. Channels use the same container name under their own items, and
    // only the parent separates the lists.
    SyncItemContainer(element, L"cvn:Controls", L"cvn:Control", bWrite, Controls, SyncControlValue);
    // Reflects the element handed in, not its content: a status with no channels or ports still
    // gives true.
    return element.IsValid();
}
