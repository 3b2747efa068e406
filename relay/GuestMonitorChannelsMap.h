#pragma once
// The guests watching device streams (RTSP, RTMP, HTTP-FLV viewers and
// client streams), each held with a reference under a guest id counted from
// 1, and the media ports written into their stream descriptions.
//
// The guest type is a reference-counted channel that takes its id
// (SetGuestId) and writes its status text into a buffer (WriteStatus: the
// length written, -1 when it failed or did not fit).
#include <cstdint>
#include <map>

#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"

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

template <class TGuest>
class CGuestMonitorChannelsMap {
public:
    CGuestMonitorChannelsMap() = default;
    ~CGuestMonitorChannelsMap() { ReleaseAllChannels(); }
    CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
    CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

    // The new guest id, also given to the guest.
    int32_t InsertGuestMonitorChannel(TGuest* pGuest)
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const int32_t iGuestID = ++m_iLastGuestID;
        pGuest->AddRef();
        m_guests.emplace(iGuestID, pGuest);
        pGuest->SetGuestId(iGuestID);
        return iGuestID;
    }

    TGuest* FindGuestMonitorChannel(int32_t iGuestID, CStickyPtr<TGuest>& holder)
    {
        holder.ReleaseHeld();
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_guests.find(iGuestID);
        if (it == m_guests.end())
            return nullptr;
        holder.Assign(it->second);
        return it->second;
    }

    bool RemoveGuestMonitorChannel(int32_t iGuestID)
    {
        TGuest* pGuest = nullptr;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            const auto it = m_guests.find(iGuestID);
            if (it == m_guests.end())
                return false;
            pGuest = it->second;
            m_guests.erase(it);
        }
        pGuest->Release();
        return true;
    }

    void ReleaseAllChannels()
    {
        CTraceScope trace("GMCM::RelAllChs");
        std::map<int32_t, TGuest*> guests;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            guests.swap(m_guests);
        }
        for (const auto& entry : guests)
            entry.second->Release();
    }

    int GetCount()
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        return static_cast<int>(m_guests.size());
    }

    int GetNextMediaPort()
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        return m_ports.Next();
    }

    // Each guest's status text in id order, up to the first that fails or
    // does not fit; the characters written (the text stays terminated).
    int DescribeGuests(char* pBuffer, int iSize)
    {
        if (pBuffer == nullptr || iSize <= 0)
            return 0;
        pBuffer[0] = 0;
        int iWritten = 0;
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (const auto& entry : m_guests) {
            const int iLength = entry.second->WriteStatus(pBuffer + iWritten, iSize - iWritten);
            if (iLength < 0 || iWritten + iLength >= iSize)
                break;
            iWritten += iLength;
        }
        pBuffer[iWritten] = 0;
        return iWritten;
    }

private:
    CMutualExclusion m_lock;
    std::map<int32_t, TGuest*> m_guests;  // counted
    int32_t m_iLastGuestID = 0;
    CMediaPortSequence m_ports;
};
