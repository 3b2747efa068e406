#pragma once
// A capture device as a test peer: it logs in with its configuration
// (cvn:CaptureDeviceConfig) and sends its records, maintenance messages and
// binary packets on one link.
#include <string>
#include <vector>

#include "core/io/MediaPacket.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "testing/peers/NodeEmulator.h"

struct SCaptureDeviceCommand;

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

    // The first command of the type not taken yet; false when none came in
    // the time.
    bool WaitCommand(int iType, int iMilliseconds, SCaptureDeviceCommand* pCommand = nullptr);
    // Each record as a media packet in a frame of its own. Paced, a packet
    // leaves when its time (from the first packet's) has passed, as a
    // device captures; the number sent.
    size_t SendMediaPackets(const std::vector<SMediaPacket>& packets, bool bPaced);

private:
    CCaptureDeviceConfiguration m_configuration;
};
