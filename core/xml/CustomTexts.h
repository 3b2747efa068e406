#pragma once
// The branding of an installation from the optional file "Custom.xml" in a
// folder: a root of any name whose child cvn:CustomTexts holds one element
// per text (cvn:ApplicationName, cvn:ProductName, cvn:Company, cvn:Version,
// cvn:WebsiteURL, cvn:SupportEmailAddress, cvn:LogoImage, cvn:LogoIcon,
// cvn:ViewerImage). Names compare exactly, prefix included; the prefix is
// not resolved. Readers apply their own defaults for absent texts.
#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"

class CCustomTexts {
public:
    CCustomTexts() = default;
    virtual ~CCustomTexts() = default;

    // A missing file is normal: false without a message. A file that does
    // not load warns (through the XML file layer) and counts as missing.
    // True when the file loaded, also without cvn:CustomTexts.
    bool Load(const std::wstring& folder);
    // False, the value untouched, when the file or the key is missing.
    bool GetCustomText(const wchar_t* wszKey, std::wstring& value) const;

    bool IsLoaded() const { return m_bLoaded; }

protected:
    bool m_bLoaded = false;
    CXMLDocument m_document;
    CXMLElement m_root;
    CXMLElement m_texts;
};
