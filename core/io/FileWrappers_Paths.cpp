// Path texts: no file-system access.
#include "core/io/FileWrappers.h"

#include <cwchar>

namespace {

// The range is one component from start up to, not including, end. Longer dot names such as "..."
// are ordinary names here.
bool IsDotComponent(const std::wstring& text, size_t start, size_t end)
{
    const size_t length = end - start;
    return (length == 1 && text[start] == L'.') || (length == 2 && text[start] == L'.' && text[start + 1] == L'.');
}

} // namespace

wchar_t GetPathSeparator()
{
    return L'/';
}

bool IsPathSeparatorChar(wchar_t ch)
{
    return ch == L'\\' || ch == L'/';
}

void AddTrailingBackslash(std::wstring& path)
{
    // Either separator counts as an ending, so "a\" stays as it is and does not become "a\/".
    if (!path.empty() && !IsPathSeparatorChar(path.back()))
        path += GetPathSeparator();
}

void AddTrailingBackslashBuffer(wchar_t* wszBuffer)
{
    const size_t length = std::wcslen(wszBuffer);
    // The length is tested first, because an empty text has no last character to look at.
    if (length > 0 && !IsPathSeparatorChar(wszBuffer[length - 1])) {
        wszBuffer[length] = GetPathSeparator();
        wszBuffer[length + 1] = L'\0';
    }
}

void RemoveTrailingSlash(std::wstring& path)
{
    if (!path.empty() && IsPathSeparatorChar(path.back()))
        path.pop_back();
}

size_t RemoveTrailingSlashBuffer(wchar_t* wszBuffer)
{
    const size_t length = std::wcslen(wszBuffer);
    if (length > 0 && IsPathSeparatorChar(wszBuffer[length - 1]))
        wszBuffer[length - 1] = L'\0';
    return length;
}

void SplitFileName(std::wstring& path, std::wstring& name)
{
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        name = path;
        path.clear();
    } else {
        // The name is copied before path is shortened: "a/b.txt" gives "b.txt" and leaves "a/".
        name = path.substr(separator + 1);
        path.resize(separator + 1);
    }
}

void GetFileExtension(const std::wstring& path, std::wstring& extension)
{
    // Whichever comes last, separator or dot, decides. In "a.b/c" it is the '/', so the extension
    // is cleared; "x.tar.gz" gives ".gz".
    const size_t last = path.find_last_of(L"\\/.");
    if (last != std::wstring::npos && path[last] == L'.')
        extension = path.substr(last);
    else
        extension.clear();
}

bool HasNoParentReference(const std::wstring& relativePath)
{
    if (!relativePath.empty() && IsPathSeparatorChar(relativePath[0]))
        return false;
    size_t start = 0;
    // Runs one step past the last character, so the end closes the last component as a separator
    // would. In "a/.." start is 2 and i reaches 4, so the two dots are refused; "a..b" passes,
    // being one component of four characters.
    for (size_t i = 0; i <= relativePath.size(); ++i) {
        const bool bEnd = i == relativePath.size();
        if (!bEnd && !IsPathSeparatorChar(relativePath[i]))
            continue;
        if (!bEnd && i > 0 && IsPathSeparatorChar(relativePath[i - 1]))
            return false;
        if (i - start == 2 && relativePath[start] == L'.' && relativePath[start + 1] == L'.')
            return false;
        start = i + 1;
    }
    return true;
}

bool IsPlainFileName(const std::wstring& name)
{
    return !name.empty() && name.find_first_of(L"\\/") == std::wstring::npos && name != L"." && name != L"..";
}

bool JoinPathUnderRoot(const std::wstring& root, const std::wstring& relativeName, std::wstring& out, bool bAllowEmpty)
{
    // out must be a different string from root and relativeName, since it is cleared before they
    // are read.
    out.clear();
    if (root.empty() || root.find(L'\0') != std::wstring::npos)
        return false;
    // NUL would cut the path on its way to the system; ':' makes drive forms
    // and Windows stream names.
    if (relativeName.find_first_of(std::wstring(L"\0:", 2)) != std::wstring::npos)
        return false;
    if (!relativeName.empty() && IsPathSeparatorChar(relativeName[0]))
        return false;
    size_t end = relativeName.size();
    if (end > 0 && IsPathSeparatorChar(relativeName[end - 1]))
        --end;  // one trailing separator names the same folder
    if (end == 0 && !bAllowEmpty)
        return false;

    std::wstring joined(root);
    // The root's trailing separators go, but its first character stays: "/" with "a" gives "/a".
    while (joined.size() > 1 && IsPathSeparatorChar(joined.back()))
        joined.pop_back();
    size_t start = 0;
    // Root "/data/" with the name "a\b/" has end at 3 here and yields "/data/a/b".
    while (start < end) {
        size_t stop = start;
        while (stop < end && !IsPathSeparatorChar(relativeName[stop]))
            ++stop;
        // An empty component comes from two separators in a row.
        if (stop == start || IsDotComponent(relativeName, start, stop))
            return false;
        if (joined.back() != L'/')
            joined += L'/';
        joined.append(relativeName, start, stop - start);
        start = stop + 1;
        // A separator right before the end leaves an empty last component.
        if (stop < end && start == end)
            return false;
    }
    // The result is handed over only here, so a refusal halfway leaves out empty.
    out.swap(joined);
    return true;
}
