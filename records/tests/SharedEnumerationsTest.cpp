/*
 * Checks the shared name tables as plain data and through SerializeEnumChild, the path by which a
 * record writes and reads them. kTables gathers the tables so that the first two tests can loop
 * over them; codecs and application types then get tests of their own, for a code with two names
 * and a value with none. Each XML case builds its own document, so no element carries over to the
 * next. The codec expectations are spelled out by hand, so a change to the first row of a code has
 * to be made here too.
 */
#include "records/xml/SharedEnumerations.h"

#include <gtest/gtest.h>

#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/console/AccessLevel.h"
#include "records/console/DevicePermission.h"
#include "records/device/SignalState.h"

namespace {

// Carries the row count beside the pointer, because the array size is lost once a table is held as
// a pointer. The label only serves failure messages.
struct STable {
    const char* label;
    const SEnumNameRow* pRows;
    int32_t nRows;
};

// A table that is not listed here is passed over by both looping tests.
const STable kTables[] = {
    {"codec", g_aCodecNames, g_nCodecRows},
    {"application type", g_aApplicationTypeNames, g_nApplicationTypeNames},
    {"platform", g_aPlatformNames, g_nPlatformNames},
    {"transport protocol", g_aTransportProtocolNames, g_nTransportProtocolNames},
    {"network interface type", g_aNetworkInterfaceTypeNames, g_nNetworkInterfaceTypeNames},
    {"access level", g_aAccessLevelNames, g_nAccessLevelNames},
    {"device permission", g_aDevicePermissionNames, g_nDevicePermissionNames},
    {"signal state", g_aSignalStateNames, g_nSignalStateNames},
};

// Every named row's name reads back as a value whose written name is the
// first row's name of that value (only the codec table has a second name).
TEST(SharedEnumerationsTest, EveryNamedRowRoundTrips)
{
    for (const STable& table : kTables) {
        for (int32_t i = 0; i < table.nRows; ++i) {
            const SEnumNameRow& row = table.pRows[i];
            // A row such as {0, nullptr} of the application types makes the write return false,
            // which the ASSERT_TRUE below would report as a failure.
            if (row.wszName == nullptr)
                continue;
            CXMLDocument document;
            CXMLElement e = document.CreateRootElement(L"cvn:R", GetSystemXMLNamespaceURI());
            int32_t value = row.nValue;
            // The write appends the cvn:V child that the next steps look up, so a failure here
            // ends the whole test and not just this row.
            ASSERT_TRUE(SerializeEnumChild(e, L"cvn:V", GetSystemXMLNamespaceURI(), true, value, table.pRows, table.nRows))
                << table.label << " " << i;
            std::wstring written;
            e.FindChild(L"cvn:V").GetText(written);
            // Compared with the first name of the value, not with row.wszName: the "G711" row has
            // code 2, and code 2 is written as "PCMU".
            EXPECT_EQ(written, FindEnumName(table.pRows, table.nRows, row.nValue)) << table.label << " " << i;
            // Starts from a number that is not the row's value, so a read that stores nothing
            // fails the comparison below.
            int32_t back = -100;
            // Puts the row's own name in place of the written one, so that "G711" is read as well
            // and has to give 2.
            e.FindChild(L"cvn:V").SetText(row.wszName);
            EXPECT_TRUE(SerializeEnumChild(e, L"cvn:V", GetSystemXMLNamespaceURI(), false, back, table.pRows, table.nRows));
            EXPECT_EQ(back, row.nValue) << table.label << " " << i;
        }
    }
}

TEST(SharedEnumerationsTest, TablesHoldTheirRows)
{
    // Value = row number where the tables say so, with spot checks of names.
    for (const STable& table : kTables) {
        // In these two the value is not the row number: the codecs hold code 2 twice and no code
        // 3, and the application types start at 1 and end with 0.
        if (table.pRows == g_aCodecNames || table.pRows == g_aApplicationTypeNames)
            continue;
        for (int32_t i = 0; i < table.nRows; ++i)
            EXPECT_EQ(table.pRows[i].nValue, i) << table.label;
    }
    EXPECT_STREQ(FindEnumName(g_aPlatformNames, g_nPlatformNames, 26), L"Compact Camera K1");
    EXPECT_STREQ(FindEnumName(g_aPlatformNames, g_nPlatformNames, 14), L"Embedded Board 2");
    // Names are matched letter by letter, so correcting this spelling in the table would stop the
    // text from being read.
    EXPECT_STREQ(FindEnumName(g_aApplicationTypeNames, g_nApplicationTypeNames, 14), L"AciveX Control");
    EXPECT_STREQ(FindEnumName(g_aApplicationTypeNames, g_nApplicationTypeNames, 17), L".Net Application");
    EXPECT_STREQ(FindEnumName(g_aNetworkInterfaceTypeNames, g_nNetworkInterfaceTypeNames, 1), L"Local host");
    EXPECT_STREQ(FindEnumName(g_aTransportProtocolNames, g_nTransportProtocolNames, 2), L"UDP");
    EXPECT_STREQ(GetAccessLevelName(4), L"Location Aware");
    EXPECT_STREQ(GetDevicePermissionName(31), L"View File Transfers");
    // Values without a name have to give nullptr, including a negative one that would lie before
    // the first row if it were used as an index.
    EXPECT_EQ(GetAccessLevelName(9), nullptr);
    EXPECT_EQ(GetDevicePermissionName(-1), nullptr);
}

TEST(SharedEnumerationsTest, CodecTable)
{
    const struct {
        int32_t code;
        const wchar_t* name;
        int32_t mediaKind;
        int32_t payloadType;
    } cases[] = {
        {0, L"Undefined", 0, -1}, {1, L"PCMA", 2, 8},  {2, L"PCMU", 2, 0},  {4, L"PCM", 2, 10},
        {5, L"AAC", 2, 96},       {6, L"JPEG", 1, 26}, {7, L"H264", 1, 97}, {8, L"VP8", 1, 98},
        {9, L"VP9", 1, 99},       {10, L"HEVC", 1, 100},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FindCodecName(c.code), c.name);
        const SCodecRow* pRow = FindCodecRow(c.code);
        // Ends the test on a missing row, since the next lines dereference the pointer.
        ASSERT_NE(pRow, nullptr);
        EXPECT_EQ(pRow->nMediaKind, c.mediaKind) << c.code;
        EXPECT_EQ(pRow->nRTPPayloadType, c.payloadType) << c.code;
    }
    // 3 is the gap between PCMU and PCM, and 11 is one past the last code. A lookup by row number
    // instead of by code would wrongly find "G711" for 3.
    for (int32_t code : {3, 11, -1})
        EXPECT_EQ(FindCodecName(code), nullptr) << code;

