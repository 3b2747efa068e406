#pragma once
// MD5 (RFC 1321) for the digests that travel as text: stored password
// hashes, HTTP digest responses and content checks. The context lives on the
// caller's stack; nothing here allocates except the text forms.
#include <cstddef>
#include <cstdint>
#include <string>

struct SMD5Context {
    uint32_t aBitCount[2];  // message bits so far, low word first
    uint32_t aChaining[4];  // A, B, C, D
    uint8_t aBuffer[64];    // bytes of the incomplete block
    uint8_t aDigest[16];    // copy of the last digest MD5Final wrote
};

// Clears the bit count and loads the initial chaining values; the buffer and
// the digest copy are left as they are.
void MD5Init(SMD5Context& context);
// One compression of a block given as its 16 little-endian words.
void MD5Transform(const uint32_t aWords[16], uint32_t aChaining[4]);
// Returns the number of bytes left in the block buffer (0 to 63).
size_t MD5Update(SMD5Context& context, const uint8_t* pBytes, size_t length);
// Pads, appends the bit count and writes the 16 digest bytes into the
// context's copy and into pDigest (when not null).
void MD5Final(SMD5Context& context, uint8_t pDigest[16]);
void MD5Digest(const uint8_t* pBytes, size_t length, uint8_t pDigest[16]);

// 32 hex digits; letterCase 1 gives upper-case letters, any other value lower
// case. out is replaced.
void MD5ToHexString(const uint8_t* pBytes, size_t length, int letterCase, std::string& out);
// The digest of the text's UTF-8 bytes.
void MD5HexOfWideText(const std::wstring& text, int letterCase, std::string& out);
void MD5OfWideText(const std::wstring& text, int letterCase, std::wstring& out);
