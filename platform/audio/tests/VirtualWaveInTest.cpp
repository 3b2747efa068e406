/*
 * Records from the virtual input, fed by a WAV file or a generated tone, and checks the bytes, the
 * buffer hand-over and the refusals of the waveIn calls. The flow is to choose the source, open
 * the device, queue prepared headers, start, and advance the fake clock, which decides how much is
 * recorded. Two tests take full buffers back as messages to their own thread, so they make its
 * message queue before the open. A device closes only when no buffer is queued any more, which is
 * why a reset comes before the close.
 */
#include <gtest/gtest.h>

#include "platform/audio/WavFile.h"
#include "platform/audio/tests/AudioTestSupport.h"

namespace {

// At 44.1 kHz stereo 16-bit, 176,400 bytes a second, one buffer lasts about 23 ms and all 20
// together about 464 ms, so a 10 ms clock step cannot use up the queue.
constexpr size_t kReceiverBuffers = 20;
constexpr DWORD kReceiverBufferBytes = 4096;

// EXPECT is used here because the ASSERT macros return without a value and do not compile in a
// function that returns one.
UINT VirtualInput()
{
    const UINT uDevice = AudioFindInputDevice(kVirtualInputName);
    EXPECT_NE(uDevice, WAVE_MAPPER);
    return uDevice;
}

// Captures the byte count through the receiver's 20 buffers of 4096 bytes,
// stepping the fake clock, and gives what came.
std::vector<uint8_t> CaptureThroughBuffers(HWAVEIN hwi, CAudioFakeClock& clock, size_t wanted)
{
    // The device keeps pointers into both vectors while buffers are queued, so they get their full
    // size here and must not grow or go away before the headers are unprepared.
    std::vector<std::vector<char>> memory(kReceiverBuffers, std::vector<char>(kReceiverBufferBytes));
    std::vector<WAVEHDR> headers(kReceiverBuffers);
    for (size_t i = 0; i < kReceiverBuffers; ++i) {
        headers[i].lpData = memory[i].data();
        headers[i].dwBufferLength = kReceiverBufferBytes;
        headers[i].dwUser = i;
        EXPECT_EQ(waveInPrepareHeader(hwi, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(hwi, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(waveInStart(hwi), MMSYSERR_NOERROR);
    std::vector<uint8_t> captured;
    // One second of sound needs about 100 steps. The limit of 2000 steps, 20 s on the fake clock,
    // ends the loop if data stops coming. Whole buffers are appended, so the result may be longer
    // than wanted.
    for (int step = 0; captured.size() < wanted && step < 2000; ++step) {
        clock.Advance(10);
        for (const MSG& msg : AudioTakeMessages(20)) {
            if (msg.message != MM_WIM_DATA)
                continue;
            auto* pHeader = reinterpret_cast<WAVEHDR*>(msg.lParam);
            EXPECT_TRUE(pHeader->dwFlags & WHDR_DONE);
            // Only dwBytesRecorded bytes are valid. They are copied out before the buffer is
            // queued again, as the device may then overwrite them.
            captured.insert(captured.end(), pHeader->lpData, pHeader->lpData + pHeader->dwBytesRecorded);
            EXPECT_EQ(waveInAddBuffer(hwi, pHeader, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
    }
    // Each buffer that came back was queued again, so all 20 must return now, filled or not. Their
    // data is counted but not kept.
    EXPECT_EQ(waveInReset(hwi), MMSYSERR_NOERROR);
    size_t returned = 0;
    for (int i = 0; i < 100 && returned < kReceiverBuffers; ++i)
        for (const MSG& msg : AudioTakeMessages(20))
            returned += msg.message == MM_WIM_DATA ? 1 : 0;
    EXPECT_EQ(returned, kReceiverBuffers) << "a reset returns every queued buffer";
    // A header can be unprepared only after it has left the queue, so this follows the wait above.
    for (WAVEHDR& header : headers)
        EXPECT_EQ(waveInUnprepareHeader(hwi, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    return captured;
}

} // namespace

// A WAV source captured through 20 buffers of 4096 bytes gives its bytes
// unchanged.
TEST(Interop_sox, VirtualInputRecordsFileThroughBuffers)
{
    if (!AudioToolPresent("sox"))
        GTEST_SKIP() << "sox is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    // One second is 44,100 frames of 4 bytes, 176,400 bytes. The raw copy has no WAV header, so
    // cmp can set it against the captured bytes directly.
    ASSERT_EQ(AudioRun("sox -n -r 44100 -c 2 -b 16 -e signed '" + folder.Path("source.wav") + "' synth 1 sine 440 && sox '"
                       + folder.Path("source.wav") + "' -t raw '" + folder.Path("source.raw") + "'"),
              0);
    AudioSetVirtualSource({SVirtualAudioSource::EKind::WavFile, folder.Path("source.wav"), nullptr, {}});
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    CAudioFakeClock clock;
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEIN hwi = nullptr;
    ASSERT_EQ(waveInOpen(&hwi, VirtualInput(), &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    std::vector<uint8_t> captured = CaptureThroughBuffers(hwi, clock, 176400);
    ASSERT_GE(captured.size(), 176400u);
    // 43 full buffers hold 176,128 bytes, so the last 272 come in a 44th. Whatever follows them
    // there is cut off before the comparison.
    captured.resize(176400);
    ASSERT_TRUE(AudioWriteFile(folder.Path("captured.raw"), captured));
    EXPECT_EQ(AudioRun("cmp '" + folder.Path("source.raw") + "' '" + folder.Path("captured.raw") + "'"), 0);
    ASSERT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);
    bool bClosed = false;
    for (const MSG& msg : AudioTakeMessages(2000))
        bClosed = bClosed || msg.message == MM_WIM_CLOSE;
    EXPECT_TRUE(bClosed);
    UiDestroyThreadMessageQueue();
}

// Stop returns the partly filled buffer; an open device refuses a second
// open; close waits for the buffers.
TEST(VirtualWaveIn, StopReturnsPartialBufferAndDeviceIsExclusive)
{
    SAudioVirtualChoiceGuard guard;
    AudioSetVirtualSource({SVirtualAudioSource::EKind::Generator, "", nullptr, {{1000, 10000}}});
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    CAudioFakeClock clock;
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEIN hwi = nullptr;
    ASSERT_EQ(waveInOpen(&hwi, VirtualInput(), &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    HWAVEIN second = nullptr;
    EXPECT_EQ(waveInOpen(&second, VirtualInput(), &format, PlatformGetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_ALLOCATED);
    std::vector<char> memory(2 * kReceiverBufferBytes);
    WAVEHDR headers[2];
    for (int i = 0; i < 2; ++i) {
        headers[i].lpData = memory.data() + i * kReceiverBufferBytes;
        headers[i].dwBufferLength = kReceiverBufferBytes;
        ASSERT_EQ(waveInPrepareHeader(hwi, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(hwi, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(hwi), MMSYSERR_NOERROR);
    // 5 ms are 220.5 frames, rounded down to 220, and 220 * 4 bytes gives the 880 expected below,
    // far less than one buffer.
    clock.Advance(5);  // 220 frames
    ASSERT_EQ(waveInStop(hwi), MMSYSERR_NOERROR);
    std::vector<MSG> messages = AudioTakeMessages(2000);
    std::vector<WAVEHDR*> data;
    for (const MSG& msg : messages)
        if (msg.message == MM_WIM_DATA)
            data.push_back(reinterpret_cast<WAVEHDR*>(msg.lParam));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], &headers[0]);
    EXPECT_EQ(headers[0].dwBytesRecorded, 880u);
    // The comparison is with 880 zero bytes, so silence would fail it.
    EXPECT_NE(memcmp(headers[0].lpData, std::vector<char>(880).data(), 880), 0) << "the tone was recorded";
    EXPECT_FALSE(headers[1].dwFlags & WHDR_DONE) << "the empty buffer stays queued";
    // The second buffer is still queued, so the close is refused until the reset has given it
    // back.
    EXPECT_EQ(waveInClose(hwi), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveInReset(hwi), MMSYSERR_NOERROR);
    messages = AudioTakeMessages(2000);
    // The queue was emptied after the stop, so the single message must be the one for the second
    // buffer, which comes back with no data.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].lParam, reinterpret_cast<LPARAM>(&headers[1]));
    EXPECT_EQ(headers[1].dwBytesRecorded, 0u);
    ASSERT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);
    messages = AudioTakeMessages(2000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, MM_WIM_CLOSE);
    ASSERT_EQ(waveInOpen(&second, VirtualInput(), &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR) << "free again once closed";
    EXPECT_EQ(waveInClose(second), MMSYSERR_NOERROR);
    UiDestroyThreadMessageQueue();
}

// The source is not converted: a mono 8000 Hz file cannot be opened as 44.1 kHz stereo. The
// refused open leaves the device free, so the matching open on the same source succeeds.
TEST(VirtualWaveIn, SourceInAnotherFormatIsRefused)
{
    if (!AudioToolPresent("sox"))
        GTEST_SKIP() << "sox is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    ASSERT_EQ(AudioRun("sox -n -r 8000 -c 1 -b 16 -e signed '" + folder.Path("mono.wav") + "' synth 0.1 sine 440"), 0);
    AudioSetVirtualSource({SVirtualAudioSource::EKind::WavFile, folder.Path("mono.wav"), nullptr, {}});
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    HWAVEIN hwi = nullptr;
    EXPECT_EQ(waveInOpen(&hwi, VirtualInput(), &format, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    const WAVEFORMATEX mono = AudioPcm(1, 8000, 16);
    ASSERT_EQ(waveInOpen(&hwi, VirtualInput(), &mono, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);
}