    int32_t code = 0;
    EXPECT_TRUE(FindEnumValue(g_aCodecNames, g_nCodecRows, L"G711", code));
    EXPECT_EQ(code, 2);
}

TEST(SharedEnumerationsTest, ApplicationTypeZeroIsNeverWritten)
{
    CXMLDocument document;
    CXMLElement e = document.CreateRootElement(L"cvn:R", GetSystemXMLNamespaceURI());
    EApplicationType type = ApplicationTypeUndefined;
    EXPECT_FALSE(SerializeEnumChild(e, L"cvn:ApplicationType", GetSystemXMLNamespaceURI(), true, type,
                                    g_aApplicationTypeNames, g_nApplicationTypeNames));
    // The write has to give up before it appends the child, so no empty element may be left.
    EXPECT_FALSE(e.FindChild(L"cvn:ApplicationType").IsValid());

    // Other tables name their zero "Undefined", but this one has no such name, so the text has to
    // be refused.
    e.AppendChild(L"cvn:ApplicationType", GetSystemXMLNamespaceURI()).SetText(L"Undefined");
    // A start value other than 0 shows that a failed read keeps the field instead of resetting it.
    type = ApplicationTypeConsole;
    EXPECT_FALSE(SerializeEnumChild(e, L"cvn:ApplicationType", GetSystemXMLNamespaceURI(), false, type,
                                    g_aApplicationTypeNames, g_nApplicationTypeNames));
    EXPECT_EQ(type, ApplicationTypeConsole);
}

} // namespace
