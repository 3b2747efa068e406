// One writer thread and one reader thread through a safe stream buffer,
// checked byte for byte; CI also runs these under ThreadSanitizer (test
// names matching "Stress"). Sanitizer builds move less data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/io/SafeStreamBuffer.h"

namespace {

#if defined(CORVANE_TSAN_BUILD)
constexpr uint64_t kStreamBytes = uint64_t{64} << 20;
constexpr uint64_t kResizeStreamBytes = uint64_t{2} << 20;
constexpr uint32_t kRecords = 20000;
constexpr int kResets = 500;
#elif defined(CORVANE_SANITIZER_BUILD)
constexpr uint64_t kStreamBytes = uint64_t{256} << 20;
constexpr uint64_t kResizeStreamBytes = uint64_t{8} << 20;
constexpr uint32_t kRecords = 50000;
constexpr int kResets = 2000;
#else
constexpr uint64_t kStreamBytes = uint64_t{1} << 30;
constexpr uint64_t kResizeStreamBytes = uint64_t{16} << 20;
constexpr uint32_t kRecords = 100000;
constexpr int kResets = 5000;
#endif

// The stream's content: byte i is table[i % M] plus a value that changes
// with every pass over the table, so a lost or repeated stretch of any
// length shows.
class CPattern {
public:
    static constexpr uint64_t kTableSize = 1048573;  // prime: no common period with the buffers

    CPattern() : m_table(kTableSize)
    {
        std::mt19937 random(20240611);
        for (uint8_t& b : m_table)
            b = static_cast<uint8_t>(random());
    }

    void Fill(uint8_t* p, uint64_t offset, size_t count) const
    {
        while (count > 0) {
            const size_t pos = static_cast<size_t>(offset % kTableSize);
            const auto add = static_cast<uint8_t>((offset / kTableSize) * 151 + 7);
            const size_t run = std::min(count, static_cast<size_t>(kTableSize - pos));
            const uint8_t* t = m_table.data() + pos;
            for (size_t k = 0; k < run; ++k)
                p[k] = static_cast<uint8_t>(t[k] + add);
            p += run;
            offset += run;
            count -= run;
        }
    }

    // The offset of the first wrong byte, or -1.
    int64_t Check(const uint8_t* p, uint64_t offset, size_t count) const
    {
        const uint64_t start = offset;
        while (count > 0) {
            const size_t pos = static_cast<size_t>(offset % kTableSize);
            const auto add = static_cast<uint8_t>((offset / kTableSize) * 151 + 7);
            const size_t run = std::min(count, static_cast<size_t>(kTableSize - pos));
            const uint8_t* t = m_table.data() + pos;
            uint8_t diff = 0;
            for (size_t k = 0; k < run; ++k)
                diff |= static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(t[k] + add));
            if (diff != 0) {
                for (size_t k = 0;; ++k)
                    if (p[k] != static_cast<uint8_t>(t[k] + add))
                        return static_cast<int64_t>(offset - start + k);
            }
            p += run;
            offset += run;
            count -= run;
        }
        return -1;
    }

private:
    std::vector<uint8_t> m_table;
};

const CPattern& Pattern()
{
    static const CPattern pattern;
    return pattern;
}

CSafeStreamBuffer* NewAutoDeleteBuffer(int iSize)
{
    auto* p = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    p->AddRef();
    p->SetBufferSize(iSize);
    return p;
}

// Writes [0, total) of the pattern: by Write with short counts, and in
// place through write blocks.
// A block handed out before the storage changed is refused at its commit;
// with bRetryRefused the writer writes it again, else that is a fault.
void WriteStream(CSafeStreamBuffer& buffer, uint64_t total, uint32_t seed, int iMaxChunk, bool bRetryRefused)
{
    std::minstd_rand random(seed);
    std::vector<uint8_t> staging(static_cast<size_t>(iMaxChunk));
    uint64_t offset = 0;
    while (offset < total) {
        const int iWant = static_cast<int>(std::min<uint64_t>(random() % iMaxChunk + 1, total - offset));
        if (random() % 4 == 0) {
            void* pBlock = buffer.AllocateBlock(iWant);
            if (pBlock == nullptr) {
                std::this_thread::yield();
                continue;
            }
            Pattern().Fill(static_cast<uint8_t*>(pBlock), offset, static_cast<size_t>(iWant));
            if (!buffer.CommitWriteBlockAll(pBlock, iWant)) {
                if (bRetryRefused)
                    continue;
                ADD_FAILURE() << "commit refused at " << offset;
                break;
            }
            offset += static_cast<uint64_t>(iWant);
            continue;
        }
        Pattern().Fill(staging.data(), offset, static_cast<size_t>(iWant));
        int iDone = 0;
        while (iDone < iWant) {
            const int iTaken = buffer.Write(staging.data() + iDone, iWant - iDone);
            iDone += iTaken;
            if (iTaken == 0)
                std::this_thread::yield();
        }
        offset += static_cast<uint64_t>(iWant);
    }
    buffer.EndOfStream();
}

