/*
 * Checks CLanguageTexts against small XML files that the fixture writes into a scratch folder.
 * Loading fills a language list and a table of texts; SetLanguage then picks the current entry by
 * name or id, and Translate looks a key up in that language first and in the default one next. Its
 * result tells where the text came from: 3 for the current language, 2 for the default, 1 for no
 * match. The last test uses no file and runs SyncLanguageList in both directions on an element
 * tree.
 */
#include "core/xml/LanguageTexts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/ScratchFolder.h"
#include "core/xml/XMLDocument.h"

namespace {

// The tests depend on the irregular parts: a byte order mark, an element other than lang within
// the list, the id de twice, de twice under OK, a blank after 1033 and a fr text without a fr
// language. List indexes skip the other element: 0 de, 1 ar, 2 en, 3 de again.
const char* const kTexts =
    "\xEF\xBB\xBF<Texts>\n"
    "  <Languages Default='en'>\n"
    "    <lang id='de' locales='0x407,2055' rtl='False'>Deutsch</lang>\n"
    "    <lang id='ar' locales='1025' rtl='True'>Arabic</lang>\n"
    "    <other id='xx'/>\n"
    "    <lang id='en' locales='1033 ,2057'>English</lang>\n"
    "    <lang id='de'>Deutsch (Schweiz)</lang>\n"
    "  </Languages>\n"
    "  <TextsList>\n"
    "    <CANCEL><en>Cancel</en><de>Abbrechen</de><fr>Annuler</fr></CANCEL>\n"
    "    <OK><en>OK</en><de>Gut</de><de>Okay</de></OK>\n"
    "    <ONLYAR><ar>\xD9\x86\xD8\xB9\xD9\x85</ar></ONLYAR>\n"
    "  </TextsList>\n"
    "</Texts>\n";

class LanguageTextsTest : public ::testing::Test {
protected:
    std::wstring Write(const std::string& content)
    {
        // Each call uses the same name, so a second Write in a test replaces the file of the
        // first.
        const std::wstring path = m_folder.Path(L"texts.xml");
        // The path is narrowed character by character, which holds only for ASCII paths. The
        // temporary stream closes at the end of this statement, so the file is complete before its
        // path is returned.
        std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << content;
        return path;
    }

    CScratchFolder m_folder;
};

} // namespace

TEST_F(LanguageTextsTest, TranslatesFromTheCurrentThenTheDefaultLanguage)
{
    CLanguageTexts texts;
    ASSERT_TRUE(texts.Load(Write(kTexts)));
    EXPECT_EQ(texts.GetLanguages().size(), 4u);
    EXPECT_EQ(texts.m_iCurrent, 0);  // the first language of the file
    EXPECT_EQ(texts.GetDefaultLanguage(), L"en");

    std::wstring text = L"Cancel";
    EXPECT_EQ(texts.Translate(L"CANCEL", text), 3);
    EXPECT_EQ(text, L"Abbrechen");
    EXPECT_EQ(texts.Translate(L"OK", text), 3);
    EXPECT_EQ(text, L"Okay");  // a later duplicate replaces an earlier one

    texts.SetLanguage(L"Arabic");
    EXPECT_EQ(texts.m_iCurrent, 1);
    EXPECT_TRUE(texts.IsRightToLeft());
    text = L"Cancel";
    // CANCEL has no ar text, so the en text is used.
    EXPECT_EQ(texts.Translate(L"CANCEL", text), 2);
    EXPECT_EQ(text, L"Cancel");
    EXPECT_EQ(texts.Translate(L"ONLYAR", text), 3);
    EXPECT_EQ(text, L"\u0646\u0639\u0645");
    text = L"Missing";
    EXPECT_EQ(texts.Translate(L"NOKEY", text), 1);
    EXPECT_EQ(text, L"Missing");

    // Two languages with one id share the same texts.
    texts.SetLanguage(L"Deutsch (Schweiz)");
    EXPECT_EQ(texts.m_iCurrent, 3);
    EXPECT_EQ(texts.Translate(L"CANCEL", text), 3);
    EXPECT_EQ(text, L"Abbrechen");
    texts.SetLanguage(L"de");
    // An id shared by two entries selects the first of them.
    EXPECT_EQ(texts.m_iCurrent, 0);
    EXPECT_FALSE(texts.IsRightToLeft());

    // Neither an id nor a name: back to the English texts everywhere.
    texts.SetLanguage(L"fr");
    // The file has a fr text for CANCEL, but fr is not in the language list. Without a current
    // language Translate does not fall back to en either: it returns 1 and leaves the text alone.
    EXPECT_EQ(texts.m_iCurrent, -1);
    EXPECT_FALSE(texts.IsRightToLeft());
    text = L"Cancel";
    EXPECT_EQ(texts.Translate(L"CANCEL", text), 1);
    EXPECT_EQ(text, L"Cancel");

    std::wstring id = L"x", name = L"y";
    EXPECT_TRUE(texts.GetLanguage(2, id, name));
    EXPECT_EQ(id + L"|" + name, L"en|English");
    // Valid indexes are 0 to 3. A failed call empties both strings instead of keeping the old
    // values.
    EXPECT_FALSE(texts.GetLanguage(4, id, name));
    EXPECT_EQ(id + name, L"");
    EXPECT_FALSE(texts.GetLanguage(-1, id, name));
}

