#pragma once
// An XML logger for tests that keeps every record as one line of text:
// the level, a blank, then the record as the log shows it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"

class CCapturingXMLLogger : public IXMLLogger {
public:
    explicit CCapturingXMLLogger(int iLevel = 0) : m_iLevel(iLevel) {}
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    int GetLogLevel() override { return m_iLevel; }
    void LogMessage(int iLevel, CXMLLogMessage* pMessage) override
    {
        std::wstring text;
        LogMessageToText(pMessage->GetRoot(), text, nullptr);
        std::string utf8;
        WideToUTF8(text.c_str(), text.size(), utf8);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(std::to_string(iLevel) + " " + utf8);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    // Lines holding the text.
    int Count(const std::string& text)
    {
        int n = 0;
        for (const std::string& line : Lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Records that begin with the text (after the level).
    int CountStartingWith(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& line : Lines()) {
            const size_t space = line.find(' ');
            if (line.compare(space + 1, prefix.size(), prefix) == 0)
                ++n;
        }
        return n;
    }
    int Refs() const { return m_iRefs.load(); }

private:
    int m_iLevel;
    std::atomic<int> m_iRefs{0};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
