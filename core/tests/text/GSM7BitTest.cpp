#include "core/text/sms/GSM7Bit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/GuardPage.h"
#include "core/text/HexText.h"
#include "core/text/UTF8.h"

namespace {

std::string PackToHex(const std::wstring& units)
{
    std::vector<uint8_t> octets((units.size() + 1) * 7 / 8 + 1, 0xEE);
    const int iOctets = PackGSM7Bit(units.data(), static_cast<int>(units.size()), octets.data());
    EXPECT_EQ(static_cast<size_t>(iOctets), (7 * units.size() + 7) / 8);
    EXPECT_EQ(octets[static_cast<size_t>(iOctets)], 0xEE) << "wrote past its octets";
    std::string hex;
    BytesToHexString(octets.data(), static_cast<size_t>(iOctets), 1, hex);
    return hex;
}

// The hexadecimal text placed right before an unreadable page, so a read
// past its end faults in every build.
bool UnpackAtPageEnd(const std::string& hex, int iSeptets, std::wstring& text)
{
    CGuardPage guard;
    char* pHex = guard.ReadableEnd(hex.size());
    std::memcpy(pHex, hex.data(), hex.size());
    return UnpackGSM7BitHex(pHex, static_cast<int>(hex.size()), iSeptets, text);
}

// Every unit below 0x80 that goes as 7-bit text.
std::wstring SevenBitUnits()
{
    std::wstring units;
    for (wchar_t ch = 0; ch < 0x80; ++ch) {
        if (GetSMSAlphabet(&ch, 1) == SMS_ALPHABET_GSM7)
            units += ch;
    }
    return units;
}

}  // namespace

