#pragma once
// The version information of Windows executables (the string tables of the
// RT_VERSION resource), read from the file itself: the packages in a
// software-updates folder come from outside, so every offset, length and
// nesting level is checked before it is followed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SPEVersionString {
    std::wstring table;  // "040904b0": language and code page in hex
    std::wstring name;   // "CompanyName"
    std::wstring value;
};

// Reads bytes of the image at an offset; the count read (short at its end).
class IPEImageSource {
public:
    virtual size_t ReadAt(uint64_t offset, void* pBuffer, size_t size) = 0;
    virtual uint64_t GetSize() = 0;

protected:
    ~IPEImageSource() = default;
};

// The strings of the first version resource, in file order; false when the
// image has none or any structure on the way to it is malformed.
bool PlatformReadPEVersionStrings(IPEImageSource& source, std::vector<SPEVersionString>& strings);
bool PlatformReadPEVersionStrings(const uint8_t* pData, size_t size, std::vector<SPEVersionString>& strings);
// The same for a file (UTF-8 path); false also when it cannot be opened.
bool PlatformReadFileVersionStrings(const char* szPath, std::vector<SPEVersionString>& strings);

// The value under "\StringFileInfo\<table>\<name>"; table and name match
// without regard to ASCII case, as the system's version query does.
bool PlatformFindVersionString(const std::vector<SPEVersionString>& strings, const wchar_t* wszTable,
                               const wchar_t* wszName, std::wstring& value);
