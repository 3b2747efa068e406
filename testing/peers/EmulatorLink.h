#pragma once
// One TCP link of a test peer on loopback: it connects, or listens for the
// one link the other side opens, writes what the peer sends in the chosen
// framing and collects what arrives (parsed by CPeerStreamParser) on a
// reader thread of its own. Every wait has a time limit; Close (also the
// destructor) ends and joins the thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/PeerFraming.h"
#include "testing/peers/PeerStreamParser.h"

class IXMLAble;
struct SBinaryPacketFields;
struct SMaintenanceMessage;
struct SMonitorMessage;

class CEmulatorLink {
public:
    explicit CEmulatorLink(EPeerFraming framing = EPeerFraming::Xml);
    ~CEmulatorLink();
    CEmulatorLink(const CEmulatorLink&) = delete;
    CEmulatorLink& operator=(const CEmulatorLink&) = delete;

    // Towards 127.0.0.1 at the port; false when no link opened in time.
    bool Connect(int iPort, int iMilliseconds = 3000);
    // Listens on 127.0.0.1 at a free port for one link; the port, 0 on
    // failure.
    int Listen();
    bool WaitConnected(int iMilliseconds);
    // True once the other side closed the link (or it failed).
    bool WaitPeerClosed(int iMilliseconds);
    void Close();

    // An "Alive" maintenance message whenever nothing was sent for that
    // long, as a real peer keeps a quiet link; 0 (the default) sends none.
    void KeepAlive(int iMilliseconds) { m_iKeepAliveMilliseconds = iMilliseconds; }

    EPeerFraming GetFraming() const { return m_framing; }
    void SetFraming(EPeerFraming framing) { m_framing = framing; }

    // Whole writes, each bounded in time; false on a closed link.
    bool SendBytes(const std::string& bytes);
    bool SendRecord(IXMLAble& record);
    // Several messages; in a frame link all go in one frame.
    bool SendRecords(const std::vector<IXMLAble*>& records);
    bool SendPacket(SBinaryPacketFields& packet);

    // Everything collected so far, in arrival order.
    std::vector<SPeerMessage> Messages();
    std::vector<SPeerPacket> Packets();
    size_t GetReceivedByteCount();
    // Forgets what was collected so far, for runs too long to keep it all;
    // how many messages and packets went.
    size_t DropReceived();
    // Forgets the messages collected so far and keeps the packets, for
    // peers that check a packet stream while texts pile up beside it.
    size_t DropReceivedMessages();
    // Takes the packets collected so far out (messages stay), for peers
    // that check a long stream as it comes.
    std::vector<SPeerPacket> TakePackets();
    size_t GetBadItemCount();

    // Each wait takes the first matching item not taken by an earlier wait.
    bool WaitMessage(const std::function<bool(const SPeerMessage&)>& match, int iMilliseconds,
                     SPeerMessage* pMessage = nullptr);
    bool WaitPacket(const std::function<bool(const SPeerPacket&)>& match, int iMilliseconds,
                    SPeerPacket* pPacket = nullptr);
    bool WaitMaintenance(int iType, int iMilliseconds, SMaintenanceMessage* pMessage = nullptr);
    bool WaitMonitorMessage(int iType, int iMilliseconds, SMonitorMessage* pMessage = nullptr);
    bool WaitElement(const wchar_t* wszName, int iMilliseconds, SPeerMessage* pMessage = nullptr);
    // Until no byte arrived for the quiet time (at most the limit); the
    // count of messages and packets collected then.
    size_t WaitQuiet(int iQuietMilliseconds, int iMilliseconds);

private:
    void Run();
    // 1 when the socket has something (data, a connection, its end).
    int WaitReadable(int iSocket);
    void KeepQuietLinkAlive();
    bool WriteAll(const char* pData, size_t length);

    std::atomic<EPeerFraming> m_framing;
    std::mutex m_sendMutex;
    int m_iSocket = -1;
    int m_iListenSocket = -1;
    int m_iWake = -1;  // written by Close
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iKeepAliveMilliseconds{0};
    std::atomic<int64_t> m_llLastSend{0};  // steady clock, milliseconds
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bConnected = false;
    bool m_bPeerClosed = false;
    size_t m_receivedBytes = 0;
    CPeerStreamParser m_parser;
    std::vector<SPeerMessage> m_messages;
    std::vector<bool> m_messageTaken;
    std::vector<SPeerPacket> m_packets;
    std::vector<bool> m_packetTaken;
};
