// The audio file player's waveform build of a 1 h, 44.1 kHz stereo WAV file
// (635 MB, from the page cache) beside "sox x.wav -n stat", which reads the
// same file once and finds its peaks too. Prints the best of three rounds of
// each in seconds and their ratio. Run by hand; the file is made in a
// private temporary folder and removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "console/live/VisualAudioFilePlayerWindow.h"
#include "platform/FileSystem.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "testing/TestUserMonitor.h"

namespace audio_waveform_bench {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

// One load of the WAV file beside "x.AAC" until the amplitudes are ready.
double BuildOnce(CVisualAudioFilePlayerWindow& window)
{
    SVisualAudioRecording recording;
    recording.iStorageSource = 1;
    recording.name = L"x";
    recording.mediaFileExtension = L".AAC";
    recording.startingTime = L"2020/01/01 10:00:00";
    const Clock::time_point start = Clock::now();
    window.Reset();
    window.Play(recording);
    for (;;) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        const int iStage = window.GetState().iStage;
        if (iStage == CVisualAudioFilePlayerWindow::kStageReady)
            return Seconds(start);
        if (iStage >= CVisualAudioFilePlayerWindow::kStageDownloadFailure)
            return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace audio_waveform_bench

int main()
{
    using namespace audio_waveform_bench;
    std::string folder;
    if (!PlatformMakePrivateTempFolder("corvane-wave-bench-", folder)) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::string wave = folder + "/x.WAV";
    int iResult = 0;
    if (Shell("sox -n -r 44100 -c 2 -b 16 '" + wave + "' synth 3600 sine 440 vol 0.5 tremolo 0.2 60") != 0 ||
        Shell("cat '" + wave + "' > /dev/null") != 0) {
        std::fprintf(stderr, "sox could not make the file\n");
        iResult = 1;
    }
    double ours = 1e9;
    double theirs = 1e9;
    if (iResult == 0) {
        CTestUserMonitor owner;
        owner.localStorageFolder = std::wstring(folder.begin(), folder.end());
        auto pWindow = std::make_unique<CVisualAudioFilePlayerWindow>();
        pWindow->SetOwner(&owner, nullptr);
        pWindow->Create(owner.GetMainWindow(), RECT{0, 0, 1320, 400});  // 1,200 columns
        for (int round = 0; round < kRounds; ++round) {
            const double seconds = BuildOnce(*pWindow);
            if (seconds < 0) {
                std::fprintf(stderr, "the build failed\n");
                iResult = 1;
                break;
            }
            ours = std::min(ours, seconds);
            const Clock::time_point start = Clock::now();
            if (Shell("sox '" + wave + "' -n stat 2>/dev/null") != 0) {
                std::fprintf(stderr, "sox stat failed\n");
                iResult = 1;
                break;
            }
            theirs = std::min(theirs, Seconds(start));
        }
        pWindow.reset();
    }
    if (iResult == 0)
        std::printf("waveform build %.3f s, sox stat %.3f s, ratio %.2f\n", ours, theirs, ours / theirs);
    Shell("rm -rf '" + folder + "'");
    return iResult;
}
