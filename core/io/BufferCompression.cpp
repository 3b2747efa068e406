#include "core/io/BufferCompression.h"

#include <zlib.h>

#include <climits>

#include "core/io/MemBlockPtr.h"

namespace {

// One deflate state per thread, reset for each buffer: setting one up
// takes some 300 KB, and taking and freeing that for every message makes
// the allocator hand pages back to the system each time, which stops every
// processor the program runs on.
class CThreadDeflater {
public:
    ~CThreadDeflater()
    {
        if (m_bReady)
            deflateEnd(&m_stream);
    }
    z_stream* Get()
    {
        if (m_bReady && deflateReset(&m_stream) == Z_OK)
            return &m_stream;
        if (m_bReady)
            deflateEnd(&m_stream);
        m_stream = z_stream{};
        m_bReady = deflateInit(&m_stream, 1) == Z_OK;
        return m_bReady ? &m_stream : nullptr;
    }

private:
    z_stream m_stream{};
    bool m_bReady = false;
};

}  // namespace

int DeflateBuffer(void* pOutput, int& iOutputSize, const void* pInput, int iInputSize)
{
    if (iOutputSize < 0 || iInputSize < 0 || (pOutput == nullptr && iOutputSize > 0) ||
        (pInput == nullptr && iInputSize > 0))
        return Z_STREAM_ERROR;
    thread_local CThreadDeflater deflater;
    z_stream* pStream = deflater.Get();
    if (pStream == nullptr)
        return Z_MEM_ERROR;
    z_stream& stream = *pStream;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    stream.avail_in = static_cast<uInt>(iInputSize);
    stream.next_out = static_cast<Bytef*>(pOutput);
    stream.avail_out = static_cast<uInt>(iOutputSize);
    int result = deflate(&stream, Z_NO_FLUSH);
    if (result == Z_OK && stream.avail_in != 0)
        result = 1;  // the output room did not suffice
    if (result == Z_OK) {
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
            result = 1;
        } else {
            iOutputSize = static_cast<int>(stream.total_out);
        }
    }
    // Nothing of the caller's stays behind in the state.
    stream.next_in = nullptr;
    stream.next_out = nullptr;
    return result;
}

int InflateToBuffer(const void* pInput, int iInputSize, CMemBlockPtr& output, int& iOutputSize, int iMaxOutputSize)
{
    iOutputSize = 0;
    if (iInputSize < 0 || (pInput == nullptr && iInputSize > 0))
        return Z_STREAM_ERROR;
    z_stream stream{};
    int result = inflateInit(&stream);
    if (result != Z_OK)
        return result;

    int64_t capacity = output.GetSize();
    if (capacity < iInputSize) {
        if (output.Reserve(iInputSize) == nullptr) {
            inflateEnd(&stream);
            return -1;
        }
        capacity = output.GetSize();
    }
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    stream.avail_in = static_cast<uInt>(iInputSize);
    const int64_t limit = iMaxOutputSize > 0 ? iMaxOutputSize : 0;
    bool bFilledRoom = false;
    for (;;) {
        const int64_t room = capacity < limit ? capacity : limit;
        stream.next_out = output.GetData() + stream.total_out;
        stream.avail_out = static_cast<uInt>(room - static_cast<int64_t>(stream.total_out));
        result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            result = Z_OK;
            break;
        }
        // After a full buffer, no progress with all input taken means there
        // was nothing left to give.
        if (result == Z_BUF_ERROR && bFilledRoom && stream.avail_in == 0) {
            result = Z_OK;
            break;
        }
        if (result != Z_OK)
            break;
        // Input used up while room was left: the stream ends here, early.
        if (stream.avail_in == 0 && stream.avail_out != 0)
            break;
        bFilledRoom = true;
        if (room >= limit) {
            result = -1;  // more output than allowed
            break;
        }
        int64_t grown = capacity > 0 ? 2 * capacity : 64;
        if (grown > limit)
            grown = limit;
        if (output.Reserve(static_cast<int>(grown)) == nullptr) {
            result = -1;
            break;
        }
        capacity = output.GetSize();
    }
    if (result == Z_OK)
        iOutputSize = static_cast<int>(stream.total_out);
    inflateEnd(&stream);
    return result;
}
