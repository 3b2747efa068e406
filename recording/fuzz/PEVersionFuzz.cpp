// A file from the software-updates folder read as a Windows executable: the
// section table, the resource directory and the version block are all taken
// from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/PEVersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    // A copy of exactly the input, so reads past it are caught.
    std::vector<uint8_t> bytes(pData, pData + size);
    std::vector<SPEVersionString> strings;
    if (PlatformReadPEVersionStrings(bytes.data(), bytes.size(), strings)) {
        std::wstring value;
        PlatformFindVersionString(strings, L"040904b0", L"CompanyName", value);
        for (const SPEVersionString& s : strings) {
            if (s.value.size() > size || s.name.size() > size)
                std::abort();
        }
    }
    return 0;
}
