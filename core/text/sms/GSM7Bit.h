#pragma once
// The alphabets of short messages and the packed GSM 7-bit form (3GPP TS
// 23.038). Units are UTF-16 units; code points give the same results here,
// since anything from 0x80 up goes as UCS-2 either way.
#include <cstdint>
#include <string>

enum {
    SMS_ALPHABET_GSM7 = 0,  // data coding scheme 0x00, 160 characters
    SMS_ALPHABET_8BIT = 1,  // 0x04, 140 characters
    SMS_ALPHABET_UCS2 = 2,  // 0x08, 70 characters
};

// 2 when any unit is 0x80 or above; else 1 when a unit has no septet of its
// own in the default alphabet ("[", "\", "]", "^", "`", 0x7B-0x7F and the
// control characters other than LF and CR); else 0. A negative count gives 0.
int GetSMSAlphabet(const wchar_t* pUnits, int iCount);

// Maps "@" to 0x00, "$" to 0x02, "_" to 0x11 and every other unit to its low
// 7 bits, and packs the septets least significant bit first (septet k takes
// bits 7k to 7k + 6). pOctets must hold (iCount + 1) * 7 / 8 octets, which it
// zeroes and fills; returns that number, ceil(7 * iCount / 8) (0 for a
// negative count).
int PackGSM7Bit(const wchar_t* pUnits, int iCount, uint8_t* pOctets);

// Unpacks iSeptets septets from iLength hexadecimal characters of packed
// septets; a negative iSeptets takes as many as the octets hold,
// (4 * iLength) / 7. False for a negative or odd length, a length other than
// 2 * ceil(7 * iSeptets / 8), or a pair that is not hexadecimal (text then
// holds what came before it). Escape (0x1B) gives nothing and takes the next
// septet from the extension table; an escaped septet it lacks gives nothing.
bool UnpackGSM7BitHex(const char* pHex, int iLength, int iSeptets, std::wstring& text);
