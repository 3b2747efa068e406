/*
 * Reads and writes gzip data over a byte reader or writer: zlib handles the raw deflate data,
 * while the gzip header and trailer are handled here. Opening sets up one stream state whose mode
 * decides whether reading or writing works. Written data passes through deflate into an output
 * buffer, and closing flushes it and adds the trailer, so the data is not complete before that.
 * Reading checks a header, inflates, compares the trailer and goes on with the next member; input
 * without the gzip magic is passed through unchanged. Errors are kept in the state, so a later
 * read can report them.
 */
#include "core/io/GZFile.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/io/FileAccess.h"

namespace {

constexpr int kBufferSize = 16384;
// Lies outside 0 to 255, so it cannot be mistaken for a byte.
constexpr int kEnd = -1;  // GetByte at the end of the input

constexpr uint8_t kMagic0 = 0x1F;
constexpr uint8_t kMagic1 = 0x8B;
constexpr int kHeadCrc = 0x02;
constexpr int kExtraField = 0x04;
constexpr int kOrigName = 0x08;
constexpr int kComment = 0x10;
constexpr int kReserved = 0xE0;

} // namespace

// State of one open stream. The two buffers come from malloc or calloc and are released by
// DestroyStream. Reading fills pInput and writing fills pOutput; the other buffer is allocated
// only when Seek needs it.
struct SGZStream {
    // Zeroed because zlib reads the allocator fields during initialisation and takes null ones as
    // a request for its own allocator.
    z_stream stream{};
    bool bStreamInitialised = false;
    int iError = Z_OK;
    bool bEndOfInput = false;
    uint8_t* pInput = nullptr;
    uint8_t* pOutput = nullptr;
    // Covers the uncompressed bytes of the current member.
    uLong crc = 0;
    bool bTransparent = false;
    bool bFirstTransparent = false;  // what the first header check found
    char mode = 0;
    // Reader position of the first byte after the first header, or of the first byte when there is
    // none; Rewind goes back to it.
    int64_t start = 0;
    // Bytes taken by zlib, with out the bytes it produced. The uncompressed position is therefore
    // in when writing and out when reading; gzip headers and trailers are not counted.
    int64_t in = 0;
    int64_t out = 0;
};

CGZFile::~CGZFile()
{
    Close();
    delete m_pFile;
}

bool CGZFile::Open(const std::wstring& path, int iMode, bool bShare)
{
    // The previous stream must be finished first, as its last data and trailer still go to the
    // same file object that is reused below.
    Close();
    if (m_pFile == nullptr) {
        m_pFile = new (std::nothrow) CFileAccess;
        if (m_pFile == nullptr)
            return false;
    }
    if (!m_pFile->Open(path, iMode, bShare))
        return false;
    m_path = path;
    // A stream runs in one direction, so modes other than these three are refused.
    switch (iMode) {
    case FILE_ACCESS_READ:
        return OpenRead(m_pFile);
    case FILE_ACCESS_CREATE_ALWAYS:
    case FILE_ACCESS_OPEN_ALWAYS:
        return OpenWrite(m_pFile);
    default:
        return false;
    }
}

// Frees the state without writing anything; finishing a written stream is up to Close. The reader
// and writer are not owned here, so their pointers are just dropped.
void CGZFile::DestroyStream()
{
    SGZStream* s = m_pStream;
    if (s == nullptr)
        return;
    // The matching end call depends on mode, which both opening methods set before they initialise
    // zlib.
    if (s->bStreamInitialised) {
        if (s->mode == 'w')
            deflateEnd(&s->stream);
        else
            inflateEnd(&s->stream);
    }
    std::free(s->pInput);
    std::free(s->pOutput);
    delete s;
    m_pStream = nullptr;
    m_pReader = nullptr;
    m_pWriter = nullptr;
}

