#pragma once
// The logging settings of a session: the level below which messages are not
// recorded, the largest number of messages kept (0 or less keeps all) and
// whether the log window refreshes itself.
#include <cstdint>

#include "core/xml/XMLAble.h"

struct SLoggingParameters : public IXMLAble {
    int m_iLevel = 2;
    int m_iMaxMessages = 200;
    bool m_bAutoRefresh = false;

    // Appends "cvn:LoggingParameters" to the parent.
    bool WriteXML(CXMLElement& parent) override;
    // Given the "cvn:LoggingParameters" element; missing or unknown values
    // leave their field unchanged.
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

protected:
    ~SLoggingParameters() = default;
};
