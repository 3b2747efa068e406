/*
 * Checks the extension record from four sides: its XML form, its insert and remove calls with an
 * index hint, the monitor messages and device events applied to it, and its text as seen by
 * external XML tools. One filled sample feeds the XML tests, apart from the check of defaults. The
 * tests that change lists build small ones by hand and depend on the order of their calls, since a
 * call works on the list the previous one left. Small helpers build the messages and events.
 */
#include "records/device/CaptureDeviceStatusExtension.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "records/tests/RecordTestSupport.h"

namespace {

const wchar_t* const kExtensionElement = L"cvn:CaptureDeviceStatusExtension";

// Supplies names with markup characters and non-ASCII letters, negative numbers and 64-bit values,
// so that mistakes in escaping, encoding or narrowing show up as inequality. Several tests repeat
// its values as literals, such as 4711, 0.625 and the port name Window; a change here has to be
// made there too.
CCaptureDeviceStatusExtension SampleExtension()
{
    CCaptureDeviceStatusExtension ext;
    ext.DeviceID = 4711;
    ext.Battery = {0.625, ChargingStateCharging};
    ext.DynamicInputPorts = {{1, 0, L"Door <A> & \"B\""}, {-1, -1, L"Window"}};
    ext.DynamicOutputPorts = {{3, L"Siren"}};
    ext.Temperatures = {{L"Board", -12, 0}, {L"CPU \u00e9\u4e2d", 71, 0}};
    ext.HasGlobalTime = true;
    // Both times lie outside the 32-bit range (-9000000000 is below -2147483648), so narrowing on
    // the way through the text would break the round trip.
    ext.Time = {true, -9000000000LL, 1234567890123LL, 86400000LL};
    ext.ConnectionType = NetworkInterfaceBluetooth;
    ext.Storage = {64LL * 1024 * 1024 * 1024, 5};
    return ext;
}

std::vector<std::wstring> Names(const std::vector<SDynamicInputPort>& ports)
{
    std::vector<std::wstring> names;
    for (const SDynamicInputPort& port : ports)
        names.push_back(port.Name);
    return names;
}

SMonitorMessage ExtensionMessage(EMonitorMessageType type, int32_t index, const wchar_t* name, int32_t value = 0,
                                 int32_t defaultValue = 0)
{
    SMonitorMessage m;
    m.m_eType = type;
    m.m_iIndex = index;
    m.m_name = name;
    m.m_iValue = value;
    m.m_iDefaultValue = defaultValue;
    return m;
}

SCaptureDeviceEvent ValueEvent(ECaptureDeviceEventType type, int64_t value)
{
    SCaptureDeviceEvent e;
    e.m_eType = type;
    e.m_llValue = value;
    return e;
}

} // namespace

TEST(CaptureDeviceStatusExtensionTest, RoundTripReplacesListsAndScalars)
{
    CCaptureDeviceStatusExtension source = SampleExtension();
    CCaptureDeviceStatusExtension target;
    // The target starts with foreign entries so that appending would be noticed: reading two input
    // ports must leave two, not three.
    target.DynamicInputPorts = {{5, 5, L"old"}};
    target.Temperatures = {{L"old", 1, 2}};
    const std::string text = WriteAndReadBack(source, kExtensionElement, target);
    EXPECT_EQ(target, source) << text;
    EXPECT_EQ(source.GetKind(), 14);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(source.GetAttachedData(&ppData), 0);
}

