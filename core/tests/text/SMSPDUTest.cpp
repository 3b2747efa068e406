/*
 * Checks the conversion between SMS texts and hexadecimal PDU strings, and the phone number and
 * network code helpers that go with it. Deliver PDUs go through ParseAtPageEnd, which gathers the
 * parser's outputs in an SDeliver for comparison. Submit PDUs go through Build, which also
 * compares the returned octet count with the string. MakeDeliver puts a fixed header before a
 * given coding scheme and user data; the round-trip test uses it to turn a built submit message
 * into one the parser accepts. The tests share no changing state, so their order does not matter.
 */
#include "core/text/sms/SMSPDU.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "testing/GuardPage.h"
#include "core/text/UTF8.h"

namespace {

// The sender's digit pairs are swapped: 51 55 10 90 99 F9 reads as 15550109999, with F filling the
// odd last place. The length 0C counts seven-bit characters, not octets: 12 * 7 = 84 bits, which
// take the 11 octets after it.
const std::string DELIVER_EXAMPLE = "00040B915155109099F90000208062917314080CC8F71D14969741F977FD07";

struct SDeliver {
    bool ok = false;
    std::string kind;
    std::wstring number;
    bool international = false;
    std::wstring text;
};

// Parses the PDU placed right before an unreadable page, so a read past its
// end faults in every build.
SDeliver ParseAtPageEnd(const std::string& pdu)
{
    CGuardPage guard;
    char* pPDU = guard.ReadableEnd(pdu.size());
    std::memcpy(pPDU, pdu.data(), pdu.size());
    SDeliver result;
    const char* szKind = nullptr;
    result.ok = ParseSMSDeliverPDU(pPDU, static_cast<int>(pdu.size()), szKind, result.number, result.international,
                                   result.text);
    // The kind has to be set for refused input too, since the cut and malformed PDUs also pass
    // through here.
    EXPECT_NE(szKind, nullptr);
    if (szKind != nullptr)
        result.kind = szKind;
    return result;
}

// A deliver PDU from the international sender "4420" with the given coding
// scheme and user data (length octet included).
std::string MakeDeliver(const std::string& scheme, const std::string& userData)
{
    // The second 04 counts digits, so 44 02 is read in full as 4420. Seven timestamp octets stand
    // between the scheme and the user data. Nothing is computed here: the caller's length octet
    // must fit the scheme, unless a mismatch is what the case is about.
    return "00040491440200" + scheme + "20806291731408" + userData;
}

std::string Build(const std::wstring& number, bool international, const std::wstring& text, int* pOctets = nullptr)
{
    // The old content shows that the builder replaces its output rather than appending, and
    // empties it when it refuses a number.
    std::string pdu = "old";
    const int iOctets = BuildSMSSubmitPDU(number, international, text, pdu);
    if (pOctets != nullptr)
        *pOctets = iOctets;
    if (iOctets > 0) {
        // The count leaves out the leading service centre octet: the 38 digits built for "hello"
        // are 19 octets, and the result is 18.
        EXPECT_EQ(static_cast<size_t>(iOctets), pdu.size() / 2 - 1);
    }
    return pdu;
}

}  // namespace

