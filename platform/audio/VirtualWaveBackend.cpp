// The virtual devices: a clock-paced sink and source. Positions are worked
// out from the clock alone, so they are exact however late the device's
// thread runs; that thread only moves bytes and returns headers.
#include <cmath>
#include <cstring>
#include <deque>

#include "platform/Thread.h"
#include "platform/audio/AudioSupport.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WavFile.h"
#include "platform/audio/WaveDevice.h"
#include "platform/ui/UiClock.h"

namespace {

// A fake clock moves without telling anyone: a device with work due looks
// at it this often.
constexpr uint32_t kVirtualPollMilliseconds = 5;
constexpr size_t kVirtualThreadStack = 256 * 1024;

// Where played bytes go.
class CVirtualSinkWriter {
public:
    bool Open(const SVirtualAudioSink& sink, const WAVEFORMATEX& format)
    {
        // The copy shares ownership of a memory sink, so the bytes outlive the caller's own
        // pointer for as long as the stream needs them.
        m_sink = sink;
        switch (sink.eKind) {
        case SVirtualAudioSink::EKind::WavFile:
            return m_file.Open(sink.path, format);
        case SVirtualAudioSink::EKind::Memory:
            // Refused here because Write uses the pointer without a test.
            if (!sink.pMemory)
                return false;
            sink.pMemory->SetFormat(format);
            return true;
        case SVirtualAudioSink::EKind::Discard:
            return true;
        }
        return false;
    }
    void Write(const void* pData, size_t length)
    {
        if (m_sink.eKind == SVirtualAudioSink::EKind::WavFile)
            m_file.Write(pData, length);
        else if (m_sink.eKind == SVirtualAudioSink::EKind::Memory)
            m_sink.pMemory->Append(pData, length);
    }
    // CVirtualWaveOut calls this from its Close and again from its destructor, and also for sinks
    // that have no file, so the file's Close has to bear both.
    void Close() { m_file.Close(); }

private:
    SVirtualAudioSink m_sink;
    CWavFileWriter m_file;
};

// Where recorded bytes come from; silence once the source has ended.
class CVirtualSourceReader {
public:
    // Nothing is converted: a WAV file must match the open's channels, rate and sample width, or
    // the open fails with WAVERR_BADFORMAT. A source that cannot be had at all gives
    // MMSYSERR_ERROR.
    MMRESULT Open(const SVirtualAudioSource& source, const WAVEFORMATEX& format)
    {
        m_source = source;
        m_format = format;
        switch (source.eKind) {
        case SVirtualAudioSource::EKind::WavFile: {
            if (!m_file.Open(source.path))
                return MMSYSERR_ERROR;
            const WAVEFORMATEX& f = m_file.Format();
            if (f.nChannels != format.nChannels || f.nSamplesPerSec != format.nSamplesPerSec || f.wBitsPerSample != format.wBitsPerSample)
                return WAVERR_BADFORMAT;
            return MMSYSERR_NOERROR;
        }
        case SVirtualAudioSource::EKind::Memory:
            if (!source.pMemory)
                return MMSYSERR_ERROR;
            // Takes a copy, so bytes added to the memory after the open do not reach this stream,
            // and Read needs no lock on it.
            m_memory = source.pMemory->Bytes();
            return MMSYSERR_NOERROR;
        case SVirtualAudioSource::EKind::Generator:
        case SVirtualAudioSource::EKind::Silence:
            return MMSYSERR_NOERROR;
        }
        return MMSYSERR_ERROR;
    }

    // Fills the whole length; the caller asks for whole frames.
    void Read(uint8_t* pData, size_t length)
    {
        size_t got = 0;
        if (m_source.eKind == SVirtualAudioSource::EKind::WavFile) {
            got = m_file.Read(pData, length);
        } else if (m_source.eKind == SVirtualAudioSource::EKind::Memory) {
            if (m_memoryAt < m_memory.size()) {
                got = std::min(length, m_memory.size() - m_memoryAt);
                memcpy(pData, m_memory.data() + m_memoryAt, got);
                m_memoryAt += got;
            }
        } else if (m_source.eKind == SVirtualAudioSource::EKind::Generator) {
            got = Generate(pData, length);
        }
        // Whatever the source could not supply becomes silence, so a recording goes on at its pace
        // after the source has ended.
        FillSilence(pData + got, length - got);
    }

private:
    size_t SampleBytes() const { return m_format.wBitsPerSample / 8; }

