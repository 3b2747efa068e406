#pragma once
// A capture device on the reliable UDP packet stream, as a test peer: the
// client end of a stream (CPacketStreamPeer) towards a loopback port, which
// carries the same bytes a device writes on a TCP link (message texts in
// the chosen framing, binary packets in frames). It keeps the last media
// packets it sent and sends again those a missing-packets request (type 41)
// of the other side names. What arrives is collected on a thread of its own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/device/CaptureDeviceConfiguration.h"
#include "testing/PacketStreamPeer.h"
#include "testing/peers/PeerFraming.h"
#include "testing/PeerInbox.h"

class IXMLAble;
struct SBinaryPacketFields;

class CPacketStreamDevice {
public:
    static constexpr size_t kKeptPackets = 512;

    CPacketStreamDevice(int iDeviceID, const std::wstring& password, EPeerFraming framing = EPeerFraming::Xml);
    ~CPacketStreamDevice();
    CPacketStreamDevice(const CPacketStreamDevice&) = delete;
    CPacketStreamDevice& operator=(const CPacketStreamDevice&) = delete;

    // Opens the stream towards 127.0.0.1 at the port; true once connected.
    bool Connect(int iPort, int iMilliseconds = 3000);
    void Close();
    CPacketStreamPeer& Peer() { return m_peer; }

    CCaptureDeviceConfiguration& Configuration() { return m_configuration; }
    bool LogIn() { return SendRecord(m_configuration); }
    bool SendRecord(IXMLAble& record);
    // Media packets are kept for resending.
    bool SendPacket(SBinaryPacketFields& packet);

    CPeerInbox& Inbox() { return m_inbox; }
    // Packets sent again on request.
    int GetResentCount() const { return m_iResent.load(); }

private:
    struct SKept {
        int iChannelType;
        uint32_t dwChannelIndex;
        uint32_t dwPacketIndex;
        std::string frame;
    };
    void Run();
    void AnswerMissingPackets(const SPeerPacket& request);
    bool Write(const std::string& bytes);

    CCaptureDeviceConfiguration m_configuration;
    EPeerFraming m_framing;
    CPacketStreamPeer m_peer;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::atomic<int> m_iResent{0};

    std::mutex m_writeMutex;  // whole writes, and the kept packets
    std::deque<SKept> m_kept;

    CPeerInbox m_inbox;
};
