#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
// Capacities count every element of the buffer; a terminating zero is
// written only when room for it is left. Results count what was written
// without the terminating zero.
#include <cstddef>
#include <cstdint>

// 0-63 for the alphabet's characters, -1 for anything else (also "=").
int Base64CharValue(int ch);

// Output stops where the capacity runs out, also in the middle of a group.
size_t Base64Encode(const uint8_t* bytes, size_t count, char* buffer, size_t capacity);
size_t Base64EncodeW(const uint8_t* bytes, size_t count, wchar_t* buffer, size_t capacity);

// Reads groups of four characters while four remain. A group whose first
// character is invalid ends decoding; one whose second is invalid gives
// nothing; an invalid third or fourth ("=") ends the group after 1 or 2 bytes.
size_t Base64Decode(const char* text, size_t length, uint8_t* buffer, size_t capacity);
// Characters outside 0-255 are invalid.
size_t Base64DecodeW(const wchar_t* text, size_t length, uint8_t* buffer, size_t capacity);
