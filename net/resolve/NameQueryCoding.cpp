/*
 * Builds name queries into a fixed buffer and reads addresses out of received answers. Both
 * builders clear the buffer, write the shared header, then the name, then type and class; the DNS
 * one lays out its labels itself, while the NetBIOS one leaves that to the NetBIOS name functions.
 * Reading moves one cursor through the packet: past the header, past the question if there is one,
 * then record by record until an address turns up. Nothing is kept between calls, and the lengths
 * found in a packet are checked against its size before the bytes they cover are read.
 */
#include "net/resolve/NameQueryCoding.h"

#include <cstring>

#include "core/TraceScope.h"
#include "core/text/ByteOrder.h"
#include "net/resolve/NetBIOSName.h"
#include "net/resolve/ResolutionStatus.h"

namespace {

constexpr int HEADER_LENGTH = 12;
constexpr uint8_t FLAG_RECURSION_DESIRED = 0x01;  // byte 2
constexpr uint8_t FLAG_RESPONSE = 0x80;           // byte 2
constexpr uint8_t FLAG_BROADCAST = 0x10;          // byte 3

// Writes only bytes 0 to 5. The answer, authority and additional counts in bytes 6 to 11 are zero
// only because both builders clear the buffer first.
void WriteHeader(uint8_t* pBuffer, uint16_t wTransactionId, bool bNetBIOS)
{
    WriteU16BE(wTransactionId, pBuffer);
    pBuffer[2] = FLAG_RECURSION_DESIRED;
    pBuffer[3] = bNetBIOS ? FLAG_BROADCAST : 0x00;
    WriteU16BE(1, pBuffer + 4);  // one question; the other counts stay 0
}

void WriteTypeAndClass(uint8_t* pBuffer, uint16_t wType)
{
    WriteU16BE(wType, pBuffer);
    WriteU16BE(DNS_CLASS_IN, pBuffer + 2);
}

// Skips the one question at the cursor; false when it does not parse.
bool SkipQuestion(const uint8_t* pData, int iLength, int& iCursor, std::string& name)
{
    if (!ParseDNSName(iCursor, pData, iLength, name) || iLength - iCursor < 4)
        return false;
    iCursor += 4;
    return true;
}

} // namespace

int BuildDNSQuery(uint8_t (&buffer)[NAME_QUERY_BUFFER_SIZE], uint16_t wTransactionId, const char* szHostName)
{
    std::memset(buffer, 0, sizeof(buffer));
    // The loop below has no bounds test of its own, so this check must come before it. With 12
    // header bytes, n and 4 bytes of type and class in 272, the longest name that passes has 254
    // characters.
    const size_t nameLength = szHostName != nullptr ? std::strlen(szHostName) : 0;
    // Every part adds its length byte, the name its final 0 byte: n = length + 2.
    if (HEADER_LENGTH + nameLength + 2 + 4 > sizeof(buffer))
        return 0;
    WriteHeader(buffer, wTransactionId, false);
    int iPos = HEADER_LENGTH;
    size_t start = 0;
    // For "a.bc" this writes 1 'a' 2 'b' 'c'; the closing 0 makes 6 bytes, so the query is 12 + 6
    // + 4 = 22 bytes long.
    for (;;) {
        size_t end = start;
        while (end < nameLength && szHostName[end] != '.')
            ++end;
        buffer[iPos++] = static_cast<uint8_t>(end - start);
        std::memcpy(buffer + iPos, szHostName + start, end - start);
        iPos += static_cast<int>(end - start);
        if (end >= nameLength)
            break;
        start = end + 1;
    }
    buffer[iPos++] = 0;
    WriteTypeAndClass(buffer + iPos, DNS_TYPE_A);
    return iPos + 4;
}

int BuildNetBIOSQuery(uint8_t (&buffer)[NAME_QUERY_BUFFER_SIZE], uint16_t wTransactionId, const char* szHostName)
{
    std::memset(buffer, 0, sizeof(buffer));
    WriteHeader(buffer, wTransactionId, true);
    SNetBIOSName record;
    MakeNetBIOSName(record, szHostName, 0x00);
    // The record has no scope, so the name takes 34 bytes: type and class land at offsets 46 and
    // 48, and the rest of the datagram stays zero.
    const int iNameLength = EncodeNetBIOSName(HEADER_LENGTH, buffer, record);
    WriteTypeAndClass(buffer + HEADER_LENGTH + iNameLength, DNS_TYPE_NB);
    return NAME_QUERY_BUFFER_SIZE;
}

