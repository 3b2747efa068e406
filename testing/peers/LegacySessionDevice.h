#pragma once
// A capture device on the older packet session, as a test peer: plain
// datagrams, on 127.0.0.1 unless told other addresses. It opens the session with a session message
// (type 18, flag 0x01), then sends each message text deflated in one
// numbered type-18 packet (flag 0x04) and waits for its acknowledgement
// (flag 0x08 with the number), sending it again while none came. What the
// other side sends (numbered type-18 packets, acknowledged, or bare type-13
// ones) is inflated and collected on a reader thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/device/CaptureDeviceConfiguration.h"
#include "testing/PeerInbox.h"

class IXMLAble;
struct SBinaryPacketFields;

class CLegacySessionDevice {
public:
    CLegacySessionDevice(int iDeviceID, const std::wstring& password);
    ~CLegacySessionDevice();
    CLegacySessionDevice(const CLegacySessionDevice&) = delete;
    CLegacySessionDevice& operator=(const CLegacySessionDevice&) = delete;

    // Binds the socket, starts the reader and sends the session start to
    // the port.
    bool Open(int iPort, const char* szLocalAddress = "127.0.0.1", const char* szRemoteAddress = "127.0.0.1");
    void Close();
    int GetLocalPort() const { return m_iLocalPort; }

    CCaptureDeviceConfiguration& Configuration() { return m_configuration; }
    bool LogIn() { return SendRecord(m_configuration); }
    // True once the other side acknowledged it within the time.
    bool SendRecord(IXMLAble& record, int iMilliseconds = 3000);
    // A session message with these flags and no payload (a reset, an end).
    bool SendControl(uint32_t dwFlags);
    // A built binary packet (media, say) as one datagram of the session.
    bool SendPacket(const SBinaryPacketFields& packet);

    CPeerInbox& Inbox() { return m_inbox; }

private:
    void Run();
    bool SendDatagram(const std::string& bytes);
    void Acknowledge(uint32_t dwSerial);

    CCaptureDeviceConfiguration m_configuration;
    int m_iSocket = -1;
    uint32_t m_dwRemoteAddress = 0;  // network order
    int m_iRemotePort = 0;
    int m_iLocalPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::atomic<uint32_t> m_dwNextSerial{1};

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint32_t m_dwAcknowledged = 0;  // the last number the other side acknowledged
    uint32_t m_dwLastReceived = 0;
    CPeerInbox m_inbox;
};
