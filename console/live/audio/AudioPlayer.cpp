/*
 * Plays PCM through a wave output device by circulating a fixed set of buffers, each a slice of
 * one ring. Open starts a report thread, opens the device and queues the slices; HandleBufferDone
 * zeroes and requeues each slice that comes back. Write copies samples into slices that are
 * already queued, ahead of the play position, so stretches nobody fills play as zeros. Where locks
 * nest, the order is m_openCloseLock, m_positionLock, m_buffersLock. CloseLocked hides the device
 * from writers, collects its buffers and then ends the thread.
 */
#include "console/live/audio/AudioPlayer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "console/live/audio/WaveThreadSupport.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "platform/audio/WaveApi.h"

namespace {

// How long Close waits for the device's reports and for the thread's end.
constexpr uint32_t kPlayerCloseWaitMilliseconds = 1000;
constexpr int kPlayerMinimumBufferSize = 4096;

// Limits instead of wrapping: 3000000000 becomes 2147483647.
int ClampToInt32(int64_t llValue)
{
    return static_cast<int>(std::clamp<int64_t>(llValue, INT_MIN, INT_MAX));
}

} // namespace

CAudioPlayer::CAudioPlayer() = default;

CAudioPlayer::~CAudioPlayer() = default;

bool CAudioPlayer::Open(UINT uDeviceID, int iNumChannels, int iNumBytesPerSample, int iSampleRate)
{
    CTraceScope scope("AudPlay::Open");
    const CWaveOpenTraceValues values(&scope, &uDeviceID, &iNumChannels, &iNumBytesPerSample, &iSampleRate);
    CMutualExclusionLock openClose(m_openCloseLock, kInfiniteWait);

    // Open may follow Open without a Close between. The ring is freed after the old device is
    // shut, since that device reads from it.
    CloseLocked();
    m_pRing.reset();
    m_iBufferSize = m_iBufferMilliseconds = m_iRingSize = 0;
    WAVEFORMATEX format;
    if (!BuildPcmFormat(iNumChannels, iNumBytesPerSample, iSampleRate, &format))
        return false;
    m_iNumChannels = iNumChannels;
    m_iBytesPerSample = iNumBytesPerSample;
    m_iSampleRate = iSampleRate;
    m_iBlockAlign = format.nBlockAlign;
    m_iBytesPerSecond = static_cast<int>(format.nAvgBytesPerSec);
    {
        CMutualExclusionLock position(m_positionLock, kInfiniteWait);
        m_qwWritePosition = 0;
    }
    {
        CMutualExclusionLock buffers(m_buffersLock, kInfiniteWait);
        m_qwSubmittedBytes = 0;
        m_iQueuedHeaders = 0;
        m_iNextSlot = 0;
        for (SBufferSlot& slot : m_slots)
            slot = SBufferSlot{};
    }

    m_bResubmit = true;
    // Signals left from an earlier session would end the waits on them at once, so they are
    // cleared before the new thread starts.
    m_allReturned.Reset();
    m_closed.Reset();
    m_threadReady.Reset();
    m_threadEnded.Reset();
    m_bStopThread = false;
    // The thread's own reference and running count, given back as it ends.
    AddRef();
    m_iRunningBodies.fetch_add(1);
    if (!Start("Audio Player", 0, &m_dwThreadID)) {
        // No thread body runs to give these back, so the count and the reference are undone here.
        m_iRunningBodies.fetch_sub(1);
        Release();
        return false;
    }
    m_bThreadStarted = true;
    // The device reports to the thread's queue, which must exist first.
    if (!m_threadReady.Wait(kPlayerCloseWaitMilliseconds)) {
        StopThread();
        return false;
    }
    HWAVEOUT hwo = nullptr;
    if (waveOutOpen(&hwo, uDeviceID, &format, m_dwThreadID, 0, CALLBACK_THREAD) != MMSYSERR_NOERROR) {
        StopThread();
        return false;
    }

    // The smallest power of two of at least 4096 bytes and an eighth of a
    // second.
    const int iEighth = m_iBytesPerSecond >> 3;
    // 44100 Hz, stereo, 16-bit is 176400 bytes a second, an eighth is 22050, and the size doubles
    // from 4096 to 32768, or 185 ms. At 8000 bytes a second an eighth is 1000, so 4096 stays.
    int iBufferSize = kPlayerMinimumBufferSize;
    while (iBufferSize < iEighth)
        iBufferSize <<= 1;
    m_iBufferSize = iBufferSize;
    m_iBufferMilliseconds = static_cast<int>(static_cast<int64_t>(iBufferSize) * 1000 / m_iBytesPerSecond);
    m_iRingSize = kBufferCount * iBufferSize;
    // The trailing parentheses zero the ring, so the device plays zeros until Write has put
    // samples in.
    m_pRing.reset(new (std::nothrow) char[static_cast<size_t>(kBufferCount) * iBufferSize]());
    if (!m_pRing) {
        waveOutClose(hwo);
        StopThread();
        return false;
    }
    {
        CMutualExclusionLock buffers(m_buffersLock, kInfiniteWait);
        // Set under the lock before the first submission; HandleBufferDone compares against it and
        // would otherwise drop early reports, leaving their slots in use.
        m_hBuffersDevice = hwo;
        // Slices go out in ring order from stream byte 0, so stream position p plays from ring
        // offset p % m_iRingSize. Write relies on this mapping.
        for (int i = 0; i < kBufferCount; ++i)
            SubmitBufferLocked(hwo, m_pRing.get() + static_cast<size_t>(i) * iBufferSize, iBufferSize);
    }
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    // Published last: Write, Pause and the queries take a null handle as closed, so they cannot
    // meet a half-built player.
    m_hWaveOut = hwo;
    return true;
}

