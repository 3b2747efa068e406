#pragma once
// A playback source for the console's playback tests: an FLV file of
// ffmpeg's cut into playback packets as a recording's source sends them.
// The file's header and its leading configuration tags are the stream
// header of the "Playback Initialization"; every later tag is one unit
// (position), in fragments with serial indexes counted from 0 per command
// index, first and last fragment flags, the totals of units and bytes, and
// kind 8 on the last packet of the file. It obeys Start, Stop, Set
// Position, Pause, Next Media File and Set Time as they reach it. Header
// only: it needs the records of the console's side.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketRecords.h"
#include "records/messages/CaptureDeviceCommand.h"

class CPlaybackSource {
public:
    struct SUnit {
        size_t offset = 0;
        size_t size = 0;
        int32_t iKind = 3;          // 3 video, 4 audio
        uint64_t qwTimestamp = 0;   // microseconds
        bool bPicture = false;      // a video tag with coded picture data
    };

    // False when the bytes are not an FLV file with at least one media tag.
    bool Load(std::vector<uint8_t> bytes, int iMaxFragment = 1000)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bytes = std::move(bytes);
        m_iMaxFragment = iMaxFragment;
        m_units.clear();
        m_bPlaying = false;
        Restart(0, 0);
        if (m_bytes.size() < 13 || m_bytes[0] != 'F' || m_bytes[1] != 'L' || m_bytes[2] != 'V')
            return false;
        size_t at = 13;
        m_headerSize = at;
        bool bMedia = false;
        while (at + 11 <= m_bytes.size()) {
            const uint8_t type = m_bytes[at];
            const size_t dataSize = static_cast<size_t>(m_bytes[at + 1]) << 16 | static_cast<size_t>(m_bytes[at + 2]) << 8 |
                                    m_bytes[at + 3];
            const size_t tagSize = 11 + dataSize + 4;
            if (at + tagSize > m_bytes.size())
                break;
            const uint32_t ms = static_cast<uint32_t>(m_bytes[at + 7]) << 24 | static_cast<uint32_t>(m_bytes[at + 4]) << 16 |
                                static_cast<uint32_t>(m_bytes[at + 5]) << 8 | m_bytes[at + 6];
            // Script data and the two codec configurations go ahead of
            // every start, as the stream header does.
            const bool bConfiguration = type == 18 || (dataSize >= 2 && (type == 8 || type == 9) && m_bytes[at + 12] == 0);
            if (!bMedia && bConfiguration) {
                m_headerSize = at + tagSize;
            } else if (type == 8 || type == 9) {
                bMedia = true;
                const bool bPicture = type == 9 && dataSize >= 2 && m_bytes[at + 12] == 1;
                m_units.push_back(SUnit{at, tagSize, type == 9 ? 3 : 4, static_cast<uint64_t>(ms) * 1000, bPicture});
            }
            at += tagSize;
        }
        return !m_units.empty();
    }

    std::vector<uint8_t> StreamHeader() const
    {
        return std::vector<uint8_t>(m_bytes.begin(), m_bytes.begin() + static_cast<ptrdiff_t>(m_headerSize));
    }
    const std::vector<SUnit>& Units() const { return m_units; }
    uint32_t TotalBytes() const { return static_cast<uint32_t>(m_bytes.size()); }

    // A command that reached the fake main frame; true when it was a
    // playback command of this source.
    bool HandleCommand(const SCaptureDeviceCommand& command)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_commands.push_back(command.m_eType);
        switch (command.m_eType) {
        case CaptureDeviceCommandStartPlayback:
            Restart(command.m_iCommandIndex, m_iUnit);
            m_bPlaying = true;
            return true;
        case CaptureDeviceCommandStopPlayback:
            Restart(command.m_iCommandIndex, 0);
            m_bPlaying = false;
            return true;
        case CaptureDeviceCommandPausePlayback:
            m_iCommandIndex = command.m_iCommandIndex;
            m_bPlaying = false;
            return true;
        case CaptureDeviceCommandSetPlaybackPosition:
            Restart(command.m_iCommandIndex, static_cast<size_t>(command.m_llPosition));
            return true;
        case CaptureDeviceCommandSetPlaybackTime: {
            size_t unit = 0;
            while (unit < m_units.size() && m_units[unit].qwTimestamp < static_cast<uint64_t>(command.m_iTime) * 1000000)
                ++unit;
            Restart(command.m_iCommandIndex, unit);
            return true;
        }
        case CaptureDeviceCommandPlaybackNextMediaFile:
            ++m_iNextFileRequests;
            m_iCommandIndex = command.m_iCommandIndex;
            m_bPlaying = false;
            return true;
        default:
            return false;
        }
    }

    // The next packet while playing; false at the end or when not playing.
    bool NextPacket(SPlaybackPacket& packet)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_bPlaying || m_iUnit >= m_units.size())
            return false;
        const SUnit& unit = m_units[m_iUnit];
        const size_t left = unit.size - m_fragmentOffset;
        const size_t size = std::min(left, static_cast<size_t>(m_iMaxFragment));
        const bool bFirst = m_fragmentOffset == 0;
        const bool bLast = size == left;
        const bool bEndOfFile = bLast && m_iUnit + 1 == m_units.size();
        packet = SPlaybackPacket();
        packet.media.dwDeviceID = 7;
        packet.media.iMediaType = bEndOfFile ? 8 : unit.iKind;
        packet.media.dwChannelIndex = 3;
        packet.media.dwPacketIndex = m_dwSerial++;
        packet.media.dwFlags = (bFirst ? 1u : 0u) | (bLast ? 2u : 0u);
        packet.media.qwTimestamp = unit.qwTimestamp;
        packet.media.pPayload = m_bytes.data() + unit.offset + m_fragmentOffset;
        packet.media.iPayloadLength = static_cast<int>(size);
        packet.dwPlaybackValue1 = static_cast<uint32_t>(m_iUnit);
        packet.dwPlaybackValue2 = static_cast<uint32_t>(m_iCommandIndex);
        packet.qwPlaybackValue3 = TotalBytes();
        packet.dwPlaybackValue4 = static_cast<uint32_t>(m_units.size());
        m_fragmentOffset += size;
        if (bLast) {
            m_fragmentOffset = 0;
            ++m_iUnit;
        }
        ++m_iPacketsSent;
        return true;
    }

    bool IsPlaying()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bPlaying && m_iUnit < m_units.size();
    }
    int NextFileRequests()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iNextFileRequests;
    }
    std::vector<int> Commands()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_commands;
    }
    size_t CurrentUnit()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iUnit;
    }

private:
    void Restart(int32_t iCommandIndex, size_t unit)
    {
        m_iCommandIndex = iCommandIndex;
        m_dwSerial = 0;
        m_iUnit = std::min(unit, m_units.size());
        m_fragmentOffset = 0;
    }

    std::vector<uint8_t> m_bytes;
    size_t m_headerSize = 0;
    std::vector<SUnit> m_units;
    int m_iMaxFragment = 1000;
    std::mutex m_mutex;
    bool m_bPlaying = false;
    int32_t m_iCommandIndex = 0;
    uint32_t m_dwSerial = 0;
    size_t m_iUnit = 0;
    size_t m_fragmentOffset = 0;
    int m_iNextFileRequests = 0;
    int m_iPacketsSent = 0;
    std::vector<int> m_commands;
};
