/*
 * Converts the push service settings and the application list between memory and a
 * "cvn:PushService" XML element. Both directions spell out the same attribute names, so a name
 * changed in one function has to change in the other. Server keys pass through UnprotectSecretText
 * when read and ProtectSecretText when written, and the wide clear copies are overwritten with
 * zeros after use.
 */
#include "messaging/push/FCMServiceSettings.h"

#include <algorithm>
#include <cstring>

#include "core/text/UTF8.h"
#include "core/xml/XMLElement.h"
#include "core/xml/XMLSystemNamespace.h"
#include "core/text/ProtectedSecretText.h"

bool ReadFCMServiceSettings(const CXMLElement& element, SFCMServiceSettings& settings,
                            std::vector<SFCMApplication>& applications)
{
    // An invalid element leaves both outputs as they were. Otherwise applications are appended, so
    // entries already in the vector stay.
    if (!element.IsValid())
        return false;
    element.GetAttributeUTF8(L"cvn:EndpointHost", settings.endpointHost);
    element.GetAttributeUTF8(L"cvn:SenderDomain", settings.senderDomain);
    element.GetAttributeUTF8(L"cvn:TrustAnchorFolder", settings.trustAnchorFolder);
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::wstring name;
        child.GetName(name);
        if (name != L"cvn:Application")
            continue;
        SFCMApplication application;
        child.GetAttributeUTF8(L"cvn:Name", application.name);
        child.GetAttributeInt64(L"cvn:SenderID", application.llSenderID);
        std::wstring stored;
        // An application without a stored key is still listed, with an empty serverKey.
        if (child.GetAttribute(L"cvn:Key", stored)) {
            std::wstring key = UnprotectSecretText(stored);
            application.serverKey = MakeUTF8String(key);
            std::fill(key.begin(), key.end(), L'\0');
        }
        // The name is what identifies an entry, so a child without one is dropped even if it
        // carries a key.
        if (!application.name.empty())
            applications.push_back(std::move(application));
    }
    return true;
}

bool WriteFCMServiceSettings(const CXMLElement& parent, const SFCMServiceSettings& settings,
                             const std::vector<SFCMApplication>& applications)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement element = parent.AppendChild(L"cvn:PushService", wszURI);
    if (!element.IsValid())
        return false;
    element.SetAttributeUTF8String(L"cvn:EndpointHost", wszURI, settings.endpointHost);
    element.SetAttributeUTF8String(L"cvn:SenderDomain", wszURI, settings.senderDomain);
    element.SetAttributeUTF8String(L"cvn:TrustAnchorFolder", wszURI, settings.trustAnchorFolder);
    // Turns false at the first key that cannot be protected, but the loop goes on, so the
    // remaining applications are still written.
    bool bAll = true;
    for (const SFCMApplication& application : applications) {
        CXMLElement child = element.AppendChild(L"cvn:Application", wszURI);
        child.SetAttributeUTF8String(L"cvn:Name", wszURI, application.name);
        child.SetAttributeInt64(L"cvn:SenderID", wszURI, application.llSenderID);
        std::wstring key;
        UTF8ToWide(application.serverKey.data(), application.serverKey.size(), key);
        std::wstring stored;
        // Never in clear: a key that cannot be protected is left out.
        if (ProtectSecretText(key, stored))
            child.SetAttribute(L"cvn:Key", wszURI, stored);
        else
            bAll = false;
        std::fill(key.begin(), key.end(), L'\0');
    }
    return bAll;
}
