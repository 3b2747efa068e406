#include "streams/MonitorBehaviorBase.h"

#include <string>

#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/GeoFencesList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "records/xml/AttachedData.h"
#include "streams/RelayDeviceServices.h"

namespace {

using Handler = CMonitorBehaviorBase;
using Route = void (*)(Handler& handler, const SMonitorMessage& message);

// The data block as far as it really arrived: a declared size beyond the
// bytes received gives no block at all.
int32_t ReceivedDataSize(const SMonitorMessage& message, const uint8_t*& pData)
{
    uint8_t* pAttached = message.m_pAttachedData;
    const int32_t iSize =
        GetCheckedAttachedData(pAttached, message.m_iDataSize, message.m_iAttachedDataLength, nullptr);
    pData = iSize > 0 ? pAttached : nullptr;
    return iSize;
}

void RouteDiagnosticInformation(Handler& handler, const SMonitorMessage& message)
{
    const uint8_t* pData = nullptr;
    const int32_t iSize = ReceivedDataSize(message, pData);
    handler.HandleDiagnosticInformation(message.m_iDeviceID, message.m_iIndex, pData, iSize);
}

void RouteWebContent(Handler& handler, const SMonitorMessage& message)
{
    const uint8_t* pData = nullptr;
    const int32_t iSize = ReceivedDataSize(message, pData);
    if (iSize > 0) {
        handler.HandleWebContent(message.m_iReceiveToken, pData, iSize);
        return;
    }
    std::string utf8;
    WideToUTF8(message.m_text.data(), message.m_text.size(), utf8);
    handler.HandleWebContent(message.m_iReceiveToken, reinterpret_cast<const uint8_t*>(utf8.data()),
                             static_cast<int32_t>(utf8.size()));
}

void RouteDeviceGeoFences(Handler& handler, const SMonitorMessage& message)
{
    CGeoFencesList fences;
    const uint8_t* pData = nullptr;
    const int32_t iSize = ReceivedDataSize(message, pData);
    if (iSize > 0) {
        CXMLDocument document;
        CXMLElement root = document.LoadFromText(reinterpret_cast<const char*>(pData), iSize);
        if (root.IsValid())
            fences.SyncXML(root, false);
    }
    handler.HandleDeviceGeoFences(message.m_iDeviceID, fences);
}

// By message type; a type without a row, or beyond the table, is ignored.
constexpr Route kMonitorCommandRoutes[] = {
    /* 0 Undefined */ nullptr,
    /* 1 Set Monitor ID */ nullptr,
    /* 2 Device Disconnection */
    [](Handler& h, const SMonitorMessage& m) { h.HandleDeviceDisconnection(m.m_iDeviceID); },
    /* 3 Device Text Message */
    [](Handler& h, const SMonitorMessage& m) { h.HandleTextMessage(m.m_iDeviceID, m.m_text); },
    /* 4 Monitor Text Message */
    [](Handler& h, const SMonitorMessage& m) { h.HandleTextMessage(m.m_iDeviceID, m.m_text); },
    /* 5 Set Stream Header */ nullptr,
    /* 6 Set MP4 Stream Header */ nullptr,
    /* 7 Packet */ nullptr,
    /* 8 Media Files List */ [](Handler& h, const SMonitorMessage& m) { h.HandleMediaFilesList(m); },
    /* 9 Playback Initialization */ [](Handler& h, const SMonitorMessage& m) { h.HandlePlaybackInitialization(m); },
    /* 10 Node Connection */ [](Handler& h, const SMonitorMessage& m) { h.HandleNodeConnection(m); },
    /* 11 Node Disconnection */ [](Handler& h, const SMonitorMessage& m) { h.HandleNodeDisconnection(m); },
    /* 12 Device Access Level */ nullptr,
    /* 13 Diagnostic Information */ RouteDiagnosticInformation,
    /* 14 Channel Control Value Change */ nullptr,
    /* 15 Channel Rates Change */ nullptr,
    /* 16 Web Content */ RouteWebContent,
    /* 17 Dynamic Input Port Definition */
    [](Handler& h, const SMonitorMessage& m) {
        h.HandleDynamicInputPort(m.m_iDeviceID, m.m_name, m.m_iValue, m.m_iDefaultValue);
    },
    /* 18 Dynamic Output Port Definition */ nullptr,
    /* 19 Dynamic Input Port Removed */
    [](Handler& h, const SMonitorMessage& m) { h.HandleDynamicInputPortRemoved(m.m_iDeviceID, m.m_name); },
    /* 20 Dynamic Output Port Removed */ nullptr,
    /* 21 Dynamic Temperature Reading */ nullptr,
    /* 22 Dynamic Temperature Reading Removed */ nullptr,
    /* 23 Call Response */ [](Handler& h, const SMonitorMessage& m) { h.HandleCallResponse(m.m_iDeviceID, m.m_bEnable); },
    /* 24 Device Timestamp Sync */ nullptr,
    /* 25 Encoder Control Value Change */ nullptr,
    /* 26 New Media Section */ [](Handler& h, const SMonitorMessage& m) { h.HandleNewMediaSection(m); },
    /* 27 Media Section Not Found */ [](Handler& h, const SMonitorMessage& m) { h.HandleMediaSectionNotFound(m); },
    /* 28 Abstract Playback Not Found */
    [](Handler& h, const SMonitorMessage& m) { h.HandleAbstractPlaybackNotFound(m); },
    /* 29 Device Geo-fences */ RouteDeviceGeoFences,
    /* 30 Device Command Rejected */ nullptr,
    /* 31 Device Storage Conditions */
    [](Handler& h, const SMonitorMessage& m) { h.HandleDeviceStorageConditions(m); },
    /* 32 Device Routing Statistics */
    [](Handler& h, const SMonitorMessage& m) { h.HandleDeviceRoutingStatistics(m); },
    /* 33 Client Connected */ [](Handler& h, const SMonitorMessage& m) { h.HandlePortTunnelClientMessage(m); },
    /* 34 Client Disconnected */ [](Handler& h, const SMonitorMessage& m) { h.HandlePortTunnelClientMessage(m); },
    /* 35 Client Data */ [](Handler& h, const SMonitorMessage& m) { h.HandlePortTunnelClientMessage(m); },
    /* 36 Control Connected */ nullptr,
    /* 37 Control Disconnected */ nullptr,
    /* 38 Control Data */ nullptr,
    /* 39 Self Image Update */ [](Handler& h, const SMonitorMessage& m) { h.HandleSelfImageUpdate(m); },
};
static_assert(sizeof(kMonitorCommandRoutes) / sizeof(kMonitorCommandRoutes[0]) == 40);

constexpr int kVideoRatesChangePacket = 34;
constexpr int kPortTunnelPacket = 66;

}  // namespace

