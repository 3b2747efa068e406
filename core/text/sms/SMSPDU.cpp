/*
 * Turns a number and a text into hexadecimal SMS-SUBMIT text and reads SMS-DELIVER text back.
 * Building checks the number, picks one alphabet for the whole text, then writes the fields in
 * order. Parsing moves a position through the fields, tests the remaining length before it reads
 * each one, and hands the rest to the decoder that the coding scheme selects. Nothing is kept
 * between calls.
 */
#include "core/text/sms/SMSPDU.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/text/sms/GSM7Bit.h"
#include "core/text/HexText.h"
#include "core/text/TextEditing.h"

namespace {

// An address field holds at most 10 octets of semi-octets.
const size_t MAX_ADDRESS_DIGITS = 20;
// All three limits fill the same 140 octets of user data: 160 * 7 / 8, 140 * 1 and 70 * 2.
const size_t MAX_7BIT_CHARACTERS = 160;
const size_t MAX_8BIT_CHARACTERS = 140;
const size_t MAX_UCS2_UNITS = 70;

// Timestamp (7 octets) and the octets around it before the user data.
const int DELIVER_TAIL_CHARACTERS = 20;

void AppendHexByte(std::string& out, unsigned value)
{
    out += NibbleToHexChar(static_cast<int>((value >> 4) & 0x0F));
    out += NibbleToHexChar(static_cast<int>(value & 0x0F));
}

int AlphabetOf(const std::wstring& text)
{
    int iAlphabet = SMS_ALPHABET_GSM7;
    // GetSMSAlphabet counts in int, so a longer text is examined in pieces. The largest result
    // wins, and UCS-2 ends the loop because nothing ranks above it.
    const size_t chunk = INT_MAX;
    for (size_t pos = 0; pos < text.size() && iAlphabet != SMS_ALPHABET_UCS2; pos += chunk) {
        const int iCount = static_cast<int>(std::min(chunk, text.size() - pos));
        iAlphabet = std::max(iAlphabet, GetSMSAlphabet(text.data() + pos, iCount));
    }
    return iAlphabet;
}

// UTF-16 units of the text, at most maxUnits of them, never half a pair.
std::vector<uint16_t> ToUTF16Units(const std::wstring& text, size_t maxUnits)
{
    std::vector<uint16_t> units;
    for (const wchar_t ch : text) {
        uint32_t cp = static_cast<uint32_t>(ch);
        if (cp > 0x10FFFF)
            cp = 0xFFFD;
        if (cp < 0x10000) {
            if (units.size() + 1 > maxUnits)
                break;
            units.push_back(static_cast<uint16_t>(cp));
        } else {
            // A pair needs two free places: with 69 of 70 units used the text ends here, one unit
            // short.
            if (units.size() + 2 > maxUnits)
                break;
            // 0x1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return units;
}

bool IsDecimalDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

}  // namespace

int BuildSMSSubmitPDU(const std::wstring& number, bool bInternational, const std::wstring& text, std::string& pdu)
{
    pdu.clear();
    if (number.size() > MAX_ADDRESS_DIGITS)
        return 0;
    // Later code narrows these characters to char, so anything but plain digits must fail here,
    // while pdu is still empty. An empty number passes.
    for (const wchar_t ch : number) {
        if (ch < L'0' || ch > L'9')
            return 0;
    }

    // No service centre, SMS-SUBMIT, message reference 0.
    pdu = "000100";
    AppendHexByte(pdu, static_cast<unsigned>(number.size()));
    pdu += bInternational ? "91" : "81";
    const size_t digits = number.size();
    // Each octet carries its two digits swapped, an odd last one padded with F: "12345" becomes
    // "2143F5".
    for (size_t i = 0; i < digits; i += 2) {
        pdu += i + 1 < digits ? static_cast<char>(number[i + 1]) : 'F';
        pdu += static_cast<char>(number[i]);
    }
    pdu += "00";  // protocol identifier

    const int iAlphabet = AlphabetOf(text);
    // Alphabets 0, 1 and 2 become schemes 00, 04 and 08.
    AppendHexByte(pdu, static_cast<unsigned>(iAlphabet * 4));
    if (iAlphabet == SMS_ALPHABET_GSM7) {
        const size_t count = std::min(text.size(), MAX_7BIT_CHARACTERS);
        std::vector<uint8_t> octets((count + 1) * 7 / 8);
        const int iOctets = PackGSM7Bit(text.data(), static_cast<int>(count), octets.data());
        // The length here counts septets, not octets: 160 characters write A0 before 140 octets.
        // The other two alphabets count octets.
        AppendHexByte(pdu, static_cast<unsigned>(count));
        for (int i = 0; i < iOctets; ++i)
            AppendHexByte(pdu, octets[static_cast<size_t>(i)]);
    } else if (iAlphabet == SMS_ALPHABET_8BIT) {
        const size_t count = std::min(text.size(), MAX_8BIT_CHARACTERS);
        AppendHexByte(pdu, static_cast<unsigned>(count));
        for (size_t i = 0; i < count; ++i)
            AppendHexByte(pdu, static_cast<unsigned>(text[i]) & 0xFF);
    } else {
        const std::vector<uint16_t> units = ToUTF16Units(text, MAX_UCS2_UNITS);
        AppendHexByte(pdu, static_cast<unsigned>(units.size() * 2));
        for (const uint16_t unit : units) {
            AppendHexByte(pdu, unit >> 8);
            AppendHexByte(pdu, unit & 0xFF);
        }
    }
    // Leaves out the service centre length octet: number "12345" with an empty text makes 11
    // octets and returns 10.
    return static_cast<int>(pdu.size() / 2) - 1;
}

bool ParseSMSDeliverPDU(const char* pPDU, int iLength, const char*& szKind, std::wstring& number,
                        bool& bInternational, std::wstring& text)
{
    szKind = "";
    number.clear();
    bInternational = false;
    text.clear();
    if (pPDU == nullptr || iLength < 2)
        return false;

    // Service centre: skipped.
    const int iCentreOctets = HexByteValue(pPDU);
    // The length octet does not count itself: 07 skips 16 characters in all.
    if (iCentreOctets < 0 || 2 * iCentreOctets + 2 > iLength)
        return false;
    int iPos = 2 * iCentreOctets + 2;

    // First octet: message type indicator 0 is SMS-DELIVER.
    if (iLength - iPos < 2)
        return false;
    const int iFirst = HexByteValue(pPDU + iPos);
    if (iFirst < 0 || (iFirst & 0x03) != 0)
        return false;
    iPos += 2;

    // Originating address: digit count, type of address, swapped semi-octets.
    if (iLength - iPos < 2)
        return false;
    const int iDigits = HexByteValue(pPDU + iPos);
    if (iDigits < 0)
        return false;
    iPos += 2;
    // Rounded up to whole octets: 11 digits occupy 12 characters.
    const int iAddressCharacters = (iDigits + 1) / 2 * 2;
    if (iLength - iPos < 2 + iAddressCharacters)
        return false;
    const int iType = HexByteValue(pPDU + iPos);
    if (iType < 0)
        return false;
    // Bits 4 to 6 hold the type of number: 0x91 gives 0x10, international, while 0x81 gives 0.
    bInternational = (iType & 0x70) == 0x10;
    iPos += 2;
    const char* pDigits = pPDU + iPos;
    for (int i = 0; i + 1 < iDigits; i += 2) {
        if (!IsDecimalDigit(pDigits[i]) || !IsDecimalDigit(pDigits[i + 1]))
            return false;
        number += static_cast<wchar_t>(pDigits[i + 1]);
        number += static_cast<wchar_t>(pDigits[i]);
    }
    if (iDigits % 2 != 0) {
        // With 5 digits this is index 4, the F that pads the last octet; the digit itself follows
        // it.
        const char* pLast = pDigits + iDigits - 1;
        if (pLast[0] != 'F' && pLast[0] != 'f')
            return false;
        number += static_cast<wchar_t>(static_cast<unsigned char>(pLast[1]));
    }
    iPos += iAddressCharacters;

    // Protocol identifier (ignored), coding scheme, time stamp (ignored), length.
    if (iLength - iPos < DELIVER_TAIL_CHARACTERS)
        return false;
    // From iPos the protocol identifier is at 0, the scheme at 2, the time stamp at 4 to 17 and
    // the length at 18.
    const int iScheme = HexByteValue(pPDU + iPos + 2);
    const int iUserLength = HexByteValue(pPDU + iPos + 18);
    if (iScheme < 0 || iUserLength < 0)
        return false;
    const char* pData = pPDU + iPos + DELIVER_TAIL_CHARACTERS;
    const int iRemaining = iLength - iPos - DELIVER_TAIL_CHARACTERS;

    switch (iScheme) {
    case 0x00:
        // Here the length counts septets, so the unpacker itself checks it against the characters
        // left.
        if (!UnpackGSM7BitHex(pData, iRemaining, iUserLength, text))
            return false;
        szKind = "PDU/7-bit";
        return true;
    case 0x04:
        if (iRemaining != 2 * iUserLength || !Hex8BitToText(pData, iRemaining, text))
            return false;
        szKind = "PDU/8-bit";
        return true;
    case 0x08:
        if (iRemaining != 2 * iUserLength || !HexToUCS2Text(pData, iRemaining, text))
            return false;
        szKind = "PDU/UCS-2";
        return true;
    default:  // classes, compression and reserved schemes
        return false;
    }
}

bool Hex8BitToText(const char* pHex, int iLength, std::wstring& text)
{
    text.clear();
    if (iLength < 0 || iLength % 2 != 0)
        return false;
    for (int i = 0; i < iLength; i += 2) {
        const int iValue = HexByteValue(pHex + i);
        if (iValue < 0)
            return false;
        text += static_cast<wchar_t>(iValue);
    }
    return true;
}

bool HexToUCS2Text(const char* pHex, int iLength, std::wstring& text)
{
    text.clear();
    if (iLength < 0 || iLength % 4 != 0)
        return false;
    // A high surrogate waiting for its partner; 0 means none, which no surrogate can equal.
    uint32_t pendingHigh = 0;
    bool bOk = true;
    for (int i = 0; i < iLength; i += 4) {
        const int iHigh = HexByteValue(pHex + i);
        const int iLow = iHigh < 0 ? -1 : HexByteValue(pHex + i + 2);
        if (iLow < 0) {
            // Leaves the loop instead of the function, so that a waiting high surrogate still
            // reaches the text.
            bOk = false;
            break;
        }
        const uint32_t unit = static_cast<uint32_t>((iHigh << 8) | iLow);
        if (pendingHigh != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                text += static_cast<wchar_t>(0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                pendingHigh = 0;
                continue;
            }
            // The waiting unit was alone: it goes out first, then the current one is handled as
            // usual and may itself start a pair.
            text += static_cast<wchar_t>(pendingHigh);
            pendingHigh = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            pendingHigh = unit;
        else
            text += static_cast<wchar_t>(unit);
    }
    if (pendingHigh != 0)
        text += static_cast<wchar_t>(pendingHigh);
    return bOk;
}

void NormalizePhoneNumber(std::wstring& number, bool& bInternational)
{
    bInternational = false;
    // The prefix is tested before KeepDigitsW, which would remove the "+" unseen. "0049123"
    // becomes "49123" and international, while "00" alone stays as it is.
    if (number.size() >= 3 && number.compare(0, 2, L"00") == 0) {
        number.erase(0, 2);
        bInternational = true;
    } else if (number.size() >= 2 && number[0] == L'+') {
        number.erase(0, 1);
        bInternational = true;
    }
    KeepDigitsW(number);
}

int GetMNCLength(int iMCC)
{
    return iMCC == 722 || (iMCC >= 300 && iMCC <= 399) ? 3 : 2;
}
