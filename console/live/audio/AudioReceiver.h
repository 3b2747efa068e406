#pragma once
// Captures PCM from a wave-in device into 20 rotating buffers and writes
// each filled buffer to its output on the "Audio Receiver" thread, so the
// output must take calls from that thread. A voice gate can hold quiet
// input back. Made on the heap; after Stop the receiver deletes itself and
// the caller must not touch it again.
#include <atomic>
#include <cstdint>
#include <memory>

#include "console/live/audio/IEmptyInputListener.h"
#include "core/EventObject.h"
#include "core/SimpleThread.h"
#include "core/StickyHolder.h"
#include "core/io/StreamWriter.h"
#include "platform/audio/WaveTypes.h"

class CAudioReceiver : public CSimpleThread {
public:
    static constexpr int kBufferCount = 20;
    static constexpr int kMaximumBufferSize = 4096;
    // From this many consecutive quiet buffers on, the gate holds input back.
    static constexpr int kQuietBuffersBeforeGate = 3;

    CAudioReceiver();

    bool Open(UINT uDeviceID, int iNumChannels, int iNumBytesPerSample, int iSampleRate);
    // 1 to 4096 bytes; anything else means automatic (4096). Only before Open.
    void SetBufferSize(int iBytes);
    void SetOutput(IStreamWriter* pOutput);
    void SetVoiceGate(bool bEnabled) { m_bVoiceGate = bEnabled; }
    void SetSilenceThreshold(int iMeanMagnitude) { m_iSilenceThreshold = iMeanMagnitude; }
    void SetEmptyInputListener(IEmptyInputListener* pListener) { m_pEmptyInputListener = pListener; }

    bool Start();
    void StopRecording();
    // Ends capturing; the receiver deletes itself once its buffers are back.
    void Stop();

    int ThreadMain(uintptr_t param) override;

private:
    enum : int { STATE_CLOSED = 0, STATE_RECORDING = 1, STATE_STOPPING = 2 };

    struct SCaptureBuffer {
        char* pData = nullptr;
        bool bQueued = false;
        bool bPrepared = false;
        WAVEHDR header;
    };

    // Only the receiver deletes itself, on its thread or in Stop.
    ~CAudioReceiver() override;

    void QueueBuffer(int iIndex);
    void HandleData(HWAVEIN hwi, WAVEHDR* pHeader);
    void Forward(const char* pData, int iLength);
    bool IsLoud(const char* pData, int iLength) const;
    MMRESULT OpenDevice(UINT uDeviceID, const WAVEFORMATEX& format);

    HWAVEIN m_hWaveIn = nullptr;
    UINT m_uDeviceID = 0;
    uint32_t m_dwThreadID = 0;
    bool m_bThreadStarted = false;
    std::atomic<bool> m_bStopThread{false};
    std::atomic<int> m_iState{STATE_CLOSED};
    int m_iBufferSize = 0;
    int m_iSampleRate = 0;
    int m_iNumChannels = 0;
    int m_iBytesPerSample = 0;

    std::atomic<bool> m_bVoiceGate{false};
    std::atomic<int> m_iSilenceThreshold{0};
    std::atomic<IEmptyInputListener*> m_pEmptyInputListener{nullptr};
    int m_iQuietBuffers = 0;

    CStickyPtr<IStreamWriter> m_pOutput;
    std::unique_ptr<char[]> m_pBlock;
    SCaptureBuffer m_buffers[kBufferCount];
    CEventObject m_threadReady;
};
