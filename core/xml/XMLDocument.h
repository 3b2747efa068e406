#pragma once
// A handle to a shared XML document body. Copies share the body; the last
// handle released destroys the tree. Handles of one body may be copied and
// dropped on any threads at once (the count is atomic); the tree itself and
// element handles into it belong to one thread at a time, or are only read
// once shared.
#include <cstdint>
#include <map>
#include <string>

#include "core/xml/XMLElement.h"

struct CXMLDocumentBody;

class CXMLDocument {
public:
    CXMLDocument();
    CXMLDocument(const CXMLDocument& other);
    CXMLDocument& operator=(const CXMLDocument& other);
    ~CXMLDocument();

    CXMLDocumentBody* GetBody() const { return m_pBody; }

    CXMLElement GetRootElement() const;
    // A new root in place of the old tree; with a URI (neither null nor
    // empty) the root declares its prefix for it.
    CXMLElement CreateRootElement(const wchar_t* wszName, const wchar_t* wszURI);

    // Parsing: on success the new root, else the empty handle and the old
    // tree stays. The wide text ends at its first NUL; UTF-8 text that is
    // not valid before its first NUL byte is refused.
    CXMLElement LoadFromTextW(const wchar_t* wszText);
    CXMLElement LoadFromText(const char* szText, int32_t iTextLength);
    // Reads UTF-8 (with or without byte-order mark) or UTF-16 files.
    CXMLElement LoadFromFile(const std::wstring& path);
    // The text form as UTF-8 with a byte-order mark (a character above
    // U+FFFF as one four-byte sequence), written to a temporary file beside
    // the target and renamed over it. A file mode (kKeepFileMode keeps the
    // old file's) is the saved file's exact mode; on failure errno holds the
    // cause.
    bool SaveToFile(const std::wstring& path, int iFileMode = -1);

    // The text form; false and the output untouched without a root.
    bool ToText(std::wstring& text) const;
    // UTF-8, one UTF-16 unit at a time; empty without a root.
    void ToUTF8Text(std::string& text) const;
    // NUL-terminated, cut before the first character that does not fit in
    // size - 1 bytes; the bytes written without the NUL.
    int32_t ToUTF8Buffer(char* pBuffer, int32_t iSize) const;

    void SetWriteDeclaration(bool bWrite);
    bool GetWriteDeclaration() const;

    // Every declaration of every element in document order, a later one of a
    // prefix replacing an earlier one; "xmlns" gives the empty prefix.
    void GetNamespaceDeclarations(std::map<std::wstring, std::wstring>& namespaces) const;

private:
    void Release();

    CXMLDocumentBody* m_pBody;
};
