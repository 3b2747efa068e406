/*
 * Maps file extensions to content types and tells image files by the same table. Lookups by path
 * or by wide file name first cut out the extension and end in the same table search, so a new
 * table entry takes effect for them too. An extension missing from the table still yields a type,
 * but the result is false.
 */
#include "core/text/http/MIMETypes.h"

#include <cstring>

#include "core/io/FileWrappers.h"
#include "core/text/AsciiText.h"
#include "core/text/UTF8.h"

namespace {

// Extensions must be lower case with no blanks around the commas, as they are compared byte for
// byte with the lowered input.
struct SMIMEEntry {
    const char* szExtensions;  // separated by ","
    const char* szType;
};

constexpr SMIMEEntry kMIMETypes[] = {
    {"jpg,jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"h264", "video/H264"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"txt", "text/plain"},
    {"mfd", "text/xml"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"js", "application/javascript"},
    {"htm,html", "text/html"},
    {"css", "text/css"},
    {"swf", "application/x-shockwave-flash"},
    {"exe", "application/vnd.microsoft.portable-executable"},
};

// Compares whole list items, so "jp" does not match "jpg,jpeg". For "jpeg" the first item fails on
// its length of 3, and the search goes on after the comma. An empty extension matches nothing, as
// no item is empty.
bool ListHas(const char* szList, const std::string& extension)
{
    const char* p = szList;
    for (;;) {
        const char* pComma = std::strchr(p, ',');
        const size_t length = pComma != nullptr ? static_cast<size_t>(pComma - p) : std::strlen(p);
        if (length == extension.size() && extension.compare(0, length, p, length) == 0)
            return true;
        if (pComma == nullptr)
            return false;
        p = pComma + 1;
    }
}

bool IsTypeByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
}

} // namespace

bool GetMIMEType(const char* pExtension, int iLength, std::string& mimeType)
{
    std::string extension;
    if (pExtension != nullptr && iLength > 0)
        ToLowerASCII(pExtension, iLength, extension);
    for (const SMIMEEntry& entry : kMIMETypes) {
        if (ListHas(entry.szExtensions, extension)) {
            mimeType = entry.szType;
            return true;
        }
    }
    // The extension may come from a requested path, so each byte is checked before it becomes part
    // of the type: "p;g" ends here. An empty extension passes and gives "application/".
    for (char c : extension) {
        if (!IsTypeByte(c)) {
            mimeType = "application/octet-stream";
            return false;
        }
    }
    mimeType = "application/" + extension;
    return false;
}

bool GetMIMETypeOfPath(const std::string& path, std::string& mimeType)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // In "/a.b/file" the last dot belongs to a directory, so there is no extension. "x.tar.gz" is
    // looked up as "gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return GetMIMEType(nullptr, 0, mimeType);
    return GetMIMEType(path.data() + dot + 1, static_cast<int>(path.size() - dot - 1), mimeType);
}

bool IsImageExtension(const char* pExtension, int iLength)
{
    std::string mimeType;
    // An unlisted extension such as "svg" is no image here, whatever its file holds.
    return GetMIMEType(pExtension, iLength, mimeType) && mimeType.compare(0, 6, "image/") == 0;
}

bool IsImageFileName(const std::wstring& path)
{
    std::wstring extension;
    GetFileExtension(path, extension);
    // The first unit is skipped below, so an empty extension has to leave before the size minus 1
    // wraps.
    if (extension.empty())
        return false;
    std::string utf8;
    WideToUTF8(extension.data() + 1, extension.size() - 1, utf8);
    return IsImageExtension(utf8.data(), static_cast<int>(utf8.size()));
}
