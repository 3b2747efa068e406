/*
 * Checks how a capture device configuration record is written to and read from XML, and what its
 * lookup and update methods return. The record's fields fall into three groups, hardware,
 * capabilities and device settings, and the field lists, the sample record and the layout table at
 * the top follow that split. The round-trip tests fill a record, write it in the full or a partial
 * form, read the text into a fresh record and compare field by field. The interop tests hand the
 * written text to xmlstarlet and xmllint and hold the result against the layout table. A new field
 * therefore needs an entry in a field list, in the sample and in the layout table, or the
 * comparisons miss it or fail.
 */
#include "records/device/CaptureDeviceConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/console/AccessLevel.h"
#include "records/tests/RecordTestSupport.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// The fields of each group, as the element carries them.
#define HARDWARE_FIELDS(X)                                                                                      \
    X(DeviceModel) X(SoftwareVersion) X(Password) X(HardwareID) X(DeviceID) X(VideoChannels) X(AudioChannels)   \
    X(AudioSubChannels) X(NumEncodersPerChannel) X(OutputPorts) X(InputPorts) X(PtzPortNumber)                  \
    X(PtzSerialComBaudRate) X(MaxNumberOfPtzStoredLocations) X(PtzEngines) X(DiagnosticTypes)
// A field is in the group whose writer carries it, not the one its name suggests:
// AudioOutSubChannels is a capability while AudioSubChannels is hardware. The groups must agree
// with the 'H', 'C' and 'S' letters in SampleLayout.
#define CAPABILITY_FIELDS(X)                                                                                    \
    X(AudioOutChannels) X(AudioOutSubChannels) X(SerialPorts) X(DefaultImageSize) X(ImageSizes)                 \
    X(VideoCompressionAlgorithms) X(AudioCompressionAlgorithms) X(DefaultVideoCompressionAlgorithm)             \
    X(DefaultAudioCompressionAlgorithm) X(MaxVideoBitrate) X(MinAudioBitrate) X(MaxAudioBitrate)                \
    X(DefaultVideoBitrate) X(DefaultAudioBitrate) X(MaxVideoFrameRate) X(DefaultVideoFrameRate)                 \
    X(DefaultAudioSampleRate) X(DefaultNumberOfAudioChannels) X(DefaultAudioChannelSampleSize)                  \
    X(DefaultBaudRate) X(DefaultInterlacedFrames) X(HasVideoFrameText) X(HasVisualMotionDetection)              \
    X(HasFrameSyncDetection) X(VideoRotation) X(AudioSampleRates) X(AudioControls) X(AudioOutControls)          \
    X(VideoControls) X(VideoEncoderControls) X(DeviceControls) X(WebInterfaces) X(DiagnosticChannels)           \
    X(Timestamp)
// Base addresses, probe time and the reset and power indexes belong to the settings although the
// ports themselves are hardware, so the port elements are written by two groups. PTZ is split in
// the same way: protocols here, engines with the hardware.
#define SETTINGS_FIELDS(X)                                                                                      \
    X(SMSCommandAuthCode) X(ConfigPassword) X(ProductName) X(InputPortsBaseAddress) X(OutputPortsBaseAddress)   \
    X(OutputPortsResetIndex) X(OutputPortsPowerIndex) X(CustomizationCode) X(GpsEnable) X(GpsReset)             \
    X(CanDisableConsole) X(MotionEstimationEnable) X(GpsStandaloneEnable) X(CellularMode)                       \
    X(InputPortsProbeTime) X(PtzProtocols) X(PtzProtocolIndex)

// Relies on the names a and b at the place of use. The semicolon is part of the macro because the
// lists put nothing between their entries. A failure prints the field's name, not its two values.
#define EXPECT_SAME_FIELD(f) EXPECT_TRUE(a.f == b.f) << #f;
// Uses non-fatal checks, so one call reports each listed field that differs instead of stopping at
// the first. Failures carry the location of this function, not of the calling test. A field
// missing from the three lists is not compared at all.
void ExpectSameConfiguration(const CCaptureDeviceConfiguration& a, const CCaptureDeviceConfiguration& b)
{
    HARDWARE_FIELDS(EXPECT_SAME_FIELD)
    CAPABILITY_FIELDS(EXPECT_SAME_FIELD)
    SETTINGS_FIELDS(EXPECT_SAME_FIELD)
}

// Needs a record c and a default-constructed record named defaults in scope.
#define DEFAULT_FIELD(f) c.f = defaults.f;
// Puts the capability fields back to what a new record holds and leaves the other two groups
// alone. This gives the expected result for a form that omits capabilities, since a fresh reader
// keeps its defaults for what the text does not carry.
void DefaultCapabilities(CCaptureDeviceConfiguration& c)
{
    const CCaptureDeviceConfiguration defaults;
    CAPABILITY_FIELDS(DEFAULT_FIELD)
}
// Does the same for the device settings, to predict what is read from the form that AppendXML
// writes.
void DefaultSettings(CCaptureDeviceConfiguration& c)
{
    const CCaptureDeviceConfiguration defaults;
    SETTINGS_FIELDS(DEFAULT_FIELD)
}
// The field lists serve these three alone.
#undef DEFAULT_FIELD
#undef EXPECT_SAME_FIELD
#undef HARDWARE_FIELDS
#undef CAPABILITY_FIELDS
#undef SETTINGS_FIELDS

// Every field away from its default, one entry in every list (two options
// on the first audio control), with text that needs escaping.
CCaptureDeviceConfiguration SampleConfiguration()
{
    CCaptureDeviceConfiguration c;
    // Quotes, angle brackets and an ampersand all sit in one attribute value; the interop test
    // expects the same text back from an independent parser.
    c.DeviceModel = L"CV-200 <\"rugged\"> & co";
    c.SoftwareVersion = L"4.2.1";
    c.Password = L"dev-s3cret";
    // One character takes two bytes in UTF-8 and the other three, so the written file must hold c3
    // a9 e4 b8 ad here.
    c.HardwareID = L"HW-\u00e9\u4e2d";
    c.SMSCommandAuthCode = L"1234";
    c.ConfigPassword = L"cfg-s3cret";
    c.ProductName = L"Field Unit";
    c.DeviceID = 4711;
    c.VideoChannels = 2;
    c.AudioChannels = 3;
    c.AudioOutChannels = 1;
    c.AudioSubChannels = 4;
    c.AudioOutSubChannels = 1;
    c.SerialPorts = 2;
    // The default size is deliberately absent from ImageSizes below. The round trip thus also
    // shows that reading does not swap the default for a list entry, which is the separate job of
    // EnsureDefaultImageSize.
    c.DefaultImageSize = {L"VGA", 640, 480, 30};
    c.ImageSizes = {{L"CIF", 352, 288, 25}};
    c.VideoCompressionAlgorithms = {CodecH264};
    c.AudioCompressionAlgorithms = {CodecAAC};
    // The default codecs differ from the ones in the lists, so a mix-up between list and default
    // shows in the comparison.
    c.DefaultVideoCompressionAlgorithm = CodecHEVC;
    c.DefaultAudioCompressionAlgorithm = CodecPCMA;
    c.MaxVideoBitrate = 4000000;
    c.MinAudioBitrate = 8000;
    c.MaxAudioBitrate = 128000;
    c.DefaultVideoBitrate = 1000000;
    c.DefaultAudioBitrate = 64000;
    c.MaxVideoFrameRate = 60;
    c.DefaultVideoFrameRate = 25;
    c.DefaultAudioSampleRate = 16000;
    c.DefaultNumberOfAudioChannels = 2;
    c.DefaultAudioChannelSampleSize = 16;
    // The file holds decimal numbers: this one is expected as 768.
    c.InputPortsBaseAddress = 0x300;
    c.OutputPortsBaseAddress = 0x400;
    c.NumEncodersPerChannel = 2;
    c.OutputPortsResetIndex = 3;
    c.OutputPortsPowerIndex = 4;
    c.CustomizationCode = -17;
    c.DefaultBaudRate = 115200;
    c.DefaultInterlacedFrames = true;
    c.HasVideoFrameText = true;
    c.HasVisualMotionDetection = true;
    c.HasFrameSyncDetection = true;
    c.GpsEnable = true;
    c.GpsReset = true;
    c.CanDisableConsole = true;
    c.MotionEstimationEnable = true;
    c.GpsStandaloneEnable = true;
    c.VideoRotation = VideoRotationViewerOnly;
    c.CellularMode = CellularModeAssisted;
    c.AudioSampleRates = {8000};
    c.OutputPorts = {{1, 250}};
    // Video channel 1 and audio channel 2 are different numbers, so writing or reading one list in
    // place of the other is noticed.
    c.InputPorts = {{0, {1}, {2}}};
    c.InputPortsProbeTime = 500;
    c.PtzProtocols = {L"Pelco-D"};
    c.PtzPortNumber = 1;
    c.PtzSerialComBaudRate = 9600;
    c.MaxNumberOfPtzStoredLocations = 16;
    // The largest 32-bit value, which must come back unchanged from its decimal text 2147483647.
    c.PtzProtocolIndex = 0x7fffffff;
    // The second number is the video channel; FindPtzEngineByVideoChannel(1) is expected to find
    // this entry later on.
    c.PtzEngines = {{7, 1, 2}};
    c.DiagnosticTypes = {L"Tilt"};
    // Each option here has its own cvn:Option row in SampleLayout, so adding or removing one means
    // changing the table too. The other sample controls have none, and their rows show no
    // cvn:Options element.
    c.AudioControls = {{L"Gain", DeviceControlOptions, L"mid", {L"low", L"mid"}}};
    c.AudioOutControls = {{L"Volume", DeviceControlNumeric, L"5", {}}};
    c.VideoControls = {{L"Night", DeviceControlBoolean, L"True", {}}};
    // An empty default value is still written as an attribute; the layout table expects
    // cvn:DefaultValue on this control like on the others.
    c.VideoEncoderControls = {{L"Profile", DeviceControlNumeric, L"", {}}};
    c.DeviceControls = {{L"Beeper", DeviceControlBoolean, L"False", {}}};
    c.WebInterfaces = {{L"http://127.0.0.1:8080/", AccessLevelAdministrative}};
    c.DiagnosticChannels = {{L"Inclinometer", DiagnosticTypeAngle, SampleEncodingFloat32LE, 3, 50}};
    c.Timestamp = -2;
    return c;
}