TEST_F(LanguageTextsTest, LocaleListsTakeHexAndDecimalPiecesWithoutBlanks)
{
    CLanguageTexts texts;
    ASSERT_TRUE(texts.Load(Write(kTexts)));
    EXPECT_EQ(texts.FindLanguageByLocale(0x407), 0);
    EXPECT_EQ(texts.FindLanguageByLocale(2055), 0);
    EXPECT_EQ(texts.FindLanguageByLocale(1025), 1);
    EXPECT_EQ(texts.FindLanguageByLocale(2057), 2);
    EXPECT_EQ(texts.FindLanguageByLocale(1033), -1);  // "1033 ": a blank after the number
    // 0x407 is 1031, so a decimal 407 matches nothing.
    EXPECT_EQ(texts.FindLanguageByLocale(407), -1);
    // Entry 3 has no locales attribute, which must not count as locale 0.
    EXPECT_EQ(texts.FindLanguageByLocale(0), -1);
    EXPECT_EQ(texts.FindLanguageByLocale(-1), -1);
}

TEST_F(LanguageTextsTest, PartialAndMissingFiles)
{
    CLanguageTexts texts;
    EXPECT_FALSE(texts.Load(m_folder.Path(L"none.xml")));
    EXPECT_FALSE(texts.IsRightToLeft());
    std::wstring text = L"Cancel";
    EXPECT_EQ(texts.Translate(L"CANCEL", text), 1);

    // Without TextsList the list is read, but no language becomes current.
    EXPECT_FALSE(texts.Load(Write("<T><Languages><lang id='a' rtl='yes'>A</lang></Languages></T>")));
    EXPECT_EQ(texts.GetLanguages().size(), 1u);
    EXPECT_EQ(texts.m_iCurrent, -1);
    EXPECT_EQ(texts.GetDefaultLanguage(), L"");

    // Without a default, a key the current language lacks is not found even
    // when another language has it.
    CLanguageTexts noDefault;
    ASSERT_TRUE(noDefault.Load(Write("<T><Languages><lang id='a'>A</lang><lang id='b'>B</lang></Languages>"
                                     "<TextsList><K><b>bee</b></K></TextsList></T>")));
    // K has a text for b alone, while a is current.
    EXPECT_EQ(noDefault.Translate(L"K", text), 1);
    EXPECT_EQ(text, L"Cancel");

    // A file that does not parse changes nothing.
    EXPECT_FALSE(noDefault.Load(Write("<T><Languages>")));
    EXPECT_EQ(noDefault.GetLanguages().size(), 2u);
}

TEST_F(LanguageTextsTest, SyncLanguageListWritesWhatItReads)
{
    std::vector<SLanguage> list = {{L"he", L"\u05E2\u05D1\u05E8\u05D9\u05EA", L"1037", true}, {L"en", L"English", L"", false}};
    CXMLDocument document;
    CXMLElement parent = document.CreateRootElement(L"Languages", nullptr);
    parent.AppendChild(L"lang", nullptr).SetText(L"old");
    parent.AppendChild(L"keep", nullptr);
    const CLanguageTexts texts;
    // The bool gives the direction: true writes the list into parent, false reads parent into the
    // list.
    texts.SyncLanguageList(L"lang", nullptr, parent, true, list);
    std::wstring written;
    document.ToText(written);
    // Writing removes the old lang child, leaves keep where it is and appends the new entries
    // after it. An empty locales is still written as an attribute.
    EXPECT_EQ(written, L"<Languages><keep/><lang id=\"he\" locales=\"1037\" rtl=\"True\">\u05E2\u05D1\u05E8\u05D9\u05EA</lang>"
                       L"<lang id=\"en\" locales=\"\" rtl=\"False\">English</lang></Languages>");
    std::vector<SLanguage> read = {{L"stale", L"", L"", false}};
    texts.SyncLanguageList(L"lang", nullptr, parent, false, read);
    // The stale entry is gone: reading replaces the list instead of adding to it.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].id + read[0].name + read[0].locales, L"he\u05E2\u05D1\u05E8\u05D9\u05EA1037");
    EXPECT_TRUE(read[0].rtl);
    EXPECT_FALSE(read[1].rtl);
}
