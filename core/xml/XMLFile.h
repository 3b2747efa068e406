#pragma once
// XML files: read as UTF-8 (with or without byte-order mark) or UTF-16 (by
// its mark or its first bytes), written as UTF-8 with a byte-order mark.
// Unlike messages, whose UTF-8 carries a character above U+FFFF as two
// three-byte sequences (its UTF-16 units, as peers expect), files carry it
// as one four-byte sequence, which every XML reader takes.
#include <string>

#include "core/xml/XMLNode.h"

// Failures warn through the global logger at level 2: "Cannot read XML
// file" or "Invalid XML file" with the path; the body keeps its root. NUL
// characters of the file count as blanks.
bool XMLTreeFromFile(CXMLDocumentBody* pBody, const std::wstring& path);
// Written to a temporary file in the same folder and renamed over the old
// file, so a crash leaves the old file or the new one, never an empty one.
// False without a root or when the save fails (the file layer logs why).
// A file mode other than kKeepFileMode is the saved file's exact mode.
bool XMLTreeToFile(CXMLDocumentBody* pBody, const std::wstring& path, int iFileMode);
