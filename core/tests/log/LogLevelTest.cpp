/*
 * Checks which messages a logger lets through and how level numbers map to names. A fake logger
 * with a fixed threshold keeps the last text it received, so a test can tell a forwarded message
 * from a dropped one. Names are then looked up in both directions.
 */
#include "core/log/LogLevel.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/FormatText.h"

namespace {

// Lives on the stack in the test, so the reference calls return a constant and never delete it.
class CFakeTextLogger : public ITextLogger {
public:
    explicit CFakeTextLogger(int iLevel) : m_iLevel(iLevel) {}
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    void LogText(int, const char* szText) override { m_lastText = szText; }
    void LogFormat(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormatV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormatV(int, const char* szFormat, va_list args) override { m_lastText = FormatStringV(szFormat, args); }

    int m_iLevel;
    std::string m_lastText;
};

} // namespace

TEST(LogLevel, RecordingRule)
{
    EXPECT_FALSE(IsLogLevelEnabled(nullptr, 3));
    CFakeTextLogger logger(2);
    EXPECT_FALSE(IsLogLevelEnabled(&logger, 0));
    EXPECT_FALSE(IsLogLevelEnabled(&logger, 1));
    EXPECT_TRUE(IsLogLevelEnabled(&logger, 2));
    EXPECT_TRUE(IsLogLevelEnabled(&logger, 3));

    // Level 1 is under the threshold of 2 and must leave the stored text untouched.
    LogFormattedIfEnabled(&logger, 1, "dropped %d", 1);
    EXPECT_EQ(logger.m_lastText, "");
    LogFormattedIfEnabled(&logger, 3, "Failed to %s: socket error %d = %S", "bind", 98, L"in use");
    EXPECT_EQ(logger.m_lastText, "Failed to bind: socket error 98 = in use");
    LogFormattedIfEnabled(nullptr, 3, "no logger");
}

TEST(LogLevel, NameTable)
{
    const wchar_t* names[] = {L"Undefined", L"Status", L"Warning", L"Error"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(LogLevelName(i), names[i]);
        int level = -1;
        EXPECT_TRUE(LogLevelFromName(names[i], &level));
        EXPECT_EQ(level, i);
    }
    EXPECT_EQ(LogLevelName(4), nullptr);
    EXPECT_EQ(LogLevelName(-1), nullptr);
    // A failed lookup must not write to the output, so 7 has to survive. Case matters: "error" is
    // not "Error".
    int level = 7;
    EXPECT_FALSE(LogLevelFromName(L"error", &level));
    EXPECT_FALSE(LogLevelFromName(L"", &level));
    EXPECT_EQ(level, 7);
}
