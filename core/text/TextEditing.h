#pragma once
// Trimming, zero replacement, line-end normalisation and small in-place edits
// of wide texts.
#include <cstddef>
#include <string>
#include <vector>

// Remove every character with a code of 32 or less (blanks and control
// characters) from both ends. Codes are unsigned: bytes from 0x80 stay.
void TrimString(std::string& text);
void TrimWString(std::wstring& text);

// Every zero character of the buffer becomes a blank; returns how many.
int ReplaceZerosWithBlanks(char* pBuffer, int iCount);
int ReplaceZerosWithBlanksW(wchar_t* pBuffer, int iCount);

// Copies iSourceLength characters, writing the zero-terminated szLineEnd in
// place of every CR, LF or CR LF pair. Never writes more than iCapacity
// characters (a cut result is a prefix of the whole one); adds the
// terminating zero when room is left. Returns the characters written, not
// counting the zero.
int NormalizeLineEnds(const char* pSource, char* pDestination, const char* szLineEnd, int iSourceLength,
                      int iCapacity);

// The same in place; the inserted line end is not examined again. Return the
// new length. A null line end counts as empty.
size_t NormalizeLineEndsString(std::string& text, const char* szLineEnd);
size_t NormalizeLineEndsWString(std::wstring& text, const wchar_t* wszLineEnd);

// Units 0-47, 58-64, 91-96 and 123-128 become "_".
void ReplaceNonAlnumW(std::wstring& text);
// Removes every unit that is not "0"-"9".
void KeepDigitsW(std::wstring& text);
// Inserts the prefix at the front of every text of the list.
void PrefixAllW(std::vector<std::wstring>& list, const std::wstring& prefix);
