/*
 * Checks the text form of an identifier built from the system file time, the raw clock counter and
 * a six-byte node. The fixture replaces the raw clock with a constant, so the counter group is
 * known exactly; the file time stays real and is bracketed by readings taken before and after the
 * call.
 */
#include "core/text/TimeBasedId.h"

#include "core/RawTime.h"
#include "core/text/DateTime.h"
#include "platform/RawClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

class CFixedClock : public IRawClockSource {
public:
    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = 10000000;
        return true;
    }
    int64_t QueryCounter() override { return 0x123456789ABCDEF0LL; }
    uint32_t QueryTickCount() override { return 0; }
};

class TimeBasedId : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The source is set before CRawTime is initialised again, so that it starts from the fixed
        // clock. TearDown keeps the same order, and drops the pointer while m_clock still exists.
        PlatformSetRawClockSource(&m_clock);
        CRawTime::ReinitialiseForTesting();
    }
    void TearDown() override
    {
        PlatformSetRawClockSource(nullptr);
        CRawTime::ReinitialiseForTesting();
    }

    CFixedClock m_clock;
};

uint64_t HexValue(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

TEST_F(TimeBasedId, LaysOutFileTimeRawClockAndNode)
{
    const uint8_t node[6] = {0x00, 0x1A, 0x2B, 0xFE, 0x09, 0xA0};
    const uint64_t before = GetSystemFileTime();
    std::string id = "old";
    MakeTimeBasedIdText(node, id);
    const uint64_t after = GetSystemFileTime();

    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << id;
        else
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
    // The file time is stored with its low 32 bits first, then bits 32 to 47, then bits 48 to 63,
    // so the groups are shifted back into place before comparing.
    const uint64_t fileTime =
        HexValue(id.substr(0, 8)) | HexValue(id.substr(9, 4)) << 32 | HexValue(id.substr(14, 4)) << 48;
    EXPECT_GE(fileTime, before);
    EXPECT_LE(fileTime, after);
    // The low 16 bits of the fixed counter 0x123456789ABCDEF0.
    EXPECT_EQ(id.substr(19, 4), "def0");
    EXPECT_EQ(id.substr(24), "001a2bfe09a0");

    std::wstring wide = L"old";
    MakeTimeBasedIdTextW(node, wide);
    ASSERT_EQ(wide.size(), 36u);
    // The second call reads a later file time, so the comparison is limited to the part that does
    // not depend on it.
    EXPECT_EQ(wide.substr(18), L"-def0-001a2bfe09a0");
    EXPECT_EQ(wide[8], L'-');
}

TEST_F(TimeBasedId, NullNodeGivesZeros)
{
    std::string id;
    MakeTimeBasedIdText(nullptr, id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(23), "-000000000000");
}

} // namespace
