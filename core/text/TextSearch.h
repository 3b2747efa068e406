#pragma once
// Searches in zero-terminated texts and in counted buffers. Counted forms need
// no terminating zero; a negative count finds nothing.
#include <string>

class ITextListSource;

// First and last occurrence of a unit; null when absent (the terminating zero
// is not part of the text).
const wchar_t* FindCharW(const wchar_t* wszText, wchar_t ch);
const wchar_t* FindLastCharW(const wchar_t* wszText, wchar_t ch);
// The first unit that is in the set (bOutside false) or not in it (bOutside
// true); null at the end of the text.
const wchar_t* FindCharOfSetW(const wchar_t* wszText, const wchar_t* wszSet, bool bOutside);

// Offset of the first occurrence of the pattern; 0 for an empty pattern; -1
// when a length is negative or the pattern does not occur.
int FindBytes(const void* pData, int iLength, const void* pPattern, int iPatternLength);
// Offsets of successive occurrences, each search resuming after the end of the
// previous match (no overlaps), at most iMaxCount; returns their number. An
// empty pattern finds nothing.
int FindAllBytes(const void* pData, int iLength, const void* pPattern, int iPatternLength, int* pPositions,
                 int iMaxCount);

// The first element that is one of the set's elements, or that is none of them.
const char* FindAnyOf(const char* pData, int iLength, const char* pSet, int iSetLength);
const wchar_t* FindAnyOfW(const wchar_t* pData, int iLength, const wchar_t* pSet, int iSetLength);
const char* FindFirstNotOf(const char* pData, int iLength, const char* pSet, int iSetLength);
const wchar_t* FindFirstNotOfW(const wchar_t* pData, int iLength, const wchar_t* pSet, int iSetLength);

// Indexes of every occurrence of ch, at most iMaxCount; returns their number.
int FindAllChar(const char* pData, int iLength, char ch, int iMaxCount, int* pPositions);
int FindAllCharW(const wchar_t* pData, int iLength, wchar_t ch, int iMaxCount, int* pPositions);

// Index of the first entry of a null-terminated list that is a prefix of the
// text; -1 when none.
int FindPrefixInList(const wchar_t* wszText, const wchar_t* const* pList);
// Index of the first entry of the source's list equal to the text (unit by
// unit); -1 when none, when the source is null or it has no list.
int FindTextInList(const ITextListSource* pSource, const wchar_t* wszText);

// True when word occurs in text, ASCII case folded, with a word separator
// (IsWordSeparatorW) or the text's end on both sides.
bool ContainsWordNoCase(const std::wstring& text, const std::wstring& word);
