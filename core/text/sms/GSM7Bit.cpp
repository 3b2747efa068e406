/*
 * Chooses an alphabet for an SMS text, packs 7-bit characters into octets and unpacks them from
 * hexadecimal digits. Packing does no checking of its own: it relies on text that the alphabet
 * choice has found fit for GSM 7-bit. Unpacking understands more than packing produces, namely the
 * national letters of the default alphabet and the escaped extension characters. Both directions
 * fill octets from the lowest bit up.
 */
#include "core/text/sms/GSM7Bit.h"

#include <cstring>

#include "core/text/HexText.h"

namespace {

// The default alphabet; 0x1B is the escape to the extension table.
const wchar_t s_defaultAlphabet[128] = {
    L'@',    0x00A3, L'$',   0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // 0x00
    0x00F2,  0x00C7, L'\n',  0x00D8, 0x00F8, L'\r',  0x00C5, 0x00E5,  // 0x08
    0x0394,  L'_',   0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 0x10
    0x03A3,  0x0398, 0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // 0x18
    L' ',    L'!',   L'"',   L'#',   0x00A4, L'%',   L'&',   L'\'',   // 0x20
    L'(',    L')',   L'*',   L'+',   L',',   L'-',   L'.',   L'/',    // 0x28
    L'0',    L'1',   L'2',   L'3',   L'4',   L'5',   L'6',   L'7',    // 0x30
    L'8',    L'9',   L':',   L';',   L'<',   L'=',   L'>',   L'?',    // 0x38
    0x00A1,  L'A',   L'B',   L'C',   L'D',   L'E',   L'F',   L'G',    // 0x40
    L'H',    L'I',   L'J',   L'K',   L'L',   L'M',   L'N',   L'O',    // 0x48
    L'P',    L'Q',   L'R',   L'S',   L'T',   L'U',   L'V',   L'W',    // 0x50
    L'X',    L'Y',   L'Z',   0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // 0x58
    0x00BF,  L'a',   L'b',   L'c',   L'd',   L'e',   L'f',   L'g',    // 0x60
    L'h',    L'i',   L'j',   L'k',   L'l',   L'm',   L'n',   L'o',    // 0x68
    L'p',    L'q',   L'r',   L's',   L't',   L'u',   L'v',   L'w',    // 0x70
    L'x',    L'y',   L'z',   0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // 0x78
};

const int ESCAPE_SEPTET = 0x1B;

// The extension table's entries that phones agree on; 0 for the rest.
wchar_t ExtensionCharacter(int iSeptet)
{
    switch (iSeptet) {
    case 0x0A: return 0x000C;  // form feed (page break)
    case 0x14: return L'^';
    case 0x28: return L'{';
    case 0x29: return L'}';
    case 0x2F: return L'\\';
    case 0x3C: return L'[';
    case 0x3D: return L'~';
    case 0x3E: return L']';
    case 0x40: return L'|';
    case 0x65: return 0x20AC;  // euro sign
    default: return 0;
    }
}

// True for a unit below 0x80 that the default alphabet holds as itself
// (directly or through the three remapped ones).
bool HasOwnSeptet(uint32_t unit)
{
    if (unit < 0x20)
        return unit == L'\n' || unit == L'\r';
    switch (unit) {
    case L'[':
    case L'\\':
    case L']':
    case L'^':
    case L'`':
        return false;
    default:
        // Leaves out the braces, the bar, the tilde and 0x7F. These places, like the brackets
        // above, hold other characters in the default alphabet: 0x5B is U+00C4 there, not '['.
        return unit < 0x7B;
    }
}

int UnitToSeptet(wchar_t unit)
{
    switch (unit) {
    case L'@': return 0x00;
    case L'$': return 0x02;
    case L'_': return 0x11;
    // The other accepted characters sit at their ASCII code in the alphabet. The mask keeps any
    // unit within 7 bits, but an unfit one comes out as a different character.
    default: return static_cast<int>(static_cast<uint32_t>(unit) & 0x7F);
    }
}

}  // namespace

