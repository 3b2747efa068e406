/*
 * Runs a wave-in device whose reports arrive as messages on the receiver's own thread. Open starts
 * that thread, waits for its message queue and gives the thread's ID to the device; Start then
 * queues the buffers. Each filled buffer comes back through ThreadMain to HandleData, which passes
 * it to Forward and, while recording, queues it again. Stop resets the device and posts the quit,
 * after which the thread deletes the receiver and the destructor closes the device. A process-wide
 * table of held devices lets a new Open wait for that late close.
 */
#include "console/live/audio/AudioReceiver.h"

#include <cstring>
#include <algorithm>
#include <map>

#include "console/live/audio/WaveThreadSupport.h"
#include "core/TraceScope.h"
#include "platform/Mutex.h"
#include "platform/audio/WaveApi.h"
#include "platform/ui/ThreadMessageQueue.h"

namespace {

constexpr uint32_t kReceiverWaitMilliseconds = 1000;

// The input devices this process's receivers hold. A receiver that is
// stopping closes its device on its own thread a moment later, so a new
// receiver that finds the device taken waits for that close.
class CHeldInputDevices {
public:
    void Hold(UINT uDeviceID)
    {
        m_mutex.Lock();
        ++m_held[Key(uDeviceID)];
        m_mutex.Unlock();
    }
    void Release(UINT uDeviceID)
    {
        m_mutex.Lock();
        const auto it = m_held.find(Key(uDeviceID));
        if (it != m_held.end() && --it->second <= 0)
            m_held.erase(it);
        // Wakes waiters even when the count has not reached zero; WaitForRelease checks the table
        // again before it returns.
        m_released.Broadcast();
        m_mutex.Unlock();
    }
    // False when no receiver here holds the device, or when it is not let go
    // in time.
    bool WaitForRelease(UINT uDeviceID, uint32_t dwMilliseconds)
    {
        // One deadline covers the whole loop, so a wake-up for another device does not start the
        // time afresh.
        const SPlatformDeadline deadline = SPlatformDeadline::AfterMilliseconds(dwMilliseconds);
        m_mutex.Lock();
        bool bFree = false;
        if (m_held.count(Key(uDeviceID)) != 0) {
            while (m_held.count(Key(uDeviceID)) != 0 && m_released.WaitUntil(m_mutex, deadline)) {
            }
            bFree = m_held.count(Key(uDeviceID)) == 0;
        }
        m_mutex.Unlock();
        return bFree;
    }

private:
    // WAVE_MAPPER is the first device.
    static UINT Key(UINT uDeviceID) { return uDeviceID == WAVE_MAPPER ? 0 : uDeviceID; }

    CPlatformMutex m_mutex;
    CPlatformCondition m_released;
    std::map<UINT, int> m_held;
};

CHeldInputDevices& HeldInputDevices()
{
    // Never deleted, so a receiver thread that is still running at process exit can use the table.
    static CHeldInputDevices* s_pDevices = new CHeldInputDevices();
    return *s_pDevices;
}

} // namespace

CAudioReceiver::CAudioReceiver() : m_pBlock(new char[static_cast<size_t>(kBufferCount) * kMaximumBufferSize]())
{
    for (int i = 0; i < kBufferCount; ++i)
        m_buffers[i].pData = m_pBlock.get() + static_cast<size_t>(i) * kMaximumBufferSize;
}

CAudioReceiver::~CAudioReceiver()
{
    if (m_pOutput) {
        m_pOutput->EndOfStream();
        m_pOutput.ReleaseHeld();
    }
    // A buffer queued again just before Stop's reset comes back here,
    // before its memory goes.
    if (m_hWaveIn != nullptr)
        waveInReset(m_hWaveIn);
    for (SCaptureBuffer& buffer : m_buffers) {
        if (buffer.bPrepared && m_hWaveIn != nullptr)
            waveInUnprepareHeader(m_hWaveIn, &buffer.header, sizeof(WAVEHDR));
        buffer = SCaptureBuffer{};
    }
    if (m_hWaveIn != nullptr) {
        waveInClose(m_hWaveIn);
        m_hWaveIn = nullptr;
        // Released only after waveInClose, since a receiver woken by this tries to open the device
        // at once.
        HeldInputDevices().Release(m_uDeviceID);
    }
    m_pBlock.reset();
}

void CAudioReceiver::SetBufferSize(int iBytes)
{
    m_iBufferSize = iBytes >= 1 && iBytes <= kMaximumBufferSize ? iBytes : 0;
}