bool CGZFile::OpenWrite(IFileWriter* pWriter)
{
    // A stream still being written is dropped here without its trailer; call Close first to
    // complete it.
    DestroyStream();
    if (pWriter == nullptr)
        return false;
    SGZStream* s = new (std::nothrow) SGZStream;
    if (s == nullptr)
        return false;
    m_pStream = s;
    m_pWriter = pWriter;
    s->mode = 'w';
    s->crc = crc32(0L, Z_NULL, 0);
    // Negative window bits select raw deflate data without zlib's own wrapper, since the gzip
    // header and trailer are written by this class.
    s->bStreamInitialised =
        deflateInit2(&s->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    s->pOutput = static_cast<uint8_t*>(std::malloc(kBufferSize));
    if (!s->bStreamInitialised || s->pOutput == nullptr) {
        DestroyStream();
        return false;
    }
    s->stream.next_out = s->pOutput;
    s->stream.avail_out = kBufferSize;

    // A stream without its header is no gzip file: a failed header fails
    // the opening.
    static const uint8_t kHeader[10] = {kMagic0, kMagic1, Z_DEFLATED, 0, 0, 0, 0, 0, 0, 0x0B};
    // Written last, after zlib and the buffer are ready, so a failed setup puts nothing into the
    // output. The flags byte is 0: none of the optional fields that CheckHeader skips follow.
    if (pWriter->Write(kHeader, sizeof(kHeader)) != static_cast<int>(sizeof(kHeader))) {
        DestroyStream();
        return false;
    }
    s->start = sizeof(kHeader);
    return true;
}

bool CGZFile::OpenRead(IFileReader* pReader)
{
    DestroyStream();
    if (pReader == nullptr)
        return false;
    SGZStream* s = new (std::nothrow) SGZStream;
    if (s == nullptr)
        return false;
    m_pStream = s;
    m_pReader = pReader;
    s->mode = 'r';
    s->crc = crc32(0L, Z_NULL, 0);
    s->pInput = static_cast<uint8_t*>(std::malloc(kBufferSize));
    // inflateInit2 may look at next_in and avail_in, so both are set before it.
    s->stream.next_in = s->pInput;
    s->stream.avail_in = 0;
    s->bStreamInitialised = s->pInput != nullptr && inflateInit2(&s->stream, -MAX_WBITS) == Z_OK;
    if (!s->bStreamInitialised) {
        DestroyStream();
        return false;
    }
    // A bad header does not fail the opening. It stays in iError and makes Read return -1, while
    // input that is not gzip is marked transparent.
    CheckHeader();
    s->bFirstTransparent = s->bTransparent;
    // The reader is already ahead by what is buffered. For a 50-byte file with a 10-byte header,
    // Tell gives 50 and 40 bytes remain, so start is 10.
    s->start = pReader->Tell() - s->stream.avail_in;
    return true;
}

void CGZFile::Close()
{
    SGZStream* s = m_pStream;
    // The trailer follows only when all compressed data has gone out. It holds the CRC and the
    // uncompressed length modulo 2^32, both with the low byte first: 0x12345678 is stored as 78 56
    // 34 12.
    if (s != nullptr && s->mode == 'w' && FlushCompressed(Z_FINISH) == Z_OK) {
        uint8_t trailer[8];
        const uint32_t values[2] = {static_cast<uint32_t>(s->crc), static_cast<uint32_t>(s->in & 0xFFFFFFFF)};
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 4; ++k)
                trailer[4 * i + k] = static_cast<uint8_t>(values[i] >> (8 * k));
        m_pWriter->Write(trailer, sizeof(trailer));
    }
    // The file is closed after the stream, because the writes above still need it.
    DestroyStream();
    if (m_pFile != nullptr)
        m_pFile->Close();
}

