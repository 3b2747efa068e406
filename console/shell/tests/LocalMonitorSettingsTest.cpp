// The console's local settings: what reading keeps and empties, what
// writing gives, the default sounds and the sound queue.
#include "console/shell/LocalMonitorSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "testing/ScratchFolder.h"

namespace {

// Checks how the settings record is read from XML, written to it and asked through its accessors,
// and how the sound queue hands names from one thread to another. Loaded() gives a record with
// values set by hand, Read() wraps a fragment in a complete element and loads it into such a
// record, and Written() saves a record under a fresh root and returns the text. The round-trip
// test joins the two directions by loading what Written() gave. The tests share no state, since
// each builds its own records.
std::string Text(const std::wstring& wide)
{
    // Narrows character by character without an encoding, so text outside ASCII would not survive.
    // Here the result is only printed in failure messages.
    return std::string(wide.begin(), wide.end());
}

// The settings written under a root, as text.
std::wstring Written(SLocalMonitorSettings& settings)
{
    CXMLDocument document;
    // Save adds its cvn:LocalMonitorSettings element below the element it is given, so it needs a
    // root to write into. Whoever loads this text has to find that child first.
    CXMLElement root = document.CreateRootElement(L"cvn:Root", GetSystemXMLNamespaceURI());
    // An ASSERT cannot stand in a function that returns a value. A failed save is therefore
    // recorded, and the text made so far still goes back to the caller.
    EXPECT_TRUE(settings.Save(root));
    std::wstring text;
    document.ToText(text);
    return text;
}

// Reads a cvn:LocalMonitorSettings element whose inner text is given.
void Read(SLocalMonitorSettings& settings, const std::wstring& inner)
{
    // The cvn prefix is bound here once, so the fragments in the cases can use cvn: names without
    // declaring it. Load takes this element itself, whereas Save takes the parent.
    const std::wstring text = L"<cvn:LocalMonitorSettings xmlns:cvn=\"" +
                              std::wstring(GetSystemXMLNamespaceURI()) + L"\">" + inner +
                              L"</cvn:LocalMonitorSettings>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromTextW(text.c_str());
    // A failing ASSERT leaves this helper alone, not the test that called it, so after a malformed
    // fragment the caller goes on with settings that were not read.
    ASSERT_TRUE(root.IsValid()) << Text(text);
    EXPECT_TRUE(settings.Load(root));
}

// Gives the names of the direct children in document order, which lets one comparison check
// presence, order and the lack of extra elements together. Deeper levels are not visited.
std::vector<std::wstring> ChildNames(const CXMLElement& element)
{
    std::vector<std::wstring> names;
    std::wstring name;
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        if (child.GetName(name))
            names.push_back(name);
    return names;
}

// A record with the scalars and lists away from their defaults.
SLocalMonitorSettings Loaded()
{
    SLocalMonitorSettings settings;
    // The two library names and the player index are compared again in the first edge case, which
    // expects them to outlive a read without viewers.
    settings.VideoPlayerLibraryName = L"Player";
    settings.LocationViewersLibraryName = L"Maps";
    settings.SingleVideoPlayerIndex = 3;
    settings.UserName = L"operator";
    // The video viewer comes first and the location viewer second. The writing test relies on this
    // when it looks at the written entries by index.
    settings.GetViewerEntries() = {{ViewerTypeVideo, 7, 1}, {ViewerTypeLocation, 8, 0}};
    // Enabled, with device 7 and channel 2. The disabled audio case expects 7 and 2 back, so
    // change both places together.
    settings.SetAudioPlayerSource(true, 7, 2);
    settings.AddRememberedDevice(7);
    settings.SetLastLocation(7, 48.5, 9.25);
    settings.GetForwardingRules() = {{7, 1}};
    return settings;
}

} // namespace

