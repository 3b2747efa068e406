/*
 * Turns an element tree into text in two passes: one counts the exact length, the other writes
 * into a string already sized to it. The writing pass checks no bounds, so both passes must agree
 * on each unit. One pair of templates serves wide text and UTF-8, with the form type supplying the
 * lengths and the writing. A separate count gives UTF-16 units and shows its progress through
 * trace variables. The attribute functions append to the caller's string and do not visit
 * children.
 */
#include "core/xml/XMLTextWriter.h"

#include <algorithm>
#include <climits>

#include "core/TraceScope.h"
#include "core/xml/XMLEscape.h"

namespace {

// The array's size includes its NUL, which is not part of the text. The declaration is plain
// ASCII, so this one length serves wide, UTF-16 and UTF-8 counts alike.
constexpr size_t kDeclarationLength = sizeof(kXMLDeclaration) / sizeof(wchar_t) - 1;

// Counting, opening and closing an element all ask this one question. If they differed, the text
// would no longer fill exactly the room counted.
bool ClosedAtOnce(const CXMLNode* pNode)
{
    return pNode->children.empty() && pNode->text.empty();
}

// The extra units that UTF-16 needs: a wide character holds a whole code point, and one above
// U+FFFF becomes two units. A value above 0x10FFFF adds nothing, so it counts as the one unit that
// size() gives it.
size_t AstralCount(std::wstring_view text)
{
    size_t count = 0;
    for (const wchar_t ch : text)
        count += static_cast<uint32_t>(ch) > 0xFFFF && static_cast<uint32_t>(ch) <= 0x10FFFF;
    return count;
}

// The length of the text form in UTF-16 units; the variables show how far
// the count has come.
size_t CountUTF16Units(CXMLDocumentBody* pBody, int32_t* piLoopIndex, int32_t* piTotalLength)
{
    size_t total = pBody->bWriteDeclaration ? kDeclarationLength : 0;
    auto units = [](std::wstring_view text) { return text.size() + AstralCount(text); };
    // Escaping replaces only ASCII characters, so the extra units of the raw text are also those
    // of the escaped text.
    auto escapedUnits = [](std::wstring_view text) { return XMLEscapedLength(text) + AstralCount(text); };
    WalkXMLSubtree(
        pBody->pRoot,
        [&](CXMLNode* pNode) {
            const size_t nameLength = units(pNode->name);
            // The sum for <a b="1">x</a>: 2 for "<a", 1 + 1 + 4 for the attribute (space, equals
            // sign, two quotes), then 1 for ">", 1 for the text and 1 + 3 for "</a>", 14 in all.
            total += nameLength + 1;
            for (const SXMLAttribute& attribute : pNode->attributes)
                total += units(attribute.name) + escapedUnits(attribute.value) + 4;
            if (ClosedAtOnce(pNode))
                total += 2;
            else
                total += 1 + escapedUnits(pNode->text) + nameLength + 3;
            // Updated once per element, so a state report made during the walk shows how far it
            // came. The length shown is held at INT32_MAX because the variable has 32 bits.
            ++*piLoopIndex;
            *piTotalLength = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        },
        [](CXMLNode*) {});
    return total;
}

// The writer's two output forms: wide text, and UTF-8 as WideToUTF8 makes
// it from wide text (each UTF-16 unit on its own, so a character above
// U+FFFF gives two three-byte sequences; values that are no code point are
// left out), written straight from the tree.
struct SWideForm {
    using Unit = wchar_t;
    static size_t Length(std::wstring_view text) { return text.size(); }
    static size_t EscapedLength(std::wstring_view text) { return XMLEscapedLength(text); }
    static Unit* Put(Unit* pOut, std::wstring_view text) { return std::copy(text.begin(), text.end(), pOut); }
    static Unit* PutEscaped(Unit* pOut, std::wstring_view text) { return XMLWriteEscaped(pOut, text); }
};

struct SUTF8Form {
    using Unit = char;

