/*
 * Checks writing and reading of the 44-byte PCM wave header. The builder is compared with bytes
 * written out by hand, and the parser is run both on built headers and on the handwritten one, so
 * a mistake shared by the two functions would still show. The parser accepts a single fixed layout
 * and leaves its outputs untouched when it refuses a header.
 */
#include "core/text/WaveHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/tests/CoreTestSupport.h"

namespace {

// 1 channel, 16-bit samples, 8000 Hz, 16000 data bytes, written out by hand.
const Bytes kMono8k = {
    'R', 'I', 'F', 'F', 0xA4, 0x3E, 0x00, 0x00,  // 16036
    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    0x10, 0x00, 0x00, 0x00,                      // format chunk size 16
    0x01, 0x00,                                  // PCM
    0x01, 0x00,                                  // channels
    0x40, 0x1F, 0x00, 0x00,                      // 8000 Hz
    0x80, 0x3E, 0x00, 0x00,                      // 16000 bytes per second
    0x02, 0x00,                                  // block align
    0x10, 0x00,                                  // 16 bits per sample
    'd', 'a', 't', 'a', 0x80, 0x3E, 0x00, 0x00,  // 16000
};

// Builds the header between two guard bytes, so that a write before or after its WAVE_HEADER_SIZE
// bytes is noticed, and returns it without them.
Bytes Built(int channels, int bytesPerSample, uint32_t sampleRate, uint32_t dataSize)
{
    Bytes buffer(WAVE_HEADER_SIZE + 2, 0xA5);
    BuildWaveHeader(buffer.data() + 1, channels, bytesPerSample, sampleRate, dataSize);
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    return Bytes(buffer.begin() + 1, buffer.end() - 1);
}

}  // namespace

TEST(WaveHeader, BuildsTheCanonicalLayout)
{
    ASSERT_EQ(kMono8k.size(), WAVE_HEADER_SIZE);
    EXPECT_EQ(Built(1, 2, 8000, 16000), kMono8k);

    // Each data size byte is different, so a wrong byte order shows. The byte rate is 48000 * 2 *
    // 3 = 288000, or 0x00046500 stored low byte first.
    const Bytes stereo = Built(2, 3, 48000, 0x01020304);
    const Bytes expectedFormat = {
        0x02, 0x00,              // channels
        0x80, 0xBB, 0x00, 0x00,  // 48000 Hz
        0x00, 0x65, 0x04, 0x00,  // 288000 bytes per second
        0x06, 0x00,              // block align
        0x18, 0x00,              // 24 bits per sample
    };
    EXPECT_EQ(Bytes(stereo.begin() + 22, stereo.begin() + 36), expectedFormat);
    // The RIFF size is the data size plus the 36 header bytes that follow this field: 0x01020304 +
    // 0x24 = 0x01020328.
    EXPECT_EQ(Bytes(stereo.begin() + 4, stereo.begin() + 8), (Bytes{0x28, 0x03, 0x02, 0x01}));
    EXPECT_EQ(Bytes(stereo.begin() + 40, stereo.end()), (Bytes{0x04, 0x03, 0x02, 0x01}));

    // No room for the RIFF size: it stops at its largest value.
    const Bytes huge = Built(1, 1, 8000, 0xFFFFFFF0u);
    // In 32 bits, 0xFFFFFFF0 + 0x24 would wrap round to 0x14. The data size field still keeps the
    // exact value.
    EXPECT_EQ(Bytes(huge.begin() + 4, huge.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(huge.begin() + 40, huge.end()), (Bytes{0xF0, 0xFF, 0xFF, 0xFF}));
}

TEST(WaveHeader, ParsesWhatItBuilds)
{
    struct Case {
        int channels, bytesPerSample;
        uint32_t sampleRate, dataSize;
    } cases[] = {
        {1, 2, 8000, 16000}, {2, 2, 44100, 0}, {6, 3, 48000, 123456789}, {1, 1, 11025, 0xFFFFFFFFu},
        {8, 4, 192000, 7},
    };
    for (const Case& c : cases) {
        const Bytes header = Built(c.channels, c.bytesPerSample, c.sampleRate, c.dataSize);
        int channels = 0, bytesPerSample = 0;
        uint32_t sampleRate = 0, dataSize = 0;
        ASSERT_TRUE(ParseWaveHeader(header.data(), &channels, &bytesPerSample, &sampleRate, &dataSize));
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(bytesPerSample, c.bytesPerSample);
        EXPECT_EQ(sampleRate, c.sampleRate);
        EXPECT_EQ(dataSize, c.dataSize);
    }

    int channels = 0, bytesPerSample = 0;
    uint32_t sampleRate = 0, dataSize = 0;
    ASSERT_TRUE(ParseWaveHeader(kMono8k.data(), &channels, &bytesPerSample, &sampleRate, &dataSize));
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(bytesPerSample, 2);
    EXPECT_EQ(sampleRate, 8000u);
    EXPECT_EQ(dataSize, 16000u);
}

TEST(WaveHeader, RefusesOtherLayouts)
{
    // Any change to a tag byte refuses the header and leaves the outputs alone.
    std::vector<size_t> tagBytes;
    // The tags are "RIFF" at 0, "WAVE" and "fmt " at 8 to 15, and "data" at 36. Bytes 4 to 7 hold
    // the RIFF size, so they are left out.
    for (size_t i = 0; i < 4; ++i)
        tagBytes.push_back(i);
    for (size_t i = 8; i < 16; ++i)
        tagBytes.push_back(i);
    for (size_t i = 36; i < 40; ++i)
        tagBytes.push_back(i);
    for (size_t at : tagBytes) {
        Bytes header = kMono8k;
        // Flips the case of a letter, and turns the blank in "fmt " into a zero byte.
        header[at] ^= 0x20;
        // Values the handwritten header does not hold, so an output written before the refusal is
        // seen.
        int channels = -1, bytesPerSample = -1;
        uint32_t sampleRate = 7, dataSize = 7;
        EXPECT_FALSE(ParseWaveHeader(header.data(), &channels, &bytesPerSample, &sampleRate, &dataSize)) << at;
        EXPECT_EQ(channels, -1);
        EXPECT_EQ(bytesPerSample, -1);
        EXPECT_EQ(sampleRate, 7u);
        EXPECT_EQ(dataSize, 7u);
    }

    // A "LIST" chunk before "data", as some writers put there.
    Bytes withList = kMono8k;
    const Bytes list = {'L', 'I', 'S', 'T', 0x04, 0x00, 0x00, 0x00};
    // Overwrites the "data" tag and its size in place, so the header keeps its length.
    std::copy(list.begin(), list.end(), withList.begin() + 36);
    EXPECT_FALSE(ParseWaveHeader(withList.data(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ParseWaveHeader(nullptr, nullptr, nullptr, nullptr, nullptr));
    // Every output may be null. This also shows that the null outputs were not what caused the
    // refusal of the "LIST" header.
    EXPECT_TRUE(ParseWaveHeader(kMono8k.data(), nullptr, nullptr, nullptr, nullptr));
}
