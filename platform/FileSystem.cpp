/*
 * Wraps Linux file calls and folder lookups behind functions that use 64-bit file times counted in
 * 100-nanosecond ticks. Creation times take a detour: PlatformSetFileTimes stores them in an
 * extended attribute, which PlatformGetFileTimes prefers to what the file system reports. The
 * folder functions take absolute paths from the environment and fall back to the home folder or
 * "/tmp". Nothing is cached, so a changed environment variable shows at the next call.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/SystemTime.h"

namespace {

constexpr const char* kCreatedAttribute = "user.cvn.created";

uint64_t TimestampToFileTime(const struct statx_timestamp& t)
{
    return PlatformUnixTimeToFileTime(t.tv_sec, t.tv_nsec);
}

// The creation time a SetFileTimes stored; false when there is none.
bool ReadCreatedAttribute(const char* szPath, uint64_t* pFileTime)
{
    char text[32];
    const ssize_t length = getxattr(szPath, kCreatedAttribute, text, sizeof(text));
    // Covers a missing attribute, an empty one and one longer than the buffer; the caller then
    // uses the file system's own times.
    if (length <= 0)
        return false;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text, text + length, value);
    // The whole text must be a number: "123x" is rejected rather than read as 123.
    if (ec != std::errc() || end != text + length)
        return false;
    *pFileTime = value;
    return true;
}

std::string AbsoluteFolderFromEnvironment(const char* szVariable)
{
    const char* value = std::getenv(szVariable);
    // The base-directory rules ignore relative values.
    if (value != nullptr && value[0] == '/')
        return value;
    return std::string();
}

std::string HomeFolder()
{
    std::string home = AbsoluteFolderFromEnvironment("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* pResult = nullptr;
    // The entry's strings live in buffer, so the folder is copied into home before the buffer goes
    // away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &pResult) == 0 && pResult != nullptr &&
        pResult->pw_dir != nullptr && pResult->pw_dir[0] == '/')
        home = pResult->pw_dir;
    return home;
}

// szUnderHome is added only to the home folder, never to the variable's value. With
// XDG_CONFIG_HOME unset and HOME "/home/u", ".config" gives "/home/u/.config". The result is empty
// when no home is known.
std::string StandardFolder(const char* szVariable, const char* szUnderHome)
{
    std::string folder = AbsoluteFolderFromEnvironment(szVariable);
    if (folder.empty()) {
        folder = HomeFolder();
        if (folder.empty())
            return folder;
        if (folder.back() != '/')
            folder += '/';
        folder += szUnderHome;
    }
    // Callers append "/name", so trailing slashes go: "/data//" becomes "/data", while "/" alone
    // stays.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

// Out-of-range times are clamped to 0 or UINT64_MAX instead of wrapping. Fractions are cut to
// whole ticks: 250 ns counts as 2 ticks and converts back to 200 ns.
uint64_t PlatformUnixTimeToFileTime(int64_t seconds, uint32_t nanoseconds)
{
    if (seconds < -kFileTimeToUnixEpochSeconds)
        return 0;
    const uint64_t sinceEpoch = static_cast<uint64_t>(seconds + kFileTimeToUnixEpochSeconds);
    // One second's worth of ticks is held back from the limit, so adding the fraction below cannot
    // overflow as long as nanoseconds is under a full second.
    if (sinceEpoch > (UINT64_MAX - kFileTimeTicksPerSecond) / kFileTimeTicksPerSecond)
        return UINT64_MAX;
    return sinceEpoch * kFileTimeTicksPerSecond + nanoseconds / 100;
}

void PlatformFileTimeToUnixTime(uint64_t fileTime, int64_t* pSeconds, uint32_t* pNanoseconds)
{
    *pSeconds = static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeToUnixEpochSeconds;
    *pNanoseconds = static_cast<uint32_t>(fileTime % kFileTimeTicksPerSecond) * 100;
}

// stat follows symbolic links, so the target is described. Something that is neither folder nor
// regular file, such as a socket, succeeds with attributes 0.
bool PlatformGetFileAttributes(const char* szPath, uint32_t* pAttributes)
{
    struct stat st;
    if (stat(szPath, &st) != 0)
        return false;
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= kPlatformFileAttributeDirectory;
    else if (S_ISREG(st.st_mode))
        attributes |= kPlatformFileAttributeArchive;
    *pAttributes = attributes;
    return true;
}

bool PlatformGetFileTimes(const char* szPath, uint64_t* pCreation, uint64_t* pLastAccess, uint64_t* pLastWrite)
{
    struct statx st;
    if (statx(AT_FDCWD, szPath, 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    // Asking for the birth time does not ensure getting it, so stx_mask is checked. Without it the
    // time of the last status change stands in.
    if (pCreation != nullptr && !ReadCreatedAttribute(szPath, pCreation))
        *pCreation = TimestampToFileTime((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime);
    if (pLastAccess != nullptr)
        *pLastAccess = TimestampToFileTime(st.stx_atime);
    if (pLastWrite != nullptr)
        *pLastWrite = TimestampToFileTime(st.stx_mtime);
    return true;
}

// A null pointer leaves that time unchanged. The steps are not undone together: if storing the
// creation time fails, the access and write times are already set.
bool PlatformSetFileTimes(int fd, const uint64_t* pCreation, const uint64_t* pLastAccess, const uint64_t* pLastWrite)
{
    if (pLastAccess != nullptr || pLastWrite != nullptr) {
        struct timespec times[2];
        const uint64_t* values[2] = {pLastAccess, pLastWrite};
        for (int i = 0; i < 2; ++i) {
            if (values[i] == nullptr) {
                times[i].tv_sec = 0;
                times[i].tv_nsec = UTIME_OMIT;
            } else {
                int64_t seconds;
                uint32_t nanoseconds;
                PlatformFileTimeToUnixTime(*values[i], &seconds, &nanoseconds);
                times[i].tv_sec = static_cast<time_t>(seconds);
                times[i].tv_nsec = nanoseconds;
            }
        }
        if (futimens(fd, times) != 0)
            return false;
    }
    if (pCreation != nullptr) {
        char text[32];
        // The largest value has 20 digits, so the buffer always suffices. to_chars adds no
        // terminating zero, hence the length from end - text.
        const auto [end, ec] = std::to_chars(text, text + sizeof(text), *pCreation);
        (void)ec;
        if (fsetxattr(fd, kCreatedAttribute, text, static_cast<size_t>(end - text), 0) != 0)
            return false;
    }
    return true;
}

bool PlatformGetProgramPath(std::string& path)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            path.clear();
            return false;
        }
        // readlink neither terminates the text nor reports that it was cut, so a full buffer
        // counts as too small. A 300-byte path fills 256 bytes, then fits on the second try with
        // 512.
        if (static_cast<size_t>(length) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            path.clear();
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string PlatformGetTempFolder()
{
    std::string folder = AbsoluteFolderFromEnvironment("TMPDIR");
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? std::string("/tmp") : folder;
}

std::string PlatformGetAppDataFolder()
{
    return StandardFolder("XDG_DATA_HOME", ".local/share");
}

std::string PlatformGetSettingsFolder()
{
    return StandardFolder("XDG_CONFIG_HOME", ".config");
}

bool PlatformMakePrivateTempFolder(const char* szPrefix, std::string& path)
{
    std::string pattern = PlatformGetTempFolder();
    // The temporary folder is never empty, so back() is valid; it ends in a slash only when it is
    // the root.
    if (pattern.back() != '/')
        pattern += '/';
    pattern += szPrefix != nullptr ? szPrefix : "";
    pattern += "XXXXXX";
    // mkdtemp makes the folder with mode 0700.
    if (mkdtemp(pattern.data()) == nullptr) {
        path.clear();
        return false;
    }
    // mkdtemp replaced the six X characters in place, so pattern now holds the real folder name.
    path = pattern;
    return true;
}