    void FillSilence(uint8_t* pData, size_t length) const
    {
        // 8-bit PCM is unsigned with its middle at 0x80; wider samples are signed and rest at 0.
        memset(pData, SampleBytes() == 1 ? 0x80 : 0, length);
    }

    // Takes a value from -1 to 1 and writes it low byte first. For 16 bits the scale is 32767, so
    // 0.5 becomes 16384, stored as 00 40; for 8 bits it becomes 64 + 128 = 192.
    void PutSample(uint8_t* p, double value) const
    {
        const size_t bytes = SampleBytes();
        if (bytes == 1) {
            *p = static_cast<uint8_t>(std::lround(value * 127.0) + 128);
            return;
        }
        const double scale = std::ldexp(1.0, static_cast<int>(bytes * 8 - 1)) - 1.0;
        const auto sample = static_cast<int64_t>(std::llround(value * scale));
        for (size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<uint8_t>(static_cast<uint64_t>(sample) >> (8 * i));
    }

    // Writes whole frames until the buffer is full or the segments run out. The place is kept in
    // m_segment and m_segmentFrame, so a tone continues smoothly into the next call.
    size_t Generate(uint8_t* pData, size_t length)
    {
        const size_t frameBytes = m_format.nBlockAlign;
        size_t done = 0;
        while (done + frameBytes <= length && m_segment < m_source.sequence.size()) {
            const SAudioToneSegment& segment = m_source.sequence[m_segment];
            // Rounded down for each segment on its own: 250 ms at 8000 Hz are 2000 frames, 1 ms at
            // 44100 Hz is 44.
            const uint64_t segmentFrames = static_cast<uint64_t>(segment.dwMilliseconds) * m_format.nSamplesPerSec / 1000;
            // Also passes over a segment too short to hold a frame. The frame count restarts, so
            // the next tone begins at phase zero.
            if (m_segmentFrame >= segmentFrames) {
                ++m_segment;
                m_segmentFrame = 0;
                continue;
            }
            const double value = segment.dwHertz == 0 ? 0.0
                : 0.5 * std::sin(2.0 * M_PI * segment.dwHertz * static_cast<double>(m_segmentFrame) / m_format.nSamplesPerSec);
            for (WORD c = 0; c < m_format.nChannels; ++c)
                PutSample(pData + done + c * SampleBytes(), value);
            ++m_segmentFrame;
            done += frameBytes;
        }
        return done;
    }

    SVirtualAudioSource m_source;
    WAVEFORMATEX m_format;
    CWavFileReader m_file;
    std::vector<uint8_t> m_memory;
    size_t m_memoryAt = 0;
    size_t m_segment = 0;
    uint64_t m_segmentFrame = 0;
};

// The output side works with end; the input side stores 0 there and goes by dwBytesRecorded
// instead.
struct SQueuedHeader {
    WAVEHDR* pHeader;
    uint64_t end;  // stream position just after its last byte
};

// What both directions share: the thread, its wake-up and the report
// order. Reports go out under m_notifyMutex (taken before m_mutex), so a
// reset's and the thread's reports never overtake each other, and the close
// report comes last.
class CVirtualStreamBase {
protected:
    explicit CVirtualStreamBase(const WAVEFORMATEX& format, const CWaveNotifier& notifier)
        : m_format(format), m_notifier(notifier)
    {
    }

    // Called from the derived Open and not from the constructor, because the thread calls virtual
    // methods and uses the derived class's sink or source, which must be ready by then.
    bool StartThread()
    {
        return PlatformStartThread(kVirtualThreadStack, &CVirtualStreamBase::ThreadEntry, this, &m_thread) == 0;
    }