CMonitorBehaviorBase::~CMonitorBehaviorBase()
{
    if (m_pRelay != nullptr)
        m_pRelay->Release();
}

void CMonitorBehaviorBase::SetProtocolManagement(IRelayDeviceServices* pRelay)
{
    IRelayDeviceServices* pOld;
    {
        CMutualExclusionLock lock(m_csRelay, kInfiniteWait);
        if (pRelay == m_pRelay)
            return;
        if (pRelay != nullptr)
            pRelay->AddRef();
        pOld = m_pRelay;
        m_pRelay = pRelay;
    }
    if (pOld != nullptr)
        pOld->Release();
}

void CMonitorBehaviorBase::GetProtocolManagement(CStickyPtr<IRelayDeviceServices>& relay)
{
    CMutualExclusionLock lock(m_csRelay, kInfiniteWait);
    relay.Assign(m_pRelay);
}

bool CMonitorBehaviorBase::SendCaptureDeviceCommand(SCaptureDeviceCommand& command, int iOption)
{
    CStickyPtr<IRelayDeviceServices> relay;
    GetProtocolManagement(relay);
    command.m_monitorsChain.clear();
    command.AddMonitorToChain(m_iMonitorId.load());
    if (!relay)
        return false;
    return relay->SendDeviceCommandWithOption(command, iOption);
}

CMonitorIdentification CMonitorBehaviorBase::GetIdentification()
{
    return m_identification;
}

void CMonitorBehaviorBase::HandleMonitorCommand(const SMonitorMessage& message)
{
    const int32_t iType = message.m_eType;
    constexpr int32_t kRows = static_cast<int32_t>(sizeof(kMonitorCommandRoutes) / sizeof(kMonitorCommandRoutes[0]));
    if (iType < 0 || iType >= kRows || kMonitorCommandRoutes[iType] == nullptr)
        return;
    kMonitorCommandRoutes[iType](*this, message);
}

void CMonitorBehaviorBase::HandleBinaryPacket(const SBinaryPacketFields& packet)
{
    switch (packet.m_bptPacketType) {
    case kVideoRatesChangePacket:
        HandleVideoRatesChange(packet);
        break;
    case kPortTunnelPacket:
        HandlePortTunnelPacket(packet);
        break;
    default:
        break;
    }
}