void CAudioReceiver::SetOutput(IStreamWriter* pOutput)
{
    m_pOutput.Assign(pOutput);
}

bool CAudioReceiver::Open(UINT uDeviceID, int iNumChannels, int iNumBytesPerSample, int iSampleRate)
{
    CTraceScope scope("AudRec::Open");
    const CWaveOpenTraceValues values(&scope, &uDeviceID, &iNumChannels, &iNumBytesPerSample, &iSampleRate);

    WAVEFORMATEX format;
    // m_bThreadStarted is never cleared, so once the thread has started no second Open is
    // possible, even after a failure; the caller still has to call Stop to end that thread.
    if (m_hWaveIn != nullptr || m_bThreadStarted || !BuildPcmFormat(iNumChannels, iNumBytesPerSample, iSampleRate, &format))
        return false;
    // Stored before the thread starts, as IsLoud reads the sample width there without a lock.
    m_iSampleRate = iSampleRate;
    m_iNumChannels = iNumChannels;
    m_iBytesPerSample = iNumBytesPerSample;
    if (m_iBufferSize == 0)
        m_iBufferSize = kMaximumBufferSize;

    m_threadReady.Reset();
    if (!CSimpleThread::Start("Audio Receiver", 0, &m_dwThreadID))
        return false;
    m_bThreadStarted = true;
    // The device reports to the thread's queue, which must exist first.
    if (!m_threadReady.Wait(kReceiverWaitMilliseconds))
        return false;
    return OpenDevice(uDeviceID, format) == MMSYSERR_NOERROR;
}

MMRESULT CAudioReceiver::OpenDevice(UINT uDeviceID, const WAVEFORMATEX& format)
{
    HWAVEIN hwi = nullptr;
    MMRESULT result = waveInOpen(&hwi, uDeviceID, &format, m_dwThreadID, 0, CALLBACK_THREAD);
    if (result == MMSYSERR_ALLOCATED) {
        // One try at freeing it: a receiver here that is letting it go.
        if (!HeldInputDevices().WaitForRelease(uDeviceID, kReceiverWaitMilliseconds))
            return result;
        result = waveInOpen(&hwi, uDeviceID, &format, m_dwThreadID, 0, CALLBACK_THREAD);
    }
    if (result == MMSYSERR_NOERROR) {
        m_hWaveIn = hwi;
        m_uDeviceID = uDeviceID;
        HeldInputDevices().Hold(uDeviceID);
    }
    return result;
}