    // Ends the thread; the caller then sends its close report.
    void StopThread()
    {
        {
            // Neither mutex may be held by the caller: the thread may need both before it sees
            // m_bClosing, and the join would then wait for ever. The derived destructors call this
            // themselves, since their members must outlive the thread.
            CAudioLock lock(m_mutex);
            m_bClosing = true;
            m_wake.Broadcast();
        }
        if (m_thread.bValid)
            PlatformJoinThread(&m_thread, nullptr);
    }

    // Callers hold m_notifyMutex but have released m_mutex, so a receiver that answers by queueing
    // the next buffer or asking for the position does not block on this stream's lock.
    void NotifyAll(UINT uMsg, const std::vector<WAVEHDR*>& headers)
    {
        for (WAVEHDR* pHeader : headers)
            m_notifier.Notify(uMsg, reinterpret_cast<uintptr_t>(pHeader));
    }

    // Gives every queued header back as done, after resetLocked (under
    // m_mutex) has moved the stream up to now and cleared its positions.
    template <typename TResetLocked>
    MMRESULT ResetStream(TResetLocked resetLocked)
    {
        CAudioLock notifyLock(m_notifyMutex);
        std::vector<WAVEHDR*> returned;
        {
            CAudioLock lock(m_mutex);
            if (m_bClosed)
                return MMSYSERR_INVALHANDLE;
            // Runs before the rest is flushed, so headers that were finished by now come first in
            // the reports, followed by the remaining ones in queue order.
            resetLocked(&returned);
            for (const SQueuedHeader& queued : m_queue) {
                MarkHeaderDone(queued.pHeader);
                returned.push_back(queued.pHeader);
            }
            m_queue.clear();
        }
        NotifyAll(DoneMessage(), returned);
        return MMSYSERR_NOERROR;
    }

    // Only a stream with nothing queued closes; the caller then stops the
    // thread and sends its close report.
    MMRESULT MarkClosed()
    {
        // Taking the report lock first waits for reports under way. Once m_bClosed is set no
        // header can be queued, so nothing is left to report but the close.
        CAudioLock notifyLock(m_notifyMutex);
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        if (!m_queue.empty())
            return WAVERR_STILLPLAYING;
        m_bClosed = true;
        return MMSYSERR_NOERROR;
    }

    // Under m_mutex: the milliseconds until the thread has work, or
    // kPlatformInfinite.
    virtual uint32_t MillisecondsToWorkLocked(uint64_t now) = 0;
    // Under m_mutex: moves bytes up to now and collects finished headers.
    virtual void AdvanceLocked(uint64_t now, std::vector<WAVEHDR*>* pFinished) = 0;
    virtual UINT DoneMessage() const = 0;

    const WAVEFORMATEX m_format;
    const CWaveNotifier m_notifier;
    CPlatformMutex m_notifyMutex;
    CPlatformMutex m_mutex;
    CPlatformCondition m_wake;
    std::deque<SQueuedHeader> m_queue;
    // m_bClosing ends the thread and is also set when a stream is destroyed without a close.
    // m_bClosed makes the public calls fail with MMSYSERR_INVALHANDLE.
    bool m_bClosing = false;
    bool m_bClosed = false;

private:
    static int ThreadEntry(void* pArgument)
    {
        PlatformSetCurrentThreadName("Virtual audio");
        static_cast<CVirtualStreamBase*>(pArgument)->Run();
        return 0;
    }

    // Sleeps under m_mutex until work is due, then lets go of it in order to take m_notifyMutex
    // first, as the lock order demands. A reset or pause may get in between, so AdvanceLocked
    // works from a fresh time and may find nothing to finish.
    void Run()
    {
        std::vector<WAVEHDR*> finished;
        for (;;) {
            m_mutex.Lock();
            for (;;) {
                if (m_bClosing)
                    break;
                // Asked again after each wake, because a write, restart or start may have changed
                // what is due.
                const uint32_t wait = MillisecondsToWorkLocked(UiNowMilliseconds());
                if (wait == 0)
                    break;
                // A buffer due in 400 ms is thus waited for in slices of at most 5 ms, each
                // followed by a new look at the clock.
                m_wake.WaitUntil(m_mutex, SPlatformDeadline::AfterMilliseconds(std::min(wait, kVirtualPollMilliseconds)));
            }
            const bool bClosing = m_bClosing;
            m_mutex.Unlock();
            if (bClosing)
                return;
            CAudioLock notifyLock(m_notifyMutex);
            finished.clear();
            {
                CAudioLock lock(m_mutex);
                AdvanceLocked(UiNowMilliseconds(), &finished);
            }
            NotifyAll(DoneMessage(), finished);
        }
    }

