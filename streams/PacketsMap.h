#pragma once
// The receive window of a media stream: the kept pool packets of the stream
// by packet number, on a fixed node pool sized for the window. It hands
// consecutive runs to the relay core's delivery, resends kept packets to
// monitors that ask, gives every packet back when emptied and counts what
// happened. No lock: every operation runs under the stream's lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "streams/MediaStreamTarget.h"
#include "streams/PacketNodePool.h"

class CMediaStream;
class IMediaPacketLink;
class IRelayStreamServices;
class IXMLLogger;
struct SBinaryPacketFields;

struct SPacketCounters {
    int iInserted = 0;
    int iResent = 0;
    int iNotKept = 0;
    uint32_t dwMaxLateness = 0;  // microseconds
    int iLate = 0;
    int iDropped = 0;
};

// Resends served per request at most.
constexpr uint32_t kMaxResendPerRequest = 50;

class CPacketsMap {
public:
    using Entry = std::pair<const uint32_t, SBinaryPacketFields*>;
    using Entries = std::map<uint32_t, SBinaryPacketFields*, std::less<uint32_t>, TPacketNodeAllocator<Entry>>;
    using Position = Entries::iterator;
    using Targets = std::vector<SMediaStreamTarget>;

    CPacketsMap(int iCapacity, IXMLLogger* pLogger);
    // Erases the entries without releasing their packets.
    ~CPacketsMap();
    CPacketsMap(const CPacketsMap&) = delete;
    CPacketsMap& operator=(const CPacketsMap&) = delete;

    int GetCapacity() const { return m_iCapacity; }
    int Size() const { return static_cast<int>(m_entries.size()); }
    bool Empty() const { return m_entries.empty(); }

    // End() when the window is full or holds the number already (the
    // stream evicts and removes duplicates first).
    Position InsertPacket(uint32_t dwNumber, SBinaryPacketFields* pPacket);
    Position Find(uint32_t dwNumber) { return m_entries.find(dwNumber); }
    Position LowerBound(uint32_t dwNumber) { return m_entries.lower_bound(dwNumber); }
    Position Begin() { return m_entries.begin(); }
    Position End() { return m_entries.end(); }
    Position Erase(Position position) { return m_entries.erase(position); }
    // False when empty.
    bool GetHighestNumber(uint32_t& dwNumber) const;

    // The entry numbered dwLastDelivered and every consecutive one after it.
    void DeliverPacketSequence(CMediaStream* pStream, uint32_t& dwLastDelivered, IRelayStreamServices* pRelay,
                               const Targets& targets);
    // Every entry from the position on, gaps included.
    void DeliverFrom(Position position, CMediaStream* pStream, IRelayStreamServices* pRelay, const Targets& targets);
    // Gives every kept packet back to the relay core and erases every entry.
    void ReleaseAllPackets(IRelayStreamServices* pRelay);

    // Sends kept packets of [first, first + count) again; the number sent.
    int ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount, IMediaPacketLink* pLink);

    SPacketCounters GetPacketCounters(bool bReset);
    void CheckResendLateness(const SBinaryPacketFields* pPacket);
    void CountLate() { ++m_counters.iLate; }
    void CountDropped() { ++m_counters.iDropped; }

    const CPacketNodePool& GetNodePool() const { return *m_pool; }

private:
    void Deliver(SBinaryPacketFields* pPacket, CMediaStream* pStream, IRelayStreamServices* pRelay,
                 const Targets& targets);

    int m_iCapacity;
    std::shared_ptr<CPacketNodePool> m_pool;
    Entries m_entries;
    SPacketCounters m_counters;
    IXMLLogger* m_pLogger;
};
