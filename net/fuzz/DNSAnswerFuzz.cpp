// One received datagram through everything the resolver reads of an answer:
// the answer reader in DNS and in NetBIOS mode, the question check, and the
// two name readers at the question's offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/resolve/NameQueryCoding.h"
#include "net/resolve/NetBIOSName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size > 65535)  // larger than any datagram
        return 0;
    const int iLength = static_cast<int>(size);

    uint32_t dwAddress = 0;
    ReadNameQueryAnswer(pData, iLength, false, dwAddress);
    ReadNameQueryAnswer(pData, iLength, true, dwAddress);

    std::string name;
    uint16_t wType = 0;
    uint16_t wClass = 0;
    ReadDNSQuestion(pData, iLength, name, wType, wClass);

    int iCursor = 12;
    if (ParseDNSName(iCursor, pData, iLength, name) && (name.size() > DNS_NAME_TEXT_MAX || iCursor > iLength))
        std::abort();

    SNetBIOSName record;
    const int iUsed = ParseNetBIOSName(pData, iLength, 12, record);
    if (iUsed < 0 || (iUsed > 0 && 12 + iUsed > iLength) || record.scope[sizeof(record.scope) - 1] != '\0')
        std::abort();
    return 0;
}
