#pragma once
// A monitor as a test peer: it logs in with cvn:MonitorIdentification,
// learns its monitor id from "Set Monitor ID" and collects what the other
// side sends it.
#include <string>

#include "testing/NodeEmulator.h"

class CMonitorEmulator : public CNodeEmulator {
public:
    explicit CMonitorEmulator(EPeerFraming framing = EPeerFraming::Xml);

    bool LogIn(const std::wstring& userName, const std::wstring& password);
    // The id of the first "Set Monitor ID" not taken yet; false when none
    // came in the time.
    bool WaitMonitorID(int iMilliseconds, int& iMonitorID);
    bool SendRecord(IXMLAble& record) { return m_link.SendRecord(record); }
};
