#pragma once
// The writer of the XML text form: the tree on one line, no white space
// added, attributes in key order, the text of an element after its
// children, "/>" for an element with neither.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/xml/XMLNode.h"

// The declaration a document's text begins with when its flag is set.
inline constexpr wchar_t kXMLDeclaration[] = L"<?xml version='1.0' encoding='UTF-8'?>";

// False, with the output untouched, when the body has no root.
bool XMLTreeToText(CXMLDocumentBody* pBody, std::wstring& out);
// The same text as UTF-8, exactly as WideToUTF8 converts it (a character
// above U+FFFF as its two UTF-16 units, three bytes each), without the wide
// text in between.
bool XMLTreeToUTF8Text(CXMLDocumentBody* pBody, std::string& out);
// The exact length of XMLTreeToText's text in UTF-16 code units (a code
// point above U+FFFF counts 2); 0 without a root.
int32_t XMLTextLength(CXMLDocumentBody* pBody);

// Appends " name=\"value\"" for every attribute in key order, the values
// escaped, as a start tag has them; optionally leaving out namespace
// declarations ("xmlns" and "xmlns:" + prefix).
void AppendXMLAttributesText(const CXMLNode* pNode, bool bWithNamespaces, std::wstring& out);
// The same with the declaration of the node's own prefix first, then the
// other attributes in key order.
void AppendXMLAttributesTextOwnPrefixFirst(const CXMLNode* pNode, std::wstring& out);
// The node and all its descendants.
size_t XMLSubtreeElementCount(CXMLNode* pNode);
