#pragma once
// Percent-encoding of URL texts (UTF-8 bytes).
#include <cstddef>
#include <string>

// Copies letters and digits and writes every other byte as "%XX" (upper
// case). Takes an input byte only while more than 3 bytes of room are left,
// so an encoded byte and the terminating zero always fit; always terminates
// (capacity > 0). Returns 0.
int URLEncode(const char* bytes, size_t count, char* buffer, size_t capacity);
// Keeps "-", ".", "/", "_", letters and digits; encodes every other byte.
// Returns the new length.
size_t URLEncodeInPlace(std::string& text);
// "%XX" becomes its byte (not examined again), "+" a blank; a "%" without
// two hexadecimal digits after it stays as it is.
void URLDecodeInPlace(std::string& text);