    // Must give exactly the number of bytes PutChar writes: 6 is two surrogates of three bytes
    // each, and 0 is a value PutChar leaves out.
    static size_t CharLength(wchar_t ch)
    {
        const uint32_t c = static_cast<uint32_t>(ch);
        return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c <= 0x10FFFF ? 6 : 0;
    }
    static size_t Length(std::wstring_view text)
    {
        size_t length = 0;
        for (const wchar_t ch : text)
            length += CharLength(ch);
        return length;
    }
    // The entities replace one-byte characters.
    static size_t EscapedLength(std::wstring_view text) { return Length(text) + XMLEscapedLength(text) - text.size(); }

    // Writes two or three bytes and expects a unit of at least 0x80; PutChar handles ASCII itself.
    // Surrogates take the three-byte branch: 0xD83D becomes ED A0 BD.
    static char* PutUnit(char* pOut, uint32_t unit)
    {
        if (unit < 0x800) {
            *pOut++ = static_cast<char>(0xC0 | unit >> 6);
        } else {
            *pOut++ = static_cast<char>(0xE0 | unit >> 12);
            *pOut++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        }
        *pOut++ = static_cast<char>(0x80 | (unit & 0x3F));
        return pOut;
    }
    static char* PutChar(char* pOut, wchar_t ch)
    {
        const uint32_t c = static_cast<uint32_t>(ch);
        if (c < 0x80) {
            *pOut++ = static_cast<char>(c);
        } else if (c < 0x10000) {
            pOut = PutUnit(pOut, c);
        } else if (c <= 0x10FFFF) {
            // Splits the code point into its surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
            // upper bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
            pOut = PutUnit(pOut, 0xD800 | ((c - 0x10000) >> 10));
            pOut = PutUnit(pOut, 0xDC00 | ((c - 0x10000) & 0x3FF));
        }
        return pOut;
    }
    static char* Put(char* pOut, std::wstring_view text)
    {
        for (const wchar_t ch : text)
            pOut = PutChar(pOut, ch);
        return pOut;
    }
    static char* PutEscaped(char* pOut, std::wstring_view text)
    {
        for (const wchar_t ch : text) {
            // Entities are ASCII, so their characters are copied as single bytes without going
            // through PutChar.
            if (const char* szEntity = XMLEntityOf(ch)) {
                while (*szEntity != '\0')
                    *pOut++ = *szEntity++;
            } else {
                pOut = PutChar(pOut, ch);
            }
        }
        return pOut;
    }
};

// The same sum as CountUTF16Units, but in the units of the form. A new piece of output in
// WriteForm needs its length added here too. The body must have a root, which the callers check.
template <class Form>
size_t CountForm(CXMLDocumentBody* pBody)
{
    size_t total = pBody->bWriteDeclaration ? kDeclarationLength : 0;
    WalkXMLSubtree(
        pBody->pRoot,
        [&total](CXMLNode* pNode) {
            const size_t nameLength = Form::Length(pNode->name);
            total += nameLength + 1;
            for (const SXMLAttribute& attribute : pNode->attributes)
                total += Form::Length(attribute.name) + Form::EscapedLength(attribute.value) + 4;
            if (ClosedAtOnce(pNode))
                total += 2;
            else
                total += 1 + Form::EscapedLength(pNode->text) + nameLength + 3;
        },
        [](CXMLNode*) {});
    return total;
}

// Writes the text form into exactly the room CountForm gave.
template <class Form>
void WriteForm(CXMLDocumentBody* pBody, typename Form::Unit* pOut)
{
    using Unit = typename Form::Unit;
    if (pBody->bWriteDeclaration) {
        // Copied one by one because the units may be narrower than wchar_t; ASCII survives the
        // cast.
        for (size_t i = 0; i < kDeclarationLength; ++i)
            *pOut++ = static_cast<Unit>(kXMLDeclaration[i]);
    }
    // The first function runs before an element's children and the second after them, which is why
    // the text and the end tag are written in the second.
    WalkXMLSubtree(
        pBody->pRoot,
        [&pOut](CXMLNode* pNode) {
            *pOut++ = '<';
            pOut = Form::Put(pOut, pNode->name);
            for (const SXMLAttribute& attribute : pNode->attributes) {
                *pOut++ = ' ';
                pOut = Form::Put(pOut, attribute.name);
                *pOut++ = '=';
                *pOut++ = '"';
                pOut = Form::PutEscaped(pOut, attribute.value);
                *pOut++ = '"';
            }
            if (ClosedAtOnce(pNode))
                *pOut++ = '/';
            *pOut++ = '>';
        },
        [&pOut](CXMLNode* pNode) {
            // The first function has already ended this element with "/>".
            if (ClosedAtOnce(pNode))
                return;
            pOut = Form::PutEscaped(pOut, pNode->text);
            *pOut++ = '<';
            *pOut++ = '/';
            pOut = Form::Put(pOut, pNode->name);
            *pOut++ = '>';
        });
}

void AppendAttribute(const SXMLAttribute& attribute, std::wstring& out)
{
    out.push_back(L' ');
    out.append(attribute.name);
    out.append(L"=\"");
    // The string is resized before the pointer into it is taken, since growing may move its
    // buffer.
    const size_t start = out.size();
    out.resize(start + XMLEscapedLength(attribute.value));
    XMLWriteEscaped(out.data() + start, attribute.value);
    out.push_back(L'"');
}

} // namespace

