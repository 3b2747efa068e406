/*
 * Carries out the navigation, restructuring, namespace and attribute-text operations of an element
 * handle directly on the node it points to. An operation first checks for the empty handle, then
 * reads or changes the node, so every handle to the same node sees a change at once. The methods
 * are const because only the node changes, not the handle. Sibling steps rely on each node's
 * stored position matching its index in the parent's child list, so code that moves children must
 * renumber them. Namespaces are not stored with a name: the prefix is resolved again at each
 * query, so a changed declaration affects later answers.
 */
#include "core/xml/XMLElement.h"

#include <cwchar>
#include <vector>

#include "core/TraceScope.h"
#include "core/xml/XMLMerge.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLTextParser.h"
#include "core/xml/XMLTextWriter.h"

// Here an empty handle clears the output instead of leaving the caller's default in place.
bool CXMLElement::GetName(std::wstring& name) const
{
    if (m_pNode == nullptr) {
        name.clear();
        return false;
    }
    name = m_pNode->name;
    return true;
}

CXMLElement CXMLElement::GetFirstChild() const
{
    if (m_pNode == nullptr || m_pNode->children.empty())
        return CXMLElement();
    return CXMLElement(m_pNode->children.front());
}

// Steps by the stored position instead of searching the parent's list, so the cost does not grow
// with the number of siblings. A root has no parent and therefore no sibling.
CXMLElement CXMLElement::GetNextSibling() const
{
    if (m_pNode == nullptr || m_pNode->pParent == nullptr)
        return CXMLElement();
    const std::vector<CXMLNode*>& siblings = m_pNode->pParent->children;
    // For the last of three children the position is 2, so next is 3, which equals the size and
    // gives the empty handle.
    const size_t next = static_cast<size_t>(m_pNode->position) + 1;
    return next < siblings.size() ? CXMLElement(siblings[next]) : CXMLElement();
}

// Looks at direct children only and returns the first match in document order. The whole qualified
// name is compared, so "item" does not find "p:item".
CXMLElement CXMLElement::FindChild(const wchar_t* wszName) const
{
    if (m_pNode == nullptr)
        return CXMLElement();
    const std::wstring_view name = XMLTextView(wszName);
    for (CXMLNode* pChild : m_pNode->children) {
        if (pChild->name == name)
            return CXMLElement(pChild);
    }
    return CXMLElement();
}

// Matches by meaning instead of by prefix: "a:item" and "b:item" both match when their prefixes
// resolve to the URI.
CXMLElement CXMLElement::FindChildByNamespace(const wchar_t* wszLocalName, const wchar_t* wszURI) const
{
    if (m_pNode == nullptr)
        return CXMLElement();
    const std::wstring_view localName = XMLTextView(wszLocalName);
    const std::wstring_view uri = XMLTextView(wszURI);
    for (CXMLNode* pChild : m_pNode->children) {
        // The local name is compared first because resolving a prefix may climb through the
        // ancestors.
        if (XMLLocalName(pChild->name) != localName)
            continue;
        // Resolution starts at the child, not at this element, so a declaration on the child
        // itself counts. A null result never matches, not even an empty URI.
        const std::wstring* pResolved = pChild->ResolvePrefix(XMLNamePrefix(pChild->name));
        if (pResolved != nullptr && *pResolved == uri)
            return CXMLElement(pChild);
    }
    return CXMLElement();
}

// The search goes by name alone: an existing child of that name is returned whatever its
// namespace, and wszURI matters only when a child is created.
CXMLElement CXMLElement::FindOrCreateChild(const wchar_t* wszName, const wchar_t* wszURI, bool bCreate) const
{
    CXMLElement found = FindChild(wszName);
    if (!found.IsValid() && bCreate)
        found = AppendChild(wszName, wszURI);
    return found;
}

// No lookup comes first, so two calls with the same name give two siblings.
CXMLElement CXMLElement::AppendChild(const wchar_t* wszName, const wchar_t* wszURI) const
{
    if (m_pNode == nullptr)
        return CXMLElement();
    return CXMLElement(CreateXMLElementNode(m_pNode->pDocument, m_pNode, wszName, wszURI));
}

// The copy is made for this element's document, since the source may belong to another one. The
// returned handle refers to the copy, so later changes through it leave the source alone.
CXMLElement CXMLElement::AppendCopy(const CXMLElement& source) const
{
    if (m_pNode == nullptr || source.m_pNode == nullptr)
        return CXMLElement();
    // Copied whole before it is linked, so a source that holds this element
    // does not see its own copy.
    CXMLNode* pCopy = CopyXMLSubtree(source.m_pNode, m_pNode->pDocument);
    m_pNode->AdoptChild(pCopy);
    return CXMLElement(pCopy);
}

bool CXMLElement::RemoveLastChild() const
{
    if (m_pNode == nullptr || m_pNode->children.empty())
        return false;
    // The check for an empty list above keeps size() - 1 from wrapping around to a huge index.
    m_pNode->RemoveChildAt(m_pNode->children.size() - 1);
    return true;
}

