#pragma once
// Fixed-format texts of numbers, sizes, rates and durations, and the reverse
// conversions. Every text is written and read in the C locale.
#include <cstddef>
#include <cstdint>
#include <string>

std::string IntToString(int value);             // "%d"
std::string Int64ToString(int64_t value);       // "%lld"
std::string DoubleToString(double value);       // "%g"
std::wstring IntToWString(int value);
std::wstring Int64ToWString(int64_t value);
std::wstring DoubleToWString(double value);
std::wstring Int64ToHexWString(uint64_t value); // "0x%016llX"
std::wstring BoolToWString(bool value);         // "True" or "False"
// Thousands grouped with ",": 1234567 gives "1,234,567".
std::wstring IntToGroupedWString(int value);

// Base 10 from the start of the text: leading white space skipped, optional
// sign, stops at the first character that does not fit, 0 without digits,
// the type's limit for values beyond its range.
int WStringToInt(const std::wstring& text);
int StringToInt(const std::string& text);
int64_t WStringToInt64(const std::wstring& text);
int64_t StringToInt64(const std::string& text);
double WStringToDouble(const std::wstring& text);
double StringToDouble(const std::string& text);
// True when the text starts with 'T', 'Y', 't' or 'y'.
bool WStringToBool(const std::wstring& text);
bool StringToBool(const std::string& text);

// The same, also stored through pValue (when not null).
int WStringToIntInto(const std::wstring& text, int* pValue);
int64_t WStringToInt64Into(const std::wstring& text, int64_t* pValue);
double WStringToDoubleInto(const std::wstring& text, double* pValue);
bool WStringToBoolInto(const std::wstring& text, bool* pValue);

// Sizes and rates in powers of 1024: "512 bytes", "1.5 KB", "2.00 MB",
// "1.000 GB"; rates count bits: "1016 bps", "1.0 Kbps", "1.00 Mb/s", "1.000 Gb/s".
std::string FormatByteSize(uint64_t bytes);
std::string FormatBitRate(uint64_t bytesPerSecond);
std::wstring FormatByteSizeW(uint64_t bytes);
std::wstring FormatBitRateW(uint64_t bytesPerSecond);

// Durations into a caller's buffer with FormatText's result (the length, or
// -1 when the text was cut). Only the two largest units are shown:
// "1 hours and 1 minutes"; the clock form gives "1w 1d 01:01:01".
int FormatDurationText(int64_t seconds, char* buffer, size_t size);
int FormatDurationMinutes(int64_t minutes, char* buffer, size_t size);
int FormatDurationShort(int64_t seconds, char* buffer, size_t size);

// 16 bytes a line: "[0000]   41 42 ... 48   49 ... 50  ABCDEFGH IJKLMNOP\r\n".
// Only whole lines are written; the buffer stays terminated (when size > 0)
// and the result is the number of characters written.
size_t FormatHexDump(const uint8_t* bytes, size_t count, char* buffer, size_t size);