// Each element that a written configuration holds, in document order, with
// the groups that write it ('H' hardware, 'C' capabilities, 'S' device
// settings) and each attribute with its group.
struct SLayoutRow {
    // The name with its prefix, in the form the outline prints it.
    const char* szElement;
    // One letter is enough for the element to appear. cvn:InputPorts is marked "HS", so it is
    // there in a hardware-only form and in a settings-only form.
    const char* szGroups;
    // Attributes have a group of their own because an element shared by two groups carries only
    // the attributes of the groups being written. In a hardware-only form cvn:InputPorts has none.
    std::vector<std::pair<const char*, char>> attributes;
    bool bItem = false;  // there only when its list has entries
};

// The table mirrors SampleConfiguration: one set of item rows per list entry, in document order,
// with the hardware rows first, then the capabilities, then the settings. Changing the number of
// entries in the sample or the order in which the record writes its elements means changing the
// rows here.
const std::vector<SLayoutRow>& SampleLayout()
{
    // The rows are flat, so nesting shows only through order. cvn:VideoChannels occurs twice: once
    // with the channel count in its attributes, and once inside an input port, where it lists
    // indexes. The second is marked as an item, with its children, because it disappears along
    // with the port.
    static const std::vector<SLayoutRow> rows = {
        {"cvn:Message", "HCS", {}},
        {"cvn:CaptureDeviceConfig", "HCS",
         {{"cvn:DeviceModel", 'H'}, {"cvn:SoftwareVersion", 'H'}, {"cvn:DeviceID", 'H'}, {"cvn:HardwareID", 'H'},
          {"cvn:Password", 'H'}, {"cvn:VideoRotation", 'C'}, {"cvn:SMSCommandAuthCode", 'S'},
          {"cvn:ConfigPassword", 'S'}, {"cvn:ProductName", 'S'}, {"cvn:CanDisableConsole", 'S'},
          {"cvn:CustomizationCode", 'S'}}},
        {"cvn:VideoChannels", "H", {{"cvn:Quantity", 'H'}, {"cvn:NumEncodersPerChannel", 'H'}}},
        {"cvn:AudioChannels", "H", {{"cvn:Quantity", 'H'}, {"cvn:SubChannels", 'H'}}},
        {"cvn:PtzEngines", "H",
         {{"cvn:PortNumber", 'H'}, {"cvn:SerialComBaudRate", 'H'}, {"cvn:MaxNumberOfPtzStoredLocations", 'H'}}},
        {"cvn:PtzEngine", "H", {{"cvn:DeviceID", 'H'}, {"cvn:VideoChannel", 'H'}, {"cvn:Protocol", 'H'}}, true},
        {"cvn:InputPorts", "HS", {{"cvn:BaseAddress", 'S'}, {"cvn:ProbeTime", 'S'}}},
        {"cvn:InputPort", "H", {{"cvn:DefaultValue", 'H'}}, true},
        {"cvn:VideoChannels", "H", {}, true},
        {"cvn:Index", "H", {}, true},
        {"cvn:AudioChannels", "H", {}, true},
        {"cvn:Index", "H", {}, true},
        {"cvn:OutputPorts", "HS", {{"cvn:BaseAddress", 'S'}, {"cvn:ResetIndex", 'S'}, {"cvn:PowerIndex", 'S'}}},
        {"cvn:OutputPort", "H", {{"cvn:DefaultValue", 'H'}, {"cvn:PulseTimeMS", 'H'}}, true},
        {"cvn:DiagnosticTypes", "H", {}},
        {"cvn:DiagnosticType", "H", {}, true},
        {"cvn:AudioOutChannels", "C", {{"cvn:Quantity", 'C'}, {"cvn:SubChannels", 'C'}}},
        {"cvn:DefaultImageSize", "C",
         {{"cvn:Name", 'C'}, {"cvn:Width", 'C'}, {"cvn:Height", 'C'}, {"cvn:MaxVideoFrameRate", 'C'}}},
        {"cvn:ImageSizes", "C", {}},
        {"cvn:ImageSize", "C",
         {{"cvn:Name", 'C'}, {"cvn:Width", 'C'}, {"cvn:Height", 'C'}, {"cvn:MaxVideoFrameRate", 'C'}}, true},
        {"cvn:AudioSampleRates", "C", {}},
        {"cvn:SampleRate", "C", {}, true},
        {"cvn:VideoCompressionAlgorithms", "C", {}},
        {"cvn:CompressionAlgorithm", "C", {}, true},
        {"cvn:AudioCompressionAlgorithms", "C", {}},
        {"cvn:CompressionAlgorithm", "C", {}, true},
        {"cvn:DefaultVideoCompressionAlgorithm", "C", {}},
        {"cvn:DefaultAudioCompressionAlgorithm", "C", {}},
        {"cvn:MaxVideoBitrate", "C", {}},
        {"cvn:MinAudioBitrate", "C", {}},
        {"cvn:MaxAudioBitrate", "C", {}},
        {"cvn:DefaultVideoBitrate", "C", {}},
        {"cvn:DefaultAudioBitrate", "C", {}},
        {"cvn:MaxVideoFrameRate", "C", {}},
        {"cvn:DefaultVideoFrameRate", "C", {}},
        {"cvn:DefaultInterlacedFrames", "C", {}},
        {"cvn:HasVideoFrameText", "C", {}},
        {"cvn:HasVisualMotionDetection", "C", {}},
        {"cvn:HasFrameSyncDetection", "C", {}},
        {"cvn:DefaultAudioSampleRate", "C", {}},
        {"cvn:DefaultNumberOfAudioChannels", "C", {}},
        {"cvn:DefaultAudioChannelSampleSize", "C", {}},
        {"cvn:Capabilities", "C", {}},
        {"cvn:Timestamp", "C", {}},
        {"cvn:AudioControls", "C", {}},
        {"cvn:Control", "C", {{"cvn:Name", 'C'}, {"cvn:Type", 'C'}, {"cvn:DefaultValue", 'C'}}, true},
        {"cvn:Options", "C", {}, true},
        {"cvn:Option", "C", {}, true},
        {"cvn:Option", "C", {}, true},
        {"cvn:AudioOutControls", "C", {}},
        {"cvn:Control", "C", {{"cvn:Name", 'C'}, {"cvn:Type", 'C'}, {"cvn:DefaultValue", 'C'}}, true},
        {"cvn:VideoControls", "C", {}},
        {"cvn:Control", "C", {{"cvn:Name", 'C'}, {"cvn:Type", 'C'}, {"cvn:DefaultValue", 'C'}}, true},
        {"cvn:VideoEncoderControls", "C", {}},
        {"cvn:Control", "C", {{"cvn:Name", 'C'}, {"cvn:Type", 'C'}, {"cvn:DefaultValue", 'C'}}, true},
        {"cvn:DeviceControls", "C", {}},
        {"cvn:Control", "C", {{"cvn:Name", 'C'}, {"cvn:Type", 'C'}, {"cvn:DefaultValue", 'C'}}, true},
        {"cvn:WebInterfaces", "C", {}},
        {"cvn:WebInterface", "C", {{"cvn:DeviceAccessLevel", 'C'}}, true},
        {"cvn:DiagnosticChannels", "C", {}},
        {"cvn:DiagnosticChannel", "C",
         {{"cvn:Name", 'C'}, {"cvn:Type", 'C'}, {"cvn:Encoding", 'C'}, {"cvn:NumValuesPerSample", 'C'},
          {"cvn:SampleRate", 'C'}}, true},
        {"cvn:SerialPorts", "C", {{"cvn:Quantity", 'C'}, {"cvn:DefaultBaudRate", 'C'}}},
        {"cvn:GPS", "S", {{"cvn:Enable", 'S'}, {"cvn:Reset", 'S'}}},
        {"cvn:Standalone", "S", {{"cvn:Enable", 'S'}}},
        {"cvn:Cellular", "S", {{"cvn:Mode", 'S'}}},
        {"cvn:MotionEstimation", "S", {{"cvn:Enable", 'S'}}},
        {"cvn:PtzProtocols", "S", {{"cvn:Index", 'S'}}},
        {"cvn:Protocol", "S", {}, true},
    };
    return rows;
}