// Deletes the matches and closes the gaps in one pass. Removing "a" from [a, b, a, c] moves b to
// index 0 and c to index 1, then cuts the list to 2 and returns 2. Handles to removed children
// dangle afterwards.
int32_t CXMLElement::RemoveChildrenByName(const wchar_t* wszName) const
{
    if (m_pNode == nullptr)
        return 0;
    const std::wstring_view name = XMLTextView(wszName);
    std::vector<CXMLNode*>& children = m_pNode->children;
    int32_t iRemoved = 0;
    size_t kept = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        CXMLNode* pChild = children[i];
        if (pChild->name == name) {
            delete pChild;
            ++iRemoved;
            continue;
        }
        // Survivors are renumbered as they move; GetNextSibling would otherwise skip or repeat
        // siblings.
        pChild->position = static_cast<uint32_t>(kept);
        children[kept++] = pChild;
    }
    // Drops the leftover tail, whose pointers are deleted nodes or duplicates of ones already
    // moved forward.
    children.resize(kept);
    return iRemoved;
}

// Can fail halfway: when the prefix does not resolve, the local name is still filled in, the URI
// is cleared and the answer is false.
bool CXMLElement::GetLocalNameAndNamespace(std::wstring& localName, std::wstring& uri) const
{
    if (m_pNode == nullptr) {
        localName.clear();
        uri.clear();
        return false;
    }
    localName = XMLLocalName(m_pNode->name);
    const std::wstring* pResolved = m_pNode->ResolvePrefix(XMLNamePrefix(m_pNode->name));
    if (pResolved == nullptr) {
        uri.clear();
        return false;
    }
    uri = *pResolved;
    return true;
}

namespace {

void AddOwnDeclarations(const CXMLNode* pNode, std::map<std::wstring, std::wstring>& namespaces)
{
    for (const SXMLAttribute& attribute : pNode->attributes) {
        std::wstring_view prefix;
        if (IsXMLNamespaceDeclaration(attribute.name, &prefix))
            namespaces[std::wstring(prefix)] = attribute.value;
    }
}

} // namespace

// Adds to the map without clearing it; entries the caller put there stay unless a declaration has
// the same prefix.
void CXMLElement::GetNamespaces(std::map<std::wstring, std::wstring>& namespaces, bool bIncludeAncestors) const
{
    if (m_pNode == nullptr)
        return;
    if (!bIncludeAncestors) {
        AddOwnDeclarations(m_pNode, namespaces);
        return;
    }
    // The parent links lead upwards, but the root must be applied first, so the path is collected
    // and then walked backwards. With p bound to "u1" on the root and to "u2" here, the later
    // write leaves "u2".
    std::vector<const CXMLNode*> chain;
    for (const CXMLNode* pNode = m_pNode; pNode != nullptr; pNode = pNode->pParent)
        chain.push_back(pNode);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        AddOwnDeclarations(*it, namespaces);
}

// Writes nothing when the prefix already resolves to this URI, be it through an ancestor. If it
// resolves to another URI, the declaration set here takes over for this element and for
// descendants that do not redeclare the prefix.
void CXMLElement::DeclareNamespace(const wchar_t* wszPrefix, const wchar_t* wszURI) const
{
    if (m_pNode == nullptr)
        return;
    const std::wstring_view prefix = XMLTextView(wszPrefix);
    const std::wstring_view uri = XMLTextView(wszURI);
    const std::wstring* pResolved = m_pNode->ResolvePrefix(prefix);
    if (pResolved == nullptr || *pResolved != uri)
        m_pNode->attributes.Set(XMLDeclarationName(prefix), std::wstring(uri));
}

bool CXMLElement::GetAttributesText(std::wstring& text) const
{
    if (m_pNode == nullptr)
        return false;
    AppendXMLAttributesText(m_pNode, true, text);
    return true;
}

bool CXMLElement::GetAttributesTextWithoutNamespaces(std::wstring& text) const
{
    if (m_pNode == nullptr)
        return false;
    AppendXMLAttributesText(m_pNode, false, text);
    return true;
}

// Reads into this node's own attributes. Where reading stopped is not passed on; the caller learns
// only whether it succeeded.
bool CXMLElement::ParseAttributesText(const wchar_t* wszText) const
{
    if (m_pNode == nullptr || wszText == nullptr)
        return false;
    const wchar_t* pStop = nullptr;
    return ReadXMLAttributeList(m_pNode, wszText, wszText + std::wcslen(wszText), 0, &pStop);
}

// True means that both handles were set, not that the merge changed anything.
bool CXMLElement::Merge(const CXMLElement& source) const
{
    CTraceScope scope("EXMLN::MW");
    if (m_pNode == nullptr || source.m_pNode == nullptr)
        return false;
    MergeXMLTree(m_pNode, source.m_pNode);
    return true;
}
