#pragma once
// Disk files behind the file interfaces. Every failure of the system is
// stored as the last error (an errno value) and logged at level 3 through
// the global logger with the system's message text.
#include <cstdint>
#include <string>

#include "core/io/FileRW.h"
#include "core/io/RandomPositionWriter.h"

// Open modes of CFileAccess::Open.
enum : int {
    FILE_ACCESS_READ = 1,             // read; the file must exist
    FILE_ACCESS_CREATE_ALWAYS = 2,    // read and write; emptied or created
    FILE_ACCESS_OPEN_ALWAYS = 3,      // read and write; kept or created
    FILE_ACCESS_OPEN_EXISTING = 4,    // read and write; the file must exist
};

// Text encodings that DetectTextFileEncoding reports.
enum : int {
    TEXT_ENCODING_UTF8 = 1,  // also plain 8-bit text
    TEXT_ENCODING_UTF16LE = 2,
    TEXT_ENCODING_UTF16BE = 3,
};

class CFileAccess final : public IRandomPositionWriter, public IFileRW {
public:
    CFileAccess() = default;
    ~CFileAccess();
    CFileAccess(const CFileAccess&) = delete;
    CFileAccess& operator=(const CFileAccess&) = delete;

    // Closes what is open first. Modes 1 to 4 above; any other mode fails
    // without logging. Sharing is the system's own (other handles may
    // always open the file), so bShare changes nothing. Folders are refused.
    bool Open(const std::wstring& path, int iMode, bool bShare);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // 0 when closed or the system cannot tell.
    int64_t GetSize();
    // The device and inode of the open file; false when closed.
    bool GetIdentity(uint64_t& device, uint64_t& inode) const;

    int Read(void* pBuffer, int iSize) override;
    // Up to iSize bytes from iPosition, leaving the file position alone.
    int ReadAt(int64_t iPosition, void* pBuffer, int iSize);
    int Write(const void* pData, int iSize) override;
    bool Seek(int64_t iPosition) override;
    int64_t Tell() override;
    // Pushes the data to the disk (fsync).
    bool Flush() override;
    // The position ends after the written bytes.
    bool WriteAt(int64_t iPosition, int iSize, const void* pData) override;

    // The position stays, except that one at or beyond the new size ends at
    // the new end.
    bool SetSize(int64_t iSize);
    // Copies the rest of the source here in pieces of 512 bytes; the total
    // written.
    int Copy(IFileReader* pSource);
    // On a file positioned at its start; the position is left after the
    // bytes read (callers seek to the header length).
    bool DetectTextFileEncoding(int& iEncoding, int& iHeaderLength);

    // A whole UTF-8 or UTF-16 text file (by its byte-order mark or its first
    // two bytes) as wide text. Files above 2 GiB are refused.
    static bool ReadTextFile(const std::wstring& path, std::wstring& text);

    // errno of the last failed operation; 0 until one fails.
    int GetLastErrorCode() const { return m_iLastError; }

private:
    void Fail(int iError) { m_iLastError = iError; }
    int ReadSome(void* pBuffer, int iSize, int64_t llPosition);

    int m_fd = -1;
    int m_iLastError = 0;
};

// EF BB BF; true when all three bytes were written.
bool WriteUTF8BOM(CFileAccess& file);

// Writes a whole file (emptied or created); the bytes written, or -1.
int WriteBufferToFile(const std::wstring& path, const void* pData, int iSize);
