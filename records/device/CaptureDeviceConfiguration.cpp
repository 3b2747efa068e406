/*
 * Moves the description of a capture device to and from XML. The content is split into hardware,
 * capabilities and device settings, each with one routine for both directions. SyncXML runs all
 * three, while the two Append methods write a chosen pair into a new element. File-local helpers
 * handle one list item each and are passed to the shared list routines. Hardware and settings both
 * use the port containers, so those elements are looked up again rather than created twice.
 */
#include "records/device/CaptureDeviceConfiguration.h"

#include "core/TraceScope.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/console/AccessLevel.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/SharedEnumerations.h"

// Five rows cover three values: "False" and "True" are further texts for No and Yes, so an element
// holding "True" reads as VideoRotationYes. Because values repeat, row order matters to a lookup
// by value that stops at the first hit; keep "No" and "Yes" in front.
const SEnumNameRow g_aVideoRotationNames[g_nVideoRotationNames] = {
    {VideoRotationNo, L"No"},
    {VideoRotationYes, L"Yes"},
    {VideoRotationViewerOnly, L"Viewer Only"},
    {VideoRotationNo, L"False"},
    {VideoRotationYes, L"True"},
};

const SEnumNameRow g_aCellularModeNames[g_nCellularModeNames] = {
    {CellularModeNone, L"None"},
    {CellularModeBase, L"Base"},
    {CellularModeAssisted, L"Assisted"},
};

const SEnumNameRow g_aDeviceControlTypeNames[g_nDeviceControlTypeNames] = {
    {DeviceControlUndefined, L"Undefined"},
    {DeviceControlNumeric, L"Numeric"},
    {DeviceControlOptions, L"Options"},
    {DeviceControlBoolean, L"Boolean"},
};

const SEnumNameRow g_aDiagnosticTypeNames[g_nDiagnosticTypeNames] = {
    {DiagnosticTypeUndefined, L"Undefined"},
    {DiagnosticTypeAngle, L"Angle"},
};

const SEnumNameRow g_aSampleEncodingNames[g_nSampleEncodingNames] = {
    {SampleEncodingUndefined, L"Undefined"},
    {SampleEncodingInt16LE, L"Int16LE"},
    {SampleEncodingInt24LE, L"Int24LE"},
    {SampleEncodingInt24BE, L"Int24BE"},
    {SampleEncodingFloat32LE, L"Float32LE"},
};

namespace {

// Shared by WriteXML and both Append methods, so every form of the record has the same element
// name.
const wchar_t* const kConfigurationElementName = L"cvn:CaptureDeviceConfig";

// List items whose value is their own text.
void SyncTextItem(CXMLElement& item, bool bWrite, std::wstring& text)
{
    if (bWrite)
        item.SetText(text);
    else
        item.GetText(text);
}

// A container of text items, found or created on writing.
void SyncTextList(CXMLElement& element, const wchar_t* wszContainer, const wchar_t* wszItem, bool bWrite,
                  std::vector<std::wstring>& texts)
{
    CXMLElement container = SyncGroupElement(element, wszContainer, GetSystemXMLNamespaceURI(), bWrite);
    SerializeItemList(container, wszItem, GetSystemXMLNamespaceURI(), bWrite, texts, SyncTextItem);
}

// Codecs travel by display name: a code without a name writes no item, a
// name that is no codec reads as no entry.
void SyncCodecList(CXMLElement& element, const wchar_t* wszContainer, bool bWrite, std::vector<int32_t>& codecs)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    const wchar_t* wszItem = L"cvn:CompressionAlgorithm";
    CXMLElement container = SyncGroupElement(element, wszContainer, wszURI, bWrite);
    if (bWrite) {
        // Without a container there is nothing to clear or fill.
        if (!container.IsValid())
            return;
        // Old items go first, so writing again into an existing element replaces the list instead
        // of extending it.
        container.RemoveChildrenByName(wszItem);
        for (int32_t nCode : codecs) {
            const wchar_t* wszName = FindEnumName(g_aCodecNames, g_nCodecRows, nCode);
            // Codes without a name are skipped, so the stored list can be shorter: three codes of
            // which one is unnamed give two items, and later positions shift.
            if (wszName != nullptr)
                container.AppendChild(wszItem, wszURI).SetText(wszName);
        }
        // Leaving here keeps the caller's list intact; the clearing below is for reading only.
        return;
    }
    // Emptied before any child is looked at, so the old codecs do not survive a container that is
    // missing or has no items.
    codecs.clear();
    std::wstring name;
    std::wstring text;
    for (CXMLElement child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        // Children with other names are passed over rather than ending the loop.
        if (!child.GetName(name) || name != wszItem)
            continue;
        // The string is reused between items; clearing it keeps an item without text from being
        // taken for the codec before it.
        text.clear();
        child.GetText(text);
        int32_t nCode = 0;
        if (FindEnumValue(g_aCodecNames, g_nCodecRows, text.c_str(), nCode))
            codecs.push_back(nCode);
    }
}