struct SStreamCheck {
    uint64_t bytes = 0;
    int64_t firstBad = -1;
    int refusedReleases = 0;  // read blocks from before a change of storage
};

SStreamCheck CheckStream(CSafeStreamBuffer& buffer, uint32_t seed, std::vector<uint8_t>& chunk)
{
    const int iMaxChunk = static_cast<int>(chunk.size());
    std::minstd_rand random(seed);
    SStreamCheck result;
    for (;;) {
        if (random() % 3 == 0) {
            int iSize = 0;
            auto* pBlock = static_cast<uint8_t*>(buffer.GetBlockToRead(&iSize));
            if (pBlock == nullptr)
                break;
            const int iTake = static_cast<int>(random() % static_cast<uint32_t>(iSize)) + 1;
            const int64_t bad = Pattern().Check(pBlock, result.bytes, static_cast<size_t>(iTake));
            if (bad >= 0) {
                result.firstBad = static_cast<int64_t>(result.bytes) + bad;
                return result;
            }
            if (!buffer.ReleaseReadBlock(pBlock, iTake)) {
                ++result.refusedReleases;
                continue;
            }
            result.bytes += static_cast<uint64_t>(iTake);
            continue;
        }
        const int iMaximum = static_cast<int>(random() % static_cast<uint32_t>(iMaxChunk)) + 1;
        const int iRead = buffer.Read(chunk.data(), 1, iMaximum);
        if (iRead == 0)
            break;
        const int64_t bad = Pattern().Check(chunk.data(), result.bytes, static_cast<size_t>(iRead));
        if (bad >= 0) {
            result.firstBad = static_cast<int64_t>(result.bytes) + bad;
            return result;
        }
        result.bytes += static_cast<uint64_t>(iRead);
    }
    return result;
}

// Reads to the end of the stream, by Read and by read blocks. After a fault
// it only drains, so that the writer can finish.
SStreamCheck ReadStream(CSafeStreamBuffer& buffer, uint32_t seed, int iMaxChunk)
{
    std::vector<uint8_t> chunk(static_cast<size_t>(iMaxChunk));
    SStreamCheck result = CheckStream(buffer, seed, chunk);
    if (result.firstBad >= 0)
        while (buffer.Read(chunk.data(), 1, iMaxChunk) > 0) {
        }
    return result;
}

} // namespace

TEST(SafeStreamBufferStress, OneWriterOneReaderMoveAGigabyteIntact)
{
    Pattern();
    constexpr int kCapacity = 65521;
    CStickyPtr<CSafeStreamBuffer> buffer(NewAutoDeleteBuffer(kCapacity));
    buffer->Release();
    SStreamCheck result;
    std::thread reader([&] { result = ReadStream(*buffer.Get(), 2, kCapacity + 1000); });
    WriteStream(*buffer.Get(), kStreamBytes, 1, 3 * kCapacity / 2, false);
    reader.join();
    EXPECT_EQ(result.firstBad, -1);
    EXPECT_EQ(result.refusedReleases, 0);
    EXPECT_EQ(result.bytes, kStreamBytes);
    EXPECT_EQ(buffer->GetBytesRead(), static_cast<int64_t>(kStreamBytes));
    EXPECT_EQ(buffer->GetUsedSize(), 0);
}

// The storage changes under running copies: they must neither touch freed
// memory nor lose or repeat a byte.
TEST(SafeStreamBufferStress, ResizingUnderRunningCopiesKeepsTheStream)
{
    Pattern();
    CStickyPtr<CSafeStreamBuffer> buffer(NewAutoDeleteBuffer(4096));
    buffer->Release();
    SStreamCheck result;
    std::atomic<bool> done{false};
    std::thread reader([&] { result = ReadStream(*buffer.Get(), 4, 5000); });
    std::thread resizer([&] {
        static const int kSizes[] = {8192, 4096, 3001, 6000, 16384};
        for (unsigned i = 0; !done.load(); ++i) {
            buffer->SetBufferSize(kSizes[i % 5]);
            std::this_thread::yield();
        }
    });
    WriteStream(*buffer.Get(), kResizeStreamBytes, 3, 3000, true);
    reader.join();
    done = true;
    resizer.join();
    EXPECT_EQ(result.firstBad, -1);
    EXPECT_EQ(result.bytes, kResizeStreamBytes);
}

