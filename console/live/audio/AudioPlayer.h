#pragma once
// Plays PCM through a wave-out device. The device loops over a ring of four
// buffers endlessly; each buffer is zeroed right after it has played, so
// the device plays silence when no data comes. Write places data at least
// half a buffer ahead of the play position (late data goes one buffer
// ahead) and never waits. Made through AutoDeleteThreadObjectImpl or
// AutoDeleteSimpleObjectImpl; the owner closes before its last release.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/SimpleThread.h"
#include "core/io/StreamWriter.h"
#include "platform/audio/WaveTypes.h"

class CAudioPlayer : public IStreamWriter, public CSimpleThread {
public:
    static constexpr int kBufferCount = 4;

    CAudioPlayer();
    ~CAudioPlayer() override;

    // WAVE_MAPPER chooses the first device.
    bool Open(UINT uDeviceID, int iNumChannels, int iNumBytesPerSample, int iSampleRate);
    // Stops and closes the device and ends the thread; the ring stays
    // allocated until the next Open or destruction.
    void Close();

    // IStreamWriter: the bytes taken, 0 when the ring is full or closed.
    int Write(const void* pData, int iLength) override;
    void EndOfStream() override;

    MMRESULT Pause();
    MMRESULT Resume();

    // Bytes and milliseconds written ahead of the play position (negative
    // when the device has played past the data); 0 while closed.
    int GetQueuedBytes();
    int GetQueuedMilliseconds();

    // Valid after a successful Open.
    int GetBufferSize() const { return m_iBufferSize.load(std::memory_order_relaxed); }
    int GetBufferMilliseconds() const { return m_iBufferMilliseconds.load(std::memory_order_relaxed); }
    int GetRingSize() const { return m_iRingSize.load(std::memory_order_relaxed); }

    int ThreadMain(uintptr_t param) override;

private:
    struct SBufferSlot {
        char* pData = nullptr;
        bool bInUse = false;
        int iLength = 0;
        WAVEHDR header;
    };

    // Under m_openCloseLock.
    void CloseLocked();
    // Under m_buffersLock.
    bool SubmitBufferLocked(HWAVEOUT hwo, char* pData, int iLength);
    void HandleBufferDone(HWAVEOUT hwo, WAVEHDR* pHeader);
    // The played bytes against the write position; under m_positionLock.
    bool QueuedBytesLocked(int64_t* pllQueued);
    // Ends the thread of the last Open, waiting a bounded time.
    void StopThread();

    // Guarded by m_positionLock: the device as Write sees it.
    HWAVEOUT m_hWaveOut = nullptr;
    uint64_t m_qwWritePosition = 0;
    // Guarded by m_buffersLock: the device the returned headers belong to.
    HWAVEOUT m_hBuffersDevice = nullptr;
    SBufferSlot m_slots[kBufferCount];
    int m_iQueuedHeaders = 0;
    int m_iNextSlot = 0;
    uint64_t m_qwSubmittedBytes = 0;

    uint32_t m_dwThreadID = 0;
    bool m_bThreadStarted = false;
    std::atomic<int> m_iRunningBodies{0};
    std::atomic<bool> m_bResubmit{false};
    std::atomic<bool> m_bStopThread{false};

    int m_iNumChannels = 0;
    int m_iBytesPerSample = 0;
    int m_iSampleRate = 0;
    int m_iBytesPerSecond = 0;
    int m_iBlockAlign = 0;
    // Read by writers and pacers on their own threads.
    std::atomic<int> m_iBufferSize{0};
    std::atomic<int> m_iBufferMilliseconds{0};
    std::atomic<int> m_iRingSize{0};
    std::unique_ptr<char[]> m_pRing;

    // Open and Close run one at a time: a decoder's EndOfStream may close
    // on its thread while the owner closes on another.
    CMutualExclusion m_openCloseLock;
    CMutualExclusion m_buffersLock;
    CMutualExclusion m_positionLock;
    CEventObject m_allReturned;
    CEventObject m_closed;
    CEventObject m_threadReady;
    CEventObject m_threadEnded;
};
