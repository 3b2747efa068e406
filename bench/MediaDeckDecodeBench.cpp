// MediaDeck's decode, conversion and blit of a 10 s 1080p H.264 stream into
// 1920x1080 and 1280x720 windows, beside ffmpeg decoding the same file to
// nothing and through its bicubic scaler to bgr24 at both sizes. One run,
// every side on the same core and with one decoder thread; the player's
// waits are off. Prints the best frames per second of three turns, and the
// ratios.
extern "C" {
#include <libavformat/avformat.h>
}

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/StickyHolder.h"
#include "platform/FileSystem.h"
#include "platform/ui/Window.h"
#include "plugins/mediadeck/MediaDeck.h"

namespace {

// Must equal the rate times the duration in main's ffmpeg command, 30 x 10 = 300. main rejects an
// input with another count, and FfmpegFps divides this number by ffmpeg's times.
constexpr int kFrames = 300;

class CNoWait final : public IPacingWait {
public:
    // Drops the requested time and passes 0 instead, so no pacing interval is spent here, while
    // the caller still gets the event's own answer.
    bool WaitForWake(CEventObject& wake, uint32_t) override { return wake.Wait(0); }
};

class CCountingPlayer : public CMediaDeck {
public:
    CCountingPlayer() { SetPacingWait(m_noWait); }
    // Blocks until count pictures have been drawn since construction; false means ten minutes went
    // by first. The predicate is tested under the lock before the first sleep, so pictures drawn
    // before the call count too.
    bool WaitForPictures(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(10), [&] { return m_iDrawn >= count; });
    }

protected:
    void HandlePictureDrawn(const CDibBitmap&) override
    {
        // The same mutex guards the test in WaitForPictures, so an increment cannot slip in
        // between that test and the sleep and leave the waiter without its wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_iDrawn;
        m_changed.notify_all();
    }

private:
    CNoWait m_noWait;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_iDrawn = 0;
};

struct SFrame {
    std::vector<uint8_t> data;
};

// Demuxes the whole file into memory ahead of the timing, so that file reading is not part of the
// player's figures. A file that cannot be opened gives an empty list, which main catches by its
// frame count.
std::vector<SFrame> ReadFrames(const std::string& path)
{
    std::vector<SFrame> frames;
    AVFormatContext* pContext = nullptr;
    if (avformat_open_input(&pContext, path.c_str(), nullptr, nullptr) != 0)
        return frames;
    AVPacket* pPacket = av_packet_alloc();
    while (av_read_frame(pContext, pPacket) == 0) {
        // The bytes are copied because av_packet_unref below releases the packet's reference to
        // them before the next read.
        frames.push_back({std::vector<uint8_t>(pPacket->data, pPacket->data + pPacket->size)});
        av_packet_unref(pPacket);
    }
    av_packet_free(&pPacket);
    avformat_close_input(&pContext);
    return frames;
}

LRESULT BenchWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// Frames per second by the real time and by the processor time spent.
struct SRate {
    // Zero stands for a turn without a result: it never beats a finished turn in main's best, and
    // ratio there does not divide by it.
    double real = 0.0;
    double cpu = 0.0;
};

double ProcessCpuSeconds()
{
    timespec now{};
    // This clock adds up the processor time of all threads in the process, so work the player does
    // on other threads than the caller's is included. Only differences between two readings mean
    // anything.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The player drawing into a window of the size.
SRate PlayerFps(const std::vector<SFrame>& frames, int width, int height)
{
    // The window class must have been registered under this same name before, which main does
    // ahead of the first turn.
    const HWND hWnd = CreateWindowEx(0, L"CorvaneMediaDeckBench", L"", WS_POPUP, 0, 0, width, height, nullptr, 0, nullptr);
    CStickyPtr<CCountingPlayer> player;
    player.Assign(new AutoDeleteThreadObjectImpl<CCountingPlayer>());
    player->SetInputFormat(nullptr, "h264");
    player->SetVisualLocation(hWnd, 0, 0, width, height);
    // Both clocks start after the window and the player have been set up and are read again before
    // Stop and DestroyWindow, so the figures cover the stretch from Start to the last drawn
    // picture.
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    player->Start();
    int64_t llTimestamp = 0;
    for (const SFrame& frame : frames) {
        // False means the frame was not taken, so the same frame is offered again after a
        // millisecond. Going on to the next one would leave a gap in the stream and
        // WaitForPictures short of its count.
        while (!player->Write(frame.data.data(), static_cast<int>(frame.data.size()), llTimestamp))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // One frame at 30 frames per second in microseconds: 1,000,000 / 30 = 33,333.
        llTimestamp += 33333;
    }
    player->EndOfStream();
    // Expects one drawn picture for each frame written.
    const bool bDone = player->WaitForPictures(static_cast<int>(frames.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = ProcessCpuSeconds() - cpuStart;
    player->Stop();
    DestroyWindow(hWnd);
    SRate rate;
    // After a timeout both rates stay 0, so the turn is ignored when the best is picked.
    if (bDone) {
        rate.real = static_cast<double>(frames.size()) / seconds;
        rate.cpu = static_cast<double>(frames.size()) / cpuSeconds;
    }
    return rate;
}

std::string Run(const std::string& command)
{
    std::string output;
    // Only standard output is collected, and the exit status is dropped. Callers judge success by
    // the text or by the file the command leaves; a failed popen looks like a command that printed
    // nothing.
    if (FILE* pPipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), pPipe)) > 0)
            output.append(chunk, n);
        pclose(pPipe);
    }
    return output;
}

