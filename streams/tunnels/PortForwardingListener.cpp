/*
 * Opens, finds and closes port tunnels, and passes device messages and datagrams to the tunnel
 * they belong to. Each tunnel has a gate, made with it and stored under the tunnel's address.
 * Removal has two steps: TakeOut shuts the gate and moves the tunnel to a local list under the
 * lock, then CloseAll closes the tunnels on that list after the lock is released. Traffic goes
 * through Find, whose shared pointer keeps a tunnel alive even when another thread removes it
 * meanwhile.
 */
#include "streams/tunnels/PortForwardingListener.h"

#include <algorithm>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/messages/MonitorMessage.h"
#include "streams/tunnels/PortTunnelControlEntry.h"
#include "streams/tunnels/TunnelEventGate.h"
#include "streams/tunnels/TunnelUserMonitor.h"

namespace {

constexpr int kDeviceDatagramPacketType = 66;

}  // namespace

CPortForwardingListener::CPortForwardingListener(ITunnelUserMonitor* pUserMonitor,
                                                 INetworkConnectionsProvider* pProvider)
    : m_pUserMonitor(pUserMonitor), m_pProvider(pProvider)
{
}

CPortForwardingListener::~CPortForwardingListener()
{
    RemoveAll();
}

std::shared_ptr<CPortTunnelControlEntry> CPortForwardingListener::Find(int32_t iDeviceID, int32_t iRuleIndex)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_tunnels.find(Key(iDeviceID, iRuleIndex));
    return it != m_tunnels.end() ? it->second : nullptr;
}

void CPortForwardingListener::TakeOut(std::map<Key, std::shared_ptr<CPortTunnelControlEntry>>::iterator it,
                                      std::vector<std::shared_ptr<CPortTunnelControlEntry>>& out)
{
    // The gate is looked up by the tunnel's address, so this must come before the tunnel is moved
    // out below.
    const auto gate = m_gates.find(it->second.get());
    if (gate != m_gates.end()) {
        gate->second->Close();
        // The gate is set aside rather than destroyed, because a socket may still call it after
        // the tunnel has left the map. Retired gates stay until the listener itself is destroyed.
        m_retiredGates.push_back(std::move(gate->second));
        m_gates.erase(gate);
    }
    out.push_back(std::move(it->second));
    m_tunnels.erase(it);
}

void CPortForwardingListener::CloseAll(std::vector<std::shared_ptr<CPortTunnelControlEntry>>& tunnels)
{
    // Runs without the lock, so a Close that takes long or calls back into the listener does not
    // hold up or block other tunnels. Clearing the list drops only these references; a caller that
    // got the tunnel from Find can finish with it.
    for (const std::shared_ptr<CPortTunnelControlEntry>& pTunnel : tunnels)
        pTunnel->Close();
    tunnels.clear();
}

bool CPortForwardingListener::AddListener(int32_t iDeviceID, int32_t iRuleIndex, int iProtocol, int& iTcpPort,
                                          int& iUdpPort)
{
    CTraceScope trace("PFL::AL");
    iTcpPort = 0;
    iUdpPort = 0;
    std::vector<std::shared_ptr<CPortTunnelControlEntry>> removed;
    bool bOpen = false;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const Key key(iDeviceID, iRuleIndex);
        auto it = m_tunnels.find(key);
        // Any other value, such as 3, opens nothing, so the code below also takes out a tunnel
        // that was already there under this key.
        if (iProtocol >= 0 && iProtocol <= 2) {
            if (it == m_tunnels.end()) {
                auto pTunnel = std::make_shared<CPortTunnelControlEntry>(iDeviceID, iRuleIndex, m_pUserMonitor);
                auto pGate = std::make_unique<CTunnelEventGate>(pTunnel);
                // The gate is linked to the tunnel before any socket is opened. The tunnel pointer
                // is moved into the map last because the lines before it still need it.
                pTunnel->SetGate(pGate.get());
                m_gates[pTunnel.get()] = std::move(pGate);
                it = m_tunnels.emplace(key, std::move(pTunnel)).first;
            }
            CPortTunnelControlEntry& tunnel = *it->second;
            // Protocol 0 passes both this test and the one for UDP. If only UDP opens then, the
            // call still succeeds, with its port set and the TCP port left at 0.
            if (iProtocol != 2) {
                int iPort = 0;
                if (tunnel.OpenTCP(m_pProvider, iPort)) {
                    iTcpPort = iPort;
                    bOpen = true;
                }
            }
            if (iProtocol != 1) {
                int iPort = 0;
                if (tunnel.OpenUDP(m_pProvider, iPort)) {
                    iUdpPort = iPort;
                    bOpen = true;
                }
            }
        }
        // A new tunnel without an open socket must not stay in the map, where Find would return it
        // as if it were usable.
        if (!bOpen) {
            iTcpPort = 0;
            iUdpPort = 0;
            if (it != m_tunnels.end())
                TakeOut(it, removed);
        }
    }
    CloseAll(removed);
    return bOpen;
}

