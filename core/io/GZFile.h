#pragma once
// A gzip file (RFC 1952) read or written through the file interfaces, and
// itself a file: code written for files reads a gzip-compressed one
// unchanged. Reading passes data that is not gzip through as it is
// (transparent), and goes on across concatenated members.
//
// The reader cannot tell an error from the end of its input, so every read
// of no bytes counts as an I/O error: after the last member of a complete
// file, the read that delivers the last bytes returns their count and every
// later one returns -1. A transparent stream gives 0 at its end.
#include <cstdint>
#include <string>

#include "core/io/FileRW.h"

class CFileAccess;
struct SGZStream;

// Results (zlib's codes).
enum : int {
    GZ_OK = 0,
    GZ_STREAM_END = 1,
    GZ_IO_ERROR = -1,
    GZ_WRONG_MODE = -2,
    GZ_DATA_ERROR = -3,
    GZ_NO_PROGRESS = -5,
};

class CGZFile : public IFileRW {
public:
    CGZFile() = default;
    ~CGZFile();
    CGZFile(const CGZFile&) = delete;
    CGZFile& operator=(const CGZFile&) = delete;

    // Opens the path with CFileAccess's modes: 1 reads, 2 and 3 write (3
    // from the start of the file without shortening it), 4 fails leaving
    // the file open.
    bool Open(const std::wstring& path, int iMode, bool bShare);
    // Over a reader or writer that outlives this object's use of it.
    bool OpenRead(IFileReader* pReader);
    bool OpenWrite(IFileWriter* pWriter);
    // Finishes a written stream with its trailer; closes the owned file.
    void Close();

    // Uncompressed bytes delivered; -1 on error and once gzip data is
    // exhausted; -2 when not reading.
    int Read(void* pBuffer, int iSize) override;
    // Bytes accepted; -2 when not writing.
    int Write(const void* pData, int iSize) override;
    // Uncompressed position below 2^31: forward by reading or by writing
    // zero bytes; backward (reading only) by rewinding and reading again.
    bool Seek(int64_t iPosition) override;
    // Bytes accepted (writing) or delivered (reading); -1 when closed.
    int64_t Tell() override;
    // A sync flush of the compressed data, then the writer's own flush.
    bool Flush() override;
    // Back to the first member (reading only): the start offset, or -1.
    int64_t Rewind();

private:
    void DestroyStream();
    int GetByte();
    bool GetLong(uint32_t& value);
    void CheckHeader();
    int FlushCompressed(int iFlush);

    SGZStream* m_pStream = nullptr;
    CFileAccess* m_pFile = nullptr;
    IFileReader* m_pReader = nullptr;
    IFileWriter* m_pWriter = nullptr;
    std::wstring m_path;
};
