// The recordings list and results windows on the headless backend: column
// sorting and its settings file, cells and titles, the results' merging,
// selection with the real audio file player on the virtual device, and the
// rows handed to a faked main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/history/RecordingResultsWindow.h"
#include "console/history/RecordingsListWindow.h"
#include "console/live/VisualAudioFilePlayerWindow.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/VisualAudioTestSupport.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/UiTestItemViews.h"
#include "platform/ui/Window.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace recordings_window_test {

using Player = CVisualAudioFilePlayerWindow;
using recordings_order::SSortDirective;

// A main window whose device names a test may make change at every call.
class COwner : public CTestUserMonitor {
public:
    // While set, this answers every device name request and the base class is not asked, so
    // deviceNames has no effect. An empty hook falls through to the base, which is how the tests
    // that fill deviceNames work.
    std::function<std::wstring(int32_t)> nameHook;
    bool GetDeviceName(int32_t iDeviceID, std::wstring& name) override
    {
        if (nameHook) {
            name = nameHook(iDeviceID);
            return true;
        }
        return CTestUserMonitor::GetDeviceName(iDeviceID, name);
    }
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The lines stay in call order, so a test can compare the result with a whole
    // expected sequence.
    std::vector<std::string> CallsStartingWith(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : Calls())
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }
};

// Type 1 gets the audio extension and every other type the video one; a test that needs another
// sets it afterwards. The default channels are video -1, meaning none, and audio 0, which the list
// shows as 1. The default device 5 is the one the results tests filter by.
SMediaFileEntry Entry(const std::wstring& name, int32_t iType, const std::wstring& start, const std::wstring& end,
                      int32_t iDuration = 60, int32_t iDeviceID = 5, int32_t iVideo = -1, int32_t iAudio = 0)
{
    SMediaFileEntry entry;
    entry.m_iMediaType = iType;
    entry.m_name = name;
    entry.m_extension = iType == 1 ? L".AAC" : L".cvn";
    entry.m_iDeviceID = iDeviceID;
    entry.m_iVideoChannel = iVideo;
    entry.m_iAudioChannel = iAudio;
    entry.m_iDuration = iDuration;
    entry.m_startingTime = start;
    entry.m_endingTime = end;
    return entry;
}

// The device ID here belongs to the storage that answers, not to the recordings. The two may
// differ: List(2, 1, 7, ...) with a default entry is storage 7 holding a recording of device 5.
SMonitorMessage List(int32_t iHostType, int32_t iSource, int32_t iDeviceID, const std::wstring& directory,
                     std::vector<SMediaFileEntry> entries)
{
    SMonitorMessage message;
    message.m_eType = MonitorMessageMediaFilesList;
    message.m_iStorageHostType = iHostType;
    message.m_iStorageSource = iSource;
    message.m_iDeviceID = iDeviceID;
    message.m_directory = directory;
    message.m_mediaFiles = std::move(entries);
    return message;
}

// All times built here share one date, so comparing the texts orders them by time of day.
std::wstring Day(const std::wstring& time)
{
    return L"2012/05/01 " + time;
}

// Each wide character is cut down to one char, so this works for ASCII only. The paths and
// recording names used here keep to that; translated texts such as "Gerät" are compared as wide
// strings instead.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Reads what the view shows, not what the window's rows hold, so it also covers the formatting of
// the cell. The buffer starts zeroed, so a cell the view leaves untouched reads as empty.
std::wstring ListCell(HWND hList, int iRow, int iColumn)
{
    wchar_t buffer[256] = {};
    LVITEM item;
    item.iSubItem = iColumn;
    item.pszText = buffer;
    item.cchTextMax = 256;
    SendMessage(hList, LVM_GETITEMTEXTW, static_cast<WPARAM>(iRow), reinterpret_cast<LPARAM>(&item));
    return buffer;
}

// The rows' names in display order.
std::vector<std::wstring> Names(const CRecordingsWindow& window)
{
    std::vector<std::wstring> names;
    for (const SRecordingRow& row : window.GetRows())
        names.push_back(row.entry.m_name);
    return names;
}

std::wstring Title(HWND hWnd)
{
    return GetWindowText(hWnd);
}

// A file that does not exist gives an empty string, not an error. Tests rely on this to show that
// no settings file has been written yet.
std::string ReadText(const std::wstring& path)
{
    std::ifstream file(Narrow(path));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
// text is on disk before the next call reads it.
void WriteText(const std::wstring& path, const std::string& text)
{
    std::ofstream(Narrow(path)) << text;
}

// Builds a language file with the single language xx as its default. Each entry is an element
// named after the text, with the translation in an xx child. The bytes in front are the UTF-8 byte
// order mark, so entries may hold UTF-8 text. The stream closes before Load opens the file.
bool LoadTexts(CLanguageTexts& texts, CScratchFolder& folder, const std::string& entries)
{
    std::ofstream(folder.Native() + "/texts.xml")
        << "\xEF\xBB\xBF<Texts><Languages Default='xx'><lang id='xx'>Test</lang></Languages><TextsList>" << entries
        << "</TextsList></Texts>\n";
    return texts.Load(folder.Path(L"texts.xml"));
}

// Both windows over a faked main window, created hidden.
class RecordingsWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The casts give both pointers the base type, as a braced list in a range-for needs one
        // common element type. Monitor and settings folder are set before Create. Both windows
        // share the folder but write files of different names.
        for (CRecordingsWindow* pWindow : {static_cast<CRecordingsWindow*>(&list), static_cast<CRecordingsWindow*>(&results)}) {
            pWindow->SetUserMonitor(&owner);
            pWindow->SetSettingsFolder(Folder());
            ASSERT_NE(pWindow->Create(owner.GetMainWindow()), nullptr);
        }
        Pump();
    }
    std::wstring Folder() const { return std::wstring(folder.Native().begin(), folder.Native().end()); }
    void Pump() { visual_audio_test::PumpUntil([] { return true; }); }
    void ClickHeader(CRecordingsWindow& window, int iColumn)
    {
        // A fatal assertion in a helper leaves only the helper, so after a failed click the test
        // goes on and its later checks fail too.
        ASSERT_TRUE(UiTestClickListHeader(window.GetListView(), iColumn));
        Pump();
    }

    // The order of these members matters: they are destroyed in reverse, so the windows go before
    // the owner they point to, and the scratch folder goes last.
    CScratchFolder folder;
    COwner owner;
    CRecordingsListWindow list;
    CRecordingResultsWindow results;
};

