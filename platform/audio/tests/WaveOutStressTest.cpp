#include <gtest/gtest.h>

#include "platform/Thread.h"
#include "platform/audio/tests/AudioTestSupport.h"

namespace {

constexpr int kStressRounds = 1000;
constexpr size_t kStressHeaders = 4;

// The console player's three threads in small: the callback thread takes
// each header back and resubmits it while the resubmit flag is set; a
// writer queues the first ones; the owner resets and closes while it plays.
struct SStressRound {
    HWAVEOUT hwo = nullptr;
    std::atomic<bool> bResubmit{true};
    std::atomic<int> returned{0};
    std::atomic<int> written{0};
    std::atomic<bool> bClosed{false};
    std::vector<std::vector<char>> memory = std::vector<std::vector<char>>(kStressHeaders, std::vector<char>(64));
    std::vector<WAVEHDR> headers = std::vector<WAVEHDR>(kStressHeaders);
};

int StressCallbackThread(void* pArgument)
{
    auto* pRound = static_cast<SStressRound*>(pArgument);
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0)) {
        if (msg.message == MM_WOM_CLOSE) {
            pRound->bClosed = true;
        } else if (msg.message == MM_WOM_DONE) {
            auto* pHeader = reinterpret_cast<WAVEHDR*>(msg.lParam);
            EXPECT_TRUE(pHeader->dwFlags & WHDR_DONE);
            pRound->returned.fetch_add(1);
            if (pRound->bResubmit && waveOutWrite(pRound->hwo, pHeader, sizeof(WAVEHDR)) == MMSYSERR_NOERROR)
                pRound->written.fetch_add(1);
        }
    }
    return 0;
}

} // namespace

TEST(WaveOutStress, WriterCallbackThreadAndOwnerClosingWhilePlaying)
{
    SAudioVirtualChoiceGuard guard;
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    ASSERT_NE(uDevice, WAVE_MAPPER);
    const WAVEFORMATEX format = AudioPcm(1, 8000, 16);  // 64 bytes play in 4 ms
    for (int round = 0; round < kStressRounds; ++round) {
        auto pRound = std::make_unique<SStressRound>();
        SPlatformThreadHandle callback;
        ASSERT_EQ(UiStartMessageThread(0, &StressCallbackThread, pRound.get(), &callback), 0);
        ASSERT_EQ(waveOutOpen(&pRound->hwo, uDevice, &format, callback.dwThreadID, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        for (WAVEHDR& header : pRound->headers) {
            header.lpData = pRound->memory[&header - pRound->headers.data()].data();
            header.dwBufferLength = 64;
            ASSERT_EQ(waveOutPrepareHeader(pRound->hwo, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        std::thread writer([&] {
            for (WAVEHDR& header : pRound->headers)
                if (waveOutWrite(pRound->hwo, &header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR)
                    pRound->written.fetch_add(1);
        });
        if (round % 3 != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 1000));
        // The owner's close: no more resubmits, a reset, a wait for every
        // header, then the close.
        pRound->bResubmit = false;
        writer.join();
        ASSERT_EQ(waveOutReset(pRound->hwo), MMSYSERR_NOERROR);
        for (int i = 0; i < 1000 && pRound->returned.load() < pRound->written.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A resubmit that raced with the flag may still be queued.
        MMRESULT closed = waveOutClose(pRound->hwo);
        for (int i = 0; i < 100 && closed == WAVERR_STILLPLAYING; ++i) {
            waveOutReset(pRound->hwo);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            closed = waveOutClose(pRound->hwo);
        }
        ASSERT_EQ(closed, MMSYSERR_NOERROR) << "round " << round;
        for (int i = 0; i < 1000 && !pRound->bClosed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(pRound->bClosed);
        ASSERT_TRUE(PostThreadMessage(callback.dwThreadID, WM_QUIT, 0, 0));
        ASSERT_TRUE(PlatformJoinThread(&callback, nullptr));
        EXPECT_EQ(pRound->returned.load(), pRound->written.load()) << "every header came back exactly once";
        for (const WAVEHDR& header : pRound->headers)
            EXPECT_FALSE(header.dwFlags & WHDR_INQUEUE);
        // The headers are freed here; ASan sees any later use.
    }
}