// Takes one byte from the buffer and refills it when empty. Needs an open read stream. Once a read
// gives nothing, bEndOfInput makes further calls return kEnd without asking the reader again.
int CGZFile::GetByte()
{
    SGZStream* s = m_pStream;
    if (s->bEndOfInput)
        return kEnd;
    if (s->stream.avail_in == 0) {
        const int got = m_pReader->Read(s->pInput, kBufferSize);
        if (got <= 0) {
            s->bEndOfInput = true;
            return kEnd;
        }
        s->stream.avail_in = static_cast<uInt>(got);
        s->stream.next_in = s->pInput;
    }
    s->stream.avail_in--;
    return *s->stream.next_in++;
}

// Reads four bytes, low byte first, the order Close writes them in. On false, value may hold a
// part of the number.
bool CGZFile::GetLong(uint32_t& value)
{
    value = 0;
    for (int k = 0; k < 4; ++k) {
        const int c = GetByte();
        if (c == kEnd)
            return false;
        value |= static_cast<uint32_t>(c) << (8 * k);
    }
    return true;
}

// Examines the start of a member and leaves next_in at its compressed data. The outcome is in the
// state: bTransparent for input without the magic, otherwise iError. In the transparent case
// iError is not set to Z_OK, which Read relies on after a member.
void CGZFile::CheckHeader()
{
    SGZStream* s = m_pStream;
    // Two bytes in the buffer to peek at, also when the previous member
    // ended one byte before the buffer's end.
    uInt length = s->stream.avail_in;
    if (length < 2) {
        // The left-over byte moves to the front so that the next bytes can be read in right behind
        // it.
        if (length != 0)
            s->pInput[0] = s->stream.next_in[0];
        s->stream.next_in = s->pInput;
        // A reader may hand out fewer bytes than asked without being at its
        // end: read on until two bytes are there or a read gives nothing.
        int total = 0;
        while (s->stream.avail_in < 2) {
            // With one byte left over the shift gives 8192, so reading from offset 1 stays within
            // the 16384 bytes; with none, the whole buffer is available.
            const int room = (kBufferSize >> length) - total;
            const int got = m_pReader->Read(s->pInput + s->stream.avail_in, room);
            if (got <= 0 || got > room)
                break;
            total += got;
            s->stream.avail_in += static_cast<uInt>(got);
        }
        if (total == 0)
            s->iError = Z_ERRNO;
        if (s->stream.avail_in < 2) {
            s->bTransparent = s->stream.avail_in == 1;
            return;
        }
    }
    // The two bytes are only looked at, not taken, since a transparent stream has to deliver them
    // as data.
    if (s->stream.next_in[0] != kMagic0 || s->stream.next_in[1] != kMagic1) {
        s->bTransparent = true;
        return;
    }
    s->stream.avail_in -= 2;
    s->stream.next_in += 2;

    const int method = GetByte();
    const int flags = GetByte();
    if (method != Z_DEFLATED || flags == kEnd || (flags & kReserved) != 0) {
        s->iError = Z_DATA_ERROR;
        return;
    }
    for (int i = 0; i < 6; ++i)
        GetByte();  // time, extra flags, operating system
    if ((flags & kExtraField) != 0) {
        const int low = GetByte();
        const int high = GetByte();
        // Testing the high byte is enough: if the low one was missing, the end of input is
        // remembered and this one is missing too. A length of 05 01 means 5 + 256 = 261 bytes to
        // skip.
        if (high != kEnd) {
            for (int left = low | (high << 8); left > 0 && GetByte() != kEnd; --left) {
            }
        }
    }
    if ((flags & kOrigName) != 0) {
        for (int c = GetByte(); c != 0 && c != kEnd; c = GetByte()) {
        }
    }
    if ((flags & kComment) != 0) {
        for (int c = GetByte(); c != 0 && c != kEnd; c = GetByte()) {
        }
    }
    // The header's own checksum is skipped, not compared.
    if ((flags & kHeadCrc) != 0) {
        GetByte();
        GetByte();
    }
    // The loops above stop quietly at the end of the input; a header cut short is caught here.
    s->iError = s->bEndOfInput ? Z_DATA_ERROR : Z_OK;
}

