/*
 * Streams packets to the other side through m_peer and keeps recent frames so that it can send
 * them again on request. The caller's thread sends, while the reader thread picks missing-packet
 * requests out of the incoming bytes and answers them from m_kept. Both write to the same stream,
 * so m_writeMutex is held over every write and also guards m_kept.
 */
#include "testing/peers/PacketStreamDevice.h"

#include <chrono>

#include "net/packets/BinaryPacketFields.h"

namespace {

constexpr uint32_t kMapSize = 256;
constexpr int kPoolPackets = 1024;
constexpr int kPacketWriteMilliseconds = 5000;
constexpr int kMissingPacketsRequest = 41;
constexpr int kStopCheckMilliseconds = 50;
// A request never makes the device send more than this many packets.
constexpr uint32_t kMaxResentPerRequest = 256;

// Channel type 0 marks a packet type that is not kept for resending.
bool IsKeptType(int iType)
{
    return SBinaryPacketFields::ChannelOfPacketType(iType) != 0;
}

}  // namespace

CPacketStreamDevice::CPacketStreamDevice(int iDeviceID, const std::wstring& password, EPeerFraming framing)
    : m_framing(framing), m_peer(kMapSize, kPoolPackets)
{
    m_configuration.DeviceID = iDeviceID;
    m_configuration.Password = password;
}

CPacketStreamDevice::~CPacketStreamDevice()
{
    Close();
}

bool CPacketStreamDevice::Connect(int iPort, int iMilliseconds)
{
    // A running reader makes a second Connect fail before it touches the peer; Close has to come
    // first.
    if (m_thread.joinable() || !m_peer.Open() || !m_peer.ConnectTo(iPort) || !m_peer.WaitConnected(iMilliseconds))
        return false;
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CPacketStreamDevice::Close()
{
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    m_peer.Close();
}

// The caller holds m_writeMutex, so that frames from two threads don't mix in the stream.
bool CPacketStreamDevice::Write(const std::string& bytes)
{
    return !bytes.empty() &&
           m_peer.WriteAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kPacketWriteMilliseconds);
}

bool CPacketStreamDevice::SendRecord(IXMLAble& record)
{
    const std::string message = MessageBytes(record);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    return !message.empty() && Write(LinkBytes(message, m_framing));
}

bool CPacketStreamDevice::SendPacket(SBinaryPacketFields& packet)
{
    const std::string frame = PacketFrameBytes(packet);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (IsKeptType(packet.m_bptPacketType)) {
        // Kept before the write and under the same lock, so a request for this packet can't be
        // answered in between; the oldest goes once the limit is passed.
        m_kept.push_back({SBinaryPacketFields::ChannelOfPacketType(packet.m_bptPacketType), packet.m_dwChannelIndex,
                          packet.m_dwPacketIndex, frame});
        if (m_kept.size() > kKeptPackets)
            m_kept.pop_front();
    }
    return Write(frame);
}

void CPacketStreamDevice::AnswerMissingPackets(const SPeerPacket& request)
{
    SBinaryPacketFields fields;
    if (!request.Parse(fields))
        return;
    const uint32_t dwFirst = fields.m_dwPacketIndex;
    const uint32_t dwCount = std::min(fields.m_dwValue1, kMaxResentPerRequest);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    for (const SKept& kept : m_kept) {
        // The unsigned subtraction tests both ends at once: for first 100 and count 3, packet 102
        // gives 2 and is sent, 103 gives 3 and is not, and 99 wraps to 4294967295 and is not.
        if (kept.iChannelType != fields.m_iChannelType || kept.dwChannelIndex != fields.m_dwChannelIndex ||
            kept.dwPacketIndex - dwFirst >= dwCount)
            continue;
        if (Write(kept.frame))
            ++m_iResent;
    }
}

void CPacketStreamDevice::Run()
{
    while (!m_bStop.load()) {
        // Woken by what arrives; the limit only bounds the time to stop.
        if (!m_peer.WaitReceived(1, kStopCheckMilliseconds))
            continue;
        const std::vector<uint8_t> bytes = m_peer.TakeReceived();
        if (bytes.empty())
            continue;
        std::vector<SPeerPacket> requests;
        for (SPeerPacket& packet : m_inbox.Feed(bytes.data(), bytes.size()))
            if (packet.Type() == kMissingPacketsRequest)
                requests.push_back(std::move(packet));
        for (const SPeerPacket& request : requests)
            AnswerMissingPackets(request);
    }
}
