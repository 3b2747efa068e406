#pragma once
// A structured log message: a "cvn:Message" element with a "cvn:Text"
// attribute and one "cvn:Parameter" child (attributes "cvn:Name" and
// "cvn:Value") per parameter, in the order added.
#include <cstdint>
#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"

class IXMLLogger;

class CXMLLogMessage {
public:
    explicit CXMLLogMessage(const wchar_t* wszText);
    ~CXMLLogMessage();
    CXMLLogMessage(const CXMLLogMessage&) = delete;
    CXMLLogMessage& operator=(const CXMLLogMessage&) = delete;

    void AddIntParameter(const wchar_t* wszName, int iValue);
    void AddBoolParameter(const wchar_t* wszName, bool bValue);
    void AddInt64Parameter(const wchar_t* wszName, int64_t llValue);
    void AddDoubleParameter(const wchar_t* wszName, double dValue);
    void AddWideStringParameter(const wchar_t* wszName, std::wstring value);
    void AddWideCStringParameter(const wchar_t* wszName, const wchar_t* wszValue);
    void AddStringParameter(const wchar_t* wszName, std::string value);
    void AddCStringParameter(const wchar_t* wszName, const char* szValue);
    // "0x" and the address as 16 upper-case hexadecimal digits.
    void AddPointerParameter(const wchar_t* wszName, const void* pValue);

    // Hands the message to the logger (when not null) without testing the level.
    void Log(IXMLLogger* pLogger, int iLevel);

    CXMLDocument& GetDocument() { return m_document; }
    const CXMLElement& GetRoot() const { return m_root; }

private:
    void AddParameter(const wchar_t* wszName, const std::wstring& value);

    CXMLDocument m_document;
    CXMLElement m_root;
};

void LogXMLTextMessage(IXMLLogger* pLogger, int iLevel, const wchar_t* wszText);
// Only when the logger is set and the level reaches the logger's level.
void LogXMLTextMessageIfEnabled(IXMLLogger* pLogger, int iLevel, const wchar_t* wszText);

// Appends the one-line text form of a message element (and a line of its own
// for every nested element that is not a parameter) to out.
void LogMessageToText(const CXMLElement& element, std::wstring& out, const wchar_t* wszLineEnd);
