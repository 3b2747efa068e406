// Composite folder operations: creating a whole path, listing, ordering.
#include "core/io/FileWrappers.h"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/TraceScope.h"
#include "core/io/FileErrorLog.h"
#include "core/io/NativePath.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kMaxCreatePath = 300;

// One folder of a path walk; an existing folder counts as made.
struct SFolderAttempt {
    std::wstring path;
    int iError = 0;
};

bool MakeFolderQuietly(const std::wstring& path, SFolderAttempt& failed)
{
    std::string native;
    if (WideToNativePath(path, native)) {
        if (mkdir(native.c_str(), 0777) == 0)
            return true;
        failed.iError = errno;
        struct stat st;
        if (failed.iError == EEXIST && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    } else {
        failed.iError = EINVAL;
    }
    failed.path = path;
    return false;
}

// Always false, for the walk's return.
bool LogFailedAttempt(const SFolderAttempt& failed)
{
    LogFileError(failed.iError, "Error creating directory %ls: (%d) %ls", failed.path.c_str());
    return false;
}

bool EndsWithIgnoringAsciiCase(const std::wstring& name, const std::wstring& suffix)
{
    if (suffix.size() > name.size())
        return false;
    const size_t offset = name.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        wchar_t a = name[offset + i];
        wchar_t b = suffix[i];
        if (a >= L'A' && a <= L'Z')
            a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z')
            b = static_cast<wchar_t>(b - L'A' + L'a');
        if (a != b)
            return false;
    }
    return true;
}

// Calls visit(name, attributes) for each entry of the folder but "." and
// ".." whose name is UTF-8 (others cannot be named in wide text). False
// when the folder cannot be listed.
template <class TVisit>
bool VisitFolder(const std::wstring& folder, TVisit visit)
{
    std::string native;
    if (!WideToNativePath(folder, native))
        return false;
    DIR* pDir = opendir(native.empty() ? "." : native.c_str());
    if (pDir == nullptr)
        return false;
    if (!native.empty() && native.back() != '/')
        native += '/';
    const size_t baseLength = native.size();
    std::wstring name;
    while (const struct dirent* pEntry = readdir(pDir)) {
        const char* szName = pEntry->d_name;
        if (szName[0] == '.' && (szName[1] == '\0' || (szName[1] == '.' && szName[2] == '\0')))
            continue;
        const size_t length = std::char_traits<char>::length(szName);
        if (!NativeToWidePath(szName, length, name))
            continue;
        native.resize(baseLength);
        native.append(szName, length);
        uint32_t attributes = 0;
        if (!PlatformGetFileAttributes(native.c_str(), &attributes))
            attributes = 0;  // a dangling link or an entry that just went away
        visit(name, attributes);
    }
    closedir(pDir);
    return true;
}

} // namespace

bool CreateDirectoryPath(const std::wstring& path)
{
    CTraceScope scope("MU::CDP");
    // The path may come in its Windows form; every separator is one here.
    std::wstring work(path);
    std::replace(work.begin(), work.end(), L'\\', L'/');
    // A missing parent is what this walk is for, not an error: attempts stay
    // quiet, and only the one that finally fails is logged.
    SFolderAttempt last;
    if (MakeFolderQuietly(work, last))
        return true;
    if (work.empty() || work.size() >= kMaxCreatePath)
        return LogFailedAttempt(last);

    size_t end = work.size();
    while (end > 0 && work[end - 1] == L'/')
        --end;
    if (end == 0)
        return LogFailedAttempt(last);
    if (end < work.size()) {
        work.resize(end);
        if (MakeFolderQuietly(work, last))
            return true;
        sched_yield();
    }

    // Up: the first ancestor that exists or can be made.
    std::vector<size_t> cuts;
    bool bResult = false;
    for (size_t i = work.size() - 1; i > 0 && !bResult; --i) {
        if (work[i] != L'/')
            continue;
        cuts.push_back(i);
        bResult = MakeFolderQuietly(work.substr(0, i), last);
        if (!bResult)
            sched_yield();
    }
    if (!bResult)
        return LogFailedAttempt(last);

    // Down again, one level at a time, to the whole path.
    for (size_t k = cuts.size(); k-- > 0 && bResult;) {
        const size_t levelEnd = k > 0 ? cuts[k - 1] : work.size();
        bResult = MakeFolderQuietly(work.substr(0, levelEnd), last);
        sched_yield();
    }
    return bResult || LogFailedAttempt(last);
}

int FindFiles(const std::wstring& folder, const std::wstring& suffix, std::vector<std::wstring>& names)
{
    std::vector<std::wstring> found;
    bool bAnyMatch = false;
    const bool bListed = VisitFolder(folder, [&](const std::wstring& name, uint32_t attributes) {
        if (!EndsWithIgnoringAsciiCase(name, suffix))
            return;
        bAnyMatch = true;
        if ((attributes & kPlatformFileAttributeArchive) != 0)
            found.push_back(name);
    });
    if (!bListed || !bAnyMatch)
        return -1;
    // The system lists in no set order; callers get a stable one.
    std::sort(found.begin(), found.end());
    names.insert(names.end(), found.begin(), found.end());
    return static_cast<int>(found.size());
}

int FindFolders(const std::wstring& folder, std::vector<std::wstring>& names)
{
    std::vector<std::wstring> found;
    const bool bListed = VisitFolder(folder, [&](const std::wstring& name, uint32_t attributes) {
        if ((attributes & kPlatformFileAttributeDirectory) != 0 && name[0] != L'.')
            found.push_back(name);
    });
    if (!bListed)
        return -1;
    std::sort(found.begin(), found.end());
    names.insert(names.end(), found.begin(), found.end());
    return static_cast<int>(found.size());
}

void SortFilesByTime(std::vector<std::wstring>& names, const std::wstring& folder)
{
    std::wstring base(folder);
    AddTrailingBackslash(base);
    std::vector<std::pair<uint64_t, std::wstring>> timed;
    timed.reserve(names.size());
    for (std::wstring& name : names) {
        uint64_t creation = 0;
        if (!GetFileTimes(base + name, &creation, nullptr, nullptr))
            creation = 0;
        timed.emplace_back(creation, std::move(name));
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < timed.size(); ++i)
        names[i] = std::move(timed[i].second);
}