TEST(CaptureDeviceStatusExtensionTest, ReadingKeepsWhatIsAbsentAndClearsTheSyncFlag)
{
    // A filled target shows which values survive a read; with a fresh one, kept and defaulted
    // could not be told apart.
    CCaptureDeviceStatusExtension target = SampleExtension();
    // cvn:Time without cvn:TimestampSync, unknown names, missing lists.
    const std::string text = MessageFixture(
        "<cvn:CaptureDeviceStatusExtension><cvn:Time cvn:Online=\"7\"/>"
        "<cvn:Battery cvn:ChargingState=\"Exploding\"/><cvn:Connection cvn:Type=\"WiFi\"/>"
        "<cvn:DynamicInputPorts><cvn:InputPort cvn:Name=\"X\"/><cvn:Other cvn:Name=\"Y\"/></cvn:DynamicInputPorts>"
        "</cvn:CaptureDeviceStatusExtension>");
    ASSERT_TRUE(ReadRecordFromText(text, kExtensionElement, target));
    // The missing child element turns the flag off but leaves both stored times alone, so the
    // flag, not the times, tells whether a sync is present.
    EXPECT_FALSE(target.Time.HasTimestampSync);
    EXPECT_EQ(target.Time.NTPTime, -9000000000LL);
    EXPECT_EQ(target.Time.Timestamp, 1234567890123LL);
    EXPECT_EQ(target.Time.Online, 7);
    // Exploding matches no state, so the old one stays, while the known name WiFi replaces
    // Bluetooth.
    EXPECT_EQ(target.Battery.ChargingState, ChargingStateCharging);
    EXPECT_EQ(target.Battery.PartialPower, 0.625);
    EXPECT_EQ(target.ConnectionType, NetworkInterfaceWiFi);
    EXPECT_EQ(target.DeviceID, 4711);
    ASSERT_EQ(target.DynamicInputPorts.size(), 1u);
    // An item without value attributes gets -1 for both, not the 1 and 0 of the entry that stood
    // at this position before.
    EXPECT_EQ(target.DynamicInputPorts[0].Value, -1);
    EXPECT_EQ(target.DynamicInputPorts[0].DefaultValue, -1);
    // A list whose container is absent is still read as empty.
    EXPECT_TRUE(target.DynamicOutputPorts.empty());
    EXPECT_TRUE(target.Temperatures.empty());
}

TEST(CaptureDeviceStatusExtensionTest, ReadsTheSameWhateverTheSplitOfTheText)
{
    CCaptureDeviceStatusExtension source = SampleExtension();
    const std::string text = RecordMessageText(source);
    // The document reader takes the whole text; cutting it anywhere must
    // fail cleanly rather than read past the end.
    for (size_t cut = 0; cut < text.size(); ++cut) {
        CCaptureDeviceStatusExtension target;
        ReadRecordFromText(text.substr(0, cut), kExtensionElement, target);
    }
    CCaptureDeviceStatusExtension target;
    ASSERT_TRUE(ReadRecordFromText(text, kExtensionElement, target));
    EXPECT_EQ(target, source);
}

