/*
 * Plays the device end of a datagram session over UDP with two threads. The caller's thread opens
 * the socket, numbers each message and sends it until its acknowledgement shows up; the reader
 * thread parses what arrives, acknowledges numbered messages, feeds their inflated text to the
 * inbox and passes acknowledgements back through m_dwAcknowledged under m_mutex. Open must succeed
 * before anything is sent, and Close ends the reader before the socket goes away.
 */
#include "testing/peers/LegacySessionDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

#include "net/packets/BinaryPacketFields.h"
#include "testing/peers/PeerFraming.h"

namespace {

enum : uint32_t {
    kStart = 0x01,
    kMessage = 0x04,
    kAcknowledges = 0x08,
};

constexpr int kMessagePacketType = 13;
constexpr int kSessionMessageType = 18;
constexpr int kResendMilliseconds = 200;
constexpr size_t kMaxInflated = 1048576;

// Inflates a whole zlib stream or gives an empty string: damaged, cut short or too large input
// yields nothing rather than a partial text. The size is tested between chunks, so a text that has
// filled 64 chunks of 16384 (1048576 bytes) still gets one more pass, and if the stream has not
// ended by then the result is empty.
std::string InflatedText(const uint8_t* pData, size_t length)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return {};
    std::string out;
    stream.next_in = const_cast<Bytef*>(pData);
    stream.avail_in = static_cast<uInt>(length);
    char chunk[16384];
    int iResult = Z_OK;
    while (iResult == Z_OK && out.size() <= kMaxInflated) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        iResult = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (iResult == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    return iResult == Z_STREAM_END ? out : std::string();
}

std::string Bytes(const SBinaryPacketFields& packet)
{
    if (packet.m_pBuffer == nullptr || packet.m_iPacketLength <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

std::string PacketBytes(uint32_t dwFlags, uint32_t dwSerial, uint32_t dwAck, const std::string& payload)
{
    SBinaryPacketFields packet;
    if (!packet.SetMessagePacket(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int>(payload.size()),
                                 dwFlags, dwSerial, dwAck))
        return {};
    return Bytes(packet);
}

}  // namespace

CLegacySessionDevice::CLegacySessionDevice(int iDeviceID, const std::wstring& password)
{
    m_configuration.DeviceID = iDeviceID;
    m_configuration.Password = password;
}

CLegacySessionDevice::~CLegacySessionDevice()
{
    Close();
}

bool CLegacySessionDevice::Open(int iPort, const char* szLocalAddress, const char* szRemoteAddress)
{
    if (m_iSocket >= 0)
        return false;
    sockaddr_in local{};
    in_addr remote{};
    if (inet_pton(AF_INET, szLocalAddress, &local.sin_addr) != 1 || inet_pton(AF_INET, szRemoteAddress, &remote) != 1)
        return false;
    m_iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_iSocket < 0)
        return false;
    // The port is left zero, so the system picks a free one, and getsockname reads it back into
    // local.
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    if (bind(m_iSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    m_iLocalPort = ntohs(local.sin_port);
    // The remote address and port are set before the thread starts, since the reader uses them for
    // its acknowledgements.
    m_dwRemoteAddress = remote.s_addr;
    m_iRemotePort = iPort;
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
    return SendControl(kStart);
}

void CLegacySessionDevice::Close()
{
    // The flag comes first, or the join would not end; the socket is closed only after the join
    // because the reader still polls it.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_iSocket >= 0)
        close(m_iSocket);
    m_iSocket = -1;
}

bool CLegacySessionDevice::SendDatagram(const std::string& bytes)
{
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = m_dwRemoteAddress;
    remote.sin_port = htons(static_cast<uint16_t>(m_iRemotePort));
    return !bytes.empty() && sendto(m_iSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                                    sizeof remote) == static_cast<ssize_t>(bytes.size());
}

bool CLegacySessionDevice::SendControl(uint32_t dwFlags)
{
    // Control messages carry number 0 and take none from the counter, so the first record or
    // acknowledgement gets number 1.
    return SendDatagram(PacketBytes(dwFlags, 0, 0, ""));
}

bool CLegacySessionDevice::SendPacket(const SBinaryPacketFields& packet)
{
    return SendDatagram(Bytes(packet));
}

void CLegacySessionDevice::Acknowledge(uint32_t dwSerial)
{
    SendDatagram(PacketBytes(kAcknowledges, m_dwNextSerial.fetch_add(1), dwSerial, ""));
}

bool CLegacySessionDevice::SendRecord(IXMLAble& record, int iMilliseconds)
{
    const std::string text = MessageBytes(record);
    const std::string deflated = DeflateBytes(text);
    if (text.empty() || deflated.empty())
        return false;
    const uint32_t dwSerial = m_dwNextSerial.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Every repeat carries the same number, so that the receiver can tell it from a new message.
    // The limit is tested only before a send, and a wait lasts up to 200 ms: with a limit of 250
    // the text goes out at about 0 and 200 and the call gives up at about 400.
    while (std::chrono::steady_clock::now() < until) {
        const std::string bytes = PacketBytes(kMessage, dwSerial, 0, deflated);
        lock.unlock();
        if (!SendDatagram(bytes))
            return false;
        lock.lock();
        // An acknowledgement that arrives between the send and this lock is not lost, as the
        // predicate is tested before waiting.
        if (m_changed.wait_for(lock, std::chrono::milliseconds(kResendMilliseconds),
                               [&] { return m_dwAcknowledged == dwSerial; }))
            return true;
    }
    return false;
}

void CLegacySessionDevice::Run()
{
    std::vector<uint8_t> buffer(65536);
    while (!m_bStop.load()) {
        pollfd entry{m_iSocket, POLLIN, 0};
        // The short timeout lets the loop see m_bStop soon after Close sets it, even when nothing
        // arrives.
        if (poll(&entry, 1, 20) != 1)
            continue;
        const ssize_t n = recv(m_iSocket, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            continue;
        SBinaryPacketFields packet;
        if (packet.ParsePacket(buffer.data(), static_cast<int>(n)) != BPR_OK)
            continue;
        // A bare message packet: one message, never acknowledged.
        if (packet.m_bptPacketType == kMessagePacketType && packet.m_iPayloadLength > 0) {
            const std::string text = InflatedText(packet.m_pPayloadPtr, static_cast<size_t>(packet.m_iPayloadLength));
            m_inbox.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            continue;
        }
        if (packet.m_bptPacketType != kSessionMessageType)
            continue;
        std::string text;
        bool bNew = false;
        if ((packet.m_dwFlags & kMessage) != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The number is compared with the previous one: 5, 5, 6 feeds two texts but sends
            // three acknowledgements.
            bNew = packet.m_dwPacketIndex != m_dwLastReceived;
            m_dwLastReceived = packet.m_dwPacketIndex;
        }
        if (bNew && packet.m_iPayloadLength > 0)
            text = InflatedText(packet.m_pPayloadPtr, static_cast<size_t>(packet.m_iPayloadLength));
        // Repeats are acknowledged too, since a sender repeats a message when the earlier
        // acknowledgement was lost.
        if ((packet.m_dwFlags & kMessage) != 0)
            Acknowledge(packet.m_dwPacketIndex);
        if (!text.empty())
            m_inbox.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if ((packet.m_dwFlags & kAcknowledges) != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dwAcknowledged = packet.m_dwAckSerial;
            m_changed.notify_all();
        }
    }
}
