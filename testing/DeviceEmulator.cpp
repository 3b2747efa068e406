/*
 * Fills in the login configuration with the caller's device number and password, and the node
 * attributes that present the peer as a device application over TCP; framing is left to
 * CNodeEmulator.
 */
#include "testing/DeviceEmulator.h"

CDeviceEmulator::CDeviceEmulator(int iDeviceID, const std::wstring& password, EPeerFraming framing)
    : CNodeEmulator(framing)
{
    m_configuration.DeviceID = iDeviceID;
    m_configuration.Password = password;
    m_attributes.m_eType = MaintenanceMessageNodeAttributes;
    m_attributes.m_applicationName = L"Device Emulator";
    m_attributes.m_version = L"1.0.0.0";
    m_attributes.m_eTransportProtocol = TransportProtocolTCP;
    m_attributes.m_eApplicationType = ApplicationTypeDeviceApplication;
    m_attributes.m_iVersionNumber = 0x01000000;
    m_attributes.m_iDisconnectionTime = 60;
}
