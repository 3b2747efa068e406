/*
 * Checks the text form of XML documents in both directions: what the writer produces, how
 * characters are escaped and references decoded, and what the parser accepts or refuses. Trees are
 * compared through their written text, so a parser case states its expectation as the text that
 * writing the parsed document gives. Fixed tables pin single rules, then samples cut at each byte
 * and very long inputs probe the failure paths. Last, random trees from CTreeMaker are written,
 * parsed and written again, once as wide text and once as UTF-8, and must give the same text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLEscape.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLTextParser.h"
#include "core/xml/XMLTextWriter.h"

namespace {

// The text form of what the wide text parses to, or "(fail)".
std::wstring Reparsed(const std::wstring& text)
{
    // The text is handed over without its length, so a raw NUL would end it early. Written text
    // can make the trip because the writer turns a NUL into &null;.
    CXMLDocument document;
    if (!document.LoadFromTextW(text.c_str()).IsValid())
        return L"(fail)";
    return Text(document);
}

// Makes wide text printable in failure messages, and gives the round trip test a second conversion
// to hold ToUTF8Text against.
std::string Narrow(const std::wstring& text)
{
    return MakeUTF8String(text);
}

} // namespace

TEST(XMLTextWriter, OneLineAttributesInKeyOrderTextAfterChildren)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", kURI);
    // The namespace declaration exists since CreateRootElement, yet cvn:Text is written ahead of
    // it: the order comes from the keys, not from the time of setting.
    root.SetAttribute(L"cvn:Text", kURI, L"a<b");
    EXPECT_EQ(Text(document), L"<cvn:Message cvn:Text=\"a&lt;b\" xmlns:cvn=\"urn:corvane:cvn\"/>");

    document.SetWriteDeclaration(true);
    root.SetText(L"it's \"q\" & <x> \x01\t\n\U0001F600");
    root.AppendChild(L"cvn:Child", kURI);
    // The explicit length 4 makes the NUL part of the value. Setting the name again replaces
    // "a<b", so the expected text holds cvn:Text once.
    root.SetAttribute(L"cvn:Text", kURI, std::wstring(L"nul\0", 4));
    const std::wstring expected =
        L"<?xml version='1.0' encoding='UTF-8'?><cvn:Message cvn:Text=\"nul&null;\" xmlns:cvn=\"urn:corvane:cvn\">"
        L"<cvn:Child/>it&apos;s &quot;q&quot; &amp; &lt;x&gt; \x01\t\n\U0001F600</cvn:Message>";
    EXPECT_EQ(Text(document), expected);
    // The length counts UTF-16 units: the last character counts two.
    EXPECT_EQ(XMLTextLength(document.GetBody()), static_cast<int32_t>(expected.size()) + 1);
    EXPECT_EQ(XMLTextLength(CXMLDocument().GetBody()), 0);

    std::string utf8;
    document.ToUTF8Text(utf8);
    EXPECT_EQ(utf8, MakeUTF8String(expected));
    // The 21 bytes are one line feed, six bytes for the last character and fourteen for the end
    // tag. U+1F600 leaves as its surrogate pair D83D DE00, three bytes each, and not as one
    // four-byte sequence.
    EXPECT_EQ(utf8.substr(utf8.size() - 21), "\n\xED\xA0\xBD\xED\xB8\x80</cvn:Message>");

    // Values that are no code point are left out, as WideToUTF8 does.
    CXMLDocument odd;
    // 0x110000 lies one past the last code point 0x10FFFF and vanishes, as does -1. U+FFFF is
    // within the range and stays as three bytes.
    odd.CreateRootElement(L"a", nullptr).SetText(std::wstring{L'x', wchar_t(0x110000), wchar_t(-1), L'\uFFFF'});
    odd.ToUTF8Text(utf8);
    EXPECT_EQ(utf8, "<a>x\xEF\xBF\xBF</a>");

    char buffer[16];
    // A buffer that is too small gets a cut text that is still terminated: 15 bytes and the NUL
    // fill the 16. The result counts the bytes without the NUL.
    EXPECT_EQ(document.ToUTF8Buffer(buffer, sizeof(buffer)), 15);
    EXPECT_STREQ(buffer, "<?xml version='");
    // An empty document must still write the terminator, or the buffer would keep the text of the
    // call before.
    EXPECT_EQ(CXMLDocument().ToUTF8Buffer(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(XMLTextWriter, HelpersWriteAttributesAsTheWriterDoes)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:R", kURI);
    root.SetAttribute(L"a", nullptr, L"\"");
    root.SetAttribute(L"cvn:B", nullptr, L"1");
    std::wstring text;
    // Unlike the plain key order of the writer, this helper puts the declaration of the element's
    // own prefix first. The other attributes follow in key order, with the same escaping.
    AppendXMLAttributesTextOwnPrefixFirst(root.GetNode(), text);
    EXPECT_EQ(text, L" xmlns:cvn=\"urn:corvane:cvn\" a=\"&quot;\" cvn:B=\"1\"");
    // AppendChild returns the new child, so y goes below x while z is a sibling of x. The count of
    // 4 includes the root itself.
    root.AppendChild(L"x", nullptr).AppendChild(L"y", nullptr);
    root.AppendChild(L"z", nullptr);
    EXPECT_EQ(XMLSubtreeElementCount(root.GetNode()), 4u);
}

TEST(XMLEscape, SixEntitiesOutReferencesIn)
{
    // The length 8 keeps the NUL and the z behind it; without it the constructor would stop at the
    // NUL and the sixth entity would go untested.
    std::wstring text(L"a\"&'<>\0z", 8);
    XMLEscapeInPlace(text);
    EXPECT_EQ(text, L"a&quot;&amp;&apos;&lt;&gt;&null;z");
    XMLUnescapeInPlace(text);
    EXPECT_EQ(text, std::wstring(L"a\"&'<>\0z", 8));
    // Bytes from 0x80 on must pass unchanged, or escaping would break the two-byte sequence of the
    // last character.
    std::string bytes("x<\xC3\xA9", 4);
    XMLEscapeBytesInPlace(bytes);
    EXPECT_EQ(bytes, "x&lt;\xC3\xA9");

    struct SCase {
        const wchar_t* in;
        // Held as a string with its own length because several results consist of a single NUL,
        // which a plain pointer would show as empty text.
        std::wstring out;
    };
    const SCase cases[] = {
        {L"&#65;&#x41;&#X41;", L"AAA"},
        {L"&#x1F600;&#128512;", L"\U0001F600\U0001F600"},
        {L"&#x11F600;", L"\uF600"},           // no code point: the low 16 bits only
        {L"&#xG1;", L"\uFFFF"},               // not a hex digit
        {L"&#x;", std::wstring(1, L'\0')},
        {L"&#;", std::wstring(1, L'\0')},
        {L"&# +66;", L"B"},                   // blanks and a sign, as wcstoul takes them
        {L"&#65x;", L"A"},                    // reading stops at the first non-digit
        {L"&#-1;", L"\uFFFF"},
        {L"&#99999999999;", L"\uFFFF"},       // beyond 32 bits
        {L"&#65 and more;", L"A"},            // the reference runs to the first ';'
        {L"&#65", L"&#65"},                   // no ';' after it
        {L"&nbsp; &amp &;", L"&nbsp; &amp &;"},
        {L"&&lt;", L"&<"},
        {L"&null;", std::wstring(1, L'\0')},
    };
    for (const SCase& c : cases) {
        std::wstring decoded = c.in;
        XMLUnescapeInPlace(decoded);
        EXPECT_EQ(decoded, c.out) << Narrow(c.in);
    }
    // Both references name 0x141. The byte form keeps only the low 8 bits, 0x41, so each becomes
    // "A", where the wide form cuts at 16 bits.
    std::string narrow = "&#x141;&#321;&lt;&bogus;";
    XMLUnescapeBytesInPlace(narrow);
    EXPECT_EQ(narrow, "AA<&bogus;");
}

TEST(XMLTextParser, AcceptsTheSubsetAndRefusesTheRest)
{
    struct SCase {
        const wchar_t* in;
        const wchar_t* out;  // the written form, or "(fail)"
    };
    // Each run of text loses its leading white space but keeps the trailing one, and the runs are
    // joined behind the children: " x " and " y " around <b/> give "x y ". Of two attributes with
    // one name the first stays. An instruction with any name, at any place in the table, switches
    // the declaration on, and its own content is not written back.
    const SCase cases[] = {
        {L" \r\n\t<a/> \n", L"<a/>"},
        {L"<a> x <b/> y </a>", L"<a><b/>x y </a>"},
        {L"<a b='say \"hi\"' c=\"it's\"/>", L"<a b=\"say &quot;hi&quot;\" c=\"it&apos;s\"/>"},
        {L"<a b='1' b='2'/>", L"<a b=\"1\"/>"},
        {L"<a b\t=\n'1'c='2'/>", L"<a b=\"1\" c=\"2\"/>"},
        {L"<a>&#65;&#x41;&bogus;&null;</a>", L"<a>AA&amp;bogus;&null;</a>"},
        {L"<?xml version='1.0'?><a/>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {L"<a><?pi x='1'?></a><?end a=''?>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {L"<a></a>", L"<a/>"},
        {L"<a>\x01<b/></a>", L"<a><b/>\x01</a>"},
        {L"<ns:a xmlns:ns='u'><ns:b/></ns:a>", L"<ns:a xmlns:ns=\"u\"><ns:b/></ns:a>"},
        {L"<a b=''/>", L"<a b=\"\"/>"},
        {L"<a/><b/>", L"(fail)"},              // a second root
        {L"x<a/>", L"(fail)"},
        {L"<a/>x", L"(fail)"},
        {L"<a></a >", L"(fail)"},              // blank before '>' of an end tag
        {L"<a></A>", L"(fail)"},
        {L"<a><b></a></b>", L"(fail)"},
        {L"<a>", L"(fail)"},
        {L"<a>text", L"(fail)"},
        {L"</a>", L"(fail)"},
        {L"<a b/>", L"(fail)"},                // a name without '=' and value
        {L"<a b='1/>", L"(fail)"},
        {L"<a b=1/>", L"(fail)"},
        {L"<a / >", L"(fail)"},
        {L"<a><!-- c --></a>", L"(fail)"},
        {L"<!DOCTYPE a><a/>", L"(fail)"},
        {L"<a><![CDATA[x]]></a>", L"(fail)"},
        {L"<?xml?><a/>", L"(fail)"},           // the name takes the '?'
        {L"<? ?><a/>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {L"<a><", L"(fail)"},
        {L"<>", L"(fail)"},
        {L"</>", L"(fail)"},
        {L"", L"(fail)"},
        {L"   ", L"(fail)"},
        {L"<a x='&#60;'/>", L"<a x=\"&lt;\"/>"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Reparsed(c.in), c.out) << Narrow(c.in);
}

TEST(XMLTextParser, FailureKeepsTheOldTreeButNotTheDeclarationSwitch)
{
    CXMLDocument document;
    document.LoadFromTextW(L"<old/>");
    CXMLElement oldRoot = document.GetRootElement();
    // The declaration is read before the unclosed element is met, so its effect on the switch
    // outlasts the failed load while the new tree is dropped.
    EXPECT_FALSE(document.LoadFromTextW(L"<?xml version='1.0'?><new>").IsValid());
    EXPECT_EQ(document.GetRootElement(), oldRoot);
    EXPECT_TRUE(document.GetWriteDeclaration());
    EXPECT_EQ(Text(document), L"<?xml version='1.0' encoding='UTF-8'?><old/>");
    // Switched off first, so the check after the next load holds only if that failing load itself
    // switches it on.
    document.SetWriteDeclaration(false);
    EXPECT_FALSE(document.LoadFromTextW(L"<?xml?><new/>").IsValid());
    EXPECT_TRUE(document.GetWriteDeclaration());  // its attribute list was read
    EXPECT_FALSE(document.LoadFromTextW(nullptr).IsValid());
    // A missing text with a length and a negative length count as failures like any other and
    // leave the old root in place.
    EXPECT_FALSE(document.LoadFromText(nullptr, 3).IsValid());
    EXPECT_FALSE(document.LoadFromText("<a/>", -1).IsValid());
    EXPECT_EQ(document.GetRootElement(), oldRoot);
}

TEST(XMLTextParser, Utf8TextEndsAtItsFirstNulAndMustBeValidBeforeIt)
{
    CXMLDocument document;
    // The document takes 9 bytes, then comes the NUL. FF and FE can occur in no UTF-8 text, so the
    // load succeeds only because nothing behind the NUL is examined.
    const std::string withData("<a>\xC3\xA9</a>\0\xFF\xFE<b>", 15);
    ASSERT_TRUE(document.LoadFromText(withData.data(), static_cast<int32_t>(withData.size())).IsValid());
    EXPECT_EQ(Text(document), L"<a>\u00E9</a>");
    // The three are a byte that is never valid, a lead byte without its continuation behind a
    // complete root, and a sequence one byte short before the quote. The second shows that the
    // bytes after the root are checked too.
    for (const std::string& bad : {std::string("<a>\xFF</a>"), std::string("<a/>\xC3\x28"), std::string("<a x='\xE2\x82'/>")}) {
        EXPECT_FALSE(document.LoadFromText(bad.data(), static_cast<int32_t>(bad.size())).IsValid()) << bad;
    }
    // A surrogate pair in two three-byte sequences and a four-byte sequence
    // both give the code point.
    const std::string astral = "<a>\xED\xA0\xBD\xED\xB8\x80\xF0\x9F\x98\x80</a>";
    ASSERT_TRUE(document.LoadFromText(astral.data(), static_cast<int32_t>(astral.size())).IsValid());
    EXPECT_EQ(Text(document), L"<a>\U0001F600\U0001F600</a>");
}

// Every text cut short at any byte either fails or (where the cut only
// drops trailing white space) gives the same document; none crashes.
TEST(XMLTextParser, TextsCutAtEveryByteFailCleanly)
{
    // Both samples end in two white space characters, so a few of the cuts leave a complete
    // document and the success branch below is reached.
    const std::string samples[] = {
        "<?xml version='1.0' encoding='UTF-8'?>\n<cvn:Message xmlns:cvn=\"urn:corvane:cvn\" cvn:Id='7'>"
        "<cvn:Item a=\"&lt;&#65;&#x42;\"/>text &amp; more<cvn:Empty></cvn:Empty>\xC3\xA9\xE2\x82\xAC"
        "</cvn:Message>\r\n",
        "<a b='\"' c=\"'\"><b><c/><?pi x=''?></b>x</a>  ",
    };
    for (const std::string& sample : samples) {
        CXMLDocument whole;
        ASSERT_TRUE(whole.LoadFromText(sample.data(), static_cast<int32_t>(sample.size())).IsValid());
        const std::wstring expected = Text(whole);
        // Index just past the '>' that closes the root. A shorter cut lacks part of that end tag
        // and must fail; from here on only white space is missing.
        const size_t lastClose = sample.rfind('>') + 1;
        for (size_t cut = 0; cut < sample.size(); ++cut) {
            CXMLDocument document;
            // The bytes behind the cut are still in memory, so a parser that read past the given
            // length would find the rest of the document and wrongly succeed.
            const bool bParsed = document.LoadFromText(sample.data(), static_cast<int32_t>(cut)).IsValid();
            EXPECT_EQ(bParsed, cut >= lastClose) << "cut at " << cut;
            if (bParsed) {
                EXPECT_EQ(Text(document), expected);
            }
        }
    }
}

TEST(XMLTextParser, HostileTextsFailOrStayBounded)
{
    const std::wstring unclosed = std::wstring(10000, L'<') + L"a";
    // Names count down from n50000 to n1 while values count up from 0, so n1 ends up with 49999,
    // the value looked up at the end of the test.
    std::wstring manyAttributes = L"<a";
    for (int i = 0; i < 50000; ++i)
        manyAttributes += L" n" + std::to_wstring(50000 - i) + L"='" + std::to_wstring(i) + L"'";
    std::wstring sameAttribute = L"<a";
    for (int i = 0; i < 50000; ++i)
        sameAttribute += L" n='" + std::to_wstring(i) + L"'";
    std::wstring openTags;
    for (int i = 0; i < 20000; ++i)
        openTags += L"<a>";
    // In none of these is the root closed, so each has to fail. In the long runs of '&' no ';'
    // ever follows, so a decoder that searched to the end of the text from each one would need
    // time growing with the square of the length.
    const std::wstring hostile[] = {
        unclosed,
        openTags,
        L"<a>" + std::wstring(100000, L'&') + L"</a",
        L"<a x='" + std::wstring(100000, L'&') + L"#",
        manyAttributes,
        sameAttribute,
        L"<a>" + [] { std::wstring s; for (int i = 0; i < 200000; ++i) s += L"&#"; return s; }() + L"</a",
    };
    for (const std::wstring& text : hostile) {
        CXMLDocument document;
        EXPECT_FALSE(document.LoadFromTextW(text.c_str()).IsValid());
    }

    CXMLDocument document;
    // However many digits a reference has, it yields one character; a number beyond 32 bits
    // becomes U+FFFF.
    ASSERT_TRUE(document.LoadFromTextW((L"<a>&#" + std::wstring(100000, L'9') + L";</a>").c_str()).IsValid());
    EXPECT_EQ(Text(document), L"<a>\uFFFF</a>");
    // With the tag closed the same attribute lists must parse. The failures above therefore came
    // from the missing end and not from a limit on the number of attributes.
    ASSERT_TRUE(document.LoadFromTextW((manyAttributes + L"/>").c_str()).IsValid());
    EXPECT_EQ(document.GetRootElement().GetNode()->attributes.size(), 50000u);
    std::wstring value;
    EXPECT_TRUE(document.GetRootElement().GetAttribute(L"n1", value));
    EXPECT_EQ(value, L"49999");
    ASSERT_TRUE(document.LoadFromTextW((sameAttribute + L"/>").c_str()).IsValid());
    EXPECT_EQ(Text(document), L"<a n=\"0\"/>");
}

// A random tree over the characters that matter to the text form.
class CTreeMaker {
public:
    // The seed fixes the sequence of picks, so within one build the seed printed by a failed check
    // brings back the same tree.
    explicit CTreeMaker(uint32_t seed) : m_random(seed) {}

    // Fills the element and recurses into its new children. The root is depth 0 and elements at
    // depth 5 get no children, which together with at most three children each keeps the tree
    // finite and small.
    void Fill(CXMLElement element, int depth)
    {
        const int attributes = Pick(4);
        for (int i = 0; i < attributes; ++i)
            element.SetAttribute(Name().c_str(), nullptr, Value());
        const int children = depth < 5 ? Pick(4) : 0;
        for (int i = 0; i < children; ++i)
            Fill(element.AppendChild(Name().c_str(), nullptr), depth + 1);
        if (Pick(2) == 0) {
            std::wstring text = Value();
            // The parser drops white space at the start of a text, so text that began with it
            // could not come back the same. Only the start needs trimming, since trailing white
            // space and white space in attribute values are kept.
            while (!text.empty() && (text[0] == L' ' || text[0] == L'\t' || text[0] == L'\r' || text[0] == L'\n'))
                text.erase(0, 1);
            element.SetText(text);
        }
    }

    std::wstring Name()
    {
        // The nine characters are those that may begin a name here; the ones added below also
        // include ':', '-', '.' and a digit. The picks stop short of the terminators, so a name
        // never contains a NUL.
        static const wchar_t kFirst[] = L"abcXYZ_\u00E9\u4E2D";
        std::wstring name(1, kFirst[Pick(9)]);
        const int length = Pick(5);
        for (int i = 0; i < length; ++i)
            name += L"abc:-.9\u00E9"[Pick(8)];
        return name;
    }

    std::wstring Value()
    {
        // Besides the characters that need escaping, the set holds '#', 'x', '0' and ';', so a
        // value can by chance spell a reference such as "&#x0;". It must come back as those five
        // characters, which works only if the '&' is escaped on writing.
        static const wchar_t kChars[] = L"a \t\r\n&<>\"';#x0\u00E9\u20AC\uFFFD\U0001F600\x01";
        std::wstring value;
        const int length = Pick(8);
        for (int i = 0; i < length; ++i)
            value += kChars[Pick(static_cast<int>(sizeof(kChars) / sizeof(wchar_t)))];  // NUL included
        return value;
    }

private:
    // Gives 0 to count - 1; count must be above zero because it is the divisor.
    int Pick(int count) { return static_cast<int>(m_random() % static_cast<uint32_t>(count)); }

    std::mt19937 m_random;
};

TEST(XMLTextParser, WriteParseWriteGivesTheSameText)
{
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        CTreeMaker maker(seed);
        CXMLDocument document;
        // Seeds divisible by 3 write the declaration and odd seeds give the root a namespace, so
        // each combination of the two occurs within any six seeds in a row.
        document.SetWriteDeclaration(seed % 3 == 0);
        maker.Fill(document.CreateRootElement(maker.Name().c_str(), seed % 2 ? kURI : nullptr), 0);
        const std::wstring written = Text(document);
        ASSERT_EQ(Reparsed(written), written) << "seed " << seed;
        // Through UTF-8 as messages travel.
        std::string utf8;
        document.ToUTF8Text(utf8);
        ASSERT_EQ(utf8, Narrow(written)) << "seed " << seed;  // written straight, as WideToUTF8 converts
        CXMLDocument received;
        ASSERT_TRUE(received.LoadFromText(utf8.data(), static_cast<int32_t>(utf8.size())).IsValid());
        ASSERT_EQ(Text(received), written) << "seed " << seed;
    }
}
