#pragma once
// One element of an XML document and the shared body of a document. Nodes
// own their subtree; copy, merge and destruction recurse over it, so trees
// that text builds are bounded in depth by the parser (kXMLMaxNestingDepth).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/xml/XMLAttributes.h"

struct CXMLDocumentBody;

class CXMLNode {
public:
    // A node with no attributes, children or text, not linked anywhere.
    CXMLNode(std::wstring nodeName, CXMLDocumentBody* pBody) : name(std::move(nodeName)), pDocument(pBody) {}
    // Destroys the whole subtree.
    ~CXMLNode();
    CXMLNode(const CXMLNode&) = delete;
    CXMLNode& operator=(const CXMLNode&) = delete;

    std::wstring name;  // qualified, as set or read; the prefix ends at the first ':'
    CXMLAttributes attributes;
    std::vector<CXMLNode*> children;  // owned, in document order
    std::wstring text;
    CXMLDocumentBody* pDocument;
    CXMLNode* pParent = nullptr;
    uint32_t position = 0;  // index in the parent's children

    // Links a node made for this one's document as the last child.
    void AdoptChild(CXMLNode* pChild);
    // Destroys children and keeps later siblings' positions equal to their
    // new index.
    void RemoveChildAt(size_t index);
    void RemoveAllChildren();

    // The URI a prefix is bound to from this node up to the root (a trailing
    // ':' of the prefix is ignored; the empty prefix looks for "xmlns"), or
    // null when it is unresolved.
    const std::wstring* ResolvePrefix(std::wstring_view prefix) const;
    // True when this node is `pOther` or lies inside its subtree.
    bool IsWithin(const CXMLNode* pOther) const;
};

struct CXMLDocumentBody {
    CXMLDocumentBody() = default;
    ~CXMLDocumentBody() { delete pRoot; }
    CXMLDocumentBody(const CXMLDocumentBody&) = delete;
    CXMLDocumentBody& operator=(const CXMLDocumentBody&) = delete;

    // Makes the node the root and destroys the previous tree.
    void ReplaceRoot(CXMLNode* pNewRoot);

    CXMLNode* pRoot = nullptr;
    bool bWriteDeclaration = false;
    // CXMLDocument handles. Atomic: loggers share bodies across threads.
    std::atomic<int32_t> iRefCount{1};
};

// Makes an element: as the last child of the parent, or as the body's new
// root (destroying the old tree) without one. When the URI is neither null
// nor empty and the name's prefix does not resolve to it from the new
// element, the element declares it ("xmlns:" + prefix, or "xmlns").
CXMLNode* CreateXMLElementNode(CXMLDocumentBody* pBody, CXMLNode* pParent, const wchar_t* wszName,
                               const wchar_t* wszURI);

// The part of a qualified name before its first ':' (empty without one) and
// the part after it (the whole name without one).
std::wstring_view XMLNamePrefix(std::wstring_view qualifiedName);
std::wstring_view XMLLocalName(std::wstring_view qualifiedName);
// "xmlns" for the empty prefix, else "xmlns:" + prefix (one trailing ':'
// dropped).
std::wstring XMLDeclarationName(std::wstring_view prefix);
// True for "xmlns" and for "xmlns:" followed by a prefix; the prefix goes
// to *pPrefix.
bool IsXMLNamespaceDeclaration(std::wstring_view attributeName, std::wstring_view* pPrefix);

// A null text is read as empty.
inline std::wstring_view XMLTextView(const wchar_t* wszText)
{
    return wszText != nullptr ? std::wstring_view(wszText) : std::wstring_view();
}

// Visits a subtree in document order without recursion: enter(node) before
// a node's children, leave(node) after them. Walks by the parent links and
// positions, so it needs no memory of its own.
template <class FEnter, class FLeave>
void WalkXMLSubtree(CXMLNode* pTop, FEnter&& enter, FLeave&& leave)
{
    CXMLNode* pNode = pTop;
    for (;;) {
        enter(pNode);
        if (!pNode->children.empty()) {
            pNode = pNode->children.front();
            continue;
        }
        for (;;) {
            leave(pNode);
            if (pNode == pTop)
                return;
            CXMLNode* pParent = pNode->pParent;
            const size_t next = static_cast<size_t>(pNode->position) + 1;
            if (next < pParent->children.size()) {
                pNode = pParent->children[next];
                break;
            }
            pNode = pParent;
        }
    }
}