// Serves both the default size, which is a single element, and each entry of the size list, so the
// two always have the same attributes.
void SyncImageSize(CXMLElement& item, bool bWrite, SImageSize& size)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, size.Name);
    SerializeIntAttribute(item, L"cvn:Width", wszURI, bWrite, size.Width);
    SerializeIntAttribute(item, L"cvn:Height", wszURI, bWrite, size.Height);
    SerializeIntAttribute(item, L"cvn:MaxVideoFrameRate", wszURI, bWrite, size.MaxVideoFrameRate);
}

void SyncPtzEngine(CXMLElement& item, bool bWrite, SPtzEngineConfig& engine)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(item, L"cvn:DeviceID", wszURI, bWrite, engine.DeviceID);
    SerializeIntAttribute(item, L"cvn:VideoChannel", wszURI, bWrite, engine.VideoChannel);
    SerializeIntAttribute(item, L"cvn:Protocol", wszURI, bWrite, engine.Protocol);
}

void SyncInputPort(CXMLElement& item, bool bWrite, SInputPortConfig& port)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(item, L"cvn:DefaultValue", wszURI, bWrite, port.DefaultValue);
    // Both channel lists use the item name cvn:Index and are told apart by their containers alone.
    SerializeIntList(item, L"cvn:VideoChannels", L"cvn:Index", wszURI, bWrite, port.VideoChannels);
    SerializeIntList(item, L"cvn:AudioChannels", L"cvn:Index", wszURI, bWrite, port.AudioChannels);
}

void SyncOutputPort(CXMLElement& item, bool bWrite, SOutputPortConfig& port)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(item, L"cvn:DefaultValue", wszURI, bWrite, port.DefaultValue);
    SerializeIntAttribute(item, L"cvn:PulseTimeMS", wszURI, bWrite, port.PulseTimeMS);
}

// Used for all five control lists. DefaultValue is kept as text whatever the type, so a numeric or
// boolean default is not checked here.
void SyncControl(CXMLElement& item, bool bWrite, SDeviceControl& control)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, control.Name);
    // The type must come before the options: on reading, the test below depends on the value this
    // call has just stored.
    SerializeEnumAttribute(item, L"cvn:Type", wszURI, bWrite, control.Type, g_aDeviceControlTypeNames,
                           g_nDeviceControlTypeNames);
    SerializeStringAttribute(item, L"cvn:DefaultValue", wszURI, bWrite, control.DefaultValue);
    // Options belong to option controls only, in both directions.
    if (control.Type == DeviceControlOptions)
        SyncTextList(item, L"cvn:Options", L"cvn:Option", bWrite, control.Options);
}

void SyncWebInterface(CXMLElement& item, bool bWrite, SWebInterface& web)
{
    // The name is the element's own text, not an attribute as in the other items; only the access
    // level is an attribute.
    SyncTextItem(item, bWrite, web.Name);
    SerializeEnumAttribute(item, L"cvn:DeviceAccessLevel", GetSystemXMLNamespaceURI(), bWrite, web.DeviceAccessLevel,
                           g_aAccessLevelNames, g_nAccessLevelNames);
}

void SyncDiagnosticChannel(CXMLElement& item, bool bWrite, SDiagnosticChannel& channel)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(item, L"cvn:Name", wszURI, bWrite, channel.Name);
    SerializeEnumAttribute(item, L"cvn:Type", wszURI, bWrite, channel.Type, g_aDiagnosticTypeNames,
                           g_nDiagnosticTypeNames);
    // Type and encoding are stored by their table texts, the counts and rates as plain integers.
    SerializeEnumAttribute(item, L"cvn:Encoding", wszURI, bWrite, channel.Encoding, g_aSampleEncodingNames,
                           g_nSampleEncodingNames);
    SerializeIntAttribute(item, L"cvn:NumValuesPerSample", wszURI, bWrite, channel.NumValuesPerSample);
    SerializeIntAttribute(item, L"cvn:SampleRate", wszURI, bWrite, channel.SampleRate);
}

} // namespace

