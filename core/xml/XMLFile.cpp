/*
 * Moves XML trees between files and memory. Loading reads the file as wide text, blanks out NULs
 * and hands it to the parser, which changes the tree in the body only if the whole text is
 * accepted. Saving runs the other way: the tree is written to text, the text is encoded as UTF-8,
 * and a callback feeds a byte-order mark and those bytes to the atomic save. The document methods
 * are thin wrappers around these two paths.
 */
#include "core/xml/XMLFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/TraceScope.h"
#include "core/io/AtomicSave.h"
#include "core/io/FileAccess.h"
#include "core/log/LogLevel.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLTextParser.h"
#include "core/xml/XMLTextWriter.h"

namespace {

// Files hold standard UTF-8: a code point above U+FFFF is one four-byte
// sequence, not two three-byte ones as on the wire, so that every XML tool
// reads what the system saves (its own reader takes both forms). Values
// that are no code point become U+FFFD.
void EncodeFileText(const std::wstring& text, std::string& out)
{
    size_t length = 0;
    for (const wchar_t ch : text) {
        const uint32_t c = static_cast<uint32_t>(ch);
        // Must agree with the encoding loop below so that one reservation is enough. A value above
        // 0x10FFFF counts three bytes, the size of the U+FFFD that replaces it.
        length += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 || c > 0x10FFFF ? 3 : 4;
    }
    out.clear();
    out.reserve(length);
    for (const wchar_t ch : text) {
        uint32_t c = static_cast<uint32_t>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c > 0x10FFFF)
            c = 0xFFFD;
        if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC: its top 4 bits go here, the middle 6 into the next byte and
            // the low 6 into the byte shared by all the longer forms.
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

bool XMLTreeFromFile(CXMLDocumentBody* pBody, const std::wstring& path)
{
    std::wstring text;
    if (!CFileAccess::ReadTextFile(path, text)) {
        if (ITextLogger* pLogger = g_pGlobalLogger; IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            pLogger->LogFormat(LOG_LEVEL_WARNING, "Cannot read XML file \"%s\"", MakeUTF8String(path).c_str());
        return false;
    }
    // The parser takes a null-terminated string and measures it with wcslen, so a NUL left in
    // place would cut the document off there.
    std::replace(text.begin(), text.end(), L'\0', L' ');
    if (!XMLTreeFromText(pBody, text.c_str())) {
        // Not the text itself: settings and records can hold passwords.
        if (ITextLogger* pLogger = g_pGlobalLogger; IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            const std::string size = std::to_string(text.size()) + " characters";
            pLogger->LogFormat(LOG_LEVEL_WARNING, "Invalid XML file \"%s\": \"%s\"", MakeUTF8String(path).c_str(),
                               size.c_str());
        }
        return false;
    }
    return true;
}

bool XMLTreeToFile(CXMLDocumentBody* pBody, const std::wstring& path, int iFileMode)
{
    std::wstring text;
    if (!XMLTreeToText(pBody, text)) {
        // No file operation has run at this point, so errno is set here to give the caller a
        // reason.
        errno = EINVAL;
        return false;
    }
    std::string utf8;
    EncodeFileText(text, utf8);
    return SaveFileAtomically(path, [&utf8](IFileWriter& writer) {
        static const unsigned char kBOM[3] = {0xEF, 0xBB, 0xBF};
        if (writer.Write(kBOM, 3) != 3)
            return false;
        // The count is passed as an int, so large texts go out in pieces of at most 1073741823
        // bytes; 3221225472 bytes take three full pieces and one of 3. An empty text writes only
        // the mark.
        for (size_t done = 0; done < utf8.size();) {
            const int chunk = static_cast<int>(std::min<size_t>(utf8.size() - done, INT_MAX / 2));
            if (writer.Write(utf8.data() + done, chunk) != chunk)
                return false;
            done += static_cast<size_t>(chunk);
        }
        return true;
    }, iFileMode);
}

CXMLElement CXMLDocument::LoadFromFile(const std::wstring& path)
{
    // A failed load returns an empty element, not the root the document still has.
    if (!XMLTreeFromFile(m_pBody, path))
        return CXMLElement();
    return CXMLElement(m_pBody->pRoot);
}

bool CXMLDocument::SaveToFile(const std::wstring& path, int iFileMode)
{
    CTraceScope scope("EXML::STF");
    return XMLTreeToFile(m_pBody, path, iFileMode);
}