void CPortForwardingListener::AddDevice(int32_t iDeviceID, const CCaptureDeviceRules& rules)
{
    CTraceScope trace("PFL::AD");
    STunnelSettings settings;
    m_pUserMonitor->GetTunnelSettings(settings);
    const int32_t iCount = rules.GetForwardingRulesCount();
    for (int32_t i = 0; i < iCount; ++i) {
        // A rule opens by itself only if the settings list its exact pair: for device 5, the pair
        // (5, 1) opens rule 1 and leaves rule 0 closed.
        const bool bAutomatic = std::find(settings.ForwardingRules.begin(), settings.ForwardingRules.end(),
                                          std::make_pair(iDeviceID, i)) != settings.ForwardingRules.end();
        SNetworkAddress rule;
        if (!bAutomatic || !rules.GetForwardingRule(i, rule))
            continue;
        int iTcpPort = 0;
        int iUdpPort = 0;
        // The result is not checked, so a rule that cannot be opened does not keep the later ones
        // from being tried. The ports can be asked for afterwards with FindForwardingEntryPorts.
        AddListener(iDeviceID, i, static_cast<int>(rule.Protocol), iTcpPort, iUdpPort);
    }
}

void CPortForwardingListener::RemoveListener(int32_t iDeviceID, int32_t iRuleIndex)
{
    std::vector<std::shared_ptr<CPortTunnelControlEntry>> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_tunnels.find(Key(iDeviceID, iRuleIndex));
        if (it != m_tunnels.end())
            TakeOut(it, removed);
    }
    CloseAll(removed);
}

void CPortForwardingListener::RemoveDevice(int32_t iDeviceID)
{
    std::vector<std::shared_ptr<CPortTunnelControlEntry>> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Keys sort by device first and then by rule, so a device's tunnels lie side by side. With
        // keys (5, 0), (5, 1) and (6, 0), removing device 5 starts at (5, 0) and stops at (6, 0).
        auto it = m_tunnels.lower_bound(Key(iDeviceID, INT32_MIN));
        while (it != m_tunnels.end() && it->first.first == iDeviceID) {
            // The next position is fetched first because TakeOut erases the current one; erasing
            // from a map leaves the other iterators valid.
            auto next = std::next(it);
            TakeOut(it, removed);
            it = next;
        }
    }
    CloseAll(removed);
}

void CPortForwardingListener::RemoveAll()
{
    std::vector<std::shared_ptr<CPortTunnelControlEntry>> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // TakeOut erases the entry it is given, so taking the first one each time empties the map.
        while (!m_tunnels.empty())
            TakeOut(m_tunnels.begin(), removed);
    }
    CloseAll(removed);
}

bool CPortForwardingListener::FindForwardingEntryPorts(int32_t iDeviceID, int32_t iRuleIndex, int& iTcpPort,
                                                       int& iUdpPort)
{
    iTcpPort = 0;
    iUdpPort = 0;
    // The ports are read from the held tunnel after the lock is released. For an unknown tunnel
    // both stay 0 and the result is false.
    const std::shared_ptr<CPortTunnelControlEntry> pTunnel = Find(iDeviceID, iRuleIndex);
    if (!pTunnel)
        return false;
    pTunnel->GetPorts(iTcpPort, iUdpPort);
    return true;
}

void CPortForwardingListener::HandlePortForwardingClientMessage(const SMonitorMessage& message)
{
    CTraceScope trace("PFL::HPFCM");
    // A message for a tunnel that is gone, perhaps removed while the message was on its way, is
    // dropped without an answer.
    const std::shared_ptr<CPortTunnelControlEntry> pTunnel = Find(message.m_iDeviceID, message.m_iIndex);
    if (pTunnel)
        pTunnel->HandleClientMessage(message);
}

void CPortForwardingListener::HandleUDPPortForwardingData(const SBinaryPacketFields& packet)
{
    CTraceScope trace("PFL::HUPFD");
    // An empty payload is accepted even with a null pointer and goes on as a datagram of length 0.
    // Only a negative length, or a positive one without data, is turned away.
    if (packet.m_bptPacketType != kDeviceDatagramPacketType || packet.m_iPayloadLength < 0 ||
        (packet.m_iPayloadLength > 0 && packet.m_pPayloadPtr == nullptr))
        return;
    const std::shared_ptr<CPortTunnelControlEntry> pTunnel =
        Find(static_cast<int32_t>(packet.m_dwDeviceID), static_cast<int32_t>(packet.m_wValue));
    if (pTunnel)
        pTunnel->SendLocalDatagram(static_cast<int>(packet.m_dwToken), packet.m_pPayloadPtr,
                                   packet.m_iPayloadLength);
}

size_t CPortForwardingListener::GetTunnelCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_tunnels.size();
}

int CPortForwardingListener::GetWaitingLength(int32_t iDeviceID, int32_t iRuleIndex, int32_t iToken)
{
    const std::shared_ptr<CPortTunnelControlEntry> pTunnel = Find(iDeviceID, iRuleIndex);
    return pTunnel ? pTunnel->Connections().GetWaitingLength(iToken) : -1;
}