int CGZFile::Read(void* pBuffer, int iSize)
{
    SGZStream* s = m_pStream;
    if (s == nullptr || s->mode != 'r')
        return Z_STREAM_ERROR;
    // An error met after some bytes were delivered is reported here, by the next call.
    if (s->iError == Z_DATA_ERROR || s->iError == Z_ERRNO)
        return -1;
    if (s->iError == Z_STREAM_END)
        return 0;
    if (iSize <= 0 || pBuffer == nullptr)
        return 0;

    uint8_t* const pStart = static_cast<uint8_t*>(pBuffer);
    uint8_t* pCrcFrom = pStart;  // bytes not yet in the CRC start here
    const uInt length = static_cast<uInt>(iSize);
    s->stream.next_out = pStart;
    s->stream.avail_out = length;

    while (s->stream.avail_out != 0) {
        // Buffered bytes go first, then one read straight into the caller's buffer. There is no
        // second round, so a reader that gives little makes this call return less than asked.
        if (s->bTransparent) {
            uInt n = s->stream.avail_in;
            if (n > s->stream.avail_out)
                n = s->stream.avail_out;
            if (n > 0) {
                std::memcpy(s->stream.next_out, s->stream.next_in, n);
                s->stream.next_out += n;
                s->stream.next_in += n;
                s->stream.avail_out -= n;
                s->stream.avail_in -= n;
            }
            if (s->stream.avail_out > 0) {
                const int got = m_pReader->Read(s->stream.next_out, static_cast<int>(s->stream.avail_out));
                if (got > 0) {
                    s->stream.next_out += got;
                    s->stream.avail_out -= static_cast<uInt>(got);
                }
            }
            const uInt delivered = length - s->stream.avail_out;
            s->in += delivered;
            s->out += delivered;
            if (delivered == 0)
                s->bEndOfInput = true;
            return static_cast<int>(delivered);
        }
        if (s->stream.avail_in == 0 && !s->bEndOfInput) {
            const int got = m_pReader->Read(s->pInput, kBufferSize);
            s->stream.next_in = s->pInput;
            // Input that ends here ends inside a member. What was decoded so far is still returned
            // below.
            if (got <= 0) {
                s->stream.avail_in = 0;
                s->bEndOfInput = true;
                s->iError = Z_ERRNO;
                break;
            }
            s->stream.avail_in = static_cast<uInt>(got);
        }
        // Adding the available amounts before the call and subtracting them after it counts what
        // was used: 1000 bytes before and 400 after add 600 to in.
        s->in += s->stream.avail_in;
        s->out += s->stream.avail_out;
        s->iError = inflate(&s->stream, Z_NO_FLUSH);
        s->in -= s->stream.avail_in;
        s->out -= s->stream.avail_out;

        if (s->iError == Z_STREAM_END) {
            // The CRC must include the bytes just produced before it is compared. pCrcFrom then
            // moves on, so the update after the loop does not count them again.
            s->crc = crc32(s->crc, pCrcFrom, static_cast<uInt>(s->stream.next_out - pCrcFrom));
            pCrcFrom = s->stream.next_out;
            uint32_t storedCrc = 0;
            uint32_t storedSize = 0;
            // The stored size is checked too: a member whose length does
            // not match is as corrupt as one whose CRC does not.
            if (!GetLong(storedCrc) || storedCrc != static_cast<uint32_t>(s->crc) || !GetLong(storedSize) ||
                storedSize != static_cast<uint32_t>(s->stream.total_out & 0xFFFFFFFF)) {
                s->iError = Z_DATA_ERROR;
            } else {
                // Another member may follow directly, and its data is joined to this one's. Other
                // bytes behind a member leave iError at Z_STREAM_END, so the loop stops and later
                // calls return 0.
                CheckHeader();
                if (s->iError == Z_OK) {
                    // Also sets total_out back to 0, which the size check needs because the stored
                    // size is that of one member.
                    inflateReset(&s->stream);
                    s->crc = crc32(0L, Z_NULL, 0);
                }
            }
        }
        if (s->iError != Z_OK || s->bEndOfInput)
            break;
    }
    s->crc = crc32(s->crc, pCrcFrom, static_cast<uInt>(s->stream.next_out - pCrcFrom));

    // Bytes already decoded take precedence over an error: -1 is returned only when this call
    // delivered nothing.
    if (s->stream.avail_out == length && (s->iError == Z_DATA_ERROR || s->iError == Z_ERRNO))
        return -1;
    return static_cast<int>(length - s->stream.avail_out);
}

