#pragma once
// Monitors chosen under the monitors registry's lock, each with a
// reference, to send to after the lock is gone.
#include <cstddef>
#include <vector>

class CMonitorChannel;
struct SBinaryPacketFields;

class CMonitorChannelsVector {
public:
    CMonitorChannelsVector() = default;
    ~CMonitorChannelsVector();
    CMonitorChannelsVector(const CMonitorChannelsVector&) = delete;
    CMonitorChannelsVector& operator=(const CMonitorChannelsVector&) = delete;

    // Takes a reference.
    void Insert(CMonitorChannel* pChannel);
    size_t GetCount() const { return m_channels.size(); }
    CMonitorChannel* Get(size_t i) const { return m_channels[i]; }
    // The number of monitors the bytes were sent to.
    int SendMessageToMonitors(const void* pData, int iLength, int iFlags);
    // Every monitor completes the packet once, sent or dropped.
    void SendDataPacketToMonitors(SBinaryPacketFields* pPacket);
    void ReleaseAll();

private:
    std::vector<CMonitorChannel*> m_channels;  // counted
};
