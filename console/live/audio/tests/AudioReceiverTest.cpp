#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "console/live/audio/AudioReceiver.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "platform/audio/WavFile.h"

namespace {

// Captures from the virtual input on the fake clock.
class AudioReceiverTest : public ::testing::Test {
protected:
    // Moves the clock in small steps until the writer holds the bytes.
    bool CaptureUntil(const std::function<bool()>& done, uint64_t qwStepMilliseconds = 20)
    {
        for (int step = 0; step < 3000 && !done(); ++step) {
            m_clock.Advance(qwStepMilliseconds);
            LiveWaitFor(done, 10);
        }
        return done();
    }

    SAudioVirtualChoiceGuard m_guard;
    CAudioFakeClock m_clock;
    CLiveCollectingWriter m_output;
};

// Records the writes and the gate's calls in the order they come.
class CLiveGateLog : public IStreamWriter, public IEmptyInputListener {
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int Write(const void* pData, int iLength) override
    {
        int16_t sample = 0;
        if (iLength >= 2)
            memcpy(&sample, pData, sizeof(sample));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::to_string(sample));
        return iLength;
    }
    void EndOfStream() override {}
    void HandleEmptyInput() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("gate");
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Holds the receiver's thread in its writes until the test lets it go.
class CLiveGatedWriter : public IStreamWriter {
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int Write(const void*, int iLength) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bEntered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_bOpen; });
        return iLength;
    }
    void EndOfStream() override {}
    bool Entered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bEntered;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bEntered = false;
    bool m_bOpen = false;
};

} // namespace

// A WAV source goes through the 20 rotating buffers to the output unchanged;
// StopRecording and Stop end the output's stream and free the receiver.
TEST_F(AudioReceiverTest, CapturesAWavSourceUnchangedAndEndsTheOutput)
{
    CAudioTempFolder folder;
    const WAVEFORMATEX format = AudioPcm(1, 8000, 16);
    std::vector<uint8_t> source(6 * CAudioReceiver::kBufferCount * 4096 / 5);  // more than the 20 buffers hold
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    {
        CWavFileWriter writer;
        ASSERT_TRUE(writer.Open(folder.Path("source.wav"), format));
        ASSERT_TRUE(writer.Write(source.data(), source.size()));
        ASSERT_TRUE(writer.Close());
    }
    AudioSetVirtualSource({SVirtualAudioSource::EKind::WavFile, folder.Path("source.wav"), nullptr, {}});

    CAudioReceiver* pReceiver = new CAudioReceiver();
    pReceiver->SetOutput(&m_output);
    ASSERT_TRUE(pReceiver->Open(LiveVirtualInput(), 1, 2, 8000));
    ASSERT_TRUE(pReceiver->Start());
    ASSERT_TRUE(CaptureUntil([&] { return m_output.Size() >= source.size(); }));
    pReceiver->StopRecording();
    pReceiver->Stop();
    ASSERT_TRUE(LiveWaitFor([&] { return m_output.Ended(); }));
    EXPECT_TRUE(LiveWaitFor([&] { return m_output.References() == 0; }));

    const std::vector<uint8_t> captured = m_output.Bytes();
    ASSERT_GE(captured.size(), source.size());
    EXPECT_EQ(std::vector<uint8_t>(captured.begin(), captured.begin() + source.size()), source);
    const std::vector<int> writes = m_output.Writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end() - 1, 4096), static_cast<std::ptrdiff_t>(writes.size() - 1));
}

TEST_F(AudioReceiverTest, BufferSizeOutOfRangeMeansAutomatic)
{
    const struct {
        int iSet;
        int iWritten;
    } cases[] = {{5000, 4096}, {0, 4096}, {-1, 4096}, {1000, 1000}, {4096, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iSet);
        CLiveCollectingWriter output;
        CAudioReceiver* pReceiver = new CAudioReceiver();
        pReceiver->SetBufferSize(c.iSet);
        pReceiver->SetOutput(&output);
        ASSERT_TRUE(pReceiver->Open(LiveVirtualInput(), 1, 2, 8000));
        ASSERT_TRUE(pReceiver->Start());
        EXPECT_TRUE(CaptureUntil([&] { return output.Writes().size() >= 2; }));
        pReceiver->Stop();
        ASSERT_TRUE(LiveWaitFor([&] { return output.References() == 0; }));
        EXPECT_EQ(output.Writes().front(), c.iWritten);
    }
}

