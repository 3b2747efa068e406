/*
 * Exercises the document and element handles on trees built in memory, often by comparing the
 * serialized text with an exact string. A CXMLDocument shares a counted body with its copies, and
 * a CXMLElement is a handle to one node of the tree, so a change made through one handle shows in
 * what another reads. The tests go from handle counting and namespace declarations through
 * navigation and attribute order to typed conversions and attribute parsing.
 */
#include "core/xml/XMLElement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "core/tests/CoreTestSupport.h"
#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLSystemNamespace.h"

namespace {

// Every child's position equals its index, throughout the subtree.
bool PositionsHold(const CXMLNode* pNode)
{
    for (size_t i = 0; i < pNode->children.size(); ++i) {
        // Removing a child shifts the later siblings, so their stored positions must follow. The
        // link back to the parent is checked in the same pass.
        if (pNode->children[i]->position != i || pNode->children[i]->pParent != pNode ||
            !PositionsHold(pNode->children[i]))
            return false;
    }
    return true;
}

} // namespace

TEST(XMLDocument, CopiesShareTheBodyAndTheLastOneDestroysIt)
{
    CXMLDocument empty;
    EXPECT_FALSE(empty.GetRootElement().IsValid());
    // Without a root, ToText fails and leaves its output alone, whereas ToUTF8Text empties it.
    std::wstring untouched = L"keep";
    EXPECT_FALSE(empty.ToText(untouched));
    EXPECT_EQ(untouched, L"keep");
    std::string utf8 = "x";
    empty.ToUTF8Text(utf8);
    EXPECT_EQ(utf8, "");

    // On the heap so that this handle can be destroyed before its copies.
    CXMLDocument* pFirst = new CXMLDocument();
    pFirst->CreateRootElement(L"a", nullptr);
    // A plain pointer adds nothing to the count; it may be read only while some handle still holds
    // the body.
    CXMLDocumentBody* pBody = pFirst->GetBody();
    CXMLDocument second(*pFirst);
    CXMLDocument third;
    third = second;
    // Assigning a handle to itself, or to one with the same body, must neither release the body
    // nor change the count.
    third = third;
    second = third;  // shares the body already
    // The three holders are pFirst, second and third.
    EXPECT_EQ(pBody->iRefCount, 3);
    delete pFirst;
    EXPECT_EQ(pBody->iRefCount, 2);
    EXPECT_EQ(Text(second), L"<a/>");
    // Taking over an empty document releases the shared body, which leaves second as its only
    // holder.
    third = empty;
    EXPECT_EQ(pBody->iRefCount, 1);
    EXPECT_EQ(Text(second), L"<a/>");
}

TEST(XMLDocument, CreationRuleDeclaresEachPrefixWhereItIsNotYetBound)
{
    CXMLDocument document;
    // cvn is not bound yet, so the root declares it, and the first child below relies on that.
    CXMLElement root = document.CreateRootElement(L"cvn:Message", kURI);
    root.AppendChild(L"cvn:CaptureDeviceEvent", kURI);
    // The prefix is bound, but to another URI, so this element declares it again for itself.
    root.AppendChild(L"cvn:Other", L"urn:other");
    // A null or empty URI asks for no declaration, even for x, which is bound nowhere.
    root.AppendChild(L"cvn:Plain", nullptr);
    root.AppendChild(L"x:Plain", L"");
    // A name without a prefix declares its URI as the default namespace.
    root.AppendChild(L"Bare", L"urn:default");
    EXPECT_EQ(Text(document),
              L"<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:CaptureDeviceEvent/>"
              L"<cvn:Other xmlns:cvn=\"urn:other\"/><cvn:Plain/><x:Plain/>"
              L"<Bare xmlns=\"urn:default\"/></cvn:Message>");

    // A new root replaces the whole old tree.
    document.CreateRootElement(L"b", nullptr);
    EXPECT_EQ(Text(document), L"<b/>");
}

