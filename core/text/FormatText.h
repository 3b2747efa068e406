#pragma once
// Bounded printf into a caller's buffer. Format texts keep the system's own
// conversions and are translated to the C library's before formatting:
//   narrow format: %S and %ls are wide strings, %s and %hs narrow ones,
//                  %C a wide character, %I64d a 64-bit value;
//   wide format:   %s and %ls are wide strings, %S and %hs narrow ones,
//                  %c a wide character, %C and %hc narrow ones.
// The buffer always ends up terminated (when size > 0). The result is the
// text's length when it fits, else -1 with the text cut to size - 1.
// Formatting runs in the text locale (core/text/TextLocale.h): numbers in
// the C locale's form and UTF-8 between wide and narrow strings, whatever
// the process locale is.
#include <cstdarg>
#include <cstddef>
#include <string>

int FormatText(char* buffer, size_t size, const char* szFormat, ...);
int FormatTextV(char* buffer, size_t size, const char* szFormat, va_list args);

int FormatTextW(wchar_t* buffer, size_t size, const wchar_t* wszFormat, ...);
int FormatTextWV(wchar_t* buffer, size_t size, const wchar_t* wszFormat, va_list args);

// Unbounded forms for std::string results.
std::string FormatString(const char* szFormat, ...);
std::string FormatStringV(const char* szFormat, va_list args);
std::wstring FormatWString(const wchar_t* wszFormat, ...);
std::wstring FormatWStringV(const wchar_t* wszFormat, va_list args);

// The C library form of a format text (exposed for tests and loggers).
std::string TranslateFormat(const char* szFormat);
std::wstring TranslateFormatW(const wchar_t* wszFormat);
