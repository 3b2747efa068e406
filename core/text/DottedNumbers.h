#pragma once
// Dotted lists of numbers 0 to 255: IPv4 addresses, net masks, versions.
// The walk stops at iLength characters or at a zero character, whichever
// comes first.
#include <cstdint>

// Parses up to iCapacity numbers separated by the separator into pOut and
// returns how many were stored. A number above 255, an empty number or any
// other character stops the parse with what was stored before; a text with
// more numbers than the capacity gives iCapacity - 1, so that a caller asking
// for exactly n numbers can tell "n" from "more than n". The wide form never
// takes a unit above 0xFF for a digit.
int ParseDottedNumbers(const char* szText, int iLength, char separator, uint8_t* pOut, int iCapacity);
int ParseDottedNumbersW(const wchar_t* wszText, int iLength, wchar_t separator, uint8_t* pOut, int iCapacity);

// Exactly four numbers give the 32-bit value with the first in the most
// significant byte ("192.168.1.2" gives 0xC0A80102); anything else gives -1.
// The result is 64-bit so that "255.255.255.255" stays apart from the failure.
int64_t ParseDottedQuad(const char* szText, int iLength, char separator);
int64_t ParseDottedQuadW(const wchar_t* wszText, int iLength, wchar_t separator);

// Leading one bits of up to four parsed bytes, from the first byte's most
// significant bit to the first zero bit ("255.255.255.0" gives 24).
int CountMaskBits(const char* szText, int iLength, char separator);
int CountMaskBitsW(const wchar_t* wszText, int iLength, wchar_t separator);
