/*
 * Presents itself to the other side as a monitor application through the attributes set in the
 * constructor, then sends credentials and waits for the assigned id over m_link.
 */
#include "testing/MonitorEmulator.h"

#include "records/messages/MonitorMessage.h"

CMonitorEmulator::CMonitorEmulator(EPeerFraming framing) : CNodeEmulator(framing)
{
    m_attributes.m_eType = MaintenanceMessageNodeAttributes;
    m_attributes.m_applicationName = L"Monitor Emulator";
    m_attributes.m_version = L"1.0.0.0";
    m_attributes.m_eTransportProtocol = TransportProtocolTCP;
    m_attributes.m_eApplicationType = ApplicationTypeMonitorApplication;
    m_attributes.m_iVersionNumber = 0x01000000;
    m_attributes.m_iDisconnectionTime = 60;
}

bool CMonitorEmulator::LogIn(const std::wstring& userName, const std::wstring& password)
{
    CMonitorIdentification identification;
    identification.m_userName = userName;
    identification.m_password = password;
    // True tells only that the record was sent, not that the login was accepted.
    return m_link.SendRecord(identification);
}

bool CMonitorEmulator::WaitMonitorID(int iMilliseconds, int& iMonitorID)
{
    SMonitorMessage message;
    // On a timeout iMonitorID keeps the caller's value.
    if (!m_link.WaitMonitorMessage(MonitorMessageSetMonitorID, iMilliseconds, &message))
        return false;
    iMonitorID = message.m_iMonitorID;
    return true;
}
