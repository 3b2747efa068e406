/*
 * Folds case, classifies characters and compares texts by ASCII rules, independent of the locale.
 * Small functions fold one character each; the in-place, copying and comparing helpers take such a
 * function as a parameter, so the narrow, wide and path variants share their loops. Folding maps
 * one character to one character, so lengths never change. The comparisons return the one-based
 * position of the first difference, negative if the first text sorts lower, and 0 for equal texts.
 */
#include "core/text/AsciiText.h"

#include <climits>
#include <cstdint>

namespace {

// Wide units are tested as unsigned values so that no negative wchar_t ever
// falls into an ASCII range.
inline uint32_t Unit(wchar_t ch)
{
    return static_cast<uint32_t>(ch);
}

// Bytes outside A to Z pass unchanged, so the multi-byte sequences of UTF-8 text survive folding.
inline char LowerChar(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
}

inline char UpperChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - ('a' - 'A')) : ch;
}

inline char PathFoldChar(char ch)
{
    return ch == '\\' ? '/' : LowerChar(ch);
}

inline wchar_t PathFoldCharW(wchar_t ch)
{
    return ch == L'\\' ? L'/' : ToLowerCharW(ch);
}

inline int SignedPosition(size_t position, bool bPositive)
{
    // Positions beyond int are held at INT_MAX, so neither the conversion nor the negation can
    // overflow.
    const int k = position >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(position);
    return bPositive ? k : -k;
}

// Shared walk of the four comparisons. Fold maps a character to its compared
// form; Key gives the value whose order decides a difference.
template <typename Ch, typename Fold, typename Key>
int CompareFolded(const Ch* a, const Ch* b, Fold fold, Key key)
{
    // A null pointer compares as an empty text, so null and "" are equal.
    static const Ch empty[1] = {0};
    if (!a)
        a = empty;
    if (!b)
        b = empty;
    // There is no length check: both texts must be terminated, and the loop ends at the first NUL
    // or difference. This needs a fold that maps nothing but 0 to 0. For "ab" and "ABC" the third
    // step meets the end of the first text and returns -3.
    for (size_t i = 0;; ++i) {
        const Ch ca = fold(a[i]);
        const Ch cb = fold(b[i]);
        if (ca == cb) {
            if (ca == 0)
                return 0;
            continue;
        }
        // The end of one text decides before any ordering of the characters:
        // a signed byte from 0x80 is below zero but still longer than "end".
        if (cb == 0)
            return SignedPosition(i + 1, true);
        if (ca == 0)
            return SignedPosition(i + 1, false);
        return SignedPosition(i + 1, key(ca) > key(cb));
    }
}

template <typename Str, typename Fold>
size_t FoldInPlace(Str& text, Fold fold)
{
    for (auto& ch : text)
        ch = fold(ch);
    return text.size();
}

int FoldCopy(const char* pBytes, int iCount, std::string& out, char (*fold)(char))
{
    // Cleared before the input is checked, so a refused call leaves no old text behind. For the
    // same reason pBytes must not point into out.
    out.clear();
    if (iCount <= 0 || !pBytes)
        return 0;
    out.assign(pBytes, static_cast<size_t>(iCount));
    for (char& ch : out)
        ch = fold(ch);
    return iCount;
}

}  // namespace

size_t MakeUpperBuffer(char* szText)
{
    if (!szText)
        return 0;
    size_t n = 0;
    for (; szText[n]; ++n)
        szText[n] = UpperChar(szText[n]);
    return n;
}

size_t MakeLower(std::string& text)
{
    return FoldInPlace(text, LowerChar);
}

size_t MakeUpper(std::string& text)
{
    return FoldInPlace(text, UpperChar);
}

size_t MakeLowerW(std::wstring& text)
{
    return FoldInPlace(text, ToLowerCharW);
}

size_t MakeUpperW(std::wstring& text)
{
    return FoldInPlace(text, ToUpperCharW);
}

int ToLowerASCII(const char* pBytes, int iCount, std::string& out)
{
    return FoldCopy(pBytes, iCount, out, LowerChar);
}

int ToUpperASCII(const char* pBytes, int iCount, std::string& out)
{
    return FoldCopy(pBytes, iCount, out, UpperChar);
}

