#pragma once
// The parser of the XML text form: a small subset of XML. Elements,
// attributes in either quote, character data with the six entities and
// numeric references, and instructions ("<?...?>", dropped; they switch the
// declaration on). Comments, CDATA and document types are not accepted.
// The parser keeps a pointer to the open element, never recursing.
#include "core/xml/XMLNode.h"

// The deepest nesting of elements a text may have (the root is level 1); a
// deeper text fails. Copy, merge and destruction recurse once per level on
// threads of 100000 bytes. Measured on such a thread, a level takes 48 to
// 80 bytes in the release build and 74 to 80 under AddressSanitizer (up to
// 190 unoptimized with it), so the whole of XMLNestingTest's work at this
// limit, thread start included, stays near 16 KB in the release build and
// 22 KB under AddressSanitizer: a fifth of the stack, leaving the callers
// the rest. No document of the system nests more than a dozen levels.
constexpr int kXMLMaxNestingDepth = 128;

// On success the new tree becomes the body's root and the old one is
// destroyed; on failure the body keeps its root (an instruction may still
// have switched the declaration on). The text ends at its first NUL.
bool XMLTreeFromText(CXMLDocumentBody* pBody, const wchar_t* wszText);

// Reads an attribute list as a start tag has it, from p up to pEnd, into the
// node (an attribute it already has keeps its value). Stops at '/', '>' or
// the extra stop character (0 for none), with *ppStop at that character;
// false when the text ran out or was malformed (the attributes read so far
// stay).
bool ReadXMLAttributeList(CXMLNode* pNode, const wchar_t* p, const wchar_t* pEnd, wchar_t extraStop,
                          const wchar_t** ppStop);
