/*
 * Tells from the newest ">" in the collected text whether an XMPP stream has delivered its header,
 * a whole stanza or its end. Each call searches back for the tag's "<", then pushes or pops the
 * element's name on a stack. The stream element stays at the bottom, so the depth left after a pop
 * gives the answer.
 */
#include "messaging/push/XMPPStreamScanner.h"

void CXMPPStreamScanner::ClearText()
{
    m_text.clear();
    m_tagSearchStart = 0;
}

void CXMPPStreamScanner::Reset()
{
    ClearText();
    m_stack.clear();
}

EXMPPScanResult CXMPPStreamScanner::AfterPop()
{
    if (m_stack.empty())
        return XMPPScanTail;
    return m_stack.size() == 1 ? XMPPScanStanza : XMPPScanMore;
}

EXMPPScanResult CXMPPStreamScanner::OnTagEnd(std::string& name, std::string& open)
{
    name.clear();
    open.clear();
    const size_t end = m_text.size();
    if (end == 0 || m_text[end - 1] != '>')
        return XMPPScanMore;
    const size_t from = m_tagSearchStart < end ? m_tagSearchStart : end - 1;
    m_tagSearchStart = end;
    size_t lt = std::string::npos;
    for (size_t i = end - 1; i > from;) {
        --i;
        if (m_text[i] == '<') {
            lt = i;
            break;
        }
    }
    if (lt == std::string::npos) {
        // Text inside an element; outside every element nothing may stand.
        return m_stack.empty() ? XMPPScanMissingStart : XMPPScanMore;
    }
    const char next = lt + 1 < end ? m_text[lt + 1] : '>';
    if (next == '?') {
        // A processing instruction, such as the XML declaration servers send
        // ahead of each stream header: not an element.
        m_text.erase(lt);
        // The erased text may have started after earlier bytes, so the search start moves back to
        // the new end; the next tag would otherwise lie before it.
        m_tagSearchStart = lt;
        return XMPPScanMore;
    }
    if (next == '/') {
        name.assign(m_text, lt + 2, end - 1 - (lt + 2));
        if (m_stack.empty())
            return XMPPScanEndWithEmptyStack;
        if (name != m_stack.back()) {
            open = m_stack.back();
            return XMPPScanMismatchedEnd;
        }
        m_stack.pop_back();
        return AfterPop();
    }
    size_t nameEnd = lt + 1;
    while (nameEnd < end && m_text[nameEnd] != ' ' && m_text[nameEnd] != '/' && m_text[nameEnd] != '>' &&
           m_text[nameEnd] != '\t' && m_text[nameEnd] != '\r' && m_text[nameEnd] != '\n')
        ++nameEnd;
    name.assign(m_text, lt + 1, nameEnd - (lt + 1));
    const bool bHeader = m_stack.empty() && name == "stream:stream";
    m_stack.push_back(name);
    if (bHeader)
        return XMPPScanHeader;
    // An empty element such as <presence/> is pushed and popped in one call: inside the stream the
    // depth goes 1, 2, 1, and AfterPop reports a stanza.
    if (end >= 2 && m_text[end - 2] == '/' && end - 2 > lt) {
        m_stack.pop_back();
        return AfterPop();
    }
    return XMPPScanMore;
}
