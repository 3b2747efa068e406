#pragma once
// Small helpers the audio files share.
#include <cstdint>

#include "platform/Mutex.h"
#include "platform/audio/WaveTypes.h"

class CAudioLock {
public:
    explicit CAudioLock(CPlatformMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~CAudioLock() { m_mutex.Unlock(); }
    CAudioLock(const CAudioLock&) = delete;
    CAudioLock& operator=(const CAudioLock&) = delete;

private:
    CPlatformMutex& m_mutex;
};

// Whole frames' bytes that the format plays in the milliseconds.
inline uint64_t AudioBytesInMilliseconds(const WAVEFORMATEX& format, uint64_t milliseconds)
{
    const unsigned __int128 frames = static_cast<unsigned __int128>(milliseconds) * format.nSamplesPerSec / 1000;
    return static_cast<uint64_t>(frames * format.nBlockAlign);
}

// Milliseconds until the bytes have played, rounded up.
inline uint64_t AudioMillisecondsForBytes(const WAVEFORMATEX& format, uint64_t bytes)
{
    if (format.nBlockAlign == 0 || format.nSamplesPerSec == 0)
        return 0;
    const unsigned __int128 frames = (bytes + format.nBlockAlign - 1) / format.nBlockAlign;
    return static_cast<uint64_t>((frames * 1000 + format.nSamplesPerSec - 1) / format.nSamplesPerSec);
}

inline void MarkHeaderDone(WAVEHDR* pHeader)
{
    pHeader->dwFlags = (pHeader->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}