    SPlatformThreadHandle m_thread;
};

// Plays by arithmetic: the position is m_basePosition plus the bytes of the time since m_baseTime,
// held at m_queuedEnd. Writing after a gap, restarting and resetting move the base pair; the
// thread derives from the position what to pass to the sink and which headers to return.
class CVirtualWaveOut final : public IWaveOutStream, private CVirtualStreamBase {
public:
    CVirtualWaveOut(const WAVEFORMATEX& format, const CWaveNotifier& notifier) : CVirtualStreamBase(format, notifier)
    {
        m_baseTime = UiNowMilliseconds();
    }
    ~CVirtualWaveOut() override
    {
        // The thread writes to the sink, so it must have ended before the sink closes.
        StopThread();
        m_sink.Close();
    }

    MMRESULT Open(const SVirtualAudioSink& sink)
    {
        // The sink must be open before the thread starts. If either step fails, the caller drops
        // the stream and the destructor cleans up.
        if (!m_sink.Open(sink, m_format))
            return MMSYSERR_ERROR;
        return StartThread() ? MMSYSERR_NOERROR : MMSYSERR_NOMEM;
    }

    MMRESULT Write(WAVEHDR* pHeader) override
    {
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        if ((pHeader->dwFlags & WHDR_PREPARED) == 0)
            return WAVERR_UNPREPARED;
        if ((pHeader->dwFlags & WHDR_INQUEUE) != 0)
            return WAVERR_STILLPLAYING;
        const uint64_t now = UiNowMilliseconds();
        // After a gap without data, play resumes from now.
        if (!m_bPaused && PlayedLocked(now) == m_queuedEnd) {
            // Say 1000 bytes had played out by 100 ms and the next write comes at 500 ms. Without
            // a new base the 400 ms of idle time would count as playing time, and the new buffer
            // would be done at once.
            m_basePosition = m_queuedEnd;
            m_baseTime = now;
        }
        pHeader->dwFlags = (pHeader->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        // Each header is queued with the running total as its end: buffers of 1600 and 800 bytes
        // end at 1600 and 2400.
        m_queuedEnd += pHeader->dwBufferLength;
        m_queue.push_back({pHeader, m_queuedEnd});
        m_wake.Broadcast();
        return MMSYSERR_NOERROR;
    }

    MMRESULT Pause() override
    {
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        // A second pause must not move the position kept by the first.
        if (!m_bPaused) {
            m_pausedPosition = PlayedLocked(UiNowMilliseconds());
            m_bPaused = true;
        }
        return MMSYSERR_NOERROR;
    }

    MMRESULT Restart() override
    {
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        if (m_bPaused) {
            // Play goes on from the kept position with the clock taken anew, so the time spent
            // paused is not counted as played.
            m_basePosition = m_pausedPosition;
            m_baseTime = UiNowMilliseconds();
            m_bPaused = false;
            m_wake.Broadcast();
        }
        return MMSYSERR_NOERROR;
    }

    MMRESULT Reset() override
    {
        return ResetStream([this](std::vector<WAVEHDR*>* pReturned) {
            // Bytes played up to now still reach the sink, and only then are the positions
            // cleared; the other way round they would be lost.
            AdvanceLocked(UiNowMilliseconds(), pReturned);
            m_queuedEnd = m_basePosition = m_pausedPosition = m_sunk = 0;
            m_baseTime = UiNowMilliseconds();
        });
    }

    MMRESULT Close() override
    {
        if (const MMRESULT result = MarkClosed(); result != MMSYSERR_NOERROR)
            return result;
        // The thread ends before the sink closes, as it writes to it, and the close report goes
        // out last, when no other report can follow.
        StopThread();
        m_sink.Close();
        m_notifier.Notify(WOM_CLOSE, 0);
        return MMSYSERR_NOERROR;
    }

    uint64_t PositionBytes() override
    {
        CAudioLock lock(m_mutex);
        return PlayedLocked(UiNowMilliseconds());
    }

private:
    // A clock reading before m_baseTime counts as no time passed. The cap makes a starved stream
    // stand still at its last byte, which is also how Write recognises a gap.
    uint64_t PlayedLocked(uint64_t now) const
    {
        if (m_bPaused)
            return m_pausedPosition;
        const uint64_t played = m_basePosition + AudioBytesInMilliseconds(m_format, now > m_baseTime ? now - m_baseTime : 0);
        return std::min(played, m_queuedEnd);
    }

    uint32_t MillisecondsToWorkLocked(uint64_t now) override
    {
        if (m_queue.empty() || m_bPaused)
            return kPlatformInfinite;
        const uint64_t played = PlayedLocked(now);
        // Headers finish in queue order, so the front one alone decides the next wake.
        const uint64_t end = m_queue.front().end;
        if (played >= end)
            return 0;
        // At 8000 Hz, 16-bit mono, a front end 1600 bytes past the base is 800 frames or 100 ms
        // away; with the base at 1000 ms it is due at 1100, and at 1040 the wait is 60. The time
        // is rounded up, so the header is really finished when it falls due.
        const uint64_t due = m_baseTime + AudioMillisecondsForBytes(m_format, end - m_basePosition);
        // The cap keeps a very long wait from being taken for kPlatformInfinite.
        return due > now ? static_cast<uint32_t>(std::min<uint64_t>(due - now, kPlatformInfinite - 1)) : 0;
    }

    // First passes the bytes between m_sunk and the played position to the sink, then returns the
    // headers that lie wholly behind it. The order matters: once a header is marked done, its
    // owner may reuse the memory.
    void AdvanceLocked(uint64_t now, std::vector<WAVEHDR*>* pFinished) override
    {
        const uint64_t played = PlayedLocked(now);
        for (const SQueuedHeader& queued : m_queue) {
            if (m_sunk >= played)
                break;
            // The start is worked out from the header's length, which must not change while it is
            // queued. For a header covering 0 to 1600 with 400 sunk and 1000 played, 600 bytes are
            // written from offset 400.
            const uint64_t start = queued.end - queued.pHeader->dwBufferLength;
            if (queued.end <= m_sunk)
                continue;
            const uint64_t from = std::max(start, m_sunk);
            const uint64_t to = std::min(queued.end, played);
            m_sink.Write(queued.pHeader->lpData + (from - start), static_cast<size_t>(to - from));
            m_sunk = to;
        }
        while (!m_queue.empty() && m_queue.front().end <= played) {
            MarkHeaderDone(m_queue.front().pHeader);
            pFinished->push_back(m_queue.front().pHeader);
            m_queue.pop_front();
        }
    }

    UINT DoneMessage() const override { return WOM_DONE; }

    CVirtualSinkWriter m_sink;
    uint64_t m_queuedEnd = 0;       // bytes written since the open or reset
    uint64_t m_basePosition = 0;    // played at m_baseTime
    uint64_t m_baseTime = 0;
    uint64_t m_pausedPosition = 0;
    uint64_t m_sunk = 0;            // bytes handed to the sink
    bool m_bPaused = false;
};

// Records by the clock: while started, the source is owed the bytes of the time since m_baseTime,
// and AdvanceLocked draws them until m_produced has caught up. Time runs on whether or not buffers
// are queued.
class CVirtualWaveIn final : public IWaveInStream, private CVirtualStreamBase {
public:
    CVirtualWaveIn(const WAVEFORMATEX& format, const CWaveNotifier& notifier) : CVirtualStreamBase(format, notifier) {}
    // The thread uses the source and the scratch buffer, so it must end before they are destroyed.
    ~CVirtualWaveIn() override { StopThread(); }

