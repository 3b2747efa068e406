#pragma once
// What a link learns of the node at its other end during the handshake,
// and the marks that make each handshake step happen once per link. Read
// and written by the relay core from the link's polling thread and read by
// other threads, so every field is atomic or under the small leaf lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

class CPeerNodeState {
public:
    // Marks that go from clear to set once; true for the caller that set it.
    static bool SetOnce(std::atomic<bool>& mark) { return !mark.exchange(true); }

    std::atomic<bool> m_bReadyReceived{false};
    std::atomic<bool> m_bMonitorReady{false};
    std::atomic<bool> m_bPeerFeatures{false};
    std::atomic<bool> m_bFeaturesSent{false};
    std::atomic<bool> m_bReadySent{false};
    std::atomic<bool> m_bHandshakeCompleted{false};
    std::atomic<bool> m_bAttributesProcessed{false};
    std::atomic<bool> m_bUpgradeOffered{false};
    std::atomic<bool> m_bDisconnectionAnnounced{false};
    std::atomic<bool> m_bFileTransfer{false};
    std::atomic<bool> m_bMediaMessages{true};
    std::atomic<bool> m_bRecordableStorage{false};
    std::atomic<bool> m_bDownloadsFolder{false};
    // 0 Any, 1 TCP, 2 UDP; -1 until set, then kept.
    std::atomic<int32_t> m_iTransportProtocol{-1};
    // Connection-token packets of the older datagram session: the first
    // one that matches the link is taken, and counted.
    std::atomic<bool> m_bTokenTaken{false};
    std::atomic<int32_t> m_iTokenPackets{0};

    void SetApplication(std::wstring name, std::wstring version)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_applicationName = std::move(name);
        m_version = std::move(version);
    }
    std::wstring GetApplicationName()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_applicationName;
    }
    std::wstring GetVersion()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_version;
    }
    // True when this call set it.
    bool SetTransportProtocol(int32_t iProtocol)
    {
        int32_t iUnset = -1;
        return m_iTransportProtocol.compare_exchange_strong(iUnset, iProtocol);
    }

private:
    std::mutex m_mutex;
    std::wstring m_applicationName;
    std::wstring m_version;
};
