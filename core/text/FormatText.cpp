/*
 * Turns format texts with Windows-style conversions into the C library's form and prints them into
 * a caller's buffer or a string. The variadic functions wrap the va_list ones, which enter the
 * text locale, scan the format for letters that may need translation and run Translate only then.
 * Narrow output relies on vsnprintf reporting the length it needs. The wide calls get no such
 * report, so they fall back on, or start with, a memory stream that grows with the text.
 */
#include "core/text/FormatText.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "core/text/TextLocale.h"

namespace {

template <typename Ch>
bool IsFlagChar(Ch c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

template <typename Ch>
bool IsDigitChar(Ch c)
{
    return c >= '0' && c <= '9';
}

// Rewrites each conversion's length modifier and type. bWide selects the
// meaning of %s, %S, %c and %C that the system gives them in a wide format.
template <typename Ch>
std::basic_string<Ch> Translate(const Ch* format, bool bWide)
{
    std::basic_string<Ch> out;
    const Ch* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        // "%%" is copied as a pair, so its second sign cannot start a conversion.
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // Argument index, flags, width, precision pass through.
        while (*p && (IsFlagChar(*p) || IsDigitChar(*p) || *p == '$' || *p == '*' || *p == '.'))
            out += *p++;
        // Length modifier.
        std::basic_string<Ch> length;
        // Length letters are held back instead of copied at once, because for strings and
        // characters they only decide the argument's width and are then replaced. For numbers they
        // are put back: %I64d becomes %lld, %I32d becomes %d.
        while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't' ||
               *p == 'w' || *p == 'I') {
            if (*p == 'I') {
                if (p[1] == '6' && p[2] == '4') {
                    length += static_cast<Ch>('l');
                    length += static_cast<Ch>('l');
                    p += 3;
                } else if (p[1] == '3' && p[2] == '2') {
                    p += 3;
                } else {
                    length += static_cast<Ch>('z');  // %Id: size_t / ptrdiff_t
                    ++p;
                }
                continue;
            }
            length += *p++;
        }
        const Ch conv = *p;
        if (conv == 0)
            break;
        ++p;
        const bool bStringOrChar = conv == 's' || conv == 'S' || conv == 'c' || conv == 'C';
        if (!bStringOrChar) {
            out += length;
            out += conv;
            continue;
        }
        // A single h, l or w decides over the letter's case. Without one, the letter is read
        // relative to the format: %s becomes %ls in a wide format and stays %s in a narrow one,
        // while %S becomes %s in a wide format and %ls in a narrow one.
        const bool bUpper = conv == 'S' || conv == 'C';
        bool bWideArg;
        if (length == std::basic_string<Ch>(1, static_cast<Ch>('h')))
            bWideArg = false;
        else if (length == std::basic_string<Ch>(1, static_cast<Ch>('l')) ||
                 length == std::basic_string<Ch>(1, static_cast<Ch>('w')))
            bWideArg = true;
        else
            bWideArg = bWide ? !bUpper : bUpper;
        if (bWideArg)
            out += static_cast<Ch>('l');
        out += static_cast<Ch>(conv == 'S' || conv == 's' ? 's' : 'c');
    }
    return out;
}

template <typename Ch>
bool NeedsTranslation(const Ch* format)
{
    // Plain s and c count here because they change meaning in a wide format. The scan also looks
    // at literal text; a false hit costs only a copy, since Translate leaves literals as they are.
    for (const Ch* p = format; *p; ++p) {
        switch (*p) {
        case 'S': case 'C': case 'h': case 'I': case 'w': case 's': case 'c':
            return true;
        default:
            break;
        }
    }
    return false;
}

// Narrow formats need no copy unless they use a Windows-only form.
bool NarrowNeedsTranslation(const char* format)
{
    for (const char* p = format; *p; ++p) {
        if (*p == 'S' || *p == 'C' || *p == 'h' || *p == 'I' || *p == 'w')
            return true;
    }
    return false;
}

// Formats an already-translated wide format in full; empty on a conversion
// error (a narrow argument that is not valid in the current character set).
std::wstring FormatTranslatedW(const wchar_t* format, va_list args)
{
    wchar_t* data = nullptr;
    size_t length = 0;
    FILE* stream = open_wmemstream(&data, &length);
    if (stream == nullptr)
        return std::wstring();
    va_list copy;
    va_copy(copy, args);
    const int n = vfwprintf(stream, format, copy);
    va_end(copy);
    // Closing the stream flushes the text and settles data and length, so they are read only
    // afterwards. The block belongs to this function and is freed even when the conversion failed.
    fclose(stream);
    std::wstring result;
    if (n >= 0 && data != nullptr)
        result.assign(data, length);
    free(data);
    return result;
}

