#pragma once
// Unsigned integers of up to 18 16-bit words (288 bits), least significant
// word first, for the arithmetic modulo the order of the signature curve.
// Results are normalised (no leading zero words); inputs need not be.
#include <cstdint>
#include <string>

constexpr int kMaxNumberWords = 18;

struct SWordNumber {
    int32_t count = 0;
    uint16_t words[kMaxNumberWords] = {};
};

void NumberNormalise(SWordNumber& a);
// From 0 to 2^64 - 1.
SWordNumber NumberFromUInt64(uint64_t value);
bool NumberIsZero(const SWordNumber& a);
// -1, 0 or 1.
int NumberCompare(const SWordNumber& a, const SWordNumber& b);
int NumberBitLength(const SWordNumber& a);
bool NumberTestBit(const SWordNumber& a, int bit);

// Bits above the 18th word are lost (no caller comes near them).
SWordNumber NumberAdd(const SWordNumber& a, const SWordNumber& b);
// a - b for a >= b.
SWordNumber NumberSubtract(const SWordNumber& a, const SWordNumber& b);
// By 1 to 15 bits; a shift left keeps at most 18 words.
SWordNumber NumberShiftLeft(const SWordNumber& a, int bits);
SWordNumber NumberShiftRight(const SWordNumber& a, int bits);
// a mod m for m > 0 (0 for m = 0).
SWordNumber NumberModulo(const SWordNumber& a, const SWordNumber& m);
// a * b mod m by double-and-add over the bits of a.
SWordNumber NumberModMultiply(const SWordNumber& a, const SWordNumber& b, const SWordNumber& m);

// The words from the most significant down, 4 lower-case hexadecimal digits
// each; the empty text for 0.
std::string NumberToHex(const SWordNumber& a);
// Hexadecimal digits (either case) whose count is a multiple of 4, at most
// 18 words; false on anything else.
bool NumberFromHex(const char* pText, size_t length, SWordNumber& a);
