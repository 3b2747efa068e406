#pragma once
// The locale that every number and text conversion of the program runs in:
// "C" for numbers (decimal point '.', no grouping) and UTF-8 for the
// conversions between wide and narrow text, whatever the process locale is.
#include <locale.h>

locale_t GetTextLocale();

// Makes the text locale the calling thread's locale while it lives.
class CTextLocaleScope {
public:
    CTextLocaleScope() : m_previous(uselocale(GetTextLocale())) {}
    ~CTextLocaleScope() { uselocale(m_previous); }
    CTextLocaleScope(const CTextLocaleScope&) = delete;
    CTextLocaleScope& operator=(const CTextLocaleScope&) = delete;

private:
    locale_t m_previous;
};
