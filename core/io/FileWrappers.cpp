/*
 * File-system operations on wide paths, which are converted to native form before the system
 * calls. The logged operations take their error code from errno, so steps that could disturb it,
 * such as closing a descriptor, save and restore it. A move to another file system and a plain
 * copy both end in one content-copy routine, with the file times read before it and applied after
 * it. The helpers for the program and temporary folders log nothing here and give an empty or
 * default path instead.
 */
#include "core/io/FileWrappers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io/FileAccess.h"
#include "core/io/FileErrorLog.h"
#include "core/io/NativePath.h"
#include "core/text/UTF8.h"
#include "platform/FileSystem.h"

namespace {

// An open that never waits (a FIFO would block a plain one).
int OpenForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// On false, errno is still the one from write, and CopyFileContent reads it straight away.
bool WriteAll(int fd, const char* p, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take only part of the block; the next round continues with the rest.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the content of one file to another; the target takes the source's
// permission bits. With bExclusive an existing target is an error (EEXIST).
bool CopyFileContent(const std::string& from, const std::string& to, bool bExclusive)
{
    const int source = OpenForReading(from);
    if (source < 0)
        return false;
    struct stat sourceStat;
    const int statError = fstat(source, &sourceStat) != 0 ? errno : S_ISDIR(sourceStat.st_mode) ? EISDIR : 0;
    if (statError != 0) {
        close(source);
        errno = statError;
        return false;
    }
    // Non-blocking mode was wanted for the open alone; the reads below have to wait for data, not
    // fail with EAGAIN.
    fcntl(source, F_SETFL, fcntl(source, F_GETFL) & ~O_NONBLOCK);
    // O_TRUNC is left out on purpose: the target may be the source under another name, so it is
    // emptied only after the identity check below.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (bExclusive ? O_EXCL : 0);
    // A mode of 0100644 becomes 0644: the file type goes, the permission bits stay. The system
    // uses the mode only when it creates the target, and the umask still applies.
    const int target = open(to.c_str(), flags, sourceStat.st_mode & 07777);
    if (target < 0) {
        const int error = errno;
        close(source);
        errno = error;
        return false;
    }
    struct stat targetStat;
    int error = 0;
    // Equal device and inode numbers mean one and the same file, also when it was reached through
    // a hard or symbolic link.
    if (fstat(target, &targetStat) != 0)
        error = errno;
    else if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino)
        error = EINVAL;  // truncating the target would destroy the source
    else if (ftruncate(target, 0) != 0)
        error = errno;
    if (error == 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(source, buffer, sizeof(buffer));
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            if (!WriteAll(target, buffer, static_cast<size_t>(n))) {
                error = errno;
                break;
            }
        }
    }
    // close can report a write error that was delayed until now, so its result counts, but an
    // earlier error takes precedence.
    if (close(target) != 0 && error == 0)
        error = errno;
    close(source);
    if (error != 0) {
        // The same-file case sets EINVAL, and unlinking there would remove a name of the source
        // itself. After other errors the target is removed, so no half-written copy stays behind.
        if (error != EINVAL)
            unlink(to.c_str());
        errno = error;
        return false;
    }
    return true;
}

// The source's times are taken before its content is read, which may
// change its access time.
struct SFileTimes {
    uint64_t creation = 0;
    uint64_t lastAccess = 0;
    uint64_t lastWrite = 0;
    bool bValid = false;

    // When the times cannot be read, bValid is false and Apply does nothing; the copy then goes
    // ahead without them.
    void Read(const std::wstring& path) { bValid = GetFileTimes(path, &creation, &lastAccess, &lastWrite); }
    void Apply(const std::wstring& path) const
    {
        if (bValid)
            SetFileTimes(path, &creation, &lastAccess, &lastWrite);
    }
};

} // namespace