// Loads each fragment into a fresh Loaded() record, so a check can tell a value taken from the XML
// from one kept because its element was missing, and from a list emptied by the read. No case sees
// what another one changed.
TEST(LocalMonitorSettings, EdgeCases)
{
    struct SCase {
        const char* szName;
        std::wstring inner;
        // Called after the load. An ASSERT inside a check only leaves the lambda, so the loop
        // still goes on to the next case.
        std::function<void(SLocalMonitorSettings&)> check;
    };
    const std::vector<SCase> cases = {
        {"no RealTimeViewers keeps library names and index, empties viewers", L"<cvn:UserName>x</cvn:UserName>",
         [](SLocalMonitorSettings& s) {
             EXPECT_EQ(s.VideoPlayerLibraryName, L"Player");
             EXPECT_EQ(s.LocationViewersLibraryName, L"Maps");
             EXPECT_EQ(s.SingleVideoPlayerIndex, 3);
             // Lists are replaced rather than merged: the two viewers, the forwarding rule and the
             // remembered device 7 are gone although the fragment mentions none of them. Position
             // 0 of the remembered devices then gives -1, the answer for a position outside the
             // list.
             EXPECT_TRUE(s.GetViewerEntries().empty());
             EXPECT_TRUE(s.GetForwardingRules().empty());
             EXPECT_EQ(s.GetRememberedDevice(0), -1);
             EXPECT_EQ(s.UserName, L"x");
         }},
        {"a Location viewer reads its device only",
         L"<cvn:RealTimeViewers><cvn:RealTimeViewer><cvn:ViewerType>Location</cvn:ViewerType>"
         L"<cvn:DeviceID>5</cvn:DeviceID><cvn:Index>2</cvn:Index></cvn:RealTimeViewer></cvn:RealTimeViewers>",
         [](SLocalMonitorSettings& s) {
             // The outputs start at -1, so that the channel 0 expected below can only come from
             // the call.
             int32_t iType = -1, iDevice = -1, iChannel = -1;
             ASSERT_TRUE(s.GetViewerEntry(0, iType, iDevice, iChannel));
             EXPECT_EQ(iType, ViewerTypeLocation);
             EXPECT_EQ(iDevice, 5);
             // The fragment carries Index 2, but a Location viewer does not take it, so the
             // channel stays 0.
             EXPECT_EQ(iChannel, 0);
         }},
        {"a lower-case viewer type is appended as type 0",
         L"<cvn:RealTimeViewers><cvn:RealTimeViewer><cvn:ViewerType>video</cvn:ViewerType>"
         L"<cvn:DeviceID>5</cvn:DeviceID></cvn:RealTimeViewer></cvn:RealTimeViewers>",
         [](SLocalMonitorSettings& s) {
             int32_t iType = -1, iDevice = -1, iChannel = -1;
             ASSERT_TRUE(s.GetViewerEntry(0, iType, iDevice, iChannel));
             // The type name is matched with its case: "video" is not "Video". The entry is still
             // added, but its DeviceID 5 is not read and the device stays 0.
             EXPECT_EQ(iType, ViewerTypeUndefined);
             EXPECT_EQ(iDevice, 0);
             EXPECT_FALSE(s.GetViewerEntry(1, iType, iDevice, iChannel));
             EXPECT_EQ(iType, ViewerTypeUndefined);
         }},
        {"the first entry of a device id stays",
         L"<cvn:LastLocations><cvn:Entry cvn:DeviceID=\"4\" cvn:Latitude=\"1\" cvn:Longitude=\"2\"/>"
         L"<cvn:Entry cvn:DeviceID=\"4\" cvn:Latitude=\"3\" cvn:Longitude=\"4\"/>"
         L"<cvn:Entry cvn:DeviceID=\"5\" cvn:Latitude=\"3\"/></cvn:LastLocations>",
         [](SLocalMonitorSettings& s) {
             // One of three entries is left. The second entry for device 4 does not replace 1.0
             // and 2.0, and the entry for device 5 is dropped because it has no longitude.
             ASSERT_EQ(s.GetLastLocations().size(), 1u);
             EXPECT_EQ(s.GetLastLocations().at(4), std::make_pair(1.0, 2.0));
         }},
        {"a disabled audio source keeps device and channel",
         L"<cvn:AudioOut><cvn:AudioPlayerSource><cvn:Enable>False</cvn:Enable><cvn:DeviceID>9</cvn:DeviceID>"
         L"</cvn:AudioPlayerSource></cvn:AudioOut>",
         [](SLocalMonitorSettings& s) {
             int32_t iDevice = 0, iChannel = 0;
             // The return value is the enable flag, and the outputs are filled even when it is
             // false. DeviceID 9 from the fragment is not taken over, so the earlier 7 and 2 come
             // back.
             EXPECT_FALSE(s.GetAudioPlayerSource(iDevice, iChannel));
             EXPECT_EQ(iDevice, 7);
             EXPECT_EQ(iChannel, 2);
         }},
        {"remembered devices without an id or repeated are taken once",
         L"<cvn:Devices><cvn:Device cvn:DeviceID=\"3\"/><cvn:Device/><cvn:Device cvn:DeviceID=\"3\"/>"
         L"<cvn:Device cvn:DeviceID=\"6\"/></cvn:Devices>",
         [](SLocalMonitorSettings& s) {
             // The element without an id leaves no gap and the repeated 3 is skipped, so 3 and 6
             // take positions 0 and 1. Device 7 from Loaded() is gone as well.
             EXPECT_EQ(s.GetRememberedDevice(0), 3);
             EXPECT_EQ(s.GetRememberedDevice(1), 6);
             EXPECT_EQ(s.GetRememberedDevice(2), -1);
         }},
        {"notice actions are attributes, channel actions children",
         L"<cvn:DeviceConnection cvn:Beep=\"True\" cvn:FileToPlay=\"c.wav\"/>"
         L"<cvn:MotionDetection><cvn:RecordChannel>True</cvn:RecordChannel>"
         L"<cvn:CloseChannel cvn:Time=\"15\">True</cvn:CloseChannel></cvn:MotionDetection>",
         [](SLocalMonitorSettings& s) {
             EXPECT_TRUE(s.GetDeviceConnection().Beep);
             EXPECT_EQ(s.GetDeviceConnection().FileToPlay, L"c.wav");
             EXPECT_TRUE(s.GetMotionDetection().RecordChannel);
             EXPECT_TRUE(s.GetMotionDetection().CloseChannel);
             // Time is an attribute of the CloseChannel element, yet it is stored beside
             // CloseChannel as a field of the whole motion record.
             EXPECT_EQ(s.GetMotionDetection().Time, 15);
             // Loaded() does not set this field, so the true that survives is the value of a new
             // record.
             EXPECT_TRUE(s.GetMotionDetection().PopupWindow);  // missing: kept
         }},
    };
    for (const SCase& c : cases) {
        // The trace adds the case name to failures raised inside Read() and inside the check,
        // whose own lines would not always tell which case was running.
        SCOPED_TRACE(c.szName);
        SLocalMonitorSettings settings = Loaded();
        Read(settings, c.inner);
        c.check(settings);
    }
}

