/*
 * Keeps the element tree consistent: links between parent and child, sibling positions, ownership,
 * and the namespace declarations found by climbing the parent links. New elements are linked first
 * and given a declaration afterwards, because the lookup has to see their ancestors. Deleting a
 * node deletes everything below it, so raw pointers into a removed subtree become invalid.
 */
#include "core/xml/XMLNode.h"

CXMLNode::~CXMLNode()
{
    // One level of the recursion; plain indexes keep its frame small.
    const size_t count = children.size();
    for (size_t i = 0; i < count; ++i)
        delete children[i];
}

void CXMLNode::AdoptChild(CXMLNode* pChild)
{
    // The node must not be linked elsewhere: an earlier parent would keep its pointer, and both
    // would delete it.
    pChild->pParent = this;
    pChild->position = static_cast<uint32_t>(children.size());
    children.push_back(pChild);
}

void CXMLNode::RemoveChildAt(size_t index)
{
    if (index >= children.size())
        return;
    delete children[index];
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
    // WalkXMLSubtree goes from a node to position + 1, so a stale position would make it skip or
    // repeat siblings. Removing index 1 of three moves the last child from 2 to 1.
    for (size_t i = index; i < children.size(); ++i)
        children[i]->position = static_cast<uint32_t>(i);
}

void CXMLNode::RemoveAllChildren()
{
    std::vector<CXMLNode*> removed;
    // The list is emptied before the first delete, so it never holds pointers to destroyed nodes.
    removed.swap(children);
    for (CXMLNode* pChild : removed)
        delete pChild;
}

const std::wstring* CXMLNode::ResolvePrefix(std::wstring_view prefix) const
{
    const std::wstring declaration = XMLDeclarationName(prefix);
    // Starts at the node itself, so the nearest declaration hides those further up. The result
    // points into that attribute's value and is not a copy.
    for (const CXMLNode* pNode = this; pNode != nullptr; pNode = pNode->pParent) {
        if (const std::wstring* pURI = pNode->attributes.Find(declaration))
            return pURI;
    }
    return nullptr;
}

bool CXMLNode::IsWithin(const CXMLNode* pOther) const
{
    for (const CXMLNode* pNode = this; pNode != nullptr; pNode = pNode->pParent) {
        if (pNode == pOther)
            return true;
    }
    return false;
}

void CXMLDocumentBody::ReplaceRoot(CXMLNode* pNewRoot)
{
    CXMLNode* pOld = pRoot;
    // The new root must not be part of the old tree, which is destroyed below.
    pRoot = pNewRoot;
    if (pNewRoot != nullptr) {
        pNewRoot->pParent = nullptr;
        pNewRoot->position = 0;
    }
    delete pOld;
}

CXMLNode* CreateXMLElementNode(CXMLDocumentBody* pBody, CXMLNode* pParent, const wchar_t* wszName,
                               const wchar_t* wszURI)
{
    CXMLNode* pNode = new CXMLNode(std::wstring(XMLTextView(wszName)), pBody);
    if (pParent != nullptr)
        pParent->AdoptChild(pNode);
    else
        pBody->ReplaceRoot(pNode);
    if (wszURI != nullptr && *wszURI != L'\0') {
        const std::wstring_view prefix = XMLNamePrefix(pNode->name);
        // For "cvn:a" below an element that binds cvn to the same URI nothing is added; if cvn is
        // unbound or bound to another URI, the element gets its own "xmlns:cvn".
        const std::wstring* pResolved = pNode->ResolvePrefix(prefix);
        if (pResolved == nullptr || *pResolved != wszURI)
            pNode->attributes.Set(XMLDeclarationName(prefix), wszURI);
    }
    return pNode;
}

std::wstring_view XMLNamePrefix(std::wstring_view qualifiedName)
{
    const size_t colon = qualifiedName.find(L':');
    return colon == std::wstring_view::npos ? std::wstring_view() : qualifiedName.substr(0, colon);
}

std::wstring_view XMLLocalName(std::wstring_view qualifiedName)
{
    const size_t colon = qualifiedName.find(L':');
    return colon == std::wstring_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::wstring XMLDeclarationName(std::wstring_view prefix)
{
    if (!prefix.empty() && prefix.back() == L':')
        prefix.remove_suffix(1);
    if (prefix.empty())
        return L"xmlns";
    std::wstring name;
    name.reserve(6 + prefix.size());
    name.append(L"xmlns:").append(prefix);
    return name;
}

bool IsXMLNamespaceDeclaration(std::wstring_view attributeName, std::wstring_view* pPrefix)
{
    constexpr std::wstring_view kXmlns = L"xmlns";
    if (attributeName == kXmlns) {
        *pPrefix = std::wstring_view();
        return true;
    }
    // The size test refuses a bare "xmlns:" with no prefix after it. The prefix handed out is a
    // view into attributeName and lives only as long as that text; on false *pPrefix is left
    // alone.
    if (attributeName.size() > kXmlns.size() + 1 && attributeName.substr(0, kXmlns.size()) == kXmlns &&
        attributeName[kXmlns.size()] == L':') {
        *pPrefix = attributeName.substr(kXmlns.size() + 1);
        return true;
    }
    return false;
}
