/*
 * Creates a new dated report file below the report folder and writes the report into it. The wide
 * path grows piece by piece in g_wszReportPath through CPathText, and ToNative converts it into
 * g_szNativePath whenever folders are made or the file is opened. Failures go into static records
 * first, because logging them allocates; LogReportFileFailures logs them later. WriteReportFile
 * resets the records and the file path, so the other two public functions speak of its latest
 * call.
 */
#include "faultscribe/ReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/log/LogLevel.h"
#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "faultscribe/ReportSettings.h"

namespace {

constexpr size_t kReportPathSize = 260;                     // units, with the NUL
// Four bytes for each unit: the longest path, 259 characters, needs at most 1036 of these 1041
// bytes.
constexpr size_t kNativePathSize = kReportPathSize * 4 + 1;  // its UTF-8
constexpr int kMaxNameSuffix = 999;

// Only one fatal report runs at a time, so these are not guarded.
wchar_t g_wszReportPath[kReportPathSize];
// Shared by folder creation and file opening; each ToNative call overwrites it.
char g_szNativePath[kNativePathSize];
// The path of the file last opened, kept apart from the working buffer; empty when no file was
// made.
char g_szReportFilePath[kNativePathSize];

enum class EFailure { CreateDirectory, OpenFile, WriteFile };

// Holds its own copy of the path, since the native buffer is reused before the failure is logged.
struct SFailure {
    EFailure kind;
    int iError;
    char szPath[kNativePathSize];
};

// The failure that ended the attempt, and a write failure after an open.
constexpr int kMaxFailures = 2;
SFailure g_failures[kMaxFailures];
int g_failureCount = 0;

// Failures beyond the limit are dropped, so the earliest are kept. A null path is recorded as an
// empty one, and a path that is too long is cut.
void RecordFailure(EFailure kind, int iError, const char* szPath)
{
    if (g_failureCount >= kMaxFailures)
        return;
    SFailure& failure = g_failures[g_failureCount++];
    failure.kind = kind;
    failure.iError = iError;
    failure.szPath[0] = '\0';
    if (szPath != nullptr) {
        const size_t length = strnlen(szPath, kNativePathSize - 1);
        memcpy(failure.szPath, szPath, length);
        failure.szPath[length] = '\0';
    }
}

// The report path as it grows, always terminated; a piece that does not fit
// is not added.
class CPathText {
public:
    // The buffer belongs to the caller and must have room for at least the NUL written here.
    CPathText(wchar_t* buffer, size_t size) : m_buffer(buffer), m_size(size) { m_buffer[0] = L'\0'; }

    size_t Length() const { return m_length; }
    // Only for shortening: the length must not exceed the present one.
    void Truncate(size_t length)
    {
        m_length = length;
        m_buffer[length] = L'\0';
    }

    bool Append(const wchar_t* wszText)
    {
        const size_t length = wcslen(wszText);
        // Refusing equality leaves room for the NUL, which the copy of length + 1 characters
        // brings along. It also keeps m_length below m_size, so the subtraction cannot wrap.
        if (length >= m_size - m_length)
            return false;
        wmemcpy(m_buffer + m_length, wszText, length + 1);
        m_length += length;
        return true;
    }

    // UTF-8 text, cut to the room that is left.
    bool AppendUTF8(const char* szText)
    {
        // At least one character must fit beside the NUL. Text that is cut still counts as added
        // and returns true.
        if (m_length + 1 >= m_size)
            return false;
        m_length += DecodeUTF8Buffer(szText, strlen(szText), m_buffer + m_length, m_size - m_length);
        return true;
    }

