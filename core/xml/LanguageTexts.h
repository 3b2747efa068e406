#pragma once
// The console's table of user-interface translations, loaded once from
// "texts.xml": a list of languages and, per text key, the text of each
// language. Windows keep their English texts and replace them only where the
// table has one. Used by the GUI thread only.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"

struct SLanguage {
    std::wstring id;       // also the element name of its translations
    std::wstring name;     // shown to the user
    std::wstring locales;  // Windows locale identifiers, comma-separated, no blanks
    bool rtl = false;      // written right to left
};

class CLanguageTexts {
public:
    // Results of Translate.
    enum : int32_t {
        TRANSLATE_NOT_FOUND = 1,
        TRANSLATE_DEFAULT_LANGUAGE = 2,
        TRANSLATE_CURRENT_LANGUAGE = 3,
    };

    CLanguageTexts() = default;

    // True when both "Languages" and "TextsList" were found; a file that does
    // not load changes nothing, one without "TextsList" still gives the list.
    bool Load(const std::wstring& path);
    // Replaces the text by the current language's (3) or else the default
    // language's (2); 1 leaves it as it was.
    int32_t Translate(const std::wstring& key, std::wstring& text) const;
    bool IsRightToLeft() const;
    // False, both cleared, for an index outside the list.
    bool GetLanguage(int32_t iIndex, std::wstring& id, std::wstring& name) const;
    // The first language whose id or display name equals the text (each
    // language tested on both before the next); -1 when none.
    void SetLanguage(const std::wstring& text);
    int32_t FindLanguage(const std::wstring& text) const;
    // The first language whose locale list holds the identifier; -1 when none.
    int32_t FindLanguageByLocale(int32_t iLocale) const;

    // Reads (bWrite false) or writes the list as children of the parent
    // named by the element name ("lang" when null or empty); writing first
    // removes those children and makes the new ones with the URI.
    void SyncLanguageList(const wchar_t* wszElementName, const wchar_t* wszURI, CXMLElement& parent, bool bWrite,
                          std::vector<SLanguage>& list) const;
    void SyncLanguage(CXMLElement& element, bool bWrite, SLanguage& language) const;

    const std::vector<SLanguage>& GetLanguages() const { return m_languages; }
    const std::wstring& GetDefaultLanguage() const { return m_defaultLanguage; }

    int32_t m_iCurrent = -1;  // index into the list; set by the language choice

private:
    std::vector<SLanguage> m_languages;
    std::map<std::wstring, std::map<std::wstring, std::wstring>> m_texts;  // key, language id, text
    std::wstring m_defaultLanguage;
};