// Works on a new record without XML. At the borders the accessors stay quiet: a repeated add
// changes nothing, a position below or above the list gives -1, and a setter with a bad position
// leaves the list as it was.
TEST(LocalMonitorSettings, AccessorsAtTheirEdges)
{
    SLocalMonitorSettings settings;
    settings.AddRememberedDevice(4);
    settings.AddRememberedDevice(4);
    EXPECT_EQ(settings.GetRememberedDevice(0), 4);
    EXPECT_EQ(settings.GetRememberedDevice(1), -1);
    EXPECT_EQ(settings.GetRememberedDevice(-1), -1);
    settings.RemoveRememberedDevice(4);
    EXPECT_FALSE(settings.IsRememberedDevice(4));

    settings.SetLastLocation(2, 1.5, 2.5);
    // A second call for the same device replaces its pair, unlike reading, where the first entry
    // stays. GetLastLocation takes no device and answers with the pair set last, here 3.5 and 4.5.
    settings.SetLastLocation(2, 3.5, 4.5);
    double dLatitude = 0, dLongitude = 0;
    settings.GetLastLocation(dLatitude, dLongitude);
    EXPECT_EQ(dLatitude, 3.5);
    EXPECT_EQ(settings.GetLastLocations().at(2), std::make_pair(3.5, 4.5));

    settings.SetViewerEntry(0, ViewerTypeVideo, 1, 1);  // outside the list: nothing
    EXPECT_TRUE(settings.GetViewerEntries().empty());

    settings.GetSerialPorts() = {SSerialPortTunnelSettings{3, 1, SerialTunnelMethodTCP, L"", false, 4000}};
    SSerialPortTunnelSettings port;
    EXPECT_TRUE(settings.FindSerialPort(3, 1, port));
    EXPECT_EQ(port.PortNumber, 4000);
    // Both numbers must match: the entry stored with 3 and 1 is not given for 3 and 0.
    EXPECT_FALSE(settings.FindSerialPort(3, 0, port));
}