// ffmpeg's own real time and user plus system time.
SRate FfmpegFps(int cpu, const std::string& path, const std::string& filters)
{
    // taskset puts ffmpeg on the core the player uses. The -threads 1 stands before -i and so
    // applies to the decoder. ffmpeg reports its -benchmark times on standard error, hence the
    // 2>&1.
    const std::string command = "taskset -c " + std::to_string(cpu) + " ffmpeg -nostdin -hide_banner -benchmark -threads 1 -i '" +
                                path + "' -filter_threads 1 " + (filters.empty() ? "" : "-vf " + filters + " ") +
                                "-f null - 2>&1";
    const std::string output = Run(command);
    SRate rate;
    const size_t real = output.find("rtime=");
    const size_t user = output.find("utime=");
    const size_t system = output.find("stime=");
    if (real == std::string::npos || user == std::string::npos || system == std::string::npos)
        return rate;
    // The 6 skips the label, and atof stops at the unit behind the number: "rtime=2.500s" gives
    // 2.5, and 300 / 2.5 is 120 frames per second.
    const double seconds = std::atof(output.c_str() + real + 6);
    const double cpuSeconds = std::atof(output.c_str() + user + 6) + std::atof(output.c_str() + system + 6);
    rate.real = seconds > 0.0 ? kFrames / seconds : 0.0;
    rate.cpu = cpuSeconds > 0.0 ? kFrames / cpuSeconds : 0.0;
    return rate;
}

}  // namespace

int main()
{
    // One core for every side: the first this process may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Threads and child processes inherit the affinity of the thread that creates them, so this
    // has to come before the first player or command is started.
    sched_setaffinity(0, sizeof(one), &one);

    std::string folder;
    if (!PlatformMakePrivateTempFolder("corvane-mediadeck-bench-", folder))
        return 1;
    const std::string path = folder + "/in.h264";
    // The outcome is not looked at here: a missing ffmpeg or encoder shows up as a wrong frame
    // count below.
    Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 -pix_fmt yuv420p -y '" + path + "'");
    const std::vector<SFrame> frames = ReadFrames(path);
    if (frames.size() != static_cast<size_t>(kFrames)) {
        std::fprintf(stderr, "the input has %zu frames, not %d (is ffmpeg with libx264 installed?)\n", frames.size(), kFrames);
        return 1;
    }
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &BenchWindowProc;
    windowClass.lpszClassName = L"CorvaneMediaDeckBench";
    RegisterClass(&windowClass);

    // The machine's other load comes and goes: the sides take turns, and
    // each keeps its best of three.
    SRate decodeOnly, ffmpeg1080, ffmpeg720, player1080, player720;
    // The two maxima are kept apart, so the real-time and processor-time figures of one side may
    // come from different turns.
    auto best = [](SRate& kept, const SRate& rate) {
        kept.real = std::max(kept.real, rate.real);
        kept.cpu = std::max(kept.cpu, rate.cpu);
    };
    for (int round = 0; round < 3; ++round) {
        best(decodeOnly, FfmpegFps(cpu, path, ""));
        best(ffmpeg1080, FfmpegFps(cpu, path, "scale=1920:1080:flags=bicubic,format=bgr24"));
        best(ffmpeg720, FfmpegFps(cpu, path, "scale=1280:720:flags=bicubic,format=bgr24"));
        best(player1080, PlayerFps(frames, 1920, 1080));
        best(player720, PlayerFps(frames, 1280, 720));
    }
    auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
    std::printf("1080p H.264, %d frames, core %d, one decoder thread; frames per second by real time / by processor time\n",
                kFrames, cpu);
    std::printf("ffmpeg decode only             %7.1f / %7.1f\n", decodeOnly.real, decodeOnly.cpu);
    std::printf("ffmpeg decode+scale 1920x1080  %7.1f / %7.1f\n", ffmpeg1080.real, ffmpeg1080.cpu);
    std::printf("ffmpeg decode+scale 1280x720   %7.1f / %7.1f\n", ffmpeg720.real, ffmpeg720.cpu);
    // The ratio is taken against ffmpeg scaling to the same size, not against decoding alone;
    // above 1 the player is the faster side.
    std::printf("MediaDeck into 1920x1080       %7.1f / %7.1f  ratio %.2f / %.2f to converting ffmpeg\n", player1080.real,
                player1080.cpu, ratio(player1080.real, ffmpeg1080.real), ratio(player1080.cpu, ffmpeg1080.cpu));
    std::printf("MediaDeck into 1280x720        %7.1f / %7.1f  ratio %.2f / %.2f to converting ffmpeg\n", player720.real,
                player720.cpu, ratio(player720.real, ffmpeg720.real), ratio(player720.cpu, ffmpeg720.cpu));
    // The file goes first, since a folder can only be removed once it is empty.
    std::remove(path.c_str());
    std::remove(folder.c_str());
    return 0;
}