// Sorting.

TEST_F(RecordingsWindows, HeaderClicksBuildTheOrderAndTheFirstClickWritesTheFile)
{
    // Without a settings file nothing loads and the order stays empty, so the rows below appear as
    // given. The durations 30, 90, 30, 90 tie in pairs, which shows what happens to equal rows.
    ASSERT_FALSE(list.LoadSettings());
    list.SetMediaFiles(List(1, 1, 5, L"d", {Entry(L"a", 2, Day(L"10:00:00"), Day(L"10:01:00"), 30),
                                            Entry(L"b", 2, Day(L"09:00:00"), Day(L"09:01:00"), 90),
                                            Entry(L"c", 2, Day(L"11:00:00"), Day(L"11:01:00"), 30),
                                            Entry(L"d", 2, Day(L"08:00:00"), Day(L"08:01:00"), 90)}));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"a", L"b", L"c", L"d"}));
    EXPECT_EQ(ReadText(list.GetSettingsPath()), "");

    struct SStep {
        int iColumn;
        std::vector<SSortDirective> order;
        std::vector<std::wstring> names;
    };
    // A new column goes to the front, ascending. A column already known moves to the front with
    // its old direction, and only a click on the leading column flips it. So after {2 descending},
    // clicking 0 gives {0 ascending, 2 descending}, and clicking 2 moves it forward still
    // descending. Steps three to five show the same names, so only the order check tells them
    // apart. In step two, rows with equal durations keep their order, a before c, even when
    // descending.
    const SStep steps[] = {
        {2, {{2, false}}, {L"a", L"c", L"b", L"d"}},
        {2, {{2, true}}, {L"b", L"d", L"a", L"c"}},
        {0, {{0, false}, {2, true}}, {L"d", L"b", L"a", L"c"}},
        {2, {{2, true}, {0, false}}, {L"d", L"b", L"a", L"c"}},
        {0, {{0, false}, {2, true}}, {L"d", L"b", L"a", L"c"}},
        {0, {{0, true}, {2, true}}, {L"c", L"a", L"b", L"d"}},
    };
    for (const SStep& step : steps) {
        ClickHeader(list, step.iColumn);
        EXPECT_EQ(list.GetSortOrder(), step.order) << "after column " << step.iColumn;
        EXPECT_EQ(Names(list), step.names) << "after column " << step.iColumn;
    }
    // The view shows the rows in the same order.
    EXPECT_EQ(ListCell(list.GetListView(), 0, 0), L"11:00:00");
    EXPECT_EQ(ListCell(list.GetListView(), 3, 0), L"08:00:00");
    // The file holds the last order, read back by a new window.
    CRecordingsListWindow again;
    // This window is never created and has no monitor: loading the settings needs only the folder.
    again.SetSettingsFolder(Folder());
    ASSERT_TRUE(again.LoadSettings());
    EXPECT_EQ(again.GetSortOrder(), (std::vector<SSortDirective>{{0, true}, {2, true}}));
}

TEST_F(RecordingsWindows, TheFirstClickWritesOneDirective)
{
    list.SetMediaFiles(List(1, 1, 5, L"d", {Entry(L"a", 2, Day(L"10:00:00"), Day(L"10:01:00"))}));
    // In this window column 4 is the device ID. The file stores the column by its name, not its
    // number, as the last check shows.
    ClickHeader(list, 4);
    const std::string text = ReadText(list.GetSettingsPath());
    EXPECT_NE(text.find("<RecordingsListSettings>"), std::string::npos) << text;
    size_t count = 0;
    for (size_t at = text.find("<SortColumnDirective"); at != std::string::npos;
         at = text.find("<SortColumnDirective", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << text;
    EXPECT_NE(text.find("Column=\"Device ID\""), std::string::npos) << text;
}

TEST(RecordingsSortOrder, ADirectiveOutsideTheColumnsFindsEveryPairEqual)
{
    // Each row has one key per column, and SortOrder returns source indexes in display order. With
    // c, a, b at 0, 1, 2, sorting by column 0 gives 1, 2, 0.
    std::vector<recordings_order::SRowKeys> keys(3);
    keys[0][0].text = u"c";
    keys[1][0].text = u"a";
    keys[2][0].text = u"b";
    // The list has nine columns, 0 to 8, so these two lie beyond either end. They must be passed
    // over without reading a key. The loop also compares each row with itself, for which a strict
    // ordering must answer false.
    const std::vector<SSortDirective> directives = {{12, false}, {-1, true}};
    for (const auto& a : keys)
        for (const auto& b : keys)
            EXPECT_FALSE(recordings_order::Precedes(a, b, directives));
    EXPECT_EQ(recordings_order::SortOrder(keys, directives), (std::vector<size_t>{0, 1, 2}));
    // Followed by a real one, that one decides.
    EXPECT_EQ(recordings_order::SortOrder(keys, {{12, false}, {0, false}}), (std::vector<size_t>{1, 2, 0}));
}

TEST_F(RecordingsWindows, DeviceIdsFarApartSortInNumericOrder)
{
    // The outer IDs are 4000000000 apart, more than an int32_t can hold. A comparison that
    // subtracted one from the other would overflow, so the values have to be compared directly.
    list.SetMediaFiles(List(2, 1, 3, L"d", {Entry(L"high", 2, Day(L"10:00:00"), Day(L"10:01:00"), 1, 2000000000),
                                            Entry(L"low", 2, Day(L"10:00:00"), Day(L"10:01:00"), 1, -2000000000),
                                            Entry(L"zero", 2, Day(L"10:00:00"), Day(L"10:01:00"), 1, 0)}));
    ClickHeader(list, 4);
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"low", L"zero", L"high"}));
    ClickHeader(list, 4);
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"high", L"zero", L"low"}));
}

