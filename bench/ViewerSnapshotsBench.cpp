// The packet path's longest wait while the snapshot task saves the grid:
// 16 slots play 640x480 H.264 through MediaDeck from one network thread at
// the stream's pace, once alone and once while a storage thread saves a
// JPEG of every slot every half second (the task's own period is 3 s; it
// holds the container's lock through each run). Prints the longest and the
// 99th-percentile HandleMediaPacket time of both runs, their ratio, and how
// long a snapshot run took, best of three turns.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/live/LiveStreamDescriptor.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/SnapshotFilesMap.h"
#include "console/live/VideoSnapshotsView.h"
#include "console/live/ViewerSlotsContainer.h"
#include "core/AutoDeleteObject.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "platform/ui/Window.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "testing/MediaFixtures.h"
#include "testing/TestUserMonitor.h"

namespace {

constexpr int kSlots = 16;
constexpr int kFrames = 75;  // 3 s at 25 frames per second
// Timestamp of the first packet of every slot, in microseconds. Playback subtracts it to get the
// offset from the start of a turn.
constexpr uint64_t kFirstTime = 1000000;
// Shorter than the task's own period so that several runs fit into 3 seconds of video.
constexpr auto kSnapshotPeriod = std::chrono::milliseconds(500);

// Stored in pfnCreatePlayer, so the container under test gets its players from MediaDeck.
IMediaStreamPlayer* CreateMediaDeck()
{
    return new AutoDeleteThreadObjectImpl<CMediaDeck>();
}

// Answers every device and date with one fixed folder and always succeeds. It creates nothing,
// because main has already made that folder.
class CBenchDayFolders final : public IMediaRecorderConfiguration {
public:
    std::wstring folder;
    bool GetDatedFolderCreate(int, const SDateTime&, uint32_t, std::wstring& relative, std::wstring& full) override
    {
        relative = L"day";
        full = folder;
        return true;
    }
};

// Result of one turn, with times in milliseconds. Without any timed packet the two wait fields
// stay 0, and without snapshots the last three do.
struct SWaits {
    double dLongestMs = 0;
    double dP99Ms = 0;
    int iSnapshotRuns = 0;
    int iSaved = 0;
    double dLongestRunMs = 0;
};

// Plays the whole packet list once, in real time, on the calling thread. Frame, window, container
// and players are built anew for each turn, so a turn with snapshots starts from the same state as
// one without.
SWaits RunTurn(const std::vector<SMediaPacket>& packets, const std::wstring& folder, bool bSnapshots)
{
    CTestUserMonitor frame;
    CBenchDayFolders days;
    days.folder = folder;
    frame.pRecorderConfiguration = &days;
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &DefWindowProc;
    windowClass.lpszClassName = L"SnapshotsBenchView";
    RegisterClass(&windowClass);
    const HWND hView = CreateWindowEx(0, L"SnapshotsBenchView", L"View", WS_CHILD | WS_VISIBLE, 0, 0, 1280, 960,
                                      frame.GetMainWindow(), 0, nullptr);
    SMediaPlayerLibrary library;
    library.pfnCreatePlayer = &CreateMediaDeck;
    SWaits waits;
    {
        // The inner block destroys the container and the snapshot view while the window and the
        // frame they were given still exist.
        CViewerSlotsContainer slots(&frame);
        slots.SetParentWindow(hView);
        slots.SetPlayerLibrary(&library);
        slots.SetSlotCount(kSlots);
        slots.SetRecordingQuery([](int32_t, int32_t) { return true; });
        SLiveStreamDescriptor descriptor;
        descriptor.bDeviceKnown = true;
        descriptor.iFrameRate = 25;
        descriptor.inputFormatName = "H264";
        // The 7 and the index are the same numbers that main puts into dwDeviceID and
        // dwChannelIndex of the packets. They have to agree for a packet to reach its slot.
        for (int i = 0; i < kSlots; ++i)
            slots.StartVideo(i, 7, i, descriptor);
        CSnapshotFilesMap registry;
        CVideoSnapshotsView view(&frame, &registry);

        std::atomic<bool> bDone{false};
        std::atomic<int> iRuns{0};
        // A plain double is enough although the storage thread writes it, since this thread reads
        // it only after the join.
        double dLongestRunMs = 0;
        std::thread storage;
        if (bSnapshots) {
            storage = std::thread([&] {
                auto next = std::chrono::steady_clock::now() + kSnapshotPeriod;
                while (!bDone.load()) {
                    if (std::chrono::steady_clock::now() < next) {
                        // Short naps instead of one long sleep let the thread see bDone within
                        // about 5 ms, so the join below does not wait out a whole period.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    const auto before = std::chrono::steady_clock::now();
                    slots.TakeAutoSnapshots(registry, view);
                    // The period counts from the end of a run, not from its start: a run of 40 ms
                    // puts the starts about 540 ms apart, and runs never pile up.
                    next = std::chrono::steady_clock::now() + kSnapshotPeriod;
                    // next minus the period is the moment the run ended, which saves reading the
                    // clock a second time.
                    dLongestRunMs = std::max(
                        dLongestRunMs, std::chrono::duration<double, std::milli>(next - kSnapshotPeriod - before).count());
                    ++iRuns;
                }
            });
        }
        std::vector<double> times;
        times.reserve(packets.size());
        const auto start = std::chrono::steady_clock::now();
        for (const SMediaPacket& packet : packets) {
            // The target is absolute, so one late packet does not shift the rest: timestamp
            // 1040000 is due 40 ms after the start. When handling falls behind, the sleep returns
            // at once and packets follow back to back. The sleep itself is not measured.
            std::this_thread::sleep_until(start + std::chrono::microseconds(packet.qwTimestamp - kFirstTime));
            const auto before = std::chrono::steady_clock::now();
            slots.HandleMediaPacket(packet);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
        }
        bDone = true;
        // The snapshot thread must be finished before CloseAll takes the slots down, and before
        // its results are read below.
        if (storage.joinable())
            storage.join();
        slots.CloseAll();
        // The first packets of each slot start its player: the steady state
        // is what the snapshots slow down.
        times.erase(times.begin(), times.begin() + std::min<size_t>(times.size(), kSlots * 4));
        // Sorting has to follow the erase above, which relies on arrival order to find the
        // start-up packets.
        std::sort(times.begin(), times.end());
        if (!times.empty()) {
            waits.dLongestMs = times.back();
            // The index stays below the size for any non-empty list; 3000 times give index 2970.
            waits.dP99Ms = times[times.size() * 99 / 100];
        }
        waits.iSnapshotRuns = iRuns.load();
        waits.iSaved = registry.GetCount();
        waits.dLongestRunMs = dLongestRunMs;
    }
    DestroyWindow(hView);
    // days is declared after frame and so is destroyed first. Clearing the pointer keeps the frame
    // from holding a dead object during its own destruction.
    frame.pRecorderConfiguration = nullptr;
    return waits;
}

} // namespace

int main()
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char szFolder[] = "/tmp/corvane-snapshots-bench-XXXXXX";
    if (mkdtemp(szFolder) == nullptr)
        return 1;
    const std::string folder = szFolder;
    CMediaFixture h264;
    if (!h264.MakeH264AtBitrate(folder, kFrames, 25, 1500, 640, 480)) {
        std::fprintf(stderr, "ffmpeg: %s\n", h264.Error().c_str());
        return 1;
    }
    std::vector<SMediaPacket> packets;
    // One encoded clip is cut once per slot and only the channel index differs, so all slots carry
    // the same pictures at the same times.
    for (int i = 0; i < kSlots; ++i) {
        SMediaCutOptions options;
        options.dwDeviceID = 7;
        options.iMediaType = 1;
        options.dwChannelIndex = static_cast<uint32_t>(i);
        options.dwFirstPacket = 1;
        options.qwFirstTime = kFirstTime;
        options.iMaxFragment = 1400;
        for (const SMediaPacket& packet : h264.CutIntoPackets(options))
            packets.push_back(packet);
    }
    // Interleaves the slots by time. The sort must be stable: packets with equal timestamps, such
    // as the fragments of one frame, have to keep their order within the slot.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const SMediaPacket& a, const SMediaPacket& b) { return a.qwTimestamp < b.qwTimestamp; });
    // Widening character by character is enough because the path is plain ASCII.
    const std::wstring day(folder.begin(), folder.end());

