/*
 * Wraps one POSIX descriptor in a file object and builds whole-file helpers on top of it. The
 * descriptor is -1 while closed. Both reading calls share one loop; that loop and the writing one
 * go on after a signal and, on an error, return the bytes moved so far. A stored error code stays
 * until the next failure, so a later success does not reset it. Loading text runs in a fixed
 * order: detect the encoding, seek past the mark, read the rest, decode.
 */
#include "core/io/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <string>

#include "core/TraceScope.h"
#include "core/io/FileErrorLog.h"
#include "core/io/NativePath.h"
#include "core/log/LogLevel.h"
#include "core/text/UTF8.h"

CFileAccess::~CFileAccess()
{
    Close();
}

bool CFileAccess::Open(const std::wstring& path, int iMode, bool /*bShare*/)
{
    Close();
    int flags;
    switch (iMode) {
    case FILE_ACCESS_READ:
        flags = O_RDONLY;
        break;
    case FILE_ACCESS_CREATE_ALWAYS:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    case FILE_ACCESS_OPEN_ALWAYS:
        flags = O_RDWR | O_CREAT;
        break;
    case FILE_ACCESS_OPEN_EXISTING:
        flags = O_RDWR;
        break;
    default:
        return false;
    }
    std::string native;
    int fd = -1;
    if (WideToNativePath(path, native)) {
        // Not blocking on a FIFO; cleared again once open.
        fd = open(native.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd >= 0) {
            struct stat st;
            // The system opens a folder for reading without complaint, so it has to be caught here
            // and turned into EISDIR.
            const int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
            if (error != 0) {
                close(fd);
                fd = -1;
                // close may change errno, and the failure branch below takes its code from there.
                errno = error;
            } else {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            }
        }
    }
    if (fd < 0) {
        const int error = errno;
        Fail(error);
        LogFileError(error, "Error opening file %ls: (%d) %ls", path.c_str());
        return false;
    }
    m_fd = fd;
    return true;
}

void CFileAccess::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

int64_t CFileAccess::GetSize()
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return 0;
    return st.st_size;
}

bool CFileAccess::GetIdentity(uint64_t& device, uint64_t& inode) const
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return false;
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

// Reads until iSize bytes, the end of the file or an error; from the file
// position, or from llPosition (>= 0) without moving it.
int CFileAccess::ReadSome(void* pBuffer, int iSize, int64_t llPosition)
{
    if (iSize <= 0)
        return 0;
    char* p = static_cast<char*>(pBuffer);
    int total = 0;
    // A short read does not end the loop: with iSize 1000 and 600 bytes delivered, the next call
    // asks for 400 at p + 600. A return of 0 means the end of the file.
    while (total < iSize) {
        const size_t wanted = static_cast<size_t>(iSize - total);
        // A negative llPosition selects read, which moves the file offset; otherwise pread starts
        // at llPosition + total and leaves the offset alone.
        const ssize_t n = llPosition < 0 ? read(m_fd, p + total, wanted)
                                         : pread(m_fd, p + total, wanted, static_cast<off_t>(llPosition + total));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = m_fd < 0 ? EBADF : errno;
            Fail(error);
            // LogFileError appends the code and its message, so the last two conversions have no
            // arguments here.
            LogFileError(error, "Error reading from file: (%d) %ls");
            break;
        }
        total += static_cast<int>(n);
    }
    // Bytes read before an error still count, so the caller sees a short count and finds the cause
    // in the last error.
    return total;
}

int CFileAccess::Read(void* pBuffer, int iSize)
{
    return ReadSome(pBuffer, iSize, -1);
}

int CFileAccess::ReadAt(int64_t iPosition, void* pBuffer, int iSize)
{
    // ReadSome takes a negative position to mean the current one, so it must not get that far.
    if (iPosition < 0) {
        Fail(EINVAL);
        return 0;
    }
    return ReadSome(pBuffer, iSize, iPosition);
}