// The outline (as XmlstarletOutline prints it) that the given groups write;
// the document keeps attributes ordered by name.
std::string ExpectedOutline(const std::string& groups, bool bWithItems = true)
{
    // For the cvn:InputPorts row, groups "H" gives the bare element name, while "HS" gives
    // "cvn:InputPorts @cvn:BaseAddress @cvn:ProbeTime". The result must match the tool's outline
    // character for character, including the newline after each element.
    std::string outline;
    for (const SLayoutRow& row : SampleLayout()) {
        // Without items the outline is that of a record whose lists are empty: the list elements
        // stay, their entries go.
        if (row.bItem && !bWithItems)
            continue;
        // Skips the row only if none of its letters is among the requested groups. The length is
        // taken explicitly because szGroups is a plain C string and the search needs an end
        // pointer.
        if (std::none_of(row.szGroups, row.szGroups + std::char_traits<char>::length(row.szGroups),
                         [&](char c) { return groups.find(c) != std::string::npos; }))
            continue;
        std::vector<std::string> names;
        for (const auto& [szName, group] : row.attributes) {
            if (groups.find(group) != std::string::npos)
                names.push_back(szName);
        }
        // The table lists attributes in another order than the document holds them. The hardware
        // ones on the main element become DeviceID, DeviceModel, HardwareID, Password,
        // SoftwareVersion.
        std::sort(names.begin(), names.end());
        outline += row.szElement;
        for (const std::string& name : names)
            outline += " @" + name;
        outline += "\n";
    }
    return outline;
}

// A message document whose cvn:CaptureDeviceConfig the caller fills.
class CConfigDocument {
public:
    // The root has to exist before anything else is done with the document, as NewElement and the
    // record's append methods both hang their element below it.
    CConfigDocument()
    {
        m_root = m_document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    }
    // Meant for AppendXML, AppendHardwareAndSettingsXML and WriteXML, which add the
    // cvn:CaptureDeviceConfig element themselves. Calling NewElement as well would leave two of
    // them in the message.
    CXMLElement& Root() { return m_root; }
    // Meant for the methods that work on an existing element, such as SyncXML and ReadXML. Each
    // call appends a further element, so a test calls it once per document.
    CXMLElement NewElement() { return m_root.AppendChild(L"cvn:CaptureDeviceConfig", GetSystemXMLNamespaceURI()); }
    std::string Text()
    {
        std::string text;
        m_document.ToUTF8Text(text);
        return text;
    }

private:
    // Declared before m_root so that the root element is destroyed before the document it was
    // created in.
    CXMLDocument m_document;
    CXMLElement m_root;
};

// Takes only the configuration element as text and lets MessageFixture build the message around
// it. The record starts fresh, so whatever the text leaves out shows up as a default. EXPECT is
// used because the ASSERT macros return without a value and do not compile in a function that
// returns one.
CCaptureDeviceConfiguration ReadFromInner(const std::string& inner)
{
    CCaptureDeviceConfiguration c;
    EXPECT_TRUE(ReadRecordFromText(MessageFixture(inner), L"cvn:CaptureDeviceConfig", c));
    return c;
}

// Takes a complete message, as CConfigDocument::Text returns it, and prints that text if reading
// fails.
CCaptureDeviceConfiguration ReadFromText(const std::string& text)
{
    CCaptureDeviceConfiguration c;
    EXPECT_TRUE(ReadRecordFromText(text, L"cvn:CaptureDeviceConfig", c)) << text;
    return c;
}

} // namespace

TEST(CaptureDeviceConfigurationTest, NewAndResetRecordsHoldTheDefaults)
{
    const CCaptureDeviceConfiguration fresh;
    // The defaults that are not zero matter most to a reader of partial forms: two subchannels,
    // one encoder per channel, and -1 for a reset or power index that is not set.
    EXPECT_EQ(fresh.AudioSubChannels, 2);
    EXPECT_EQ(fresh.AudioOutSubChannels, 2);
    EXPECT_EQ(fresh.NumEncodersPerChannel, 1);
    EXPECT_EQ(fresh.OutputPortsResetIndex, -1);
    EXPECT_EQ(fresh.OutputPortsPowerIndex, -1);
    EXPECT_EQ(fresh.DeviceID, 0);
    EXPECT_TRUE(fresh.Password.empty());
    EXPECT_TRUE(fresh.ImageSizes.empty());
    EXPECT_TRUE(fresh.DefaultImageSize == SImageSize());

    // The sample starts with its fields away from their defaults, so a field that Reset forgets
    // would differ from the fresh record.
    CCaptureDeviceConfiguration used = SampleConfiguration();
    used.Reset();
    ExpectSameConfiguration(used, fresh);

    // Constructed first and assigned afterwards, so that the assignment operator is exercised and
    // not the copy constructor.
    CCaptureDeviceConfiguration copy;
    copy = SampleConfiguration();
    ExpectSameConfiguration(copy, SampleConfiguration());
    EXPECT_EQ(copy.GetKind(), 3);
    uint8_t* pData = nullptr;
    // ppData starts out pointing at a local variable. With no attached data the call must return 0
    // and leave this pointer as it was.
    uint8_t** ppData = &pData;
    EXPECT_EQ(copy.GetAttachedData(&ppData), 0);
    EXPECT_EQ(ppData, &pData);
}

TEST(CaptureDeviceConfigurationTest, FullFormRoundTrips)
{
    // The first trip has each group filled; the second below has only defaults and empty lists,
    // which must come back just as exactly.
    CCaptureDeviceConfiguration source = SampleConfiguration();
    CCaptureDeviceConfiguration target;
    WriteAndReadBack(source, L"cvn:CaptureDeviceConfig", target);
    ExpectSameConfiguration(target, source);

    CCaptureDeviceConfiguration defaults;
    // The target of the second trip is a record that was used and then reset, which has to behave
    // like a new one.
    CCaptureDeviceConfiguration fromDefaults = SampleConfiguration();
    fromDefaults.Reset();
    WriteAndReadBack(defaults, L"cvn:CaptureDeviceConfig", fromDefaults);
    ExpectSameConfiguration(fromDefaults, CCaptureDeviceConfiguration());
}

