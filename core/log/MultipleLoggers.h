#pragma once
// One logger that hands every message to the loggers registered with it:
// XML messages to the XML loggers, texts to the text loggers. The lock is
// never held while a member logs, so members may log through this object.
#include <cstdarg>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/log/TextLogger.h"
#include "core/log/XMLLogger.h"

class CMultipleLoggers : public IXMLLogger, public ITextLogger {
public:
    CMultipleLoggers();
    ~CMultipleLoggers() override;
    CMultipleLoggers(const CMultipleLoggers&) = delete;
    CMultipleLoggers& operator=(const CMultipleLoggers&) = delete;

    // Each holds one reference; a logger already registered is not added again.
    void RegisterXMLLogger(IXMLLogger* pLogger);
    void RegisterTextLogger(ITextLogger* pLogger);
    void UnregisterAllLoggers();

    // The lowest level of all members, 3 without members.
    int GetLogLevel() override;
    void LogMessage(int iLevel, CXMLLogMessage* pMessage) override;
    void LogText(int iLevel, const char* szText) override;
    void LogFormat(int iLevel, const char* szFormat, ...) override;
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override;

private:
    CMutualExclusion m_lock;
    std::vector<IXMLLogger*> m_xmlLoggers;
    std::vector<ITextLogger*> m_textLoggers;
};