TEST(CaptureDeviceStatusExtensionTest, SetInputPortInsertsInOrderOrAtTheHint)
{
    CCaptureDeviceStatusExtension ext;
    ext.DynamicInputPorts = {{0, 0, L"A"}, {0, 0, L"C"}};
    bool changed = false;
    // A hint of -1 names no position, so the insert goes by name and B lands between A and C.
    EXPECT_EQ(ext.SetDynamicInputPort(-1, L"B", 0, 0, changed), 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Names(ext.DynamicInputPorts), (std::vector<std::wstring>{L"A", L"B", L"C"}));
    // Reset by hand so that the check below sees what this call does: the name exists with equal
    // values, so its index comes back and the flag is not raised.
    changed = false;
    EXPECT_EQ(ext.SetDynamicInputPort(-1, L"B", 0, 0, changed), 1);
    EXPECT_FALSE(changed);
    // A valid hint with another name: inserted right there.
    EXPECT_EQ(ext.SetDynamicInputPort(0, L"Z", 2, 1, changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Names(ext.DynamicInputPorts), (std::vector<std::wstring>{L"Z", L"A", L"B", L"C"}));
    // A prefix sorts first; beyond the end goes to the end.
    EXPECT_EQ(ext.SetDynamicInputPort(99, L"", 1, 1, changed), -1);
    EXPECT_EQ(ext.SetDynamicInputPort(99, L"ZZ", 1, 1, changed), 4);
    // An unusable hint falls back to a search by name, so Z is updated in place rather than added
    // again.
    EXPECT_EQ(ext.SetDynamicInputPort(-5, L"Z", 3, 1, changed), 0);
    EXPECT_EQ(ext.DynamicInputPorts[0].Value, 3);
    // Counts ports whose value differs from their default: Z holds 3 against 1, ZZ 1 against 1,
    // and A, B and C 0 against 0.
    EXPECT_EQ(ext.CountChangedDynamicInputPorts(), 1);
}

TEST(CaptureDeviceStatusExtensionTest, InsertionOrdersByUTF16Units)
{
    // U+FF5E sorts after a surrogate pair in UTF-16 though below it in
    // code points.
    CCaptureDeviceStatusExtension ext;
    // U+1F600 is the pair D83D DE00 in UTF-16, and D83D is below FF5E. Where wchar_t has 32 bits,
    // a plain string comparison would put U+FF5E first, so the expected order must not depend on
    // the width of wchar_t.
    ext.SetDynamicOutputPort(-1, L"\uFF5E", 1);
    ext.SetDynamicOutputPort(-1, L"\U0001F600", 1);
    ext.SetDynamicOutputPort(-1, L"a", 1);
    ASSERT_EQ(ext.DynamicOutputPorts.size(), 3u);
    EXPECT_EQ(ext.DynamicOutputPorts[0].Name, L"a");
    EXPECT_EQ(ext.DynamicOutputPorts[1].Name, L"\U0001F600");
    EXPECT_EQ(ext.DynamicOutputPorts[2].Name, L"\uFF5E");
}

TEST(CaptureDeviceStatusExtensionTest, TemperatureKeepsThePreviousReading)
{
    CCaptureDeviceStatusExtension ext;
    bool changed = false;
    // An unlikely start value, so that the 0 for a new sensor is known to have been written.
    int32_t previous = -99;
    EXPECT_EQ(ext.SetTemperature(-1, L"CPU", 40, changed, previous), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(previous, 0);
    changed = false;
    // The hint is past the end, so the sensor is found by name. The call reports the reading it
    // replaces, 40, and the record keeps it beside the new 45.
    EXPECT_EQ(ext.SetTemperature(7, L"CPU", 45, changed, previous), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(previous, 40);
    std::wstring name;
    int32_t value = 0;
    EXPECT_TRUE(ext.GetTemperature(0, name, value, previous));
    EXPECT_EQ(name, L"CPU");
    EXPECT_EQ(value, 45);
    EXPECT_EQ(previous, 40);
    EXPECT_FALSE(ext.GetTemperature(1, name, value, previous));
    EXPECT_FALSE(ext.GetTemperature(-1, name, value, previous));
    changed = false;
    // Setting 45 again is no change, even though it differs from the kept previous reading of 40.
    ext.SetTemperature(0, L"CPU", 45, changed, previous);
    EXPECT_FALSE(changed);
}

TEST(CaptureDeviceStatusExtensionTest, RemoveTakesTheHintOrTheFirstByName)
{
    CCaptureDeviceStatusExtension ext;
    ext.DynamicOutputPorts = {{1, L"A"}, {2, L"B"}, {3, L"A"}};
    EXPECT_EQ(ext.RemoveDynamicOutputPort(2, L"A"), 2);
    // The list is now A, B. Position 1 holds B, so the hint does not fit the name and the first A,
    // at 0, goes instead.
    EXPECT_EQ(ext.RemoveDynamicOutputPort(1, L"A"), 0);
    EXPECT_EQ(ext.RemoveDynamicOutputPort(0, L""), -1);
    EXPECT_EQ(ext.RemoveDynamicOutputPort(0, L"Q"), -1);
    ASSERT_EQ(ext.DynamicOutputPorts.size(), 1u);
    EXPECT_EQ(ext.DynamicOutputPorts[0].Name, L"B");
    EXPECT_EQ(ext.FindDynamicOutputPort(L"B"), 0);
    EXPECT_EQ(ext.FindDynamicOutputPort(L"b"), -1);
}

TEST(CaptureDeviceStatusExtensionTest, MonitorMessageTable)
{
    // The expected flag is what ApplyMonitorMessage returns, and true does not prove that
    // something changed. An output port definition with the stored value 20 yields true where the
    // same input port yields false, and removing a port that does not exist also yields true.
    struct SCase {
        EMonitorMessageType type;
        const wchar_t* name;
        bool expected;
    };
    // Each case starts from ports A (in and out) and sensor T at 20.
    const SCase cases[] = {
        {MonitorMessageDynamicInputPortDefinition, L"A", false},  // same values
        {MonitorMessageDynamicInputPortDefinition, L"N", true},
        {MonitorMessageDynamicOutputPortDefinition, L"A", true},
        {MonitorMessageDynamicInputPortRemoved, L"A", true},
        {MonitorMessageDynamicInputPortRemoved, L"missing", true},
        {MonitorMessageDynamicOutputPortRemoved, L"A", true},
        {MonitorMessageDynamicTemperatureReading, L"T", false},  // 20 again
        {MonitorMessageDynamicTemperatureReading, L"U", true},
        {MonitorMessageDynamicTemperatureReadingRemoved, L"T", true},
        {MonitorMessageDeviceTimestampSync, L"", true},
        {MonitorMessageDeviceStorageConditions, L"", true},
        {MonitorMessageUndefined, L"A", false},
    };
    for (const SCase& c : cases) {
        CCaptureDeviceStatusExtension ext;
        ext.DynamicInputPorts = {{20, 20, L"A"}};
        ext.DynamicOutputPorts = {{20, L"A"}};
        ext.Temperatures = {{L"T", 20, 0}};
        const CCaptureDeviceStatusExtension before = ext;
        SMonitorMessage m = ExtensionMessage(c.type, 0, c.name, 20, 20);
        // The numbers differ from one another so that a swap of the two times, or of a time and
        // the size, is caught below.
        m.m_llNTPTime = 11;
        m.m_llTimestamp = 22;
        m.m_llSize = 33;
        m.m_iFunctionalState = StorageFunctionalFull;
        EXPECT_EQ(ext.ApplyMonitorMessage(m), c.expected) << c.type;
        if (c.type == MonitorMessageDynamicInputPortRemoved && std::wstring(c.name) == L"missing") {
            EXPECT_EQ(ext, before);
        }
        if (c.type == MonitorMessageDeviceTimestampSync) {
            int64_t timestamp = 0, ntp = 0;
            EXPECT_TRUE(ext.GetTimestampSync(timestamp, ntp));
            EXPECT_EQ(timestamp, 22);
            EXPECT_EQ(ntp, 11);
        }
        if (c.type == MonitorMessageDeviceStorageConditions) {
            EXPECT_EQ(ext.Storage.Size, 33);
            EXPECT_EQ(ext.Storage.FunctionalState, StorageFunctionalFull);
        }
        if (c.type == MonitorMessageUndefined) {
            EXPECT_EQ(ext, before);
        }
    }
}

TEST(CaptureDeviceStatusExtensionTest, DeviceEventTable)
{
    // One record runs through all the events, so the calls must stay in this order: later false
    // results depend on what earlier events stored.
    CCaptureDeviceStatusExtension ext;
    EXPECT_FALSE(ext.ApplyDeviceEvent(ValueEvent(CaptureDeviceEventGlobalTimeSupport, 0)));
    // The low 32 bits of 1 << 40 are zero, so narrowing the value before testing it for non-zero
    // would lose the support flag. The 5 sent next is non-zero too and therefore changes nothing.
    EXPECT_TRUE(ext.ApplyDeviceEvent(ValueEvent(CaptureDeviceEventGlobalTimeSupport, 1LL << 40)));
    EXPECT_TRUE(ext.GetHasGlobalTime());
    EXPECT_FALSE(ext.ApplyDeviceEvent(ValueEvent(CaptureDeviceEventGlobalTimeSupport, 5)));
    EXPECT_TRUE(ext.ApplyDeviceEvent(ValueEvent(CaptureDeviceEventLimitedDeviceAvailability, 1LL << 33)));
    EXPECT_EQ(ext.GetOnline(), 1LL << 33);
    EXPECT_FALSE(ext.ApplyDeviceEvent(ValueEvent(CaptureDeviceEventLimitedDeviceAvailability, 1LL << 33)));
    const CCaptureDeviceStatusExtension before = ext;
    EXPECT_FALSE(ext.ApplyDeviceEvent(ValueEvent(CaptureDeviceEventDeviceStorageFunctionalState, 3)));
    EXPECT_EQ(ext, before);
}

TEST(Interop_xmllint, CaptureDeviceStatusExtensionIsWellFormed)
{
    // A parser other than the record reader judges the text, so a mistake shared by writer and
    // reader cannot hide.
    REQUIRE_TOOL("xmllint");
    CCaptureDeviceStatusExtension ext = SampleExtension();
    ExpectXmllintAccepts(RecordMessageText(ext));
}

TEST(Interop_xmlstarlet, CaptureDeviceStatusExtensionDefaults)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceStatusExtension ext;
    const std::string text = RecordMessageText(ext);
    // A default record still writes its containers, even for empty lists. What is absent is the
    // TimestampSync child of cvn:Time, which the filled sample does write.
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\n"
              "cvn:CaptureDeviceStatusExtension @cvn:DeviceID\n"
              "cvn:DynamicInputPorts\n"
              "cvn:DynamicOutputPorts\n"
              "cvn:Battery @cvn:ChargingState @cvn:PartialPower\n"
              "cvn:Temperatures\n"
              "cvn:GPS @cvn:HasGlobalTime\n"
              "cvn:Time @cvn:Online\n"
              "cvn:Connection @cvn:Type\n"
              "cvn:Storage @cvn:FunctionalState @cvn:Size\n");
    const std::string root = "/cvn:Message/cvn:CaptureDeviceStatusExtension";
    EXPECT_EQ(XmlstarletValue(text, root + "/@cvn:DeviceID"), "0");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Battery/@cvn:PartialPower"), "-1");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Battery/@cvn:ChargingState"), "Unknown");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:GPS/@cvn:HasGlobalTime"), "False");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Time/@cvn:Online"), "0");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Connection/@cvn:Type"), "Unknown");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Storage/@cvn:Size"), "0");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Storage/@cvn:FunctionalState"), "Unknown");
}

