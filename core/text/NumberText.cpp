/*
 * Turns numbers, sizes, rates and durations into text, and number texts back into values. Integers
 * are written with std::to_chars and most other texts through FormatString or FormatText; the wide
 * integer and double forms widen the narrow result. Reading uses the C library functions that take
 * a locale argument, so the process locale does not change the outcome. Sizes, rates and durations
 * choose their unit by comparing whole numbers, before anything is rounded.
 */
#include "core/text/NumberText.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cwchar>

#include "core/text/FormatText.h"
#include "core/text/TextLocale.h"
#include "core/text/UTF8.h"

namespace {

// Number texts are ASCII, so the wide forms widen byte by byte.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Callers parse as long long and narrow here, so "99999999999" ends at INT_MAX instead of losing
// its high bits.
int ClampToInt(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

template <typename T>
std::string IntegerText(T value)
{
    // The longest 64-bit value, "-9223372036854775808", has 20 characters, so to_chars cannot run
    // out of room. It writes no terminator; result.ptr marks the end.
    char text[24];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

bool IsTrueLetter(wchar_t ch)
{
    return ch == L'T' || ch == L'Y' || ch == L't' || ch == L'y';
}

bool IsAsciiAlphanumeric(uint8_t ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

constexpr uint64_t kKilo = 1024ULL;
constexpr uint64_t kMega = 1024ULL * 1024ULL;
constexpr uint64_t kGiga = 1024ULL * 1024ULL * 1024ULL;

} // namespace

std::string IntToString(int value)
{
    return IntegerText(value);
}

std::string Int64ToString(int64_t value)
{
    return IntegerText(static_cast<long long>(value));
}

std::string DoubleToString(double value)
{
    // %g keeps six significant digits: 1234567.0 gives "1.23457e+06", so the text may not read
    // back as the same value.
    return FormatString("%g", value);
}

std::wstring IntToWString(int value)
{
    return Widen(IntToString(value));
}

std::wstring Int64ToWString(int64_t value)
{
    return Widen(Int64ToString(value));
}

std::wstring DoubleToWString(double value)
{
    return Widen(DoubleToString(value));
}

std::wstring Int64ToHexWString(uint64_t value)
{
    return Widen(FormatString("0x%016llX", static_cast<unsigned long long>(value)));
}

std::wstring BoolToWString(bool value)
{
    return value ? L"True" : L"False";
}

std::wstring IntToGroupedWString(int value)
{
    if (value == 0)
        return L"0";
    const long long wide = value;
    // Negating the long long keeps INT_MIN valid: its magnitude, 2147483648, does not fit an int.
    const std::string digits = IntegerText(wide < 0 ? -wide : wide);
    std::wstring result;
    if (value < 0)
        result += L'-';
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the number of digits left is a multiple of three: in 1234567 before
        // index 1 (6 left) and index 4 (3 left). The i > 0 test keeps "123456" from starting with
        // one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            result += L',';
        result += static_cast<wchar_t>(digits[i]);
    }
    return result;
}

int WStringToInt(const std::wstring& text)
{
    return ClampToInt(wcstoll_l(text.c_str(), nullptr, 10, GetTextLocale()));
}

int StringToInt(const std::string& text)
{
    return ClampToInt(strtoll_l(text.c_str(), nullptr, 10, GetTextLocale()));
}

int64_t WStringToInt64(const std::wstring& text)
{
    return wcstoll_l(text.c_str(), nullptr, 10, GetTextLocale());
}

int64_t StringToInt64(const std::string& text)
{
    return strtoll_l(text.c_str(), nullptr, 10, GetTextLocale());
}

double WStringToDouble(const std::wstring& text)
{
    return wcstod_l(text.c_str(), nullptr, GetTextLocale());
}

double StringToDouble(const std::string& text)
{
    return strtod_l(text.c_str(), nullptr, GetTextLocale());
}

bool WStringToBool(const std::wstring& text)
{
    // Only the first character counts, so "true" and "Yes" give true, and so does "total"; a
    // leading space gives false.
    return !text.empty() && IsTrueLetter(text[0]);
}

bool StringToBool(const std::string& text)
{
    return !text.empty() && IsTrueLetter(static_cast<wchar_t>(static_cast<unsigned char>(text[0])));
}

int WStringToIntInto(const std::wstring& text, int* pValue)
{
    const int value = WStringToInt(text);
    if (pValue != nullptr)
        *pValue = value;
    return value;
}

int64_t WStringToInt64Into(const std::wstring& text, int64_t* pValue)
{
    const int64_t value = WStringToInt64(text);
    if (pValue != nullptr)
        *pValue = value;
    return value;
}

double WStringToDoubleInto(const std::wstring& text, double* pValue)
{
    const double value = WStringToDouble(text);
    if (pValue != nullptr)
        *pValue = value;
    return value;
}

bool WStringToBoolInto(const std::wstring& text, bool* pValue)
{
    const bool value = WStringToBool(text);
    if (pValue != nullptr)
        *pValue = value;
    return value;
}

std::string FormatByteSize(uint64_t bytes)
{
    const double value = static_cast<double>(bytes);
    if (bytes < kKilo)
        return FormatString("%llu bytes", static_cast<unsigned long long>(bytes));
    // The limit is tested on the integer, so rounding does not move a text to the next unit:
    // 1048575 bytes gives "1024.0 KB".
    if (bytes < kMega)
        return FormatString("%3.1f KB", value / static_cast<double>(kKilo));
    if (bytes < kGiga)
        return FormatString("%3.2f MB", value / static_cast<double>(kMega));
    return FormatString("%.3f GB", value / static_cast<double>(kGiga));
}

std::string FormatBitRate(uint64_t bytesPerSecond)
{
    // Beyond 2^61 bytes per second the bit count no longer fits 64 bits.
    if (bytesPerSecond > UINT64_MAX / 8)
        return FormatString("%.3f Gb/s", static_cast<double>(bytesPerSecond) * 8.0 / static_cast<double>(kGiga));
    // The unit follows the bits, not the bytes: 128 bytes per second are 1024 bits and leave the
    // "bps" range.
    const uint64_t bits = bytesPerSecond * 8;
    const double value = static_cast<double>(bits);
    if (bits < kKilo)
        return FormatString("%llu bps", static_cast<unsigned long long>(bits));
    if (bits < kMega)
        return FormatString("%3.1f Kbps", value / static_cast<double>(kKilo));
    if (bits < kGiga)
        return FormatString("%3.2f Mb/s", value / static_cast<double>(kMega));
    return FormatString("%.3f Gb/s", value / static_cast<double>(kGiga));
}

std::wstring FormatByteSizeW(uint64_t bytes)
{
    const std::string text = FormatByteSize(bytes);
    std::wstring result;
    UTF8ToWide(text.data(), text.size(), result);
    return result;
}

std::wstring FormatBitRateW(uint64_t bytesPerSecond)
{
    const std::string text = FormatBitRate(bytesPerSecond);
    std::wstring result;
    UTF8ToWide(text.data(), text.size(), result);
    return result;
}

int FormatDurationText(int64_t seconds, char* buffer, size_t size)
{
    const long long s = seconds;
    if (s / 60 == 0)
        return FormatText(buffer, size, "%lld seconds", s);
    const long long m = s / 60;
    const long long sec = s % 60;
    // Seconds show only below an hour and only when not zero. Otherwise the whole minutes are
    // passed on: 120 gives "2 minutes", and 3661 gives "1 hours and 1 minutes" with the last
    // second dropped.
    if (m < 60 && sec != 0)
        return FormatText(buffer, size, "%lld minutes and %lld seconds", m, sec);
    return FormatDurationMinutes(m, buffer, size);
}

int FormatDurationMinutes(int64_t minutes, char* buffer, size_t size)
{
    const long long m = minutes;
    if (m < 60)
        return FormatText(buffer, size, "%lld minutes", m);
    // Each step splits off the next larger unit and drops what lies two units down: 1501 minutes
    // are 25 hours and 1 minute, shown as "1 days and 1 hours". A second unit of zero is left out.
    const long long h = m / 60;
    const long long min = m % 60;
    if (h < 24) {
        if (min != 0)
            return FormatText(buffer, size, "%lld hours and %lld minutes", h, min);
        return FormatText(buffer, size, "%lld hours", h);
    }
    const long long d = h / 24;
    const long long hr = h % 24;
    if (d < 7) {
        if (hr != 0)
            return FormatText(buffer, size, "%lld days and %lld hours", d, hr);
        return FormatText(buffer, size, "%lld days", d);
    }
    const long long w = d / 7;
    const long long dd = d % 7;
    if (dd != 0)
        return FormatText(buffer, size, "%lld weeks and %lld days", w, dd);
    return FormatText(buffer, size, "%lld weeks", w);
}

int FormatDurationShort(int64_t seconds, char* buffer, size_t size)
{
    const long long s = seconds;
    if (s < 60)
        return FormatText(buffer, size, "%llds", s);
    const long long sec = s % 60;
    // min is reduced to its place on the clock, while hours stays a total to split further. 694861
    // seconds give 193 hours, 1 minute and 1 second, then 8 days and 1 hour, shown as "1w 1d
    // 01:01:01".
    const long long min = (s / 60) % 60;
    const long long hours = s / 3600;
    if (hours < 24)
        return FormatText(buffer, size, "%02lld:%02lld:%02lld", hours, min, sec);
    const long long d = hours / 24;
    const long long hr = hours % 24;
    if (d < 7)
        return FormatText(buffer, size, "%lldd %02lld:%02lld:%02lld", d, hr, min, sec);
    return FormatText(buffer, size, "%lldw %lldd %02lld:%02lld:%02lld", d / 7, d % 7, hr, min, sec);
}

size_t FormatHexDump(const uint8_t* bytes, size_t count, char* buffer, size_t size)
{
    if (size == 0)
        return 0;
    buffer[0] = 0;
    static const char kDigits[] = "0123456789ABCDEF";
    char offset[24] = "";
    // A full line takes 16 * 3 characters plus 2 for the middle gap, 50 in all, and chars takes 16
    // plus 1. Both arrays need one more for the terminator.
    char hex[56];
    char chars[24];
    size_t hexLength = 0;
    size_t charLength = 0;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t column = i % 16;
        if (column == 0) {
            FormatText(offset, sizeof(offset), "%.4llx", static_cast<unsigned long long>(i));
            hexLength = 0;
            charLength = 0;
        }
        const uint8_t byte = bytes[i];
        hex[hexLength++] = kDigits[byte >> 4];
        hex[hexLength++] = kDigits[byte & 0x0F];
        hex[hexLength++] = ' ';
        chars[charLength++] = IsAsciiAlphanumeric(byte) ? static_cast<char>(byte) : '.';
        if (column == 7) {
            hex[hexLength++] = ' ';
            hex[hexLength++] = ' ';
            chars[charLength++] = ' ';
        }
        // The last byte also ends a line, full or not; the format pads a short hex part to 50
        // characters so that the character column stays aligned.
        if (column == 15 || i + 1 == count) {
            hex[hexLength] = 0;
            chars[charLength] = 0;
            // The whole offset is shown, so lines past 64 KiB keep their true position.
            const int n = FormatText(buffer + written, size - written, "[%s]   %-50.50s  %s\r\n", offset, hex, chars);
            // FormatText leaves a cut line in the buffer, and the zero put back at written removes
            // it. A full line with a four-digit offset has 80 characters, so it needs 81 free
            // places.
            if (n < 0) {
                buffer[written] = 0;
                break;
            }
            // n is less than size - written here, so at least one place remains for the next
            // line's terminator.
            written += static_cast<size_t>(n);
        }
    }
    return written;
}
