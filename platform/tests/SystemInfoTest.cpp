/*
 * Compares the system queries with facts the test can get by itself: fixed id texts, the kernel's
 * memory figure, the running test program and the C math library.
 */
#include "platform/PlatformSystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

TEST(PlatformSystemInfo, MachineIdGivesItsFirstEightDigits)
{
    struct SCase {
        const char* szText;
        bool bValid;
        uint32_t serial;
    };
    // Text after the eighth digit doesn't matter, but seven digits, a non-hex eighth character or
    // a leading space are refused.
    const SCase cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", true, 0x3D1219C7u},
        {"1A2B3C4D", true, 0x1A2B3C4Du},
        {"0000000f", true, 0xFu},
        {"1a2b3c4", false, 0},
        {"1a2b3c4g", false, 0},
        {" 1a2b3c4d", false, 0},
        {"", false, 0},
    };
    for (const SCase& c : cases) {
        // Starts at a value that no case expects, so a success that leaves the output unwritten is
        // caught.
        uint32_t serial = 0xDEADBEEFu;
        const std::string text = c.szText;
        EXPECT_EQ(PlatformParseMachineId(text.data(), text.size(), &serial), c.bValid) << c.szText;
        if (c.bValid) {
            EXPECT_EQ(serial, c.serial) << c.szText;
        }
    }
    uint32_t serial = 0;
    EXPECT_FALSE(PlatformParseMachineId(nullptr, 8, &serial));
}

TEST(PlatformSystemInfo, MemoryAgreesWithProcMeminfo)
{
    // The first line holds the label, a number and the unit kB, hence the factor 1024 below.
    std::ifstream meminfo("/proc/meminfo");
    std::string label, unit;
    uint64_t kilobytes = 0;
    meminfo >> label >> kilobytes >> unit;
    ASSERT_EQ(label, "MemTotal:");
    EXPECT_EQ(PlatformGetTotalPhysicalMemory(), kilobytes * 1024);
    EXPECT_GE(PlatformGetProcessorCount(), 1);
}

TEST(PlatformSystemInfo, OwnExecutable)
{
    std::string path;
    ASSERT_TRUE(PlatformGetOwnExecutablePath(path));
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("corvane_platform_tests"), std::string::npos) << path;
    // The running test counts itself, and other runs may add to that, so check just the lower
    // bound.
    EXPECT_GE(PlatformCountProcessesOfExecutable(path), 1);
    EXPECT_EQ(PlatformCountProcessesOfExecutable("/no/such/program"), 0);
}

TEST(PlatformSystemInfo, Libraries)
{
    void* pModule = PlatformLoadLibrary("libm.so.6");
    ASSERT_NE(pModule, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(PlatformGetProcAddress(pModule, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(PlatformGetProcAddress(pModule, "no_such_function_here"), nullptr);
    EXPECT_EQ(PlatformGetProcAddress(nullptr, "cos"), nullptr);
    PlatformFreeLibrary(pModule);
    // Freeing null must do nothing.
    PlatformFreeLibrary(nullptr);
    EXPECT_EQ(PlatformLoadLibrary("/no/such/library.so"), nullptr);
    EXPECT_EQ(PlatformLoadLibrary(nullptr), nullptr);
}
