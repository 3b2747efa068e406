#pragma once
// Shared pieces of the stream tests: runs of packet numbers, a structured
// logger that keeps each message as one text line, and a fixture that runs every test on the fake
// relay's stepping clock and checks its pool at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/RawTime.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "streams/MediaStream.h"
#include "testing/fake_relay/streams/FakeMediaPacketLink.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"
#include "testing/CapturingLogger.h"

// Packet numbers, and the run of them from first to last (both included).
using Numbers = std::vector<uint32_t>;

inline Numbers Range(uint32_t first, uint32_t last)
{
    Numbers numbers;
    for (uint64_t n = first; n <= last; ++n)
        numbers.push_back(static_cast<uint32_t>(n));
    return numbers;
}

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
    void SetUp() override { MakeRelay(256, 256); }
    void TearDown() override
    {
        if (m_pRelay != nullptr) {
            EXPECT_EQ(m_pRelay->CheckPoolInvariant(), "");
            m_pRelay->ReleaseStreams();
            EXPECT_EQ(m_pRelay->CheckAllAvailable(), "");
            m_pRelay.reset();
        }
        CRawTime::ReinitialiseForTesting();
        for (const std::string& message : m_textLogger.Messages())
            EXPECT_EQ(message.find("Relocking"), std::string::npos) << message;
    }
    void MakeRelay(int iPool, int iReserved)
    {
        // The old fake takes its clock away: it goes first.
        m_pRelay.reset();
        CFakeRelayMessaging::SOptions options;
        options.iPoolPackets = iPool;
        m_pRelay = std::make_unique<CFakeRelayStreams>(options);
        CRawTime::ReinitialiseForTesting();
        m_pRelay->SetReservedCapacity(iReserved);
        m_pRelay->SetPacketRate(10);  // a window of 32
    }
    CMediaStream* NewStream(const SMediaStreamKey& key, int64_t llMaxDelay = 3000000,
                            SMediaStreamTarget target = SMediaStreamTarget{STREAM_TARGET_LOCAL, 1})
    {
        CMediaStream* pStream = m_pRelay->CreateStream(key, &m_logger, llMaxDelay);
        bool bFirst = false;
        pStream->AddTarget(target, bFirst);
        return pStream;
    }
    bool CallMade(const std::string& text)
    {
        for (const std::string& call : m_pRelay->Calls())
            if (call.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Moves the clock and runs what fell due.
    void Advance(int64_t microseconds)
    {
        m_pRelay->Clock().Advance(microseconds);
        m_pRelay->DrainSchedulers();
    }

    CCapturingLogger m_textLogger;
    CGlobalLoggerScope m_globalLogger{&m_textLogger};
    CLineLogger m_logger;
    std::unique_ptr<CFakeRelayStreams> m_pRelay;
};