    // Collects the digits lowest first, padding with zeros up to the width asked for, then copies
    // them in reverse: 7 with two digits is collected as "70" and added as "07". Ten digits hold
    // any 32-bit value.
    bool AppendNumber(unsigned int value, int digits)
    {
        wchar_t text[12];
        int count = 0;
        do {
            text[count++] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while ((value != 0 || count < digits) && count < 10);
        if (static_cast<size_t>(count) >= m_size - m_length)
            return false;
        while (count > 0)
            m_buffer[m_length++] = text[--count];
        m_buffer[m_length] = L'\0';
        return true;
    }

    // Drops trailing separators (a root given as "/x/" is "/x").
    void TrimSeparators(size_t keep)
    {
        // The first keep characters are never dropped; with 1, the root folder "/" does not become
        // an empty path.
        while (m_length > keep && (m_buffer[m_length - 1] == L'/' || m_buffer[m_length - 1] == L'\\'))
            Truncate(m_length - 1);
    }

    // A name inside one folder: a separator in it would nest folders.
    void ReplaceSeparatorsFrom(size_t start)
    {
        // Begins at start so that the separators of the folders before the name survive.
        for (size_t i = start; i < m_length; ++i) {
            if (m_buffer[i] == L'/')
                m_buffer[i] = L'_';
        }
    }

private:
    wchar_t* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

// UTF-8 of the path's code points into the native path buffer.
bool ToNative(const wchar_t* wszPath)
{
    size_t length = 0;
    for (; *wszPath != L'\0'; ++wszPath) {
        const uint32_t c = static_cast<uint32_t>(*wszPath);
        unsigned char bytes[4];
        size_t count;
        if (c < 0x80) {
            bytes[0] = static_cast<unsigned char>(c);
            count = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            count = 2;
        } else if (c < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            count = 3;
        } else if (c <= 0x10FFFF) {
            bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            count = 4;
        } else {
            // A value that is no code point has no UTF-8 form and is left out of the path.
            continue;
        }
        // Tested before the copy, so the NUL after the loop has its place.
        if (length + count >= kNativePathSize)
            return false;
        memcpy(g_szNativePath + length, bytes, count);
        length += count;
    }
    g_szNativePath[length] = '\0';
    return true;
}

// Creates every missing folder of the report path, from the top down.
bool CreateFolders(const wchar_t* wszPath)
{
    if (!ToNative(wszPath)) {
        RecordFailure(EFailure::CreateDirectory, ENAMETOOLONG, nullptr);
        return false;
    }
    char* szPath = g_szNativePath;
    const size_t length = strlen(szPath);
    // Starts at 1 so that the leading "/" is never taken for a folder to create. Work is done only
    // where a name ends: for "/a//b" mkdir is called with "/a" and then "/a//b", the second of the
    // two separators being skipped.
    for (size_t i = 1; i <= length; ++i) {
        if ((i < length && szPath[i] != '/') || szPath[i - 1] == '/')
            continue;
        // The path is cut in place for mkdir and put back afterwards, on failure too, so that the
        // next round sees it whole.
        const char saved = szPath[i];
        szPath[i] = '\0';
        const int iResult = mkdir(szPath, 0777);
        const int iError = errno;
        // A folder that exists is the usual case. EEXIST also comes back for a plain file of that
        // name; the next step below it then fails with an error of its own.
        if (iResult != 0 && iError != EEXIST) {
            RecordFailure(EFailure::CreateDirectory, iError, szPath);
            szPath[i] = saved;
            return false;
        }
        szPath[i] = saved;
    }
    return true;
}

// The path object must be the one over g_wszReportPath, because the folders are created from that
// buffer and not from the object.
bool AppendFolder(CPathText& path, const wchar_t* wszName)
{
    if (!path.Append(L"/") || !path.Append(wszName)) {
        RecordFailure(EFailure::CreateDirectory, ENAMETOOLONG, nullptr);
        return false;
    }
    return CreateFolders(g_wszReportPath);
}

// The report root folder, or the default folders inside the application
// data folder, created when missing.
bool BuildRootFolder(CPathText& path)
{
    wchar_t wszRoot[kRootFolderSize];
    CopyRootExceptionFilesFolder(wszRoot, kRootFolderSize);
    if (wszRoot[0] != L'\0') {
        const size_t length = wcslen(wszRoot);
        // Drops one trailing separator, since the pieces added later begin with "/". A root of "/"
        // thus becomes empty and the later pieces start from the top. This folder is not created
        // here but together with the day's folders.
        if (wszRoot[length - 1] == L'\\' || wszRoot[length - 1] == L'/')
            wszRoot[length - 1] = L'\0';
        return path.Append(wszRoot);
    }
    // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    const char* szDataHome = getenv("XDG_DATA_HOME");
    // A relative value is ignored, as it would depend on the current directory.
    if (szDataHome != nullptr && szDataHome[0] == '/') {
        path.AppendUTF8(szDataHome);
    } else {
        const char* szHome = getenv("HOME");
        if (szHome == nullptr || szHome[0] != '/') {
            RecordFailure(EFailure::CreateDirectory, ENOENT, "~/.local/share");
            return false;
        }
        path.AppendUTF8(szHome);
        // Keeps a home of "/x/" from giving "/x//.local/share".
        path.TrimSeparators(1);
        if (!path.Append(L"/.local/share")) {
            RecordFailure(EFailure::CreateDirectory, ENAMETOOLONG, nullptr);
            return false;
        }
    }
    path.TrimSeparators(1);
    if (!CreateFolders(g_wszReportPath) || !AppendFolder(path, L"CVN") || !AppendFolder(path, L"Crash Reports"))
        return false;

    char szApplicationName[kApplicationNameSize];
    CopyApplicationName(szApplicationName, sizeof(szApplicationName));
    if (!path.Append(L"/")) {
        RecordFailure(EFailure::CreateDirectory, ENAMETOOLONG, nullptr);
        return false;
    }
    // Marks where the application name begins, so that only its own separators are replaced: "A/B"
    // becomes the single folder "A_B".
    const size_t nameStart = path.Length();
    path.AppendUTF8(szApplicationName);
    path.ReplaceSeparatorsFrom(nameStart);
    return CreateFolders(g_wszReportPath);
}

// Opens a new report file; -1 when none could be made.
int OpenReportFile()
{
    // Building starts over in the global buffer, which the folder and file steps below read
    // directly.
    CPathText path(g_wszReportPath, kReportPathSize);
    if (!BuildRootFolder(path))
        return -1;

    SDateTime now;
    GetLocalDateTime(now);
    // Adds the year, then the month's number and name, then the day, as in "/2024/03 ", the month
    // name and "/05". Padding with zeros makes the folders sort by date. The chain stops at the
    // first piece that does not fit.
    const bool bDayFits = path.Append(L"/") && path.AppendNumber(static_cast<unsigned int>(now.year), 4) &&
                          path.Append(L"/") && path.AppendNumber(static_cast<unsigned int>(now.month), 2) &&
                          path.Append(L" ") && path.Append(GetMonthName(now.month)) && path.Append(L"/") &&
                          path.AppendNumber(static_cast<unsigned int>(now.day), 2);
    if (!bDayFits) {
        RecordFailure(EFailure::CreateDirectory, ENAMETOOLONG, nullptr);
        return -1;
    }
    if (!CreateFolders(g_wszReportPath))
        return -1;

    const bool bNameFits = path.Append(L"/Exception_") && path.AppendNumber(static_cast<unsigned int>(now.hour), 2) &&
                           path.Append(L"_") && path.AppendNumber(static_cast<unsigned int>(now.minute), 2) &&
                           path.Append(L"_") && path.AppendNumber(static_cast<unsigned int>(now.second), 2);
    // Each try goes back to this length, dropping the suffix and ".txt" of the one before. The
    // first try has no suffix; the next ones end in "_2", "_3" and so on up to "_999".
    const size_t stemLength = path.Length();
    for (int suffix = 1; bNameFits && suffix <= kMaxNameSuffix; ++suffix) {
        path.Truncate(stemLength);
        if (suffix > 1 && (!path.Append(L"_") || !path.AppendNumber(static_cast<unsigned int>(suffix), 1)))
            break;
        if (!path.Append(L".txt") || !ToNative(g_wszReportPath))
            break;
        // O_EXCL makes the open fail when the name exists, so an earlier report is not overwritten
        // and two processes cannot get the same file.
        const int fd = open(g_szNativePath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0)
            return fd;
        // Only a taken name is worth another try; other errors end the attempt with the path that
        // failed.
        if (errno != EEXIST) {
            RecordFailure(EFailure::OpenFile, errno, g_szNativePath);
            return -1;
        }
    }
    // When the time did not fit, the loop never ran and the native buffer still holds the day's
    // folder, which is the path recorded.
    RecordFailure(EFailure::OpenFile, bNameFits ? EEXIST : ENAMETOOLONG, g_szNativePath);
    return -1;
}

std::wstring ErrorText(int iError)
{
    std::wstring text;
    // An error number the C library does not know gives an empty text.
    if (strerrorname_np(iError) == nullptr)
        return text;
    char buffer[256];
    // This form of strerror_r may return a fixed string and leave the buffer unused, so only the
    // returned pointer is read.
    const char* szMessage = strerror_r(iError, buffer, sizeof(buffer));
    if (szMessage != nullptr)
        UTF8ToWide(szMessage, strcspn(szMessage, "\r\n"), text);
    return text;
}

} // namespace

bool WriteReportFile(const char* data, int length)
{
    g_failureCount = 0;
    g_szReportFilePath[0] = '\0';
    const int fd = OpenReportFile();
    if (fd < 0)
        return false;
    // The last conversion before the successful open was that of the file's own name, so the
    // native buffer holds its path here.
    memcpy(g_szReportFilePath, g_szNativePath, sizeof(g_szReportFilePath));
    // A negative length counts as zero; the file is then created empty.
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        // A signal that interrupts the write before any byte went out is no failure, so the same
        // bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so it is recorded as a full disk.
            RecordFailure(EFailure::WriteFile, written < 0 ? errno : ENOSPC, nullptr);
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    close(fd);
    // True means that the file exists, even when writing stopped early; the recorded failure tells
    // of the missing part.
    return true;
}

// Points at the static buffer, so the text changes with the next WriteReportFile call.
const char* GetReportFilePath()
{
    return g_szReportFilePath;
}

void LogReportFileFailures()
{
    ITextLogger* pLog = GetExceptionsLog();
    // Checked before the loop, so that nothing is converted or allocated when the log would not
    // take the lines.
    if (!IsLogLevelEnabled(pLog, LOG_LEVEL_ERROR))
        return;
    for (int i = 0; i < g_failureCount; ++i) {
        const SFailure& failure = g_failures[i];
        std::wstring path;
        UTF8ToWide(failure.szPath, strlen(failure.szPath), path);
        const std::wstring errorText = ErrorText(failure.iError);
        switch (failure.kind) {
        case EFailure::CreateDirectory:
            pLog->LogFormat(LOG_LEVEL_ERROR, "Error creating directory %ls: (%d) %ls", path.c_str(), failure.iError,
                            errorText.c_str());
            break;
        case EFailure::OpenFile:
            pLog->LogFormat(LOG_LEVEL_ERROR, "Error opening file %ls: (%d) %ls", path.c_str(), failure.iError,
                            errorText.c_str());
            break;
        case EFailure::WriteFile:
            // Write failures are recorded without a path, so the line names none.
            pLog->LogFormat(LOG_LEVEL_ERROR, "Error writing to file: (%d) %ls", failure.iError, errorText.c_str());
            break;
        }
    }
}
