#pragma once
// The connected links of one automatic connection, by the local address
// each was opened from, and the choice of the link that sends for all of
// them. The map has no lock: its owner guards it, and takes snapshots to
// read the links' figures outside that lock (a link asks for the choice
// while it holds its own lock).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/StickyHolder.h"

class CMessagingConnectionContext;

class CLocalAddressConnectionsMap {
public:
    using CSnapshot = std::vector<CStickyPtr<CMessagingConnectionContext>>;

    // What the choice reads of each link.
    struct SFigures {
        int64_t llQueueLength = 0;  // bytes waiting to be written
        int64_t llRoundTrip = 0;    // microseconds
        int64_t llQueueDelay = 0;   // microseconds
    };

    CLocalAddressConnectionsMap() = default;
    ~CLocalAddressConnectionsMap();
    CLocalAddressConnectionsMap(const CLocalAddressConnectionsMap&) = delete;
    CLocalAddressConnectionsMap& operator=(const CLocalAddressConnectionsMap&) = delete;

    // Keeps a reference; a link the address had before goes to the holder.
    void Set(const std::string& address, CMessagingConnectionContext* pContext,
             CStickyPtr<CMessagingConnectionContext>& replaced);
    // The link of the address, now with its reference in the holder; null
    // when the address has none.
    CMessagingConnectionContext* Remove(const std::string& address, CStickyPtr<CMessagingConnectionContext>& holder);
    // Every entry of the link goes; their references to the snapshot.
    void RemoveContext(CMessagingConnectionContext* pContext, CSnapshot& removed);
    // Empties the map; the references to the snapshot.
    void Clear(CSnapshot& removed);
    int GetCount() const { return static_cast<int>(m_entries.size()); }
    // The links in key order (ascending address text), counted.
    void CopyTo(CSnapshot& snapshot) const;

    // The index of the link that should send, by output-queue delay, then
    // queue length times round trip, else dwRandom modulo the count; the
    // stage that decided goes to pszStage. 0 for an empty list.
    static size_t ChooseMostAppropriate(const std::vector<SFigures>& figures, uint32_t dwRandom,
                                        const char** pszStage = nullptr);
    // The choice among the snapshot's links (read without their main
    // locks), with the process randomizer; null for an empty snapshot.
    static CMessagingConnectionContext* GetMostAppropriateConnection(const CSnapshot& snapshot);
    // The mean queue saturation of the links that report one in [0, 1];
    // -1 when none does.
    static double GetAverageQueueSaturation(const CSnapshot& snapshot);
    // The smallest output-queue delay; 0 for an empty snapshot.
    static int64_t GetShortestOutputQueueDelayTime(const CSnapshot& snapshot);

private:
    std::map<std::string, CMessagingConnectionContext*> m_entries;  // counted
};
