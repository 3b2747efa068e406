#pragma once
// The multimedia wave calls with the system's semantics, over the virtual
// devices and ALSA. Devices are numbered from 0; WAVE_MAPPER is the first.
// A header belongs to the caller until it comes back done (WHDR_DONE); a
// reset or a close returns every queued header exactly once.
#include <cstdint>

#include "platform/audio/WaveTypes.h"

UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCapsW(UINT_PTR uDeviceID, WAVEOUTCAPSW* pCaps, UINT cbCaps);
// dwCallback is a thread id with CALLBACK_THREAD (messages MM_WOM_*), a
// WAVECALLBACK with CALLBACK_FUNCTION (called on the device's thread; it
// must not call these functions), or nothing with CALLBACK_NULL.
MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pFormat, uintptr_t dwCallback,
                     uintptr_t dwInstance, DWORD fdwOpen);
MMRESULT waveOutClose(HWAVEOUT hwo);
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pHeader, UINT cbHeader);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pHeader, UINT cbHeader);
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pHeader, UINT cbHeader);
MMRESULT waveOutPause(HWAVEOUT hwo);
MMRESULT waveOutRestart(HWAVEOUT hwo);
MMRESULT waveOutReset(HWAVEOUT hwo);
// TIME_BYTES, TIME_SAMPLES and TIME_MS, in 32 bits as the system gives
// them (they wrap); another kind is answered in bytes.
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pTime, UINT cbTime);
// The played bytes since the open or the last reset, without wrapping.
MMRESULT waveOutGetPositionBytes64(HWAVEOUT hwo, uint64_t* pBytes);

UINT waveInGetNumDevs();
MMRESULT waveInGetDevCapsW(UINT_PTR uDeviceID, WAVEINCAPSW* pCaps, UINT cbCaps);
// An input device that is open already answers MMSYSERR_ALLOCATED.
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pFormat, uintptr_t dwCallback,
                    uintptr_t dwInstance, DWORD fdwOpen);
MMRESULT waveInClose(HWAVEIN hwi);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pHeader, UINT cbHeader);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pHeader, UINT cbHeader);
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pHeader, UINT cbHeader);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInStop(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInGetPosition(HWAVEIN hwi, MMTIME* pTime, UINT cbTime);

// The device that beeps and sound files play on (WAVE_MAPPER by default).
void AudioSetOutputDevice(UINT uDeviceID);
UINT AudioOutputDevice();
// The device number of the output or input with this name, or WAVE_MAPPER.
UINT AudioFindOutputDevice(const wchar_t* szName);
UINT AudioFindInputDevice(const wchar_t* szName);
// Lists the devices again (ALSA's configuration may have changed); false
// while a device is open.
bool AudioRefreshDevices();
