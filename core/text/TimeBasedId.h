#pragma once
// Time-based identifiers in the form 8-4-4-4-12 of lower-case hexadecimal
// digits: the current UTC FILETIME count (low 32 bits, bits 32-47, bits
// 48-63), the low 16 bits of the raw clock, then the 6 node bytes.
#include <cstdint>
#include <string>

// node: 6 bytes (all zero when null).
void MakeTimeBasedIdText(const uint8_t* node, std::string& out);
void MakeTimeBasedIdTextW(const uint8_t* node, std::wstring& out);
