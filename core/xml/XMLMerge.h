#pragma once
// Merging one element tree into another: the source's attributes and text
// replace the target's, and each source child merges into the target's
// child of the same name, matched in turn (see MergeXMLTree).
#include "core/xml/XMLNode.h"

// A target attribute "__merge_options" of "erase_children" (set by the
// source or there before) first removes the target's children; the
// attribute is always removed. Children are matched by a cursor: a source
// child looks for its name from the position after the last match to the
// end of the target's original children, then from their start; a child
// appended by this merge is never matched, and an append restarts the
// search at position 0. Recurses once per level of the source.
void MergeXMLTree(CXMLNode* pTarget, const CXMLNode* pSource);

// A deep copy of the subtree for the given document, linked nowhere; no
// namespace is declared or resolved anew. Recurses once per level.
CXMLNode* CopyXMLSubtree(const CXMLNode* pSource, CXMLDocumentBody* pBody);
