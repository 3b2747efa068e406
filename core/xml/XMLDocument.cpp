#include "core/xml/XMLDocument.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "core/TraceScope.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLTextParser.h"
#include "core/xml/XMLTextWriter.h"

CXMLDocument::CXMLDocument() : m_pBody(new CXMLDocumentBody())
{
}

CXMLDocument::CXMLDocument(const CXMLDocument& other) : m_pBody(other.m_pBody)
{
    // A new handle comes from one that keeps the body alive: no ordering needed.
    m_pBody->iRefCount.fetch_add(1, std::memory_order_relaxed);
}

CXMLDocument& CXMLDocument::operator=(const CXMLDocument& other)
{
    if (other.m_pBody != m_pBody) {
        other.m_pBody->iRefCount.fetch_add(1, std::memory_order_relaxed);
        Release();
        m_pBody = other.m_pBody;
    }
    return *this;
}

CXMLDocument::~CXMLDocument()
{
    Release();
}

void CXMLDocument::Release()
{
    // The last release must see every change other handles made before theirs.
    if (m_pBody->iRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_pBody;
    m_pBody = nullptr;
}

CXMLElement CXMLDocument::GetRootElement() const
{
    return CXMLElement(m_pBody->pRoot);
}

CXMLElement CXMLDocument::CreateRootElement(const wchar_t* wszName, const wchar_t* wszURI)
{
    return CXMLElement(CreateXMLElementNode(m_pBody, nullptr, wszName, wszURI));
}

CXMLElement CXMLDocument::LoadFromTextW(const wchar_t* wszText)
{
    CTraceScope scope("EXML::LFTW");
    // The text of a message can carry logins and passwords: only its length
    // goes into a state report.
    int32_t iTextLength = 0;
    STraceVariable textVariable;
    InitTraceVariable(&textVariable, "wszText", &iTextLength, TraceInt32);
    AddTraceVariable(&scope, &textVariable);
    if (wszText != nullptr) {
        const size_t length = std::wcslen(wszText);
        iTextLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    }
    if (!XMLTreeFromText(m_pBody, wszText))
        return CXMLElement();
    return CXMLElement(m_pBody->pRoot);
}

CXMLElement CXMLDocument::LoadFromText(const char* szText, int32_t iTextLength)
{
    CTraceScope scope("EXML::LFT");
    int32_t iShownLength = iTextLength;  // "szText": the length, never the text
    STraceVariable lengthVariable;
    STraceVariable textVariable;
    InitTraceVariable(&lengthVariable, "iTextLength", &iTextLength, TraceInt32);
    InitTraceVariable(&textVariable, "szText", &iShownLength, TraceInt32);
    AddTraceVariable(&scope, &lengthVariable);
    AddTraceVariable(&scope, &textVariable);
    if (szText == nullptr || iTextLength < 0)
        return CXMLElement();
    // The text ends at its first NUL: a message may carry binary data after
    // one, which is neither decoded nor parsed.
    const void* pNul = std::memchr(szText, 0, static_cast<size_t>(iTextLength));
    const size_t length = pNul != nullptr ? static_cast<size_t>(static_cast<const char*>(pNul) - szText)
                                          : static_cast<size_t>(iTextLength);
    // Messages are mostly ASCII, which widens one byte to one character;
    // the decoder takes over at the first byte that is not. The wide text
    // lives in a buffer of the thread that is kept for the next message
    // unless it grew large.
    thread_local std::wstring t_text;
    std::wstring& text = t_text;
    struct SRelease {
        std::wstring& text;
        ~SRelease()
        {
            if (text.capacity() > 65536)
                std::wstring().swap(text);
        }
    } release{text};
    text.resize(length);
    size_t ascii = 0;
    while (ascii < length && static_cast<unsigned char>(szText[ascii]) < 0x80) {
        text[ascii] = static_cast<wchar_t>(szText[ascii]);
        ++ascii;
    }
    if (ascii < length) {
        std::wstring rest;
        const char* pBad = nullptr;
        UTF8ToWideEx(szText + ascii, length - ascii, rest, &pBad);
        if (pBad != nullptr)
            return CXMLElement();
        text.resize(ascii);
        text += rest;
    }
    return LoadFromTextW(text.c_str());
}

bool CXMLDocument::ToText(std::wstring& text) const
{
    return XMLTreeToText(m_pBody, text);
}

void CXMLDocument::ToUTF8Text(std::string& text) const
{
    if (!XMLTreeToUTF8Text(m_pBody, text))
        text.clear();
}

int32_t CXMLDocument::ToUTF8Buffer(char* pBuffer, int32_t iSize) const
{
    if (pBuffer == nullptr || iSize <= 0)
        return 0;
    std::wstring wide;
    if (!XMLTreeToText(m_pBody, wide)) {
        *pBuffer = '\0';
        return 0;
    }
    return static_cast<int32_t>(EncodeUTF8(wide.data(), wide.size(), pBuffer, static_cast<size_t>(iSize)));
}

void CXMLDocument::SetWriteDeclaration(bool bWrite)
{
    m_pBody->bWriteDeclaration = bWrite;
}

bool CXMLDocument::GetWriteDeclaration() const
{
    return m_pBody->bWriteDeclaration;
}

void CXMLDocument::GetNamespaceDeclarations(std::map<std::wstring, std::wstring>& namespaces) const
{
    CTraceScope scope("EXML::GNSPFX");
    if (m_pBody->pRoot == nullptr)
        return;
    WalkXMLSubtree(
        m_pBody->pRoot,
        [&namespaces](CXMLNode* pNode) {
            for (const SXMLAttribute& attribute : pNode->attributes) {
                std::wstring_view prefix;
                if (IsXMLNamespaceDeclaration(attribute.name, &prefix))
                    namespaces[std::wstring(prefix)] = attribute.value;
            }
        },
        [](CXMLNode*) {});
}
