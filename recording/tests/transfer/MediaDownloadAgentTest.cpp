/*
 * Downloads recorded sets from a fake remote side into a scratch folder and checks which files
 * arrive, under which names, in which folder and with which times. A set is a description, an
 * index, a signature and a data file, with a legacy index at times. The agent starts with the
 * description, which names the device and the data file's extension, and fetches the rest from
 * there. Tests add a set, start an agent with a sink, and pump the remote side, the clock and the
 * schedulers until the sink hears a result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/FileWrappers.h"
#include "core/text/DateTime.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/tests/TransferTestSupport.h"
#include "recording/transfer/MediaDownloadAgent.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace {

const std::wstring kBase = L"10_20_30_0007_2";
const std::wstring kRemoteFolder = L"2026/12 December/17";
const std::wstring kDownloadStart = L"2026/12/17 10:20:30";
const std::wstring kEnd = L"2026/12/17 10:25:00";

std::string Description(const std::string& extension, int iDevice)
{
    // The extension goes into the text as given, so a test can put a path into it and see what the
    // agent makes of it.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cvn:MediaFileDescription xmlns:cvn=\"urn:corvane:cvn\">"
           "<cvn:MediaFileType>Video File</cvn:MediaFileType><cvn:MediaFileExtension>" +
           extension + "</cvn:MediaFileExtension><cvn:DeviceID>" + std::to_string(iDevice) +
           "</cvn:DeviceID></cvn:MediaFileDescription>";
}

class CSink : public IFileDownloadProgressInterface {
public:
    void OnDownloadEnded(int iResult) override { results.push_back(iResult); }
    void OnDownloadProgress(const std::wstring&, int64_t, int64_t, int64_t) override { ++iProgress; }
    // A list and not a single value, so that an end reported twice would show.
    std::vector<int> results;
    int iProgress = 0;
};

// A recorded set on the remote side and a downloads folder that keeps
// device folders.
struct SMediaHarness {
    SMediaHarness()
    {
        SMediaRecorderSettings settings;
        settings.RootDirectory = folder.Path(L"recordings");
        settings.DownloadsRootDirectory = folder.Path(L"downloads");
        // With this on, finished sets land under a folder such as Device 7, named after the device
        // in the description.
        settings.DownloadsSeparateDeviceFolders = true;
        configuration.SetSettings(settings);
    }
    ~SMediaHarness() { relay.Shutdown(); }

    void AddSet(const std::string& extension, const std::string& data, bool bWithLegacyIndex = false)
    {
        // The description carries device 7 whatever source a test names, which lets the tests tell
        // the two apart.
        relay.Remote().AddFile(kBase + L".mfd", Description(extension, 7));
        relay.Remote().AddFile(kBase + L".mif", std::string(2400, 'i'));
        relay.Remote().AddFile(kBase + L".sig", std::string());
        if (bWithLegacyIndex)
            relay.Remote().AddFile(kBase + L".index", std::string(10, 'l'));
        std::wstring wide;
        // Widening one char at a time is enough for the ASCII extensions used here.
        for (char c : extension)
            wide.push_back(static_cast<wchar_t>(c));
        relay.Remote().AddFile(kBase + wide, data);
    }
    // Pumps the remote side until the sink heard the end.
    void Run(CSink& sink)
    {
        // Stops after 2000 turns of a tenth of a second, 200 seconds on the fake clock. Running
        // out is not reported here, so callers have to assert on the sink's results.
        for (int i = 0; i < 2000 && sink.results.empty(); ++i) {
            relay.Remote().Pump();
            relay.Clock().Advance(100000);
            relay.DrainSchedulers();
        }
    }
    std::wstring Local(const std::wstring& relative) { return folder.Path(L"downloads/" + relative); }

    CScratchFolder folder;
    CMediaRecorderConfiguration configuration;
    CFakeTransferRelay relay;
};

uint64_t LocalFileTime(const std::wstring& text)
{
    SDateTime date;
    uint64_t qwTime = 0;
    // Either step failing marks the test as failed, and the time returned then has no meaning.
    EXPECT_TRUE(ParseDateTimeText(text, date));
    EXPECT_TRUE(LocalDateTimeToFileTime(qwTime, date));
    return qwTime;
}

}  // namespace

TEST(MediaDownloadAgent, ASetFromANodeLandsInItsDeviceFolderUnderFinalNamesWithTheSetsTimes)
{
    SMediaHarness h;
    const std::string data(25000, 'd');
    h.AddSet(".mp4", data);
    CSink sink;
    CMediaDownloadAgent agent(&h.relay, &h.configuration, &h.relay.Downloads());
    agent.SetSink(&sink);
    // The source is 12 but the description says 7, and the local folder must follow the
    // description. With 2 as the second argument the local names end in _Node; the tests that pass
    // 1 get _Device.
    agent.SetSource(12, 2, 1, kRemoteFolder, kBase);
    agent.SetTimes(kDownloadStart, kEnd);
    // Only the first request is out at this point, so the checks below see the state before the
    // pump has run.
    ASSERT_EQ(agent.Start(), MediaStepRunning);
    // The description comes first, under its temporary name, before the
    // device is known.
    const std::wstring first = h.Local(kRemoteFolder + L"/" + kBase + L"_Node.mfd");
    EXPECT_TRUE(FileExists(first + L".partial"));
    EXPECT_FALSE(FileExists(first));
    h.Run(sink);
    ASSERT_EQ(sink.results, (std::vector<int>{1}));
    EXPECT_EQ(agent.GetStage(), MediaDownloadComplete);
    EXPECT_EQ(agent.GetLocalDeviceID(), 7);

    const std::wstring set = h.Local(L"Device 7/" + kRemoteFolder + L"/" + kBase + L"_Node");
    // The description was moved into the device folder and not copied, so nothing stays at its
    // first place.
    EXPECT_FALSE(FileExists(first));
    EXPECT_TRUE(FileExists(set + L".mfd"));
    EXPECT_EQ(ReadFileBytes(NarrowPath(set + L".mif")), std::string(2400, 'i'));
    EXPECT_TRUE(FileExists(set + L".sig"));
    // An empty signature is still a file of the set and has to be created with size 0.
    EXPECT_EQ(GetFileSizeByName(set + L".sig"), 0);
    EXPECT_TRUE(ReadFileBytes(NarrowPath(set + L".mp4")) == data);
    // The remote side has no legacy index: it is skipped, and nothing
    // temporary is left behind.
    EXPECT_FALSE(FileExists(set + L".index"));
    for (const wchar_t* wszExtension : {L".mfd", L".index", L".mif", L".sig", L".mp4"})
        EXPECT_FALSE(FileExists(set + wszExtension + L".partial")) << wszExtension;
    for (const wchar_t* wszExtension : {L".mif", L".mp4"}) {
        uint64_t qwCreation = 0;
        uint64_t qwWrite = 0;
        ASSERT_TRUE(GetFileTimes(set + wszExtension, &qwCreation, nullptr, &qwWrite));
        // The start passed to SetTimes becomes the creation time and the end becomes the write
        // time, both read as local time.
        EXPECT_EQ(qwCreation, LocalFileTime(kDownloadStart)) << wszExtension;
        EXPECT_EQ(qwWrite, LocalFileTime(kEnd)) << wszExtension;
    }
    EXPECT_GT(sink.iProgress, 0);
}

TEST(MediaDownloadAgent, FilesPresentAreNotFetchedAndEmptyFilesArriveUnderTheirNames)
{
    SMediaHarness h;
    h.AddSet(".WAV", std::string(), true);
    const std::wstring folder = L"Device 7/" + kRemoteFolder;
    ASSERT_TRUE(CreateDirectoryPath(h.Local(folder)));
    const std::wstring set = h.Local(folder + L"/" + kBase + L"_Device");
    // Four bytes in place of the remote's 2400, so any overwriting would show in the content.
    WriteFileBytes(NarrowPath(set + L".mif"), "kept");
    CSink sink;
    CMediaDownloadAgent agent(&h.relay, &h.configuration, &h.relay.Downloads());
    agent.SetSink(&sink);
    agent.SetSource(7, 1, 1, kRemoteFolder, kBase);
    ASSERT_EQ(agent.Start(), MediaStepRunning);
    h.Run(sink);
    ASSERT_EQ(sink.results, (std::vector<int>{1}));
    EXPECT_EQ(ReadFileBytes(NarrowPath(set + L".mif")), "kept");
    EXPECT_EQ(ReadFileBytes(NarrowPath(set + L".index")), std::string(10, 'l'));
    EXPECT_TRUE(FileExists(set + L".WAV"));
    EXPECT_EQ(GetFileSizeByName(set + L".WAV"), 0);
    // Unchanged content alone would not prove it; no request may even have named the index.
    for (const std::string& request : h.relay.Remote().Requests())
        EXPECT_EQ(request.find(".mif"), std::string::npos) << request;

    // Everything is there now: the next start completes at once.
    const size_t requests = h.relay.Remote().Requests().size();
    // A second agent on the same source has to find every file in place: it reports done from
    // Start, sends no request and leaves no download open.
    CSink second;
    CMediaDownloadAgent again(&h.relay, &h.configuration, &h.relay.Downloads());
    again.SetSink(&second);
    again.SetSource(7, 1, 1, kRemoteFolder, kBase);
    EXPECT_EQ(again.Start(), MediaStepDone);
    EXPECT_EQ(h.relay.Remote().Requests().size(), requests);
    EXPECT_EQ(h.relay.Downloads().GetCount(), 0);
}

TEST(MediaDownloadAgent, PeerNamesThatWouldLeaveTheDownloadsFolderAreRefused)
{
    SMediaHarness h;
    // The extension comes from the remote description, so Start still succeeds and the refusal can
    // only follow once the description has been read.
    h.AddSet("/../x", "escaped");
    CSink sink;
    CMediaDownloadAgent agent(&h.relay, &h.configuration, &h.relay.Downloads());
    agent.SetSink(&sink);
    agent.SetSource(7, 1, 1, kRemoteFolder, kBase);
    ASSERT_EQ(agent.Start(), MediaStepRunning);
    h.Run(sink);
    ASSERT_EQ(sink.results.size(), 1u);
    // The successful downloads above report 1; here the sink must hear exactly one end with
    // another value.
    EXPECT_NE(sink.results[0], 1);
    EXPECT_EQ(agent.GetStage(), MediaDownloadEnded);
    // The data file's name would end in x, so no request may hold an x before a space.
    for (const std::string& request : h.relay.Remote().Requests())
        EXPECT_EQ(request.find("x "), std::string::npos) << request;

    CMediaDownloadAgent outside(&h.relay, &h.configuration, &h.relay.Downloads());
    // A folder or base name that climbs out is known before the download begins, so Start itself
    // fails.
    outside.SetSource(7, 1, 1, L"../../elsewhere", kBase);
    EXPECT_EQ(outside.Start(), MediaStepFailed);
    CMediaDownloadAgent badName(&h.relay, &h.configuration, &h.relay.Downloads());
    badName.SetSource(7, 1, 1, kRemoteFolder, L"../up");
    EXPECT_EQ(badName.Start(), MediaStepFailed);
}
