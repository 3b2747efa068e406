#pragma once
// What a wave backend offers the calls of WaveApi.h: its devices, and
// streams opened on them. A stream's headers stay the caller's; a stream
// marks each done exactly once, before its report goes out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/WaveTypes.h"

// Where an open device reports: a thread's queue, a function, or nowhere.
class CWaveNotifier {
public:
    CWaveNotifier() = default;
    CWaveNotifier(void* hDevice, DWORD dwFlags, uintptr_t dwCallback, uintptr_t dwInstance);

    // False when the report could not be delivered (the thread has gone);
    // the header is marked done by then, so nothing waits for it.
    bool Notify(UINT uMsg, uintptr_t dwParam) const;

private:
    void* m_hDevice = nullptr;
    DWORD m_dwKind = CALLBACK_NULL;
    uintptr_t m_dwCallback = 0;
    uintptr_t m_dwInstance = 0;
};

struct SWaveDeviceInfo {
    std::wstring name;
    DWORD dwFormats = WAVE_FORMAT_ALL_STANDARD;
    WORD wChannels = 2;
};

class IWaveOutStream {
public:
    virtual ~IWaveOutStream() = default;
    virtual MMRESULT Write(WAVEHDR* pHeader) = 0;
    virtual MMRESULT Pause() = 0;
    virtual MMRESULT Restart() = 0;
    // Every queued header comes back done; the position starts from 0.
    virtual MMRESULT Reset() = 0;
    // WAVERR_STILLPLAYING while headers are queued; else the device ends
    // and the close report goes out.
    virtual MMRESULT Close() = 0;
    virtual uint64_t PositionBytes() = 0;
};

class IWaveInStream {
public:
    virtual ~IWaveInStream() = default;
    virtual MMRESULT AddBuffer(WAVEHDR* pHeader) = 0;
    virtual MMRESULT Start() = 0;
    // Returns the buffer being filled, when it holds anything.
    virtual MMRESULT Stop() = 0;
    virtual MMRESULT Reset() = 0;
    virtual MMRESULT Close() = 0;
    virtual uint64_t PositionBytes() = 0;
};

// One of the backends, chosen per device.
class IWaveBackend {
public:
    virtual ~IWaveBackend() = default;
    virtual std::vector<SWaveDeviceInfo> OutputDevices() = 0;
    virtual std::vector<SWaveDeviceInfo> InputDevices() = 0;
    virtual MMRESULT OpenOutput(size_t index, const WAVEFORMATEX& format, const CWaveNotifier& notifier,
                                std::unique_ptr<IWaveOutStream>* ppStream) = 0;
    virtual MMRESULT OpenInput(size_t index, const WAVEFORMATEX& format, const CWaveNotifier& notifier,
                               std::unique_ptr<IWaveInStream>* ppStream) = 0;
};

// A PCM format the devices take: 8 to 32 bits, 1 to 8 channels, a
// consistent block and byte rate.
bool IsPlayablePcmFormat(const WAVEFORMATEX& format);

std::unique_ptr<IWaveBackend> MakeVirtualWaveBackend();
// Null when the system has no ALSA devices to offer.
std::unique_ptr<IWaveBackend> MakeAlsaWaveBackend();
