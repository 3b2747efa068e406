#pragma once
// The guests watching device streams (RTSP, RTMP, HTTP-FLV viewers and
// client streams), each held with a reference under a guest id counted from
// 1, and the media ports written into their stream descriptions.
#include <cstdint>
#include <map>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"

class CGuestMonitorChannel;
struct SMediaStreamTarget;

// Even ports from the first to the last, in turn.
class CMediaPortSequence {
public:
    static constexpr int kFirstPort = 5432;
    static constexpr int kLastPort = 5998;

    // Called under its owner's lock.
    int Next()
    {
        const int iPort = m_iNextPort;
        m_iNextPort += 2;
        if (m_iNextPort > kLastPort)
            m_iNextPort = kFirstPort;
        return iPort;
    }

private:
    int m_iNextPort = kFirstPort;
};

class CGuestMonitorChannelsMap {
public:
    CGuestMonitorChannelsMap() = default;
    ~CGuestMonitorChannelsMap();
    CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
    CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

    // The new guest id, also given to the guest.
    int32_t InsertGuestMonitorChannel(CGuestMonitorChannel* pGuest);
    CGuestMonitorChannel* FindGuestMonitorChannel(int32_t iGuestID, CStickyPtr<CGuestMonitorChannel>& holder);
    // The guests among a stream's targets, in their order, each with a
    // reference: one look under the lock for a packet's whole delivery.
    void FindGuestsOfTargets(const SMediaStreamTarget* pTargets, int iCount,
                             std::vector<CStickyPtr<CGuestMonitorChannel>>& guests);
    bool RemoveGuestMonitorChannel(int32_t iGuestID);
    void ReleaseAllChannels();
    int GetCount();
    // The guests of one device (0: of all), each with a reference.
    void CollectGuests(int32_t iDeviceID, std::vector<CStickyPtr<CGuestMonitorChannel>>& guests);
    // Under the registry's lock: guests set up on several threads never
    // share a port.
    int GetNextMediaPort();
    // Each guest's status text in id order, up to the first that fails or
    // does not fit; the characters written (the text stays terminated).
    int DescribeGuests(char* pBuffer, int iSize);

private:
    CMutualExclusion m_lock;
    std::map<int32_t, CGuestMonitorChannel*> m_guests;  // counted
    int32_t m_iLastGuestID = 0;
    CMediaPortSequence m_ports;
};