wchar_t ToLowerCharW(wchar_t ch)
{
    return (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch + (L'a' - L'A')) : ch;
}

wchar_t ToUpperCharW(wchar_t ch)
{
    return (ch >= L'a' && ch <= L'z') ? static_cast<wchar_t>(ch - (L'a' - L'A')) : ch;
}

bool EqualNoCaseCharW(wchar_t a, wchar_t b)
{
    return ToLowerCharW(a) == ToLowerCharW(b);
}

bool IsBlankW(wchar_t ch)
{
    return ch == L' ' || ch == L'\t';
}

bool IsDigitW(wchar_t ch)
{
    // One comparison covers both ends: for a character below '0' the unsigned subtraction wraps to
    // a huge value, as '/' gives 0xFFFFFFFF.
    return Unit(ch) - '0' <= 9u;
}

bool IsDigit0To5W(wchar_t ch)
{
    return Unit(ch) - '0' <= 5u;
}

bool IsAlnumW(wchar_t ch)
{
    const uint32_t u = Unit(ch);
    return u - '0' <= 9u || u - 'A' <= 25u || u - 'a' <= 25u;
}

bool IsWordSeparatorW(wchar_t ch)
{
    const uint32_t u = Unit(ch);
    // Below 0xC0 whatever is no ASCII letter or digit separates words, the underscore and NUL
    // included. From there on only the two ranges below do, so U+00E9 belongs to a word.
    if (u < 0xC0)
        return !IsAlnumW(ch);
    return (u >= 0x2019 && u <= 0x201E) || (u >= 0xF004 && u <= 0xF030);
}

bool IsAllDigits(const char* pBytes, int iCount)
{
    // A count of zero passes even with a null pointer, so a caller that needs at least one digit
    // has to check the count itself.
    if (iCount < 0 || (iCount > 0 && !pBytes))
        return false;
    for (int i = 0; i < iCount; ++i)
        if (pBytes[i] < '0' || pBytes[i] > '9')
            return false;
    return true;
}

bool IsAllDigitsW(const wchar_t* pUnits, int iCount)
{
    if (iCount < 0 || (iCount > 0 && !pUnits))
        return false;
    for (int i = 0; i < iCount; ++i)
        if (!IsDigitW(pUnits[i]))
            return false;
    return true;
}

bool IsPlainASCIIW(const std::wstring& text)
{
    for (wchar_t ch : text)
        if (Unit(ch) == 26 || Unit(ch) > 127)
            return false;
    return true;
}

bool IsValidNameW(const std::wstring& text, bool bAllowEmpty)
{
    if (text.empty())
        return bAllowEmpty;
    // Only the first character is tested for a blank. A space further in or at the end passes, so
    // "a b" is valid and " a" is not; a tab is refused anywhere by the range below 32.
    if (IsBlankW(text[0]))
        return false;
    for (wchar_t ch : text) {
        const uint32_t u = Unit(ch);
        // What remains allowed is the space, '-', '.', '_', ASCII digits and letters, and the
        // values above 128.
        if (u < 32 || (u >= 33 && u <= 44) || u == '/' || (u >= 58 && u <= 64) || (u >= 91 && u <= 94) ||
            u == 96 || (u >= 123 && u <= 128))
            return false;
    }
    return true;
}

int CompareNoCase(const char* a, const char* b)
{
    // The cast fixes the order whether or not plain char is signed: bytes from 0x80 sort below
    // ASCII, so "\xE9" against "a" gives -1.
    return CompareFolded(a, b, LowerChar, [](char ch) { return static_cast<signed char>(ch); });
}

int CompareNoCaseW(const wchar_t* a, const wchar_t* b)
{
    return CompareFolded(a, b, ToLowerCharW, Unit);
}

int ComparePathNoCase(const char* a, const char* b)
{
    // Backslash and slash count as equal, but nothing else about paths is normalised: "a//b"
    // against "a/b" differs at the third character and gives -3.
    return CompareFolded(a, b, PathFoldChar, [](char ch) { return static_cast<signed char>(ch); });
}

int ComparePathNoCaseW(const wchar_t* a, const wchar_t* b)
{
    return CompareFolded(a, b, PathFoldCharW, Unit);
}
