/*
 * Registers guests by id and keeps one reference to each for as long as it is listed. One lock
 * guards the map, the id counter and the port sequence. Lookups assign the guest to the caller's
 * holder while the lock is held, so a removal on another thread cannot take it away before the
 * caller uses it. Removals unlink under the lock and release after it.
 */
#include "relay/guests/GuestMonitorChannelsMap.h"

#include "streams/MediaStreamTarget.h"

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStreamTarget.h"

CGuestMonitorChannelsMap::~CGuestMonitorChannelsMap()
{
    ReleaseAllChannels();
}

int32_t CGuestMonitorChannelsMap::InsertGuestMonitorChannel(CGuestMonitorChannel* pGuest)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The counter only goes up and is not reset when guests leave, so an old id does not come to
    // mean a newer guest.
    const int32_t iGuestID = ++m_iLastGuestID;
    pGuest->AddRef();
    m_guests.emplace(iGuestID, pGuest);
    // Still under the lock, so that a thread that finds the guest in the map also sees its id.
    pGuest->SetGuestId(iGuestID);
    return iGuestID;
}

CGuestMonitorChannel* CGuestMonitorChannelsMap::FindGuestMonitorChannel(int32_t iGuestID,
                                                                       CStickyPtr<CGuestMonitorChannel>& holder)
{
    // Done before locking, so that giving up the holder's former guest does not happen under
    // m_lock. It also leaves the holder empty when the id is unknown.
    holder.ReleaseHeld();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_guests.find(iGuestID);
    if (it == m_guests.end())
        return nullptr;
    holder.Assign(it->second);
    return it->second;
}

void CGuestMonitorChannelsMap::FindGuestsOfTargets(const SMediaStreamTarget* pTargets, int iCount,
                                                   std::vector<CStickyPtr<CGuestMonitorChannel>>& guests)
{
    guests.clear();
    if (pTargets == nullptr || iCount <= 0)
        return;
    guests.reserve(static_cast<size_t>(iCount));
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (int i = 0; i < iCount; ++i) {
        // Identifiers of other target kinds are not guest ids and could match one by chance.
        if (pTargets[i].iKind != STREAM_TARGET_GUEST)
            continue;
        const auto it = m_guests.find(pTargets[i].iIdentifier);
        // A target whose guest has left is passed over, so the list can be shorter than iCount and
        // its indices need not match those of pTargets.
        if (it != m_guests.end())
            guests.emplace_back().Assign(it->second);
    }
}

void CGuestMonitorChannelsMap::CollectGuests(int32_t iDeviceID,
                                             std::vector<CStickyPtr<CGuestMonitorChannel>>& guests)
{
    guests.clear();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& entry : m_guests) {
        if (iDeviceID != 0 && entry.second->GetDeviceId() != iDeviceID)
            continue;
        guests.emplace_back();
        guests.back().Assign(entry.second);
    }
}

bool CGuestMonitorChannelsMap::RemoveGuestMonitorChannel(int32_t iGuestID)
{
    CGuestMonitorChannel* pGuest = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_guests.find(iGuestID);
        if (it == m_guests.end())
            return false;
        pGuest = it->second;
        m_guests.erase(it);
    }
    // Outside the lock, because the last release may destroy the guest and other threads should
    // not wait for that. A second call for the same id finds no entry and returns false, so the
    // map's reference is dropped once.
    pGuest->Release();
    return true;
}

void CGuestMonitorChannelsMap::ReleaseAllChannels()
{
    CTraceScope trace("GMCM::RelAllChs");
    std::map<int32_t, CGuestMonitorChannel*> guests;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Once swapped, the map is empty for other threads before the first guest is released.
        guests.swap(m_guests);
    }
    for (const auto& entry : guests)
        entry.second->Release();
}

int CGuestMonitorChannelsMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_guests.size());
}

int CGuestMonitorChannelsMap::GetNextMediaPort()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_ports.Next();
}

int CGuestMonitorChannelsMap::DescribeGuests(char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
        return 0;
    pBuffer[0] = 0;
    int iWritten = 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const auto& entry : m_guests) {
        const int iLength = entry.second->WriteStatus(pBuffer + iWritten, iSize - iWritten);
        // One character is kept for the terminator: with iSize 100 and 60 written, a text of 39
        // fits and one of 40 ends the loop.
        if (iLength < 0 || iWritten + iLength >= iSize)
            break;
        iWritten += iLength;
    }
    // Cuts off whatever a refused guest left behind the last text that fitted.
    pBuffer[iWritten] = 0;
    return iWritten;
}
