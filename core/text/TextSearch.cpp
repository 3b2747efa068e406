#include "core/text/TextSearch.h"

#include <cwchar>
#include <string_view>

#include "core/text/AsciiText.h"
#include "core/text/TextListSource.h"

namespace {

// The offset of the pattern in data at or after from, or -1.
int FindFrom(std::string_view data, std::string_view pattern, size_t from)
{
    const size_t at = data.find(pattern, from);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

template <typename Ch>
bool InSet(Ch ch, const Ch* pSet, int iSetLength)
{
    for (int i = 0; i < iSetLength; ++i)
        if (pSet[i] == ch)
            return true;
    return false;
}

template <typename Ch>
const Ch* FindBySet(const Ch* pData, int iLength, const Ch* pSet, int iSetLength, bool bInSet)
{
    if (!pData || iLength <= 0)
        return nullptr;
    if (!pSet || iSetLength < 0)
        iSetLength = 0;
    for (int i = 0; i < iLength; ++i)
        if (InSet(pData[i], pSet, iSetLength) == bInSet)
            return pData + i;
    return nullptr;
}

template <typename Ch>
int FindAll(const Ch* pData, int iLength, Ch ch, int iMaxCount, int* pPositions)
{
    if (!pData || !pPositions || iLength <= 0 || iMaxCount <= 0)
        return 0;
    int n = 0;
    for (int i = 0; i < iLength && n < iMaxCount; ++i)
        if (pData[i] == ch)
            pPositions[n++] = i;
    return n;
}

}  // namespace

const wchar_t* FindCharW(const wchar_t* wszText, wchar_t ch)
{
    if (!wszText || ch == 0)
        return nullptr;
    for (; *wszText; ++wszText)
        if (*wszText == ch)
            return wszText;
    return nullptr;
}

const wchar_t* FindLastCharW(const wchar_t* wszText, wchar_t ch)
{
    if (!wszText || ch == 0)
        return nullptr;
    const wchar_t* last = nullptr;
    for (; *wszText; ++wszText)
        if (*wszText == ch)
            last = wszText;
    return last;
}

const wchar_t* FindCharOfSetW(const wchar_t* wszText, const wchar_t* wszSet, bool bOutside)
{
    if (!wszText)
        return nullptr;
    if (!wszSet)
        wszSet = L"";
    for (; *wszText; ++wszText) {
        const bool bInSet = std::wcschr(wszSet, *wszText) != nullptr;
        if (bInSet != bOutside)
            return wszText;
    }
    return nullptr;
}

int FindBytes(const void* pData, int iLength, const void* pPattern, int iPatternLength)
{
    if (iLength < 0 || iPatternLength < 0)
        return -1;
    if (iPatternLength == 0)
        return 0;
    if (!pData || !pPattern)
        return -1;
    return FindFrom(std::string_view(static_cast<const char*>(pData), static_cast<size_t>(iLength)),
                    std::string_view(static_cast<const char*>(pPattern), static_cast<size_t>(iPatternLength)), 0);
}

int FindAllBytes(const void* pData, int iLength, const void* pPattern, int iPatternLength, int* pPositions,
                 int iMaxCount)
{
    // An empty pattern would match at the same place forever.
    if (!pData || !pPattern || !pPositions || iLength <= 0 || iPatternLength <= 0 || iMaxCount <= 0)
        return 0;
    const std::string_view data(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    const std::string_view pattern(static_cast<const char*>(pPattern), static_cast<size_t>(iPatternLength));
    int n = 0;
    size_t from = 0;
    while (n < iMaxCount) {
        const int at = FindFrom(data, pattern, from);
        if (at < 0)
            break;
        pPositions[n++] = at;
        from = static_cast<size_t>(at) + pattern.size();
    }
    return n;
}

const char* FindAnyOf(const char* pData, int iLength, const char* pSet, int iSetLength)
{
    return FindBySet(pData, iLength, pSet, iSetLength, true);
}

const wchar_t* FindAnyOfW(const wchar_t* pData, int iLength, const wchar_t* pSet, int iSetLength)
{
    return FindBySet(pData, iLength, pSet, iSetLength, true);
}

const char* FindFirstNotOf(const char* pData, int iLength, const char* pSet, int iSetLength)
{
    return FindBySet(pData, iLength, pSet, iSetLength, false);
}

const wchar_t* FindFirstNotOfW(const wchar_t* pData, int iLength, const wchar_t* pSet, int iSetLength)
{
    return FindBySet(pData, iLength, pSet, iSetLength, false);
}

int FindAllChar(const char* pData, int iLength, char ch, int iMaxCount, int* pPositions)
{
    return FindAll(pData, iLength, ch, iMaxCount, pPositions);
}

int FindAllCharW(const wchar_t* pData, int iLength, wchar_t ch, int iMaxCount, int* pPositions)
{
    return FindAll(pData, iLength, ch, iMaxCount, pPositions);
}

int FindPrefixInList(const wchar_t* wszText, const wchar_t* const* pList)
{
    if (!pList)
        return -1;
    if (!wszText)
        wszText = L"";
    for (int i = 0; pList[i]; ++i) {
        // Stops at the text's end too, since its zero differs from the entry.
        const wchar_t* entry = pList[i];
        size_t k = 0;
        while (entry[k] && entry[k] == wszText[k])
            ++k;
        if (entry[k] == 0)
            return i;
    }
    return -1;
}

int FindTextInList(const ITextListSource* pSource, const wchar_t* wszText)
{
    if (!pSource)
        return -1;
    const wchar_t* const* pList = pSource->GetTextList();
    if (!pList)
        return -1;
    if (!wszText)
        wszText = L"";
    for (int i = 0; pList[i]; ++i)
        if (std::wcscmp(pList[i], wszText) == 0)
            return i;
    return -1;
}

bool ContainsWordNoCase(const std::wstring& text, const std::wstring& word)
{
    if (text.size() < word.size())
        return false;
    std::wstring folded = text;
    std::wstring target = word;
    MakeLowerW(folded);
    MakeLowerW(target);
    for (size_t at = folded.find(target); at != std::wstring::npos; at = folded.find(target, at + 1)) {
        const size_t end = at + target.size();
        const bool bStart = at == 0 || IsWordSeparatorW(folded[at - 1]);
        const bool bEnd = end == folded.size() || IsWordSeparatorW(folded[end]);
        if (bStart && bEnd)
            return true;
    }
    return false;
}
