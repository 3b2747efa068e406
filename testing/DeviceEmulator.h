#pragma once
// A capture device as a test peer: it logs in with its configuration
// (cvn:CaptureDeviceConfig) and sends its records, maintenance messages and
// binary packets on one link.
#include <string>

#include "records/device/CaptureDeviceConfiguration.h"
#include "testing/NodeEmulator.h"

class CDeviceEmulator : public CNodeEmulator {
public:
    CDeviceEmulator(int iDeviceID, const std::wstring& password, EPeerFraming framing = EPeerFraming::Xml);

    // Sent by LogIn; the caller may change any field first.
    CCaptureDeviceConfiguration& Configuration() { return m_configuration; }
    int GetDeviceID() const { return m_configuration.DeviceID; }

    bool LogIn() { return m_link.SendRecord(m_configuration); }
    // Status, rules, extension, events: any record of the device.
    bool SendRecord(IXMLAble& record) { return m_link.SendRecord(record); }
    bool SendPacket(SBinaryPacketFields& packet) { return m_link.SendPacket(packet); }

private:
    CCaptureDeviceConfiguration m_configuration;
};
