#pragma once
// A handle to one element of a document, or the empty handle, which stands
// for "not there": every operation on it does nothing and answers false,
// the empty handle or an untouched output. A handle is one pointer, counts
// nothing and is valid only while its node lives: not after the node was
// removed, nor after its document was re-parsed, re-rooted or released.
//
// Getters leave their output untouched (the caller's default) when the
// handle is empty or the attribute missing, and otherwise convert and
// answer true, also for an empty or non-numeric text (the conversion's zero).
// Numbers are written and read in the C locale: "%d", "%lld", "%g" (six
// significant digits); booleans as "True"/"False", read true when the first
// character is 'T', 'Y', 't' or 'y'. Setters of attributes take a
// namespace URI in second place; the attribute is stored under its
// qualified name only and nothing is declared for it.
#include <cstdint>
#include <map>
#include <string>

class CXMLNode;

class CXMLElement {
public:
    CXMLElement() = default;
    explicit CXMLElement(CXMLNode* pNode) : m_pNode(pNode) {}

    void Attach(CXMLNode* pNode) { m_pNode = pNode; }
    void Clear() { m_pNode = nullptr; }
    bool IsValid() const { return m_pNode != nullptr; }
    CXMLNode* GetNode() const { return m_pNode; }
    bool operator==(const CXMLElement& other) const { return m_pNode == other.m_pNode; }

    // Navigation and structure. Names compare exactly, code unit by code
    // unit. A namespace URI may be null or empty; when it is neither, a new
    // element whose prefix does not resolve to it from its parent upwards
    // gets the declaration "xmlns:" + prefix (or "xmlns") for it.
    bool GetName(std::wstring& name) const;
    CXMLElement GetFirstChild() const;
    CXMLElement GetNextSibling() const;
    CXMLElement FindChild(const wchar_t* wszName) const;
    CXMLElement FindChildByNamespace(const wchar_t* wszLocalName, const wchar_t* wszURI) const;
    CXMLElement FindOrCreateChild(const wchar_t* wszName, const wchar_t* wszURI, bool bCreate) const;
    CXMLElement AppendChild(const wchar_t* wszName, const wchar_t* wszURI) const;
    // A deep copy of the source's subtree as the last child, declarations
    // included as they stand; the source may be this element or inside it.
    CXMLElement AppendCopy(const CXMLElement& source) const;
    bool RemoveLastChild() const;
    int32_t RemoveChildrenByName(const wchar_t* wszName) const;

    // Namespaces: a prefix resolves through "xmlns:" + prefix ("xmlns" for
    // none) on the element, then on each ancestor up to the root.
    bool GetLocalNameAndNamespace(std::wstring& localName, std::wstring& uri) const;
    // Adds the element's own declarations; with the flag, first those of the
    // root and down the ancestors, nearer ones replacing farther ones.
    void GetNamespaces(std::map<std::wstring, std::wstring>& namespaces, bool bIncludeAncestors) const;
    // A trailing ':' of the prefix is ignored.
    void DeclareNamespace(const wchar_t* wszPrefix, const wchar_t* wszURI) const;

    // The attribute part of a start tag as the writer puts it, appended.
    bool GetAttributesText(std::wstring& text) const;
    bool GetAttributesTextWithoutNamespaces(std::wstring& text) const;
    // Attribute text in the syntax of a start tag; true only when it ended
    // at "/" or ">" (attributes read before a failure stay).
    bool ParseAttributesText(const wchar_t* wszText) const;
    bool Merge(const CXMLElement& source) const;

    // The element's text.
    bool GetText(std::wstring& value) const;
    bool GetTextUTF8(std::string& value) const;
    bool GetTextInt(int32_t& value) const;
    bool GetTextInt64(int64_t& value) const;
    bool GetTextDouble(double& value) const;
    bool GetTextBool(bool& value) const;
    void SetText(const std::wstring& value) const;
    void SetText(const wchar_t* wszValue) const;
    void SetTextUTF8(const std::string& value) const;
    void SetTextInt(int32_t value) const;
    void SetTextInt64(int64_t value) const;
    void SetTextDouble(double value) const;
    void SetTextBool(bool value) const;

    // Attributes by qualified name.
    bool GetAttribute(const wchar_t* wszName, std::wstring& value) const;
    bool GetAttributeUTF8(const wchar_t* wszName, std::string& value) const;
    bool GetAttributeInt(const wchar_t* wszName, int32_t& value) const;
    bool GetAttributeInt64(const wchar_t* wszName, int64_t& value) const;
    bool GetAttributeDouble(const wchar_t* wszName, double& value) const;
    bool GetAttributeBool(const wchar_t* wszName, bool& value) const;
    // The first attribute in key order with that local name whose prefix
    // resolves from this element to exactly the URI (no prefix: "xmlns").
    bool GetAttributeByNamespace(const wchar_t* wszLocalName, const wchar_t* wszURI, std::wstring& value) const;
    void SetAttribute(const wchar_t* wszName, const wchar_t* wszURI, const std::wstring& value) const;
    void SetAttribute(const wchar_t* wszName, const wchar_t* wszURI, const wchar_t* wszValue) const;
    void SetAttributeUTF8(const wchar_t* wszName, const wchar_t* wszURI, const char* szValue) const;
    void SetAttributeUTF8String(const wchar_t* wszName, const wchar_t* wszURI, const std::string& value) const;
    void SetAttributeInt(const wchar_t* wszName, const wchar_t* wszURI, int32_t value) const;
    void SetAttributeInt64(const wchar_t* wszName, const wchar_t* wszURI, int64_t value) const;
    void SetAttributeDouble(const wchar_t* wszName, const wchar_t* wszURI, double value) const;
    void SetAttributeBool(const wchar_t* wszName, const wchar_t* wszURI, bool value) const;

private:
    const std::wstring* FindAttribute(const wchar_t* wszName) const;

    CXMLNode* m_pNode = nullptr;
};
