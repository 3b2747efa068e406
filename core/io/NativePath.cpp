/*
 * Converts path texts between wide characters and UTF-8 bytes, one code point at a time. Both
 * directions build their result in out and clear it on the first bad value, so a caller never sees
 * half a path. The way back refuses overlong forms, surrogates and NUL, so that two different byte
 * strings cannot give the same text.
 */
#include "core/io/NativePath.h"

#include <cerrno>

namespace {

// Picks the length by range and spreads the bits six to a byte behind the lead. U+20AC, for
// instance, becomes E2 82 AC.
void AppendUTF8(uint32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

bool WideToNativePath(const std::wstring& path, std::string& out)
{
    out.clear();
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(path[i]);
        if (c == 0 || c > 0x10FFFF) {
            out.clear();
            errno = EINVAL;
            return false;
        }
        // Texts read as UTF-16 may still hold a pair of surrogates.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < path.size()) {
            const uint32_t low = static_cast<uint32_t>(path[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The extra step of i skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUTF8(c, out);
    }
    return true;
}

bool NativeToWidePath(const char* bytes, size_t length, std::wstring& out)
{
    out.clear();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = p[i];
        uint32_t c;
        size_t extra;
        uint32_t minimum;
        if (lead < 0x80) {
            c = lead;
            extra = 0;
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            out.clear();
            return false;
        }
        // Since i is below length, the subtraction cannot wrap around; a sequence cut off at the
        // end is refused before its bytes are read.
        if (length - i - 1 < extra) {
            out.clear();
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = p[i + k];
            if ((next & 0xC0) != 0x80) {
                out.clear();
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum catches overlong forms: C0 AF decodes to 0x2F, a slash, but two bytes must
        // give at least 0x80.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) || c == 0) {
            out.clear();
            return false;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return true;
}
