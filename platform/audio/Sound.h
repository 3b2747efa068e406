#pragma once
// Beeps and sound files, played on the chosen output (AudioSetOutputDevice).
// Each call blocks until the sound has played on the device's clock.
#include <string>

#include "platform/audio/WaveTypes.h"

// A sine tone; false for a frequency outside 37 to 32767 Hz or when the
// output cannot be opened.
bool Beep(DWORD dwFreq, DWORD dwDuration);

// Only a file name, played to its end (SND_FILENAME, SND_SYNC): a PCM WAV
// file. False for other requests and files.
constexpr DWORD SND_SYNC = 0x00000000;
constexpr DWORD SND_ASYNC = 0x00000001;
constexpr DWORD SND_NODEFAULT = 0x00000002;
constexpr DWORD SND_FILENAME = 0x00020000;
bool PlaySoundW(const wchar_t* pszSound, void* hModule, DWORD fdwSound);

// Any file FFmpeg decodes (WAV, MP3, WMA, ...), as 16-bit PCM.
bool AudioPlaySoundFile(const std::wstring& path);