    MMRESULT Open(const SVirtualAudioSource& source)
    {
        const MMRESULT result = m_source.Open(source, m_format);
        if (result != MMSYSERR_NOERROR)
            return result;
        // Room for 4096 whole frames of input that is read and thrown away; a longer gap is worked
        // off in several rounds.
        m_scratch.resize(4096 * m_format.nBlockAlign);
        return StartThread() ? MMSYSERR_NOERROR : MMSYSERR_NOMEM;
    }

    MMRESULT AddBuffer(WAVEHDR* pHeader) override
    {
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        if ((pHeader->dwFlags & WHDR_PREPARED) == 0)
            return WAVERR_UNPREPARED;
        if ((pHeader->dwFlags & WHDR_INQUEUE) != 0)
            return WAVERR_STILLPLAYING;
        // What came while no buffer waited is lost, as a card's input is.
        if (m_queue.empty() && m_bStarted) {
            // With the queue empty no header can finish, so this list stays empty. Without the
            // catch-up, the sound of the gap would be poured into the new buffer.
            std::vector<WAVEHDR*> none;
            AdvanceLocked(UiNowMilliseconds(), &none);
        }
        pHeader->dwFlags = (pHeader->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        // This is also the fill position, so a reused buffer has to start again from 0.
        pHeader->dwBytesRecorded = 0;
        m_queue.push_back({pHeader, 0});
        m_wake.Broadcast();
        return MMSYSERR_NOERROR;
    }

    MMRESULT Start() override
    {
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        if (!m_bStarted) {
            m_bStarted = true;
            // Recording resumes from the bytes already taken, so the position runs on over a stop
            // and the stopped time adds nothing.
            m_basePosition = m_produced;
            m_baseTime = UiNowMilliseconds();
            m_wake.Broadcast();
        }
        return MMSYSERR_NOERROR;
    }

    MMRESULT Stop() override
    {
        CAudioLock notifyLock(m_notifyMutex);
        std::vector<WAVEHDR*> returned;
        {
            CAudioLock lock(m_mutex);
            if (m_bClosed)
                return MMSYSERR_INVALHANDLE;
            if (m_bStarted) {
                // Must come before m_bStarted is cleared, since AdvanceLocked does nothing on a
                // stopped stream and the last bytes would be missing.
                AdvanceLocked(UiNowMilliseconds(), &returned);
                m_bStarted = false;
            }
            // A partly filled buffer goes back with what it has: 600 of 1600 bytes are reported as
            // 600. Buffers still empty stay queued for the next start.
            if (!m_queue.empty() && m_queue.front().pHeader->dwBytesRecorded > 0) {
                MarkHeaderDone(m_queue.front().pHeader);
                returned.push_back(m_queue.front().pHeader);
                m_queue.pop_front();
            }
        }
        NotifyAll(WIM_DATA, returned);
        return MMSYSERR_NOERROR;
    }

    MMRESULT Reset() override
    {
        // Unlike Stop, this returns the empty buffers too, so it is what readies a stream for
        // Close. The position goes to 0 and recording needs a new Start, but the source is not
        // rewound.
        return ResetStream([this](std::vector<WAVEHDR*>* pReturned) {
            if (m_bStarted)
                AdvanceLocked(UiNowMilliseconds(), pReturned);
            m_bStarted = false;
            m_produced = m_basePosition = 0;
        });
    }

    MMRESULT Close() override
    {
        if (const MMRESULT result = MarkClosed(); result != MMSYSERR_NOERROR)
            return result;
        StopThread();
        m_notifier.Notify(WIM_CLOSE, 0);
        return MMSYSERR_NOERROR;
    }

    uint64_t PositionBytes() override
    {
        CAudioLock lock(m_mutex);
        // A stopped stream has no running clock, so its position is the count of bytes already
        // taken.
        return m_bStarted ? ProducedLocked(UiNowMilliseconds()) : m_produced;
    }

private:
    uint64_t ProducedLocked(uint64_t now) const
    {
        // Not capped by the queued buffers, in contrast to the output's position: what finds no
        // buffer has still gone by.
        return m_basePosition + AudioBytesInMilliseconds(m_format, now > m_baseTime ? now - m_baseTime : 0);
    }

    uint32_t MillisecondsToWorkLocked(uint64_t now) override
    {
        if (!m_bStarted || m_queue.empty())
            return kPlatformInfinite;
        const WAVEHDR* pFront = m_queue.front().pHeader;
        // The position at which the front buffer will be full: with 3200 bytes produced and 400 of
        // 1600 recorded, that is 4400.
        const uint64_t end = m_produced + (pFront->dwBufferLength - pFront->dwBytesRecorded);
        if (ProducedLocked(now) >= end)
            return 0;
        const uint64_t due = m_baseTime + AudioMillisecondsForBytes(m_format, end - m_basePosition);
        return due > now ? static_cast<uint32_t>(std::min<uint64_t>(due - now, kPlatformInfinite - 1)) : 0;
    }

    // Source bytes up to now go into the queued buffers; with none queued
    // they are lost, as a card's are.
    void AdvanceLocked(uint64_t now, std::vector<WAVEHDR*>* pFinished) override
    {
        if (!m_bStarted)
            return;
        const uint64_t target = ProducedLocked(now);
        // One pass may fill several buffers when the thread is late. With 4000 bytes owed and two
        // buffers of 1600, both are filled and the last 800 are read into the scratch buffer and
        // lost.
        while (m_produced < target) {
            const uint64_t want = target - m_produced;
            if (m_queue.empty()) {
                const size_t piece = static_cast<size_t>(std::min<uint64_t>(want, m_scratch.size()));
                // The lost bytes are still read, so that the source moves on in step with the
                // clock.
                m_source.Read(m_scratch.data(), piece);
                m_produced += piece;
                continue;
            }
            WAVEHDR* pHeader = m_queue.front().pHeader;
            const size_t room = pHeader->dwBufferLength - pHeader->dwBytesRecorded;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(want, room));
            m_source.Read(reinterpret_cast<uint8_t*>(pHeader->lpData) + pHeader->dwBytesRecorded, piece);
            pHeader->dwBytesRecorded += static_cast<DWORD>(piece);
            m_produced += piece;
            // A buffer of length 0 has no room and leaves here at once, so it cannot hold up the
            // loop.
            if (pHeader->dwBytesRecorded == pHeader->dwBufferLength) {
                MarkHeaderDone(pHeader);
                pFinished->push_back(pHeader);
                m_queue.pop_front();
            }
        }
    }