TEST(CaptureDeviceConfigurationTest, PartialFormsCarryTheirGroupsOnly)
{
    // Each form is read into a fresh record, so a group that the form leaves out must come back as
    // defaults. A field written by the wrong group would keep its sample value and fail the
    // comparison.
    CCaptureDeviceConfiguration source = SampleConfiguration();

    CConfigDocument forwarded;
    ASSERT_TRUE(source.AppendXML(forwarded.Root()));
    CCaptureDeviceConfiguration expected = SampleConfiguration();
    DefaultSettings(expected);
    ExpectSameConfiguration(ReadFromText(forwarded.Text()), expected);

    CConfigDocument stored;
    ASSERT_TRUE(source.AppendHardwareAndSettingsXML(stored.Root()));
    // Rebuilt from the sample, because DefaultSettings has already changed the earlier copy.
    expected = SampleConfiguration();
    DefaultCapabilities(expected);
    ExpectSameConfiguration(ReadFromText(stored.Text()), expected);

    // SyncXML writes into an element that is already there, all groups.
    CConfigDocument synced;
    // Passing true makes SyncXML write the record into the element; the tests read with ReadXML
    // instead.
    CXMLElement element = synced.NewElement();
    EXPECT_TRUE(source.SyncXML(element, true));
    ExpectSameConfiguration(ReadFromText(synced.Text()), source);
}

// Guards against entries piling up when an element is written twice. The first record leaves one
// CIF size behind and the second writes QCIF and CIF; the result must be these two and not three.
// Lists that are empty in the second record must end up empty too, and the sample's scalars must
// be overwritten by defaults, which works because defaults are written and not skipped.
TEST(CaptureDeviceConfigurationTest, WritingAgainIntoTheSameElementReplacesItsItems)
{
    CConfigDocument document;
    CXMLElement element = document.NewElement();
    CCaptureDeviceConfiguration first = SampleConfiguration();
    first.SyncXML(element, true);
    CCaptureDeviceConfiguration second;
    second.ImageSizes = {{L"QCIF", 176, 144, 15}, {L"CIF", 352, 288, 25}};
    second.SyncXML(element, true);

    const CCaptureDeviceConfiguration back = ReadFromText(document.Text());
    ExpectSameConfiguration(back, second);
}

// Reading treats the two kinds of field differently: a scalar missing from the element keeps its
// old value, while a list missing from it is emptied. Reading into a used record therefore mixes
// old scalars with new lists, and a caller who wants only what the text holds must start from a
// fresh or reset record.
TEST(CaptureDeviceConfigurationTest, ReadingKeepsAbsentScalarsAndReplacesEveryList)
{
    CCaptureDeviceConfiguration c = SampleConfiguration();
    CConfigDocument document;
    CXMLElement element = document.NewElement();
    element.SetAttribute(L"cvn:DeviceID", GetSystemXMLNamespaceURI(), L"9");
    ASSERT_TRUE(c.ReadXML(element));

    CCaptureDeviceConfiguration expected = SampleConfiguration();
    // DeviceID goes from 4711 to 9, as the only attribute present. DefaultImageSize is not cleared
    // below: it is a single value and keeps its sample contents like the scalars.
    expected.DeviceID = 9;
    expected.ImageSizes.clear();
    expected.VideoCompressionAlgorithms.clear();
    expected.AudioCompressionAlgorithms.clear();
    expected.AudioSampleRates.clear();
    expected.OutputPorts.clear();
    expected.InputPorts.clear();
    expected.PtzProtocols.clear();
    expected.PtzEngines.clear();
    expected.DiagnosticTypes.clear();
    expected.AudioControls.clear();
    expected.AudioOutControls.clear();
    expected.VideoControls.clear();
    expected.VideoEncoderControls.clear();
    expected.DeviceControls.clear();
    expected.WebInterfaces.clear();
    expected.DiagnosticChannels.clear();
    ExpectSameConfiguration(c, expected);
}

TEST(CaptureDeviceConfigurationTest, EntriesStartFromTheirInitialValues)
{
    // The text leaves out attributes, adds an unknown child and holds malformed numbers, to show
    // what each entry falls back to.
    const CCaptureDeviceConfiguration c = ReadFromInner(
        "<cvn:CaptureDeviceConfig>"
        "<cvn:InputPorts><cvn:InputPort/><cvn:Other/><cvn:InputPort cvn:DefaultValue='1'>"
        "<cvn:VideoChannels><cvn:Index>2</cvn:Index><cvn:Index>x</cvn:Index></cvn:VideoChannels></cvn:InputPort>"
        "</cvn:InputPorts>"
        "<cvn:OutputPorts><cvn:OutputPort/></cvn:OutputPorts>"
        "<cvn:PtzEngines><cvn:PtzEngine/></cvn:PtzEngines>"
        "<cvn:WebInterfaces><cvn:WebInterface>http://a/</cvn:WebInterface>"
        "<cvn:WebInterface cvn:DeviceAccessLevel='Passive'/></cvn:WebInterfaces>"
        "<cvn:ImageSizes><cvn:ImageSize cvn:Width='12abc'/></cvn:ImageSizes>"
        "<cvn:DiagnosticChannels><cvn:DiagnosticChannel cvn:Type='angle' cvn:Encoding='Int24BE'/>"
        "</cvn:DiagnosticChannels>"
        "</cvn:CaptureDeviceConfig>");

    // Two entries and not three: cvn:Other between the ports is skipped.
    ASSERT_EQ(c.InputPorts.size(), 2u);
    EXPECT_TRUE(c.InputPorts[0] == SInputPortConfig());
    EXPECT_EQ(c.InputPorts[1].DefaultValue, 1);
    // The index "x" is not a number but still makes an entry, with the value 0. Malformed indexes
    // are thus kept, unlike unknown codec names, which are dropped.
    EXPECT_EQ(c.InputPorts[1].VideoChannels, (std::vector<int32_t>{2, 0}));
    ASSERT_EQ(c.OutputPorts.size(), 1u);
    EXPECT_TRUE(c.OutputPorts[0] == (SOutputPortConfig{0, 0}));
    ASSERT_EQ(c.PtzEngines.size(), 1u);
    // A PTZ engine without attributes holds -1 throughout, so it cannot be mistaken for one on
    // video channel 0.
    EXPECT_TRUE(c.PtzEngines[0] == (SPtzEngineConfig{-1, -1, -1}));
    ASSERT_EQ(c.WebInterfaces.size(), 2u);
    EXPECT_EQ(c.WebInterfaces[0].Name, L"http://a/");
    // An interface that names no access level gets the active level, not an undefined one.
    EXPECT_EQ(c.WebInterfaces[0].DeviceAccessLevel, AccessLevelActive);
    EXPECT_EQ(c.WebInterfaces[1].DeviceAccessLevel, AccessLevelPassive);
    ASSERT_EQ(c.ImageSizes.size(), 1u);
    // The leading digits of "12abc" count and the rest is ignored; height and frame rate are
    // absent and stay 0.
    EXPECT_TRUE(c.ImageSizes[0] == (SImageSize{L"", 12, 0, 0}));
    ASSERT_EQ(c.DiagnosticChannels.size(), 1u);
    EXPECT_EQ(c.DiagnosticChannels[0].Type, DiagnosticTypeUndefined);  // names match case and all
    EXPECT_EQ(c.DiagnosticChannels[0].Encoding, SampleEncodingInt24BE);
}

