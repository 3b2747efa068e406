#pragma once
// ASCII-only case folding, character classes and comparisons. Protocol text
// never depends on the user's locale: only "A"-"Z" and "a"-"z" fold, only
// "0"-"9" are digits. Wide forms take one wchar_t per unit and compare units
// as unsigned values.
#include <cstddef>
#include <string>

// Case. Each returns the length of the text.
size_t MakeUpperBuffer(char* szText);
size_t MakeLower(std::string& text);
size_t MakeUpper(std::string& text);
size_t MakeLowerW(std::wstring& text);
size_t MakeUpperW(std::wstring& text);

// out becomes exactly iCount bytes: the copy with folded case. Returns iCount
// (0, with out empty, for a negative count or a null buffer).
int ToLowerASCII(const char* pBytes, int iCount, std::string& out);
int ToUpperASCII(const char* pBytes, int iCount, std::string& out);

wchar_t ToLowerCharW(wchar_t ch);
wchar_t ToUpperCharW(wchar_t ch);
bool EqualNoCaseCharW(wchar_t a, wchar_t b);

// Character classes. A blank is a space or a tab.
bool IsBlankW(wchar_t ch);
bool IsDigitW(wchar_t ch);
// "0"-"5", the tens digit of minutes and seconds.
bool IsDigit0To5W(wchar_t ch);
bool IsAlnumW(wchar_t ch);
// Units below 0xC0 other than ASCII letters and digits, the quotation marks
// 0x2019-0x201E and the private-use units 0xF004-0xF030.
bool IsWordSeparatorW(wchar_t ch);
// True when all iCount characters are digits (also for 0; false for a
// negative count).
bool IsAllDigits(const char* pBytes, int iCount);
bool IsAllDigitsW(const wchar_t* pUnits, int iCount);
// True when no unit is 26 (Ctrl-Z) or above 127.
bool IsPlainASCIIW(const std::wstring& text);

// The check of names that users give to devices, folders and settings:
// letters, digits, inner blanks, "-", ".", "_" and every unit above 128 pass.
// This checks a name, not a path: ".." passes. Anything that names a file or
// folder on disk must go through the path helper, which refuses "." and ".."
// components and keeps the result under its root.
bool IsValidNameW(const std::wstring& text, bool bAllowEmpty);

// Zero-terminated comparisons after ASCII case folding (letters compare as
// lower case, so "_" sorts below "A" as below "a"): 0 when equal, else
// +k or -k with k the 1-based position of the first difference; + when a's
// character is greater or b ends there, - when a's is smaller or a ends
// there. 8-bit characters compare as signed values (bytes from 0x80 sort below
// ASCII), wide units as unsigned. A null text counts as empty.
int CompareNoCase(const char* a, const char* b);
int CompareNoCaseW(const wchar_t* a, const wchar_t* b);
// The same with "\" taken as "/".
int ComparePathNoCase(const char* a, const char* b);
int ComparePathNoCaseW(const wchar_t* a, const wchar_t* b);
