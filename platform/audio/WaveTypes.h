/*
 * The shared vocabulary of the wave calls and their backends. A client describes its sound in a
 * WAVEFORMATEX, opens a device for a handle, and lends it WAVEHDR blocks that come back through
 * the MM_ messages or a callback function. The capability records and MMTIME carry answers the
 * other way. Nothing here has behaviour; the numbers and the field rules are the contract both
 * sides rely on.
 */
#pragma once
// The wave device records, flags and numbers, with the system's values, so
// that code written against the multimedia calls keeps them as they stand.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

using MMRESULT = UINT;
using WORD = uint16_t;

// Both handle structs are declared without a body so that the two handles are distinct pointer
// types, and the compiler rejects an input handle passed to an output call.
struct HWAVEOUT__;
using HWAVEOUT = HWAVEOUT__*;  // a generation-checked number; never dereferenced
struct HWAVEIN__;
using HWAVEIN = HWAVEIN__*;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

// All bits set, so it cannot meet a real device number counted from 0. The find functions also
// answer it for an unknown name, so compare before opening, or the first device is opened instead.
constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;

// waveOutOpen and waveInOpen: how the device reports.
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
// The kinds are values of one field, not separate bits: 0x30000 & 0x20000 is not zero, so a
// function callback would pass a plain bit test for a thread. Mask with CALLBACK_TYPEMASK, then
// compare.
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_THREAD = 0x00020000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;

// Messages to the callback thread: wParam the handle, lParam the header.
constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;
// The same for a callback function.
constexpr UINT WOM_OPEN = MM_WOM_OPEN;
constexpr UINT WOM_CLOSE = MM_WOM_CLOSE;
constexpr UINT WOM_DONE = MM_WOM_DONE;
constexpr UINT WIM_OPEN = MM_WIM_OPEN;
constexpr UINT WIM_CLOSE = MM_WIM_CLOSE;
constexpr UINT WIM_DATA = MM_WIM_DATA;

using WAVECALLBACK = void (*)(void* hDevice, UINT uMsg, uintptr_t dwInstance, uintptr_t dwParam1, uintptr_t dwParam2);

constexpr WORD WAVE_FORMAT_PCM = 1;

// For PCM two fields follow from the others: nBlockAlign is channels * bits / 8 and
// nAvgBytesPerSec is rate * nBlockAlign. Stereo, 16 bits at 44100 Hz gives 4 and 176400.
struct WAVEFORMATEX {
    WORD wFormatTag = 0;
    WORD nChannels = 0;
    DWORD nSamplesPerSec = 0;
    DWORD nAvgBytesPerSec = 0;
    WORD nBlockAlign = 0;
    WORD wBitsPerSample = 0;
    WORD cbSize = 0;
};

// The record and the memory at lpData must both stay in place while queued, since the device keeps
// working on them and reports the header by its address.
struct WAVEHDR {
    char* lpData = nullptr;
    DWORD dwBufferLength = 0;
    // On capture, how much of lpData is filled; it can be less than dwBufferLength, so read this
    // many bytes and no more.
    DWORD dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    DWORD dwFlags = 0;
    DWORD dwLoops = 0;
    WAVEHDR* lpNext = nullptr;
    uintptr_t reserved = 0;
};

// Separate bits that can stand together, such as done and prepared, so test them with & and not
// with ==.
constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;
constexpr DWORD WHDR_BEGINLOOP = 0x00000004;
constexpr DWORD WHDR_ENDLOOP = 0x00000008;
constexpr DWORD WHDR_INQUEUE = 0x00000010;

// The standard formats a device names in its capabilities: rate (11.025,
// 22.05, 44.1, 48 and 96 kHz), mono or stereo, 8 or 16 bits.
constexpr DWORD WAVE_FORMAT_1M08 = 0x00000001;
constexpr DWORD WAVE_FORMAT_1S08 = 0x00000002;
constexpr DWORD WAVE_FORMAT_1M16 = 0x00000004;
constexpr DWORD WAVE_FORMAT_1S16 = 0x00000008;
constexpr DWORD WAVE_FORMAT_2M08 = 0x00000010;
constexpr DWORD WAVE_FORMAT_2S08 = 0x00000020;
constexpr DWORD WAVE_FORMAT_2M16 = 0x00000040;
constexpr DWORD WAVE_FORMAT_2S16 = 0x00000080;
constexpr DWORD WAVE_FORMAT_4M08 = 0x00000100;
constexpr DWORD WAVE_FORMAT_4S08 = 0x00000200;
constexpr DWORD WAVE_FORMAT_4M16 = 0x00000400;
constexpr DWORD WAVE_FORMAT_4S16 = 0x00000800;
constexpr DWORD WAVE_FORMAT_48M08 = 0x00001000;
constexpr DWORD WAVE_FORMAT_48S08 = 0x00002000;
constexpr DWORD WAVE_FORMAT_48M16 = 0x00004000;
constexpr DWORD WAVE_FORMAT_48S16 = 0x00008000;
constexpr DWORD WAVE_FORMAT_96M08 = 0x00010000;
constexpr DWORD WAVE_FORMAT_96S08 = 0x00020000;
constexpr DWORD WAVE_FORMAT_96M16 = 0x00040000;
constexpr DWORD WAVE_FORMAT_96S16 = 0x00080000;
// Five rates, two channel counts and two sample sizes make 20 formats, hence the 20 low bits.
constexpr DWORD WAVE_FORMAT_ALL_STANDARD = 0x000FFFFF;

// A name that is to stay zero-terminated has at most 31 characters.
constexpr int MAXPNAMELEN = 32;

struct WAVEOUTCAPSW {
    WORD wMid = 0;
    WORD wPid = 0;
    UINT vDriverVersion = 0;
    wchar_t szPname[MAXPNAMELEN] = {};
    DWORD dwFormats = 0;
    WORD wChannels = 0;
    WORD wReserved1 = 0;
    DWORD dwSupport = 0;
};

struct WAVEINCAPSW {
    WORD wMid = 0;
    WORD wPid = 0;
    UINT vDriverVersion = 0;
    wchar_t szPname[MAXPNAMELEN] = {};
    DWORD dwFormats = 0;
    WORD wChannels = 0;
    WORD wReserved1 = 0;
};

constexpr UINT TIME_MS = 0x0001;
constexpr UINT TIME_SAMPLES = 0x0002;
constexpr UINT TIME_BYTES = 0x0004;

// wType tells which member of the union holds the answer. All are 32 bits wide: at 176400 bytes a
// second, cb wraps after about 6.8 hours.
struct MMTIME {
    UINT wType = TIME_BYTES;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
    } u{};
};
