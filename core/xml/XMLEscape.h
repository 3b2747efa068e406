#pragma once
// The entities of the XML text form. Six characters are escaped by name:
// NUL as "&null;", and the quotation mark, ampersand, apostrophe, less-than
// and greater-than signs; every other character is written as it is.
// Reading also takes numeric character references ("&#65;", "&#x41;"): a
// code point up to U+10FFFF is stored as it is, any other value cut to its
// low 16 bits; any other "&" stays as it is.
#include <cstddef>
#include <string>
#include <string_view>

void XMLEscapeInPlace(std::wstring& text);
// The same on single bytes.
void XMLEscapeBytesInPlace(std::string& text);
void XMLUnescapeInPlace(std::wstring& text);
// The same on single bytes; a character reference gives its value cut to 8
// bits.
void XMLUnescapeBytesInPlace(std::string& text);

// For the writer and the parser.
// The entity written for the character ("&lt;"), or null for one written as
// it is.
const char* XMLEntityOf(wchar_t ch);
bool XMLNeedsEscape(std::wstring_view text);
size_t XMLEscapedLength(std::wstring_view text);
// Writes the escaped text at pOut, which has room for XMLEscapedLength units,
// and returns the position after it.
wchar_t* XMLWriteEscaped(wchar_t* pOut, std::wstring_view text);
// Decodes [pBegin, pEnd) and appends the result to out.
void XMLAppendDecoded(std::wstring& out, const wchar_t* pBegin, const wchar_t* pEnd);
