#pragma once
// Narrow fields of records hold real UTF-8: a code point above U+FFFF is one
// four-byte sequence, not the two three-byte surrogate forms that the
// UTF-16-unit encoders of the core give.
#include <string>

void CodePointsToUTF8(const std::wstring& text, std::string& out);