// Sharing Reset keeps a new object and a reset one identical.
CCaptureDeviceConfiguration::CCaptureDeviceConfiguration()
{
    Reset();
}

// Most fields go to zero, empty or false. The exceptions carry meaning of their own and are easy
// to lose when fields are added or moved.
void CCaptureDeviceConfiguration::Reset()
{
    DeviceModel.clear();
    SoftwareVersion.clear();
    Password.clear();
    HardwareID.clear();
    SMSCommandAuthCode.clear();
    ConfigPassword.clear();
    ProductName.clear();
    DeviceID = 0;
    VideoChannels = 0;
    AudioChannels = 0;
    AudioOutChannels = 0;
    // Two sub-channels are assumed in each direction even while the channel counts are zero.
    AudioSubChannels = 2;
    AudioOutSubChannels = 2;
    SerialPorts = 0;
    DefaultImageSize = SImageSize();
    ImageSizes.clear();
    VideoCompressionAlgorithms.clear();
    AudioCompressionAlgorithms.clear();
    DefaultVideoCompressionAlgorithm = CodecUndefined;
    DefaultAudioCompressionAlgorithm = CodecUndefined;
    MaxVideoBitrate = 0;
    MinAudioBitrate = 0;
    MaxAudioBitrate = 0;
    DefaultVideoBitrate = 0;
    DefaultAudioBitrate = 0;
    MaxVideoFrameRate = 0;
    DefaultVideoFrameRate = 0;
    DefaultAudioSampleRate = 0;
    DefaultNumberOfAudioChannels = 0;
    DefaultAudioChannelSampleSize = 0;
    InputPortsBaseAddress = 0;
    OutputPortsBaseAddress = 0;
    // One encoder per channel is the base case, so a description that does not mention the value
    // still has a usable count.
    NumEncodersPerChannel = 1;
    // Both indexes start at -1, which keeps an unset index apart from index 0.
    OutputPortsResetIndex = -1;
    OutputPortsPowerIndex = -1;
    CustomizationCode = 0;
    DefaultBaudRate = 0;
    DefaultInterlacedFrames = false;
    HasVideoFrameText = false;
    HasVisualMotionDetection = false;
    HasFrameSyncDetection = false;
    GpsEnable = false;
    GpsReset = false;
    CanDisableConsole = false;
    MotionEstimationEnable = false;
    GpsStandaloneEnable = false;
    VideoRotation = VideoRotationNo;
    CellularMode = CellularModeNone;
    AudioSampleRates.clear();
    OutputPorts.clear();
    InputPorts.clear();
    InputPortsProbeTime = 0;
    PtzProtocols.clear();
    PtzPortNumber = 0;
    PtzSerialComBaudRate = 0;
    MaxNumberOfPtzStoredLocations = 0;
    PtzProtocolIndex = 0;
    PtzEngines.clear();
    DiagnosticTypes.clear();
    AudioControls.clear();
    AudioOutControls.clear();
    VideoControls.clear();
    VideoEncoderControls.clear();
    DeviceControls.clear();
    WebInterfaces.clear();
    DiagnosticChannels.clear();
    Timestamp = 0;
}

