/*
 * Loads the languages and their translated texts from one XML file and answers lookups in them. A
 * text is found by its key and then by a language id, taken from the list entry at m_iCurrent or,
 * failing that, from the default language. Load has to come before a language is chosen by name,
 * since that choice is a search in the loaded list. The same pair of methods reads and writes the
 * list, so both directions share one format.
 */
#include "core/xml/LanguageTexts.h"

#include <cstdint>

#include "core/xml/XMLDocument.h"

namespace {

constexpr const wchar_t* kLanguageElement = L"lang";

bool IsCSpace(wchar_t ch)
{
    return ch == L' ' || (ch >= L'\t' && ch <= L'\r');
}

int DigitValue(wchar_t ch, int base)
{
    int value = 36;
    if (ch >= L'0' && ch <= L'9')
        value = ch - L'0';
    else if (ch >= L'a' && ch <= L'z')
        value = ch - L'a' + 10;
    else if (ch >= L'A' && ch <= L'Z')
        value = ch - L'A' + 10;
    return value < base ? value : -1;
}

// A long of 32 bits as the standard library reads it from the whole piece
// (blanks, a sign, for base 16 an optional "0x"); false unless the number
// runs to the end of the piece.
bool ReadWholeLong(std::wstring_view piece, int base, int64_t& value)
{
    size_t i = 0;
    while (i < piece.size() && IsCSpace(piece[i]))
        ++i;
    bool bNegative = false;
    if (i < piece.size() && (piece[i] == L'+' || piece[i] == L'-'))
        bNegative = piece[i++] == L'-';
    // The prefix counts only when a hexadecimal digit follows; otherwise its 0 is read as the
    // number and the x makes the piece fail.
    if (base == 16 && i + 2 < piece.size() && piece[i] == L'0' && (piece[i + 1] == L'x' || piece[i + 1] == L'X') &&
        DigitValue(piece[i + 2], 16) >= 0)
        i += 2;
    const size_t firstDigit = i;
    int64_t magnitude = 0;
    for (; i < piece.size(); ++i) {
        const int digit = DigitValue(piece[i], base);
        if (digit < 0)
            break;
        // Growth stops above the 32-bit range, which keeps long digit runs from overflowing, while
        // the loop still runs to the end of the digits.
        if (magnitude <= INT32_MAX)
            magnitude = magnitude * base + digit;
    }
    if (i == firstDigit || i != piece.size())
        return false;
    // Values out of range are clamped: 2147483648 becomes 2147483647, and with a minus sign stays
    // -2147483648.
    if (bNegative)
        value = magnitude > -static_cast<int64_t>(INT32_MIN) ? INT32_MIN : -magnitude;
    else
        value = magnitude > INT32_MAX ? INT32_MAX : magnitude;
    return true;
}

bool LocaleListHolds(const std::wstring& locales, int32_t iLocale)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = locales.find(L',', start);
        const std::wstring_view piece =
            std::wstring_view(locales).substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        int64_t value = 0;
        const bool bHex = piece.size() > 2 && piece[0] == L'0' && (piece[1] == L'x' || piece[1] == L'X');
        // "0x0407" and "1031" both match 1031. An empty or malformed piece is passed over, and the
        // test above 0 keeps an identifier of 0 or less from matching.
        if (ReadWholeLong(bHex ? piece.substr(2) : piece, bHex ? 16 : 10, value) && value > 0 && value == iLocale)
            return true;
        if (comma == std::wstring::npos)
            return false;
        // After a trailing comma start equals the length, which substr accepts as an empty piece.
        start = comma + 1;
    }
}

} // namespace

bool CLanguageTexts::Load(const std::wstring& path)
{
    CXMLDocument document;
    const CXMLElement root = document.LoadFromFile(path);
    if (!root.IsValid())
        return false;
    CXMLElement languages = root.FindChild(L"Languages");
    if (!languages.IsValid())
        return false;
    languages.GetAttribute(L"Default", m_defaultLanguage);
    SyncLanguageList(kLanguageElement, nullptr, languages, false, m_languages);
    const CXMLElement textsList = root.FindChild(L"TextsList");
    if (!textsList.IsValid())
        return false;
    // Only -1, no choice yet, is replaced; an index set earlier stays even though the list was
    // read anew.
    if (m_iCurrent == -1 && !m_languages.empty())
        m_iCurrent = 0;
    std::wstring key;
    std::wstring languageId;
    for (CXMLElement keyElement = textsList.GetFirstChild(); keyElement.IsValid();
         keyElement = keyElement.GetNextSibling()) {
        keyElement.GetName(key);
        // A key element that occurs twice shares one map, so its languages are merged.
        std::map<std::wstring, std::wstring>& translations = m_texts[key];
        for (CXMLElement text = keyElement.GetFirstChild(); text.IsValid(); text = text.GetNextSibling()) {
            text.GetName(languageId);
            text.GetText(translations[languageId]);
        }
    }
    return true;
}

