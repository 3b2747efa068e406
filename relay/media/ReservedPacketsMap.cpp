/*
 * Keeps two maps in step: one orders the packets by time id, the other gives the stored time for a
 * stream's packet number. Insert and Erase change both, so a search by packet number can rebuild
 * the full key from the stored time. Both maps draw their nodes from one pool that the constructor
 * fills in advance. That pool is unsynchronized, so calls must not overlap.
 */
#include "relay/media/ReservedPacketsMap.h"

namespace {

std::pmr::pool_options NodeOptions(int iCapacity)
{
    std::pmr::pool_options options;
    // A capacity of 100 allows 101 blocks per chunk; 0 or less allows 1.
    options.max_blocks_per_chunk = static_cast<size_t>(iCapacity > 0 ? iCapacity : 0) + 1;
    return options;
}

}  // namespace

CReservedPacketsMap::CReservedPacketsMap(int iCapacity)
    : m_iCapacity(iCapacity > 0 ? iCapacity : 0),
      m_nodes(NodeOptions(iCapacity)),
      m_entries(&m_nodes),
      m_times(&m_nodes)
{
    // Fill once to the capacity plus the one entry a store inserts before
    // it evicts: the freed nodes stay with the pool for later use.
    for (int i = 0; i <= m_iCapacity; ++i) {
        SReservedPacketKey key;
        // Distinct numbers make distinct keys, so each pass really adds a node to both maps.
        key.dwPacketIndex = static_cast<uint32_t>(i);
        m_entries.emplace(key, nullptr);
        m_times.emplace(StreamPacketOf(key), 0);
    }
    m_entries.clear();
    m_times.clear();
}

bool CReservedPacketsMap::Insert(const SReservedPacketKey& key, SBinaryPacketFields* pPacket)
{
    const SStreamPacket id = StreamPacketOf(key);
    // The second test catches a stream's packet that comes again with another converted time,
    // which the first would let through.
    if (m_entries.count(key) != 0 || m_times.count(id) != 0)
        return false;
    m_entries.emplace(key, pPacket);
    m_times.emplace(id, key.qwTime);
    return true;
}

CReservedPacketsMap::Position CReservedPacketsMap::FindStreamPacket(uint32_t dwDeviceID, int32_t iMediaType,
                                                                    int32_t iChannelIndex, uint32_t dwPacketIndex)
{
    const auto it = m_times.find(SStreamPacket{dwDeviceID, iMediaType, iChannelIndex, dwPacketIndex});
    if (it == m_times.end())
        return m_entries.end();
    SReservedPacketKey key;
    key.qwTime = it->second;
    key.dwPacketIndex = dwPacketIndex;
    key.dwDeviceID = dwDeviceID;
    key.iMediaType = iMediaType;
    key.iChannelIndex = iChannelIndex;
    return m_entries.find(key);
}

CReservedPacketsMap::Position CReservedPacketsMap::Erase(Position position)
{
    // Must come first: the id is read from the entry that the next line destroys.
    m_times.erase(StreamPacketOf(position->first));
    return m_entries.erase(position);
}