// Writes the full form, all three parts, into a new element. Each call appends one more to the
// parent.
bool CCaptureDeviceConfiguration::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(kConfigurationElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

// Nothing is reset first, but the codec lists are replaced in any case, as their helper clears
// them before it looks at the element.
bool CCaptureDeviceConfiguration::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

// There is no binary data beside the XML, so the count is zero and the pointer is not written.
int32_t CCaptureDeviceConfiguration::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t CCaptureDeviceConfiguration::GetKind()
{
    return XMLRecordCaptureDeviceConfiguration;
}

// Hardware runs first when writing, so it creates the port containers and the settings part then
// adds its attributes to them.
bool CCaptureDeviceConfiguration::SyncXML(CXMLElement& element, bool bWrite)
{
    CTraceScope scope("CDC::Sync");
    SyncHardwareXML(element, bWrite);
    SyncCapabilitiesXML(element, bWrite);
    SyncDeviceSettingsXML(element, bWrite);
    // Tells only whether there was an element, not whether it was complete. The three parts have
    // already run by then, so false on reading does not mean that the record is unchanged.
    return element.IsValid();
}

// Leaves the device settings out: the SMS code, configuration password, GPS options and port base
// addresses do not appear. The cvn:Password attribute belongs to the hardware part and is written
// here too.
bool CCaptureDeviceConfiguration::AppendXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(kConfigurationElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    SyncHardwareXML(element, true);
    SyncCapabilitiesXML(element, true);
    return true;
}

// The counterpart of AppendXML, with settings in place of capabilities. An element made this way
// has no codec containers, so reading it into a filled record empties both codec lists.
bool CCaptureDeviceConfiguration::AppendHardwareAndSettingsXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(kConfigurationElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    SyncHardwareXML(element, true);
    SyncDeviceSettingsXML(element, true);
    return true;
}

// The part that every written form contains: identity, channel counts, camera engines and ports.
void CCaptureDeviceConfiguration::SyncHardwareXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:DeviceModel", wszURI, bWrite, DeviceModel);
    SerializeStringAttribute(element, L"cvn:SoftwareVersion", wszURI, bWrite, SoftwareVersion);
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, DeviceID);
    SerializeStringAttribute(element, L"cvn:HardwareID", wszURI, bWrite, HardwareID);
    SerializeStringAttribute(element, L"cvn:Password", wszURI, bWrite, Password);

    // The count is an attribute and the channels themselves are not listed, so the element has no
    // children from here.
    CXMLElement video = SyncGroupElement(element, L"cvn:VideoChannels", wszURI, bWrite);
    SerializeIntAttribute(video, L"cvn:Quantity", wszURI, bWrite, VideoChannels);
    SerializeIntAttribute(video, L"cvn:NumEncodersPerChannel", wszURI, bWrite, NumEncodersPerChannel);

    CXMLElement audio = SyncGroupElement(element, L"cvn:AudioChannels", wszURI, bWrite);
    SerializeIntAttribute(audio, L"cvn:Quantity", wszURI, bWrite, AudioChannels);
    SerializeIntAttribute(audio, L"cvn:SubChannels", wszURI, bWrite, AudioSubChannels);

    // This container has attributes as well as items, so its handle is fetched once and used for
    // both instead of going through SyncItemContainer.
    CXMLElement ptz = SyncGroupElement(element, L"cvn:PtzEngines", wszURI, bWrite);
    SerializeIntAttribute(ptz, L"cvn:PortNumber", wszURI, bWrite, PtzPortNumber);
    SerializeIntAttribute(ptz, L"cvn:SerialComBaudRate", wszURI, bWrite, PtzSerialComBaudRate);
    SerializeIntAttribute(ptz, L"cvn:MaxNumberOfPtzStoredLocations", wszURI, bWrite, MaxNumberOfPtzStoredLocations);
    SerializeItemList(ptz, L"cvn:PtzEngine", wszURI, bWrite, PtzEngines, SyncPtzEngine);

    // Only the ports themselves are handled here. Base addresses, probe time and the special
    // indexes on the same two elements belong to SyncDeviceSettingsXML.
    SyncItemContainer(element, L"cvn:InputPorts", L"cvn:InputPort", bWrite, InputPorts, SyncInputPort);
    SyncItemContainer(element, L"cvn:OutputPorts", L"cvn:OutputPort", bWrite, OutputPorts, SyncOutputPort);
    SyncTextList(element, L"cvn:DiagnosticTypes", L"cvn:DiagnosticType", bWrite, DiagnosticTypes);
}

