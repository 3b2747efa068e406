#pragma once
// The media packets the relay core keeps after sending them, so that a
// monitor that missed some can have them again. Ordered oldest first; the
// nodes come from storage set aside at construction, so a map that stays
// within its capacity never calls the heap.
//
// Not locked: the relay core's packet-allocation lock guards every call.
#include <cstdint>
#include <map>
#include <memory_resource>
#include <tuple>

struct SBinaryPacketFields;

// The time id of a kept media packet. The device and the channel type are
// part of it: two devices' packets, or one device's video and audio, may
// share time, number and channel index.
struct SReservedPacketKey {
    uint64_t qwTime = 0;  // microseconds, local time
    uint32_t dwPacketIndex = 0;
    uint32_t dwDeviceID = 0;
    int32_t iMediaType = 0;  // the channel type
    int32_t iChannelIndex = 0;

    bool operator<(const SReservedPacketKey& other) const
    {
        return std::tie(qwTime, dwPacketIndex, dwDeviceID, iMediaType, iChannelIndex) <
               std::tie(other.qwTime, other.dwPacketIndex, other.dwDeviceID, other.iMediaType,
                        other.iChannelIndex);
    }
    bool operator==(const SReservedPacketKey&) const = default;
};

class CReservedPacketsMap {
public:
    using Entries = std::pmr::map<SReservedPacketKey, SBinaryPacketFields*>;
    using Position = Entries::iterator;

    explicit CReservedPacketsMap(int iCapacity);
    CReservedPacketsMap(const CReservedPacketsMap&) = delete;
    CReservedPacketsMap& operator=(const CReservedPacketsMap&) = delete;

    int GetCapacity() const { return m_iCapacity; }
    int GetSize() const { return static_cast<int>(m_entries.size()); }
    bool IsFull() const { return GetSize() >= m_iCapacity; }

    // False when the key, or the same packet of the same stream, is kept.
    bool Insert(const SReservedPacketKey& key, SBinaryPacketFields* pPacket);
    // The key stored for the stream's packet number: the one computed when
    // it was kept, whatever the device's clock did since.
    Position FindStreamPacket(uint32_t dwDeviceID, int32_t iMediaType, int32_t iChannelIndex,
                              uint32_t dwPacketIndex);
    Position Find(const SReservedPacketKey& key) { return m_entries.find(key); }
    // The entry after the erased one.
    Position Erase(Position position);

    Position Begin() { return m_entries.begin(); }
    Position End() { return m_entries.end(); }

private:
    struct SStreamPacket {
        uint32_t dwDeviceID;
        int32_t iMediaType;
        int32_t iChannelIndex;
        uint32_t dwPacketIndex;
        bool operator<(const SStreamPacket& other) const
        {
            return std::tie(dwDeviceID, iMediaType, iChannelIndex, dwPacketIndex) <
                   std::tie(other.dwDeviceID, other.iMediaType, other.iChannelIndex, other.dwPacketIndex);
        }
    };
    static SStreamPacket StreamPacketOf(const SReservedPacketKey& key)
    {
        return SStreamPacket{key.dwDeviceID, key.iMediaType, key.iChannelIndex, key.dwPacketIndex};
    }

    const int m_iCapacity;
    std::pmr::unsynchronized_pool_resource m_nodes;
    Entries m_entries;
    std::pmr::map<SStreamPacket, uint64_t> m_times;  // the stored key's time
};