TEST(CaptureDeviceConfigurationTest, NameTablesReadEveryRowAndWriteTheFirst)
{
    // szRotation is the text put into the attribute, nRead the code expected from it, and
    // wszWritten the name the record then writes. The last can differ from the first: "False"
    // reads as 0, and 0 is written as "No".
    struct SCase {
        const char* szRotation;
        int32_t nRead;
        const wchar_t* wszWritten;
    };
    const SCase cases[] = {
        {"No", 0, L"No"},     {"Yes", 1, L"Yes"},   {"Viewer Only", 2, L"Viewer Only"},
        {"False", 0, L"No"},  {"True", 1, L"Yes"},  {"yes", 2, L"Viewer Only"},  // no row: kept
    };
    for (const SCase& test : cases) {
        CCaptureDeviceConfiguration c;
        // Starts away from the default 0, so that an unknown name such as "yes" visibly keeps the
        // old value rather than resetting it.
        c.VideoRotation = VideoRotationViewerOnly;
        CConfigDocument document;
        CXMLElement element = document.NewElement();
        element.SetAttributeUTF8(L"cvn:VideoRotation", GetSystemXMLNamespaceURI(), test.szRotation);
        c.ReadXML(element);
        EXPECT_EQ(c.VideoRotation, test.nRead) << test.szRotation;

        CConfigDocument written;
        c.WriteXML(written.Root());
        std::wstring text;
        written.Root().FindChild(L"cvn:CaptureDeviceConfig").GetAttribute(L"cvn:VideoRotation", text);
        EXPECT_EQ(text, test.wszWritten) << test.szRotation;
    }

    // Codes without a row write nothing and leave a reader's default.
    CCaptureDeviceConfiguration c;
    c.VideoRotation = 5;
    c.CellularMode = 3;
    c.DefaultVideoCompressionAlgorithm = 3;
    // Codes 3 and 11 have no name and are dropped from the list. PCMU stays although this is the
    // video list, since entries are checked for having a name and not for the kind of codec.
    c.VideoCompressionAlgorithms = {CodecJPEG, 3, CodecPCMU, 11};
    c.DeviceControls = {{L"x", 9, L"", {}}};
    c.WebInterfaces = {{L"w", 42}};
    c.DiagnosticChannels = {{L"d", 7, -1, 0, 0}};
    CConfigDocument document;
    c.WriteXML(document.Root());
    CXMLElement element = document.Root().FindChild(L"cvn:CaptureDeviceConfig");
    std::wstring text;
    EXPECT_FALSE(element.GetAttribute(L"cvn:VideoRotation", text));
    // The default codec is an element of its own, so the whole element is missing. In the other
    // cases below only the attribute is left out and the entry itself is still written.
    EXPECT_FALSE(element.FindChild(L"cvn:DefaultVideoCompressionAlgorithm").IsValid());
    EXPECT_FALSE(element.FindChild(L"cvn:GPS").FindChild(L"cvn:Cellular").GetAttribute(L"cvn:Mode", text));
    EXPECT_FALSE(element.FindChild(L"cvn:DeviceControls").FindChild(L"cvn:Control").GetAttribute(L"cvn:Type", text));
    EXPECT_FALSE(
        element.FindChild(L"cvn:WebInterfaces").FindChild(L"cvn:WebInterface").GetAttribute(L"cvn:DeviceAccessLevel", text));
    CXMLElement channel = element.FindChild(L"cvn:DiagnosticChannels").FindChild(L"cvn:DiagnosticChannel");
    EXPECT_FALSE(channel.GetAttribute(L"cvn:Type", text));
    EXPECT_FALSE(channel.GetAttribute(L"cvn:Encoding", text));

    // Reading back shows the loss: a web interface with code 42 returns as active, and the control
    // and the channel return with undefined types. The entries themselves survive, so list lengths
    // and positions stay the same except in the codec list.
    const CCaptureDeviceConfiguration back = ReadFromText(document.Text());
    EXPECT_EQ(back.VideoRotation, VideoRotationNo);
    EXPECT_EQ(back.CellularMode, CellularModeNone);
    EXPECT_EQ(back.DefaultVideoCompressionAlgorithm, CodecUndefined);
    EXPECT_EQ(back.VideoCompressionAlgorithms, (std::vector<int32_t>{CodecJPEG, CodecPCMU}));
    EXPECT_EQ(back.DeviceControls[0].Type, DeviceControlUndefined);
    EXPECT_EQ(back.WebInterfaces[0].DeviceAccessLevel, AccessLevelActive);
    EXPECT_EQ(back.DiagnosticChannels[0].Type, DiagnosticTypeUndefined);
    EXPECT_EQ(back.DiagnosticChannels[0].Encoding, SampleEncodingUndefined);
}

TEST(CaptureDeviceConfigurationTest, CodecListsReadKnownNamesOnly)
{
    // Of the five children in the video list, two count. "h264" has the wrong case, one algorithm
    // is empty, and VP8 sits in an element with another name, which is skipped whatever it holds.
    const CCaptureDeviceConfiguration c = ReadFromInner(
        "<cvn:CaptureDeviceConfig>"
        "<cvn:VideoCompressionAlgorithms><cvn:CompressionAlgorithm>H264</cvn:CompressionAlgorithm>"
        "<cvn:CompressionAlgorithm>h264</cvn:CompressionAlgorithm><cvn:CompressionAlgorithm/>"
        "<cvn:Codec>VP8</cvn:Codec><cvn:CompressionAlgorithm>VP9</cvn:CompressionAlgorithm>"
        "</cvn:VideoCompressionAlgorithms>"
        "<cvn:AudioCompressionAlgorithms><cvn:CompressionAlgorithm>G711</cvn:CompressionAlgorithm>"
        "</cvn:AudioCompressionAlgorithms>"
        "<cvn:DefaultAudioCompressionAlgorithm>G711</cvn:DefaultAudioCompressionAlgorithm>"
        "</cvn:CaptureDeviceConfig>");
    EXPECT_EQ(c.VideoCompressionAlgorithms, (std::vector<int32_t>{CodecH264, CodecVP9}));
    // G711 is a second name for PCMU, accepted in the list as well as in the default element.
    EXPECT_EQ(c.AudioCompressionAlgorithms, (std::vector<int32_t>{CodecPCMU}));
    EXPECT_EQ(c.DefaultAudioCompressionAlgorithm, CodecPCMU);
    EXPECT_TRUE(c.HasVideoCompressionAlgorithm(CodecVP9));
    EXPECT_FALSE(c.HasVideoCompressionAlgorithm(CodecVP8));
    EXPECT_TRUE(c.HasAudioCompressionAlgorithm(CodecPCMU));
    EXPECT_EQ(c.GetVideoCompressionAlgorithm(1), CodecVP9);
    // An index outside the list gives 0 instead of failing, on either side of the range.
    EXPECT_EQ(c.GetVideoCompressionAlgorithm(2), 0);
    EXPECT_EQ(c.GetVideoCompressionAlgorithm(-1), 0);
}

TEST(CaptureDeviceConfigurationTest, OptionsTravelWithOptionControlsOnly)
{
    // Three controls with options below them: one numeric, one of the options type and one without
    // a type. Only the second may keep its options, and cvn:Note among them is skipped.
    const CCaptureDeviceConfiguration c = ReadFromInner(
        "<cvn:CaptureDeviceConfig><cvn:VideoControls>"
        "<cvn:Control cvn:Name='a' cvn:Type='Numeric'><cvn:Options><cvn:Option>1</cvn:Option></cvn:Options></cvn:Control>"
        "<cvn:Control cvn:Name='b' cvn:Type='Options' cvn:DefaultValue='y'><cvn:Options><cvn:Option>x</cvn:Option>"
        "<cvn:Note>n</cvn:Note><cvn:Option>y</cvn:Option></cvn:Options></cvn:Control>"
        "<cvn:Control cvn:Name='c'><cvn:Options><cvn:Option>1</cvn:Option></cvn:Options></cvn:Control>"
        "</cvn:VideoControls></cvn:CaptureDeviceConfig>");
    ASSERT_EQ(c.VideoControls.size(), 3u);
    EXPECT_TRUE(c.VideoControls[0].Options.empty());
    EXPECT_EQ(c.VideoControls[1].Options, (std::vector<std::wstring>{L"x", L"y"}));
    EXPECT_TRUE(c.VideoControls[2].Options.empty());

    std::wstring name, value, text;
    int32_t type = -1;
    EXPECT_TRUE(c.GetVideoControl(1, name, type, value));
    EXPECT_EQ(name, L"b");
    EXPECT_EQ(type, DeviceControlOptions);
    EXPECT_EQ(value, L"y");
    EXPECT_TRUE(c.GetVideoControlOption(1, 1, text));
    EXPECT_EQ(text, L"y");
    // A getter that fails must leave its output alone. The calls cover an option past the end, a
    // control past the end, a negative control index, and a numeric control whose options were not
    // read.
    text = L"untouched";
    EXPECT_FALSE(c.GetVideoControlOption(1, 2, text));
    EXPECT_FALSE(c.GetVideoControlOption(3, 0, text));
    EXPECT_FALSE(c.GetVideoControlOption(-1, 0, text));
    EXPECT_FALSE(c.GetVideoControlOption(0, 0, text));
    EXPECT_EQ(text, L"untouched");

    // Written options of a control that is no option control are dropped.
    CCaptureDeviceConfiguration source;
    // Now the writing side: the record holds an option on a numeric control. Searching the written
    // text shows that the writer already drops it, so the empty list after reading is not the
    // reader's doing alone.
    source.AudioControls = {{L"n", DeviceControlNumeric, L"1", {L"lost"}}};
    CCaptureDeviceConfiguration back;
    const std::string written = WriteAndReadBack(source, L"cvn:CaptureDeviceConfig", back);
    EXPECT_EQ(written.find("lost"), std::string::npos);
    EXPECT_TRUE(back.AudioControls[0].Options.empty());
}

