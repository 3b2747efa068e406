/*
 * Plays a generated three-second AAC tone through the live player with the real decoder module,
 * and checks the PCM that reaches the sink against ffmpeg's own decoding. The factory wraps each
 * decoder it makes, and that wrapper in turn wraps the player's output, so decoded bytes are
 * counted on their way to the player. The test paces itself by those shared counts: it sends
 * frames while the player's lead is short, and moves a fake clock on only when decoded data is
 * there to be played. Afterwards it drains the sink, clears the source and compares sample by
 * sample.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "console/live/AudioStreamPlayer.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/ListenTestSupport.h"
#include "core/io/MediaPlayerExports.h"
#include "platform/audio/AudioSupport.h"
#include "platform/ui/Module.h"

namespace {

struct SListenCounts {
    std::atomic<int64_t> llOffered{0};
    std::atomic<int64_t> llTaken{0};
};

// Passes the decoder's PCM on to the player and counts it.
class CListenCountingOutput : public IStreamWriter {
public:
    CListenCountingOutput(IStreamWriter* pTarget, std::shared_ptr<SListenCounts> pCounts) : m_pTarget(pTarget), m_pCounts(std::move(pCounts)) {}
    int Write(const void* pData, int iLength) override
    {
        const int iTaken = m_pTarget->Write(pData, iLength);
        // Taken goes up before offered, and both only after the write has returned. A reader that
        // sees bytes in the offered count therefore knows that the player has had them and that
        // the taken count is up to date for them.
        m_pCounts->llTaken += iTaken;
        m_pCounts->llOffered += iLength;
        return iTaken;
    }
    void EndOfStream() override { m_pTarget->EndOfStream(); }

private:
    CStickyPtr<IStreamWriter> m_pTarget;
    std::shared_ptr<SListenCounts> m_pCounts;
};

// The plug-in's decoder, with its output counted.
class CListenCountingDecoder : public IAudioDecoder {
public:
    CListenCountingDecoder(IAudioDecoder* pDecoder, std::shared_ptr<SListenCounts> pCounts) : m_pDecoder(pDecoder), m_pCounts(std::move(pCounts)) {}
    int Write(const void* pData, int iLength) override { return m_pDecoder->Write(pData, iLength); }
    void EndOfStream() override { m_pDecoder->EndOfStream(); }
    void SetOutput(IStreamWriter* pOutput) override
    {
        // Null clears the output and must go on as null: a wrapper around it would call through a
        // null target at the first write.
        if (pOutput == nullptr) {
            m_pDecoder->SetOutput(nullptr);
            return;
        }
        // Each output gets a wrapper of its own, but all of them add to the same counts, so the
        // totals run on when the output is replaced.
        CStickyPtr<IStreamWriter> pCounting(new AutoDeleteThreadObjectImpl<CListenCountingOutput>(pOutput, m_pCounts));
        m_pDecoder->SetOutput(pCounting.Get());
    }
    void SetAttributesHandler(IAudioAttributesHandler* pHandler) override { m_pDecoder->SetAttributesHandler(pHandler); }
    void NoOperation() override { m_pDecoder->NoOperation(); }
    void SetLogger(ITextLogger* pLogger) override { m_pDecoder->SetLogger(pLogger); }

private:
    CStickyPtr<IAudioDecoder> m_pDecoder;
    std::shared_ptr<SListenCounts> m_pCounts;
};

// Loads mediadeck.mpl and makes its decoders, as the main frame does.
class CListenMediaDeckFactory : public IAudioDecoderFactory {
public:
    bool Load(std::string* pError)
    {
        // The module stays loaded: decoder threads may still be leaving it.
        m_hModule = LoadLibrary(MEDIADECK_MODULE_PATH, pError);
        if (m_hModule != nullptr)
            m_pfnCreate = reinterpret_cast<PFN_CreateAudioDecoder>(GetProcAddress(m_hModule, "CreateAudioDecoder"));
        // False covers a module that did not load as well as one without the export. Only
        // LoadLibrary is given pError, so in the second case no text is added here.
        return m_pfnCreate != nullptr;
    }
    IAudioDecoder* CreateDecoder(const char* szFormatName) override
    {
        // Load must have succeeded first, since the pointer is null until then.
        IAudioDecoder* pDecoder = m_pfnCreate(szFormatName);
        if (pDecoder == nullptr)
            return nullptr;
        return new AutoDeleteThreadObjectImpl<CListenCountingDecoder>(pDecoder, pCounts);
    }

    std::shared_ptr<SListenCounts> pCounts = std::make_shared<SListenCounts>();

private:
    HMODULE m_hModule = nullptr;
    PFN_CreateAudioDecoder m_pfnCreate = nullptr;
};

// The frames of an ADTS stream, cut at their headers.
std::vector<std::vector<uint8_t>> ListenSplitAdts(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t offset = 0;
    while (offset + 7 <= stream.size() && stream[offset] == 0xFF && (stream[offset + 1] & 0xF0) == 0xF0) {
        // The frame length is 13 bits spread over three header bytes: the low 2 of byte 3, all of
        // byte 4 and the high 3 of byte 5. Bytes 0x50 0x2E 0x7F give 0 + 46 * 8 + 3 = 371.
        const size_t length = (static_cast<size_t>(stream[offset + 3] & 0x03) << 11) | (static_cast<size_t>(stream[offset + 4]) << 3)
                              | (stream[offset + 5] >> 5);
        // The length includes the 7 header bytes, so anything smaller is invalid, and a 0 would
        // keep the loop at the same offset for ever. A frame that runs past the end is left out,
        // which the check after the loop then reports.
        if (length < 7 || offset + length > stream.size())
            break;
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(offset), stream.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    EXPECT_EQ(offset, stream.size()) << "the stream is not whole ADTS frames";
    return frames;
}

} // namespace

// A device's AAC through the frame assembler, the stream buffer, MediaDeck's
// decoder and the player: after one buffer of silence the sink holds what
// ffmpeg decodes from the same stream, within 1 LSB.
TEST(Interop_ffmpeg, ListenPathPlaysWhatFfmpegDecodes)
{
    if (!AudioToolPresent("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    ASSERT_EQ(AudioRun("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100 -t 3 -ac 2 -c:a aac -f adts '"
                       + folder.Path("x.aac") + "'"),
              0);
    ASSERT_EQ(AudioRun("ffmpeg -v error -y -i '" + folder.Path("x.aac") + "' -f s16le '" + folder.Path("ref.raw") + "'"), 0);
    const std::vector<std::vector<uint8_t>> frames = ListenSplitAdts(AudioReadFile(folder.Path("x.aac")));
    const std::vector<uint8_t> reference = AudioReadFile(folder.Path("ref.raw"));
    // Three seconds at 1024 samples a frame make about 130 frames, and as 16-bit stereo 529200
    // bytes, so both limits leave room for the encoder's padding.
    ASSERT_GT(frames.size(), 100u);
    ASSERT_GT(reference.size(), 400000u);

    CListenMediaDeckFactory factory;
    std::string error;
    ASSERT_TRUE(factory.Load(&error)) << error;
    auto pSink = std::make_shared<CAudioMemory>();
    AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pSink});
    CAudioFakeClock clock;
    const uint64_t qwStart = clock.NowMilliseconds();
    const WAVEFORMATEX format = AudioPcm(2, 44100, 16);
    // One buffer in bytes, about 186 ms at 176400 bytes a second. The sink starts with this much
    // silence, so decoded byte n is expected at B + n.
    const int64_t B = 32768;
    CAudioStreamPlayer player(LiveVirtualOutput(), &factory);
    // Device 3 and channel 1 are the ids that send() puts into its packets.
    player.SetSource(3, 1, true);

    // Packets go out at the pace the clock plays them, so the player's
    // lead stays between one and 1.75 buffers: never late, and never more
    // than the ring holds while a played buffer waits to be given back.
    uint32_t dwSequence = 1;
    size_t next = 0;
    int64_t llSent = 0;
    const auto send = [&](const std::vector<uint8_t>& frame) {
        SMediaPacket packet;
        packet.dwDeviceID = 3;
        packet.iMediaType = 2;
        packet.dwChannelIndex = 1;
        // Frames 2, 6, 10 and so on go in pieces, the others whole, so both ways through the
        // assembler are used. A frame of 371 bytes is cut at 123 and 247, into 123, 124 and 124
        // bytes.
        if (next % 4 == 2) {
            // Three fragments.
            const size_t cut[4] = {0, frame.size() / 3, 2 * frame.size() / 3, frame.size()};
            const uint32_t flags[3] = {MEDIA_FLAG_FIRST_FRAGMENT, 0, MEDIA_FLAG_LAST_FRAGMENT};
            for (int i = 0; i < 3; ++i) {
                // The index counts packets, not frames: frames 0 and 1 take 1 and 2, the fragments
                // of frame 2 take 3 to 5, and frame 3 takes 6.
                packet.dwPacketIndex = dwSequence++;
                packet.dwFlags = flags[i];
                packet.pPayload = frame.data() + cut[i];
                packet.iPayloadLength = static_cast<int>(cut[i + 1] - cut[i]);
                EXPECT_EQ(player.HandleMediaPacket(packet), 0) << "frame " << next << " fragment " << i;
            }
        } else {
            packet.dwPacketIndex = dwSequence++;
            packet.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
            packet.pPayload = frame.data();
            packet.iPayloadLength = static_cast<int>(frame.size());
            EXPECT_EQ(player.HandleMediaPacket(packet), 0) << "frame " << next;
        }
        // What the frame should decode to: 1024 samples of 2 channels and 2 bytes. It is added at
        // sending, so llSent runs ahead of the decoder's real output.
        llSent += 1024 * 4;
    };
    const auto played = [&] { return static_cast<int64_t>(AudioBytesInMilliseconds(format, clock.NowMilliseconds() - qwStart)); };
    // The device has given back every buffer it has played (it looks at
    // the clock now and then, and sinks whole buffers), so the player can
    // hand them in again.
    const auto caughtUp = [&] { return static_cast<int64_t>(pSink->Size()) >= played() / B * B; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (next < frames.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "decoded " << factory.pCounts->llOffered.load() << " of " << llSent;
        // The limit is 57344 bytes. With the clock still at its start, six frames (24576 bytes) go
        // out, and the seventh has to wait until some time has been played.
        if (B + llSent - played() < 7 * B / 4) {
            send(frames[next]);
            ++next;
        } else if (B + factory.pCounts->llOffered.load() - played() > B && caughtUp()) {
            // Reached only while more has been decoded than played, so time cannot overtake a slow
            // decoder and put silence into the middle of the sink.
            clock.Advance(10);
        } else {
            // Real time passes here for the other threads while the fake clock stands still.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The decoder may keep the last frames until the stream ends.
    LiveWaitFor([&] { return factory.pCounts->llOffered.load() >= llSent - 2 * 4096; });
    // From here on the measured count is used and not llSent, so frames the decoder still keeps
    // are not expected in the sink.
    const int64_t llDecoded = factory.pCounts->llOffered.load();
    for (int step = 0; step < 5000 && static_cast<int64_t>(pSink->Size()) < B + llDecoded; ++step) {
        clock.Advance(10);
        // The sink grows by whole buffers, so many 10 ms steps add nothing and the short wait
        // simply runs out. The outer loop ends after 5000 steps even if the sink never fills.
        const size_t before = pSink->Size();
        LiveWaitFor([&] { return pSink->Size() > before; }, 20);
    }
    player.ClearSource();
    EXPECT_EQ(factory.pCounts->llTaken.load(), factory.pCounts->llOffered.load()) << "the player dropped data";

    const std::vector<uint8_t> sink = pSink->Bytes();
    // This has to stop the test on failure, because the comparison below reads the sink up to B +
    // llDecoded.
    ASSERT_GE(static_cast<int64_t>(sink.size()), B + llDecoded);
    EXPECT_EQ(std::count(sink.begin(), sink.begin() + B, 0), B);
    // Rounded down to whole stereo samples of 4 bytes, so 4099 becomes 4096.
    const size_t compared = std::min<size_t>(static_cast<size_t>(llDecoded), reference.size()) & ~size_t{3};
    EXPECT_GE(compared + 3 * 4096, reference.size());
    size_t mismatches = 0;
    int iWorst = 0;
    for (size_t i = 0; i + 1 < compared; i += 2) {
        int16_t played16 = 0;
        int16_t expected16 = 0;
        memcpy(&played16, sink.data() + B + i, 2);
        memcpy(&expected16, reference.data() + i, 2);
        // The subtraction is done in int, so even -32768 against 32767 gives 65535 without
        // overflow.
        const int iDifference = std::abs(played16 - expected16);
        iWorst = std::max(iWorst, iDifference);
        if (iDifference > 1)
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << "largest difference " << iWorst;
}
