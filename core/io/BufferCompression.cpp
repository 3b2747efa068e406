#include "core/io/BufferCompression.h"

#include <zlib.h>

#include <climits>

#include "core/io/MemBlockPtr.h"

int DeflateBuffer(void* pOutput, int& iOutputSize, const void* pInput, int iInputSize)
{
    if (iOutputSize < 0 || iInputSize < 0 || (pOutput == nullptr && iOutputSize > 0) ||
        (pInput == nullptr && iInputSize > 0))
        return Z_STREAM_ERROR;
    z_stream stream{};
    int result = deflateInit(&stream, 1);
    if (result != Z_OK)
        return result;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    stream.avail_in = static_cast<uInt>(iInputSize);
    stream.next_out = static_cast<Bytef*>(pOutput);
    stream.avail_out = static_cast<uInt>(iOutputSize);
    result = deflate(&stream, Z_NO_FLUSH);
    if (result == Z_OK && stream.avail_in != 0)
        result = 1;  // the output room did not suffice
    if (result == Z_OK) {
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
            result = 1;
        } else {
            iOutputSize = static_cast<int>(stream.total_out);
        }
    }
    deflateEnd(&stream);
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
