#pragma once
// UTF-8 next to the program's wide text. Wide text holds code points; the
// UTF-16 forms work on UTF-16 units as the system always has: a code point
// above U+FFFF is first split into its two surrogates, and each of them is
// encoded on its own as three bytes (U+1F600 gives ED A0 BD ED B8 80).
//
// Capacities count every element of the buffer, the terminating zero
// included; no function writes past them. Counts returned never include the
// terminating zero. Inputs are counted and need not be terminated.
#include <cstddef>
#include <cstdint>
#include <string>

// Bytes that EncodeUTF8 gives: 1 below 0x80, 2 below 0x800, else 3 per unit
// (6 for a code point above U+FFFF, its two surrogates).
size_t GetUTF8Length(const wchar_t* units, size_t count);
// 1 below 0x80, 2 below 0x800, 3 below 0x10000, 4 below 0x10FFFF, else 0.
size_t GetUTF8LengthOfUTF32(const uint32_t* codePoints, size_t count);

// Encodes unit by unit while a whole sequence and the terminating zero fit;
// always terminates (capacity > 0). Values that are no code point (above
// 0x10FFFF) are skipped.
size_t EncodeUTF8(const wchar_t* units, size_t count, char* buffer, size_t capacity);
size_t EncodeUTF8Buffer(const wchar_t* units, size_t count, char* buffer, size_t capacity);
// Four-byte sequences from U+10000 to U+10FFFE; 0x10FFFF and above skipped.
size_t EncodeUTF8FromUTF32(const uint32_t* codePoints, size_t count, char* buffer, size_t capacity);

// Decodes into at most capacity - 1 units and terminates them (capacity > 0).
// Overlong forms and stray continuation bytes as lead bytes are taken as
// written; a four-byte sequence gives its code point (U+FFFD beyond
// U+10FFFF), and a surrogate pair written as two three-byte sequences gives
// the code point of the pair. At a continuation byte that is not 10xxxxxx
// decoding stops with *badPosition at the byte after the lead byte; a
// sequence cut by the end of the input ends decoding with *badPosition null.
size_t DecodeUTF8(const char* bytes, size_t length, wchar_t* units, size_t capacity, const char** badPosition);
size_t DecodeUTF8Buffer(const char* bytes, size_t length, wchar_t* units, size_t capacity);

// String forms; out is cleared and 0 returned when memory runs out.
size_t WideToUTF8(const wchar_t* units, size_t count, std::string& out);
std::string MakeUTF8String(const std::wstring& text);
size_t UTF8ToWideEx(const char* bytes, size_t length, std::wstring& out, const char** badPosition);
size_t UTF8ToWide(const char* bytes, size_t length, std::wstring& out);
