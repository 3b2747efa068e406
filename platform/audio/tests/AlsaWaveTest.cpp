/*
 * Runs the wave calls against ALSA PCMs that are plain files, so that what was played or recorded
 * can be compared byte for byte. Each test builds a folder, then a sox tone in it, then the
 * configuration, and only then looks its device up by name. Reports arrive on the test's own
 * message queue, which is made before the device opens and destroyed after it closes.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/audio/tests/AudioTestSupport.h"

namespace {

// ALSA through a configuration of its own: a file PCM to play into and an
// infile PCM to record from, no card needed.
class CAlsaTestConfiguration {
public:
    explicit CAlsaTestConfiguration(const CAudioTempFolder& folder) : m_folder(folder)
    {
        // The null slave stands where a card would be, while the file plugin writes or supplies
        // the bytes. The hint blocks put the two PCMs on the device list under their descriptions.
        // ALSA_CONFIG_PATH replaces the default configuration, so even the null PCM has to be
        // defined here.
        const std::string text = "pcm.corvane_test_out {\n type file\n slave.pcm null\n file \"" + folder.Path("played.raw")
            + "\"\n format raw\n hint { show on description \"Corvane Test Output\" }\n}\n"
              "pcm.corvane_test_in {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
            + folder.Path("source.raw") + "\"\n format raw\n hint { show on description \"Corvane Test Input\" }\n}\n"
              "pcm.null { type null }\n";
        AudioWriteFile(folder.Path("asound.conf"), std::vector<uint8_t>(text.begin(), text.end()));
        setenv("ALSA_CONFIG_PATH", folder.Path("asound.conf").c_str(), 1);
        // The new list can only be read once the file is written and the variable set. The refresh
        // answers false while a device is open, so a device left open by an earlier test shows up
        // here.
        EXPECT_TRUE(AudioRefreshDevices());
    }
    // The tests declare the folder first, so this runs before the folder is removed, and the list
    // is read again without the test's PCMs.
    ~CAlsaTestConfiguration()
    {
        unsetenv("ALSA_CONFIG_PATH");
        AudioRefreshDevices();
    }

private:
    const CAudioTempFolder& m_folder;
};

// Makes one second of stereo 16-bit tone: 44100 frames of 4 bytes, 176400 in all. The file is also
// the one the input PCM reads. The check is an EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value.
std::vector<uint8_t> SourceBytes(const CAudioTempFolder& folder)
{
    EXPECT_EQ(AudioRun("sox -n -r 44100 -c 2 -b 16 -e signed -t raw '" + folder.Path("source.raw") + "' synth 1 sine 440"), 0);
    return AudioReadFile(folder.Path("source.raw"));
}

} // namespace

// Playback into ALSA's file PCM writes the input unchanged, and the device
// list names the configuration's PCMs.
TEST(Interop_arecord, AlsaPlaybackIntoFilePcm)
{
    if (!AudioToolPresent("sox") || !AudioToolPresent("arecord"))
        GTEST_SKIP() << "sox or alsa-utils is not installed";
    CAudioTempFolder folder;
    const std::vector<uint8_t> input = SourceBytes(folder);
    ASSERT_EQ(input.size(), 176400u);
    CAlsaTestConfiguration configuration(folder);
    const UINT uDevice = AudioFindOutputDevice(L"Corvane Test Output");
    ASSERT_NE(uDevice, WAVE_MAPPER);
    EXPECT_NE(AudioFindOutputDevice(kVirtualOutputName), WAVE_MAPPER) << "the virtual device stays listed";
    // This PCM has no hint, so it must not be listed.
    EXPECT_EQ(AudioFindOutputDevice(L"null"), WAVE_MAPPER);

    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, uDevice, &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    // The 176400 bytes make five full buffers and a last one of 12560. Six writes over four
    // headers means that two headers are used a second time.
    constexpr DWORD kBuffer = 32768;
    WAVEHDR headers[4];
    size_t offset = 0;
    size_t outstanding = 0;
    // Sends the next piece of the input, or leaves the header idle when none is left. Clearing the
    // header wipes the flags of its last use, so it must be back and unprepared by then. A failed
    // ASSERT leaves only this lambda, and the piece is then not counted as outstanding.
    auto submit = [&](WAVEHDR* pHeader) {
        if (offset >= input.size())
            return;
        *pHeader = WAVEHDR{};
        pHeader->lpData = reinterpret_cast<char*>(const_cast<uint8_t*>(input.data()) + offset);
        pHeader->dwBufferLength = static_cast<DWORD>(std::min<size_t>(kBuffer, input.size() - offset));
        offset += pHeader->dwBufferLength;
        ASSERT_EQ(waveOutPrepareHeader(hwo, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(hwo, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ++outstanding;
    };
    for (WAVEHDR& header : headers)
        submit(&header);
    // At most 500 waits of about 20 ms, so a device that stops reporting fails the test after some
    // ten seconds instead of hanging it.
    for (int i = 0; i < 500 && outstanding > 0; ++i) {
        for (const MSG& msg : AudioTakeMessages(20)) {
            if (msg.message != MM_WOM_DONE)
                continue;
            // Counted down before the refill counts up again, so the number stays at four while
            // input remains and then falls to 0.
            --outstanding;
            auto* pHeader = reinterpret_cast<WAVEHDR*>(msg.lParam);
            ASSERT_EQ(waveOutUnprepareHeader(hwo, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            submit(pHeader);
        }
    }
    ASSERT_EQ(outstanding, 0u);
    uint64_t position = 0;
    ASSERT_EQ(waveOutGetPositionBytes64(hwo, &position), MMSYSERR_NOERROR);
    // With every header back, the position must equal the whole input, 176400 bytes.
    EXPECT_EQ(position, input.size());
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    bool bClosed = false;
    for (const MSG& msg : AudioTakeMessages(2000))
        bClosed = bClosed || msg.message == MM_WOM_CLOSE;
    EXPECT_TRUE(bClosed);
    // Compared after the close, when the device has ended and written what it had.
    EXPECT_EQ(AudioRun("cmp '" + folder.Path("source.raw") + "' '" + folder.Path("played.raw") + "'"), 0);
    UiDestroyThreadMessageQueue();
}

// A capture from the infile PCM gives what arecord captures from the same
// configuration.
TEST(Interop_arecord, AlsaCaptureFromInfilePcmMatchesArecord)
{
    if (!AudioToolPresent("sox") || !AudioToolPresent("arecord"))
        GTEST_SKIP() << "sox or alsa-utils is not installed";
    CAudioTempFolder folder;
    SourceBytes(folder);
    CAlsaTestConfiguration configuration(folder);
    // arecord runs as a child process and inherits ALSA_CONFIG_PATH, so it sees the same PCM. It
    // takes 22050 frames of 4 bytes, which is 88200 bytes.
    ASSERT_EQ(AudioRun("arecord -q -D corvane_test_in -f S16_LE -r 44100 -c 2 -t raw -s 22050 '" + folder.Path("arecord.raw") + "'"), 0);
    const std::vector<uint8_t> expected = AudioReadFile(folder.Path("arecord.raw"));
    ASSERT_EQ(expected.size(), 88200u);

    const UINT uDevice = AudioFindInputDevice(L"Corvane Test Input");
    ASSERT_NE(uDevice, WAVE_MAPPER);
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEIN hwi = nullptr;
    ASSERT_EQ(waveInOpen(&hwi, uDevice, &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    // Twenty buffers hold 81920 bytes, less than the 88200 wanted, so the test passes only if
    // returned buffers can be added again. Neither vector may grow from here on, as the device
    // holds addresses into both.
    std::vector<std::vector<char>> memory(20, std::vector<char>(4096));
    std::vector<WAVEHDR> headers(20);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i].lpData = memory[i].data();
        headers[i].dwBufferLength = 4096;
        ASSERT_EQ(waveInPrepareHeader(hwi, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(hwi, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // Started with the buffers already queued, so the first frames have somewhere to go.
    ASSERT_EQ(waveInStart(hwi), MMSYSERR_NOERROR);
    std::vector<uint8_t> captured;
    for (int i = 0; i < 500 && captured.size() < expected.size(); ++i) {
        for (const MSG& msg : AudioTakeMessages(20)) {
            if (msg.message != MM_WIM_DATA)
                continue;
            auto* pHeader = reinterpret_cast<WAVEHDR*>(msg.lParam);
            captured.insert(captured.end(), pHeader->lpData, pHeader->lpData + pHeader->dwBytesRecorded);
            // A buffer goes back, still prepared, only while bytes are missing; after that it
            // stays with the test.
            if (captured.size() < expected.size()) {
                ASSERT_EQ(waveInAddBuffer(hwi, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            }
        }
    }
    // Takes back the buffers still queued, which has to happen before they are unprepared and the
    // device closed.
    ASSERT_EQ(waveInReset(hwi), MMSYSERR_NOERROR);
    AudioTakeMessages(100);
    for (WAVEHDR& header : headers)
        ASSERT_EQ(waveInUnprepareHeader(hwi, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);
    ASSERT_GE(captured.size(), expected.size());
    // Capture ends on a whole buffer: 22 full ones give 90112 bytes, so the surplus is cut before
    // comparing.
    captured.resize(expected.size());
    EXPECT_TRUE(captured == expected);
    AudioTakeMessages(100);
    UiDestroyThreadMessageQueue();
}

// While paused nothing reaches the device; a reset returns the waiting
// headers, each once, and the device then closes.
TEST(Interop_arecord, AlsaPausedHeadersComeBackOnReset)
{
    if (!AudioToolPresent("sox") || !AudioToolPresent("arecord"))
        GTEST_SKIP() << "sox or alsa-utils is not installed";
    CAudioTempFolder folder;
    const std::vector<uint8_t> input = SourceBytes(folder);
    CAlsaTestConfiguration configuration(folder);
    const UINT uDevice = AudioFindOutputDevice(L"Corvane Test Output");
    ASSERT_NE(uDevice, WAVE_MAPPER);
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, uDevice, &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    // Paused before the first write, so that no byte can slip through.
    ASSERT_EQ(waveOutPause(hwo), MMSYSERR_NOERROR);
    WAVEHDR headers[2];
    for (int i = 0; i < 2; ++i) {
        headers[i].lpData = reinterpret_cast<char*>(const_cast<uint8_t*>(input.data())) + i * 4096;
        headers[i].dwBufferLength = 4096;
        ASSERT_EQ(waveOutPrepareHeader(hwo, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(hwo, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    int done = 0;
    for (const MSG& msg : AudioTakeMessages(200))
        done += msg.message == MM_WOM_DONE ? 1 : 0;
    EXPECT_EQ(done, 0) << "a paused device takes nothing";
    // A refused close must leave the device open, as the reset below still uses the handle.
    EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
    // Counts reports by header address: two keys show that both headers came back, and a count of
    // 1 that neither was reported twice.
    std::map<LPARAM, int> returned;
    for (int i = 0; i < 50 && returned.size() < 2; ++i)
        for (const MSG& msg : AudioTakeMessages(20))
            if (msg.message == MM_WOM_DONE)
                ++returned[msg.lParam];
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[reinterpret_cast<LPARAM>(&headers[0])], 1);
    EXPECT_EQ(returned[reinterpret_cast<LPARAM>(&headers[1])], 1);
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    EXPECT_TRUE(AudioReadFile(folder.Path("played.raw")).empty());
    AudioTakeMessages(100);
    UiDestroyThreadMessageQueue();
}
