/*
 * Converts NetBIOS names between a plain record and the letter-pair form used in packets. For
 * sending, a record is made from a host name, padded to 16 bytes and encoded, with the scope
 * following as ordinary labels. For reading, the same steps run in reverse, with compression
 * pointers resolved before each label. One hop counter runs through the whole read of a name, so
 * pointers spread over several labels share a single limit.
 */
#include "net/resolve/NetBIOSName.h"

#include <cstring>

#include "core/TraceScope.h"
#include "core/text/AsciiText.h"

namespace {

constexpr int NETBIOS_NAME_TEXT_MAX = 15;

bool IsPointer(uint8_t byte)
{
    return (byte & 0xC0) == 0xC0;
}

// Only the sixteen capitals 'A' to 'P' stand for a half byte; -1 makes the reader refuse the whole
// name.
int DecodeLetter(uint8_t letter)
{
    return letter >= 'A' && letter <= 'P' ? letter - 'A' : -1;
}

} // namespace

void MakeNetBIOSName(SNetBIOSName& record, const char* szHostName, int iSuffix)
{
    CTraceScope trace("HAR::MnmbN");
    // The clearing supplies the NUL after the text: at most 15 of the 16 name bytes are filled
    // afterwards.
    std::memset(&record, 0, sizeof(record));
    if (szHostName != nullptr)
        std::memcpy(record.name, szHostName, strnlen(szHostName, NETBIOS_NAME_TEXT_MAX));
    MakeUpperBuffer(record.name);
    record.suffix = iSuffix;
}

void PadNetBIOSName(uint8_t (&padded)[16], const char* szName, char chPad, int iSuffix)
{
    CTraceScope trace("HAR::pn");
    const size_t length = szName != nullptr ? strnlen(szName, NETBIOS_NAME_TEXT_MAX) : 0;
    if (length > 0)
        std::memcpy(padded, szName, length);
    std::memset(padded + length, static_cast<uint8_t>(chPad), NETBIOS_NAME_TEXT_MAX - length);
    padded[15] = static_cast<uint8_t>(iSuffix);
}

// The buffer's size is not known here, so the caller must provide the room. A scope of n
// characters without empty parts adds n + 1 bytes to the 34, at most 98 in all.
int EncodeNetBIOSName(int iOffset, uint8_t* pBuffer, const SNetBIOSName& record)
{
    CTraceScope trace("HAR::PutNMBn");
    uint8_t padded[16];
    // The wildcard name is padded with zero bytes, every other with spaces.
    const bool bWildcard = record.name[0] == '*' && record.name[1] == '\0';
    PadNetBIOSName(padded, record.name, bWildcard ? '\0' : ' ', record.suffix);

    int iPos = iOffset;
    if (pBuffer != nullptr) {
        pBuffer[iPos] = 0x20;
        // Each byte becomes two letters, high half first: 'A' (0x41) gives "EB" and a padding
        // space (0x20) gives "CA". Sixteen bytes give the 32 letters announced by the length byte
        // 0x20.
        for (int i = 0; i < 16; ++i) {
            pBuffer[iPos + 1 + 2 * i] = static_cast<uint8_t>('A' + (padded[i] >> 4));
            pBuffer[iPos + 2 + 2 * i] = static_cast<uint8_t>('A' + (padded[i] & 0x0F));
        }
    }
    // The position advances outside the null check, here and in the scope loop, so that measuring
    // and writing return the same length.
    iPos += 33;

    // The scope as DNS labels; empty parts would end the name early, so
    // they are left out.
    const size_t scopeLength = strnlen(record.scope, sizeof(record.scope) - 1);
    size_t start = 0;
    while (start < scopeLength) {
        size_t end = start;
        while (end < scopeLength && record.scope[end] != '.')
            ++end;
        const size_t partLength = end - start;
        if (partLength > 0) {
            if (pBuffer != nullptr) {
                pBuffer[iPos] = static_cast<uint8_t>(partLength);
                std::memcpy(pBuffer + iPos + 1, record.scope + start, partLength);
            }
            iPos += 1 + static_cast<int>(partLength);
        }
        start = end + 1;
    }
    if (pBuffer != nullptr)
        pBuffer[iPos] = 0;
    ++iPos;
    return iPos - iOffset;
}

