#pragma once
#include "core/log/BaseLogger.h"

class CXMLLogMessage;

// The logger may keep a shared reference to the message's document; the
// caller keeps the message object.
class IXMLLogger : public IBaseLogger {
public:
    virtual void LogMessage(int iLevel, CXMLLogMessage* pMessage) = 0;
};
