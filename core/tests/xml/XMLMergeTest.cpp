#include <gtest/gtest.h>

#include <string>

#include "core/tests/CoreTestSupport.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLNode.h"

namespace {

CXMLDocument Parsed(const wchar_t* wszText)
{
    CXMLDocument document;
    EXPECT_TRUE(document.LoadFromTextW(wszText).IsValid()) << "does not parse";
    return document;
}

bool PositionsAndOwnersHold(const CXMLNode* pNode)
{
    for (size_t i = 0; i < pNode->children.size(); ++i) {
        const CXMLNode* pChild = pNode->children[i];
        if (pChild->position != i || pChild->pParent != pNode || pChild->pDocument != pNode->pDocument ||
            !PositionsAndOwnersHold(pChild))
            return false;
    }
    return true;
}

} // namespace

TEST(XMLMerge, FollowsTheCursorRule)
{
    struct SCase {
        const wchar_t* target;
        const wchar_t* source;
        const wchar_t* merged;
    };
    const SCase cases[] = {
        // Attributes and text of the source replace the target's, an empty
        // text too.
        {L"<t a='1' b='2'>old</t>", L"<s b='3' c='4'/>", L"<t a=\"1\" b=\"3\" c=\"4\"/>"},
        // Pairwise in order.
        {L"<t><x n='1'/><x n='2'/></t>", L"<s><x m='a'/><x m='b'/></s>",
         L"<t><x m=\"a\" n=\"1\"/><x m=\"b\" n=\"2\"/></t>"},
        // After y is appended the search restarts at 0: both x go into the
        // first x, the second stays, one y is appended.
        {L"<t><x n='1'/><x n='2'/></t>", L"<s><x m='a'/><y/><x m='b'/></s>",
         L"<t><x m=\"b\" n=\"1\"/><x n=\"2\"/><y/></t>"},
        // The search wraps around to the start of the original children.
        {L"<t><x n='1'/><y/></t>", L"<s><y v='1'/><x m='a'/></s>", L"<t><x m=\"a\" n=\"1\"/><y v=\"1\"/></t>"},
        // Appended children are never matched.
        {L"<t/>", L"<s><x m='a'/><x m='b'/></s>", L"<t><x m=\"a\"/><x m=\"b\"/></t>"},
        // erase_children replaces the children and leaves no option behind.
        {L"<t a='1'><x n='1'/><z/></t>", L"<s __merge_options='erase_children'><x m='a'/>txt</s>",
         L"<t a=\"1\"><x m=\"a\"/>txt</t>"},
        // Any other option value only goes away.
        {L"<t><x/></t>", L"<s __merge_options='keep'><y/></s>", L"<t><x/><y/></t>"},
        {L"<t __merge_options='erase_children'><x/></t>", L"<s/>", L"<t/>"},
        // Deeper levels follow the same rules.
        {L"<t><x><a n='1'/><b/></x></t>", L"<s><x __merge_options='erase_children'><c/></x></s>",
         L"<t><x><c/></x></t>"},
    };
    for (const SCase& c : cases) {
        CXMLDocument target = Parsed(c.target);
        const CXMLDocument source = Parsed(c.source);
        EXPECT_TRUE(target.GetRootElement().Merge(source.GetRootElement()));
        EXPECT_EQ(Text(target), c.merged) << "case " << (&c - cases);
        EXPECT_TRUE(PositionsAndOwnersHold(target.GetRootElement().GetNode()));
    }
}

TEST(XMLMerge, SourceInsideOrAroundTheTargetIsTakenAsItWas)
{
    CXMLDocument document = Parsed(L"<r a='1'><x><y/></x>t</r>");
    CXMLElement root = document.GetRootElement();
    CXMLElement x = root.FindChild(L"x");
    EXPECT_TRUE(x.Merge(root));  // the source holds the target
    EXPECT_EQ(Text(document), L"<r a=\"1\"><x a=\"1\"><y/><x><y/></x>t</x>t</r>");

    document = Parsed(L"<r __merge_options='erase_children'><x v='1'/></r>");
    root = document.GetRootElement();
    EXPECT_TRUE(root.Merge(root.FindChild(L"x")));  // the target holds the source
    EXPECT_EQ(Text(document), L"<r v=\"1\"/>");

    document = Parsed(L"<r __merge_options='erase_children'><x/></r>");
    root = document.GetRootElement();
    EXPECT_TRUE(root.Merge(root));
    EXPECT_EQ(Text(document), L"<r><x/></r>");
    EXPECT_TRUE(PositionsAndOwnersHold(root.GetNode()));
}

TEST(XMLCopy, AppendCopyTakesTheWholeSubtreeIntoTheTargetDocument)
{
    const CXMLDocument source = Parsed(L"<cvn:M xmlns:cvn='u'><cvn:A k='&lt;'>t<cvn:B/></cvn:A></cvn:M>");
    CXMLDocument target;
    CXMLElement root = target.CreateRootElement(L"cvn:Log", L"u");
    CXMLElement copy = root.AppendCopy(source.GetRootElement().GetFirstChild());
    ASSERT_TRUE(copy.IsValid());
    EXPECT_EQ(Text(target), L"<cvn:Log xmlns:cvn=\"u\"><cvn:A k=\"&lt;\"><cvn:B/>t</cvn:A></cvn:Log>");
    EXPECT_TRUE(PositionsAndOwnersHold(root.GetNode()));
    EXPECT_EQ(copy.GetNode()->pDocument, target.GetBody());

    // Copying an element into itself copies it as it was.
    CXMLElement self = copy.AppendCopy(copy);
    EXPECT_TRUE(self.IsValid());
    EXPECT_EQ(Text(target),
              L"<cvn:Log xmlns:cvn=\"u\"><cvn:A k=\"&lt;\"><cvn:B/><cvn:A k=\"&lt;\"><cvn:B/>t</cvn:A>t</cvn:A></cvn:Log>");
    EXPECT_TRUE(PositionsAndOwnersHold(root.GetNode()));
}