TEST(SMSPDU, BuildsSubmitPDUs)
{
    int iOctets = 0;
    EXPECT_EQ(Build(L"15550109999", true, L"hello", &iOctets), "0001000B915155109099F9000005E8329BFD06");
    EXPECT_EQ(iOctets, 18);

    // The text decides the scheme octet: 00 for seven-bit, 04 for one octet per character, 08 for
    // UTF-16 units. In seven-bit form "hi" is 68 69; the low bit of 69 moves into the top of the
    // first octet, giving E8, and the rest of it is 34.
    struct Case {
        std::wstring number;
        bool international;
        std::wstring text;
        std::string pdu;
    } cases[] = {
        // Even digit count, national number.
        {L"4420", false, L"hi", "000100048144020000" "02" "E834"},
        {L"", false, L"", "0001000081" "0000" "00"},
        {L"15550109999", true, L"a{b", "0001000B915155109099F9" "0004" "03617B62"},
        {L"15550109999", true, L"caf\u00E9", "0001000B915155109099F9" "0008" "0800630061006600E9"},
        // Outside the basic plane: the two surrogates.
        {L"1", true, L"\U0001F600", "0001000191F1" "0008" "04D83DDE00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Build(c.number, c.international, c.text), c.pdu) << c.pdu;
}

TEST(SMSPDU, CutsTextToTheAlphabetsMaximum)
{
    // The head stops before the scheme, so the four characters after it are the scheme and the
    // length octet.
    const std::string head = "0001000B915155109099F900";
    const std::string seven = Build(L"15550109999", true, std::wstring(200, L'a'));
    // A0 is 160 characters, which pack into 160 * 7 / 8 = 140 octets.
    EXPECT_EQ(seven.substr(0, head.size() + 4), head + "00A0");
    EXPECT_EQ(seven.size(), head.size() + 4 + 2 * 140);

    const std::string eight = Build(L"15550109999", true, std::wstring(200, L'~'));
    // Outside seven-bit the length octet counts octets, so 8C is 140 characters here, and 70
    // two-octet units in the case below.
    EXPECT_EQ(eight.substr(0, head.size() + 4), head + "048C");
    EXPECT_EQ(eight.size(), head.size() + 4 + 2 * 140);

    // 70 UTF-16 units; a pair that would straddle the cut is left out whole.
    const std::string ucs2 = Build(L"15550109999", true, std::wstring(100, L'\u00E9'));
    EXPECT_EQ(ucs2.substr(0, head.size() + 4), head + "088C");
    EXPECT_EQ(ucs2.size(), head.size() + 4 + 4 * 70);
    // 69 units and a pair make 71. A plain cut at 70 would keep half of the pair, so 69 units
    // remain, which are 138 octets or 8A.
    const std::string paired = Build(L"15550109999", true, std::wstring(69, L'\u00E9') + L"\U0001F600");
    EXPECT_EQ(paired.substr(0, head.size() + 4), head + "088A");
    EXPECT_EQ(paired.substr(paired.size() - 4), "00E9");

    // Values that are no code point go as the replacement character.
    EXPECT_EQ(Build(L"1", true, std::wstring(1, static_cast<wchar_t>(0x110000))), "0001000191F1" "0008" "02FFFD");
}

TEST(SMSPDU, RefusesNumbersTheAddressCannotCarry)
{
    // U+0131 has 31 as its low byte, so a check made after narrowing the character would take it
    // for the digit 1. The 21 digits are one more than the longest number accepted below.
    for (const std::wstring& number : {std::wstring(L"+15550109999"), std::wstring(L"555 0109"),
                                       std::wstring(L"12a"), std::wstring(21, L'1'), std::wstring(L"1\u0131")}) {
        int iOctets = -1;
        EXPECT_EQ(Build(number, true, L"hello", &iOctets), "") << MakeUTF8String(number);
        EXPECT_EQ(iOctets, 0);
    }
    // The digit count is written in hexadecimal, 20 as 14, and an even count needs no filler.
    EXPECT_EQ(Build(std::wstring(20, L'1'), true, L""), "0001001491" + std::string(20, '1') + "000000");
}

TEST(SMSPDU, ParsesDeliverPDUs)
{
    const SDeliver example = ParseAtPageEnd(DELIVER_EXAMPLE);
    ASSERT_TRUE(example.ok);
    EXPECT_EQ(example.kind, "PDU/7-bit");
    EXPECT_EQ(example.number, L"15550109999");
    EXPECT_TRUE(example.international);
    EXPECT_EQ(example.text, L"How are you?");

    // Hexadecimal digits are read in either case.
    std::string lower = DELIVER_EXAMPLE;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The 07 counts the seven octets after it. It takes the place of the example's 00, which
    // substr(2) drops; the message itself starts right behind those octets.
    const std::string withCentre = "07911326040000F0" + DELIVER_EXAMPLE.substr(2);
    for (const std::string& pdu : {withCentre, lower}) {
        const SDeliver same = ParseAtPageEnd(pdu);
        EXPECT_TRUE(same.ok) << pdu;
        EXPECT_EQ(same.kind, example.kind);
        EXPECT_EQ(same.number, example.number);
        EXPECT_TRUE(same.international);
        EXPECT_EQ(same.text, example.text);
    }

    // The type of number sits in bits 4 to 6 of the octet after the digit count. 91, 11 and 9F
    // have 001 there, 81 has 000 and A1 has 010; the top bit and the low four bits have no
    // influence. In the one-digit row F5 is filler F and digit 5. A zero octet in the user data is
    // kept as a character and does not end the text.
    struct Case {
        std::string pdu;
        std::string kind;
        std::wstring number;
        bool international;
        std::wstring text;
    } cases[] = {
        {MakeDeliver("04", "03617B62"), "PDU/8-bit", L"4420", true, L"a{b"},
        {MakeDeliver("04", "02FF00"), "PDU/8-bit", L"4420", true, std::wstring({0xFF, 0})},
        {MakeDeliver("08", "0600E9D83DDE00"), "PDU/UCS-2", L"4420", true, L"\u00E9\U0001F600"},
        {MakeDeliver("00", "00"), "PDU/7-bit", L"4420", true, L""},
        // Type of number: only 001 is international.
        {"000404814402000020806291731408" "00", "PDU/7-bit", L"4420", false, L""},
        {"00040411440200002080629173140800", "PDU/7-bit", L"4420", true, L""},
        {"000404A14402000020806291731408" "00", "PDU/7-bit", L"4420", false, L""},
        // No digits; and an odd count whose last semi-octet is taken as it is.
        {"000000910000208062917314080161", "PDU/7-bit", L"", true, L"a"},
        {"0004019FF50000208062917314080161", "PDU/7-bit", L"5", true, L"a"},
        // The reply-path, header and more-messages bits do not matter.
        {"00E4049144020000208062917314080161", "PDU/7-bit", L"4420", true, L"a"},
    };
    for (const Case& c : cases) {
        const SDeliver parsed = ParseAtPageEnd(c.pdu);
        EXPECT_TRUE(parsed.ok) << c.pdu;
        EXPECT_EQ(parsed.kind, c.kind) << c.pdu;
        EXPECT_EQ(parsed.number, c.number) << c.pdu;
        EXPECT_EQ(parsed.international, c.international) << c.pdu;
        EXPECT_EQ(parsed.text, c.text) << c.pdu;
    }
}

TEST(SMSPDU, ReadsBackWhatItBuilds)
{
    // In the GSM seven-bit alphabet @, $ and _ have other codes than in ASCII, so they would come
    // back changed if one direction skipped the mapping. The braces force the 8-bit scheme and the
    // emoji forces UCS-2. The 160 letters are exactly the seven-bit maximum, so nothing is cut.
    const std::wstring texts[] = {
        L"How are you? @$_ 100%",
        L"[brackets] {braces} ~^|\\",
        L"Gr\u00FC\u00DFe \u20AC \U0001F600",
        std::wstring(160, L'z'),
    };
    for (const std::wstring& text : texts) {
        // The fixed offsets below depend on the four-digit number, whose address takes two octets.
        // A longer number would move the scheme and the user data.
        const std::string submit = Build(L"4420", true, text);
        // The coding scheme and the user data follow 16 characters of header.
        const std::string deliver = MakeDeliver(submit.substr(16, 2), submit.substr(18));
        const SDeliver parsed = ParseAtPageEnd(deliver);
        EXPECT_TRUE(parsed.ok) << deliver;
        EXPECT_EQ(parsed.text, text) << deliver;
    }
}

TEST(SMSPDU, RefusesEveryCutOfTheExamples)
{
    const std::string samples[] = {
        DELIVER_EXAMPLE,
        "07911326040000F0" + DELIVER_EXAMPLE.substr(2),
        MakeDeliver("04", "03617B62"),
        MakeDeliver("08", "0600E9D83DDE00"),
    };
    for (const std::string& sample : samples) {
        // The whole sample must parse first; otherwise the refusals below would prove nothing
        // about the cuts. The cuts run from the empty string to one digit short, through odd and
        // even lengths.
        ASSERT_TRUE(ParseAtPageEnd(sample).ok);
        for (size_t length = 0; length < sample.size(); ++length)
            EXPECT_FALSE(ParseAtPageEnd(sample.substr(0, length)).ok) << sample << " cut at " << length;
    }
    // Null data and a negative length cannot be laid out before the guard page, so these calls go
    // to the parser directly.
    const char* szKind = nullptr;
    std::wstring number;
    std::wstring text;
    bool international = true;
    EXPECT_FALSE(ParseSMSDeliverPDU(nullptr, 10, szKind, number, international, text));
    EXPECT_FALSE(ParseSMSDeliverPDU(DELIVER_EXAMPLE.data(), -1, szKind, number, international, text));
}

TEST(SMSPDU, RefusesHostileFields)
{
    const std::string tail = "20806291731408";
    // The user data length must match exactly, so too small a value is refused as well. With 11
    // octets present, 0D needs 12 (91 bits) and 0B needs 10 (77 bits). In UCS-2 an odd octet count
    // such as 03 is refused too. The 1F in front of the example covers all of its 31 octets, which
    // leaves no message.
    const std::string hostile[] = {
        // Length fields larger than the data.
        "FF" + DELIVER_EXAMPLE.substr(2),
        "1F" + DELIVER_EXAMPLE,
        "0004FF91" + DELIVER_EXAMPLE.substr(8),
        "00041F91" + DELIVER_EXAMPLE.substr(8),
        MakeDeliver("00", "FFC8F71D14969741F977FD07"),
        MakeDeliver("00", "0DC8F71D14969741F977FD07"),
        MakeDeliver("00", "0BC8F71D14969741F977FD07"),
        MakeDeliver("04", "04617B62"),
        MakeDeliver("04", "02617B62"),
        MakeDeliver("08", "0300E9D8"),
        MakeDeliver("08", "0800E9D83DDE00"),
        // Odd digit counts of the text.
        DELIVER_EXAMPLE + "0",
        MakeDeliver("04", "03617B6"),
        // Not a deliver message, or a scheme it does not read.
        "00010B915155109099F90000" + tail + "0CC8F71D14969741F977FD07",
        "00020B915155109099F90000" + tail + "0CC8F71D14969741F977FD07",
        "00030B915155109099F90000" + tail + "0CC8F71D14969741F977FD07",
        MakeDeliver("10", "0161"),
        MakeDeliver("F0", "0161"),
        MakeDeliver("24", "0161"),
        // An odd address whose filler is not "F", digits that are not decimal.
        "00040B915155109099E90000" + tail + "0CC8F71D14969741F977FD07",
        "00040B9151551090A9F90000" + tail + "0CC8F71D14969741F977FD07",
    };
    for (const std::string& pdu : hostile)
        EXPECT_FALSE(ParseAtPageEnd(pdu).ok) << pdu;

    // A character that is no hexadecimal digit anywhere is refused, except
    // in the fields that are skipped and the odd address's last digit.
    const std::set<size_t> skipped = {19, 20, 21, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
    // Offset 19 is the last sender digit, 20 and 21 are the protocol identifier and 24 to 37 the
    // timestamp. The filler at 18 and the scheme at 22 and 23 are still checked, so the set has
    // gaps there.
    for (size_t i = 0; i < DELIVER_EXAMPLE.size(); ++i) {
        std::string pdu = DELIVER_EXAMPLE;
        pdu[i] = 'G';
        const SDeliver parsed = ParseAtPageEnd(pdu);
        EXPECT_EQ(parsed.ok, skipped.count(i) == 1) << "G at " << i;
        if (parsed.ok) {
            EXPECT_EQ(parsed.text, L"How are you?");
        }
    }
}

TEST(SMSPDU, ConvertsHexadecimalUserData)
{
    // Two digits make a character in the 8-bit form and four in the 16-bit form. A refused row
    // that lists a text expects what was converted before the bad digit: 0041004G leaves 0, A, 0
    // in one form and A in the other.
    struct Case {
        const char* hex;
        bool ok8;
        std::wstring text8;
        bool ok16;
        std::wstring text16;
    } cases[] = {
        {"", true, L"", true, L""},
        {"41ff", true, L"A\u00FF", true, L"\u41FF"},
        {"4142434", false, L"", false, L""},
        {"00E9", true, std::wstring({0, 0xE9}), true, L"\u00E9"},
        {"D83DDE00", true, {0xD8, 0x3D, 0xDE, 0}, true, L"\U0001F600"},
        // Lone surrogates stay as units.
        {"D83D0041", true, {0xD8, 0x3D, 0, L'A'}, true, {0xD83D, L'A'}},
        {"DE00D83D", true, {0xDE, 0, 0xD8, 0x3D}, true, {0xDE00, 0xD83D}},
        {"4G00", false, L"", false, L""},
        {"0041004G", false, {0, L'A', 0}, false, L"A"},
    };
    for (const Case& c : cases) {
        const int iLength = static_cast<int>(std::strlen(c.hex));
        std::wstring text = L"old";
        EXPECT_EQ(Hex8BitToText(c.hex, iLength, text), c.ok8) << c.hex;
        // After a refusal the text is compared only where the row lists one, so what 4G00 leaves
        // behind is not fixed by this test.
        if (c.ok8 || !c.text8.empty()) {
            EXPECT_EQ(text, c.text8) << c.hex;
        }
        text = L"old";
        EXPECT_EQ(HexToUCS2Text(c.hex, iLength, text), c.ok16) << c.hex;
        if (c.ok16 || !c.text16.empty()) {
            EXPECT_EQ(text, c.text16) << c.hex;
        }
    }
    std::wstring text;
    // -2 and -4 are multiples of the digit group sizes, so a remainder check alone would let them
    // through.
    EXPECT_FALSE(Hex8BitToText("", -2, text));
    EXPECT_FALSE(HexToUCS2Text("", -4, text));
}

TEST(SMSPDU, NormalizesPhoneNumbers)
{
    // The prefix is recognised before separators are dropped: "0 044" becomes 0044 but stays
    // national. A prefix with no digits after it does not count either, so "00" keeps its digits
    // and "+" leaves nothing.
    struct Case {
        std::wstring in;
        std::wstring out;
        bool international;
    } cases[] = {
        {L"+1 (555) 010-9999", L"15550109999", true},
        {L"0044 20", L"4420", true},
        {L"00", L"00", false},
        {L"001", L"1", true},
        {L"+", L"", false},
        {L"+4", L"4", true},
        {L"0 044", L"0044", false},
        {L"555-0199", L"5550199", false},
        {L"", L"", false},
    };
    for (const Case& c : cases) {
        std::wstring number = c.in;
        // Starting from the opposite value shows that the flag is written in both outcomes.
        bool international = !c.international;
        NormalizePhoneNumber(number, international);
        EXPECT_EQ(number, c.out) << MakeUTF8String(c.in);
        EXPECT_EQ(international, c.international) << MakeUTF8String(c.in);
    }
}

TEST(SMSPDU, MobileNetworkCodeLength)
{
    // The pairs 299 and 300, 399 and 400, and 721 and 722 stand on both sides of a change. Values
    // that are no country code, such as 0 and -1, get 2.
    const std::pair<int, int> cases[] = {{310, 3}, {722, 3}, {262, 2}, {299, 2}, {300, 3},
                                         {399, 3}, {400, 2}, {721, 2}, {0, 2},   {-1, 2}};
    for (const auto& [mcc, length] : cases)
        EXPECT_EQ(GetMNCLength(mcc), length) << mcc;
}
