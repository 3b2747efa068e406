/*
 * Builds an element tree from XML text in a single forward pass without recursion. The parse state
 * holds the innermost open element: a start tag hangs its node below it and becomes the open one,
 * and an end tag climbs back to the parent. One attribute reader serves start tags, instructions
 * and outside callers, and reports where it stopped so that the caller can judge how the tag ends.
 * The new tree stays apart from the document body until the whole text has been accepted, and only
 * then replaces the old root.
 */
#include "core/xml/XMLTextParser.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <new>
#include <vector>

#include "core/TraceScope.h"
#include "core/xml/XMLEscape.h"

namespace {

// White space of the text form: exactly these four.
inline bool IsXMLSpace(wchar_t ch)
{
    return ch == L' ' || ch == L'\n' || ch == L'\r' || ch == L'\t';
}

inline bool EndsName(wchar_t ch)
{
    return ch == L'/' || ch == L'>' || IsXMLSpace(ch);
}

inline const wchar_t* SkipSpace(const wchar_t* p, const wchar_t* pEnd)
{
    while (p < pEnd && IsXMLSpace(*p))
        ++p;
    return p;
}

inline const wchar_t* NameEnd(const wchar_t* p, const wchar_t* pEnd)
{
    while (p < pEnd && !EndsName(*p))
        ++p;
    return p;
}

// The attribute list, appended to the sink in text order; without a sink
// the attributes are read and dropped.
bool ReadList(std::vector<SXMLAttribute>* pSink, const wchar_t* p, const wchar_t* pEnd, wchar_t extraStop, const wchar_t** ppStop)
{
    for (;;) {
        p = SkipSpace(p, pEnd);
        if (p == pEnd)
            return false;
        // The stop character is left for the caller to examine. *ppStop is set only here, so it
        // means nothing after a false return.
        if (*p == L'/' || *p == L'>' || (extraStop != 0 && *p == extraStop)) {
            *ppStop = p;
            return true;
        }
        const wchar_t* pName = p;
        // Only '=' or white space ends an attribute name; a '/' or '>' counts as a stop only where
        // a name would begin.
        while (p < pEnd && *p != L'=' && !IsXMLSpace(*p))
            ++p;
        if (p == pEnd)
            return false;
        const wchar_t* pNameEnd = p;
        if (*p != L'=') {
            p = SkipSpace(p, pEnd);
            if (p == pEnd || *p != L'=')
                return false;
        }
        p = SkipSpace(p + 1, pEnd);
        if (p == pEnd || (*p != L'"' && *p != L'\''))
            return false;
        const wchar_t quote = *p++;
        // Only the quote that opened the value closes it, so a='x"y>z' is one value. No blank is
        // needed before the next attribute.
        const wchar_t* pValueEnd = std::find(p, pEnd, quote);
        if (pValueEnd == pEnd)
            return false;
        if (pSink != nullptr) {
            pSink->emplace_back();
            SXMLAttribute& attribute = pSink->back();
            attribute.name.assign(pName, pNameEnd);
            XMLAppendDecoded(attribute.value, p, pValueEnd);
        }
        p = pValueEnd + 1;
    }
}

struct SParseState {
    CXMLDocumentBody* pBody = nullptr;
    CXMLNode* pRoot = nullptr;
    CXMLNode* pOpen = nullptr;
    int iDepth = 0;  // elements open
    std::vector<SXMLAttribute> attributes;  // of the start tag being read
};

// False as soon as the text cannot be the form; the caller then destroys
// the partial tree.
bool ParseConstructs(SParseState& state, const wchar_t* p, const wchar_t* pEnd)
{
    for (;;) {
        // Also drops white space in front of character data, while blanks at its end stay: "<a> x
        // y </a>" stores "x y ". Blanks between tags therefore leave no text, but a leading
        // "&#32;" survives because it is decoded only later.
        p = SkipSpace(p, pEnd);
        // True here means only that no construct was malformed; the caller still checks that there
        // is a root and that no element is left open.
        if (p == pEnd)
            return true;
        if (*p != L'<') {
            // Character data, up to the next construct.
            if (state.pOpen == nullptr)
                return false;
            const wchar_t* pLess = std::find(p, pEnd, L'<');
            if (pLess == pEnd)
                return false;
            // Appends, since child elements can split the text: "<a>x<b/>y</a>" gives "xy" on a.
            XMLAppendDecoded(state.pOpen->text, p, pLess);
            p = pLess;
            continue;
        }
        const wchar_t* pName = p + 1;
        if (pName < pEnd && *pName == L'?') {
            // An instruction; its name keeps the '?'.
            const wchar_t* pNameEnd = NameEnd(pName, pEnd);
            if (pNameEnd == pEnd)
                return false;
            const wchar_t* pStop = nullptr;
            // The values are dropped; an instruction leaves no trace in the tree. The extra stop
            // '?' lets the list end at "?>".
            if (!ReadList(nullptr, pNameEnd, pEnd, L'?', &pStop))
                return false;
            // Any instruction sets this, whatever its name.
            state.pBody->bWriteDeclaration = true;
            if (*pStop != L'?' || pStop + 1 == pEnd || pStop[1] != L'>')
                return false;
            p = pStop + 2;
            continue;
        }
        if (pName < pEnd && *pName == L'/') {
            ++pName;
            const wchar_t* pNameEnd = NameEnd(pName, pEnd);
            // The end test comes first because the later ones read *pNameEnd. The name must match
            // the open element exactly, prefix included, and '>' must follow it directly, so "</a
            // >" is refused.
            if (pNameEnd == pEnd || pNameEnd == pName || state.pOpen == nullptr || *pNameEnd != L'>' ||
                state.pOpen->name != std::wstring_view(pName, static_cast<size_t>(pNameEnd - pName)))
                return false;
            state.pOpen = state.pOpen->pParent;
            --state.iDepth;
            p = pNameEnd + 1;
            continue;
        }
        const wchar_t* pNameEnd = NameEnd(pName, pEnd);
        if (pNameEnd == pEnd || pNameEnd == pName)
            return false;
        if (state.pOpen == nullptr && state.pRoot != nullptr)
            return false;  // a second root
        // Checked before the node is made, so even an empty element such as "<b/>" is refused once
        // the limit of open elements is reached. Copying, merging and destroying recurse per level
        // and rely on this bound.
        if (state.iDepth >= kXMLMaxNestingDepth)
            return false;
        CXMLNode* pNode = new CXMLNode(std::wstring(pName, pNameEnd), state.pBody);
        // Linked before its attributes are read, so that a malformed list leaves the node within
        // the tree the caller destroys.
        if (state.pOpen != nullptr)
            state.pOpen->AdoptChild(pNode);
        else
            state.pRoot = pNode;
        const wchar_t* pStop = nullptr;
        const bool bRead = ReadList(&state.attributes, pNameEnd, pEnd, 0, &pStop);
        pNode->attributes.AddRead(state.attributes);
        if (!bRead)
            return false;
        if (*pStop == L'>') {
            state.pOpen = pNode;
            ++state.iDepth;
            // A tag ending in "/>" leaves the open element and the depth as they were, since no
            // end tag will follow.
            p = pStop + 1;
        } else if (pStop + 1 < pEnd && pStop[1] == L'>') {
            p = pStop + 2;
        } else {
            return false;
        }
    }
}

} // namespace