int CGZFile::Write(const void* pData, int iSize)
{
    SGZStream* s = m_pStream;
    if (s == nullptr || s->mode != 'w')
        return Z_STREAM_ERROR;
    if (iSize <= 0 || pData == nullptr)
        return 0;
    // zlib's field is not const, but deflate only reads the input.
    s->stream.next_in = static_cast<Bytef*>(const_cast<void*>(pData));
    s->stream.avail_in = static_cast<uInt>(iSize);
    while (s->stream.avail_in != 0) {
        // Output is written when the buffer is full and more input waits, so data can stay in it
        // until FlushCompressed runs.
        if (s->stream.avail_out == 0) {
            s->stream.next_out = s->pOutput;
            if (m_pWriter->Write(s->pOutput, kBufferSize) != kBufferSize) {
                s->iError = Z_ERRNO;
                break;
            }
            s->stream.avail_out = kBufferSize;
        }
        s->in += s->stream.avail_in;
        s->out += s->stream.avail_out;
        s->iError = deflate(&s->stream, Z_NO_FLUSH);
        s->in -= s->stream.avail_in;
        s->out -= s->stream.avail_out;
        if (s->iError != Z_OK)
            break;
    }
    // Only what deflate took: a caller that writes the rest again must not
    // count it twice.
    const uInt consumed = static_cast<uInt>(iSize) - s->stream.avail_in;
    s->crc = crc32(s->crc, static_cast<const Bytef*>(pData), consumed);
    // The caller's buffer may be gone after this call, so no input is left pending. A result below
    // iSize tells how much was taken.
    s->stream.avail_in = 0;
    return static_cast<int>(consumed);
}

// Pushes everything pending through deflate and out to the writer, with iFlush as deflate's flush
// mode. Returns Z_OK also when the stream ended, as it does with Z_FINISH.
int CGZFile::FlushCompressed(int iFlush)
{
    SGZStream* s = m_pStream;
    if (s == nullptr || s->mode != 'w')
        return Z_STREAM_ERROR;
    s->stream.avail_in = 0;
    bool bDone = false;
    for (;;) {
        // With 100 bytes pending, and deflate then producing 16384 and 50, three passes write 100,
        // 16384 and 50. bDone is tested after the write so that the last 50 still go out.
        const uInt length = kBufferSize - s->stream.avail_out;
        if (length != 0) {
            if (m_pWriter->Write(s->pOutput, static_cast<int>(length)) != static_cast<int>(length)) {
                s->iError = Z_ERRNO;
                return Z_ERRNO;
            }
            s->stream.next_out = s->pOutput;
            s->stream.avail_out = kBufferSize;
        }
        if (bDone)
            break;
        s->out += s->stream.avail_out;
        s->iError = deflate(&s->stream, iFlush);
        s->out -= s->stream.avail_out;
        // The second of two flushes in a row has nothing to do.
        if (length == 0 && s->iError == Z_BUF_ERROR)
            s->iError = Z_OK;
        // Room left in the buffer means deflate has nothing more to give; a full buffer may hide
        // further output, so another pass follows.
        bDone = s->stream.avail_out != 0 || s->iError == Z_STREAM_END;
        if (s->iError != Z_OK && s->iError != Z_STREAM_END)
            break;
    }
    return s->iError == Z_STREAM_END ? Z_OK : s->iError;
}

