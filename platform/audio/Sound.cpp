/*
 * Plays sounds to the end on the chosen wave output, while the caller waits. The entry points
 * Beep, PlaySoundW and AudioPlaySoundFile each wrap their source in a SoundProducer and hand it to
 * PlayThroughOutput, which copies its bytes through a ring of prepared headers. The device reports
 * finished buffers to SoundCallback, which counts them in an SSoundDone on the player's stack;
 * that count tells the player when a slot may be refilled and when everything has come back.
 * Compressed files go through CSoundFileDecoder, which must be opened before its format or samples
 * are asked for.
 */
#include "platform/audio/Sound.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/audio/AudioSupport.h"
#include "platform/audio/WaveApi.h"
#include "platform/audio/WaveDevice.h"
#include "platform/audio/WavFile.h"

namespace {

// Four buffers of 100 ms keep up to 400 ms queued, which is the time a slow producer has before
// the output runs dry.
constexpr size_t kSoundBufferCount = 4;
constexpr uint32_t kSoundBufferMilliseconds = 100;

// Fills up to the length with whole frames; 0 at the end.
using SoundProducer = std::function<size_t(uint8_t* pData, size_t length)>;

// Lives on the stack of PlayThroughOutput and is reached from the callback by address, so that
// function must not return while buffers are still out.
struct SSoundDone {
    CPlatformMutex mutex;
    CPlatformCondition condition;
    size_t returned = 0;
};

void SoundCallback(void*, UINT uMsg, uintptr_t dwInstance, uintptr_t, uintptr_t)
{
    // Opening and closing the device report here too; counting them would make a buffer seem free
    // too early.
    if (uMsg != WOM_DONE)
        return;
    auto* pDone = reinterpret_cast<SSoundDone*>(dwInstance);
    CAudioLock lock(pDone->mutex);
    ++pDone->returned;
    // The count changes under the mutex the player holds while testing it, so a return cannot slip
    // in between its test and its wait.
    pDone->condition.Broadcast();
}

// Plays what the producer gives through four rotating buffers and returns
// once the last has played.
bool PlayThroughOutput(const WAVEFORMATEX& format, const SoundProducer& produce)
{
    SSoundDone done;
    HWAVEOUT hwo = nullptr;
    if (waveOutOpen(&hwo, AudioOutputDevice(), &format, reinterpret_cast<uintptr_t>(&SoundCallback),
                    reinterpret_cast<uintptr_t>(&done), CALLBACK_FUNCTION)
        != MMSYSERR_NOERROR)
        return false;
    // At 44100 Hz, 16-bit mono this is 4410 frames or 8820 bytes. Below 10 Hz the 100 ms hold no
    // whole frame, so one frame is the least.
    const size_t bufferBytes = std::max<size_t>(AudioBytesInMilliseconds(format, kSoundBufferMilliseconds), format.nBlockAlign);
    std::vector<std::vector<uint8_t>> memory(kSoundBufferCount, std::vector<uint8_t>(bufferBytes));
    std::vector<WAVEHDR> headers(kSoundBufferCount);
    size_t written = 0;
    bool bOk = true;
    bool bEnd = false;
    while (!bEnd) {
        {
            // A buffer is free once its predecessor four writes back has come back.
            CAudioLock lock(done.mutex);
            // With written at 4 and returned at 0, 0 + 4 <= 4 waits; one return makes it 5 and
            // slot 0 may be used again. This counts on buffers coming back in the order they were
            // written.
            while (written >= kSoundBufferCount && done.returned + kSoundBufferCount <= written)
                done.condition.WaitUntil(done.mutex, SPlatformDeadline::AfterMilliseconds(kPlatformInfinite));
        }
        WAVEHDR& header = headers[written % kSoundBufferCount];
        // Must come before the header is overwritten below, since that wipes the prepared flag. In
        // the first round the flag is clear and nothing is done.
        if (header.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(hwo, &header, sizeof(header));
        const size_t length = produce(memory[written % kSoundBufferCount].data(), bufferBytes);
        if (length == 0)
            break;
        header = WAVEHDR{};
        header.lpData = reinterpret_cast<char*>(memory[written % kSoundBufferCount].data());
        header.dwBufferLength = static_cast<DWORD>(length);
        // A header that fails here is not counted in written, so the final wait does not expect it
        // back. If it was prepared but not written, the loop at the end unprepares it.
        if (waveOutPrepareHeader(hwo, &header, sizeof(header)) != MMSYSERR_NOERROR
            || waveOutWrite(hwo, &header, sizeof(header)) != MMSYSERR_NOERROR) {
            bOk = false;
            break;
        }
        ++written;
        // A short buffer marks the end, so a producer must fill the whole length until its data
        // runs out.
        bEnd = length < bufferBytes;
    }
    // After a failure the reset returns the queued buffers at once, so the wait below ends without
    // playing them out.
    if (!bOk)
        waveOutReset(hwo);
    {
        // The device still reads the memory and headers of queued buffers, and the callback still
        // writes to done, so each written buffer must be back before these locals go away and
        // before the close.
        CAudioLock lock(done.mutex);
        while (done.returned < written)
            done.condition.WaitUntil(done.mutex, SPlatformDeadline::AfterMilliseconds(kPlatformInfinite));
    }
    for (WAVEHDR& header : headers)
        if (header.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(hwo, &header, sizeof(header));
    return waveOutClose(hwo) == MMSYSERR_NOERROR && bOk;
}

// Derives the two dependent fields: 2 channels of 16 bits give a block of 4 bytes, and at 44100 Hz
// 176400 bytes per second.
WAVEFORMATEX PcmFormat(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// Encodes each wchar_t as one code point, so surrogate pairs are not joined. U+00E9 takes the
// two-byte branch and becomes C3 A9.
std::string Utf8Path(const std::wstring& path)
{
    std::string text;
    for (wchar_t wc : path) {
        const auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

bool EndsWithWav(const std::wstring& name)
{
    // A name of four characters or fewer has nothing before the extension and does not count.
    if (name.size() <= 4)
        return false;
    std::wstring tail = name.substr(name.size() - 4);
    for (wchar_t& c : tail)
        c = static_cast<wchar_t>(std::towlower(c));
    return tail == L".wav";
}

// FFmpeg's decoder behind a producer of interleaved 16-bit samples.
class CSoundFileDecoder {
public:
    // FFmpeg's free functions accept null pointers, so this also cleans up after an Open that
    // stopped halfway.
    ~CSoundFileDecoder()
    {
        swr_free(&m_pResampler);
        av_frame_free(&m_pFrame);
        av_packet_free(&m_pPacket);
        avcodec_free_context(&m_pCodec);
        avformat_close_input(&m_pInput);
    }

    // Builds the chain of input, stream, decoder and resampler in the order they depend on each
    // other. On failure it just returns; the destructor releases what was already made.
    bool Open(const std::string& path)
    {
        if (avformat_open_input(&m_pInput, path.c_str(), nullptr, nullptr) < 0)
            return false;
        if (avformat_find_stream_info(m_pInput, nullptr) < 0)
            return false;
        const AVCodec* pDecoder = nullptr;
        m_iStream = av_find_best_stream(m_pInput, AVMEDIA_TYPE_AUDIO, -1, -1, &pDecoder, 0);
        if (m_iStream < 0 || pDecoder == nullptr)
            return false;
        m_pCodec = avcodec_alloc_context3(pDecoder);
        if (m_pCodec == nullptr
            || avcodec_parameters_to_context(m_pCodec, m_pInput->streams[m_iStream]->codecpar) < 0
            || avcodec_open2(m_pCodec, pDecoder, nullptr) < 0)
            return false;
        const int channels = m_pCodec->ch_layout.nb_channels;
        if (channels <= 0 || m_pCodec->sample_rate <= 0)
            return false;
        // The output is mono or stereo, so six channels are mixed down to two. A rate outside 8000
        // to 192000 Hz is resampled to 44100.
        m_channels = channels >= 2 ? 2 : 1;
        m_rate = m_pCodec->sample_rate >= 8000 && m_pCodec->sample_rate <= 192000 ? m_pCodec->sample_rate : 44100;
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, m_channels);
        const int error = swr_alloc_set_opts2(&m_pResampler, &outLayout, AV_SAMPLE_FMT_S16, m_rate, &m_pCodec->ch_layout,
                                              m_pCodec->sample_fmt, m_pCodec->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        if (error < 0 || swr_init(m_pResampler) < 0)
            return false;
        m_pPacket = av_packet_alloc();
        m_pFrame = av_frame_alloc();
        return m_pPacket != nullptr && m_pFrame != nullptr;
    }

    WAVEFORMATEX Format() const { return PcmFormat(static_cast<WORD>(m_channels), static_cast<DWORD>(m_rate), 16); }

    // Hands out what is left in m_pending before decoding more, so a frame larger than the request
    // carries over to the next call. A short result therefore means the end, as PlayThroughOutput
    // expects.
    size_t Produce(uint8_t* pData, size_t length)
    {
        size_t done = 0;
        while (done < length) {
            if (m_pendingAt < m_pending.size()) {
                const size_t piece = std::min(length - done, m_pending.size() - m_pendingAt);
                memcpy(pData + done, m_pending.data() + m_pendingAt, piece);
                m_pendingAt += piece;
                done += piece;
                continue;
            }
            if (!Decode())
                break;
        }
        return done;
    }

private:
    // The next converted samples into m_pending; false at the end.
    bool Decode()
    {
        // Cleared first because Convert may return without touching it, and old samples would then
        // be played twice.
        m_pending.clear();
        m_pendingAt = 0;
        while (!m_bFlushed) {
            const int received = avcodec_receive_frame(m_pCodec, m_pFrame);
            if (received == 0) {
                Convert(m_pFrame);
                av_frame_unref(m_pFrame);
                if (!m_pending.empty())
                    return true;
                // The resampler may keep a short frame's samples to itself; that is not the end,
                // so the next frame is tried.
                continue;
            }
            if (received == AVERROR_EOF) {
                m_bFlushed = true;
                break;
            }
            if (received != AVERROR(EAGAIN))
                return false;
            // The decoder wants more input but there is none left; reading on would loop for ever.
            if (m_bInputEnded)
                return false;
            const int read = av_read_frame(m_pInput, m_pPacket);
            if (read < 0) {
                m_bInputEnded = true;
                // A null packet makes the decoder give out the frames it has delayed and then
                // report AVERROR_EOF.
                avcodec_send_packet(m_pCodec, nullptr);
                continue;
            }
            if (m_pPacket->stream_index == m_iStream)
                avcodec_send_packet(m_pCodec, m_pPacket);
            av_packet_unref(m_pPacket);
        }
        // What the resampler still holds.
        Convert(nullptr);
        return !m_pending.empty();
    }

    // Replaces m_pending with the frame's converted samples; a null frame drains the resampler
    // instead.
    void Convert(const AVFrame* pFrame)
    {
        const int inSamples = pFrame != nullptr ? pFrame->nb_samples : 0;
        const int capacity = swr_get_out_samples(m_pResampler, inSamples);
        if (capacity <= 0)
            return;
        // The capacity is an upper bound in samples per channel, at 2 bytes each: 1024 in stereo
        // take 4096 bytes. The resize after the conversion cuts this to what was really written,
        // or to nothing on an error.
        m_pending.resize(static_cast<size_t>(capacity) * m_channels * 2);
        uint8_t* pOut = m_pending.data();
        const int converted = swr_convert(m_pResampler, &pOut, capacity,
                                          pFrame != nullptr ? const_cast<const uint8_t**>(pFrame->extended_data) : nullptr, inSamples);
        m_pending.resize(converted > 0 ? static_cast<size_t>(converted) * m_channels * 2 : 0);
    }

    AVFormatContext* m_pInput = nullptr;
    AVCodecContext* m_pCodec = nullptr;
    SwrContext* m_pResampler = nullptr;
    AVPacket* m_pPacket = nullptr;
    AVFrame* m_pFrame = nullptr;
    int m_iStream = -1;
    int m_channels = 0;
    int m_rate = 0;
    // Two stages of the end: first the file has no more packets, then the decoder has given its
    // last frame.
    bool m_bInputEnded = false;
    bool m_bFlushed = false;
    std::vector<uint8_t> m_pending;
    size_t m_pendingAt = 0;
};

} // namespace

bool Beep(DWORD dwFreq, DWORD dwDuration)
{
    if (dwFreq < 37 || dwFreq > 32767)
        return false;
    if (dwDuration == 0)
        return true;
    const WAVEFORMATEX format = PcmFormat(1, 44100, 16);
    // Widened before multiplying, as 32 bits would overflow beyond about 97 seconds. 250 ms give
    // 11025 frames.
    const uint64_t frames = static_cast<uint64_t>(dwDuration) * format.nSamplesPerSec / 1000;
    // Counts across buffers, so the sine's phase runs on unbroken from one buffer to the next.
    uint64_t frame = 0;
    return PlayThroughOutput(format, [&](uint8_t* pData, size_t length) {
        size_t done = 0;
        for (; done + 2 <= length && frame < frames; done += 2, ++frame) {
            const double value = 0.5 * std::sin(2.0 * M_PI * dwFreq * static_cast<double>(frame) / format.nSamplesPerSec);
            const auto sample = static_cast<int16_t>(std::lround(value * 32767.0));
            pData[done] = static_cast<uint8_t>(sample & 0xFF);
            pData[done + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
        }
        return done;
    });
}

bool PlaySoundW(const wchar_t* pszSound, void*, DWORD fdwSound)
{
    if (pszSound == nullptr || (fdwSound & SND_FILENAME) == 0 || (fdwSound & SND_ASYNC) != 0)
        return false;
    CWavFileReader reader;
    if (!reader.Open(Utf8Path(pszSound)) || !IsPlayablePcmFormat(reader.Format()))
        return false;
    return PlayThroughOutput(reader.Format(), [&](uint8_t* pData, size_t length) {
        const size_t frame = reader.Format().nBlockAlign;
        // Drops a partial frame at the end of the file: 10 bytes read with 4-byte frames count as
        // 8.
        return reader.Read(pData, length - length % frame) / frame * frame;
    });
}

bool AudioPlaySoundFile(const std::wstring& path)
{
    // When PlaySoundW returns false, for instance for a WAV that is not playable PCM, the file
    // goes on to FFmpeg below.
    if (EndsWithWav(path) && PlaySoundW(path.c_str(), nullptr, SND_FILENAME | SND_SYNC))
        return true;
    CSoundFileDecoder decoder;
    if (!decoder.Open(Utf8Path(path)))
        return false;
    return PlayThroughOutput(decoder.Format(), [&](uint8_t* pData, size_t length) {
        return decoder.Produce(pData, length - length % decoder.Format().nBlockAlign);
    });
}