// The caller's cursor is written only at the end, so a failed read leaves it where it was, while
// the text may already hold the parts read so far.
bool ParseDNSName(int& iCursor, const uint8_t* pPacket, int iLength, std::string& text)
{
    CTraceScope trace("HAR::ParseDNSN");
    text.clear();
    if (pPacket == nullptr || iCursor < 0)
        return false;
    int iPos = iCursor;
    while (iPos < iLength && pPacket[iPos] == 0)
        ++iPos;
    if (iPos >= iLength)
        return false;

    int iEnd = -1;  // where the cursor goes: fixed by the first pointer
    int iHops = 0;
    // Each pass follows a pointer, ends the name or adds at least one byte of text. The hop limit
    // and the text limit therefore bound the loop even when pointers form a circle.
    for (;;) {
        if (iPos >= iLength)
            return false;
        const uint8_t byte = pPacket[iPos];
        if ((byte & 0xC0) == 0xC0) {
            if (iPos + 1 >= iLength || ++iHops > DNS_NAME_POINTER_HOPS_MAX)
                return false;
            // The low 6 bits of the first byte and the whole second byte form an offset from the
            // packet start: C0 0C leads to 12, the first byte after the header.
            const int iTarget = ((byte & 0x3F) << 8) | pPacket[iPos + 1];
            if (iTarget >= iLength)
                return false;
            // In the packet the name ends with its first pointer, whatever the pointer leads to.
            // Later pointers must not move this end, or the next field would be read from the
            // wrong place.
            if (iEnd < 0)
                iEnd = iPos + 2;
            iPos = iTarget;
            continue;
        }
        if (byte == 0) {
            if (iEnd < 0)
                iEnd = iPos + 1;
            break;
        }
        // Counts the dot that joins the parts: "www" followed by a part of 7 gives 3 + 1 + 7 = 11.
        // The second test requires the last byte of the part to lie inside the packet.
        const size_t grown = text.size() + (text.empty() ? 0 : 1) + byte;
        if (grown > DNS_NAME_TEXT_MAX || iPos + byte >= iLength)
            return false;
        if (!text.empty())
            text += '.';
        text.append(reinterpret_cast<const char*>(pPacket + iPos + 1), byte);
        iPos += 1 + byte;
    }
    iCursor = iEnd;
    return true;
}

// The address is written only when the result is EResolutionStatusResolved; on every other outcome
// the caller's variable keeps its value.
int ReadNameQueryAnswer(const uint8_t* pData, int iLength, bool bNetBIOS, uint32_t& dwAddress)
{
    if (pData == nullptr || iLength <= 0)
        return EResolutionStatusEmpty;
    // This also covers the fixed header reads below, which have no length checks of their own.
    if (iLength < NAME_ANSWER_LENGTH_MIN)
        return EResolutionStatusTooShort;
    const uint16_t wQuestions = ReadU16BE(pData + 4);
    if ((pData[2] & FLAG_RESPONSE) == 0 || (wQuestions != 1 && !bNetBIOS))
        return EResolutionStatusUnexpected;
    const uint16_t wAnswers = ReadU16BE(pData + 6);
    if (wAnswers == 0)
        return EResolutionStatusNoAnswers;

    int iCursor = HEADER_LENGTH;
    std::string name;
    // Serves NetBIOS questions too: an encoded NetBIOS name is also a chain of length-prefixed
    // labels, so the DNS reader can step over it.
    if (wQuestions == 1 && !SkipQuestion(pData, iLength, iCursor, name))
        return EResolutionStatusParseError;

    for (uint16_t i = 0; i < wAnswers; ++i) {
        // Owner names are not compared: the first address record wins.
        if (bNetBIOS) {
            SNetBIOSName owner;
            const int iUsed = ParseNetBIOSName(pData, iLength, iCursor, owner);
            if (iUsed == 0)
                return EResolutionStatusParseError;
            iCursor += iUsed;
        } else if (!ParseDNSName(iCursor, pData, iLength, name)) {
            return EResolutionStatusParseError;
        }
        // The fixed part of a record is type (2), class (2), time to live (4) and data length (2),
        // 10 bytes in all, with the data behind it.
        if (iLength - iCursor < 10)
            return EResolutionStatusParseError;
        const uint16_t wType = ReadU16BE(pData + iCursor);
        const uint16_t wClass = ReadU16BE(pData + iCursor + 2);
        const uint16_t wDataLength = ReadU16BE(pData + iCursor + 8);
        const uint8_t* pRecordData = pData + iCursor + 10;
        if (iLength - iCursor - 10 < wDataLength)
            return EResolutionStatusParseError;
        // Both address kinds are accepted in either mode. The bytes are copied without conversion,
        // which keeps them in network order.
        if (wType == DNS_TYPE_A && wClass == DNS_CLASS_IN && wDataLength == 4) {
            std::memcpy(&dwAddress, pRecordData, 4);
            return EResolutionStatusResolved;
        }
        if (wType == DNS_TYPE_NB && wClass == DNS_CLASS_IN && wDataLength == 6) {
            std::memcpy(&dwAddress, pRecordData + 2, 4);  // after the name flags
            return EResolutionStatusResolved;
        }
        // A record of another kind, such as an alias placed before the address, is stepped over by
        // its own data length.
        iCursor += 10 + wDataLength;
        if (iCursor >= iLength)
            return EResolutionStatusParseError;
    }
    return EResolutionStatusUnexpected;
}

bool ReadDNSQuestion(const uint8_t* pData, int iLength, std::string& name, uint16_t& wType, uint16_t& wClass)
{
    name.clear();
    if (pData == nullptr || iLength < HEADER_LENGTH || ReadU16BE(pData + 4) != 1)
        return false;
    int iCursor = HEADER_LENGTH;
    if (!SkipQuestion(pData, iLength, iCursor, name))
        return false;
    // The cursor is already past the question, so the type lies 4 bytes back and the class 2.
    wType = ReadU16BE(pData + iCursor - 4);
    wClass = ReadU16BE(pData + iCursor - 2);
    return true;
}
