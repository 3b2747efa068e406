#pragma once
// Shared pieces of the stream tests: a stepping raw clock, a structured
// logger that keeps each message as one text line, and a fixture that runs
// every test on the clock with a stand-in relay and checks the pool at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/RawTime.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "platform/RawClock.h"
#include "streams/tests/StreamTestRelay.h"
#include "testing/CapturingLogger.h"

class CStreamTestClock : public IRawClockSource {
public:
    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = 1000000;
        return true;
    }
    int64_t QueryCounter() override { return m_now.load(); }
    uint32_t QueryTickCount() override { return static_cast<uint32_t>(m_now.load() / 1000); }
    void Advance(int64_t microseconds) { m_now += microseconds; }

private:
    std::atomic<int64_t> m_now{50000000};
};

class CLineLogger : public IXMLLogger {
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return 0; }
    void LogMessage(int, CXMLLogMessage* pMessage) override
    {
        std::wstring text;
        LogMessageToText(pMessage->GetRoot(), text, L"");
        // Name="value" pairs read as name=value.
        std::string line;
        for (wchar_t c : text)
            if (c != L'"')
                line += static_cast<char>(c);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines that contain the text.
    std::vector<std::string> Find(const std::string& text)
    {
        std::vector<std::string> found;
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlatformSetRawClockSource(&m_clock);
        CRawTime::ReinitialiseForTesting();
        MakeRelay(256, 256);
    }
    void TearDown() override
    {
        if (m_pRelay != nullptr) {
            EXPECT_EQ(m_pRelay->CheckPoolInvariant(), "");
            m_pRelay->ReleaseStreams();
            EXPECT_EQ(m_pRelay->CheckAllAvailable(), "");
            m_pRelay.reset();
        }
        PlatformSetRawClockSource(nullptr);
        CRawTime::ReinitialiseForTesting();
        for (const std::string& message : m_textLogger.Messages())
            EXPECT_EQ(message.find("Relocking"), std::string::npos) << message;
    }
    void MakeRelay(int iPool, int iReserved)
    {
        if (m_pRelay != nullptr)
            m_pRelay->ReleaseStreams();
        m_pRelay = std::make_unique<CStreamTestRelay>(iPool, iReserved);
        m_pRelay->m_pStreamLogger = &m_logger;
    }
    // Moves the clock and runs what fell due.
    void Advance(int64_t microseconds)
    {
        m_clock.Advance(microseconds);
        m_pRelay->Scheduler()->Poll();
    }

    CStreamTestClock m_clock;
    CCapturingLogger m_textLogger;
    CGlobalLoggerScope m_globalLogger{&m_textLogger};
    CLineLogger m_logger;
    std::unique_ptr<CStreamTestRelay> m_pRelay;
};