std::wstring GetWin32ErrorText(int iErrorCode)
{
    std::wstring text;
    // Codes without a name are the ones the system has no message for.
    if (strerrorname_np(iErrorCode) == nullptr)
        return text;
    char buffer[256];
    // This is the GNU form, which may return a constant string and leave the buffer untouched, so
    // only the returned pointer counts.
    const char* szMessage = strerror_r(iErrorCode, buffer, sizeof(buffer));
    if (szMessage == nullptr)
        return text;
    // Ends the text at the first line break, which keeps a log entry on one line.
    const size_t length = strcspn(szMessage, "\r\n");
    UTF8ToWide(szMessage, length, text);
    return text;
}

void GetModuleFolder(std::wstring& out)
{
    out.clear();
    std::string native;
    if (!PlatformGetProgramPath(native) || !NativeToWidePath(native.data(), native.size(), out)) {
        out.clear();
        return;
    }
    // The slash is kept: /opt/app/tool gives /opt/app/.
    const size_t slash = out.rfind(L'/');
    if (slash == std::wstring::npos)
        out.clear();
    else
        out.resize(slash + 1);
}

void GetModuleFileNameOnly(std::wstring& out)
{
    out.clear();
    std::string native;
    if (!PlatformGetProgramPath(native) || !NativeToWidePath(native.data(), native.size(), out)) {
        out.clear();
        return;
    }
    // Here /opt/app/tool gives tool, and a path without a slash stays whole.
    const size_t slash = out.rfind(L'/');
    if (slash != std::wstring::npos)
        out.erase(0, slash + 1);
}

void GetTempFolder(std::wstring& out)
{
    const std::string native = PlatformGetTempFolder();
    if (!NativeToWidePath(native.data(), native.size(), out))
        out = L"/tmp";
    AddTrailingBackslash(out);
}

bool FileExists(const std::wstring& path)
{
    std::string native;
    if (!WideToNativePath(path, native))
        return false;
    const int fd = OpenForReading(native);
    if (fd < 0)
        return false;
    struct stat st;
    // Whatever can be opened and is not a folder counts, a device or FIFO included. A file that
    // may not be read is reported as missing.
    const bool bFile = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return bFile;
}

int64_t GetFileSizeByName(const std::wstring& path)
{
    CFileAccess file;
    // A result of 0 can also mean that the file could not be opened, so it does not prove an empty
    // file.
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return 0;
    return file.GetSize();
}

bool DeleteFileLogged(const std::wstring& path)
{
    std::string native;
    if (WideToNativePath(path, native) && unlink(native.c_str()) == 0)
        return true;
    LogFileError(errno, "Error deleting file %ls: (%d) %ls", path.c_str());
    return false;
}

bool RemoveDirectoryLogged(const std::wstring& path)
{
    std::string native;
    // rmdir removes empty folders only; one with content fails and is logged.
    if (WideToNativePath(path, native) && rmdir(native.c_str()) == 0)
        return true;
    LogFileError(errno, "Error deleting directory %ls: (%d) %ls", path.c_str());
    return false;
}

bool MoveFileLogged(const std::wstring& from, const std::wstring& to)
{
    std::string nativeFrom, nativeTo;
    bool bMoved = false;
    if (WideToNativePath(from, nativeFrom) && WideToNativePath(to, nativeTo)) {
        // The flag makes the check and the rename a single step: an existing target gives EEXIST
        // and is not overwritten.
        bMoved = renameat2(AT_FDCWD, nativeFrom.c_str(), AT_FDCWD, nativeTo.c_str(), RENAME_NOREPLACE) == 0;
        if (!bMoved && errno == EINVAL) {
            // A file system without the no-replace form.
            struct stat st;
            if (lstat(nativeTo.c_str(), &st) == 0)
                errno = EEXIST;
            else
                bMoved = rename(nativeFrom.c_str(), nativeTo.c_str()) == 0;
        }
        // Either rename above can end in EXDEV, so this test comes after both.
        if (!bMoved && errno == EXDEV) {
            // Files move to another file system by copy and delete, folders
            // do not move there.
            SFileTimes times;
            times.Read(from);
            bMoved = CopyFileContent(nativeFrom, nativeTo, true);
            // The source goes only after a complete copy, so a failed one leaves it in place.
            if (bMoved) {
                times.Apply(to);
                unlink(nativeFrom.c_str());
            }
        }
    }
    if (bMoved)
        return true;
    LogFileError(errno, "Error moving file from %ls to %ls: (%d) %ls", from.c_str(), to.c_str());
    return false;
}