TEST(RecordingsSortOrder, TextsCompareByUtf16CodeUnits)
{
    // U+10000 is a surrogate pair (0xD800...), below U+E000 in code units.
    std::vector<recordings_order::SRowKeys> keys(2);
    keys[0][6].text = recordings_order::ToUtf16Units(std::wstring(1, static_cast<wchar_t>(0xE000)));
    keys[1][6].text = recordings_order::ToUtf16Units(std::wstring(1, static_cast<wchar_t>(0x10000)));
    // Compared by code point, U+E000 would come first and the result would be 0, 1. By code units
    // 0xD800 is below 0xE000, so the second row leads.
    EXPECT_EQ(recordings_order::SortOrder(keys, {{6, false}}), (std::vector<size_t>{1, 0}));
}

TEST_F(RecordingsWindows, ADeviceSortUsesTheNamesTakenBeforeSorting)
{
    // Every call gives another name: the order must follow the first name
    // each row got, taken once before the sort.
    std::vector<std::wstring> given;
    // The fixed seed makes every run produce the same names, and unsigned arithmetic wraps by
    // definition. The names are numbers below 100000 but compare as text, so "10" comes before
    // "9". Names can repeat, which the tie check at the end makes use of.
    uint32_t state = 12345;
    owner.nameHook = [&](int32_t) {
        state = state * 1103515245u + 12345u;
        given.push_back(std::to_wstring((state >> 8) % 100000));
        return given.back();
    };
    // The saved order is loaded before the list is filled, so SetMediaFiles itself has to sort by
    // device name, with no header click involved.
    WriteText(list.GetSettingsPath(),
              "<RecordingsListSettings><SortOrderList><SortColumnDirective Column='Device' Descending='False'/>"
              "</SortOrderList></RecordingsListSettings>");
    ASSERT_TRUE(list.LoadSettings());
    std::vector<SMediaFileEntry> entries;
    // Name and device ID are both the entry's index. After sorting, the name therefore leads back
    // to the position in the given names: the row called 17 got the name given[17].
    for (int i = 0; i < 1000; ++i)
        entries.push_back(Entry(std::to_wstring(i), 2, Day(L"10:00:00"), Day(L"10:01:00"), 1, i));
    ASSERT_EQ(list.SetMediaFiles(List(2, 1, 3, L"d", entries)), 1000);
    // More calls than rows are allowed, since names may be asked for again after the sort. Only
    // the first 1000 answers count, one for each row in list order.
    ASSERT_GE(given.size(), 1000u);
    std::vector<std::u16string> sortedNames;
    for (const std::wstring& name : Names(list))
        sortedNames.push_back(recordings_order::ToUtf16Units(given[static_cast<size_t>(std::stoi(name))]));
    EXPECT_TRUE(std::is_sorted(sortedNames.begin(), sortedNames.end()));
    // Equal names keep the list's order.
    for (size_t i = 1; i < sortedNames.size(); ++i) {
        // The sort is stable, so of two rows with the same device name the one with the smaller
        // original index must come first.
        if (sortedNames[i] == sortedNames[i - 1]) {
            EXPECT_LT(std::stoi(Names(list)[i - 1]), std::stoi(Names(list)[i]));
        }
    }
}

// The settings file.

TEST_F(RecordingsWindows, AHandWrittenFileLoadsWhatItCan)
{
    // Two directives survive. Format has no Descending and becomes ascending, and Audio Channel
    // loads as written. The unknown column, the directive without a column and the foreign element
    // are dropped one by one without failing the load. The last is dropped as well, because column
    // names are case-sensitive and "start" is not "Start".
    WriteText(list.GetSettingsPath(),
              "<RecordingsListSettings><SortOrderList>"
              "<SortColumnDirective Column='Nonsense' Descending='True'/>"
              "<SortColumnDirective Descending='True'/>"
              "<SortColumnDirective Column='Format'/>"
              "<Foreign Column='Start' Descending='True'/>"
              "<SortColumnDirective Column='Audio Channel' Descending='True'/>"
              "<SortColumnDirective Column='start' Descending='True'/>"
              "</SortOrderList></RecordingsListSettings>");
    ASSERT_TRUE(list.LoadSettings());
    EXPECT_EQ(list.GetSortOrder(), (std::vector<SSortDirective>{{6, false}, {8, true}}));
    // Written back without what was dropped.
    ASSERT_TRUE(list.SaveSettings());
    const std::string text = ReadText(list.GetSettingsPath());
    EXPECT_EQ(text.find("Nonsense"), std::string::npos) << text;
    EXPECT_EQ(text.find("Foreign"), std::string::npos) << text;
    // A file that does not load leaves the order.
    WriteText(list.GetSettingsPath(), "<RecordingsListSettings>");
    // The root element is never closed, so the file is not well-formed and the load fails. The two
    // directives from the earlier load stay in force.
    EXPECT_FALSE(list.LoadSettings());
    EXPECT_EQ(list.GetSortOrder().size(), 2u);
}

TEST_F(RecordingsWindows, TheResultsWindowWritesItsOwnFileWithItsOwnNames)
{
    // The results window takes only recordings of the filtered device; the entry below has the
    // default device 5 and passes.
    results.SetDeviceFilter(5);
    results.SetMediaFiles(List(1, 1, 5, L"d", {Entry(L"a", 2, Day(L"10:00:00"), Day(L"10:01:00"))}));
    // The same column numbers mean other things here: 4 is the category and 3 the host. The column
    // clicked last leads the order, so Host must stand before Category in the file. Both windows
    // use the same root element, and only the file name separates their settings.
    ClickHeader(results, 4);
    ClickHeader(results, 3);
    EXPECT_EQ(results.GetSettingsPath(), folder.Path(L"RecordingResultsSettings.xml"));
    const std::string text = ReadText(results.GetSettingsPath());
    EXPECT_NE(text.find("<RecordingsListSettings>"), std::string::npos) << text;
    EXPECT_LT(text.find("Column=\"Host\""), text.find("Column=\"Category\"")) << text;
    EXPECT_EQ(ReadText(list.GetSettingsPath()), "");
}