// Threshold 100 on the mean magnitude: two quiet buffers still pass, the
// third and later ones call the listener, and one loud buffer restarts the
// count. Full-scale negative samples are as loud as positive ones.
TEST_F(AudioReceiverTest, VoiceGateHoldsBackFromTheThirdQuietBuffer)
{
    const struct {
        int16_t value;
        const char* szOutcome;
    } buffers[] = {
        {0, "0"}, {-100, "-100"}, {100, "gate"}, {0, "gate"}, {101, "101"}, {0, "0"}, {-7, "-7"}, {0, "gate"},
        {-32768, "-32768"}, {32767, "32767"}, {0, "0"}, {0, "0"}, {0, "gate"}, {-101, "-101"},
    };
    std::vector<uint8_t> source;
    for (const auto& buffer : buffers) {
        for (int i = 0; i < 2048; ++i) {
            // Alternating signs keep the magnitude and test it, not the sign.
            const int16_t sample = (i % 2 == 0 || buffer.value == -32768) ? buffer.value : static_cast<int16_t>(-buffer.value);
            source.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) & 0xFF));
            source.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
        }
    }
    auto pMemory = std::make_shared<CAudioMemory>();
    pMemory->Assign(source);
    AudioSetVirtualSource({SVirtualAudioSource::EKind::Memory, "", pMemory, {}});

    CLiveGateLog log;
    CAudioReceiver* pReceiver = new CAudioReceiver();
    pReceiver->SetOutput(&log);
    pReceiver->SetEmptyInputListener(&log);
    pReceiver->SetVoiceGate(true);
    pReceiver->SetSilenceThreshold(100);
    ASSERT_TRUE(pReceiver->Open(LiveVirtualInput(), 1, 2, 8000));
    ASSERT_TRUE(pReceiver->Start());
    const size_t count = std::size(buffers);
    EXPECT_TRUE(CaptureUntil([&] { return log.Events().size() >= count; }, 50));
    pReceiver->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> events = log.Events();
    ASSERT_GE(events.size(), count);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(events[i], buffers[i].szOutcome) << "buffer " << i;
}

// The device is still held by a receiver that is stopping: the second one
// waits for it and opens on its second attempt. A device held elsewhere
// cannot be freed, and Open fails.
TEST_F(AudioReceiverTest, OpensOnTheSecondAttemptOnceAStoppingReceiverLetsGo)
{
    CLiveGatedWriter gated;
    CAudioReceiver* pFirst = new CAudioReceiver();
    pFirst->SetOutput(&gated);
    ASSERT_TRUE(pFirst->Open(LiveVirtualInput(), 1, 2, 8000));
    ASSERT_TRUE(pFirst->Start());
    ASSERT_TRUE(CaptureUntil([&] { return gated.Entered(); }, 300));
    // Its thread is held in the output: the device stays open for now.
    pFirst->Stop();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gated.Open();
    });
    CLiveCollectingWriter output;
    CAudioReceiver* pSecond = new CAudioReceiver();
    pSecond->SetOutput(&output);
    EXPECT_TRUE(pSecond->Open(LiveVirtualInput(), 1, 2, 8000));
    release.join();
    pSecond->Stop();
    ASSERT_TRUE(LiveWaitFor([&] { return output.References() == 0; }));

    const WAVEFORMATEX format = AudioPcm(1, 8000, 16);
    HWAVEIN hwi = nullptr;
    // The second receiver closes its device on its thread, after its output.
    ASSERT_TRUE(LiveWaitFor([&] { return waveInOpen(&hwi, LiveVirtualInput(), &format, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR; }));
    CAudioReceiver* pThird = new CAudioReceiver();
    EXPECT_FALSE(pThird->Open(LiveVirtualInput(), 1, 2, 8000));
    pThird->Stop();
    EXPECT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);
}