bool ReplaceFileLogged(const std::wstring& from, const std::wstring& to)
{
    std::string nativeFrom, nativeTo;
    // Plain rename replaces an existing target in one step, unlike MoveFileLogged, which refuses
    // it.
    if (WideToNativePath(from, nativeFrom) && WideToNativePath(to, nativeTo) &&
        rename(nativeFrom.c_str(), nativeTo.c_str()) == 0)
        return true;
    LogFileError(errno, "Error moving file from %ls to %ls: (%d) %ls", from.c_str(), to.c_str());
    return false;
}

bool RenameFileInFolder(const std::wstring& folder, const std::wstring& oldName, const std::wstring& newName)
{
    // The names are appended without a separator of their own, so the folder is prepared first.
    std::wstring base(folder);
    AddTrailingBackslash(base);
    return MoveFileLogged(base + oldName, base + newName);
}

bool CreateDirectoryLogged(const std::wstring& path)
{
    std::string native;
    if (WideToNativePath(path, native)) {
        if (mkdir(native.c_str(), 0777) == 0)
            return true;
        // A folder that is already there counts as success, also through a symbolic link, because
        // stat follows it. Another kind of file with that name is an error.
        if (errno == EEXIST) {
            struct stat st;
            if (stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return true;
            // stat may have set a code of its own; the log should show why mkdir failed.
            errno = EEXIST;
        }
    }
    LogFileError(errno, "Error creating directory %ls: (%d) %ls", path.c_str());
    return false;
}

bool GetFileTimes(const std::wstring& path, uint64_t* pCreation, uint64_t* pLastAccess, uint64_t* pLastWrite)
{
    std::string native;
    if (WideToNativePath(path, native) && PlatformGetFileTimes(native.c_str(), pCreation, pLastAccess, pLastWrite))
        return true;
    LogFileError(errno, "Error opening file for time of %ls: (%d) %ls", path.c_str());
    return false;
}

bool SetFileTimes(const std::wstring& path, const uint64_t* pCreation, const uint64_t* pLastAccess,
                  const uint64_t* pLastWrite)
{
    std::string native;
    if (!WideToNativePath(path, native))
        return false;
    const int fd = OpenForReading(native);
    if (fd < 0)
        return false;
    const bool bSet = PlatformSetFileTimes(fd, pCreation, pLastAccess, pLastWrite);
    // Saved because close may change errno before the line is logged.
    const int error = errno;
    close(fd);
    if (!bSet)
        LogFileError(error, "Error setting file time of %ls: (%d) %ls", path.c_str());
    return bSet;
}

bool CopyFileKeepTimes(const std::wstring& from, const std::wstring& to)
{
    std::string nativeFrom, nativeTo;
    SFileTimes times;
    bool bCopied = WideToNativePath(from, nativeFrom) && WideToNativePath(to, nativeTo);
    if (bCopied) {
        // Quietly: a missing source is reported once, as the copy's failure.
        struct stat st;
        if (stat(nativeFrom.c_str(), &st) == 0)
            times.Read(from);
        bCopied = CopyFileContent(nativeFrom, nativeTo, false);
    }
    if (!bCopied) {
        LogFileError(errno, "Error copying file %ls to %ls: (%d) %ls", from.c_str(), to.c_str());
        return false;
    }
    // Comes last, because writing the content sets the target's write time anew.
    times.Apply(to);
    return true;
}

bool GetDiskFreeSpace(const std::wstring& folder, uint64_t& totalBytes, uint64_t& freeBytes)
{
    std::string native;
    struct statvfs st;
    if (!WideToNativePath(folder, native) || statvfs(native.c_str(), &st) != 0) {
        LogFileError(errno, "Error getting available disk space: (%d) %ls");
        return false;
    }
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast
    // keeps the product in 64 bits.
    totalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail is the space open to ordinary users, which can be less than all free blocks.
    freeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}