void CAudioPlayer::Close()
{
    CTraceScope scope("AudPlay::Close");
    CMutualExclusionLock openClose(m_openCloseLock, kInfiniteWait);
    CloseLocked();
}

void CAudioPlayer::CloseLocked()
{
    HWAVEOUT hwo = nullptr;
    {
        // From here on writers find the player closed.
        CMutualExclusionLock position(m_positionLock, kInfiniteWait);
        hwo = std::exchange(m_hWaveOut, nullptr);
    }
    // A second Close ends here, and so does one after a failed Open, which has already stopped its
    // own thread.
    if (hwo == nullptr)
        return;
    // Must come before the reset, which returns every queued buffer as done; with the flag still
    // set, the thread would queue them again.
    m_bResubmit = false;
    waveOutReset(hwo);
    {
        CMutualExclusionLock buffers(m_buffersLock, kInfiniteWait);
        // With nothing queued, no further report would set the event, and the wait below would run
        // to its limit.
        if (m_iQueuedHeaders == 0)
            m_allReturned.Set();
    }
    const bool bThreadRunning = m_iRunningBodies.load() > 0;
    if (bThreadRunning)
        m_allReturned.Wait(kPlayerCloseWaitMilliseconds);
    // A report handler that read m_bResubmit as true may have queued its buffer after the first
    // reset, so a refused close gets one more reset and try.
    if (waveOutClose(hwo) == WAVERR_STILLPLAYING) {
        waveOutReset(hwo);
        waveOutClose(hwo);
    }
    if (bThreadRunning)
        m_closed.Wait(kPlayerCloseWaitMilliseconds);
    {
        CMutualExclusionLock buffers(m_buffersLock, kInfiniteWait);
        // Reports for this device that the thread still handles now fail the handle check in
        // HandleBufferDone.
        m_hBuffersDevice = nullptr;
    }
    // Stopped last, because the waits above depend on this thread handling the device's reports.
    StopThread();
}

void CAudioPlayer::StopThread()
{
    if (!m_bThreadStarted)
        return;
    m_bThreadStarted = false;
    const uint32_t dwThreadID = std::exchange(m_dwThreadID, 0);
    // The flag is set before the message, so a loop woken by WM_QUIT already finds it.
    m_bStopThread = true;
    PostThreadMessage(dwThreadID, WM_QUIT, 0, 0);
    // A join, bounded: a second Open must not leave two threads on one
    // player, yet a stuck thread must not hang the owner.
    if (m_threadEnded.Wait(kPlayerCloseWaitMilliseconds))
        Join();
    else
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "AudPlay::Close: thread %u did not end within %u ms",
                              dwThreadID, kPlayerCloseWaitMilliseconds);
}