// The list window of the fixture, for a suite of plain tests.
class CListScene : public RecordingsWindows {
public:
    // TestBody is pure virtual in gtest's Test, so it needs a body before a plain test can create
    // this fixture as a local object.
    void TestBody() override {}
    // The framework calls SetUp only on tests it creates itself. A scene made by hand has no
    // windows until Start has run.
    void Start() { SetUp(); }
    CRecordingsListWindow& List() { return list; }
    void Click(int iColumn) { ClickHeader(list, iColumn); }
};

TEST(Interop_xmllint, TheSortOrderFileReadsBackInSortOrder)
{
    if (!HasTool("xmllint")) {
        // A missing tool fails the build server's run, where a skipped check could go unnoticed,
        // but only skips the test on a machine without it.
        if (getenv("CI") != nullptr)
            FAIL() << "xmllint is not installed";
        GTEST_SKIP() << "xmllint is not installed";
    }
    CListScene scene;
    scene.Start();
    CRecordingsListWindow& list = scene.List();
    list.SetMediaFiles(List(1, 1, 5, L"d", {Entry(L"a", 2, Day(L"10:00:00"), Day(L"10:01:00"))}));
    // Column 7 is added ascending, the first click on 0 puts that in front, and the second flips
    // it. This leaves Start descending, then Video Channel ascending, the two directives read back
    // below.
    scene.Click(7);
    scene.Click(0);
    scene.Click(0);
    const std::string path = Narrow(list.GetSettingsPath());
    EXPECT_EQ(RunTool("xmllint --noout '" + path + "' 2>&1", "").exitCode, 0);
    // The expression goes to the shell in single quotes, so it must not contain one itself. The
    // newline that xmllint puts after its result is stripped to allow exact comparison. XPath
    // counts from 1, so [1] is the leading directive.
    const auto read = [&](const std::string& xpath) {
        std::string output = RunTool("xmllint --xpath '" + xpath + "' '" + path + "'", "").output;
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    };
    EXPECT_EQ(read("count(/RecordingsListSettings/SortOrderList/SortColumnDirective)"), "2");
    EXPECT_EQ(read("string(//SortColumnDirective[1]/@Column)"), "Start");
    EXPECT_EQ(read("string(//SortColumnDirective[1]/@Descending)"), "True");
    EXPECT_EQ(read("string(//SortColumnDirective[2]/@Column)"), "Video Channel");
    EXPECT_EQ(read("string(//SortColumnDirective[2]/@Descending)"), "False");
}

// Cells and titles.

TEST_F(RecordingsWindows, CellsShowTheListsFields)
{
    owner.deviceNames[5] = L"Car 5";
    // This one has a start without a date and an extension without a dot. The extension shows as
    // it is, while ".AAC" in the first row loses its dot.
    SMediaFileEntry mixed = Entry(L"m", 3, L"10:00", L"2012/05/01 10:01:30", 0, 5, 0, -1);
    mixed.m_extension = L"mp4";
    // All durations are 0, so the cell is worked out from the times: 10:00:00 to 10:01:30 gives
    // 00:01:30. Channels are stored from 0 and shown from 1, so video 2 and audio 3 appear as 3
    // and 4, and -1 leaves the cell empty.
    list.SetMediaFiles(List(1, 1, 5, L"d", {Entry(L"a", 1, Day(L"10:00:00"), Day(L"10:01:30"), 0, 5, -1, 0), mixed,
                                            Entry(L"n", 2, Day(L"23:59:00"), L"2012/05/02 00:01:00", 0, 7, 2, 3)}));
    const HWND hList = list.GetListView();
    struct SCase {
        int iRow;
        std::vector<std::wstring> cells;
    };
    const SCase cases[] = {
        {0, {L"10:00:00", L"10:01:30", L"00:01:30", L"Car 5", L"5", L"Audio", L"AAC", L"", L"1"}},
        // A short time shows whole; a time it cannot read gives no duration.
        {1, {L"10:00", L"10:01:30", L"", L"Car 5", L"5", L"Mixed", L"mp4", L"1", L""}},
        // Into the next day: negative, so no duration; no name, no cell.
        {2, {L"23:59:00", L"00:01:00", L"", L"", L"7", L"Video", L"cvn", L"3", L"4"}},
    };
    for (const SCase& c : cases)
        for (int column = 0; column < 9; ++column)
            EXPECT_EQ(ListCell(hList, c.iRow, column), c.cells[static_cast<size_t>(column)])
                << "row " << c.iRow << " column " << column;
}

TEST_F(RecordingsWindows, TitlesNameTheStorage)
{
    CLanguageTexts texts;
    // The angle brackets mark every word that comes from the language file. Words without them in
    // the expected titles, such as Node, Monitor or Software Update, are the built-in fallbacks
    // for texts this file lacks.
    ASSERT_TRUE(LoadTexts(texts, folder,
                          "<RECORDINGS><xx>&lt;RECORDINGS&gt;</xx></RECORDINGS>"
                          "<DOWNLOADS><xx>&lt;DOWNLOADS&gt;</xx></DOWNLOADS>"
                          "<DEVICE><xx>&lt;DEVICE&gt;</xx></DEVICE>"));
    owner.pLanguageTexts = &texts;
    owner.deviceNames[12] = L"Car 12";
    EXPECT_EQ(Title(list.GetWindow()), L"Recordings List");
    struct SCase {
        int32_t iHostType;
        int32_t iSource;
        int32_t iDeviceID;
        std::wstring start;
        std::wstring title;
    };
    // The host type picks the first part: 1 a device, by name or else by the general word, 2 a
    // server, 3 this console. The source picks the second part and the first entry's start the
    // date. Without a start, the title ends after the source with no trailing blank. Host type 0
    // matches none of them and gives the default title.
    const SCase cases[] = {
        {1, 1, 12, Day(L"10:00:00"), L"Car 12 <RECORDINGS> 2012/05/01"},
        {1, 3, 13, Day(L"10:00:00"), L"<DEVICE> <DOWNLOADS> 2012/05/01"},
        {2, 3, 4, Day(L"10:00:00"), L"Node <DOWNLOADS> 2012/05/01"},
        {3, 2, 0, L"2012/05/03", L"Monitor Software Update 2012/05/03"},
        {3, 1, 0, L"", L"Monitor <RECORDINGS>"},
        {0, 1, 0, Day(L"10:00:00"), L"Recordings List"},
    };
    for (const SCase& c : cases) {
        ASSERT_EQ(list.SetMediaFiles(List(c.iHostType, c.iSource, c.iDeviceID, L"d",
                                          {Entry(L"a", 2, c.start, Day(L"11:00:00"))})),
                  1);
        EXPECT_EQ(Title(list.GetWindow()), c.title);
    }
    // Logs and folders only: rows, title and parameters stay.
    list.SetMediaFiles(List(2, 3, 4, L"kept", {Entry(L"a", 2, Day(L"10:00:00"), Day(L"11:00:00"))}));
    const std::wstring title = Title(list.GetWindow());
    // Types 5 and 4 never become rows. With nothing left to show, the whole message is ignored, so
    // its directory and device ID must not replace those of the list on display.
    SMonitorMessage logs = List(1, 1, 99, L"other", {Entry(L"log", 5, L"", L""), Entry(L"folder", 4, L"", L"")});
    EXPECT_EQ(list.SetMediaFiles(logs), 0);
    EXPECT_EQ(Title(list.GetWindow()), title);
    EXPECT_EQ(Names(list), std::vector<std::wstring>{L"a"});
    EXPECT_EQ(list.GetDirectory(), L"kept");
    EXPECT_EQ(list.GetDeviceID(), 4);
    EXPECT_FALSE(list.IsShowingList(logs));
    // The comparison uses the storage, device and directory of the message and not its files, so
    // an empty list still matches.
    EXPECT_TRUE(list.IsShowingList(List(2, 3, 4, L"kept", {})));
    EXPECT_EQ(SendMessage(list.GetListView(), LVM_GETITEMCOUNT, 0, 0), 1);
}

