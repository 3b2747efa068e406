#pragma once
// Hexadecimal texts of byte strings and numbers. Output is two digits per
// byte, most significant nibble first; input takes both letter cases.
#include <cstddef>
#include <cstdint>
#include <string>

// Writes exactly 2 * count characters to out (no terminating zero), which
// must have room for them. letterCase 1 gives "A"-"F", any other value "a"-"f".
void BytesToHex(const uint8_t* bytes, size_t count, int letterCase, char* out);
// From the last byte to the first.
void BytesToHexReversed(const uint8_t* bytes, size_t count, int letterCase, char* out);
void BytesToHexString(const uint8_t* bytes, size_t count, int letterCase, std::string& out);
void BytesToHexStringReversed(const uint8_t* bytes, size_t count, int letterCase, std::string& out);

// "0"-"9", "A"-"F" for 0-15, the zero character for anything else.
char NibbleToHexChar(int v);
// 0-15 for a hexadecimal digit, -1 otherwise.
int HexDigitValue(char ch);
int HexDigitValueW(wchar_t ch);
// The byte of two digits, -1 when either is not one (the second character is
// not read when the first is not a digit, so a terminated text is safe).
int HexByteValue(const char* twoChars);
int HexByteValueW(const wchar_t* twoChars);

// Digits up to a zero character or maxLength characters; only the last eight
// digits count, so the result is 0 to 0xFFFFFFFF, or -1 at a character that
// is not a digit. An empty text gives 0.
int64_t HexTextToInt(const char* text, size_t maxLength);
int64_t HexTextToIntW(const wchar_t* text, size_t maxLength);

// length / 2 bytes from digit pairs (0xFF for a pair that is not hexadecimal);
// returns length / 2. The reversed form writes the first pair into the last byte.
size_t HexTextToBytes(const char* text, size_t length, uint8_t* out);
size_t HexTextToBytesReversed(const char* text, size_t length, uint8_t* out);