// Covers what the device can do and its default choices. A value moved from here to another part
// would appear in different Append forms.
void CCaptureDeviceConfiguration::SyncCapabilitiesXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeEnumAttribute(element, L"cvn:VideoRotation", wszURI, bWrite, VideoRotation, g_aVideoRotationNames,
                           g_nVideoRotationNames);

    // Audio output is a capability while audio input is hardware, so AppendHardwareAndSettingsXML
    // writes the input count but not this one.
    CXMLElement audioOut = SyncGroupElement(element, L"cvn:AudioOutChannels", wszURI, bWrite);
    SerializeIntAttribute(audioOut, L"cvn:Quantity", wszURI, bWrite, AudioOutChannels);
    SerializeIntAttribute(audioOut, L"cvn:SubChannels", wszURI, bWrite, AudioOutSubChannels);

    // The element is a direct child, outside cvn:ImageSizes, so the default need not be one of the
    // listed sizes.
    CXMLElement defaultSize = SyncGroupElement(element, L"cvn:DefaultImageSize", wszURI, bWrite);
    SyncImageSize(defaultSize, bWrite, DefaultImageSize);
    SyncItemContainer(element, L"cvn:ImageSizes", L"cvn:ImageSize", bWrite, ImageSizes, SyncImageSize);
    SerializeIntList(element, L"cvn:AudioSampleRates", L"cvn:SampleRate", wszURI, bWrite, AudioSampleRates);
    // Codecs are written by name, unlike the sample rates above, which are plain numbers.
    SyncCodecList(element, L"cvn:VideoCompressionAlgorithms", bWrite, VideoCompressionAlgorithms);
    SyncCodecList(element, L"cvn:AudioCompressionAlgorithms", bWrite, AudioCompressionAlgorithms);
    // The default is stored by name on its own and is not checked against the list, so it may name
    // a codec the list lacks.
    SerializeEnumChild(element, L"cvn:DefaultVideoCompressionAlgorithm", wszURI, bWrite,
                       DefaultVideoCompressionAlgorithm, g_aCodecNames, g_nCodecRows);
    SerializeEnumChild(element, L"cvn:DefaultAudioCompressionAlgorithm", wszURI, bWrite,
                       DefaultAudioCompressionAlgorithm, g_aCodecNames, g_nCodecRows);

    // These limits and defaults are separate children and nothing here compares them, so a default
    // above its maximum passes through unchanged.
    SerializeIntChild(element, L"cvn:MaxVideoBitrate", wszURI, bWrite, MaxVideoBitrate);
    SerializeIntChild(element, L"cvn:MinAudioBitrate", wszURI, bWrite, MinAudioBitrate);
    SerializeIntChild(element, L"cvn:MaxAudioBitrate", wszURI, bWrite, MaxAudioBitrate);
    SerializeIntChild(element, L"cvn:DefaultVideoBitrate", wszURI, bWrite, DefaultVideoBitrate);
    SerializeIntChild(element, L"cvn:DefaultAudioBitrate", wszURI, bWrite, DefaultAudioBitrate);
    SerializeIntChild(element, L"cvn:MaxVideoFrameRate", wszURI, bWrite, MaxVideoFrameRate);
    SerializeIntChild(element, L"cvn:DefaultVideoFrameRate", wszURI, bWrite, DefaultVideoFrameRate);
    SerializeBoolChild(element, L"cvn:DefaultInterlacedFrames", wszURI, bWrite, DefaultInterlacedFrames);
    SerializeBoolChild(element, L"cvn:HasVideoFrameText", wszURI, bWrite, HasVideoFrameText);
    SerializeBoolChild(element, L"cvn:HasVisualMotionDetection", wszURI, bWrite, HasVisualMotionDetection);
    SerializeBoolChild(element, L"cvn:HasFrameSyncDetection", wszURI, bWrite, HasFrameSyncDetection);
    SerializeIntChild(element, L"cvn:DefaultAudioSampleRate", wszURI, bWrite, DefaultAudioSampleRate);
    SerializeIntChild(element, L"cvn:DefaultNumberOfAudioChannels", wszURI, bWrite, DefaultNumberOfAudioChannels);
    SerializeIntChild(element, L"cvn:DefaultAudioChannelSampleSize", wszURI, bWrite, DefaultAudioChannelSampleSize);

    // An empty marker that older readers look for; nothing is read from it.
    if (bWrite)
        element.FindOrCreateChild(L"cvn:Capabilities", wszURI, true);
    // Stored as given; writing does not renew it, so whoever changes the record has to set it.
    SerializeIntChild(element, L"cvn:Timestamp", wszURI, bWrite, Timestamp);

    // All five control lists use the item name cvn:Control, so the container name alone decides
    // which list a control belongs to.
    SyncItemContainer(element, L"cvn:AudioControls", L"cvn:Control", bWrite, AudioControls, SyncControl);
    SyncItemContainer(element, L"cvn:AudioOutControls", L"cvn:Control", bWrite, AudioOutControls, SyncControl);
    SyncItemContainer(element, L"cvn:VideoControls", L"cvn:Control", bWrite, VideoControls, SyncControl);
    SyncItemContainer(element, L"cvn:VideoEncoderControls", L"cvn:Control", bWrite, VideoEncoderControls, SyncControl);
    SyncItemContainer(element, L"cvn:DeviceControls", L"cvn:Control", bWrite, DeviceControls, SyncControl);
    SyncItemContainer(element, L"cvn:WebInterfaces", L"cvn:WebInterface", bWrite, WebInterfaces, SyncWebInterface);
    SyncItemContainer(element, L"cvn:DiagnosticChannels", L"cvn:DiagnosticChannel", bWrite, DiagnosticChannels,
                      SyncDiagnosticChannel);

    // The port count and the default rate share one element; the ports are not listed one by one.
    CXMLElement serial = SyncGroupElement(element, L"cvn:SerialPorts", wszURI, bWrite);
    SerializeIntAttribute(serial, L"cvn:Quantity", wszURI, bWrite, SerialPorts);
    SerializeIntAttribute(serial, L"cvn:DefaultBaudRate", wszURI, bWrite, DefaultBaudRate);
}

