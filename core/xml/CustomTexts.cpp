/*
 * Reads the file into members, keeping the document beside the elements found in it, and answers
 * each lookup by a child search under the texts element.
 */
#include "core/xml/CustomTexts.h"

#include "core/io/FileWrappers.h"

bool CCustomTexts::Load(const std::wstring& folder)
{
    std::wstring path = folder;
    AddTrailingBackslash(path);
    path += L"Custom.xml";
    if (!FileExists(path))
        return false;
    m_root = m_document.LoadFromFile(path);
    m_bLoaded = m_root.IsValid();
    if (m_bLoaded)
        m_texts = m_root.FindChild(L"cvn:CustomTexts");
    return m_bLoaded;
}

bool CCustomTexts::GetCustomText(const wchar_t* wszKey, std::wstring& value) const
{
    return m_texts.FindChild(wszKey).GetText(value);
}
