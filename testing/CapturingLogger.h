/*
 * Collects log messages in memory and can stand in as the global logger while a scope lasts. Text
 * and formatted calls all end in Keep, which stores message and level under one mutex, so several
 * threads may log while a test reads copies.
 */
#pragma once
// A text logger for tests that keeps every message, and a scope that makes
// it the global logger.
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/LogLevel.h"
#include "core/text/FormatText.h"

class CCapturingLogger : public ITextLogger {
public:
    explicit CCapturingLogger(int iLevel = LOG_LEVEL_STATUS) : m_iLevel(iLevel) {}
    // No counting: the logger's lifetime belongs to the test, and Release does not delete it.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    // Only reported to callers; Keep stores messages of any level.
    int GetLogLevel() override { return m_iLevel; }
    void LogText(int iLevel, const char* szText) override { Keep(iLevel, szText); }
    void LogFormat(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormatV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override
    {
        Keep(iLevel, FormatStringV(szFormat, args));
    }

    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // The messages logged at the level or above.
    std::vector<std::string> MessagesFrom(int iLevel)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> found;
        // The two vectors run in parallel. Levels 1, 3, 2 with iLevel 2 return the second and
        // third message, in logging order.
        for (size_t i = 0; i < m_messages.size(); ++i)
            if (m_levels[i] >= iLevel)
                found.push_back(m_messages[i]);
        return found;
    }

private:
    void Keep(int iLevel, std::string text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(text));
        m_levels.push_back(iLevel);
    }

    int m_iLevel;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<int> m_levels;
};

// Scopes may nest if they end in reverse order. The logger must outlive its scope.
class CGlobalLoggerScope {
public:
    explicit CGlobalLoggerScope(ITextLogger* pLogger) : m_pPrevious(g_pGlobalLogger) { g_pGlobalLogger = pLogger; }
    ~CGlobalLoggerScope() { g_pGlobalLogger = m_pPrevious; }
    CGlobalLoggerScope(const CGlobalLoggerScope&) = delete;
    CGlobalLoggerScope& operator=(const CGlobalLoggerScope&) = delete;

private:
    ITextLogger* m_pPrevious;
};
