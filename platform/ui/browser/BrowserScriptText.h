#pragma once
// Texts that go into a page's script as data, never as source: JSON string
// literals in plain ASCII, with every character that could end a string,
// a line or a script element (quotes, backslash, controls, U+2028, U+2029,
// '<', '>', '&') escaped as \uXXXX or its short form.
#include <string>
#include <vector>

// A code point outside Unicode becomes U+FFFD; a lone surrogate stays one.
std::string BrowserJsonString(const std::wstring& text);
// A JSON array of the texts; a null text is "".
std::string BrowserJsonTextArray(const std::vector<const wchar_t*>& texts);
