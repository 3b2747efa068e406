#include "core/text/UTF8.h"

#include <exception>

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kReplacement = 0xFFFD;

// wchar_t is signed here: negative values are no code point either.
uint32_t UnitValue(wchar_t unit)
{
    return unit < 0 ? kMaxCodePoint + 1 : static_cast<uint32_t>(unit);
}

size_t UnitLength(uint32_t unit)
{
    if (unit < 0x80)
        return 1;
    if (unit < 0x800)
        return 2;
    return 3;
}

size_t PutUnit(uint32_t unit, char* out)
{
    if (unit < 0x80) {
        out[0] = static_cast<char>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<char>(0xC0 | (unit >> 6));
        out[1] = static_cast<char>(0x80 | (unit & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

enum class EStep { Done, Bad, Cut };

// Decodes one sequence at bytes[pos]. Continuation bytes that are present are
// checked before a cut sequence is reported.
EStep DecodeOne(const unsigned char* bytes, size_t length, size_t pos, uint32_t* pCode, size_t* pNext)
{
    const unsigned char lead = bytes[pos];
    size_t extra;
    uint32_t code;
    if (lead < 0x80) {
        extra = 0;
        code = lead;
    } else if (lead < 0xE0) {
        extra = 1;
        code = lead & 0x1F;
    } else if (lead < 0xF0) {
        extra = 2;
        code = lead & 0x0F;
    } else {
        extra = 3;
        code = lead & 0x07;
    }
    size_t i = 1;
    for (; i <= extra && pos + i < length; ++i) {
        const unsigned char next = bytes[pos + i];
        if ((next & 0xC0) != 0x80)
            return EStep::Bad;
        code = (code << 6) | (next & 0x3F);
    }
    if (i <= extra)
        return EStep::Cut;
    *pCode = code;
    *pNext = pos + extra + 1;
    return EStep::Done;
}

} // namespace

size_t GetUTF8Length(const wchar_t* units, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = UnitValue(units[i]);
        if (unit > kMaxCodePoint)
            continue;
        total += unit > 0xFFFF ? 6 : UnitLength(unit);
    }
    return total;
}

size_t GetUTF8LengthOfUTF32(const uint32_t* codePoints, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t cp = codePoints[i];
        if (cp < 0x10000)
            total += UnitLength(cp);
        else if (cp < kMaxCodePoint)
            total += 4;
    }
    return total;
}

size_t EncodeUTF8(const wchar_t* units, size_t count, char* buffer, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = UnitValue(units[i]);
        if (unit > kMaxCodePoint)
            continue;
        uint32_t halves[2] = {unit, 0};
        size_t halfCount = 1;
        if (unit > 0xFFFF) {
            const uint32_t v = unit - 0x10000;
            halves[0] = 0xD800 | (v >> 10);
            halves[1] = 0xDC00 | (v & 0x3FF);
            halfCount = 2;
        }
        bool full = false;
        for (size_t h = 0; h < halfCount; ++h) {
            if (UnitLength(halves[h]) >= capacity - written) {
                full = true;
                break;
            }
            written += PutUnit(halves[h], buffer + written);
        }
        if (full)
            break;
    }
    buffer[written] = 0;
    return written;
}

size_t EncodeUTF8Buffer(const wchar_t* units, size_t count, char* buffer, size_t capacity)
{
    return EncodeUTF8(units, count, buffer, capacity);
}

size_t EncodeUTF8FromUTF32(const uint32_t* codePoints, size_t count, char* buffer, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t cp = codePoints[i];
        if (cp >= kMaxCodePoint)
            continue;
        if (cp < 0x10000) {
            if (UnitLength(cp) >= capacity - written)
                break;
            written += PutUnit(cp, buffer + written);
            continue;
        }
        if (4 >= capacity - written)
            break;
        buffer[written++] = static_cast<char>(0xF0 | (cp >> 18));
        buffer[written++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buffer[written++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[written++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    buffer[written] = 0;
    return written;
}

size_t DecodeUTF8(const char* bytes, size_t length, wchar_t* units, size_t capacity, const char** badPosition)
{
    if (badPosition != nullptr)
        *badPosition = nullptr;
    if (capacity == 0)
        return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t pos = 0;
    size_t written = 0;
    while (pos < length && written < capacity - 1) {
        uint32_t code = 0;
        size_t next = 0;
        const EStep step = DecodeOne(in, length, pos, &code, &next);
        if (step == EStep::Bad) {
            if (badPosition != nullptr)
                *badPosition = bytes + pos + 1;
            break;
        }
        if (step == EStep::Cut)
            break;
        if (code > kMaxCodePoint)
            code = kReplacement;
        // A pair of surrogates, each written as its own sequence by
        // EncodeUTF8, stands for one code point.
        if (code >= 0xD800 && code <= 0xDBFF && next < length) {
            uint32_t low = 0;
            size_t afterLow = 0;
            if (DecodeOne(in, length, next, &low, &afterLow) == EStep::Done && low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                next = afterLow;
            }
        }
        units[written++] = static_cast<wchar_t>(code);
        pos = next;
    }
    units[written] = 0;
    return written;
}

size_t DecodeUTF8Buffer(const char* bytes, size_t length, wchar_t* units, size_t capacity)
{
    return DecodeUTF8(bytes, length, units, capacity, nullptr);
}

size_t WideToUTF8(const wchar_t* units, size_t count, std::string& out)
{
    const size_t length = GetUTF8Length(units, count);
    try {
        out.resize(length);
    } catch (const std::exception&) {  // bad_alloc or length_error
        out.clear();
        return 0;
    }
    // The string's own terminator slot takes the encoder's zero.
    const size_t written = EncodeUTF8(units, count, out.data(), length + 1);
    out.resize(written);
    return written;
}

std::string MakeUTF8String(const std::wstring& text)
{
    std::string result;
    WideToUTF8(text.data(), text.size(), result);
    return result;
}

size_t UTF8ToWideEx(const char* bytes, size_t length, std::wstring& out, const char** badPosition)
{
    if (badPosition != nullptr)
        *badPosition = nullptr;
    try {
        out.resize(length);
    } catch (const std::exception&) {  // bad_alloc or length_error
        out.clear();
        return 0;
    }
    const size_t written = DecodeUTF8(bytes, length, out.data(), length + 1, badPosition);
    out.resize(written);
    return written;
}

size_t UTF8ToWide(const char* bytes, size_t length, std::wstring& out)
{
    return UTF8ToWideEx(bytes, length, out, nullptr);
}