// The results.

TEST_F(RecordingsWindows, ResultsMergeTheAnswersOfEveryStorage)
{
    CLanguageTexts texts;
    ASSERT_TRUE(LoadTexts(texts, folder,
                          "<DEVICE><xx>Gerät</xx></DEVICE><LOCAL><xx>Lokal</xx></LOCAL>"
                          "<RECORDINGS><xx>Aufnahmen</xx></RECORDINGS>"));
    owner.pLanguageTexts = &texts;
    const HWND hWnd = results.GetWindow();
    results.SetSearchFilter(5, L"2012/05/01");
    results.SetSearchPending(true);

    // Other devices' recordings only: empty and hidden.
    EXPECT_EQ(results.SetMediaFiles(List(2, 1, 7, L"day", {Entry(L"x", 2, Day(L"10:00:00"), Day(L"10:01:00"), 1, 6)})), 0);
    EXPECT_EQ(results.GetRowCount(), 0);
    EXPECT_FALSE(IsWindowVisible(hWnd));

    // The device's 3 (sent twice: the second replaces the first) and the
    // console's 2.
    const std::vector<SMediaFileEntry> device = {Entry(L"d1", 2, Day(L"10:00:00"), Day(L"10:01:00")),
                                                 Entry(L"d2", 2, Day(L"10:10:00"), Day(L"10:11:00")),
                                                 Entry(L"d3", 2, Day(L"10:20:00"), Day(L"10:21:00"))};
    EXPECT_EQ(results.SetMediaFiles(List(1, 1, 5, L"day", {device[0]})), 1);
    EXPECT_TRUE(IsWindowVisible(hWnd));
    // The return value counts the rows taken from this message, not those in the window. The
    // earlier d1 is replaced and not added to, so the total later is 3 + 2 + 1 = 6.
    EXPECT_EQ(results.SetMediaFiles(List(1, 1, 5, L"day", device)), 3);
    EXPECT_EQ(results.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"l1", 2, Day(L"10:05:00"), Day(L"10:06:00")),
                                                           Entry(L"l2", 2, Day(L"10:15:00"), Day(L"10:16:00"))})),
              2);
    EXPECT_EQ(results.SetMediaFiles(List(2, 1, 7, L"day", {Entry(L"s1", 2, Day(L"10:30:00"), Day(L"10:31:00"))})), 1);
    EXPECT_EQ(results.GetRowCount(), 6);
    // Sorted by the saved order: host type, then start.
    WriteText(results.GetSettingsPath(),
              "<RecordingsListSettings><SortOrderList><SortColumnDirective Column='Host' Descending='True'/>"
              "<SortColumnDirective Column='Start' Descending='False'/></SortOrderList></RecordingsListSettings>");
    ASSERT_TRUE(results.LoadSettings());
    // Repeating an answer already held changes no rows but sorts the merged list by the order just
    // loaded.
    EXPECT_EQ(results.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"l1", 2, Day(L"10:05:00"), Day(L"10:06:00")),
                                                           Entry(L"l2", 2, Day(L"10:15:00"), Day(L"10:16:00"))})),
              2);
    // The host column sorts by the type's number and not by the text shown: descending gives 3, 2,
    // 1. By text, Node would come before Lokal and s1 would lead.
    EXPECT_EQ(Names(results), (std::vector<std::wstring>{L"l1", L"l2", L"s1", L"d1", L"d2", L"d3"}));
    const HWND hList = results.GetListView();
    EXPECT_EQ(ListCell(hList, 0, 3), L"Lokal");
    EXPECT_EQ(ListCell(hList, 2, 3), L"Node");  // no translation of "SERVER"
    EXPECT_EQ(ListCell(hList, 3, 3), L"Gerät");
    EXPECT_EQ(ListCell(hList, 3, 4), L"Aufnahmen");
    // With no name known for device 5, the title falls back to the general word and the ID. The
    // date comes from the search filter. Once a name is available, the next answer updates the
    // title.
    EXPECT_EQ(Title(hWnd), L"Gerät 5 - 2012/05/01");
    owner.deviceNames[5] = L"Car 5";
    results.SetMediaFiles(List(1, 1, 5, L"day", device));
    EXPECT_EQ(Title(hWnd), L"Car 5 - 2012/05/01");

    // The entry as the main window's commands read it.
    SMediaFileEntry entry;
    bool bRemote = false;
    int32_t iHostType = 0;
    int32_t iSource = 0;
    std::wstring directory;
    // The index is the display row, so 3 is d1 after sorting. A recording on a device counts as
    // remote, one on this console does not. With six rows, 6 and -1 lie just outside and must be
    // refused.
    ASSERT_TRUE(results.GetEntry(3, entry, bRemote, iHostType, iSource, directory));
    EXPECT_EQ(entry.m_name, L"d1");
    EXPECT_EQ(entry.m_iDeviceID, 5);
    EXPECT_TRUE(bRemote);
    EXPECT_EQ(iHostType, 1);
    EXPECT_EQ(directory, L"day");
    ASSERT_TRUE(results.GetEntry(0, entry, bRemote, iHostType, iSource, directory));
    EXPECT_FALSE(bRemote);
    EXPECT_FALSE(results.GetEntry(6, entry, bRemote, iHostType, iSource, directory));
    EXPECT_FALSE(results.GetEntry(-1, entry, bRemote, iHostType, iSource, directory));

    // A server goes: only its rows; then the rest, and the window hides.
    EXPECT_EQ(results.RemoveObsoleteItems(2, 8), 0);
    EXPECT_EQ(results.RemoveObsoleteItems(2, 7), 1);
    EXPECT_EQ(Names(results), (std::vector<std::wstring>{L"l1", L"l2", L"d1", L"d2", L"d3"}));
    EXPECT_EQ(SendMessage(hList, LVM_GETITEMCOUNT, 0, 0), 5);
    EXPECT_TRUE(IsWindowVisible(hWnd));
    EXPECT_EQ(results.RemoveObsoleteItems(3, 0), 2);
    // These are the last rows, and an emptied results window hides itself. The next answer brings
    // it back, as the following step requires.
    EXPECT_EQ(results.RemoveObsoleteItems(1, 5), 3);
    EXPECT_FALSE(IsWindowVisible(hWnd));

    // The close box ends the search.
    results.SetMediaFiles(List(1, 1, 5, L"day", device));
    ASSERT_TRUE(IsWindowVisible(hWnd));
    // Closing only hides the window and ends the pending search. The window itself stays, so a
    // later search can use it again.
    ASSERT_TRUE(UiTestCloseBox(hWnd));
    Pump();
    EXPECT_FALSE(IsWindowVisible(hWnd));
    EXPECT_FALSE(results.IsSearchPending());
    EXPECT_TRUE(IsWindow(hWnd));
    results.ClearResults();
    EXPECT_EQ(results.GetRowCount(), 0);
}

