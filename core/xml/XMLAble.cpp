/*
 * Builds a record's message in two parts, XML text and then raw data.
 */
#include "core/xml/XMLAble.h"

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"

bool MakeXMLRecordMessage(IXMLAble& record, std::string& message)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    if (!record.WriteXML(root))
        return false;
    document.ToUTF8Text(message);
    uint8_t** ppData = nullptr;
    const int32_t iCount = record.GetAttachedData(&ppData);
    if (iCount > 0 && ppData != nullptr && *ppData != nullptr) {
        // The zero byte separates the text from the data, so the message has to be handled by its
        // size, not as a C string.
        message.push_back('\0');
        message.append(reinterpret_cast<const char*>(*ppData), static_cast<size_t>(iCount));
    }
    return true;
}
