// One modem line through the deliver reader and the user-data converters it
// uses, with the bounds each result must keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text/sms/GSM7Bit.h"
#include "core/text/sms/SMSPDU.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size > 4096)  // far beyond any PDU
        return 0;
    const char* pText = reinterpret_cast<const char*>(pData);
    const int iLength = static_cast<int>(size);

    const char* szKind = nullptr;
    std::wstring number;
    bool bInternational = false;
    std::wstring text;
    if (ParseSMSDeliverPDU(pText, iLength, szKind, number, bInternational, text)) {
        const bool bKnownKind = std::strcmp(szKind, "PDU/7-bit") == 0 || std::strcmp(szKind, "PDU/8-bit") == 0 ||
                                std::strcmp(szKind, "PDU/UCS-2") == 0;
        // At most 255 digits; never more characters than the input's digits.
        if (!bKnownKind || number.size() > 255 || text.size() > size)
            std::abort();
    }

    if (UnpackGSM7BitHex(pText, iLength, -1, text) && text.size() > 4 * size / 7)
        std::abort();
    if (Hex8BitToText(pText, iLength, text) && text.size() != size / 2)
        std::abort();
    if (HexToUCS2Text(pText, iLength, text) && text.size() > size / 4)
        std::abort();
    return 0;
}