// A third thread resets the stream while numbered records flow. Each record
// is written whole by one Write (the writer waits for room first), so after
// every reset the reader must see whole records with rising numbers: gaps
// only where a reset came in between.
TEST(SafeStreamBufferStress, RecordsStayWholeAndInOrderAcrossResets)
{
    constexpr int kRecordSize = 1013;  // no divisor of the capacity: records straddle the wrap
    CStickyPtr<CSafeStreamBuffer> buffer(NewAutoDeleteBuffer(4096));
    buffer->Release();
    auto makeRecord = [](uint32_t serial, uint8_t* p) {
        std::memcpy(p, &serial, 4);
        const uint32_t inverse = ~serial;
        std::memcpy(p + 4, &inverse, 4);
        for (int i = 8; i < kRecordSize; ++i)
            p[i] = static_cast<uint8_t>(serial * 31 + static_cast<uint32_t>(i));
    };

    std::atomic<int> resetsStarted{0};
    std::atomic<int> resetsDone{0};
    std::atomic<uint32_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> writerDone{false};
    std::thread resetter([&] {
        for (int r = 0; r < kResets && !stop.load(); ++r) {
            const uint32_t target = received.load() + 1 + static_cast<uint32_t>(r % 5);
            while (received.load() < target && !stop.load())
                std::this_thread::yield();
            resetsStarted.fetch_add(1);
            buffer->Reset();
            resetsDone.fetch_add(1);
        }
    });
    std::thread writer([&] {
        uint8_t record[kRecordSize];
        for (uint32_t serial = 0; !stop.load() && (serial < kRecords || resetsDone.load() < kResets); ++serial) {
            while (buffer->GetFreeSize() < kRecordSize)
                std::this_thread::yield();
            makeRecord(serial, record);
            // Room only grows under a single writer, and a reset restarts the
            // write in the new stream: the record always goes in whole.
            const int iTaken = buffer->Write(record, kRecordSize);
            if (iTaken != kRecordSize) {
                ADD_FAILURE() << "record " << serial << " taken in part: " << iTaken;
                stop = true;
            }
        }
        buffer->EndOfStream();
        writerDone = true;
    });

    // The first fault, or empty.
    auto readRecords = [&]() -> std::string {
        uint8_t record[kRecordSize];
        uint8_t expected[kRecordSize];
        int64_t previous = -1;
        // Resets done before the previous read began cannot explain a gap.
        int doneBeforePrevious = 0;
        for (;;) {
            const int doneBeforeThis = resetsDone.load();
            const int iRead = buffer->Read(record, kRecordSize, kRecordSize);
            if (iRead == 0)
                break;
            if (iRead != kRecordSize)
                return "a read returned part of a record: " + std::to_string(iRead);
            uint32_t serial = 0;
            std::memcpy(&serial, record, 4);
            makeRecord(serial, expected);
            if (std::memcmp(record, expected, kRecordSize) != 0)
                return "a record mixed from others after " + std::to_string(previous);
            if (static_cast<int64_t>(serial) <= previous)
                return "record " + std::to_string(serial) + " after " + std::to_string(previous);
            if (static_cast<int64_t>(serial) != previous + 1 && resetsStarted.load() <= doneBeforePrevious)
                return "records lost without a reset before " + std::to_string(serial);
            previous = serial;
            doneBeforePrevious = doneBeforeThis;
            received.fetch_add(1);
        }
        if (previous < static_cast<int64_t>(kRecords) - 1)
            return "the stream ended at record " + std::to_string(previous);
        return "";
    };
    const std::string fault = readRecords();
    if (!fault.empty()) {
        // Let the others finish: the writer waits for room, the resetter for records.
        stop = true;
        while (!writerDone.load()) {
            uint8_t sink[256];
            buffer->Read(sink, 0, sizeof sink);
            std::this_thread::yield();
        }
    }
    writer.join();
    resetter.join();
    EXPECT_EQ(fault, "");
}