    // The start values lie far above any real wait, so the first turn replaces them.
    SWaits plain{1e9, 1e9, 0, 0, 0};
    SWaits saving{1e9, 1e9, 0, 0, 0};
    for (int iTurn = 0; iTurn < 3; ++iTurn) {
        const SWaits a = RunTurn(packets, day, false);
        const SWaits b = RunTurn(packets, day, true);
        // The lowest value of the three turns is kept, which filters out delays caused by other
        // work on the machine.
        plain.dLongestMs = std::min(plain.dLongestMs, a.dLongestMs);
        plain.dP99Ms = std::min(plain.dP99Ms, a.dP99Ms);
        saving.dP99Ms = std::min(saving.dP99Ms, b.dP99Ms);
        // The run count, JPEG count and run time are taken from the turn with the lowest longest
        // wait, so the printed figures belong together. Longest waits of 9, 6 and 8 ms select the
        // second turn. The 99th percentile is chosen separately.
        if (b.dLongestMs <= saving.dLongestMs) {
            saving.dLongestMs = b.dLongestMs;
            saving.iSnapshotRuns = b.iSnapshotRuns;
            saving.iSaved = b.iSaved;
            saving.dLongestRunMs = b.dLongestRunMs;
        }
    }
    std::printf("%d slots, 640x480, %zu packets over %.1f s\n", kSlots, packets.size(), kFrames / 25.0);
    std::printf("HandleMediaPacket  longest %8.3f ms  99th %8.3f ms  (no snapshots)\n", plain.dLongestMs,
                plain.dP99Ms);
    std::printf("HandleMediaPacket  longest %8.3f ms  99th %8.3f ms  (snapshots every %d ms)\n", saving.dLongestMs,
                saving.dP99Ms, static_cast<int>(kSnapshotPeriod.count()));
    std::printf("snapshot runs %d, JPEGs listed %d, longest run %.3f ms\n", saving.iSnapshotRuns, saving.iSaved,
                saving.dLongestRunMs);
    std::printf("ratio longest %.1f, 99th %.1f\n", saving.dLongestMs / plain.dLongestMs,
                saving.dP99Ms / plain.dP99Ms);
    // The snapshots were saved into this same folder, so one removal clears both them and the
    // video.
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