// Saves twice. The first text includes a viewer of unknown type and is checked for order and
// shape; the second is made without that viewer, because its empty element has no type that could
// be read back.
TEST(LocalMonitorSettings, WritingOrderAndRoundTrip)
{
    SLocalMonitorSettings settings = Loaded();
    settings.SetAudioRecorderSource(false, 3, 3);
    settings.GetViewerEntries().push_back({9, 1, 1});  // no such type: written empty
    const std::wstring text = Written(settings);

    CXMLDocument document;
    CXMLElement root = document.LoadFromTextW(text.c_str());
    CXMLElement element = root.FindChild(L"cvn:LocalMonitorSettings");
    // The comparison is exact, so an element that is added, dropped or moved in Save has to be
    // changed here too. Elements are expected even for parts that Loaded() never touched, such as
    // cvn:Export.
    const std::vector<std::wstring> order = {
        L"cvn:InterfaceLanguageID", L"cvn:UserName",        L"cvn:AudioOut",         L"cvn:AudioIn",
        L"cvn:VoiceDetection",      L"cvn:RealTimeViewers", L"cvn:LastLocation",     L"cvn:LastLocations",
        L"cvn:MotionDetection",     L"cvn:Alarm",           L"cvn:LocationEvent",    L"cvn:Devices",
        L"cvn:Playback",            L"cvn:VideoSettings",   L"cvn:DisplaySettings",  L"cvn:Battery",
        L"cvn:Temperature",         L"cvn:DeviceConnection", L"cvn:DeviceDisconnection", L"cvn:DeviceOversleep",
        L"cvn:DisplayOptions",      L"cvn:Export",          L"cvn:SerialPorts",      L"cvn:ForwardingRules",
    };
    EXPECT_EQ(ChildNames(element), order) << Text(text);
    EXPECT_EQ(ChildNames(element.FindChild(L"cvn:AudioOut")),
              (std::vector<std::wstring>{L"cvn:Enable", L"cvn:Name", L"cvn:AudioPlayerSource"}));
    // A disabled source writes its Enable alone.
    EXPECT_EQ(ChildNames(element.FindChild(L"cvn:AudioIn").FindChild(L"cvn:AudioRecorderSource")),
              (std::vector<std::wstring>{L"cvn:Enable"}));
    CXMLElement viewers = element.FindChild(L"cvn:RealTimeViewers");
    std::vector<CXMLElement> entries;
    for (CXMLElement child = viewers.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        entries.push_back(child);
    ASSERT_EQ(entries.size(), 3u);
    // No Index is written for a location viewer, which fits the reading side, where an Index is
    // passed over.
    EXPECT_EQ(ChildNames(entries[1]), (std::vector<std::wstring>{L"cvn:ViewerType", L"cvn:DeviceID"}));
    // The entry of type 9 still takes up an element, hence the count of 3, but nothing stands
    // inside it.
    EXPECT_TRUE(ChildNames(entries[2]).empty());

    // Without the entry of no type, what was written reads back to the
    // same text.
    settings.GetViewerEntries().pop_back();
    const std::wstring plain = Written(settings);
    CXMLDocument plainDocument;
    CXMLElement again = plainDocument.LoadFromTextW(plain.c_str()).FindChild(L"cvn:LocalMonitorSettings");
    SLocalMonitorSettings back;
    EXPECT_TRUE(back.Load(again));
    // Texts are compared, not records. The recorder's device and channel, both 3, are not written
    // while it is disabled, so the record read back need not hold them.
    EXPECT_EQ(Written(back), plain);
}

// The sounds are chosen by the file names found in the folder. With ding.wav the five event
// notices play it, otherwise they beep. With chimes.wav and chord.wav present, the connection
// notices play a file; without them they do not.
TEST(LocalMonitorSettings, DefaultSounds)
{
    struct SCase {
        std::vector<const char*> files;
        bool bEventsPlay;  // else they beep
        bool bConnectionPlays;
        bool bDisconnectionPlays;
    };
    const SCase cases[] = {
        {{}, false, false, false},
        {{"ding.wav"}, true, false, false},
        {{"chimes.wav", "chord.wav"}, false, true, true},
    };
    for (const SCase& c : cases) {
        CScratchFolder folder;
        // The files hold only the four letters RIFF and could not be played: it is enough that
        // they exist.
        for (const char* szFile : c.files)
            std::ofstream(folder.Native() + "/" + szFile) << "RIFF";
        SLocalMonitorSettings settings;
        settings.ApplyDefaultSounds(folder.Path());
        // Both arrays use one order, so the index printed on a failure means the same notice in
        // each: 0 motion, 1 alarm, 2 location event, 3 battery, 4 temperature.
        const bool aPlay[] = {settings.GetMotionDetection().PlayFile, settings.GetAlarm().PlayFile,
                              settings.GetLocationEvent().PlayFile, settings.GetBattery().PlayFile,
                              settings.GetTemperature().PlayFile};
        const bool aBeep[] = {settings.GetMotionDetection().Beep, settings.GetAlarm().Beep,
                              settings.GetLocationEvent().Beep, settings.GetBattery().Beep,
                              settings.GetTemperature().Beep};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(aPlay[i], c.bEventsPlay) << i;
            EXPECT_EQ(aBeep[i], !c.bEventsPlay) << i;
        }
        if (c.bEventsPlay) {
            EXPECT_EQ(settings.GetAlarm().FileToPlay, folder.Path(L"ding.wav"));
        }
        EXPECT_EQ(settings.GetDeviceConnection().PlayFile, c.bConnectionPlays);
        EXPECT_EQ(settings.GetDeviceDisconnection().PlayFile, c.bDisconnectionPlays);
        // Oversleep has no column in the table, as it is expected to follow the disconnection
        // notice.
        EXPECT_EQ(settings.GetDeviceOversleep().PlayFile, c.bDisconnectionPlays);
    }
    // No system sounds folder: nothing changes.
    SLocalMonitorSettings plain;
    plain.ApplyDefaultSounds(L"");
    // Beep stays false as well, so an empty folder name differs from an existing folder without
    // files, where the event notices are switched to beeping.
    EXPECT_FALSE(plain.GetAlarm().Beep);
    EXPECT_FALSE(plain.GetAlarm().PlayFile);
}

// With a single producer the order has to be exactly a0 to a499. Pop returns false on an empty
// queue, so the reader polls while the other thread is still pushing.
TEST(SoundFileQueue, FirstInFirstOutAcrossThreads)
{
    SoundFileQueue queue;
    std::wstring name;
    EXPECT_FALSE(queue.Pop(name));
    constexpr int kPerThread = 500;
    std::thread producer([&] {
        for (int i = 0; i < kPerThread; ++i)
            queue.Push(L"a" + std::to_wstring(i));
    });
    std::vector<std::wstring> popped;
    // The limit turns a lost name into a failed count instead of an endless loop, and a steady
    // clock is not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (popped.size() < kPerThread && std::chrono::steady_clock::now() < deadline)
        if (queue.Pop(name))
            popped.push_back(name);
    // The join has to come before the ASSERT below, which may leave the test: destroying a
    // std::thread that was not joined ends the program.
    producer.join();
    ASSERT_EQ(popped.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i)
        EXPECT_EQ(popped[static_cast<size_t>(i)], L"a" + std::to_wstring(i));
    EXPECT_FALSE(queue.Pop(name));
}