TEST(XMLDocument, TheSystemNamespaceIsASettingWithItsDefault)
{
    EXPECT_STREQ(GetSystemXMLNamespaceURI(), L"urn:corvane:cvn");
    const wchar_t* wszBefore = GetSystemXMLNamespaceURI();
    SetSystemXMLNamespaceURI(L"urn:example:other");
    EXPECT_STREQ(GetSystemXMLNamespaceURI(), L"urn:example:other");
    EXPECT_STREQ(wszBefore, L"urn:corvane:cvn");  // still readable
    // The setting outlives this test, and other tests expect the default value.
    SetSystemXMLNamespaceURI(L"urn:corvane:cvn");
    EXPECT_STREQ(GetSystemXMLNamespaceURI(), L"urn:corvane:cvn");
}

TEST(XMLDocument, RecordMessagesCarryDataAfterOneZeroByte)
{
    struct SRecord : IXMLAble {
        // The zero in the middle shows that the data goes by its count and does not end at a
        // terminator.
        uint8_t bytes[3] = {1, 0, 2};
        // GetAttachedData hands out the address of this pointer, so it has to be a member and not
        // a local variable.
        uint8_t* pData = bytes;
        int32_t iCount = 3;
        bool WriteXML(CXMLElement& parent) override
        {
            parent.AppendChild(L"cvn:MaintenanceMessage", GetSystemXMLNamespaceURI()).SetAttributeInt(L"cvn:Type", nullptr, 24);
            return true;
        }
        bool ReadXML(CXMLElement&) override { return true; }
        int32_t GetAttachedData(uint8_t*** pppData) override
        {
            *pppData = &pData;
            return iCount;
        }
        int32_t GetKind() override { return XMLRecordMaintenanceMessage; }
    } record;
    std::string message;
    ASSERT_TRUE(MakeXMLRecordMessage(record, message));
    const std::string text =
        "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:MaintenanceMessage cvn:Type=\"24\"/></cvn:Message>";
    // One separating zero byte, then the bytes 1, 0 and 2. The explicit length 4 keeps the zeros
    // in the string.
    EXPECT_EQ(message, text + std::string("\0\1\0\2", 4));

    // The text of such a message parses; the data after the zero byte is
    // not looked at.
    CXMLDocument received;
    EXPECT_TRUE(received.LoadFromText(message.data(), static_cast<int32_t>(message.size())).IsValid());

    // A count of zero or less gives the text alone, without the separating zero byte.
    for (int32_t iCount : {0, -5}) {
        record.iCount = iCount;
        ASSERT_TRUE(MakeXMLRecordMessage(record, message));
        EXPECT_EQ(message, text);
    }
    record.iCount = 3;
    record.pData = nullptr;
    // A null data pointer has the same effect, even with a positive count.
    ASSERT_TRUE(MakeXMLRecordMessage(record, message));
    EXPECT_EQ(message, text);
}

TEST(XMLElement, EmptyHandleDoesNothing)
{
    const CXMLElement empty;
    // Outputs differ on failure: names and URIs are emptied, while numbers and the attributes text
    // keep their old value.
    std::wstring name = L"x";
    EXPECT_FALSE(empty.GetName(name));
    EXPECT_EQ(name, L"");
    EXPECT_FALSE(empty.GetFirstChild().IsValid());
    EXPECT_FALSE(empty.GetNextSibling().IsValid());
    EXPECT_FALSE(empty.FindChild(L"a").IsValid());
    EXPECT_FALSE(empty.FindOrCreateChild(L"a", kURI, true).IsValid());
    EXPECT_FALSE(empty.AppendChild(L"a", kURI).IsValid());
    EXPECT_FALSE(empty.RemoveLastChild());
    EXPECT_EQ(empty.RemoveChildrenByName(L"a"), 0);
    EXPECT_FALSE(empty.ParseAttributesText(L"a='1'/>"));
    EXPECT_FALSE(empty.Merge(empty));
    std::wstring local = L"l", uri = L"u";
    EXPECT_FALSE(empty.GetLocalNameAndNamespace(local, uri));
    EXPECT_EQ(local + uri, L"");
    int32_t value = 7;
    EXPECT_FALSE(empty.GetTextInt(value));
    EXPECT_FALSE(empty.GetAttributeInt(L"a", value));
    EXPECT_EQ(value, 7);
    empty.SetText(L"x");
    empty.SetAttributeInt(L"a", nullptr, 1);
    std::wstring text = L"t";
    EXPECT_FALSE(empty.GetAttributesText(text));
    EXPECT_EQ(text, L"t");

    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"r", nullptr);
    // An empty handle as the source also fails and leaves the target unchanged.
    EXPECT_FALSE(root.AppendCopy(empty).IsValid());
    EXPECT_FALSE(root.Merge(empty));
    EXPECT_EQ(Text(document), L"<r/>");
}