TEST(CaptureDeviceConfigurationTest, EachControlListHasItsOwnGetters)
{
    // Plain function pointers: each getter is called through its own name.
    using FGet = bool (*)(const CCaptureDeviceConfiguration&, int32_t, std::wstring&, int32_t&, std::wstring&);
    using FGetOption = bool (*)(const CCaptureDeviceConfiguration&, int32_t, int32_t, std::wstring&);
    // Ties a list, as a pointer to the data member, to the two getters that must read from it.
    struct SList {
        std::vector<SDeviceControl> CCaptureDeviceConfiguration::*pList;
        FGet get;
        FGetOption getOption;
    };
// The option getter's name is pasted from the control getter's: GetAudioControl gives
// GetAudioControlOption. The lambdas capture nothing, which is what lets them convert to the plain
// function pointers in SList.
#define CONTROL_LIST(list, getter)                                                                              \
    SList{&CCaptureDeviceConfiguration::list,                                                                   \
          [](const CCaptureDeviceConfiguration& c, int32_t i, std::wstring& n, int32_t& t, std::wstring& v) {  \
              return c.getter(i, n, t, v);                                                                      \
          },                                                                                                    \
          [](const CCaptureDeviceConfiguration& c, int32_t i, int32_t j, std::wstring& text) {                 \
              return c.getter##Option(i, j, text);                                                              \
          }}
    const SList lists[] = {
        CONTROL_LIST(AudioControls, GetAudioControl),
        CONTROL_LIST(AudioOutControls, GetAudioOutControl),
        CONTROL_LIST(VideoControls, GetVideoControl),
        CONTROL_LIST(VideoEncoderControls, GetVideoEncoderControl),
        CONTROL_LIST(DeviceControls, GetDeviceControl),
    };
#undef CONTROL_LIST
    // Fills one list per pass and asks the getters of all of them. A getter that reads a
    // neighbour's list fails twice: it finds nothing when its own list is filled, and it finds
    // something when the neighbour's is.
    for (size_t n = 0; n < std::size(lists); ++n) {
        CCaptureDeviceConfiguration c;
        (c.*lists[n].pList) = {{L"only-" + std::to_wstring(n), DeviceControlOptions, L"d", {L"o"}}};
        std::wstring name, value, option;
        int32_t type = 0;
        EXPECT_TRUE(lists[n].get(c, 0, name, type, value)) << n;
        EXPECT_EQ(name, L"only-" + std::to_wstring(n));
        EXPECT_TRUE(lists[n].getOption(c, 0, 0, option)) << n;
        EXPECT_EQ(option, L"o");
        // Index 1 is just past the single entry.
        EXPECT_FALSE(lists[n].get(c, 1, name, type, value)) << n;
        // The other lists are empty.
        for (size_t m = 0; m < std::size(lists); ++m) {
            if (m != n) {
                EXPECT_FALSE(lists[m].get(c, 0, name, type, value)) << n << " " << m;
            }
        }
    }
}

TEST(CaptureDeviceConfigurationTest, ImageSizeQueries)
{
    CCaptureDeviceConfiguration c;
    // Negative start values show whether a failed query writes to its outputs.
    int32_t width = -5, height = -5, rate = -5;
    EXPECT_FALSE(c.GetMaxImageSize(width, height, rate));
    EXPECT_FALSE(c.GetMinImageSize(width, height));
    EXPECT_EQ(width, -5);
    // With no sizes to choose from, the default is left as it is and the result is 0, the same as
    // for the first entry. A caller must check that the list has entries before using the result
    // as an index.
    EXPECT_EQ(c.EnsureDefaultImageSize(), 0);
    EXPECT_TRUE(c.DefaultImageSize == SImageSize());

    c.ImageSizes = {{L"VGA", 640, 480, 15}, {L"QVGA", 320, 240, 30}, {L"tall", 200, 500, 10}};
    EXPECT_TRUE(c.GetMaxImageSize(width, height, rate));
    // Width, height and rate are maximised separately: 640 comes from VGA, 500 from "tall" and 30
    // from QVGA. The result need not be a size that the list contains.
    EXPECT_EQ(std::make_tuple(width, height, rate), std::make_tuple(640, 500, 30));
    EXPECT_TRUE(c.GetMinImageSize(width, height));
    // The minimum works the same way: 200 from "tall" and 240 from QVGA.
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(200, 240));
    c.ImageSizes.pop_back();
    // With rotation on, a picture may be turned by a quarter, so both dimensions get the larger
    // value: 640 by 480 becomes 640 by 640. Rotation in the viewer only, tested next, leaves the
    // maximum at 640 by 480.
    c.VideoRotation = VideoRotationYes;
    EXPECT_TRUE(c.GetMaxImageSize(width, height, rate));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(640, 640));
    c.VideoRotation = VideoRotationViewerOnly;
    EXPECT_TRUE(c.GetMaxImageSize(width, height, rate));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(640, 480));

    std::wstring name;
    EXPECT_TRUE(c.GetImageSize(1, name, width, height, rate));
    EXPECT_EQ(name, L"QVGA");
    EXPECT_EQ(std::make_tuple(width, height, rate), std::make_tuple(320, 240, 30));
    EXPECT_FALSE(c.GetImageSize(2, name, width, height, rate));
    EXPECT_FALSE(c.GetImageSize(-1, name, width, height, rate));
    EXPECT_EQ(name, L"QVGA");
    // Width and height must match in this order; the swapped pair is not found and gives -1.
    EXPECT_EQ(c.FindImageSize(320, 240), 1);
    EXPECT_EQ(c.FindImageSize(240, 320), -1);

    // The default follows an entry of its size, else becomes the first one.
    c.DefaultImageSize = {L"other name", 320, 240, 1};
    // Only width and height decide the match. The default keeps its own name and rate, and the
    // index of the matching entry is returned.
    EXPECT_EQ(c.EnsureDefaultImageSize(), 1);
    EXPECT_EQ(c.DefaultImageSize.Name, L"other name");
    c.DefaultImageSize = {L"gone", 1, 1, 1};
    // No entry measures 1 by 1, so the whole first entry, name and rate included, is copied into
    // the default.
    EXPECT_EQ(c.EnsureDefaultImageSize(), 0);
    EXPECT_TRUE(c.DefaultImageSize == c.ImageSizes[0]);
}

TEST(CaptureDeviceConfigurationTest, AddImageSizeRaisesOrAppends)
{
    CCaptureDeviceConfiguration c;
    bool changed = false;
    // An empty name, and likewise the null pointer below, makes the method build a name from the
    // dimensions, such as "352x288".
    c.AddImageSize(L"", 352, 288, 15, changed);
    EXPECT_TRUE(changed);
    c.AddImageSize(nullptr, 176, 144, 10, changed);
    c.AddImageSize(L"VGA", 640, 480, 5, changed);
    ASSERT_EQ(c.ImageSizes.size(), 3u);
    EXPECT_TRUE(c.ImageSizes[0] == (SImageSize{L"352x288", 352, 288, 15}));
    EXPECT_TRUE(c.ImageSizes[1] == (SImageSize{L"176x144", 176, 144, 10}));
    EXPECT_EQ(c.ImageSizes[2].Name, L"VGA");

    // Cleared by hand, so that the next call shows whether it reports a change.
    changed = false;
    c.AddImageSize(L"other", 352, 288, 12, changed);  // lower rate: nothing
    EXPECT_FALSE(changed);
    // The size is already listed with rate 15, so 25 raises that entry in place. Its name stays
    // "352x288", "other" is not used, and the list keeps three entries.
    c.AddImageSize(L"other", 352, 288, 25, changed);
    EXPECT_TRUE(changed);
    ASSERT_EQ(c.ImageSizes.size(), 3u);
    EXPECT_TRUE(c.ImageSizes[0] == (SImageSize{L"352x288", 352, 288, 25}));
}

