/*
 * Drives a media recorder collection into storage trouble and checks which storage state its relay
 * ends up with and how often a failed state was reported. The trouble is either a plain file
 * sitting where today's day folder belongs, or a small tmpfs filled until a write falls short. The
 * obstacle has to be in place before the harness is built, because the harness starts a manual
 * recording at once and the fed audio packets then make it write. With deletion of old files
 * switched on, the same full volume must stay in the OK state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/io/FileWrappers.h"
#include "core/text/DateTime.h"
#include "recording/tests/CollectionTestSupport.h"
#include "records/messages/MonitorMessage.h"

namespace {

constexpr int32_t kStorageDev = 4;

// An audio recorder whose every write goes to the given root.
struct SStorageHarness : CCollectionHarness {
    // The settings are applied before the device is added and the recording starts, so the
    // recording begins under the given root. Video channel -1 with audio channel 0 asks for sound
    // alone, which matches what Feed sends.
    explicit SStorageHarness(const std::wstring& root, bool bDeleteOldFiles = false)
    {
        m_settings.RootDirectory = root;
        m_settings.DeleteOldFiles = bDeleteOldFiles;
        Apply();
        AddDevice(kStorageDev, kAudioOnly);
        EXPECT_GT(Set(kStorageDev, -1, 0, RecordingReasonManual), 0);
    }
    // The serial runs on across calls, so a second call continues the stream instead of repeating
    // timestamps: packet 0 carries 1,000,000 and packet 1 carries 1,020,000.
    void Feed(int iCount, int iSize = 4000)
    {
        for (int i = 0; i < iCount; ++i, ++m_iSerial)
            C().HandleMediaPacket(AudioPacket(kStorageDev, 0, m_iSerial, 1'000'000 + m_iSerial * 20'000ULL, iSize));
    }
    uint32_t m_iSerial = 0;
};

// Today's day folder of the recordings root, created up to its month and
// taken by a plain file.
void BlockDayFolder(const std::wstring& root)
{
    CMediaRecorderConfiguration configuration;
    SMediaRecorderSettings settings;
    settings.RootDirectory = root;
    configuration.SetSettings(settings);
    SDateTime now;
    GetLocalDateTime(now);
    std::wstring relative;
    std::wstring path;
    // Asking the configuration for the path, with the same device and root, keeps the blocking
    // file in step with the folder layout the recorders use.
    ASSERT_TRUE(configuration.GetDatedFolder(StorageFolderRecording, now, kStorageDev, relative, path));
    const std::filesystem::path day(std::string(path.begin(), path.end()));
    std::filesystem::create_directories(day.parent_path());
    std::ofstream(day) << "not a folder";
}

TEST(MediaRecordersStorage, AFolderThatCannotBeMadeOnAVolumeWithRoomIsFaulty)
{
    CScratchFolder scratch;
    const std::wstring root = scratch.Path(L"rec");
    uint64_t total = 0;
    uint64_t free = 0;
    ASSERT_TRUE(GetDiskFreeSpace(scratch.Path(), total, free));
    // With less than 1/256 of the volume free, for example under 1 GiB of 256 GiB, the failure
    // could count as a full volume instead of a faulty one.
    if (free < total / 256)
        GTEST_SKIP() << "the scratch volume is nearly full";
    BlockDayFolder(root);
    SStorageHarness h(root);
    h.Feed(3);
    EXPECT_EQ(h.m_relay.GetStorageState(), StorageFunctionalFaulty);
    EXPECT_EQ(h.m_relay.CountCalls("SetFailedStorageState"), 1);
}

TEST(MediaRecordersStorage, OnlyOkAndLimitedStatesAreChanged)
{
    const std::pair<int32_t, int32_t> cases[] = {
        {StorageFunctionalOK, StorageFunctionalFaulty},     {StorageFunctionalLimited, StorageFunctionalFaulty},
        {StorageFunctionalReadOnly, StorageFunctionalReadOnly}, {StorageFunctionalFull, StorageFunctionalFull},
        {StorageFunctionalFaulty, StorageFunctionalFaulty},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        CScratchFolder scratch;
        const std::wstring root = scratch.Path(L"rec");
        BlockDayFolder(root);
        SStorageHarness h(root);
        // Set after the recording has started but before the first packet, so the failed write
        // meets exactly this state.
        h.m_relay.SetStorageState(before);
        h.Feed(1);
        EXPECT_EQ(h.m_relay.GetStorageState(), after);
    }
    // Without a root nothing is asked.
    SStorageHarness h(L"");
    h.Feed(1);
    EXPECT_EQ(h.m_relay.CountCalls("SetFailedStorageState"), 0);
}

// A tmpfs of its own, mounted in the test's mount namespace.
class Labeled_mountnsStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.IsValid());
        m_mount = m_scratch.Native() + "/volume";
        ASSERT_EQ(mkdir(m_mount.c_str(), 0700), 0);
        ASSERT_EQ(mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=4m"), 0) << "run through RunInMountns.sh";
    }
    // The lazy unmount works even while files are still open, and it comes before the scratch
    // folder member is destroyed.
    void TearDown() override { umount2(m_mount.c_str(), MNT_DETACH); }
    // Files of 256 KiB under the folder until the volume is full.
    void FillWith(const std::string& folder, const std::string& prefix)
    {
        std::filesystem::create_directories(m_mount + "/" + folder);
        const std::string block(256 * 1024, 'f');
        for (int i = 0; i < 64; ++i) {
            const std::string path = m_mount + "/" + folder + "/" + prefix + std::to_string(10 + i) + "_00_00_0004_2.raw";
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const ssize_t n = write(fd, block.data(), block.size());
            close(fd);
            // The cast keeps the comparison signed: a failed write returns -1, which as an
            // unsigned number would look larger than the block and let the loop go on.
            if (n < static_cast<ssize_t>(block.size()))
                return;
        }
    }
    std::wstring Root() const { return std::wstring(m_mount.begin(), m_mount.end()) + L"/rec"; }

    CScratchFolder m_scratch;
    std::string m_mount;
};

TEST_F(Labeled_mountnsStorage, AFullVolumeIsFull)
{
    std::filesystem::create_directories(m_mount + "/rec");
    FillWith("filler", "");
    SStorageHarness h(Root());
    h.Feed(3);
    EXPECT_EQ(h.m_relay.GetStorageState(), StorageFunctionalFull);
}

TEST_F(Labeled_mountnsStorage, WithDeleteOldFilesTheRemoverMakesRoomAndANewSetOpens)
{
    // The filler lies in a dated folder under the recordings root and is named like a recording,
    // so the remover may delete it.
    FillWith("rec/2014/01 January/05", "");
    SStorageHarness h(Root(), true);
    h.Feed(5);
    EXPECT_EQ(h.m_relay.GetStorageState(), StorageFunctionalOK);
    EXPECT_EQ(h.m_relay.CountCalls("SetFailedStorageState"), 0);
    EXPECT_GE(h.m_logger.Count("Old file remover deleted file"), 1);
    // The index files are closed before the sets are listed and the index size is read.
    h.C().CloseAllIndexFiles(true);
    const std::vector<std::string> sets = h.Files(".mfd");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].find("/2014/"), std::string::npos);
    EXPECT_GT(std::filesystem::file_size(sets[0].substr(0, sets[0].size() - 4) + ".mif"), 0u);
}

}  // namespace
