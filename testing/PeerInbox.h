#pragma once
// What a test peer collects from the other side: the bytes of its stream
// fed through a CPeerStreamParser, kept in arrival order and waited for
// with a time limit from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "testing/peers/PeerStreamParser.h"

class CPeerInbox {
public:
    // The packets the bytes completed, for a peer that answers some.
    std::vector<SPeerPacket> Feed(const uint8_t* pData, size_t length)
    {
        std::vector<SPeerPacket> packets;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_parser.Feed(pData, length);
            for (SPeerMessage& message : m_parser.TakeMessages())
                m_messages.push_back(std::move(message));
            packets = m_parser.TakePackets();
            m_packets.insert(m_packets.end(), packets.begin(), packets.end());
        }
        m_changed.notify_all();
        return packets;
    }
    bool WaitMessage(const std::function<bool(const SPeerMessage&)>& match, int iMilliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] {
            for (const SPeerMessage& message : m_messages)
                if (match(message))
                    return true;
            return false;
        });
    }
    bool WaitElement(const wchar_t* wszName, int iMilliseconds)
    {
        return WaitMessage([wszName](const SPeerMessage& message) { return message.HasChild(wszName); },
                           iMilliseconds);
    }
    std::vector<SPeerMessage> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<SPeerPacket> Packets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    CPeerStreamParser m_parser;
    std::vector<SPeerMessage> m_messages;
    std::vector<SPeerPacket> m_packets;
};
