/*
 * Drives the virtual output through the waveOut calls and checks the sink's bytes, the position,
 * the return of headers and the error codes. A header is prepared, written, played as the fake
 * clock advances, and handed back with WHDR_DONE set, by message or just by its flag. The clock
 * moves at once, but the device's own thread acts on it in real time, so tests without messages
 * poll with short sleeps. Headers and their data must stay alive until they are returned, and the
 * device cannot be closed before that.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <map>

#include "platform/audio/WavFile.h"
#include "platform/audio/tests/AudioTestSupport.h"

namespace {

// That is 8192 frames, about 186 ms of sound.
constexpr DWORD kPlayerBufferBytes = 32768;  // the console player's buffer at 44.1 kHz stereo 16-bit

UINT VirtualOutput()
{
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    EXPECT_NE(uDevice, WAVE_MAPPER);
    return uDevice;
}

// Reports go to the calling thread, so its message queue must exist before this call. A failed
// open gives null, which callers check before going on.
HWAVEOUT OpenVirtualOut(const WAVEFORMATEX& format)
{
    HWAVEOUT hwo = nullptr;
    EXPECT_EQ(waveOutOpen(&hwo, VirtualOutput(), &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    return hwo;
}

// The type is checked again because waveOutGetPosition may answer in another unit than the one
// asked for. The byte count in MMTIME has 32 bits, so past 4 GiB the result is the wrapped value
// despite the wider return type.
uint64_t PositionBytes(HWAVEOUT hwo)
{
    MMTIME time;
    time.wType = TIME_BYTES;
    EXPECT_EQ(waveOutGetPosition(hwo, &time, sizeof(time)), MMSYSERR_NOERROR);
    EXPECT_EQ(time.wType, TIME_BYTES);
    return time.u.cb;
}

} // namespace

// The data of a 1 s, 440 Hz stereo file played through four rotating
// 32,768-byte buffers reaches the sink unchanged, and no buffer comes back
// before its play time has passed on the clock.
TEST(Interop_sox, VirtualOutputPlaysFileIntoSinkOnFakeClock)
{
    if (!AudioToolPresent("sox"))
        GTEST_SKIP() << "sox is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    ASSERT_EQ(AudioRun("sox -n -r 44100 -c 2 -b 16 -e signed '" + folder.Path("in.wav") + "' synth 1 sine 440"), 0);
    CWavFileReader reader;
    ASSERT_TRUE(reader.Open(folder.Path("in.wav")));
    std::vector<uint8_t> input(176400);
    ASSERT_EQ(reader.Read(input.data(), input.size() + 1), input.size());

    AudioSetVirtualSink({SVirtualAudioSink::EKind::WavFile, folder.Path("sink.wav"), nullptr});
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    CAudioFakeClock clock;
    const uint64_t start = clock.NowMilliseconds();
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    const HWAVEOUT hwo = OpenVirtualOut(format);
    ASSERT_NE(hwo, nullptr);

    WAVEHDR headers[4];
    // The ends add up over the whole stream: 32,768 for the first header, 65,536 for the second,
    // and so on. An entry is overwritten when its header is used again.
    std::map<WAVEHDR*, uint64_t> endOf;  // stream bytes after the header's last one
    size_t offset = 0;
    uint64_t queued = 0;
    // Queues the next piece of the input, or does nothing once all of it is queued. The 176,400
    // bytes make five full buffers, 163,840 bytes, and a last one of 12,560. The header is cleared
    // on each use, so it has to be prepared again each time.
    auto submit = [&](WAVEHDR* pHeader) {
        if (offset >= input.size())
            return;
        *pHeader = WAVEHDR{};
        pHeader->lpData = reinterpret_cast<char*>(input.data() + offset);
        pHeader->dwBufferLength = static_cast<DWORD>(std::min<size_t>(kPlayerBufferBytes, input.size() - offset));
        offset += pHeader->dwBufferLength;
        queued += pHeader->dwBufferLength;
        endOf[pHeader] = queued;
        ASSERT_EQ(waveOutPrepareHeader(hwo, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(hwo, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    };
    for (WAVEHDR& header : headers)
        submit(&header);

    size_t returned = 0;
    bool bOpened = false;
    // Six is the number of pieces submit makes: four are queued at the start, and two more follow
    // as headers come back.
    while (returned < 6) {
        clock.Advance(10);
        for (const MSG& msg : AudioTakeMessages(returned < 6 ? 20 : 0)) {
            if (msg.message == MM_WOM_OPEN) {
                bOpened = true;
                continue;
            }
            ASSERT_EQ(msg.message, MM_WOM_DONE);
            EXPECT_EQ(reinterpret_cast<HWAVEOUT>(msg.wParam), hwo);
            auto* pHeader = reinterpret_cast<WAVEHDR*>(msg.lParam);
            ASSERT_TRUE(pHeader->dwFlags & WHDR_DONE);
            ASSERT_FALSE(pHeader->dwFlags & WHDR_INQUEUE);
            // The play time in milliseconds, rounded up. The first buffer ends at byte 32,768,
            // frame 8192, which is 185.8 ms and so 186; with 10 ms steps it can be seen at 190 at
            // the earliest. The last one ends at frame 44,100, exactly 1000 ms.
            const uint64_t playedAt = start + (endOf[pHeader] / format.nBlockAlign * 1000 + format.nSamplesPerSec - 1) / format.nSamplesPerSec;
            EXPECT_GE(clock.NowMilliseconds(), playedAt) << "buffer " << returned;
            ++returned;
            ASSERT_EQ(waveOutUnprepareHeader(hwo, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            // This must come after the check above, since submit replaces the header's entry in
            // endOf, and after the unprepare, since it clears the flags.
            submit(pHeader);
        }
        // The limit is 5 s on the fake clock for 1 s of sound, so a lost buffer ends the test
        // instead of hanging it.
        ASSERT_LT(clock.NowMilliseconds() - start, 5000u) << "the buffers never came back";
    }
    EXPECT_TRUE(bOpened);
    EXPECT_EQ(PositionBytes(hwo), input.size());
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    // The sink file is read only after the close. Both files are turned into raw samples first, so
    // a difference in their headers does not matter.
    ASSERT_EQ(AudioRun("sox '" + folder.Path("in.wav") + "' -t raw '" + folder.Path("in.raw") + "' && sox '" + folder.Path("sink.wav")
                       + "' -t raw '" + folder.Path("sink.raw") + "' && cmp '" + folder.Path("in.raw") + "' '" + folder.Path("sink.raw") + "'"),
              0);
    UiDestroyThreadMessageQueue();
}

// Position, pause, reset and close on the fake clock.
TEST(VirtualWaveOut, PositionPauseResetAndClose)
{
    SAudioVirtualChoiceGuard guard;
    // The test shares the memory with the sink, so it can still ask for its size after the reset.
    auto pMemory = std::make_shared<CAudioMemory>();
    AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pMemory});
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    CAudioFakeClock clock;
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    const HWAVEOUT hwo = OpenVirtualOut(format);
    ASSERT_NE(hwo, nullptr);
    // The four buffers hold 131,072 bytes, about 743 ms. The test plays 600 ms in all, so the data
    // does not run out before the reset.
    std::vector<uint8_t> memory(4 * kPlayerBufferBytes, 0x11);
    WAVEHDR headers[4];
    for (int i = 0; i < 4; ++i) {
        headers[i].lpData = reinterpret_cast<char*>(memory.data() + i * kPlayerBufferBytes);
        headers[i].dwBufferLength = kPlayerBufferBytes;
        // A header that was not prepared is refused and not queued, so the same header can be
        // prepared and written right after.
        EXPECT_EQ(waveOutWrite(hwo, &headers[i], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
        ASSERT_EQ(waveOutPrepareHeader(hwo, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(hwo, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // A queued header belongs to the device: it can be neither written a second time nor
    // unprepared.
    EXPECT_EQ(waveOutWrite(hwo, &headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(hwo, &headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);

    // Half a second at 176,400 bytes a second is 88,200 bytes, or 22,050 frames of 4 bytes, in
    // each of the three ways of asking.
    clock.Advance(500);
    EXPECT_EQ(PositionBytes(hwo), 88200u);
    uint64_t bytes64 = 0;
    ASSERT_EQ(waveOutGetPositionBytes64(hwo, &bytes64), MMSYSERR_NOERROR);
    EXPECT_EQ(bytes64, 88200u);
    MMTIME samples;
    samples.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(hwo, &samples, sizeof(samples)), MMSYSERR_NOERROR);
    EXPECT_EQ(samples.u.sample, 22050u);

    ASSERT_EQ(waveOutPause(hwo), MMSYSERR_NOERROR);
    clock.Advance(300);
    EXPECT_EQ(PositionBytes(hwo), 88200u) << "a pause holds the position";
    ASSERT_EQ(waveOutRestart(hwo), MMSYSERR_NOERROR);
    // 100 ms add 17,640 bytes, which makes 105,840; the 300 ms of the pause add nothing. Three
    // buffers end at byte 98,304, so the fourth is partly played here and the close is refused.
    clock.Advance(100);
    EXPECT_EQ(PositionBytes(hwo), 88200u + 17640u);
    EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING);

    ASSERT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
    EXPECT_EQ(PositionBytes(hwo), 0u);
    // Counts the reports for each header. Three headers finished by playing and the fourth was cut
    // off by the reset, and each must be reported once, not twice.
    std::map<WAVEHDR*, int> returned;
    for (const MSG& msg : AudioTakeMessages(2000))
        if (msg.message == MM_WOM_DONE)
            ++returned[reinterpret_cast<WAVEHDR*>(msg.lParam)];
    ASSERT_EQ(returned.size(), 4u);
    for (WAVEHDR& header : headers) {
        EXPECT_EQ(returned[&header], 1);
        // A returned header stays prepared. Only the queue flag is cleared, so it could be written
        // again without another prepare.
        EXPECT_EQ(header.dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);
        EXPECT_EQ(waveOutUnprepareHeader(hwo, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // What played before the reset reached the sink, and nothing after it.
    EXPECT_EQ(pMemory->Size(), 88200u + 17640u);

    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    // The messages before this were taken above, so the close must be the only one left.
    const std::vector<MSG> last = AudioTakeMessages(2000);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].message, MM_WOM_CLOSE);
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_INVALHANDLE) << "a closed handle stays dead";
    EXPECT_EQ(waveOutReset(hwo), MMSYSERR_INVALHANDLE);
    UiDestroyThreadMessageQueue();
}

// Seven hours at 176,400 bytes a second: the 64-bit position is exact and
// the 32-bit one has wrapped as the system's does.
TEST(VirtualWaveOut, SevenHoursOfPositionOnFakeClock)
{
    SAudioVirtualChoiceGuard guard;
    CAudioFakeClock clock;
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, VirtualOutput(), &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The product is 4,445,280,000, too large for 32 bits, so the first factor is made 64 bits
    // wide before multiplying.
    const uint64_t sevenHours = uint64_t{176400} * 7 * 3600;
    // The discarding sink never reads the data, so two long headers can
    // share address space that is never touched.
    const size_t half = static_cast<size_t>(sevenHours / 2);
    void* pMemory = mmap(nullptr, half, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pMemory, MAP_FAILED);
    // dwBufferLength has 32 bits and cannot hold the whole length, so it is split into two headers
    // of 2,222,640,000 bytes each.
    WAVEHDR headers[2];
    for (WAVEHDR& header : headers) {
        header.lpData = static_cast<char*>(pMemory);
        header.dwBufferLength = static_cast<DWORD>(half);
        ASSERT_EQ(waveOutPrepareHeader(hwo, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(hwo, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    clock.Advance(uint64_t{7} * 3600 * 1000);
    uint64_t bytes64 = 0;
    ASSERT_EQ(waveOutGetPositionBytes64(hwo, &bytes64), MMSYSERR_NOERROR);
    EXPECT_EQ(bytes64, sevenHours);
    EXPECT_EQ(PositionBytes(hwo), static_cast<uint32_t>(sevenHours));
    // 4,445,280,000 less 4,294,967,296 leaves 150,312,704: the 32-bit count has wrapped exactly
    // once.
    EXPECT_EQ(PositionBytes(hwo), sevenHours - (uint64_t{1} << 32));
    // Both come back done once the device's thread has seen the clock.
    for (int i = 0; i < 500 && waveOutClose(hwo) == WAVERR_STILLPLAYING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(headers[0].dwFlags & WHDR_DONE);
    EXPECT_TRUE(headers[1].dwFlags & WHDR_DONE);
    // The headers point into this mapping, so it goes last, after the closing loop.
    munmap(pMemory, half);
}

// A gap without data is silence that the position does not count.
TEST(VirtualWaveOut, GapWithoutDataHoldsPosition)
{
    SAudioVirtualChoiceGuard guard;
    CAudioFakeClock clock;
    const WAVEFORMATEX format = AudioPcm(1, 8000, 16);
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, VirtualOutput(), &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<char> memory(1600);
    WAVEHDR header;
    header.lpData = memory.data();
    header.dwBufferLength = 1600;  // 100 ms
    ASSERT_EQ(waveOutPrepareHeader(hwo, &header, sizeof(header)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, &header, sizeof(header)), MMSYSERR_NOERROR);
    // The buffer ends after 100 ms and the other 900 ms have no data, so the position stays at
    // 1600.
    clock.Advance(1000);
    EXPECT_EQ(PositionBytes(hwo), 1600u);
    // The device's thread marks the header in real time. Writing it again before that would be
    // refused as still playing.
    for (int i = 0; i < 500 && !(header.dwFlags & WHDR_DONE); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(header.dwFlags & WHDR_DONE);
    ASSERT_EQ(waveOutWrite(hwo, &header, sizeof(header)), MMSYSERR_NOERROR);
    clock.Advance(50);
    // The second write starts at the present clock time, not in the gap: 50 ms at 16,000 bytes a
    // second add 800 to the 1600.
    EXPECT_EQ(PositionBytes(hwo), 2400u);
    // Half of the buffer has not played yet, so without the reset the close would be refused.
    ASSERT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
}

TEST(VirtualWaveOut, DevicesAndRefusedOpens)
{
    SAudioVirtualChoiceGuard guard;
    ASSERT_GE(waveOutGetNumDevs(), 1u);
    WAVEOUTCAPSW caps;
    ASSERT_EQ(waveOutGetDevCapsW(VirtualOutput(), &caps, sizeof(caps)), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, kVirtualOutputName);
    EXPECT_TRUE(caps.dwFormats & WAVE_FORMAT_4S16);
    WAVEOUTCAPSW mapper;
    // The mapper has to describe the same device as number 0, the first in the list.
    ASSERT_EQ(waveOutGetDevCapsW(WAVE_MAPPER, &mapper, sizeof(mapper)), MMSYSERR_NOERROR);
    WAVEOUTCAPSW first;
    ASSERT_EQ(waveOutGetDevCapsW(0, &first, sizeof(first)), MMSYSERR_NOERROR);
    EXPECT_STREQ(mapper.szPname, first.szPname);
    // Device numbers run from 0 to the count less one, so the count itself is the first bad
    // number.
    EXPECT_EQ(waveOutGetDevCapsW(waveOutGetNumDevs(), &caps, sizeof(caps)), MMSYSERR_BADDEVICEID);

    HWAVEOUT hwo = nullptr;
    WAVEFORMATEX bad = AudioPcm(0, 44100, 16);
    EXPECT_EQ(waveOutOpen(&hwo, VirtualOutput(), &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    bad = AudioPcm(2, 44100, 16);
    // Two channels of 16 bits make frames of 4 bytes, so a block of 3 contradicts the other
    // fields.
    bad.nBlockAlign = 3;
    EXPECT_EQ(waveOutOpen(&hwo, VirtualOutput(), &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    const WAVEFORMATEX good = AudioPcm(2, 44100, 16);
    EXPECT_EQ(waveOutOpen(&hwo, waveOutGetNumDevs(), &good, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutOpen(&hwo, VirtualOutput(), &good, 0, 0, 0x00050000), MMSYSERR_INVALFLAG);
    // None of the refused opens above may leave the device taken, or this one would fail.
    ASSERT_EQ(waveOutOpen(&hwo, VirtualOutput(), &good, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HWAVEOUT second = nullptr;
    EXPECT_EQ(waveOutOpen(&second, VirtualOutput(), &good, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_FALSE(AudioRefreshDevices()) << "the list stays while a device is open";
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutPause(hwo), MMSYSERR_INVALHANDLE);
}

// A report to a thread that has ended fails quietly: the header is done all
// the same, and the device closes.
TEST(VirtualWaveOut, ReportToEndedThreadStillReturnsHeader)
{
    SAudioVirtualChoiceGuard guard;
    CAudioFakeClock clock;
    uint32_t dwGone = 0;
    // The join makes sure that the id has been stored and that the thread has ended before the
    // device is opened with it.
    std::thread([&] {
        UiCreateThreadMessageQueue();
        dwGone = PlatformGetCurrentThreadId();
    }).join();
    const WAVEFORMATEX format = AudioPcm(1, 8000, 16);
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, VirtualOutput(), &format, dwGone, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    std::vector<char> memory(800);
    WAVEHDR header;
    header.lpData = memory.data();
    header.dwBufferLength = 800;
    ASSERT_EQ(waveOutPrepareHeader(hwo, &header, sizeof(header)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, &header, sizeof(header)), MMSYSERR_NOERROR);
    clock.Advance(100);
    // No message can reach this thread, so the flag is the only sign. The 800 bytes last 50 ms,
    // which the clock has already passed.
    for (int i = 0; i < 500 && !(header.dwFlags & WHDR_DONE); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(header.dwFlags & WHDR_DONE);
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
}

// A black-box run names the sink and the source in the environment; the
// virtual devices then come first.
TEST(VirtualWaveOut, EnvironmentNamesSinkAndSource)
{
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    const WAVEFORMATEX format = AudioPcm(1, 8000, 16);
    // 100 ms of sound at 16,000 bytes a second. The bytes step by 7, so neighbours differ and a
    // shifted or lost byte shows in the comparison.
    std::vector<char> source(1600);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 7);
    {
        CWavFileWriter writer;
        ASSERT_TRUE(writer.Open(folder.Path("in.wav"), format));
        ASSERT_TRUE(writer.Write(source.data(), source.size()));
        ASSERT_TRUE(writer.Close());
    }
    // The variables are set before the refresh, which builds the device list from them. No device
    // is open here, as an open one would make the refresh fail.
    setenv("OPSDESK_AUDIO_OUT", folder.Path("out.wav").c_str(), 1);
    setenv("OPSDESK_AUDIO_IN", folder.Path("in.wav").c_str(), 1);
    ASSERT_TRUE(AudioRefreshDevices());
    WAVEOUTCAPSW outCaps;
    ASSERT_EQ(waveOutGetDevCapsW(0, &outCaps, sizeof(outCaps)), MMSYSERR_NOERROR);
    EXPECT_STREQ(outCaps.szPname, kVirtualOutputName);
    WAVEINCAPSW inCaps;
    ASSERT_EQ(waveInGetDevCapsW(WAVE_MAPPER, &inCaps, sizeof(inCaps)), MMSYSERR_NOERROR);
    EXPECT_STREQ(inCaps.szPname, kVirtualInputName);

    CAudioFakeClock clock;
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    WAVEHDR out;
    out.lpData = source.data();
    out.dwBufferLength = static_cast<DWORD>(source.size());
    ASSERT_EQ(waveOutPrepareHeader(hwo, &out, sizeof(out)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, &out, sizeof(out)), MMSYSERR_NOERROR);
    HWAVEIN hwi = nullptr;
    ASSERT_EQ(waveInOpen(&hwi, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The input needs only 800 bytes, 50 ms, so the 100 ms step below fills this buffer and also
    // plays out all 1600 bytes of the output.
    std::vector<char> recorded(800);
    WAVEHDR in;
    in.lpData = recorded.data();
    in.dwBufferLength = static_cast<DWORD>(recorded.size());
    ASSERT_EQ(waveInPrepareHeader(hwi, &in, sizeof(in)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(hwi, &in, sizeof(in)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(hwi), MMSYSERR_NOERROR);
    clock.Advance(100);
    // Each close is tried until the device has returned its header, for about 5 s at most. A
    // handle that has closed is not tried again, since a second close would replace the success
    // with an invalid-handle error.
    MMRESULT outClosed = WAVERR_STILLPLAYING;
    MMRESULT inClosed = WAVERR_STILLPLAYING;
    for (int i = 0; i < 500 && (outClosed != MMSYSERR_NOERROR || inClosed != MMSYSERR_NOERROR); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (outClosed != MMSYSERR_NOERROR)
            outClosed = waveOutClose(hwo);
        if (inClosed != MMSYSERR_NOERROR)
            inClosed = waveInClose(hwi);
    }
    ASSERT_EQ(outClosed, MMSYSERR_NOERROR);
    ASSERT_EQ(inClosed, MMSYSERR_NOERROR);
    EXPECT_EQ(in.dwBytesRecorded, 800u);
    EXPECT_EQ(memcmp(recorded.data(), source.data(), recorded.size()), 0);
    CWavFileReader reader;
    ASSERT_TRUE(reader.Open(folder.Path("out.wav")));
    // One byte more than expected, so a sink file that is too long gives a larger count instead of
    // passing.
    std::vector<char> played(source.size() + 1);
    EXPECT_EQ(reader.Read(played.data(), played.size()), source.size());
    played.resize(source.size());
    EXPECT_TRUE(played == source);
    // The variables go before the refresh, so the later tests get a device list without them.
    unsetenv("OPSDESK_AUDIO_OUT");
    unsetenv("OPSDESK_AUDIO_IN");
    EXPECT_TRUE(AudioRefreshDevices());
}