bool ReadXMLAttributeList(CXMLNode* pNode, const wchar_t* p, const wchar_t* pEnd, wchar_t extraStop,
                          const wchar_t** ppStop)
{
    std::vector<SXMLAttribute> read;
    const bool bRead = ReadList(&read, p, pEnd, extraStop, ppStop);
    // Attributes read before a malformed one are added to the node even when the result is false.
    pNode->attributes.AddRead(read);
    return bRead;
}

bool XMLTreeFromText(CXMLDocumentBody* pBody, const wchar_t* wszText)
{
    CTraceScope scope("VT::FXML");
    // Messages carry logins and passwords: a state report shows the length.
    int32_t iTextLength = 0;
    STraceVariable textVariable;
    InitTraceVariable(&textVariable, "wszXML", &iTextLength, TraceInt32);
    AddTraceVariable(&scope, &textVariable);
    if (pBody == nullptr || wszText == nullptr)
        return false;
    const size_t length = std::wcslen(wszText);
    // The traced variable was registered with this address, so it is filled in once the length is
    // known and capped to fit 32 bits.
    iTextLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);

    SParseState state;
    state.pBody = pBody;
    bool bParsed = false;
    try {
        bParsed = ParseConstructs(state, wszText, wszText + length);
    } catch (const std::bad_alloc&) {
        // A text that needs more memory than there is fails like any other.
    }
    // Besides malformed text, this refuses text with no element at all and text that ends too
    // early, such as "<a><b></b>".
    if (!bParsed || state.pRoot == nullptr || state.pOpen != nullptr) {
        delete state.pRoot;
        return false;
    }
    // The old tree is destroyed only now, so after a refused text the body still has its previous
    // root.
    pBody->ReplaceRoot(state.pRoot);
    return true;
}