// Rows to the main window.

TEST_F(RecordingsWindows, DoubleClicksAndContextMenusGoToTheMainWindow)
{
    // The storage is device 9 while the recordings belong to device 5, so the expected call shows
    // both numbers in their places: "video 5 remote 9". The second row is audio, which must not
    // reach the main window as playback.
    list.SetMediaFiles(List(1, 1, 9, L"day", {Entry(L"video", 2, Day(L"10:00:00"), Day(L"10:01:00"), 60, 5, 0, -1),
                                              Entry(L"audio", 1, Day(L"10:05:00"), Day(L"10:06:00"))}));
    ShowWindow(list.GetWindow(), SW_SHOWNORMAL);
    Pump();
    const HWND hList = list.GetListView();
    owner.ClearCalls();
    ASSERT_TRUE(UiTestDoubleClick(hList, UiTestListCellPoint(hList, 0, 2)));
    Pump();
    EXPECT_EQ(owner.CallsStartingWith("StartPlayback"),
              std::vector<std::string>{"StartPlayback video 5 remote 9 'day' 1 1"});
    owner.ClearCalls();
    ASSERT_TRUE(UiTestDoubleClick(hList, UiTestListCellPoint(hList, 1, 2)));
    // Two rows are filled, so a point ten rows below the header hits none of them. The same point
    // serves the right click further down, which must open no menu.
    ASSERT_TRUE(UiTestDoubleClick(hList, POINT{100, kListViewHeaderHeight + 10 * kListViewRowHeight}));
    Pump();
    EXPECT_TRUE(owner.CallsStartingWith("StartPlayback").empty());

    owner.ClearCalls();
    const POINT cell = UiTestListCellPoint(hList, 1, 1);
    ASSERT_TRUE(UiTestClickListRow(hList, 1, 1, EUiTestButton::Right));
    Pump();
    POINT screen = cell;
    // The cell point is relative to the list, but the main window gets the menu position in screen
    // coordinates.
    ClientToScreen(hList, &screen);
    EXPECT_EQ(owner.CallsStartingWith("ShowRecordingsListItemMenu"),
              std::vector<std::string>{"ShowRecordingsListItemMenu 1 " + std::to_string(screen.x) + " " +
                                       std::to_string(screen.y)});
    owner.ClearCalls();
    ASSERT_TRUE(UiTestClick(hList, POINT{100, kListViewHeaderHeight + 10 * kListViewRowHeight}, EUiTestButton::Right));
    Pump();
    EXPECT_TRUE(owner.CallsStartingWith("ShowRecordingsListItemMenu").empty());
}

TEST_F(RecordingsWindows, AResultsVideoHeldByADeviceGoesOutRemote)
{
    results.SetDeviceFilter(5);
    // Host type 1 with source 3 must still go out as remote, because the host type decides and not
    // the source. The local row goes out with 0 in both device places, although its entry carries
    // device 5.
    results.SetMediaFiles(List(1, 3, 5, L"day", {Entry(L"video", 2, Day(L"10:00:00"), Day(L"10:01:00"))}));
    results.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"local", 2, Day(L"11:00:00"), Day(L"11:01:00"))}));
    Pump();
    const HWND hList = results.GetListView();
    owner.ClearCalls();
    ASSERT_TRUE(UiTestDoubleClick(hList, UiTestListCellPoint(hList, 0, 2)));
    ASSERT_TRUE(UiTestDoubleClick(hList, UiTestListCellPoint(hList, 1, 2)));
    Pump();
    EXPECT_EQ(owner.CallsStartingWith("StartPlayback"),
              (std::vector<std::string>{"StartPlayback video 5 remote 5 'day' 1 3",
                                        "StartPlayback local 0 local 0 'day' 3 1"}));
    ASSERT_TRUE(UiTestClickListRow(hList, 1, 1, EUiTestButton::Right));
    Pump();
    EXPECT_EQ(owner.CallsStartingWith("ShowRecordingResultsItemMenu").size(), 1u);
    // A right click also selects the row, so the main window has the selected item as well as the
    // menu request.
    EXPECT_EQ(owner.Count("HandleRecordingResultsItemSelected 1"), 1);
}