    UINT DoneMessage() const override { return WIM_DATA; }

    CVirtualSourceReader m_source;
    std::vector<uint8_t> m_scratch;
    uint64_t m_produced = 0;  // source bytes taken since the open or reset
    uint64_t m_basePosition = 0;
    uint64_t m_baseTime = 0;
    bool m_bStarted = false;
};

// Offers one device in each direction, so the device index passed to the opens is ignored.
class CVirtualWaveBackend final : public IWaveBackend {
public:
    std::vector<SWaveDeviceInfo> OutputDevices() override { return {SWaveDeviceInfo{kVirtualOutputName}}; }
    std::vector<SWaveDeviceInfo> InputDevices() override { return {SWaveDeviceInfo{kVirtualInputName}}; }

    MMRESULT OpenOutput(size_t, const WAVEFORMATEX& format, const CWaveNotifier& notifier,
                        std::unique_ptr<IWaveOutStream>* ppStream) override
    {
        auto pStream = std::make_unique<CVirtualWaveOut>(format, notifier);
        // The sink is fetched at this moment; a later choice does not affect a stream already
        // open. On failure *ppStream is left untouched and the new stream is destroyed here.
        const MMRESULT result = pStream->Open(AudioVirtualSink());
        if (result == MMSYSERR_NOERROR)
            *ppStream = std::move(pStream);
        return result;
    }

    MMRESULT OpenInput(size_t, const WAVEFORMATEX& format, const CWaveNotifier& notifier,
                       std::unique_ptr<IWaveInStream>* ppStream) override
    {
        auto pStream = std::make_unique<CVirtualWaveIn>(format, notifier);
        // Passes on the source's own error, so a caller can tell a WAV file of another format from
        // one that could not be opened.
        const MMRESULT result = pStream->Open(AudioVirtualSource());
        if (result == MMSYSERR_NOERROR)
            *ppStream = std::move(pStream);
        return result;
    }
};

} // namespace

std::unique_ptr<IWaveBackend> MakeVirtualWaveBackend()
{
    return std::make_unique<CVirtualWaveBackend>();
}
