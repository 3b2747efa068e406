/*
 * Plays a capture device against a server under test, on top of the link held by the node emulator
 * base. The constructor fills in the identity that the device presents, commands are picked out of
 * the messages the link has received, and media records are wrapped in packets and sent in list
 * order, either at once or at their recorded pace.
 */
#include "testing/peers/DeviceEmulator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"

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

bool CDeviceEmulator::WaitCommand(int iType, int iMilliseconds, SCaptureDeviceCommand* pCommand)
{
    SCaptureDeviceCommand found;
    const bool bFound = m_link.WaitMessage(
        [&](const SPeerMessage& message) {
            SCaptureDeviceCommand command;
            // Messages that are not commands, or are commands of another type, are refused here
            // and so stay untaken for a later wait.
            if (!message.Read(L"cvn:CaptureDeviceCommand", command) || command.m_eType != iType)
                return false;
            found = command;
            return true;
        },
        iMilliseconds);
    if (bFound && pCommand != nullptr)
        *pCommand = found;
    return bFound;
}

size_t CDeviceEmulator::SendMediaPackets(const std::vector<SMediaPacket>& packets, bool bPaced)
{
    if (packets.empty())
        return 0;
    const auto start = std::chrono::steady_clock::now();
    // The earliest timestamp is searched for because the list need not be in time order, and an
    // unsigned difference from a later one would wrap.
    uint64_t qwFirst = packets.front().qwTimestamp;
    for (const SMediaPacket& packet : packets)
        qwFirst = std::min(qwFirst, packet.qwTimestamp);
    size_t sent = 0;
    for (const SMediaPacket& record : packets) {
        // Timestamps count in microseconds: with a first of 5000000, a record at 5040000 leaves 40
        // ms after the start. Sleeping until a fixed point keeps send times from adding up, and a
        // record whose time has passed leaves at once.
        if (bPaced)
            std::this_thread::sleep_until(start + std::chrono::microseconds(record.qwTimestamp - qwFirst));
        SBinaryPacketFields packet;
        // The first failure ends the run, so the result is also the index of the record that
        // failed.
        if (!packet.SetMediaPacket(record) || !m_link.SendPacket(packet))
            break;
        ++sent;
    }
    return sent;
}