// An offset that holds no pointer comes back unchanged. The hop count belongs to the caller and is
// not reset here, which is what stops a circle of pointers.
int FollowNetBIOSNamePointers(const uint8_t* pPacket, int iLength, int iOffset, int& iHops)
{
    CTraceScope trace("HAR::hnptrs");
    int iPos = iOffset;
    while (iPos >= 0 && iPos < iLength && IsPointer(pPacket[iPos])) {
        if (iPos + 1 >= iLength || ++iHops > NETBIOS_NAME_POINTER_HOPS_MAX)
            return -1;
        const int iTarget = ((pPacket[iPos] & 0x3F) << 8) | pPacket[iPos + 1];
        if (iTarget > iLength - 2)
            return -1;
        iPos = iTarget;
    }
    return iPos >= 0 && iPos < iLength ? iPos : -1;
}

int ParseNetBIOSName(const uint8_t* pPacket, int iLength, int iOffset, SNetBIOSName& record)
{
    CTraceScope trace("HAR::PnmbN");
    std::memset(&record, 0, sizeof(record));
    if (pPacket == nullptr || iOffset < 0 || iOffset >= iLength)
        return 0;

    int iHops = 0;
    int iUsed = 0;  // fixed once the first pointer is met
    int iPos = iOffset;
    // Follows pointers at iPos; the first one fixes the bytes used.
    auto follow = [&]() {
        // Reads the byte at iPos before any range check, so iPos must already be inside the
        // packet. A pointer makes iUsed at least 2, so 0 can mean that none was met yet.
        if (iUsed == 0 && IsPointer(pPacket[iPos]))
            iUsed = iPos - iOffset + 2;
        iPos = FollowNetBIOSNamePointers(pPacket, iLength, iPos, iHops);
        return iPos >= 0;
    };

    // Clears the record again, so a name that breaks off halfway leaves no partial text behind.
    auto fail = [&record]() {
        std::memset(&record, 0, sizeof(record));
        return 0;
    };

    if (!follow())
        return fail();
    // The first label holds the name as pairs of letters.
    const int iLabel = pPacket[iPos];
    // The length must be even because letters come in pairs, and at most 32 because the decoded
    // bytes go into a 16-byte array.
    if (iLabel < 1 || iLabel > 63 || iPos + 1 + iLabel > iLength || iLabel % 2 != 0 || iLabel / 2 > 16)
        return fail();
    uint8_t decoded[16] = {};
    const int iCount = iLabel / 2;
    for (int i = 0; i < iCount; ++i) {
        const int iHigh = DecodeLetter(pPacket[iPos + 1 + 2 * i]);
        const int iLow = DecodeLetter(pPacket[iPos + 2 + 2 * i]);
        if (iHigh < 0 || iLow < 0)
            return fail();
        // For example 'F' and 'H' are 5 and 7, which gives 0x57, the letter 'W'.
        decoded[i] = static_cast<uint8_t>((iHigh << 4) | iLow);
    }
    // Only a full 16-byte name carries a suffix; a shorter one keeps suffix 0 and its bytes
    // untrimmed. Trailing spaces are padding and are dropped, while zero padding ends the text by
    // itself.
    if (iCount == 16) {
        record.suffix = decoded[15];
        int iTextLength = NETBIOS_NAME_TEXT_MAX;
        while (iTextLength > 0 && decoded[iTextLength - 1] == ' ')
            --iTextLength;
        std::memcpy(record.name, decoded, iTextLength);
    } else {
        std::memcpy(record.name, decoded, iCount);
    }
    iPos += 1 + iLabel;

    // Further labels are the scope. It must fit its field with the NUL.
    size_t scopeLength = 0;
    // The name must end with a 0 byte: running out of packet first is a failure, even when the
    // last label fits exactly.
    for (int iLabels = 0;; ++iLabels) {
        if (iPos >= iLength || !follow())
            return fail();
        const int iPart = pPacket[iPos];
        if (iPart == 0) {
            ++iPos;
            break;
        }
        // Includes the dot between parts, so 3 characters and a part of 4 need 8. The limit of 63
        // leaves the last scope byte as the NUL set by the clearing.
        const size_t needed = scopeLength + (scopeLength > 0 ? 1 : 0) + iPart;
        if (iPart > 63 || iPos + 1 + iPart > iLength || iLabels >= NETBIOS_SCOPE_LABELS_MAX ||
            needed > sizeof(record.scope) - 1)
            return fail();
        if (scopeLength > 0)
            record.scope[scopeLength++] = '.';
        std::memcpy(record.scope + scopeLength, pPacket + iPos + 1, iPart);
        scopeLength += iPart;
        iPos += 1 + iPart;
    }
    // An unscoped name written out in full uses 1 + 32 + 1 = 34 bytes. If a pointer follows its
    // first label instead of the 0 byte, the count is 33 + 2 = 35.
    return iUsed != 0 ? iUsed : iPos - iOffset;
}
