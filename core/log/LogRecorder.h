#pragma once
// Keeps the most recent log messages in memory for the log window. Recording
// never waits: a message that finds the lock busy is counted as lost, and the
// next recorded message is preceded by a note with that count.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>

#include "core/MutualExclusion.h"
#include "core/log/LoggingParameters.h"
#include "core/log/TextLogger.h"
#include "core/log/XMLLogger.h"
#include "core/xml/XMLDocument.h"

struct SRecordedLogMessage {
    uint64_t fileTime;      // UTC, 100-ns units since 1601
    CXMLDocument document;  // shares the logged message's body
};

class CLogRecorder : public IXMLLogger, public ITextLogger, public SLoggingParameters {
public:
    CLogRecorder();
    ~CLogRecorder() override;
    CLogRecorder(const CLogRecorder&) = delete;
    CLogRecorder& operator=(const CLogRecorder&) = delete;

    int GetLogLevel() override { return m_iLevel; }
    void SetLogLevel(int iLevel) { m_iLevel = iLevel; }

    void LogMessage(int iLevel, CXMLLogMessage* pMessage) override;
    void LogText(int iLevel, const char* szText) override;
    void LogFormat(int iLevel, const char* szFormat, ...) override;
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override;

    void AddMessage(const CXMLDocument& document);

    int GetMessageCount();
    int GetTotalCount();
    // An index counted when the caller read iCallerTotal keeps pointing at
    // the same message while newer ones push the oldest out.
    bool GetMessage(int iIndex, int iCallerTotal, uint64_t& fileTime, CXMLDocument& document);
    void Clear();

    bool SaveAsText(const std::wstring& path, const std::wstring& lineEnd);
    bool SaveAsXML(const std::wstring& path);

protected:
    CMutualExclusion& GetLock() { return m_lock; }

private:
    void Record(const CXMLDocument& document);

    std::deque<SRecordedLogMessage> m_messages;
    CMutualExclusion m_lock;
    std::atomic<int> m_iLostCount{0};
    int m_iTotalCount = 0;
};