bool CGZFile::Flush()
{
    // On success the stream is in write mode, so m_pWriter is set for the call below.
    if (FlushCompressed(Z_SYNC_FLUSH) != Z_OK)
        return false;
    return m_pWriter->Flush();
}

// Goes back to the first byte of data and clears the end and error states. Returns the reader
// position of that byte, or -1 when not reading or when the reader cannot seek.
int64_t CGZFile::Rewind()
{
    SGZStream* s = m_pStream;
    if (s == nullptr || s->mode != 'r')
        return -1;
    s->iError = Z_OK;
    s->bEndOfInput = false;
    // The buffered bytes belong to the old position and must not be inflated again.
    s->stream.avail_in = 0;
    s->stream.next_in = s->pInput;
    s->crc = crc32(0L, Z_NULL, 0);
    // Data after the last member may have turned the stream transparent;
    // the start is what the first header check found.
    s->bTransparent = s->bFirstTransparent;
    if (!s->bTransparent)
        inflateReset(&s->stream);
    s->in = 0;
    s->out = 0;
    return m_pReader->Seek(s->start) ? s->start : -1;
}

bool CGZFile::Seek(int64_t iPosition)
{
    SGZStream* s = m_pStream;
    // Positions are uncompressed offsets, limited to below 2^31.
    if (s == nullptr || iPosition < 0 || iPosition >= (int64_t(1) << 31))
        return false;

    if (s->mode == 'w') {
        // Compressed output cannot be taken back, so writing moves forward only, by adding zeros.
        // A distance of 40000 is written as 16384, 16384 and 7232 bytes.
        int64_t distance = iPosition - s->in;
        if (distance < 0)
            return false;
        if (distance > 0 && s->pInput == nullptr) {
            // Write mode has no other use for pInput; calloc supplies the zeros, and DestroyStream
            // frees it.
            s->pInput = static_cast<uint8_t*>(std::calloc(kBufferSize, 1));
            if (s->pInput == nullptr)
                return false;
        }
        while (distance > 0) {
            const int piece = distance < kBufferSize ? static_cast<int>(distance) : kBufferSize;
            const int accepted = Write(s->pInput, piece);
            if (accepted <= 0)
                return false;
            distance -= accepted;
        }
        return s->in == iPosition;
    }

    if (s->bTransparent) {
        // Buffered bytes are dropped, or the next Read would deliver them ahead of those at the
        // new position.
        s->stream.avail_in = 0;
        s->stream.next_in = s->pInput;
        if (!m_pReader->Seek(iPosition))
            return false;
        s->in = s->out = iPosition;
        return true;
    }

    int64_t skip;
    // Inflating works forward only. From out 300, position 500 skips 200 bytes, while position 100
    // rewinds and skips 100 from the start, so going back costs more the further in the target
    // lies.
    if (iPosition >= s->out) {
        skip = iPosition - s->out;
    } else {
        if (Rewind() < 0)
            return false;
        skip = iPosition;
    }
    // Skipped data has to be decoded somewhere; pOutput is otherwise unused when reading and is
    // kept for later seeks.
    if (skip > 0 && s->pOutput == nullptr) {
        s->pOutput = static_cast<uint8_t*>(std::malloc(kBufferSize));
        if (s->pOutput == nullptr)
            return false;
    }
    while (skip > 0) {
        const int piece = skip < kBufferSize ? static_cast<int>(skip) : kBufferSize;
        const int got = Read(s->pOutput, piece);
        // A position past the end of the data fails here, with the stream left where the data ran
        // out.
        if (got < 1)
            return false;
        skip -= got;
    }
    return s->out == iPosition;
}

int64_t CGZFile::Tell()
{
    SGZStream* s = m_pStream;
    if (s == nullptr)
        return -1;
    // Both are the uncompressed position, the same measure that Seek takes.
    return s->mode == 'w' ? s->in : s->out;
}