TEST(CaptureDeviceConfigurationTest, AudioSampleRateQueries)
{
    CCaptureDeviceConfiguration c;
    // Holds a value beforehand to show that the call replaces the contents and does not append.
    std::vector<int32_t> rates{1};
    c.GetAudioSampleRates(rates);
    // An empty list stands for three usual rates here and in the maximum, but not everywhere: the
    // nearest rate is then the requested one unchanged, and FindAudioSampleRate searches the list
    // itself and finds nothing.
    EXPECT_EQ(rates, (std::vector<int32_t>{11025, 22050, 44100}));
    EXPECT_EQ(c.GetMaxAudioSampleRate(), 44100);
    EXPECT_EQ(c.GetNearestAudioSampleRate(30000), 30000);
    EXPECT_EQ(c.FindAudioSampleRate(11025), -1);

    struct SCase {
        std::vector<int32_t> list;
        int32_t nRate;
        int32_t nNearest;
    };
    // In the first case 22050 is 7950 away from 30000 and 44100 is 14100 away, so 22050 wins. In
    // the case with -1, the distances are 2147483647 and 2147483648; the second does not fit a
    // signed 32-bit number, so the subtraction has to be done in a wider type.
    const SCase cases[] = {
        {{22050, 44100}, 30000, 22050},
        {{20000, 40000}, 30000, 20000},  // a tie takes the earlier one
        {{40000, 20000}, 30000, 40000},
        {{8000, 16000, 48000}, 47000, 48000},
        {{8000}, -2147483647 - 1, 8000},
        {{-2147483647 - 1, 2147483647}, -1, -2147483647 - 1},  // distances beyond 32 bits
        {{-2147483647 - 1, 2147483647}, 0, 2147483647},
    };
    for (const SCase& test : cases) {
        c.AudioSampleRates = test.list;
        EXPECT_EQ(c.GetNearestAudioSampleRate(test.nRate), test.nNearest) << test.nRate;
    }
    // Unsorted and with a duplicate: the list is handed out as it stands, and a search returns the
    // first of the two matching positions.
    c.AudioSampleRates = {8000, 48000, 16000, 48000};
    c.GetAudioSampleRates(rates);
    EXPECT_EQ(rates, c.AudioSampleRates);
    EXPECT_EQ(c.GetMaxAudioSampleRate(), 48000);
    EXPECT_EQ(c.FindAudioSampleRate(48000), 1);

    // The flag is only ever set, so a caller can clear it once, add several values and then see
    // whether at least one was new.
    bool added = false;
    CCaptureDeviceConfiguration::AddUniqueValue(c.AudioSampleRates, 16000, added);
    EXPECT_FALSE(added);
    CCaptureDeviceConfiguration::AddUniqueValue(c.AudioSampleRates, 11025, added);
    EXPECT_TRUE(added);
    CCaptureDeviceConfiguration::AddUniqueValue(c.AudioSampleRates, 8000, added);
    EXPECT_TRUE(added);  // never cleared
    EXPECT_EQ(c.AudioSampleRates, (std::vector<int32_t>{8000, 48000, 16000, 48000, 11025}));
}