bool XMLTreeToText(CXMLDocumentBody* pBody, std::wstring& out)
{
    CTraceScope scope("VT::TXML");
    if (pBody == nullptr || pBody->pRoot == nullptr)
        return false;
    // Cleared only after the root check, so a failed call leaves the caller's text alone; a resize
    // that grows then has no old characters to carry over.
    out.clear();
    out.resize(CountForm<SWideForm>(pBody));
    WriteForm<SWideForm>(pBody, out.data());
    return true;
}

bool XMLTreeToUTF8Text(CXMLDocumentBody* pBody, std::string& out)
{
    CTraceScope scope("VT::TXML");
    if (pBody == nullptr || pBody->pRoot == nullptr)
        return false;
    out.clear();
    // The count here is in bytes, not characters.
    out.resize(CountForm<SUTF8Form>(pBody));
    WriteForm<SUTF8Form>(pBody, out.data());
    return true;
}

int32_t XMLTextLength(CXMLDocumentBody* pBody)
{
    CTraceScope scope("VT::TXL");
    int32_t iLoopIndex = 0;
    int32_t iTotalLength = 0;
    STraceVariable loopVariable;
    STraceVariable totalVariable;
    InitTraceVariable(&loopVariable, "iLoopIndex", &iLoopIndex, TraceInt32);
    InitTraceVariable(&totalVariable, "iTotalLength", &iTotalLength, TraceInt32);
    // Both variables are attached before the walk starts, so that they can be reported while it
    // runs.
    AddTraceVariable(&scope, &loopVariable);
    AddTraceVariable(&scope, &totalVariable);
    if (pBody == nullptr || pBody->pRoot == nullptr)
        return 0;
    const size_t total = CountUTF16Units(pBody, &iLoopIndex, &iTotalLength);
    // A longer text is reported as INT32_MAX instead of wrapping to a negative length.
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

void AppendXMLAttributesText(const CXMLNode* pNode, bool bWithNamespaces, std::wstring& out)
{
    for (const SXMLAttribute& attribute : pNode->attributes) {
        std::wstring_view prefix;
        // The prefix is only an output the test asks for; its value is not used.
        if (!bWithNamespaces && IsXMLNamespaceDeclaration(attribute.name, &prefix))
            continue;
        AppendAttribute(attribute, out);
    }
}

void AppendXMLAttributesTextOwnPrefixFirst(const CXMLNode* pNode, std::wstring& out)
{
    // Two passes over one list: the first appends the attribute that declares the node's own
    // prefix, the second all the others. Each attribute is written once, and without such a
    // declaration the result is plain key order.
    const std::wstring declaration = XMLDeclarationName(XMLNamePrefix(pNode->name));
    for (const SXMLAttribute& attribute : pNode->attributes) {
        if (attribute.name == declaration)
            AppendAttribute(attribute, out);
    }
    for (const SXMLAttribute& attribute : pNode->attributes) {
        if (attribute.name != declaration)
            AppendAttribute(attribute, out);
    }
}

size_t XMLSubtreeElementCount(CXMLNode* pNode)
{
    size_t count = 0;
    // Counted on entry, so the node itself is included; a null node gives 0.
    if (pNode != nullptr)
        WalkXMLSubtree(pNode, [&count](CXMLNode*) { ++count; }, [](CXMLNode*) {});
    return count;
}