// Covers what is set on a device rather than what it is. AppendXML omits this part.
void CCaptureDeviceConfiguration::SyncDeviceSettingsXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:SMSCommandAuthCode", wszURI, bWrite, SMSCommandAuthCode);
    SerializeStringAttribute(element, L"cvn:ConfigPassword", wszURI, bWrite, ConfigPassword);
    SerializeStringAttribute(element, L"cvn:ProductName", wszURI, bWrite, ProductName);
    SerializeBoolAttribute(element, L"cvn:CanDisableConsole", wszURI, bWrite, CanDisableConsole);
    SerializeIntAttribute(element, L"cvn:CustomizationCode", wszURI, bWrite, CustomizationCode);

    // The same port containers as the hardware part, which holds the ports.
    CXMLElement inputs = SyncGroupElement(element, L"cvn:InputPorts", wszURI, bWrite);
    SerializeIntAttribute(inputs, L"cvn:BaseAddress", wszURI, bWrite, InputPortsBaseAddress);
    SerializeIntAttribute(inputs, L"cvn:ProbeTime", wszURI, bWrite, InputPortsProbeTime);
    CXMLElement outputs = SyncGroupElement(element, L"cvn:OutputPorts", wszURI, bWrite);
    SerializeIntAttribute(outputs, L"cvn:BaseAddress", wszURI, bWrite, OutputPortsBaseAddress);
    // Both indexes can be -1, and that value is written and read like any other number.
    SerializeIntAttribute(outputs, L"cvn:ResetIndex", wszURI, bWrite, OutputPortsResetIndex);
    SerializeIntAttribute(outputs, L"cvn:PowerIndex", wszURI, bWrite, OutputPortsPowerIndex);

    CXMLElement gps = SyncGroupElement(element, L"cvn:GPS", wszURI, bWrite);
    SerializeBoolAttribute(gps, L"cvn:Enable", wszURI, bWrite, GpsEnable);
    SerializeBoolAttribute(gps, L"cvn:Reset", wszURI, bWrite, GpsReset);
    // Looked up below cvn:GPS, not below the device element. That keeps its cvn:Enable apart from
    // the switch of the GPS element itself.
    CXMLElement standalone = SyncGroupElement(gps, L"cvn:Standalone", wszURI, bWrite);
    SerializeBoolAttribute(standalone, L"cvn:Enable", wszURI, bWrite, GpsStandaloneEnable);
    // The mode travels as text, for instance "Assisted", and sits beside the standalone switch;
    // nothing here makes the two exclude each other.
    CXMLElement cellular = SyncGroupElement(gps, L"cvn:Cellular", wszURI, bWrite);
    SerializeEnumAttribute(cellular, L"cvn:Mode", wszURI, bWrite, CellularMode, g_aCellularModeNames,
                           g_nCellularModeNames);

    CXMLElement motion = SyncGroupElement(element, L"cvn:MotionEstimation", wszURI, bWrite);
    SerializeBoolAttribute(motion, L"cvn:Enable", wszURI, bWrite, MotionEstimationEnable);

    // The selected index is an attribute of the list it goes with. It is not checked against the
    // number of protocols, so a user of the index has to test the range.
    CXMLElement protocols = SyncGroupElement(element, L"cvn:PtzProtocols", wszURI, bWrite);
    SerializeIntAttribute(protocols, L"cvn:Index", wszURI, bWrite, PtzProtocolIndex);
    SerializeItemList(protocols, L"cvn:Protocol", wszURI, bWrite, PtzProtocols, SyncTextItem);
}

// Empties one field of the hardware part and one of the settings part, and tells the caller
// whether the record changed. A second call in a row returns false.
bool CCaptureDeviceConfiguration::ClearCredentials()
{
    // Has to be worked out before the clearing, since afterwards both strings are empty and the
    // answer would be false each time.
    const bool bHadCredentials = !Password.empty() || !SMSCommandAuthCode.empty();
    Password.clear();
    SMSCommandAuthCode.clear();
    return bHadCredentials;
}
