#pragma once
// Short messages in the PDU form that GSM modems exchange as hexadecimal text
// (3GPP TS 23.040): an SMS-SUBMIT built from a number and a text, an
// SMS-DELIVER read into sender and text, and the small helpers around them.
// Stateless; PDUs are written in upper case.
#include <string>

// The SMS-SUBMIT PDU for number (digits "0"-"9" only, at most 20) and text:
// the modem's stored service centre, no validity period, type of address 91
// (international) or 81, data coding scheme 00, 04 or 08 by GetSMSAlphabet,
// the text cut to 160, 140 or 70 characters (UCS-2 counts UTF-16 units and
// never cuts a surrogate pair). Returns the octets after the service centre
// length octet, the length a modem's send command expects; 0, with pdu
// empty, for a number it cannot carry.
int BuildSMSSubmitPDU(const std::wstring& number, bool bInternational, const std::wstring& text, std::string& pdu);

// Reads an SMS-DELIVER PDU of iLength hexadecimal characters. On success
// szKind is "PDU/7-bit", "PDU/8-bit" or "PDU/UCS-2", number holds the
// sender's digits and bInternational tells whether its type of number is
// international. On false the outputs hold what was read before the fault.
bool ParseSMSDeliverPDU(const char* pPDU, int iLength, const char*& szKind, std::wstring& number,
                        bool& bInternational, std::wstring& text);

// Each pair of hexadecimal digits becomes the character of that value
// (0-255). False for an odd or negative length or a pair that is not
// hexadecimal.
bool Hex8BitToText(const char* pHex, int iLength, std::wstring& text);
// Each group of four digits is one UTF-16 unit, most significant byte first;
// a surrogate pair becomes its code point, a lone surrogate stays as it is.
// False unless the length is a non-negative multiple of 4 of hexadecimal
// digits.
bool HexToUCS2Text(const char* pHex, int iLength, std::wstring& text);

// A leading "00" (when at least 3 characters) or "+" (when at least 2) is
// removed and makes bInternational true, else it becomes false; then every
// non-digit goes.
void NormalizePhoneNumber(std::wstring& number, bool& bInternational);

// Digits of the mobile network code after a mobile country code: 3 for 722
// and for 300 to 399, else 2.
int GetMNCLength(int iMCC);
