#pragma once
// Follows the tag structure of an XMPP stream as its text arrives, one ">"
// at a time, to tell where the stream header, each top-level stanza and the
// stream's end are complete. The owner appends stream text up to and
// including each ">" to Text() and then calls OnTagEnd. No lock: one reader
// drives it.
#include <cstddef>
#include <string>
#include <vector>

enum EXMPPScanResult {
    XMPPScanMore,                // nothing complete yet
    XMPPScanHeader,              // the stream header's start tag
    XMPPScanStanza,              // a top-level stanza is complete in Text()
    XMPPScanTail,                // the stream's element ended
    XMPPScanMissingStart,        // a ">" with no tag before it outside every element
    XMPPScanEndWithEmptyStack,   // an end tag with no open element
    XMPPScanMismatchedEnd,       // an end tag that does not close the innermost element
};

class CXMPPStreamScanner {
public:
    std::string& Text() { return m_text; }
    // After the last byte of Text() became a ">". For the header, a stanza
    // or the tail, the element's name; for a mismatched end, the end tag's
    // name and the open one.
    EXMPPScanResult OnTagEnd(std::string& name, std::string& open);
    // Drops the collected text (after the owner handled it).
    void ClearText();
    void ClearStack() { m_stack.clear(); }
    void Reset();
    size_t GetDepth() const { return m_stack.size(); }

private:
    EXMPPScanResult AfterPop();

    std::string m_text;
    // Where the bytes after the last ">" begin: a "<" is looked for only
    // there, as a ">" in text or in an attribute value is legal.
    size_t m_tagSearchStart = 0;
    std::vector<std::string> m_stack;
};