// Selection and playback with the real player on the virtual device.

class RecordingsPlayback : public RecordingsWindows {
protected:
    void SetUp() override
    {
        // The virtual output, decoder factory and storage folder are in place before the base
        // SetUp hands the owner to the windows and creates them. The day folder must exist too,
        // since the recordings are written into it.
        AudioSetVirtualSink({SVirtualAudioSink::EKind::Discard, "", nullptr});
        owner.iAudioOutputDevice = static_cast<int>(LiveVirtualOutput());
        owner.pAudioDecoderFactory = &factory;
        owner.localStorageFolder = folder.Path(L"store");
        ASSERT_EQ(std::system(("mkdir -p '" + folder.Native() + "/store/day'").c_str()), 0);
        RecordingsWindows::SetUp();
    }
    // A short recording in the day folder: 0.2 s of 8 kHz mono.
    void Fixture(const std::wstring& name)
    {
        // The path is storage folder, directory, name and extension, the one the player builds
        // from a list row. The .AAC file really holds PCM, which works with the pass-through
        // factory. 8000 samples x 0.2 s x 2 bytes makes 3200.
        ASSERT_TRUE(visual_audio_test::WriteBytes(folder.Path(L"store/day/" + name + L".AAC"),
                                                  visual_audio_test::PatternPcm(3200)));
    }
    Player::SState State() { return list.GetPlayer().GetState(); }
    bool WaitReady()
    {
        return visual_audio_test::PumpUntil([&] { return State().iStage == Player::kStageReady; });
    }
    // Moves the device's clock until the condition holds.
    bool PlayUntil(const std::function<bool()>& done, int iLimitMs = 60000)
    {
        // Two clocks are at work. The wall clock only limits the wait, while playback advances by
        // the fake clock, 5 at each turn. Pumping after each step lets messages caused by it be
        // handled before the condition is tested again.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            clock.Advance(5);
            visual_audio_test::PumpFor(2);
        }
        return true;
    }
    int Selected() const
    {
        // Starting at -1 searches from the first row, and the answer is -1 when nothing is
        // selected.
        return static_cast<int>(
            SendMessage(list.GetListView(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    }
    // The path stays set before playback starts and after it has stopped, so it tells which
    // recording is loaded, not that it is being heard.
    std::wstring Playing() { return State().compressedPath; }
    std::string Describe()
    {
        const Player::SState state = State();
        return "stage " + std::to_string(state.iStage) + " play " + std::to_string(state.iPlayState) + " job " +
               std::to_string(state.iJob) + " thread " + std::to_string(state.bPlaybackThread) + " " +
               Narrow(state.compressedPath);
    }
    void Select(int iRow)
    {
        ASSERT_TRUE(UiTestClickListRow(list.GetListView(), iRow, 1));
        Pump();
    }

    SAudioVirtualChoiceGuard guard;
    CAudioFakeClock clock;
    visual_audio_test::CPassThroughFactory factory;
};

TEST_F(RecordingsPlayback, SelectionShowsThePlayerForAudioOnly)
{
    // Only the audio row needs a file on disk, as selecting the video row does not open the
    // player.
    Fixture(L"a1000");
    list.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"v", 2, Day(L"09:00:00"), Day(L"09:01:00"), 60, 5, 0, -1),
                                              Entry(L"a1000", 1, Day(L"10:00:00"), Day(L"10:00:01"))}));
    ShowWindow(list.GetWindow(), SW_SHOWNORMAL);
    Pump();
    const HWND hSplitter = list.GetSplitter();
    EXPECT_EQ(SplitterGetSinglePaneMode(hSplitter), SPLIT_PANE_TOP);

    owner.ClearCalls();
    Select(0);
    EXPECT_EQ(SplitterGetSinglePaneMode(hSplitter), SPLIT_PANE_TOP);
    EXPECT_EQ(owner.Count("HandleRecordingsListItemSelected 0"), 1);

    Select(1);
    // The calls were cleared before the first selection, so exactly one unselect covers both
    // clicks. Selecting from nothing reports none, and moving from row 0 to row 1 reports one.
    EXPECT_EQ(owner.Count("HandleRecordingsListUnselect"), 1);
    EXPECT_EQ(owner.Count("HandleRecordingsListItemSelected 1"), 1);
    EXPECT_EQ(SplitterGetSinglePaneMode(hSplitter), SPLIT_PANE_NONE);
    RECT client{};
    GetClientRect(hSplitter, &client);
    RECT top{};
    ASSERT_TRUE(SplitterGetPaneRect(hSplitter, SPLIT_PANE_TOP, &top));
    // The list keeps 60 percent of the height when the player appears; 500 pixels would give it
    // 300. The tolerance of one bar width allows for the space the splitter bar takes.
    EXPECT_NEAR(top.bottom - top.top, (client.bottom - client.top) * 60 / 100, kSplitterBarWidth);
    EXPECT_TRUE(IsWindowVisible(list.GetPlayer().GetHandle()));
    ASSERT_TRUE(WaitReady()) << "stage " << State().iStage;
    EXPECT_EQ(Playing(), folder.Path(L"store/day/a1000.AAC"));
    // Selecting a row loads its recording but does not start it; that takes the play button.
    EXPECT_NE(State().iPlayState, Player::kPlayPlaying);

    // Losing the selection stops the player.
    owner.ClearCalls();
    LVITEM none;
    none.stateMask = LVIS_SELECTED;
    // Index -1 addresses all rows. With only the selected bit in the mask and the state left
    // clear, this removes whatever selection there is.
    SendMessage(list.GetListView(), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    Pump();
    EXPECT_EQ(owner.Count("HandleRecordingsListUnselect"), 1);
    EXPECT_EQ(SplitterGetSinglePaneMode(hSplitter), SPLIT_PANE_TOP);

    // A refill with a row selected tells the main window the row is gone.
    Select(1);
    // Clearing after the selection leaves only the calls caused by the refill, so the one unselect
    // counted below comes from it.
    owner.ClearCalls();
    list.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"v", 2, Day(L"09:00:00"), Day(L"09:01:00"))}));
    Pump();
    EXPECT_EQ(owner.Count("HandleRecordingsListUnselect"), 1);
    EXPECT_EQ(SplitterGetSinglePaneMode(hSplitter), SPLIT_PANE_TOP);

    // The close box stops audio and hides the window.
    Select(0);
    ASSERT_TRUE(UiTestCloseBox(list.GetWindow()));
    Pump();
    EXPECT_FALSE(IsWindowVisible(list.GetWindow()));
    EXPECT_TRUE(IsWindow(list.GetWindow()));
}