int GetSMSAlphabet(const wchar_t* pUnits, int iCount)
{
    int iAlphabet = SMS_ALPHABET_GSM7;
    for (int i = 0; i < iCount; ++i) {
        const uint32_t unit = static_cast<uint32_t>(pUnits[i]);
        // This ends the search at once, while an 8-bit finding must go on, as a later unit may
        // still need UCS-2. Letters such as U+00E9 also end here, although the default alphabet
        // has them.
        if (unit >= 0x80)
            return SMS_ALPHABET_UCS2;
        if (!HasOwnSeptet(unit))
            iAlphabet = SMS_ALPHABET_8BIT;
    }
    return iAlphabet;
}

int PackGSM7Bit(const wchar_t* pUnits, int iCount, uint8_t* pOctets)
{
    if (iCount <= 0)
        return 0;
    // Rounds 7 bits per unit up to whole octets: 2 units take 2, and both 7 and 8 units take 7.
    // pOctets must have room for that many.
    const int iOctets = static_cast<int>((static_cast<int64_t>(iCount) + 1) * 7 / 8);
    // The octets are built with OR, so they have to start at zero.
    std::memset(pOctets, 0, static_cast<size_t>(iOctets));
    int64_t bit = 0;
    for (int i = 0; i < iCount; ++i, bit += 7) {
        const unsigned septet = static_cast<unsigned>(UnitToSeptet(pUnits[i]));
        const int64_t octet = bit / 8;
        const int shift = static_cast<int>(bit % 8);
        // "hi" is 0x68, 0x69. The second septet starts at bit 7, so its lowest bit makes the first
        // octet 0xE8 and the other six give 0x34.
        pOctets[octet] |= static_cast<uint8_t>(septet << shift);
        if (shift > 1)  // the septet runs into the next octet
            pOctets[octet + 1] |= static_cast<uint8_t>(septet >> (8 - shift));
    }
    return iOctets;
}

bool UnpackGSM7BitHex(const char* pHex, int iLength, int iSeptets, std::wstring& text)
{
    if (iLength < 0 || iLength % 2 != 0)
        return false;
    int64_t septets = iSeptets;
    // A negative count means unknown, so as many septets as fit are taken. 14 digits then give 8,
    // and a 7-character text gains an '@' from its padding; a known count avoids this. With a
    // count, the length must match exactly: 2 septets need 4 digits.
    if (septets < 0)
        septets = 4 * static_cast<int64_t>(iLength) / 7;
    else if (iLength != 2 * ((7 * septets + 7) / 8))
        return false;
    // A refused length leaves the text as it was; a bad digit found later leaves the part decoded
    // so far.
    text.clear();

    uint32_t bits = 0;  // not yet used bits, lowest first
    int iBits = 0;
    int64_t produced = 0;
    bool bEscaped = false;
    for (int i = 0; i < iLength && produced < septets; i += 2) {
        const int iOctet = HexByteValue(pHex + i);
        if (iOctet < 0)
            return false;
        // At most 6 bits are left over from the octet before, so no more than 14 are held at once.
        bits |= static_cast<uint32_t>(iOctet) << iBits;
        iBits += 8;
        // With 6 bits left over, an octet completes two septets. For "E834" the first octet gives
        // 'h' and leaves one bit, which joins 0x34 to make 0x69, 'i'. The count keeps padding bits
        // from being read as a character.
        while (iBits >= 7 && produced < septets) {
            const int iSeptet = static_cast<int>(bits & 0x7F);
            bits >>= 7;
            iBits -= 7;
            ++produced;
            // The escape and the septet after it both count as produced but add at most one
            // character. An unknown extension is dropped, as is an escape at the very end.
            if (bEscaped) {
                bEscaped = false;
                if (const wchar_t ch = ExtensionCharacter(iSeptet))
                    text += ch;
            } else if (iSeptet == ESCAPE_SEPTET) {
                bEscaped = true;
            } else {
                text += s_defaultAlphabet[iSeptet];
            }
        }
    }
    return true;
}