TEST(GSM7Bit, ChoosesTheAlphabetThatCarriesEveryUnit)
{
    struct Case {
        std::wstring text;
        int alphabet;
    } cases[] = {
        {L"", 0},
        {L"Hello, World! 0-9 @$_ #%&'()*+,./:;<=>?\"", 0},
        {L"line\r\nbreak", 0},
        {L"a{b", 1},
        {L"[x]", 1},
        {L"back\\slash", 1},
        {L"^", 1},
        {L"|", 1},
        {L"~", 1},
        {L"\x7F", 1},
        // No septet of their own: "`" would arrive as an inverted question
        // mark, escape would swallow the next character.
        {L"`", 1},
        {L"esc\x1B" L"A", 1},
        {std::wstring(1, L'\0'), 1},
        {L"tab\t", 1},
        {L"caf\u00E9", 2},
        {L"{\u00E9", 2},
        {L"\u0080", 2},
        {L"\U0001F600", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetSMSAlphabet(c.text.data(), static_cast<int>(c.text.size())), c.alphabet)
            << MakeUTF8String(c.text);
    const wchar_t wide = 0x100;
    EXPECT_EQ(GetSMSAlphabet(&wide, -1), 0);
}

TEST(GSM7Bit, PacksSeptetsLeastSignificantBitFirst)
{
    EXPECT_EQ(PackToHex(L"hello"), "E8329BFD06");
    EXPECT_EQ(PackToHex(L"How are you?"), "C8F71D14969741F977FD07");
    // Eight septets fill seven octets exactly.
    EXPECT_EQ(PackToHex(L"12345678"), "31D98C56B3DD70");
    // "@", "$" and "_" have septets of their own.
    EXPECT_EQ(PackToHex(L"@$_"), "004104");
    EXPECT_EQ(PackToHex(L""), "");

    uint8_t untouched = 0x5A;
    EXPECT_EQ(PackGSM7Bit(L"x", -3, &untouched), 0);
    EXPECT_EQ(untouched, 0x5A);
}

TEST(GSM7Bit, UnpacksEveryCharacterOfTheDefaultAlphabet)
{
    // 3GPP TS 23.038 default alphabet in septet order; 0x1B is the escape.
    const char* szAlphabet =
        "@\xC2\xA3$\xC2\xA5\xC3\xA8\xC3\xA9\xC3\xB9\xC3\xAC\xC3\xB2\xC3\x87\n\xC3\x98\xC3\xB8\r\xC3\x85\xC3\xA5"
        "\xCE\x94_\xCE\xA6\xCE\x93\xCE\x9B\xCE\xA9\xCE\xA0\xCE\xA8\xCE\xA3\xCE\x98\xCE\x9E\x1B\xC3\x86\xC3\xA6"
        "\xC3\x9F\xC3\x89"
        " !\"#\xC2\xA4%&'()*+,-./0123456789:;<=>?"
        "\xC2\xA1"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\x84\xC3\x96\xC3\x91\xC3\x9C\xC2\xA7"
        "\xC2\xBF"
        "abcdefghijklmnopqrstuvwxyz\xC3\xA4\xC3\xB6\xC3\xB1\xC3\xBC\xC3\xA0";
    std::wstring expected;
    UTF8ToWide(szAlphabet, std::strlen(szAlphabet), expected);
    ASSERT_EQ(expected.size(), 128u);

    for (int septet = 0; septet < 128; ++septet) {
        if (septet == 0x1B)
            continue;
        // A unit whose low 7 bits are the septet packs as that septet; the
        // three remapped units are reached from above 0x80.
        wchar_t unit = static_cast<wchar_t>(septet);
        if (septet == 0x40 || septet == 0x24 || septet == 0x5F)
            unit = static_cast<wchar_t>(septet | 0x80);
        std::wstring text;
        ASSERT_TRUE(UnpackAtPageEnd(PackToHex(std::wstring(1, unit)), 1, text)) << septet;
        EXPECT_EQ(text, std::wstring(1, expected[static_cast<size_t>(septet)])) << "septet " << septet;
    }
}

TEST(GSM7Bit, UnpacksTheKnownExtensionEntries)
{
    struct Case {
        int septet;
        wchar_t ch;
    } cases[] = {
        {0x0A, 0x0C}, {0x14, L'^'}, {0x28, L'{'}, {0x29, L'}'}, {0x2F, L'\\'},
        {0x3C, L'['}, {0x3D, L'~'}, {0x3E, L']'}, {0x40, L'|'}, {0x65, 0x20AC},
    };
    for (const Case& c : cases) {
        // Unit 0x40 would pack as "@"; 0xC0 has the same low 7 bits.
        const wchar_t unit = static_cast<wchar_t>(c.septet == 0x40 ? 0xC0 : c.septet);
        const std::wstring units = {L'a', 0x1B, unit, L'z'};
        std::wstring text;
        ASSERT_TRUE(UnpackAtPageEnd(PackToHex(units), 4, text));
        EXPECT_EQ(text, std::wstring({L'a', c.ch, L'z'})) << c.septet;
    }

    // An escaped septet outside the list gives nothing, and only the one
    // septet after an escape is escaped.
    struct Sequence {
        std::wstring units;
        std::wstring text;
    } sequences[] = {
        {{0x1B, L'A', L'B'}, L"B"},
        {{0x1B, 0x1B, 0x28}, L"("},
        {{L'x', 0x1B}, L"x"},
        {{0x1B, 0x28, 0x28}, L"{("},
    };
    for (const Sequence& s : sequences) {
        std::wstring text;
        ASSERT_TRUE(UnpackAtPageEnd(PackToHex(s.units), static_cast<int>(s.units.size()), text));
        EXPECT_EQ(text, s.text) << MakeUTF8String(s.text);
    }
}

TEST(GSM7Bit, SevenBitTextRoundTripsAtEveryLength)
{
    const std::wstring all = SevenBitUnits();
    // Printable ASCII less the eight 8-bit ones and "`", with LF and CR.
    ASSERT_EQ(all.size(), 95u - 9u + 2u);
    // Every length puts the characters at every bit offset of an octet.
    for (size_t length = 0; length <= all.size(); ++length) {
        std::wstring piece = all.substr(all.size() - length);
        std::wstring text;
        ASSERT_TRUE(UnpackAtPageEnd(PackToHex(piece), static_cast<int>(length), text)) << length;
        EXPECT_EQ(text, piece) << length;
    }
}

TEST(GSM7Bit, UnpackChecksLengthsAndDigits)
{
    struct Case {
        std::string hex;
        int septets;
        bool ok;
        std::wstring text;
    } cases[] = {
        {"1B14", 2, true, L"{"},
        {"1B14", 3, false, L""},   // 3 septets need 3 octets
        {"1B14", 1, false, L""},   // and 1 septet 1 octet
        {"E8329BFD06", 5, true, L"hello"},
        {"e8329bfd06", 5, true, L"hello"},
        // All the octets hold: 40 bits give 5 septets.
        {"E8329BFD06", -1, true, L"hello"},
        {"E8329BFDC601", -1, true, L"hello8"},
        // 7 octets hold 8 septets; the spare bits read as "@".
        {"E8329BFDC60100", -1, true, L"hello8@@"},
        {"", 0, true, L""},
        {"", -1, true, L""},
        {"E8329BFD0", -1, false, L""},  // odd
        {"E8329BFD0", 5, false, L""},
        {"E8G29BFD06", 5, false, L"h"},  // a bad pair keeps what came before
        {"E8329BFD06 Z", -1, false, L"hello"},
        {"E8329BFD06", 2147483647, false, L""},
    };
    for (const Case& c : cases) {
        std::wstring text = L"old";
        EXPECT_EQ(UnpackAtPageEnd(c.hex, c.septets, text), c.ok) << c.hex << " " << c.septets;
        if (c.ok || !c.text.empty()) {
            EXPECT_EQ(text, c.text) << c.hex << " " << c.septets;
        }
    }
    std::wstring text;
    EXPECT_FALSE(UnpackGSM7BitHex("00", -2, 0, text));
}
