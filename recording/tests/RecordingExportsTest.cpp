/*
 * Checks the two exports of CMediaRecorder on sets written by hand: ExportMediaSection, which cuts
 * a stretch out of one set and answers with a monitor message, and ExportFiles, which copies or
 * merges the sets, events and locations of chosen devices over a period of days. WriteSet puts
 * sets with known times, flags and fill bytes under "rec"; a section lands beside its source,
 * while file exports go to "out". Since a block's fill byte follows from its position in the set,
 * the tests can tell from the output bytes which source record was copied. FilesExport adds a
 * capturing logger, whose messages also show the order of the work.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingExports.h"
#include "recording/RecordingSets.h"
#include "recording/tests/ExportTestSupport.h"
#include "records/history/EventsHistory.h"
#include "records/history/LocationsHistory.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// The folder of 17 May 2026 below a storage root. The dates in the commands and requests have to
// agree with it, as the exports look for sets by date.
const std::wstring kDay = L"2026/05 May/17";

class RecordingExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works on an
        // unusable folder.
        ASSERT_TRUE(m_scratch.IsValid());
        SMediaRecorderSettings settings;
        settings.RootDirectory = Root();
        m_config.SetSettings(settings);
    }
    std::wstring Root() const { return m_scratch.Path(L"rec"); }
    std::wstring Folder(const std::wstring& relative = kDay) const { return Root() + L"/" + relative; }
    // Builds a command for a section of device 7's recording. The position comes from the time
    // text or from llTimestamp in microseconds, where -1 stands for none. Device 3, the monitors
    // chain and index 5 play no part in choosing the set; they are there to be found again in the
    // answer.
    static SCaptureDeviceCommand Section(const std::wstring& time, int64_t llTimestamp = -1, int32_t iSeconds = 10)
    {
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandCloneMediaSection;
        command.m_iDeviceID = 3;
        command.m_monitorsChain = L"12,4";
        command.m_iSourceDeviceID = 7;
        command.m_timeText = time;
        command.m_llTimestamp = llTimestamp;
        command.m_iStorageSource = 1;
        command.m_iTime = iSeconds;
        command.m_iIndex = 5;
        command.SetMachineRole(CommandMachineRoleServer);
        return command;
    }

    CScratchFolder m_scratch;
    CMediaRecorderConfiguration m_config;
};

// Block i lies at i * dStep seconds: nine blocks with a step of 0.1 run from 0.0 to 0.8. By
// default each block is a key frame.
std::vector<SBlockSpec> EverySecond(int iCount, uint32_t dwFlags = MEDIA_INDEX_FLAG_KEY_FRAME, double dStep = 1.0)
{
    std::vector<SBlockSpec> blocks;
    for (int i = 0; i < iCount; ++i)
        blocks.push_back({i * dStep, dwFlags});
    return blocks;
}

// Runs a table of positions, each against a set of its own, and compares the section with the
// listed source records in times, flags, bytes, file times and description.
TEST_F(RecordingExports, SectionStartsAtTheRightRecord)
{
    struct SCase {
        const char* szName;
        SSetSpec spec;
        std::wstring time;
        int64_t llTimestamp;
        int32_t iSeconds;
        std::vector<int> copied;  // source records; empty: not found
        std::wstring sectionName;
    };
    SSetSpec flvLike;
    flvLike.extension = L".flv";
    flvLike.header = std::vector<uint8_t>(13, 0xF1);
    // The second value holds the flags: 1 marks a key frame, 2 parameter sets. Record 5 has just 2
    // and record 6 just 1, so waiting for parameter sets and waiting for a key frame give
    // different starts.
    flvLike.blocks = {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 2}, {6, 1}, {7, 0}, {8, 0}, {9, 0}};
    SSetSpec rawLike = flvLike;
    rawLike.extension = L".H264";
    rawLike.header.clear();
    SSetSpec noKeyLater = flvLike;
    // The one key frame is record 0, before the requested position of 3 seconds, so waiting for
    // the next one runs off the end of the set.
    noKeyLater.blocks = {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
    SSetSpec audio;
    audio.iVideo = -1;
    audio.iAudio = 0;
    audio.extension = L".AAC";
    // Records 1 to 3 share the time 1.0. The search for that time lands on record 2, and a length
    // of zero seconds still takes record 3, which has the same time, but not record 4 at 1.5.
    audio.blocks = {{0}, {1.0}, {1.0}, {1.0}, {1.5}, {2.0}};
    SSetSpec oneSecond;
    oneSecond.blocks = EverySecond(9, 3, 0.1);
    // Moves the times to 0.1 through 0.9, so the set does not begin at zero and yet stays within
    // one second. The position of 0.5 is record 4's time, but the section is expected to start at
    // record 0.
    for (size_t i = 0; i < oneSecond.blocks.size(); ++i)
        oneSecond.blocks[i].dSeconds += 0.1;
    SSetSpec oneRecord;
    // The only record lies at 2 seconds, yet the expected section name carries the set's own
    // start, 10_20_30, and not 10_20_32.
    oneRecord.blocks = {{2.0, 3}};
    SSetSpec midnight;
    midnight.start = L"2026/05/17 23:59:58";
    midnight.iDurationSeconds = 10;
    // Twelve blocks half a second apart. 00:00:01 on the next day is 3 seconds after 23:59:58,
    // which is record 6, and one second more takes records 7 and 8.
    midnight.blocks = EverySecond(12, 3, 0.5);
    SSetSpec late = oneRecord;
    // The first record is at 1 second, so a position of 0.5 seconds lies before anything recorded.
    late.blocks = {{1.0, 3}, {2.0, 3}};

    // A time equal to the set's start is not found, although record 5 could begin a raw section.
    // Where a section is found, its name keeps the requested second even if copying starts later:
    // the raw case asks for 10:20:31 and starts at record 5, four seconds on. The last case asks
    // for 86400000000 microseconds, exactly 24 hours.
    const SCase cases[] = {
        {"start equal to the set's start", rawLike, L"2026/05/17 10:20:30", -1, 10, {}, L""},
        {"raw waits for parameter sets, then a key frame", rawLike, L"2026/05/17 10:20:31", -1, 2, {5, 6, 7},
         L"Section_10_20_31_0007_1"},
        {"a container header waits for a key frame", flvLike, L"2026/05/17 10:20:31", -1, 2, {6, 7, 8},
         L"Section_10_20_31_0007_1"},
        {"no key frame after the position", noKeyLater, L"2026/05/17 10:20:33", -1, 10, {}, L""},
        {"zero seconds keep the first copied time", audio, L"2026/05/17 10:20:31", -1, 0, {2, 3},
         L"Section_10_20_31_0007_1"},
        {"records sharing one second", oneSecond, L"", 500000, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8},
         L"Section_10_20_30_0007_1"},
        {"one record", oneRecord, L"", 2000000, 10, {0}, L"Section_10_20_30_0007_1"},
        {"a set crossing midnight", midnight, L"2026/05/18 00:00:01", -1, 1, {6, 7, 8},
         L"Section_00_00_01_0007_1"},
        {"a timestamp before the first record", late, L"", 500000, 10, {}, L""},
        {"a timestamp past the day", oneRecord, L"", 86400000000LL, 10, {}, L""},
    };
    int iCase = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A folder for each case keeps the sets and sections of earlier cases out of the search.
        const std::wstring relative = kDay + L"/c" + std::to_wstring(iCase++);
        const std::wstring folder = Folder(relative);
        ASSERT_NO_FATAL_FAILURE(WriteSet(folder, L"10_20_30_0007_1", c.spec));
        SCaptureDeviceCommand command = Section(c.time, c.llTimestamp, c.iSeconds);
        command.m_directory = relative;
        SMonitorMessage message;
        // The call also returns true when nothing was found; the message type tells the two
        // outcomes apart.
        ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, m_config, message));
        // These fields come back in both outcomes, so they are checked before the case can end
        // early.
        EXPECT_EQ(message.m_monitorsChain, L"12,4");
        EXPECT_EQ(message.m_iStorageHostType, StorageHostNode);
        EXPECT_EQ(message.m_iDeviceID, 3);
        EXPECT_EQ(message.m_iIndex, 5);
        if (c.copied.empty()) {
            EXPECT_EQ(message.m_eType, MonitorMessageMediaSectionNotFound);
            continue;
        }
        ASSERT_EQ(message.m_eType, MonitorMessageNewMediaSection);
        EXPECT_EQ(message.m_name, c.sectionName);
        EXPECT_EQ(message.m_directory, relative);
        EXPECT_EQ(message.m_mediaFileExtension, c.spec.extension);

        const std::wstring source = folder + L"/10_20_30_0007_1";
        const std::wstring section = folder + L"/" + c.sectionName;
        const std::vector<SMediaIndexRecord> sourceIndex = IndexOf(source);
        const std::vector<SMediaIndexRecord> records = IndexOf(section);
        const std::vector<uint8_t> data = ReadWholeFile(section + c.spec.extension);
        ASSERT_EQ(records.size(), c.copied.size());
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + c.spec.header.size()), c.spec.header);
        // Section times count from the first copied record: source times of 6, 7 and 8 seconds
        // become 0, 1 and 2.
        const uint64_t qwT0 = sourceIndex[static_cast<size_t>(c.copied[0])].time;
        for (size_t i = 0; i < records.size(); ++i) {
            const SMediaIndexRecord& from = sourceIndex[static_cast<size_t>(c.copied[i])];
            EXPECT_EQ(records[i].time, from.time - qwT0);
            EXPECT_EQ(records[i].flags, from.flags);
            // Source block n is filled with the byte n, so the content proves which record was
            // copied and not just that the sizes agree.
            EXPECT_EQ(BlockBytes(data, records[i]), std::vector<uint8_t>(from.size, static_cast<uint8_t>(c.copied[i])));
        }
        EXPECT_EQ(records[0].time, 0u);
        EXPECT_EQ(records[0].offset, c.spec.header.size());

        // Created at the section's start, written at its end.
        SDateTime start = ParsedTime(message.m_startingTime);
        SDateTime end{};
        // Only whole seconds are added: a last record at 0.8 seconds leaves the end equal to the
        // start, one at 2 seconds moves it by 2.
        end.FromSeconds(start.ToSeconds() + static_cast<int64_t>(records.back().time / 1000000));
        // Index, media and description must all carry the same pair of times.
        for (const std::wstring& suffix : {std::wstring(L".mif"), c.spec.extension, std::wstring(L".mfd")}) {
            uint64_t qwCreated = 0;
            uint64_t qwWritten = 0;
            ASSERT_TRUE(GetFileTimes(section + suffix, &qwCreated, nullptr, &qwWritten));
            EXPECT_EQ(qwCreated, FileTimeOf(start));
            EXPECT_EQ(qwWritten, FileTimeOf(end));
        }
        CXMLDocument description;
        CXMLElement root = description.LoadFromFile(section + L".mfd");
        std::wstring startText;
        ASSERT_TRUE(root.FindChild(L"cvn:StartingTime").GetText(startText));
        // The start stored in the description has to be the text sent in the message.
        EXPECT_EQ(startText, message.m_startingTime);
    }
}

// A refused command returns false, unlike a search without a result, which returns true with a
// message saying so. The set is written first, so none of the refusals can come from a missing
// recording.
TEST_F(RecordingExports, SectionCommandsWithoutTimeOrWithRefusedNamesGiveNoMessage)
{
    SSetSpec spec;
    spec.blocks = EverySecond(5, 3);
    ASSERT_NO_FATAL_FAILURE(WriteSet(Folder(), L"10_20_30_0007_1", spec));
    struct SCase {
        const char* szName;
        std::wstring time;
        std::wstring directory;
        std::wstring name;
    };
    // Both refused directories name the folder that really holds the set: "../rec/" leads out of
    // the root and back in, and Folder() is its absolute path. What is refused is the form of the
    // path, not where it ends up.
    const SCase cases[] = {
        {"neither time nor timestamp", L"", L"", L""},
        {"an unparsable time", L"2026-05-17 10:20:31", L"", L""},
        {"a directory leaving the root", L"2026/05/17 10:20:31", L"../rec/" + kDay, L""},
        {"an absolute directory", L"2026/05/17 10:20:31", Folder(), L""},
        {"a name with a folder", L"2026/05/17 10:20:31", L"", L"../10_20_30_0007_1"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SCaptureDeviceCommand command = Section(c.time);
        command.m_directory = c.directory;
        command.m_name = c.name;
        SMonitorMessage message;
        EXPECT_FALSE(CMediaRecorder::ExportMediaSection(command, m_config, message));
    }
    // The dated folder of the section's date, by name.
    SCaptureDeviceCommand command = Section(L"2026/05/17 10:20:31");
    SMonitorMessage message;
    ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, m_config, message));
    EXPECT_EQ(message.m_eType, MonitorMessageNewMediaSection);
    EXPECT_EQ(message.m_directory, kDay);
    command.m_name = L"10_20_30_0007_1";
    command.m_iSourceDeviceID = 99;  // a named set need not match
    command.m_directory = kDay;
    ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, m_config, message));
    EXPECT_EQ(message.m_eType, MonitorMessageNewMediaSection);
}

// A video and an audio set of one device share the channel number of the
// section name: the second section takes "_2" as the recorder does, and the
// first keeps its own description and index.
TEST_F(RecordingExports, SectionsOfTheVideoAndAudioSetsOfOneDeviceKeepBothNames)
{
    SSetSpec video;
    // With both flags on each record, the section can start right at the position found, without
    // waiting.
    video.blocks = EverySecond(20, MEDIA_INDEX_FLAG_KEY_FRAME | MEDIA_INDEX_FLAG_SPLIT_POINT);
    WriteSet(Folder(), L"10_20_30_0007_1", video);
    SSetSpec audio;
    audio.iVideo = -1;
    audio.iAudio = 0;
    audio.extension = L".AAC";
    audio.blocks = EverySecond(20, 0);
    for (SBlockSpec& b : audio.blocks)
        b.byKind = MEDIA_INDEX_KIND_AUDIO;
    // Audio block n is filled with 100 + n and video block n with n, so a single byte tells which
    // set a section came from.
    audio.byFillBase = 100;
    WriteSet(Folder(), L"10_20_30_0007_1_2", audio);

    SCaptureDeviceCommand command = Section(L"2026/05/17 10:20:31", -1, 5);
    // Selects the video set by its channel; further down, -1 for video and 0 for audio select the
    // other one.
    command.m_iVideoChannel = 0;
    SMonitorMessage first;
    ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, m_config, first));
    ASSERT_EQ(first.m_eType, MonitorMessageNewMediaSection);
    command.m_iVideoChannel = -1;
    command.m_iAudioChannel = 0;
    SMonitorMessage second;
    ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, m_config, second));
    ASSERT_EQ(second.m_eType, MonitorMessageNewMediaSection);
    EXPECT_EQ(first.m_name, L"Section_10_20_31_0007_1");
    EXPECT_EQ(second.m_name, L"Section_10_20_31_0007_1_2");
    for (const SMonitorMessage* m : {&first, &second}) {
        const std::wstring path = Folder() + L"/" + m->m_name;
        std::wstring extension;
        // The extension is looked up through the section's description. If the second export had
        // overwritten the first one's, both names would give the audio extension.
        ASSERT_TRUE(CMediaRecorder::GetMediaFileExtension(path, extension));
        EXPECT_EQ(extension, m->m_mediaFileExtension);
        const std::vector<SMediaIndexRecord> records = IndexOf(path);
        // Five seconds from second 1, with both ends included, are the records at 1 to 6 seconds.
        ASSERT_EQ(records.size(), 6u);
        const std::vector<uint8_t> data = ReadWholeFile(path + extension);
        // Block 1 of the source comes first in both sections, filled with 1 in the video set and 1
        // + 100 = 101 in the audio set.
        EXPECT_EQ(BlockBytes(data, records[0])[0], m == &first ? 1 : 101);
    }
}

// A description naming an extension that leads out of the folder.
TEST_F(RecordingExports, ExtensionsFromDescriptionsStayInTheFolder)
{
    SSetSpec spec;
    spec.blocks = EverySecond(5, 3);
    spec.extension = L"/../../escape";
    ASSERT_NO_FATAL_FAILURE(WriteSet(Folder(), L"10_20_30_0007_1", spec));
    SCaptureDeviceCommand command = Section(L"2026/05/17 10:20:31");
    command.m_directory = kDay;
    SMonitorMessage message;
    ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, m_config, message));
    // The command itself is well formed, so it gets an answer; the set with such an extension
    // counts as not found.
    EXPECT_EQ(message.m_eType, MonitorMessageMediaSectionNotFound);

    SMediaExportRequest request;
    request.firstDate = {2026, 5, 17, 0, 0, 0};
    request.lastDate = request.firstDate;
    request.devices = {7};
    request.sourceRoot = Root();
    request.destinationRoot = m_scratch.Path(L"out");
    // Copying and merging must both pass over the set as a whole: not even its index or
    // description may appear in the destination.
    for (const bool bMerge : {false, true}) {
        request.bMerge = bMerge;
        CMediaRecorder::ExportFiles(request);
        EXPECT_EQ(FilesUnder(m_scratch.Native() + "/out"), std::vector<std::string>());
    }
}

// Adds export requests from "rec" to "out" and a logger that keeps the messages for comparison.
class FilesExport : public RecordingExports {
protected:
    // Selects device 7 alone, with both days of May 2026 included. The defaults cover 17 May, the
    // day of kDay.
    SMediaExportRequest Request(bool bMerge, int iFirstDay = 17, int iLastDay = 17)
    {
        SMediaExportRequest request;
        request.firstDate = {2026, 5, iFirstDay, 0, 0, 0};
        request.lastDate = {2026, 5, iLastDay, 0, 0, 0};
        request.devices = {7};
        request.bMerge = bMerge;
        request.sourceRoot = Root();
        request.destinationRoot = m_scratch.Path(L"out");
        request.pLogger = &m_logger;
        return request;
    }
    std::string Out() const { return m_scratch.Native() + "/out"; }
    // Writes a set, then gives its description a creation time of iOrder seconds past 10:00, which
    // does not depend on when the test wrote it. iOrder serves as the seconds of a time, so it
    // must stay within 0 to 59. A fatal failure here leaves just this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void WriteOrdered(const std::wstring& folder, const std::wstring& base, const SSetSpec& spec, int iOrder)
    {
        ASSERT_NO_FATAL_FAILURE(WriteSet(folder, base, spec));
        SetCreationTime(folder + L"/" + base + L".mfd", FileTimeOf({2026, 5, 17, 10, 0, iOrder}));
    }

    CCapturingLogger m_logger;
};

TEST_F(FilesExport, CopyKeepsMemberOrderAndFileTimes)
{
    SSetSpec spec;
    spec.blocks = EverySecond(3);
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"10_20_30_0007_1", spec, 2));
    // Written second but stamped one second earlier, this set is expected first in the log, so the
    // order of writing does not decide.
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"09_00_00_0007_1", spec, 1));
    // Gives one of the two sets a fourth member. The other has none, and its absence must not stop
    // the copy.
    std::ofstream(NarrowPath(Folder() + L"/09_00_00_0007_1.sig")) << "0001:0002";
    SSetSpec other = spec;
    other.iDevice = 8;
    // Device 8 is not in the request, so this set must leave no trace in the log, even with the
    // earliest stamp.
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"08_00_00_0008_1", other, 0));

    CMediaRecorder::ExportFiles(Request(false));
    const std::string from = NarrowPath(Folder());
    const std::string to = Out() + "/" + NarrowPath(kDay);
    // Within a set the order is description, index, signature, media. Two sets of four members
    // less the one .sig that was not written give seven copy messages before the closing one.
    std::vector<std::string> expected;
    for (const char* szBase : {"09_00_00_0007_1", "10_20_30_0007_1"})
        for (const char* szSuffix : {".mfd", ".mif", ".sig", ".H264"})
            if (std::string(szBase) != "10_20_30_0007_1" || std::string(szSuffix) != ".sig")
                expected.push_back("File \"" + from + "/" + szBase + szSuffix + "\" was copied to \"" + to + "/" +
                                   szBase + szSuffix + "\".");
    expected.push_back("File export done.");
    EXPECT_EQ(m_logger.Messages(), expected);
    for (const char* szName : {"09_00_00_0007_1.mif", "10_20_30_0007_1.H264", "10_20_30_0007_1.mfd"}) {
        SCOPED_TRACE(szName);
        // The slots hold the three file times in the order GetFileTimes takes them. The first and
        // last, creation and write time, must survive the copy; the middle one is not compared.
        uint64_t aSource[3] = {};
        uint64_t aCopy[3] = {};
        ASSERT_TRUE(GetFileTimes(Folder() + L"/" + std::wstring(szName, szName + strlen(szName)), &aSource[0],
                                 &aSource[1], &aSource[2]));
        ASSERT_TRUE(GetFileTimes(m_scratch.Path(L"out/" + kDay + L"/") + std::wstring(szName, szName + strlen(szName)),
                                 &aCopy[0], &aCopy[1], &aCopy[2]));
        EXPECT_EQ(aCopy[0], aSource[0]);
        EXPECT_EQ(aCopy[2], aSource[2]);
    }
}

// Writes sets on both sides of the period and in three places: the plain dated folders, the folder
// of the chosen device and that of another device.
TEST_F(FilesExport, PeriodBoundsAndDeviceFolders)
{
    SSetSpec spec;
    spec.blocks = EverySecond(2);
    for (int iDay = 15; iDay <= 20; ++iDay) {
        const std::wstring day = L"2026/05 May/" + std::to_wstring(iDay);
        ASSERT_NO_FATAL_FAILURE(WriteSet(Folder(day), L"10_20_30_0007_1", spec));
        ASSERT_NO_FATAL_FAILURE(WriteSet(Folder(L"Device 7/" + day), L"10_20_30_0007_1", spec));
        SSetSpec other = spec;
        other.iDevice = 8;
        ASSERT_NO_FATAL_FAILURE(WriteSet(Folder(L"Device 8/" + day), L"10_20_30_0008_1", other));
    }
    // A set in the following month checks that the month counts as well as the day.
    ASSERT_NO_FATAL_FAILURE(WriteSet(Folder(L"2026/06 June/01"), L"10_20_30_0007_1", spec));
    for (const bool bMerge : {false, true}) {
        SCOPED_TRACE(bMerge);
        // Empties the destination, so that files of the copy round cannot pass for output of the
        // merge round.
        std::filesystem::remove_all(Out());
        CMediaRecorder::ExportFiles(Request(bMerge, 16, 19));
        // The list is the same for both modes. No folder holds more than one set of device 7, and
        // merging joins neither different days nor the plain and the device folder.
        std::vector<std::string> expected;
        for (const std::string prefix : {"", "Device 7/"})
            for (const char* szDay : {"16", "17", "18", "19"})
                for (const char* szSuffix : {".H264", ".mfd", ".mif"})
                    expected.push_back(prefix + "2026/05 May/" + szDay + "/10_20_30_0007_1" + szSuffix);
        // The loops build the list in another order, so it is sorted to match the listing it is
        // compared with.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FilesUnder(Out()), expected);
    }
}

// Merges three sets for each extension and rebuilds the expected bytes alongside, so that both the
// joined media and the new index offsets can be checked.
TEST_F(FilesExport, MergeJoinsGroupsThroughTheirIndex)
{
    for (const wchar_t* wszExtension : {L".mp4", L".avi", L".WAV"}) {
        SCOPED_TRACE(NarrowPath(wszExtension));
        // Sets of the previous extension would otherwise still lie in the source folder and be
        // exported too.
        std::filesystem::remove_all(NarrowPath(Root()));
        std::filesystem::remove_all(Out());
        std::vector<uint8_t> expectedData;
        std::vector<std::vector<uint8_t>> sourceBlocks;
        for (int i = 0; i < 3; ++i) {
            SSetSpec spec;
            spec.extension = wszExtension;
            spec.iVideo = -1;
            spec.iAudio = 0;
            // The headers differ by set, A0, A1 and A2, so a header copied from the wrong set
            // shows up in the data.
            spec.header = std::vector<uint8_t>(8, static_cast<uint8_t>(0xA0 + i));
            spec.blocks = {{0, 0, 10, 2}, {1, 0, 12, 2}, {2, 0, 14, 2}};
            // Bases 0, 16 and 32 give the nine blocks different fill bytes: 0 to 2, 16 to 18 and
            // 32 to 34.
            spec.byFillBase = static_cast<uint8_t>(i * 16);
            const std::wstring base = L"10_20_3" + std::to_wstring(i) + L"_0007_1";
            ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), base, spec, i));
            // The output begins with the first set's header; from the later sets just the blocks
            // follow.
            if (i == 0)
                expectedData = spec.header;
            for (size_t n = 0; n < spec.blocks.size(); ++n) {
                sourceBlocks.emplace_back(spec.blocks[n].dwSize, static_cast<uint8_t>(spec.byFillBase + n));
                expectedData.insert(expectedData.end(), sourceBlocks.back().begin(), sourceBlocks.back().end());
            }
        }
        CMediaRecorder::ExportFiles(Request(true));
        const std::wstring output = m_scratch.Path(L"out/" + kDay + L"/10_20_30_0007_1");
        EXPECT_EQ(FilesUnder(Out()).size(), 3u);
        const std::vector<uint8_t> data = ReadWholeFile(output + wszExtension);
        EXPECT_EQ(data, expectedData);
        const std::vector<SMediaIndexRecord> records = IndexOf(output);
        ASSERT_EQ(records.size(), 9u);
        // Each set continues from the last time of the one before: the second set's 0, 1, 2 become
        // 2, 3, 4 and the third's become 4, 5, 6, so the records on either side of a join share a
        // time.
        const uint64_t aTimes[] = {0, 1, 2, 2, 3, 4, 4, 5, 6};
        for (size_t n = 0; n < records.size(); ++n) {
            EXPECT_EQ(records[n].time, aTimes[n] * 1000000) << n;
            // Reads each block through the merged index, which fails if offsets were taken over
            // without shifting them to the new position.
            EXPECT_EQ(BlockBytes(data, records[n]), sourceBlocks[n]) << n;
        }
        const std::vector<std::string> messages = m_logger.Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "2 records from file \"" + NarrowPath(Folder()) + "/10_20_31_0007_1.mif\" were copied to \"" +
                                NarrowPath(output) + ".mif\"."),
                  messages.end());
    }
}

// Sets with different extensions are not joined, even in one folder and for one device. Each
// extension gives its own output, named after its first set.
TEST_F(FilesExport, TwoExtensionsInOneGroupGiveTwoOutputs)
{
    SSetSpec spec;
    spec.blocks = EverySecond(2);
    spec.extension = L".flv";
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"10_00_00_0007_1", spec, 0));
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"10_05_00_0007_1", spec, 1));
    spec.extension = L".mp4";
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"10_10_00_0007_1", spec, 2));
    ASSERT_NO_FATAL_FAILURE(WriteOrdered(Folder(), L"10_15_00_0007_1", spec, 3));
    CMediaRecorder::ExportFiles(Request(true));
    const std::string day = NarrowPath(kDay) + "/";
    EXPECT_EQ(FilesUnder(Out()), (std::vector<std::string>{day + "10_00_00_0007_1.flv", day + "10_00_00_0007_1.mfd",
                                                             day + "10_00_00_0007_1.mif", day + "10_10_00_0007_1.mfd",
                                                             day + "10_10_00_0007_1.mif", day + "10_10_00_0007_1.mp4"}));
    // Two sets of two blocks each, all reached through the merged index.
    EXPECT_EQ(IndexOf(m_scratch.Path(L"out/" + kDay + L"/10_10_00_0007_1")).size(), 4u);
}

// Writes one event and one location for each of devices 7 and 8 into daily logs, then checks that
// the export keeps just the lines of device 7. No media set exists, so the logs are exported
// without one.
TEST_F(FilesExport, EventsAndLocationsOfChosenDevicesGoOut)
{
    std::string events;
    std::string locations;
    for (const int32_t iDevice : {7, 8}) {
        SEventHistoryEntry event;
        event.Event.m_eType = static_cast<ECaptureDeviceEventType>(4);
        event.Event.m_iDeviceID = iDevice;
        // The device number also serves as the seconds, giving 10:00:07 and 10:00:08, both within
        // the exported day.
        ASSERT_TRUE(LocalDateTimeToFileTime(event.Time, {2026, 5, 17, 10, 0, iDevice}));
        std::string line;
        // The lines come from the history classes' own formatters, so the log has the form that
        // ReadEventsLogFile reads back below.
        ASSERT_TRUE(CEventsHistory::FormatLogLine(event, line));
        events += line;
        SLocationHistoryEntry location;
        location.Time = event.Time;
        location.Location.DeviceID = iDevice;
        location.Location.Flags = SDeviceLocation::PositionValid;
        location.Location.Latitude = 32.5;
        location.Location.Longitude = 34.9;
        ASSERT_TRUE(CLocationsHistory::FormatLocationLine(location, line));
        locations += line;
    }
    std::wstring eventsName;
    std::wstring locationsName;
    CEventsHistory::AppendEventsLogFileName({2026, 5, 17, 0, 0, 0}, 0, eventsName);
    CLocationsHistory::AppendLocationsLogFileName({2026, 5, 17, 0, 0, 0}, 0, locationsName);
    ASSERT_EQ(eventsName, L"EventsLog_2026_05_17.txt");
    // No set is written in this test, so the dated folder has to be created before the logs can go
    // into it.
    ASSERT_TRUE(CreateDirectoryPath(Folder()));
    std::ofstream(NarrowPath(Folder() + L"/" + eventsName), std::ios::binary) << events;
    std::ofstream(NarrowPath(Folder() + L"/" + locationsName), std::ios::binary) << locations;

    CMediaRecorder::ExportFiles(Request(false));
    const std::string to = Out() + "/" + NarrowPath(kDay) + "/";
    // A count of 1 shows that device 8's line was dropped from each log. Events are reported
    // before locations, and the closing message comes last.
    EXPECT_EQ(m_logger.Messages(),
              (std::vector<std::string>{"1 events exported to file " + to + NarrowPath(eventsName),
                                        "1 locations exported to file " + to + NarrowPath(locationsName),
                                        "File export done."}));
    CEventsHistory exported;
    // Reads the exported log back and collects its devices, so the check rests on what a reader
    // gets from the file and not on its text.
    ASSERT_TRUE(exported.ReadEventsLogFile(m_scratch.Path(L"out/" + kDay + L"/") + eventsName));
    std::set<int32_t> devices;
    exported.CollectDeviceIds(devices);
    EXPECT_EQ(devices, std::set<int32_t>{7});
}

}  // namespace