// The caller holds m_buffersLock. A false return leaves the queued count, the byte total and the
// next slot unchanged, so a failed submission takes no place in the stream.
bool CAudioPlayer::SubmitBufferLocked(HWAVEOUT hwo, char* pData, int iLength)
{
    CTraceScope scope("AudPlay::SPB");
    const char* szStage = "Initial";
    STraceVariable stage;
    InitTraceVariable(&stage, "szStage", &szStage, TraceString);
    AddTraceVariable(&scope, &stage);
    if (m_iQueuedHeaders >= kBufferCount)
        return false;
    const int iSlot = m_iNextSlot;
    SBufferSlot& slot = m_slots[iSlot];
    if (slot.bInUse)
        return false;
    slot.pData = pData;
    slot.iLength = iLength;
    slot.header = WAVEHDR{};
    slot.header.lpData = pData;
    slot.header.dwBufferLength = static_cast<DWORD>(iLength);
    // The index travels with the header and leads HandleBufferDone back to the slot.
    slot.header.dwUser = static_cast<uintptr_t>(iSlot);
    szStage = "Prepare";
    if (waveOutPrepareHeader(hwo, &slot.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
        return false;
    szStage = "Write";
    // The device reports to the thread, which takes this lock before it
    // looks at the slot: the counts below are in place by then.
    if (waveOutWrite(hwo, &slot.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
        waveOutUnprepareHeader(hwo, &slot.header, sizeof(WAVEHDR));
        return false;
    }
    szStage = "Final";
    slot.bInUse = true;
    ++m_iQueuedHeaders;
    m_qwSubmittedBytes += static_cast<uint64_t>(iLength);
    // Buffers finish in the order they were queued, so the next index is also the slot that comes
    // free first, and a requeued slice goes back into its own slot.
    m_iNextSlot = (iSlot + 1) % kBufferCount;
    return true;
}

void CAudioPlayer::HandleBufferDone(HWAVEOUT hwo, WAVEHDR* pHeader)
{
    waveOutUnprepareHeader(hwo, pHeader, sizeof(WAVEHDR));
    // Zeroing a played quarter excludes a Write copying into the ring.
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    CMutualExclusionLock buffers(m_buffersLock, kInfiniteWait);
    // A header of a device closed meanwhile, or not one of ours.
    if (hwo != m_hBuffersDevice || pHeader->dwUser >= static_cast<uintptr_t>(kBufferCount))
        return;
    SBufferSlot& slot = m_slots[pHeader->dwUser];
    // The index alone proves little: the address must be the slot's own header and the slot must
    // be out, so a repeated report cannot lower the count twice.
    if (&slot.header != pHeader || !slot.bInUse)
        return;
    slot.bInUse = false;
    --m_iQueuedHeaders;
    if (m_bResubmit.load()) {
        // Without this, samples from the previous round of the ring would be heard again wherever
        // Write does not replace them in time.
        memset(slot.pData, 0, static_cast<size_t>(slot.iLength));
        SubmitBufferLocked(hwo, slot.pData, slot.iLength);
    } else if (m_iQueuedHeaders == 0) {
        m_allReturned.Set();
    }
}

int CAudioPlayer::ThreadMain(uintptr_t)
{
    CTraceScope scope("AudPlay::thMain");
    CWaveReportTraceValues values(&scope);
    const char* szStage = "Start";
    STraceVariable stage;
    InitTraceVariable(&stage, "szStage", &szStage, TraceString);
    AddTraceVariable(&scope, &stage);
    // Runs on this thread for the device's messages; the two events set from here are what
    // CloseLocked waits for.
    RunWaveReportLoop(m_threadReady, m_bStopThread, values, [&](const MSG& msg) {
        if (msg.message == MM_WOM_CLOSE) {
            m_closed.Set();
        } else if (msg.message == MM_WOM_DONE) {
            szStage = "Switch";
            HandleBufferDone(reinterpret_cast<HWAVEOUT>(msg.wParam), reinterpret_cast<WAVEHDR*>(msg.lParam));
        }
    });
    scope.Leave();
    // The count drops before the event, so an owner woken in StopThread no longer sees a running
    // body.
    m_iRunningBodies.fetch_sub(1);
    m_threadEnded.Set();
    // The thread's reference: the player may be gone after this.
    Release();
    return 0;
}

// Returns the bytes taken, possibly fewer than iLength; the rest is not kept. The result is 0 for
// empty input, a closed player, a failed position query or a full queue.
int CAudioPlayer::Write(const void* pData, int iLength)
{
    if (pData == nullptr || iLength <= 0)
        return 0;
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    if (m_hWaveOut == nullptr)
        return 0;
    uint64_t qwPlayed = 0;
    if (waveOutGetPositionBytes64(m_hWaveOut, &qwPlayed) != MMSYSERR_NOERROR)
        return 0;
    // Positions are 64-bit: late data goes one buffer ahead however long
    // the device has played.
    const uint64_t qwBuffer = static_cast<uint64_t>(m_iBufferSize.load(std::memory_order_relaxed));
    // With a 32768-byte buffer, 4-byte blocks and 100002 bytes played, a write position below
    // 116386 is late. It moves to 132770, rounded down to 132768 so that samples start on a block
    // boundary.
    if (m_qwWritePosition < qwPlayed + qwBuffer / 2) {
        const uint64_t qwAhead = qwPlayed + qwBuffer;
        m_qwWritePosition = qwAhead - qwAhead % static_cast<uint64_t>(m_iBlockAlign);
    }
    uint64_t qwSubmitted = 0;
    {
        CMutualExclusionLock buffers(m_buffersLock, kInfiniteWait);
        qwSubmitted = m_qwSubmittedBytes;
    }
    // Beyond the submitted bytes no slice is queued yet, and writing there would overwrite ring
    // data still waiting to play.
    if (m_qwWritePosition >= qwSubmitted)
        return 0;
    const uint64_t qwRing = static_cast<uint64_t>(m_iRingSize.load(std::memory_order_relaxed));
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(iLength), qwSubmitted - m_qwWritePosition));
    const auto* pBytes = static_cast<const char*>(pData);
    size_t done = 0;
    while (done < taken) {
        const size_t offset = static_cast<size_t>((m_qwWritePosition + done) % qwRing);
        // A copy stops at the ring's end and goes on from offset 0: in a ring of 131072 bytes,
        // 3000 bytes at offset 130000 split into 1072 and 1928.
        const size_t piece = std::min(taken - done, static_cast<size_t>(qwRing) - offset);
        memcpy(m_pRing.get() + offset, pBytes + done, piece);
        done += piece;
    }
    m_qwWritePosition += taken;
    return static_cast<int>(taken);
}

// Close resets the device, so samples still queued are cut off, not played out.
void CAudioPlayer::EndOfStream()
{
    Close();
}

// While paused the play position stands still, so Write fills up to the submitted end and then
// returns 0. Holding the lock keeps CloseLocked from taking the handle during the call.
MMRESULT CAudioPlayer::Pause()
{
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    return m_hWaveOut != nullptr ? waveOutPause(m_hWaveOut) : MMSYSERR_INVALHANDLE;
}

MMRESULT CAudioPlayer::Resume()
{
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    return m_hWaveOut != nullptr ? waveOutRestart(m_hWaveOut) : MMSYSERR_INVALHANDLE;
}

// The caller holds m_positionLock. The result is negative once the device has passed the last
// write: 1000 written and 5000 played give -4000. The smaller value is subtracted from the larger
// because the unsigned difference would wrap.
bool CAudioPlayer::QueuedBytesLocked(int64_t* pllQueued)
{
    uint64_t qwPlayed = 0;
    if (m_hWaveOut == nullptr || waveOutGetPositionBytes64(m_hWaveOut, &qwPlayed) != MMSYSERR_NOERROR)
        return false;
    *pllQueued = m_qwWritePosition >= qwPlayed ? static_cast<int64_t>(m_qwWritePosition - qwPlayed)
                                               : -static_cast<int64_t>(qwPlayed - m_qwWritePosition);
    return true;
}

// A result of 0 can also mean a closed player or a failed position query.
int CAudioPlayer::GetQueuedBytes()
{
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    int64_t llQueued = 0;
    return QueuedBytesLocked(&llQueued) ? ClampToInt32(llQueued) : 0;
}

int CAudioPlayer::GetQueuedMilliseconds()
{
    CMutualExclusionLock position(m_positionLock, kInfiniteWait);
    int64_t llQueued = 0;
    // The rate is 0 until an Open has accepted a format, and dividing by it would fail.
    if (m_iBytesPerSecond == 0 || !QueuedBytesLocked(&llQueued))
        return 0;
    // The product is formed in 64 bits: 32768 bytes at 176400 a second give 185 ms.
    return ClampToInt32(llQueued * 1000 / m_iBytesPerSecond);
}
