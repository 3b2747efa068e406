// Replays the seed corpus of one fuzz target through its entry function in
// the ordinary test build: every seed, and every prefix of it, each in a heap
// block of exactly its size, so the sanitizer build sees any read past the end.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size);
extern const char kFuzzCorpusFolder[];

TEST(FuzzCorpus, EverySeedAndPrefixRuns)
{
    const std::filesystem::path folder(kFuzzCorpusFolder);
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int iSeeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        for (size_t size = 0; size <= bytes.size(); ++size) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
            std::memcpy(copy.get(), bytes.data(), size);
            EXPECT_EQ(0, LLVMFuzzerTestOneInput(copy.get(), size)) << "prefix of " << size << " bytes";
        }
        ++iSeeds;
    }
    EXPECT_GT(iSeeds, 0) << "no seed in " << folder;
}
