/*
 * Both public saves run through SaveFileAtomically, which resolves the target, makes an empty
 * temporary file in the target's folder, opens it again through CFileAccess, lets the caller's
 * function fill it, flushes it and then renames it. SaveBufferAtomically supplies a function that
 * writes one memory block. Once the temporary file exists, a failure clears bSaved and puts its
 * cause in iError; the later steps test bSaved, and the common exit deletes the temporary file and
 * puts the cause back into errno.
 */
#include "core/io/AtomicSave.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "core/io/FileAccess.h"
#include "core/io/FileErrorLog.h"
#include "core/io/NativePath.h"
#include "core/text/FormatText.h"

namespace {

// Gives concurrent saves in one process different temporary names. Just the distinct values matter
// and no other data is ordered by it, so relaxed increments suffice.
std::atomic<unsigned> g_saveCounter{0};

// Creates a new empty file beside the target and gives its wide name.
bool CreateTemporaryBeside(const std::wstring& target, std::wstring& temporary, std::string& nativeTemporary,
                           int iFileMode)
{
    // Another turn follows only when the name already exists; it takes a new serial number and so
    // tries a new name. Other errors end the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned serial = g_saveCounter.fetch_add(1, std::memory_order_relaxed);
        temporary = target + FormatWString(L".tmp%d-%u-%u", static_cast<int>(getpid()), serial,
                                           static_cast<unsigned>(time(nullptr)));
        if (!WideToNativePath(temporary, nativeTemporary))
            return false;
        const mode_t mode = iFileMode == kKeepFileMode ? 0666 : static_cast<mode_t>(iFileMode & 07777);
        // O_EXCL makes the open fail with EEXIST when the name is taken, even by a link, so an
        // existing file is not overwritten.
        const int fd = open(nativeTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            // The umask only ever takes bits away; a given mode is exact.
            const bool bModeSet = iFileMode == kKeepFileMode || fchmod(fd, mode) == 0;
            // Kept here because close and unlink may change errno, and the caller reports the
            // cause of a failed fchmod.
            const int iError = errno;
            close(fd);
            if (bModeSet)
                return true;
            unlink(nativeTemporary.c_str());
            errno = iError;
            return false;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Flushes the folder entry that the rename changed; the file's own flush does not cover it. "/a/b"
// gives "/a", "/b" gives "/" and a bare "b" gives ".". Failures are ignored because the new file
// is already in place.
void SyncFolderOf(const std::string& nativePath)
{
    const size_t slash = nativePath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") :
                               slash == 0                  ? std::string("/") :
                                                             nativePath.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool SaveFileAtomically(const std::wstring& path, const std::function<bool(IFileWriter&)>& writeContent,
                        int iFileMode)
{
    std::string nativeTarget;
    if (!WideToNativePath(path, nativeTarget)) {
        const int iError = errno != 0 ? errno : EINVAL;
        LogFileError(iError, "Error opening file %ls: (%d) %ls", path.c_str());
        errno = iError;
        return false;
    }
    // A link keeps pointing at the saved file: save where it points.
    std::wstring target(path);
    struct stat st;
    // lstat looks at the link itself. Without this step the rename would replace the link and
    // leave the file it points to unchanged.
    if (lstat(nativeTarget.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        std::wstring wideResolved;
        if (realpath(nativeTarget.c_str(), resolved) != nullptr &&
            NativeToWidePath(resolved, std::char_traits<char>::length(resolved), wideResolved)) {
            target = wideResolved;
            nativeTarget = resolved;
        }
    }

    std::wstring temporary;
    std::string nativeTemporary;
    if (!CreateTemporaryBeside(target, temporary, nativeTemporary, iFileMode)) {
        const int iError = errno;
        LogFileError(iError, "Error opening file %ls: (%d) %ls", temporary.c_str());
        errno = iError;
        return false;
    }
    CFileAccess file;
    bool bSaved = file.Open(temporary, FILE_ACCESS_CREATE_ALWAYS, false);
    int iError = bSaved ? 0 : (errno != 0 ? errno : EIO);
    // Cleared so that a callback that returns false without setting errno is reported as EIO and
    // not with a stale error from an earlier call.
    errno = 0;
    if (bSaved && !writeContent(file)) {
        iError = errno != 0 ? errno : EIO;
        bSaved = false;
    }
    if (bSaved && !file.Flush()) {
        iError = errno;
        LogFileError(iError, "Error writing to file: (%d) %ls");
        bSaved = false;
    }
    file.Close();
    // On a first save there is no old file, stat fails, and the temporary file keeps 0666 less the
    // umask.
    if (bSaved && iFileMode == kKeepFileMode && stat(nativeTarget.c_str(), &st) == 0)
        chmod(nativeTemporary.c_str(), st.st_mode & 07777);
    // rename swaps the name in one step only within one file system, which is why the temporary
    // file is made beside the target.
    if (bSaved && rename(nativeTemporary.c_str(), nativeTarget.c_str()) != 0) {
        iError = errno;
        LogFileError(iError, "Error moving file from %ls to %ls: (%d) %ls", temporary.c_str(), target.c_str());
        bSaved = false;
    }
    if (!bSaved) {
        unlink(nativeTemporary.c_str());
        errno = iError;
        return false;
    }
    SyncFolderOf(nativeTarget);
    return true;
}

bool SaveBufferAtomically(const std::wstring& path, const void* pData, size_t size)
{
    if (pData == nullptr && size > 0)
        return false;
    return SaveFileAtomically(path, [pData, size](IFileWriter& writer) {
        const char* p = static_cast<const char*>(pData);
        size_t left = size;
        while (left > 0) {
            // Write takes an int length, so large blocks go out in pieces of at most 1 GiB:
            // 3,000,000,000 bytes become two pieces of 1,073,741,824 and one of 852,516,352. An
            // empty block skips the loop and saves an empty file.
            const int piece = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
            if (writer.Write(p, piece) != piece)
                return false;
            p += piece;
            left -= static_cast<size_t>(piece);
        }
        return true;
    });
}
