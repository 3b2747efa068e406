// Bytes of an RTMP peer through the chunk reader, in reads of sizes the
// input picks, with a small bound on what partial messages hold; every
// message's payload through the AMF0 decoder, and what decoded encoded
// again, decoded and encoded once more, which must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkReader.h"

namespace {

class CInputSource : public IRtmpByteSource {
public:
    CInputSource(const uint8_t* pData, size_t size, uint8_t bStep) : m_pData(pData), m_size(size), m_bStep(bStep) {}
    int Read(void* pDestination, int iCount) override
    {
        // Reads of 1 to 16 bytes, or whole ones, as the step says.
        size_t n = static_cast<size_t>(iCount);
        if (m_bStep & 0x10)
            n = std::min<size_t>(n, 1 + ((m_bStep + m_position) & 0x0F));
        n = std::min(n, m_size - m_position);
        if (n > 0)
            std::memcpy(pDestination, m_pData + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }

private:
    const uint8_t* m_pData;
    size_t m_size;
    size_t m_position = 0;
    uint8_t m_bStep;
};

void CheckValues(const uint8_t* pPayload, int iLength)
{
    CAmfValueList values;
    const int iEnd = DecodeValues(pPayload, 0, iLength, values);
    if (iEnd < 0 || iEnd > iLength)
        std::abort();
    std::vector<uint8_t> first(static_cast<size_t>(iLength) + 64);
    const int iFirst = EncodeValues(values, first.data(), 0, static_cast<int>(first.size()));
    if (iFirst < 0)
        return;  // an ECMA array may grow or a text may not fit; nothing to compare
    CAmfValueList again;
    if (DecodeValues(first.data(), 0, iFirst, again) != iFirst || again.GetCount() != values.GetCount())
        std::abort();
    std::vector<uint8_t> second(static_cast<size_t>(iFirst) + 1);
    if (EncodeValues(again, second.data(), 0, iFirst) != iFirst || std::memcmp(first.data(), second.data(), static_cast<size_t>(iFirst)) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size < 1)
        return 0;
    constexpr int64_t kBound = 256 * 1024;
    std::vector<uint8_t> bytes(pData + 1, pData + size);  // exactly the input, so reads past it are caught
    CInputSource source(bytes.data(), bytes.size(), pData[0]);
    CRtmpChunkReader reader(kBound);
    for (;;) {
        const int iResult = reader.ReadMessage(source);
        if (reader.GetHeldBytes() > kBound)
            std::abort();
        if (iResult != RTMP_READ_MESSAGE) {
            if (iResult < RTMP_READ_MORE || iResult > RTMP_READ_REFUSED)
                std::abort();
            return 0;
        }
        const SRtmpChunkHeader& header = reader.GetHeader();
        if (header.length < 0 || header.length > kRtmpMaxMessageLength || reader.GetPayload() == nullptr)
            std::abort();
        CheckValues(reader.GetPayload(), header.length);
    }
}