TEST(CaptureDeviceConfigurationTest, PortPtzWebAndDiagnosticQueries)
{
    CCaptureDeviceConfiguration c = SampleConfiguration();
    // Video channel 3 is listed twice and out of order; the getter returns a set, so it comes out
    // as 1 and 3. The audio list is empty.
    c.InputPorts.push_back({5, {3, 1, 3}, {}});
    // Two engines serve video channel 0, so that the lookup has to choose.
    c.PtzEngines.push_back({8, 0, 1});
    c.PtzEngines.push_back({9, 0, 1});
    // The same address as the sample's first interface except for the case of the scheme.
    c.WebInterfaces.push_back({L"HTTP://127.0.0.1:8080/", AccessLevelPassive});

    int32_t value = 99;
    std::set<int32_t> channels{42};
    EXPECT_TRUE(c.GetInputPortDefaultValue(1, value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(c.GetInputPortVideoChannels(1, channels));
    EXPECT_EQ(channels, (std::set<int32_t>{1, 3}));
    EXPECT_TRUE(c.GetInputPortAudioChannels(1, channels));
    // An empty channel list is a success that clears the set, unlike an index out of range, which
    // fails and leaves the set unchanged.
    EXPECT_TRUE(channels.empty());
    EXPECT_TRUE(c.GetInputPortAudioChannels(0, channels));
    EXPECT_EQ(channels, (std::set<int32_t>{2}));
    // Fresh marker values for the failing calls that follow, checked once after all of them.
    channels = {42};
    value = 99;
    EXPECT_FALSE(c.GetInputPortDefaultValue(2, value));
    EXPECT_FALSE(c.GetInputPortVideoChannels(-1, channels));
    EXPECT_FALSE(c.GetOutputPortDefaultValue(1, value));
    EXPECT_FALSE(c.GetOutputPortPulseTime(-1, value));
    EXPECT_EQ(value, 99);
    EXPECT_EQ(channels, (std::set<int32_t>{42}));
    EXPECT_TRUE(c.GetOutputPortDefaultValue(0, value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(c.GetOutputPortPulseTime(0, value));
    EXPECT_EQ(value, 250);

    // The first engine with the channel is returned: index 1, not 2.
    EXPECT_EQ(c.FindPtzEngineByVideoChannel(0), 1);
    EXPECT_EQ(c.FindPtzEngineByVideoChannel(1), 0);
    EXPECT_EQ(c.FindPtzEngineByVideoChannel(5), -1);

    std::wstring text = L"untouched";
    // The comparison is exact: the upper-case scheme finds the second entry, and leaving off the
    // final slash finds nothing.
    EXPECT_EQ(c.FindWebInterface(L"HTTP://127.0.0.1:8080/"), 1);
    EXPECT_EQ(c.FindWebInterface(L"http://127.0.0.1:8080"), -1);
    EXPECT_TRUE(c.GetWebInterfaceAccessLevel(1, value));
    EXPECT_EQ(value, AccessLevelPassive);
    EXPECT_FALSE(c.GetWebInterface(2, text));
    EXPECT_FALSE(c.GetDiagnosticType(1, text));
    EXPECT_FALSE(c.GetDiagnosticChannelName(1, text));
    EXPECT_EQ(text, L"untouched");
    EXPECT_TRUE(c.GetWebInterface(0, text));
    EXPECT_EQ(text, L"http://127.0.0.1:8080/");
    EXPECT_TRUE(c.GetDiagnosticType(0, text));
    EXPECT_EQ(text, L"Tilt");

    int32_t type = 0, encoding = 0, count = 0, rate = 0;
    EXPECT_TRUE(c.GetDiagnosticChannelName(0, text));
    EXPECT_TRUE(c.GetDiagnosticChannelType(0, type));
    EXPECT_TRUE(c.GetDiagnosticChannelEncoding(0, encoding));
    EXPECT_TRUE(c.GetDiagnosticChannelValuesPerSample(0, count));
    EXPECT_TRUE(c.GetDiagnosticChannelSampleRate(0, rate));
    EXPECT_EQ(text, L"Inclinometer");
    EXPECT_EQ(std::make_tuple(type, encoding, count, rate),
              std::make_tuple(DiagnosticTypeAngle, SampleEncodingFloat32LE, 3, 50));
    EXPECT_FALSE(c.GetDiagnosticChannelSampleRate(1, rate));
    EXPECT_FALSE(c.GetDiagnosticChannelType(-1, type));
}

TEST(CaptureDeviceConfigurationTest, ClearCredentials)
{
    struct SCase {
        const wchar_t* wszPassword;
        const wchar_t* wszCode;
        // True if the password or the SMS code held something before the call, so a caller can
        // tell whether the record was changed.
        bool bResult;
    };
    const SCase cases[] = {
        {L"", L"", false}, {L"p", L"", true}, {L"", L"1234", true}, {L"p", L"1234", true}};
    for (const SCase& test : cases) {
        CCaptureDeviceConfiguration c;
        c.Password = test.wszPassword;
        c.SMSCommandAuthCode = test.wszCode;
        c.ConfigPassword = L"kept";
        EXPECT_EQ(c.ClearCredentials(), test.bResult) << test.wszPassword << " " << test.wszCode;
        EXPECT_TRUE(c.Password.empty());
        EXPECT_TRUE(c.SMSCommandAuthCode.empty());
        // The configuration password is not one of the credentials cleared here.
        EXPECT_EQ(c.ConfigPassword, L"kept");
    }
}

// The exact layout of every form: each group alone, the forwarded form, the
// stored hardware-and-settings form and the full form.
TEST(Interop_xmlstarlet, ConfigurationFormsHoldExactlyTheirGroups)
{
    REQUIRE_TOOL("xmlstarlet");
    using FPart = void (CCaptureDeviceConfiguration::*)(CXMLElement&, bool);
    struct SCase {
        const char* szGroups;
        FPart part;
    };
    // Each group's writer runs alone on a new element. The message and configuration elements
    // carry all three letters in the table, so they appear in each outline.
    const SCase parts[] = {
        {"H", &CCaptureDeviceConfiguration::SyncHardwareXML},
        {"C", &CCaptureDeviceConfiguration::SyncCapabilitiesXML},
        {"S", &CCaptureDeviceConfiguration::SyncDeviceSettingsXML},
    };
    CCaptureDeviceConfiguration c = SampleConfiguration();
    for (const SCase& test : parts) {
        CConfigDocument document;
        CXMLElement element = document.NewElement();
        (c.*test.part)(element, true);
        EXPECT_EQ(XmlstarletOutline(document.Text()), ExpectedOutline(test.szGroups)) << test.szGroups;
    }

    CConfigDocument forwarded;
    c.AppendXML(forwarded.Root());
    const std::string forwardedText = forwarded.Text();
    EXPECT_EQ(XmlstarletOutline(forwardedText), ExpectedOutline("HC"));

    CConfigDocument stored;
    c.AppendHardwareAndSettingsXML(stored.Root());
    EXPECT_EQ(XmlstarletOutline(stored.Text()), ExpectedOutline("HS"));

    // RecordMessageText writes the full form, with all three groups.
    const std::string fullText = RecordMessageText(c);
    EXPECT_EQ(XmlstarletOutline(fullText), ExpectedOutline("HCS"));

    // The configuration password and the SMS code stay with the full form.
    EXPECT_EQ(XmlstarletValue(fullText, "/cvn:Message/cvn:CaptureDeviceConfig/@cvn:ConfigPassword"), "cfg-s3cret");
    EXPECT_EQ(XmlstarletValue(fullText, "/cvn:Message/cvn:CaptureDeviceConfig/@cvn:SMSCommandAuthCode"), "1234");
    EXPECT_EQ(forwardedText.find("cfg-s3cret"), std::string::npos);
    // This looks for the digits anywhere in the text, so no hardware or capability value in
    // SampleConfiguration may contain "1234".
    EXPECT_EQ(forwardedText.find("1234"), std::string::npos);
}

TEST(Interop_xmlstarlet, ConfigurationDefaultsAndValuesAsWritten)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceConfiguration defaults;
    const std::string defaultText = RecordMessageText(defaults);
    // With empty lists the outline lacks the item rows only; the other elements and attributes are
    // written at their defaults too.
    EXPECT_EQ(XmlstarletOutline(defaultText), ExpectedOutline("HCS", false));
    const std::string root = "/cvn:Message/cvn:CaptureDeviceConfig";
    // An absent attribute also has an empty string value in XPath, so the password is checked
    // twice: its value is empty and its count is 1.
    const std::pair<std::string, std::string> defaultValues[] = {
        {root + "/@cvn:VideoRotation", "No"},
        {root + "/cvn:AudioChannels/@cvn:SubChannels", "2"},
        {root + "/cvn:AudioOutChannels/@cvn:SubChannels", "2"},
        {root + "/cvn:VideoChannels/@cvn:NumEncodersPerChannel", "1"},
        {root + "/cvn:OutputPorts/@cvn:ResetIndex", "-1"},
        {root + "/cvn:OutputPorts/@cvn:PowerIndex", "-1"},
        {root + "/cvn:DefaultVideoCompressionAlgorithm", "Undefined"},
        {root + "/cvn:DefaultAudioCompressionAlgorithm", "Undefined"},
        {root + "/cvn:GPS/cvn:Cellular/@cvn:Mode", "None"},
        {root + "/cvn:GPS/@cvn:Enable", "False"},
        {root + "/@cvn:Password", ""},
        {"count(" + root + "/@cvn:Password)", "1"},
        {"count(" + root + "/*/*)", "2"},  // GPS's two children and nothing in the lists
        {"count(" + root + "/cvn:Capabilities/node())", "0"},
    };
    for (const auto& [xpath, value] : defaultValues)
        EXPECT_EQ(XmlstarletValue(defaultText, xpath), value) << xpath;

    CCaptureDeviceConfiguration sample = SampleConfiguration();
    const std::string sampleText = RecordMessageText(sample);
    // Shows the text as stored rather than after reading: the hexadecimal base address as 768,
    // flags as "True", and codes by their names.
    const std::pair<std::string, std::string> sampleValues[] = {
        {root + "/@cvn:DeviceModel", "CV-200 <\"rugged\"> & co"},
        {root + "/@cvn:HardwareID", "HW-\xc3\xa9\xe4\xb8\xad"},
        {root + "/@cvn:VideoRotation", "Viewer Only"},
        {root + "/@cvn:CanDisableConsole", "True"},
        {root + "/@cvn:CustomizationCode", "-17"},
        {root + "/cvn:InputPorts/@cvn:BaseAddress", "768"},
        {root + "/cvn:InputPorts/cvn:InputPort/cvn:AudioChannels/cvn:Index", "2"},
        {root + "/cvn:VideoCompressionAlgorithms/cvn:CompressionAlgorithm", "H264"},
        {root + "/cvn:DefaultAudioCompressionAlgorithm", "PCMA"},
        {root + "/cvn:AudioSampleRates/cvn:SampleRate", "8000"},
        {root + "/cvn:HasFrameSyncDetection", "True"},
        {root + "/cvn:Timestamp", "-2"},
        {root + "/cvn:AudioControls/cvn:Control/@cvn:Type", "Options"},
        {root + "/cvn:AudioControls/cvn:Control/cvn:Options/cvn:Option[2]", "mid"},
        {root + "/cvn:WebInterfaces/cvn:WebInterface", "http://127.0.0.1:8080/"},
        {root + "/cvn:WebInterfaces/cvn:WebInterface/@cvn:DeviceAccessLevel", "Administrative"},
        {root + "/cvn:DiagnosticChannels/cvn:DiagnosticChannel/@cvn:Encoding", "Float32LE"},
        {root + "/cvn:GPS/cvn:Cellular/@cvn:Mode", "Assisted"},
        {root + "/cvn:PtzProtocols/@cvn:Index", "2147483647"},
        {root + "/cvn:PtzProtocols/cvn:Protocol", "Pelco-D"},
    };
    for (const auto& [xpath, value] : sampleValues)
        EXPECT_EQ(XmlstarletValue(sampleText, xpath), value) << xpath;
}

TEST(Interop_xmllint, ConfigurationFormsAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CCaptureDeviceConfiguration c = SampleConfiguration();
    ExpectXmllintAccepts(RecordMessageText(c));
    CConfigDocument forwarded;
    c.AppendXML(forwarded.Root());
    // Kept in a variable because the same text goes to xmllint twice, first to be parsed and then
    // to be searched.
    const std::string text = forwarded.Text();
    ExpectXmllintAccepts(text);
    // The device settings never reach a monitor.
    const SToolResult result = RunTool(
        "xmllint --xpath \"count(//*[local-name()='GPS' or local-name()='MotionEstimation' or "
        "local-name()='PtzProtocols'] | //@*[local-name()='ConfigPassword' or local-name()='BaseAddress'])\" - 2>&1",
        text);
    // Trailing blanks and newlines are cut off before comparing. If the output were nothing but
    // those, the search result plus one would wrap to 0 and give an empty string, which fails the
    // check. Error output is merged in, so a failing call shows its message.
    EXPECT_EQ(result.output.substr(0, result.output.find_last_not_of(" \n") + 1), "0") << result.output;
}
