/*
 * Acts as the monitor end of a link: it sends identification, commands and resend requests, and
 * rebuilds media from what the link has collected. Requests go straight out through m_link and do
 * not wait for an answer. The stream readers take a copy of the link's packets, filter them by
 * device, media type and channel, and either count them or join the fragments into whole frames;
 * they remove nothing, so they can be called again as a stream grows.
 */
#include "testing/peers/MonitorEmulator.h"

#include <map>

#include "core/io/MediaPacket.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"

namespace {

// Owns its bytes, so they outlive the parsed packet, which is a local of one loop pass in
// StreamPackets.
struct SFragment {
    uint32_t dwFlags = 0;
    std::vector<uint8_t> bytes;
};

// The stream's packets by number, the first copy of each.
std::map<uint32_t, SFragment> StreamPackets(const std::vector<SPeerPacket>& packets, int32_t iDeviceID,
                                            int32_t iMediaType, uint32_t dwChannelIndex, size_t* pAll)
{
    std::map<uint32_t, SFragment> fragments;
    size_t all = 0;
    for (const SPeerPacket& each : packets) {
        SBinaryPacketFields fields;
        SMediaPacket record;
        if (!each.Parse(fields) || !fields.GetMediaPacket(record) ||
            record.dwDeviceID != static_cast<uint32_t>(iDeviceID) || record.iMediaType != iMediaType ||
            record.dwChannelIndex != dwChannelIndex)
            continue;
        // Counted before the map drops repeats: numbers 7, 8, 8 give a count of 3 and a map of 2.
        ++all;
        SFragment fragment;
        fragment.dwFlags = record.dwFlags;
        if (record.pPayload != nullptr && record.iPayloadLength > 0)
            fragment.bytes.assign(record.pPayload, record.pPayload + record.iPayloadLength);
        // An existing entry is left alone, which keeps the first copy; the map also sorts by
        // number, so a resent packet that arrives late falls into its place.
        fragments.emplace(record.dwPacketIndex, std::move(fragment));
    }
    if (pAll != nullptr)
        *pAll = all;
    return fragments;
}

}  // namespace

CMonitorEmulator::CMonitorEmulator(EPeerFraming framing) : CNodeEmulator(framing)
{
    // LogIn does not send these; they go out with SendNodeAttributes and the handshakes of the
    // base class.
    m_attributes.m_eType = MaintenanceMessageNodeAttributes;
    m_attributes.m_applicationName = L"Monitor Emulator";
    m_attributes.m_version = L"1.0.0.0";
    m_attributes.m_eTransportProtocol = TransportProtocolTCP;
    m_attributes.m_eApplicationType = ApplicationTypeMonitorApplication;
    m_attributes.m_iVersionNumber = 0x01000000;
    m_attributes.m_iDisconnectionTime = 60;
}

CMonitorIdentification CMonitorEmulator::Identification(const std::wstring& userName, const std::wstring& password)
{
    CMonitorIdentification identification;
    identification.m_userName = userName;
    identification.m_password = password;
    return identification;
}

bool CMonitorEmulator::LogIn(const std::wstring& userName, const std::wstring& password)
{
    CMonitorIdentification identification = Identification(userName, password);
    return m_link.SendRecord(identification);
}

bool CMonitorEmulator::WaitMonitorID(int iMilliseconds, int& iMonitorID)
{
    SMonitorMessage message;
    if (!m_link.WaitMonitorMessage(MonitorMessageSetMonitorID, iMilliseconds, &message))
        return false;
    iMonitorID = message.m_iMonitorID;
    return true;
}

bool CMonitorEmulator::SendCommand(int iType, int32_t iDeviceID, int32_t iMediaType, int32_t iIndex,
                                   int32_t iMonitorID)
{
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    command.m_iDeviceID = iDeviceID;
    command.m_iMediaType = iMediaType;
    command.m_iIndex = iIndex;
    // The chain starts as this one id in decimal, so monitor 12 sends the text 12.
    command.m_monitorsChain = std::to_wstring(iMonitorID);
    return SendCommand(command);
}

bool CMonitorEmulator::SendCommand(SCaptureDeviceCommand& command)
{
    return m_link.SendRecord(command);
}

bool CMonitorEmulator::RequestMissingPackets(int32_t iDeviceID, int32_t iMediaType, int32_t iChannelIndex,
                                             uint32_t dwFirst, uint32_t dwCount)
{
    SMissingPacketsRequest request;
    request.dwDeviceID = static_cast<uint32_t>(iDeviceID);
    request.iChannelType = iMediaType;
    request.iChannelIndex = iChannelIndex;
    request.dwFirstMissing = dwFirst;
    request.dwMissingCount = dwCount;
    SBinaryPacketFields packet;
    return packet.SetMissingPacketsRequest(request) && m_link.SendPacket(packet);
}

// Walks the packets by number and gathers a frame from its first to its last fragment. Without the
// key frame condition, 10 (first), 11, 12 (last), 13 (first), 15 (last) and 16 (first and last)
// give two frames, 10 to 12 and 16: the gap at 14 drops the one begun at 13.
std::vector<uint8_t> CMonitorEmulator::ReceivedFrames(int32_t iDeviceID, int32_t iMediaType, uint32_t dwChannelIndex,
                                                      bool bFromKeyFrame, size_t* pFrames)
{
    const std::map<uint32_t, SFragment> fragments =
        StreamPackets(m_link.Packets(), iDeviceID, iMediaType, dwChannelIndex, nullptr);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> frame;
    size_t frames = 0;
    bool bInFrame = false;
    bool bStarted = !bFromKeyFrame;
    uint32_t dwExpected = 0;
    for (const auto& [dwNumber, fragment] : fragments) {
        // A missing number breaks the frame it falls in.
        if (bInFrame && dwNumber != dwExpected)
            bInFrame = false;
        // A first fragment restarts the frame even if the one before never got its last fragment;
        // the bytes gathered for that one are discarded.
        if ((fragment.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0) {
            bInFrame = true;
            frame.clear();
        }
        dwExpected = dwNumber + 1;
        if (!bInFrame)
            continue;
        frame.insert(frame.end(), fragment.bytes.begin(), fragment.bytes.end());
        if ((fragment.dwFlags & MEDIA_FLAG_LAST_FRAGMENT) == 0)
            continue;
        bInFrame = false;
        // The key flag is read from the last fragment of a whole frame; once set, bStarted stays
        // set, so later frames pass without the flag.
        bStarted = bStarted || (fragment.dwFlags & MEDIA_FLAG_KEY_FRAME) != 0;
        if (!bStarted)
            continue;
        stream.insert(stream.end(), frame.begin(), frame.end());
        ++frames;
    }
    if (pFrames != nullptr)
        *pFrames = frames;
    return stream;
}

size_t CMonitorEmulator::CountMediaPackets(int32_t iDeviceID, int32_t iMediaType, uint32_t dwChannelIndex)
{
    size_t all = 0;
    StreamPackets(m_link.Packets(), iDeviceID, iMediaType, dwChannelIndex, &all);
    return all;
}