int32_t CLanguageTexts::Translate(const std::wstring& key, std::wstring& text) const
{
    // m_iCurrent is public and may hold any index. Without a valid current language not even the
    // default is tried.
    if (m_iCurrent < 0 || static_cast<size_t>(m_iCurrent) >= m_languages.size())
        return TRANSLATE_NOT_FOUND;
    const auto translations = m_texts.find(key);
    if (translations == m_texts.end())
        return TRANSLATE_NOT_FOUND;
    const auto current = translations->second.find(m_languages[static_cast<size_t>(m_iCurrent)].id);
    if (current != translations->second.end()) {
        text = current->second;
        return TRANSLATE_CURRENT_LANGUAGE;
    }
    // The default language is matched against the translations alone and need not be in the list.
    const auto fallback = translations->second.find(m_defaultLanguage);
    if (fallback != translations->second.end()) {
        text = fallback->second;
        return TRANSLATE_DEFAULT_LANGUAGE;
    }
    return TRANSLATE_NOT_FOUND;
}

bool CLanguageTexts::IsRightToLeft() const
{
    return m_iCurrent >= 0 && static_cast<size_t>(m_iCurrent) < m_languages.size() &&
           m_languages[static_cast<size_t>(m_iCurrent)].rtl;
}

bool CLanguageTexts::GetLanguage(int32_t iIndex, std::wstring& id, std::wstring& name) const
{
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_languages.size()) {
        id.clear();
        name.clear();
        return false;
    }
    id = m_languages[static_cast<size_t>(iIndex)].id;
    name = m_languages[static_cast<size_t>(iIndex)].name;
    return true;
}

void CLanguageTexts::SetLanguage(const std::wstring& text)
{
    // An unknown text sets -1, after which Translate finds nothing and leaves the caller's text
    // alone.
    m_iCurrent = FindLanguage(text);
}

int32_t CLanguageTexts::FindLanguage(const std::wstring& text) const
{
    for (size_t i = 0; i < m_languages.size(); ++i) {
        if (m_languages[i].id == text || m_languages[i].name == text)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CLanguageTexts::FindLanguageByLocale(int32_t iLocale) const
{
    for (size_t i = 0; i < m_languages.size(); ++i) {
        if (LocaleListHolds(m_languages[i].locales, iLocale))
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CLanguageTexts::SyncLanguageList(const wchar_t* wszElementName, const wchar_t* wszURI, CXMLElement& parent,
                                      bool bWrite, std::vector<SLanguage>& list) const
{
    const wchar_t* wszItem = wszElementName != nullptr && *wszElementName != L'\0' ? wszElementName : kLanguageElement;
    // Tested before the list is cleared, so an invalid parent leaves it as it was.
    if (!parent.IsValid())
        return;
    if (bWrite) {
        // Without this, a second write would append the languages again behind the old ones.
        parent.RemoveChildrenByName(wszItem);
        for (SLanguage& language : list) {
            CXMLElement element = parent.AppendChild(wszItem, wszURI);
            SyncLanguage(element, true, language);
        }
        return;
    }
    list.clear();
    std::wstring name;
    for (CXMLElement element = parent.GetFirstChild(); element.IsValid(); element = element.GetNextSibling()) {
        element.GetName(name);
        if (name != wszItem)
            continue;
        // A new entry for each element, so no field carries over from the one before.
        SLanguage language;
        SyncLanguage(element, false, language);
        list.push_back(std::move(language));
    }
}

// Id, direction and locales are attributes, the display name is the element's text. Both halves
// must use the same attribute names, or a written list does not read back.
void CLanguageTexts::SyncLanguage(CXMLElement& element, bool bWrite, SLanguage& language) const
{
    if (bWrite) {
        element.SetAttribute(L"id", nullptr, language.id);
        element.SetAttributeBool(L"rtl", nullptr, language.rtl);
        element.SetAttribute(L"locales", nullptr, language.locales);
        element.SetText(language.name);
        return;
    }
    element.GetAttribute(L"id", language.id);
    element.GetAttributeBool(L"rtl", language.rtl);
    element.GetAttribute(L"locales", language.locales);
    element.GetText(language.name);
}
