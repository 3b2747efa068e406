#pragma once
// Every open port tunnel of the console, keyed by (device id, rule index).
// The listener's lock guards the map only: a tunnel found under it is held
// and used after the lock is released, so that nothing is called out while
// it is held.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/MutualExclusion.h"

class CCaptureDeviceRules;
class CPortTunnelControlEntry;
class CTunnelEventGate;
class INetworkConnectionsProvider;
class ITunnelUserMonitor;
struct SBinaryPacketFields;
struct SMonitorMessage;

class CPortForwardingListener {
public:
    CPortForwardingListener(ITunnelUserMonitor* pUserMonitor, INetworkConnectionsProvider* pProvider);
    ~CPortForwardingListener();
    CPortForwardingListener(const CPortForwardingListener&) = delete;
    CPortForwardingListener& operator=(const CPortForwardingListener&) = delete;

    // Finds or makes the tunnel and opens its sockets by protocol (0 both,
    // 1 TCP, 2 UDP); the ports of the open sockets come back (0 for one
    // that is not open). False, with the tunnel gone (even one that existed),
    // for another protocol or when nothing requested could be opened.
    bool AddListener(int32_t iDeviceID, int32_t iRuleIndex, int iProtocol, int& iTcpPort, int& iUdpPort);
    // Opens the device's rules that the console settings open automatically.
    void AddDevice(int32_t iDeviceID, const CCaptureDeviceRules& rules);
    void RemoveListener(int32_t iDeviceID, int32_t iRuleIndex);
    void RemoveDevice(int32_t iDeviceID);
    void RemoveAll();
    bool FindForwardingEntryPorts(int32_t iDeviceID, int32_t iRuleIndex, int& iTcpPort, int& iUdpPort);

    // Messages 33, 34 and 35 of a device.
    void HandlePortForwardingClientMessage(const SMonitorMessage& message);
    // A packet 66 of a device: its payload to the local program.
    void HandleUDPPortForwardingData(const SBinaryPacketFields& packet);

    size_t GetTunnelCount();
    // Bytes of a local client waiting for "Client Connected"; -1 when the
    // tunnel or the client is not there.
    int GetWaitingLength(int32_t iDeviceID, int32_t iRuleIndex, int32_t iToken);

private:
    using Key = std::pair<int32_t, int32_t>;
    std::shared_ptr<CPortTunnelControlEntry> Find(int32_t iDeviceID, int32_t iRuleIndex);
    // Under the lock: takes the tunnels out, to be closed after it is released.
    void TakeOut(std::map<Key, std::shared_ptr<CPortTunnelControlEntry>>::iterator it,
                 std::vector<std::shared_ptr<CPortTunnelControlEntry>>& out);
    static void CloseAll(std::vector<std::shared_ptr<CPortTunnelControlEntry>>& tunnels);

    ITunnelUserMonitor* const m_pUserMonitor;
    INetworkConnectionsProvider* const m_pProvider;
    CMutualExclusion m_lock;
    std::map<Key, std::shared_ptr<CPortTunnelControlEntry>> m_tunnels;
    // Gates of tunnels, kept as long as a socket may still call them.
    std::map<CPortTunnelControlEntry*, std::unique_ptr<CTunnelEventGate>> m_gates;
    std::vector<std::unique_ptr<CTunnelEventGate>> m_retiredGates;
};