int Finish(int written, size_t size)
{
    // vsnprintf reports the length of the uncut text, so a result equal to size already means a
    // cut: 8 characters for a buffer of 8 leave 7 in it and give -1.
    if (written < 0 || static_cast<size_t>(written) >= size)
        return -1;
    return written;
}

} // namespace

std::string TranslateFormat(const char* szFormat)
{
    return Translate(szFormat, false);
}

std::wstring TranslateFormatW(const wchar_t* wszFormat)
{
    return Translate(wszFormat, true);
}

int FormatTextV(char* buffer, size_t size, const char* szFormat, va_list args)
{
    const CTextLocaleScope locale;
    if (size == 0)
        return -1;
    int written;
    if (NarrowNeedsTranslation(szFormat)) {
        const std::string format = TranslateFormat(szFormat);
        written = vsnprintf(buffer, size, format.c_str(), args);
    } else {
        written = vsnprintf(buffer, size, szFormat, args);
    }
    if (written < 0)
        buffer[0] = 0;
    return Finish(written, size);
}

int FormatText(char* buffer, size_t size, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int result = FormatTextV(buffer, size, szFormat, args);
    va_end(args);
    return result;
}

int FormatTextWV(wchar_t* buffer, size_t size, const wchar_t* wszFormat, va_list args)
{
    const CTextLocaleScope locale;
    // This test has to come first: the code below writes buffer[0] and computes size - 1, which
    // would wrap round for 0.
    if (size == 0)
        return -1;
    const std::wstring translated = NeedsTranslation(wszFormat) ? TranslateFormatW(wszFormat) : std::wstring();
    const wchar_t* format = translated.empty() ? wszFormat : translated.c_str();
    va_list copy;
    // The first attempt uses a copy because args may be needed again for the full pass below.
    va_copy(copy, args);
    int written = vswprintf(buffer, size, format, copy);
    va_end(copy);
    if (written >= 0)
        return Finish(written, size);
    // vswprintf gives -1 both for a text that does not fit and for a
    // conversion error; format in full to tell them apart and to cut.
    std::wstring full = FormatTranslatedW(format, args);
    if (full.empty()) {
        buffer[0] = 0;
        return -1;
    }
    // One place is kept for the terminator: size 4 and the text "abcdef" leave "abc" in the
    // buffer. The result is still -1, which tells the caller about the cut.
    const size_t n = full.size() < size - 1 ? full.size() : size - 1;
    wmemcpy(buffer, full.data(), n);
    buffer[n] = 0;
    return -1;
}

int FormatTextW(wchar_t* buffer, size_t size, const wchar_t* wszFormat, ...)
{
    va_list args;
    va_start(args, wszFormat);
    const int result = FormatTextWV(buffer, size, wszFormat, args);
    va_end(args);
    return result;
}

std::string FormatStringV(const char* szFormat, va_list args)
{
    const CTextLocaleScope locale;
    const std::string translated = NarrowNeedsTranslation(szFormat) ? TranslateFormat(szFormat) : std::string();
    const char* format = translated.empty() ? szFormat : translated.c_str();
    // Texts of up to 511 characters are finished in this one pass. For longer ones it only
    // measures, and the text is printed again at its exact size.
    char stackBuffer[512];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(stackBuffer, sizeof(stackBuffer), format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof(stackBuffer))
        return std::string(stackBuffer, static_cast<size_t>(n));
    std::string result(static_cast<size_t>(n), '\0');
    // The size passed includes the terminator, which lands on the string's own closing zero. This
    // second pass may use up args because the first one worked on a copy.
    vsnprintf(result.data(), result.size() + 1, format, args);
    return result;
}

std::string FormatString(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    std::string result = FormatStringV(szFormat, args);
    va_end(args);
    return result;
}

std::wstring FormatWStringV(const wchar_t* wszFormat, va_list args)
{
    const CTextLocaleScope locale;
    if (NeedsTranslation(wszFormat)) {
        const std::wstring format = TranslateFormatW(wszFormat);
        return FormatTranslatedW(format.c_str(), args);
    }
    return FormatTranslatedW(wszFormat, args);
}

std::wstring FormatWString(const wchar_t* wszFormat, ...)
{
    va_list args;
    va_start(args, wszFormat);
    std::wstring result = FormatWStringV(wszFormat, args);
    va_end(args);
    return result;
}