void CAudioReceiver::QueueBuffer(int iIndex)
{
    SCaptureBuffer& buffer = m_buffers[iIndex];
    if (buffer.bQueued)
        return;
    buffer.bQueued = true;
    buffer.header = WAVEHDR{};
    buffer.header.lpData = buffer.pData;
    buffer.header.dwBufferLength = static_cast<DWORD>(m_iBufferSize);
    buffer.header.dwUser = static_cast<uintptr_t>(iIndex);
    if (!buffer.bPrepared)
        buffer.bPrepared = waveInPrepareHeader(m_hWaveIn, &buffer.header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
    // A refused buffer leaves the rotation until a later Start queues it again.
    if (!buffer.bPrepared || waveInAddBuffer(m_hWaveIn, &buffer.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
        buffer.bQueued = false;
}

bool CAudioReceiver::Start()
{
    if (m_hWaveIn == nullptr)
        return false;
    for (int i = 0; i < kBufferCount; ++i)
        QueueBuffer(i);
    // Set before the device starts; otherwise a buffer that fills early would be handled as
    // stopping and not be queued again.
    m_iState = STATE_RECORDING;
    return waveInStart(m_hWaveIn) == MMSYSERR_NOERROR;
}

// The state changes first, so the partly filled buffer that waveInStop hands back is forwarded but
// not queued again. Unfilled buffers stay with the device, and a later Start queues only those
// that came back.
void CAudioReceiver::StopRecording()
{
    m_iState = STATE_STOPPING;
    if (m_hWaveIn != nullptr)
        waveInStop(m_hWaveIn);
}

void CAudioReceiver::Stop()
{
    m_iState = STATE_STOPPING;
    if (m_hWaveIn != nullptr)
        waveInReset(m_hWaveIn);
    // The buffers the reset gave back are queued to the thread before the
    // quit, so the thread handles them before it deletes the receiver. A
    // thread too late to have a queue yet finds the stop flag instead.
    if (m_bThreadStarted) {
        m_bStopThread = true;
        PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
        // The thread may already have deleted the receiver, so no member can be touched after the
        // post.
        return;
    }
    delete this;
}

void CAudioReceiver::HandleData(HWAVEIN hwi, WAVEHDR* pHeader)
{
    if (pHeader->dwUser >= static_cast<uintptr_t>(kBufferCount))
        return;
    SCaptureBuffer& buffer = m_buffers[pHeader->dwUser];
    if (&buffer.header != pHeader)
        return;
    // Buffers returned empty by a reset have 0 recorded bytes, and Forward drops them.
    Forward(buffer.pData, static_cast<int>(std::min<DWORD>(pHeader->dwBytesRecorded, static_cast<DWORD>(m_iBufferSize))));
    waveInUnprepareHeader(hwi, pHeader, sizeof(WAVEHDR));
    buffer.bPrepared = false;
    if (m_iState.load() == STATE_RECORDING) {
        // Cleared first, because QueueBuffer returns at once for a buffer still marked as queued.
        buffer.bQueued = false;
        QueueBuffer(static_cast<int>(pHeader->dwUser));
    } else {
        buffer.bQueued = false;
    }
}

// Compares the mean magnitude over all channels with the threshold. The 8-bit bytes 128, 138 and
// 118 give 0, 10 and 10, a sum of 20 and a truncated mean of 6: loud at threshold 5, quiet at 6.
// With the gate off, a threshold below 1 or another sample width, all input counts as loud.
bool CAudioReceiver::IsLoud(const char* pData, int iLength) const
{
    CTraceScope scope("AudRec::ILBM");
    const int iThreshold = m_iSilenceThreshold.load();
    if (!m_bVoiceGate.load() || iThreshold < 1 || (m_iBytesPerSample != 1 && m_iBytesPerSample != 2))
        return true;
    // Magnitudes in a wider type: a full-scale negative sample is as loud
    // as a full-scale positive one.
    int64_t llSum = 0;
    int iSamples = 0;
    if (m_iBytesPerSample == 1) {
        // 8-bit PCM is unsigned around 128.
        for (int i = 0; i < iLength; ++i) {
            const int iValue = static_cast<int>(static_cast<uint8_t>(pData[i])) - 128;
            llSum += iValue < 0 ? -iValue : iValue;
        }
        iSamples = iLength;
    } else {
        iSamples = iLength / 2;
        for (int i = 0; i < iSamples; ++i) {
            int16_t sample = 0;
            memcpy(&sample, pData + 2 * i, sizeof(sample));
            const int iValue = sample;
            llSum += iValue < 0 ? -iValue : iValue;
        }
    }
    // A single byte of 16-bit input gives no sample; this also keeps the division below from
    // dividing by zero.
    if (iSamples == 0)
        return true;
    return llSum / iSamples > iThreshold;
}

void CAudioReceiver::Forward(const char* pData, int iLength)
{
    CTraceScope scope("AudRec::Forw");
    if (!m_pOutput || pData == nullptr || iLength <= 0)
        return;
    if (IsLoud(pData, iLength))
        m_iQuietBuffers = 0;
    else
        ++m_iQuietBuffers;
    // The first two quiet buffers in a row still pass and the third is held back. A loud buffer
    // resets the count and is itself written: of loud, quiet, quiet, quiet, loud, all but the
    // fourth are sent.
    if (m_iQuietBuffers < kQuietBuffersBeforeGate) {
        m_pOutput->Write(pData, iLength);
    } else if (IEmptyInputListener* pListener = m_pEmptyInputListener.load()) {
        pListener->HandleEmptyInput();
    }
}

int CAudioReceiver::ThreadMain(uintptr_t)
{
    CTraceScope scope("AudRec::Thr");
    CWaveReportTraceValues values(&scope);
    RunWaveReportLoop(m_threadReady, m_bStopThread, values, [&](const MSG& msg) {
        if (msg.message == MM_WIM_CLOSE)
            m_iState = STATE_CLOSED;
        else if (msg.message == MM_WIM_DATA)
            HandleData(reinterpret_cast<HWAVEIN>(msg.wParam), reinterpret_cast<WAVEHDR*>(msg.lParam));
    });
    scope.Leave();
    // The destructor closes the device on this thread; no member may be used after it.
    delete this;
    return 0;
}