TEST(XMLElement, NavigationFollowsPositionsAcrossRemovals)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"r", nullptr);
    EXPECT_FALSE(root.GetNextSibling().IsValid());
    for (const wchar_t* name : {L"a", L"b", L"a", L"c", L"a"})
        root.AppendChild(name, nullptr).SetText(name);
    // c stands at index 3, so its next sibling is the last a at index 4, and nothing follows that.
    EXPECT_FALSE(root.FindChild(L"c").GetNextSibling().GetNextSibling().IsValid());

    // The matches are at 0, 2 and 4, so b and c must move to positions 0 and 1.
    EXPECT_EQ(root.RemoveChildrenByName(L"a"), 3);
    EXPECT_TRUE(PositionsHold(root.GetNode()));
    std::wstring names;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::wstring name;
        child.GetName(name);
        names += name;
    }
    EXPECT_EQ(names, L"bc");
    // Two children are left, so the third call finds none and fails.
    EXPECT_TRUE(root.RemoveLastChild());
    EXPECT_TRUE(root.RemoveLastChild());
    EXPECT_FALSE(root.RemoveLastChild());

    // Names match exactly: letter case and prefix count.
    root.AppendChild(L"cvn:Text", kURI);
    EXPECT_FALSE(root.FindChild(L"cvn:text").IsValid());
    EXPECT_FALSE(root.FindChild(L"Text").IsValid());
    EXPECT_TRUE(root.FindChild(L"cvn:Text").IsValid());
    // The first call creates the child and the second finds it again, so the handles are equal.
    CXMLElement created = root.FindOrCreateChild(L"cvn:New", kURI, true);
    EXPECT_EQ(root.FindOrCreateChild(L"cvn:New", kURI, true), created);
    EXPECT_FALSE(root.FindOrCreateChild(L"cvn:Missing", kURI, false).IsValid());
}

TEST(XMLElement, NamespacesResolveUpTheAncestors)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", kURI);
    // The empty prefix stands for the default namespace.
    root.DeclareNamespace(L"", L"urn:default");
    CXMLElement child = root.AppendChild(L"cvn:Status", kURI);
    CXMLElement inner = child.AppendChild(L"other:Item", L"urn:other");
    CXMLElement bare = inner.AppendChild(L"Plain", nullptr);
    // No URI is given and no ancestor binds lost, so the prefix stays unresolved.
    inner.AppendChild(L"lost:Item", nullptr);

    std::wstring local, uri;
    EXPECT_TRUE(inner.GetLocalNameAndNamespace(local, uri));
    EXPECT_EQ(local + L"|" + uri, L"Item|urn:other");
    EXPECT_TRUE(bare.GetLocalNameAndNamespace(local, uri));
    // Plain has no prefix and takes the default namespace from the root, three levels up.
    EXPECT_EQ(local + L"|" + uri, L"Plain|urn:default");
    EXPECT_FALSE(inner.FindChild(L"lost:Item").GetLocalNameAndNamespace(local, uri));
    // The call fails but still fills in the local name, and it clears the URI left from the call
    // before.
    EXPECT_EQ(local + L"|" + uri, L"Item|");

    EXPECT_EQ(root.FindChildByNamespace(L"Status", kURI), child);
    EXPECT_FALSE(root.FindChildByNamespace(L"Status", L"urn:other").IsValid());
    EXPECT_EQ(child.FindChildByNamespace(L"Item", L"urn:other"), inner);
    EXPECT_FALSE(inner.FindChildByNamespace(L"Item", L"").IsValid());  // unresolved never matches

    // A declaration already in force is not repeated; a trailing ':' of the
    // prefix is ignored.
    child.DeclareNamespace(L"cvn:", kURI);
    child.DeclareNamespace(L"x", L"urn:x");
    std::wstring attributes;
    child.GetAttributesText(attributes);
    // The root already binds cvn to the same URI, so only x is written.
    EXPECT_EQ(attributes, L" xmlns:x=\"urn:x\"");

    std::map<std::wstring, std::wstring> own, all;
    inner.GetNamespaces(own, false);
    EXPECT_EQ(own, (std::map<std::wstring, std::wstring>{{L"other", L"urn:other"}}));
    inner.AppendChild(L"cvn:Deep", L"urn:override");
    // With true the ancestors are included, and the nearest declaration of a prefix wins: the cvn
    // of Deep hides that of the root.
    inner.FindChild(L"cvn:Deep").GetNamespaces(all, true);
    EXPECT_EQ(all, (std::map<std::wstring, std::wstring>{
                       {L"", L"urn:default"}, {L"cvn", L"urn:override"}, {L"other", L"urn:other"}, {L"x", L"urn:x"}}));
    std::map<std::wstring, std::wstring> documentWide;
    document.GetNamespaceDeclarations(documentWide);
    // The tree declares cvn on the root and on Deep; the map holds the value of Deep.
    EXPECT_EQ(documentWide, all);

    // Attributes by namespace: an attribute without prefix resolves through
    // "xmlns".
    inner.SetAttribute(L"other:Id", nullptr, L"1");
    inner.SetAttribute(L"Id", nullptr, L"2");
    std::wstring value;
    // Both attributes have the local name Id, so the URI alone tells them apart.
    EXPECT_TRUE(inner.GetAttributeByNamespace(L"Id", L"urn:other", value));
    EXPECT_EQ(value, L"1");
    EXPECT_TRUE(inner.GetAttributeByNamespace(L"Id", L"urn:default", value));
    EXPECT_EQ(value, L"2");
    EXPECT_FALSE(inner.GetAttributeByNamespace(L"Id", kURI, value));

    std::wstring withoutNamespaces;
    // With nothing after the colon this does not count as a namespace declaration, so it stays in
    // the text while xmlns:other is left out.
    inner.SetAttribute(L"xmlns:", nullptr, L"kept");
    inner.GetAttributesTextWithoutNamespaces(withoutNamespaces);
    EXPECT_EQ(withoutNamespaces, L" Id=\"2\" other:Id=\"1\" xmlns:=\"kept\"");
}