TEST_F(RecordingsPlayback, APlaybackToItsEndPlaysTheNextOfTheSameDeviceAndChannels)
{
    // The last two rows share the file a1005, so only the selected row can show which of the two
    // was chosen.
    for (const wchar_t* wszName : {L"a1000", L"a1005", L"a1010", L"b1003", L"c1005"})
        Fixture(wszName);
    // Display order: 10:10 first; another channel at 10:03 and another
    // device at 10:05.
    list.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"a1010", 1, Day(L"10:10:00"), Day(L"10:10:01")),
                                              Entry(L"b1003", 1, Day(L"10:03:00"), Day(L"10:03:01"), 1, 5, -1, 1),
                                              Entry(L"a1000", 1, Day(L"10:00:00"), Day(L"10:00:01")),
                                              Entry(L"c1005", 1, Day(L"10:05:00"), Day(L"10:05:01"), 1, 6),
                                              Entry(L"a1005", 1, Day(L"10:05:00"), Day(L"10:05:01")),
                                              Entry(L"a1005", 1, Day(L"10:05:00"), Day(L"10:05:01"), 2)}));
    ShowWindow(list.GetWindow(), SW_SHOWNORMAL);
    Pump();
    // The next recording is the nearest later start with the same device and channels, wherever it
    // stands in the list. From 10:00 in row 2, row 1 has another channel and row 3 another device,
    // so row 4 follows. Row 5 starts at the same time as row 4, not later, so it is passed over
    // and row 0 at 10:10 comes next.
    Select(2);
    ASSERT_TRUE(WaitReady());
    // Only the first recording is started by hand. Those after it must be selected, loaded and
    // started by the window itself.
    SendMessage(list.GetPlayer().GetHandle(), WM_COMMAND, MAKEWPARAM(Player::kPlayButtonID, BN_CLICKED), 0);
    // The first of the two at 10:05 in display order, then 10:10.
    ASSERT_TRUE(PlayUntil([&] { return Selected() == 4; })) << Selected();
    // The selection moves before the new recording is loaded and running, so the two are waited
    // for separately.
    ASSERT_TRUE(PlayUntil([&] { return State().iPlayState == Player::kPlayPlaying; })) << Describe();
    EXPECT_EQ(Playing(), folder.Path(L"store/day/a1005.AAC"));
    ASSERT_TRUE(PlayUntil([&] { return Selected() == 0; })) << Selected();
    ASSERT_TRUE(PlayUntil([&] { return State().iPlayState == Player::kPlayPlaying; })) << Describe();
    EXPECT_EQ(Playing(), folder.Path(L"store/day/a1010.AAC"));
    // After the last one nothing follows.
    ASSERT_TRUE(PlayUntil([&] { return State().iPlayState == Player::kPlayStopped; }));
    // That nothing happens cannot be waited for, so the clock runs on for 50 steps. A recording
    // started by mistake would then show in the selection or the path.
    for (int i = 0; i < 50; ++i) {
        clock.Advance(5);
        visual_audio_test::PumpFor(2);
    }
    EXPECT_EQ(Selected(), 0);
    EXPECT_EQ(Playing(), folder.Path(L"store/day/a1010.AAC"));
}

TEST_F(RecordingsPlayback, ResultsPlayTheNextOfTheSameStorageOnly)
{
    Fixture(L"a1000");
    Fixture(L"a1010");
    results.SetDeviceFilter(5);
    results.SetMediaFiles(List(3, 1, 0, L"day", {Entry(L"a1000", 1, Day(L"10:00:00"), Day(L"10:00:01")),
                                                 Entry(L"a1010", 1, Day(L"10:10:00"), Day(L"10:10:01"))}));
    // The same device's recording on another storage and in another folder.
    results.SetMediaFiles(List(2, 1, 7, L"day", {Entry(L"s1005", 1, Day(L"10:05:00"), Day(L"10:05:01"))}));
    // The same storage but another folder adds a row instead of replacing the first two, so the
    // directory is part of what identifies an answer. The check below relies on all four rows
    // being there.
    results.SetMediaFiles(List(3, 1, 0, L"other", {Entry(L"o1002", 1, Day(L"10:02:00"), Day(L"10:02:01"))}));
    ASSERT_EQ(Names(results), (std::vector<std::wstring>{L"a1000", L"a1010", L"s1005", L"o1002"}));
    const HWND hList = results.GetListView();
    ASSERT_TRUE(UiTestClickListRow(hList, 0, 1));
    Pump();
    CRecordingsWindow& window = results;
    ASSERT_TRUE(visual_audio_test::PumpUntil([&] { return window.GetPlayer().GetState().iStage == Player::kStageReady; }));
    SendMessage(window.GetPlayer().GetHandle(), WM_COMMAND, MAKEWPARAM(Player::kPlayButtonID, BN_CLICKED), 0);
    // Both foreign recordings start sooner after 10:00 than the right one: 10:02 in the other
    // folder and 10:05 on the server, against 10:10. Row 1 must be chosen all the same, and be
    // playing as well as selected.
    ASSERT_TRUE(PlayUntil([&] {
        return SendMessage(hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED) == 1 &&
               window.GetPlayer().GetState().iPlayState == Player::kPlayPlaying;
    }));
    EXPECT_EQ(window.GetPlayer().GetState().compressedPath, folder.Path(L"store/day/a1010.AAC"));
}

}  // namespace recordings_window_test