TEST(Interop_xmlstarlet, CaptureDeviceStatusExtensionFilled)
{
    REQUIRE_TOOL("xmlstarlet");
    CCaptureDeviceStatusExtension ext = SampleExtension();
    ext.Storage.FunctionalState = 42;  // no row: attribute left out
    const std::string text = RecordMessageText(ext);
    const std::string root = "/cvn:Message/cvn:CaptureDeviceStatusExtension";
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Time/cvn:TimestampSync/@cvn:NTPTime"), "-9000000000");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Time/cvn:TimestampSync/@cvn:Timestamp"), "1234567890123");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Battery/@cvn:ChargingState"), "Charging");
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:Connection/@cvn:Type"), "Bluetooth");
    // count() tells a missing attribute from an empty one, which reading its value might not.
    EXPECT_EQ(XmlstarletValue(text, "count(" + root + "/cvn:Storage/@cvn:FunctionalState)"), "0");
    // XPath counts from 1, so this is the entry at index 1 of the list.
    EXPECT_EQ(XmlstarletValue(text, root + "/cvn:DynamicInputPorts/cvn:InputPort[2]/@cvn:Name"), "Window");
    EXPECT_EQ(XmlstarletValue(text, "count(" + root + "/cvn:Temperatures/cvn:Temperature)"), "2");
}