TEST(XMLElement, AttributesStayInUTF16Order)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"r", nullptr);
    // U+10000 is D800 DC00 in UTF-16, so it sorts below U+E000 and above
    // U+D7FF.
    for (const wchar_t* name : {L"\U00010000", L"\uE000", L"b", L"\uD7FF", L"B", L"a", L"b"})
        root.SetAttribute(name, nullptr, L"v");
    // b was set twice but appears once. By code point U+10000 would follow U+E000; its first
    // UTF-16 unit, D800, puts it before.
    std::wstring text;
    root.GetAttributesText(text);
    EXPECT_EQ(text, L" B=\"v\" a=\"v\" b=\"v\" \uD7FF=\"v\" \U00010000=\"v\" \uE000=\"v\"");
    // U+10FFFF is DBFF DFFF, so even the highest character sorts below U+E000.
    EXPECT_LT(CompareUTF16Order(L"\U0010FFFF", L"\uE000"), 0);
    EXPECT_LT(CompareUTF16Order(L"ab", L"abc"), 0);
    EXPECT_EQ(CompareUTF16Order(L"abc", L"abc"), 0);
    // Two separate surrogate values and the one character they encode have the same UTF-16 units
    // but are different strings, so they must not compare as equal.
    EXPECT_NE(CompareUTF16Order(std::wstring{wchar_t(0xD800), wchar_t(0xDC00)}, L"\U00010000"), 0);
}