int CFileAccess::Write(const void* pData, int iSize)
{
    if (iSize <= 0)
        return 0;
    const char* p = static_cast<const char*>(pData);
    int total = 0;
    while (total < iSize) {
        const ssize_t n = write(m_fd, p + total, static_cast<size_t>(iSize - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = m_fd < 0 ? EBADF : errno;
            Fail(error);
            LogFileError(error, "Error writing to file: (%d) %ls");
            break;
        }
        total += static_cast<int>(n);
    }
    return total;
}

bool CFileAccess::Seek(int64_t iPosition)
{
    if (iPosition >= 0 && lseek(m_fd, static_cast<off_t>(iPosition), SEEK_SET) >= 0)
        return true;
    // A negative position never reaches lseek, which leaves errno with some older value; EINVAL is
    // used instead.
    const int error = iPosition < 0 ? EINVAL : errno;
    Fail(error);
    LogFileError(error, "Error setting file position to %lld: (%d) %ls", static_cast<long long>(iPosition));
    return false;
}

int64_t CFileAccess::Tell()
{
    const off_t position = lseek(m_fd, 0, SEEK_CUR);
    if (position >= 0)
        return position;
    const int error = errno;
    Fail(error);
    LogFileError(error, "Error getting file position: (%d) %ls");
    return 0;
}

bool CFileAccess::Flush()
{
    return m_fd >= 0 && fsync(m_fd) == 0;
}

bool CFileAccess::WriteAt(int64_t iPosition, int iSize, const void* pData)
{
    if (!Seek(iPosition))
        return false;
    // A size of 0 succeeds after the seek alone. A negative size fails, but the position has moved
    // by then.
    return iSize >= 0 && Write(pData, iSize) == iSize;
}

bool CFileAccess::SetSize(int64_t iSize)
{
    if (iSize < 0 || m_fd < 0) {
        Fail(iSize < 0 ? EINVAL : EBADF);
        return false;
    }
    // ftruncate leaves the offset where it was, so it is noted here and pulled back below if
    // needed. At offset 1000 a new size of 400 moves it to 400; at offset 100 it stays.
    const off_t position = lseek(m_fd, 0, SEEK_CUR);
    if (ftruncate(m_fd, static_cast<off_t>(iSize)) != 0) {
        Fail(errno);
        return false;
    }
    if (position > iSize)
        return Seek(iSize);
    return true;
}

int CFileAccess::Copy(IFileReader* pSource)
{
    CTraceScope scope("FA::Cp");
    char buffer[512];
    int total = 0;
    for (;;) {
        const int got = pSource->Read(buffer, sizeof(buffer));
        // A count below 1 is the end or a failure, and one above 512 cannot be true of this
        // buffer, so neither is written.
        if (got < 1 || got > static_cast<int>(sizeof(buffer)))
            break;
        const int written = Write(buffer, got);
        if (written < 1)
            break;
        total += written;
        // A piece below 512 bytes is taken as the last one: a source of 1200 bytes gives 512, 512
        // and 176, and the loop ends without another read.
        if (got < static_cast<int>(sizeof(buffer)) || written < got)
            break;
    }
    return total;
}

bool CFileAccess::DetectTextFileEncoding(int& iEncoding, int& iHeaderLength)
{
    CTraceScope scope("FA::DTFE1");
    const int64_t size = GetSize();
    // Two bytes are enough for a UTF-16 mark or the zero-byte test; a file of 0 or 1 bytes is
    // given up below.
    const int wanted = size < 3 ? static_cast<int>(size) : 3;
    unsigned char b[3] = {0, 0, 0};
    if (wanted < 2 || Read(b, wanted) < wanted)
        return false;
    if (wanted >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        iEncoding = TEXT_ENCODING_UTF8;
        iHeaderLength = 3;
    } else if (b[0] == 0xFF && b[1] == 0xFE) {
        iEncoding = TEXT_ENCODING_UTF16LE;
        iHeaderLength = 2;
    } else if (b[0] == 0xFE && b[1] == 0xFF) {
        iEncoding = TEXT_ENCODING_UTF16BE;
        iHeaderLength = 2;
    } else if (b[0] != 0) {
        // Without a mark the place of the zero byte decides: 41 00 is little endian, 00 41 is big
        // endian, and 41 42 counts as 8-bit text.
        iEncoding = b[1] != 0 ? TEXT_ENCODING_UTF8 : TEXT_ENCODING_UTF16LE;
        iHeaderLength = 0;
    } else if (b[1] != 0) {
        iEncoding = TEXT_ENCODING_UTF16BE;
        iHeaderLength = 0;
    } else {
        return false;
    }
    return true;
}

bool CFileAccess::ReadTextFile(const std::wstring& path, std::wstring& text)
{
    CTraceScope scope("FA::TOS");
    const wchar_t* wszPath = path.c_str();
    STraceVariable pathVariable;
    InitTraceVariable(&pathVariable, "wszPath", &wszPath, TraceWideString);
    AddTraceVariable(&scope, &pathVariable);

    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return false;
    int iEncoding = 0;
    int iHeaderLength = 0;
    if (!file.DetectTextFileEncoding(iEncoding, iHeaderLength)) {
        ITextLogger* pLogger = __atomic_load_n(&g_pGlobalLogger, __ATOMIC_ACQUIRE);
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            pLogger->LogFormat(LOG_LEVEL_WARNING, "No detection of text encoding for file: %s",
                               MakeUTF8String(path).c_str());
        return false;
    }
    // One read of an int count takes the whole file.
    const int64_t size = file.GetSize();
    // Detection has moved the position by up to three bytes, so this goes back to the first byte
    // after the mark, or to 0 when there is none.
    if (size > INT_MAX || !file.Seek(iHeaderLength))
        return false;
    int remaining = static_cast<int>(size) - iHeaderLength;
    if (remaining < 0)
        remaining = 0;  // the file shrank meanwhile
    std::string bytes;
    try {
        bytes.resize(static_cast<size_t>(remaining));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int got = file.Read(bytes.data(), remaining);
    // Cuts off the zero-filled tail that remains when the read comes back short.
    bytes.resize(static_cast<size_t>(got > 0 ? got : 0));

    if (iEncoding == TEXT_ENCODING_UTF8) {
        UTF8ToWide(bytes.data(), bytes.size(), text);
        return true;
    }
    std::wstring result;
    result.reserve(bytes.size() / 2);
    const bool bBigEndian = iEncoding == TEXT_ENCODING_UTF16BE;
    // An odd last byte is dropped: 5 bytes give two units.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned char first = static_cast<unsigned char>(bytes[i]);
        const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
        // Little-endian bytes 3D D8 00 DE give the units D83D and DE00. The second then merges
        // into the first as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its
        // partner is kept as it is.
        const wchar_t unit = static_cast<wchar_t>(bBigEndian ? (first << 8) | second : (second << 8) | first);
        // Wide text holds code points: a surrogate pair becomes one.
        if (unit >= 0xDC00 && unit < 0xE000 && !result.empty() && result.back() >= 0xD800 && result.back() < 0xDC00)
            result.back() = static_cast<wchar_t>(0x10000 + ((result.back() - 0xD800) << 10) + (unit - 0xDC00));
        else
            result += unit;
    }
    // On the UTF-16 path the caller's text changes only here, after decoding is complete.
    text.swap(result);
    return true;
}

bool WriteUTF8BOM(CFileAccess& file)
{
    static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    return file.Write(kMark, 3) == 3;
}

int WriteBufferToFile(const std::wstring& path, const void* pData, int iSize)
{
    // Checked before the open, because opening in this mode empties the file and bad arguments
    // must not cost its old content.
    if (iSize < 0 || (pData == nullptr && iSize > 0))
        return -1;
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_CREATE_ALWAYS, true))
        return -1;
    // A count below iSize means a partly written file; -1 is returned only when nothing was
    // attempted or the open failed.
    const int written = file.Write(pData, iSize);
    file.Close();
    return written;
}
