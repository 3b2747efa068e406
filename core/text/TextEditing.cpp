#include "core/text/TextEditing.h"

#include <cstdint>

#include "core/text/AsciiText.h"

namespace {

inline bool IsTrimmed(char ch)
{
    return static_cast<unsigned char>(ch) <= 32;
}

inline bool IsTrimmedW(wchar_t ch)
{
    return static_cast<uint32_t>(ch) <= 32;
}

template <typename Str, typename Pred>
void Trim(Str& text, Pred trimmed)
{
    size_t end = text.size();
    while (end > 0 && trimmed(text[end - 1]))
        --end;
    size_t start = 0;
    while (start < end && trimmed(text[start]))
        ++start;
    text.erase(end);
    text.erase(0, start);
}

template <typename Ch>
int ReplaceZeros(Ch* pBuffer, int iCount)
{
    if (!pBuffer)
        return 0;
    int n = 0;
    for (int i = 0; i < iCount; ++i) {
        if (pBuffer[i] == 0) {
            pBuffer[i] = ' ';
            ++n;
        }
    }
    return n;
}

template <typename Ch>
std::basic_string<Ch> Normalized(const Ch* pSource, size_t length, const Ch* pLineEnd)
{
    std::basic_string<Ch> lineEnd = pLineEnd ? pLineEnd : std::basic_string<Ch>();
    std::basic_string<Ch> out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const Ch ch = pSource[i];
        if (ch == '\r' || ch == '\n') {
            if (ch == '\r' && i + 1 < length && pSource[i + 1] == '\n')
                ++i;
            out += lineEnd;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

void TrimString(std::string& text)
{
    Trim(text, IsTrimmed);
}

void TrimWString(std::wstring& text)
{
    Trim(text, IsTrimmedW);
}

int ReplaceZerosWithBlanks(char* pBuffer, int iCount)
{
    return ReplaceZeros(pBuffer, iCount);
}

int ReplaceZerosWithBlanksW(wchar_t* pBuffer, int iCount)
{
    return ReplaceZeros(pBuffer, iCount);
}

int NormalizeLineEnds(const char* pSource, char* pDestination, const char* szLineEnd, int iSourceLength,
                      int iCapacity)
{
    if (!pDestination || iCapacity <= 0)
        return 0;
    if (!szLineEnd)
        szLineEnd = "";
    int written = 0;
    auto put = [&](char ch) {
        if (written >= iCapacity)
            return false;
        pDestination[written++] = ch;
        return true;
    };
    const int length = pSource ? iSourceLength : 0;
    bool room = true;
    for (int i = 0; room && i < length; ++i) {
        const char ch = pSource[i];
        if (ch == '\r' || ch == '\n') {
            if (ch == '\r' && i + 1 < length && pSource[i + 1] == '\n')
                ++i;
            for (const char* p = szLineEnd; room && *p; ++p)
                room = put(*p);
        } else {
            room = put(ch);
        }
    }
    if (written < iCapacity)
        pDestination[written] = 0;
    return written;
}

size_t NormalizeLineEndsString(std::string& text, const char* szLineEnd)
{
    text = Normalized(text.data(), text.size(), szLineEnd);
    return text.size();
}

size_t NormalizeLineEndsWString(std::wstring& text, const wchar_t* wszLineEnd)
{
    text = Normalized(text.data(), text.size(), wszLineEnd);
    return text.size();
}

void ReplaceNonAlnumW(std::wstring& text)
{
    for (wchar_t& ch : text) {
        const uint32_t u = static_cast<uint32_t>(ch);
        if (u <= 47 || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 128))
            ch = L'_';
    }
}

void KeepDigitsW(std::wstring& text)
{
    std::erase_if(text, [](wchar_t ch) { return !IsDigitW(ch); });
}

void PrefixAllW(std::vector<std::wstring>& list, const std::wstring& prefix)
{
    // A copy, since the prefix may be one of the list's own texts.
    const std::wstring front = prefix;
    for (std::wstring& text : list)
        text.insert(0, front);
}