TEST(XMLElement, TypedValuesConvertInTheCLocale)
{
    CXMLDocument document;
    CXMLElement e = document.CreateRootElement(L"r", nullptr);
    int32_t i = 5;
    EXPECT_TRUE(e.GetTextInt(i));
    EXPECT_EQ(i, 0);  // empty text converts to 0
    int32_t kept = 5;
    // A missing attribute is a failure and keeps the value, unlike empty text.
    EXPECT_FALSE(e.GetAttributeInt(L"missing", kept));
    EXPECT_EQ(kept, 5);

    e.SetTextDouble(0.1);
    std::wstring text;
    e.GetText(text);
    EXPECT_EQ(text, L"0.1");
    // Six significant digits are written, so this text would read back as 1234570.
    e.SetTextDouble(1234567.0);
    e.GetText(text);
    EXPECT_EQ(text, L"1.23457e+06");
    e.SetTextBool(false);
    e.GetText(text);
    EXPECT_EQ(text, L"False");
    e.SetTextInt64(-9000000000LL);
    int64_t i64 = 0;
    EXPECT_TRUE(e.GetTextInt64(i64));
    EXPECT_EQ(i64, -9000000000LL);

    struct SBoolCase {
        const wchar_t* text;
        bool expected;
    };
    // The true cases begin with Y, T, y or t. A leading blank is not skipped, and 1 is false.
    for (const SBoolCase& c : {SBoolCase{L"Yes", true}, {L"True", true}, {L"y", true}, {L"t", true},
                               {L"1", false}, {L"on", false}, {L"", false}, {L" True", false}}) {
        e.SetText(c.text);
        // Starting from the opposite value catches a getter that writes nothing.
        bool b = !c.expected;
        EXPECT_TRUE(e.GetTextBool(b));
        EXPECT_EQ(b, c.expected) << "text '" << std::string(c.text, c.text + wcslen(c.text)) << "'";
    }

    e.SetAttributeInt(L"cvn:I", kURI, -42);
    e.SetAttributeDouble(L"cvn:D", kURI, 2.5);
    e.SetAttributeBool(L"cvn:B", kURI, true);
    e.SetAttributeUTF8(L"cvn:U", kURI, "\xC3\xA9");
    e.SetAttributeUTF8String(L"cvn:S", kURI, std::string("x\0y", 3));
    e.SetAttribute(L"cvn:N", kURI, L" 12abc");
    e.SetAttribute(L"cvn:I", kURI, std::wstring(L"-43"));  // replaces
    double d = 0;
    bool b = false;
    std::string utf8;
    std::wstring wide;
    EXPECT_TRUE(e.GetAttributeInt(L"cvn:I", i));
    EXPECT_EQ(i, -43);
    EXPECT_TRUE(e.GetAttributeInt(L"cvn:N", i));
    // The leading blank is skipped, and the conversion stops at the letter a.
    EXPECT_EQ(i, 12);
    EXPECT_TRUE(e.GetAttributeDouble(L"cvn:D", d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(e.GetAttributeBool(L"cvn:B", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(e.GetAttributeUTF8(L"cvn:U", utf8));
    EXPECT_EQ(utf8, "\xC3\xA9");
    EXPECT_TRUE(e.GetAttribute(L"cvn:S", wide));
    EXPECT_EQ(wide, std::wstring(L"x\0y", 3));
    EXPECT_TRUE(e.GetAttributeInt(L"cvn:S", i));
    // The attribute exists, so the call succeeds, but x is no number and gives 0.
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(e.GetAttributeInt64(L"cvn:I", i64));
    EXPECT_EQ(i64, -43);
    e.SetTextUTF8("\xE2\x82\xAC");
    EXPECT_TRUE(e.GetTextUTF8(utf8));
    EXPECT_EQ(utf8, "\xE2\x82\xAC");
    e.SetTextDouble(std::nan(""));
    EXPECT_TRUE(e.GetTextDouble(d));
    // Attribute setters declare nothing.
    std::wstring attributes;
    e.GetAttributesText(attributes);
    EXPECT_EQ(attributes.find(L"xmlns"), std::wstring::npos);
}

TEST(XMLElement, ParseAttributesTextAddsWhatItReads)
{
    CXMLDocument document;
    CXMLElement e = document.CreateRootElement(L"r", nullptr);
    e.SetAttribute(L"b", nullptr, L"old");
    // The text ends before a closing >, so the result is false, yet a has been added. b keeps its
    // old value, as parsing does not overwrite an existing attribute.
    EXPECT_FALSE(e.ParseAttributesText(L" a='1' b=\"2\""));  // ran out
    // Blanks around the equals sign are accepted. a is already 1 from the call before, so x is
    // dropped.
    EXPECT_TRUE(e.ParseAttributesText(L"c = '3' a='x'/>"));
    EXPECT_FALSE(e.ParseAttributesText(L"d='4' e>"));  // malformed; d stays
    std::wstring text;
    e.GetAttributesText(text);
    EXPECT_EQ(text, L" a=\"1\" b=\"old\" c=\"3\" d=\"4\"");
}
