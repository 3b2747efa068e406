/*
 * Carries one TCP connection on the loopback address for a test peer, which either connects out or
 * listens for a single caller. Both ways start one reader thread, which feeds received bytes to a
 * parser, appends the parsed messages and packets to lists and wakes the waiting calls. Test
 * threads search those lists through the Wait methods and write to the socket directly, as does
 * the reader when it sends a keep-alive. m_mutex guards what was received, while m_sendMutex
 * guards the socket and keeps writes whole. Close stops and joins the reader before it closes the
 * sockets.
 */
#include "testing/peers/EmulatorLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorMessage.h"

namespace {

// The reader wakes for data, for Close and at this period (keep-alives):
// a thousand quiet links cost next to nothing.
constexpr int kPollMilliseconds = 250;
// Limit for one whole WriteAll call, not for each send inside it.
constexpr int kWriteMilliseconds = 5000;

using Clock = std::chrono::steady_clock;

int64_t NowMilliseconds()
{
    // Taken from the steady clock, so only differences between two values mean anything, and a
    // change of system time cannot upset keep-alives.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

sockaddr_in LoopbackAddress(int iPort)
{
    sockaddr_in address{};
    // Port 0 is valid here and lets the system choose a free one when bound.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    return address;
}

void MakeNonBlocking(int iSocket)
{
    fcntl(iSocket, F_SETFL, fcntl(iSocket, F_GETFL, 0) | O_NONBLOCK);
    // Without this, small messages could be held back to be joined with later ones.
    const int iOn = 1;
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
}

}  // namespace

// The event descriptor lets Close interrupt the reader's poll. If it cannot be created, the link
// still works, but stopping may take up to one poll period.
CEmulatorLink::CEmulatorLink(EPeerFraming framing)
    : m_framing(framing), m_iWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CEmulatorLink::~CEmulatorLink()
{
    Close();
    if (m_iWake >= 0)
        close(m_iWake);
}

int CEmulatorLink::WaitReadable(int iSocket)
{
    // Hang-up and error count as readable so that the following recv reports them. A timeout, a
    // failed poll or a wake-up alone gives 0, which sends the caller back to check m_bStop.
    pollfd entries[2] = {{iSocket, POLLIN, 0}, {m_iWake, POLLIN, 0}};
    const int iReady = poll(entries, m_iWake >= 0 ? 2 : 1, kPollMilliseconds);
    return iReady > 0 && (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

bool CEmulatorLink::Connect(int iPort, int iMilliseconds)
{
    // A reader thread not yet joined means the link is in use, even if the peer has already
    // closed; Close must come first.
    if (m_thread.joinable())
        return false;
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
        return false;
    MakeNonBlocking(iSocket);
    const sockaddr_in address = LoopbackAddress(iPort);
    bool bOpen = connect(iSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on failure as
    // well as on success, so SO_ERROR has to tell them apart.
    if (!bOpen && errno == EINPROGRESS) {
        pollfd entry{iSocket, POLLOUT, 0};
        int iError = 0;
        socklen_t length = sizeof(iError);
        bOpen = poll(&entry, 1, iMilliseconds) == 1 &&
                getsockopt(iSocket, SOL_SOCKET, SO_ERROR, &iError, &length) == 0 && iError == 0;
    }
    if (!bOpen) {
        close(iSocket);
        return false;
    }
    {
        // The socket is stored before the thread starts, so Run finds it and skips the accept
        // loop.
        std::lock_guard<std::mutex> sendLock(m_sendMutex);
        m_iSocket = iSocket;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bConnected = true;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

int CEmulatorLink::Listen()
{
    if (m_thread.joinable())
        return 0;
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
        return 0;
    const int iOn = 1;
    setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof(address);
    // Binding to port 0 picks a free port, and getsockname writes it back into address. That port
    // is the return value, which leaves 0 free to mean failure.
    if (bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(iSocket, 1) != 0 ||
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(iSocket);
        return 0;
    }
    // Non-blocking, because a caller may vanish between poll and accept, and a blocking accept
    // would then hold the thread beyond the reach of Close.
    MakeNonBlocking(iSocket);
    m_iListenSocket = iSocket;
    m_thread = std::thread([this] { Run(); });
    return ntohs(address.sin_port);
}

bool CEmulatorLink::WaitConnected(int iMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A peer that has closed also ends the wait. Run does not clear m_bConnected at that point, so
    // true says that a connection was made, not that it is still open.
    return m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds),
                              [this] { return m_bConnected || m_bPeerClosed; }) &&
           m_bConnected;
}

bool CEmulatorLink::WaitPeerClosed(int iMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [this] { return m_bPeerClosed; });
}

void CEmulatorLink::Close()
{
    // The flag is set before the wake-up, so a reader roused by it sees the stop. The event is
    // never read back and stays signalled, which also covers a reader that had not yet reached
    // poll.
    m_bStop = true;
    if (m_iWake >= 0) {
        const uint64_t qwOne = 1;
        [[maybe_unused]] const ssize_t written = write(m_iWake, &qwOne, sizeof(qwOne));
    }
    // Joined before m_sendMutex is taken: the reader may need that mutex for a keep-alive, and
    // holding it here would deadlock. After the join nothing polls the sockets, so they can be
    // closed.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> sendLock(m_sendMutex);
    if (m_iSocket >= 0)
        close(m_iSocket);
    if (m_iListenSocket >= 0)
        close(m_iListenSocket);
    m_iSocket = -1;
    m_iListenSocket = -1;
}

void CEmulatorLink::Run()
{
    int iSocket = -1;
    {
        std::lock_guard<std::mutex> sendLock(m_sendMutex);
        iSocket = m_iSocket;
    }
    // Entered only after Listen. One caller is accepted, and the loop then ends because iSocket is
    // set.
    while (iSocket < 0 && !m_bStop) {
        if (WaitReadable(m_iListenSocket) != 1)
            continue;
        const int iAccepted = accept4(m_iListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (iAccepted < 0)
            continue;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode.
        MakeNonBlocking(iAccepted);
        {
            std::lock_guard<std::mutex> sendLock(m_sendMutex);
            m_iSocket = iAccepted;
        }
        iSocket = iAccepted;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bConnected = true;
        m_changed.notify_all();
    }

    uint8_t buffer[65536];
    // The quiet time is counted from the start of the connection, so no keep-alive leaves straight
    // away.
    m_llLastSend = NowMilliseconds();
    while (!m_bStop) {
        // Called with no lock held, since sending may block for seconds and waiters need m_mutex
        // meanwhile.
        KeepQuietLinkAlive();
        if (WaitReadable(iSocket) != 1)
            continue;
        const ssize_t received = recv(iSocket, buffer, sizeof(buffer), 0);
        if (received < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Zero is an orderly close and a negative value a real error; both end the reader. The
        // socket itself stays open until Close, so its number cannot be reused while another
        // thread is sending.
        if (received <= 0) {
            m_bPeerClosed = true;
            m_changed.notify_all();
            return;
        }
        m_receivedBytes += static_cast<size_t>(received);
        m_parser.Feed(buffer, static_cast<size_t>(received));
        for (SPeerMessage& message : m_parser.TakeMessages()) {
            // Each list has a parallel list of taken marks, and both must grow and be emptied
            // together under m_mutex, as the Wait methods use one index for both.
            m_messages.push_back(std::move(message));
            m_messageTaken.push_back(false);
        }
        for (SPeerPacket& packet : m_parser.TakePackets()) {
            m_packets.push_back(std::move(packet));
            m_packetTaken.push_back(false);
        }
        m_changed.notify_all();
    }
}

void CEmulatorLink::KeepQuietLinkAlive()
{
    // An interval of 0 or less turns keep-alives off. Any successful send restarts the count. As
    // the reader turns at least every 250 ms when idle, an interval of 1000 sends after about 1000
    // to 1250 ms of silence.
    const int iInterval = m_iKeepAliveMilliseconds.load();
    if (iInterval <= 0 || NowMilliseconds() - m_llLastSend.load() < iInterval)
        return;
    // Counted as sent even when the write fails, so that a full link is not
    // tried again on every turn.
    m_llLastSend = NowMilliseconds();
    SMaintenanceMessage alive;
    alive.m_eType = MaintenanceMessageAlive;
    SendRecord(alive);
}

bool CEmulatorLink::WriteAll(const char* pData, size_t length)
{
    // Held for the whole write, so a keep-alive from the reader cannot land in the middle of a
    // message from a test thread.
    std::lock_guard<std::mutex> sendLock(m_sendMutex);
    if (m_iSocket < 0)
        return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriteMilliseconds);
    while (length > 0) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t sent = send(m_iSocket, pData, length, MSG_NOSIGNAL);
        if (sent > 0) {
            pData += sent;
            length -= static_cast<size_t>(sent);
            m_llLastSend = NowMilliseconds();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Reached only when the socket takes nothing for now. The deadline is fixed at the start,
        // so a peer that reads slowly cannot extend it. After a false return, part of the data may
        // already have gone out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{m_iSocket, POLLOUT, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) < 0)
            return false;
    }
    return true;
}

bool CEmulatorLink::SendBytes(const std::string& bytes)
{
    return WriteAll(bytes.data(), bytes.size());
}

bool CEmulatorLink::SendRecord(IXMLAble& record)
{
    const std::string message = MessageBytes(record);
    // An empty message or frame means that the record could not be turned into bytes; nothing is
    // sent then.
    return !message.empty() && SendBytes(LinkBytes(message, m_framing));
}

bool CEmulatorLink::SendRecords(const std::vector<IXMLAble*>& records)
{
    // The messages are joined before framing, so they go out as one block. One record that yields
    // no bytes cancels the whole batch before anything is written.
    std::string messages;
    for (IXMLAble* pRecord : records) {
        const std::string message = MessageBytes(*pRecord);
        if (message.empty())
            return false;
        messages += message;
    }
    return SendBytes(LinkBytes(messages, m_framing));
}

bool CEmulatorLink::SendPacket(SBinaryPacketFields& packet)
{
    const std::string frame = PacketFrameBytes(packet);
    return !frame.empty() && SendBytes(frame);
}

std::vector<SPeerMessage> CEmulatorLink::Messages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Includes messages already taken by a wait, since taking only marks them.
    return m_messages;
}

std::vector<SPeerPacket> CEmulatorLink::Packets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

size_t CEmulatorLink::GetReceivedByteCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receivedBytes;
}

size_t CEmulatorLink::DropReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t dropped = m_messages.size() + m_packets.size();
    // The received byte count is left alone: it covers the whole link, and WaitQuiet compares it
    // over time.
    m_messages = {};
    m_messageTaken = {};
    m_packets = {};
    m_packetTaken = {};
    return dropped;
}

size_t CEmulatorLink::DropReceivedMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t dropped = m_messages.size();
    m_messages = {};
    m_messageTaken = {};
    return dropped;
}

std::vector<SPeerPacket> CEmulatorLink::TakePackets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SPeerPacket> taken;
    // Hands over every packet held, including those a WaitPacket call has already returned.
    taken.swap(m_packets);
    m_packetTaken = {};
    return taken;
}

size_t CEmulatorLink::GetBadItemCount()
{
    // The reader feeds the parser under this mutex, so even a plain count needs it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parser.GetBadItemCount();
}

bool CEmulatorLink::WaitMessage(const std::function<bool(const SPeerMessage&)>& match, int iMilliseconds,
                                SPeerMessage* pMessage)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t found = 0;
    // Each wake-up scans again from the start, so the oldest untaken match wins. With types 1, 2,
    // 1 received, two waits for type 1 give indexes 0 and 2, and index 1 stays for a later wait.
    // The match function runs under m_mutex and must not call methods of this link that lock it.
    const bool bFound = m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] {
        for (found = 0; found < m_messages.size(); ++found)
            if (!m_messageTaken[found] && match(m_messages[found]))
                return true;
        return false;
    });
    if (!bFound)
        return false;
    // The lock has been held since the scan succeeded, so the index still points at the matched
    // message.
    m_messageTaken[found] = true;
    if (pMessage != nullptr)
        *pMessage = m_messages[found];
    return true;
}

bool CEmulatorLink::WaitPacket(const std::function<bool(const SPeerPacket&)>& match, int iMilliseconds,
                               SPeerPacket* pPacket)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t found = 0;
    // Same scan as in WaitMessage, over the packets and their own marks, so waiting for one kind
    // never uses up the other.
    const bool bFound = m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] {
        for (found = 0; found < m_packets.size(); ++found)
            if (!m_packetTaken[found] && match(m_packets[found]))
                return true;
        return false;
    });
    if (!bFound)
        return false;
    m_packetTaken[found] = true;
    if (pPacket != nullptr)
        *pPacket = m_packets[found];
    return true;
}

bool CEmulatorLink::WaitMaintenance(int iType, int iMilliseconds, SMaintenanceMessage* pMessage)
{
    SPeerMessage found;
    // Other messages stay untaken, so replies may be awaited in a different order from their
    // arrival.
    if (!WaitMessage([iType](const SPeerMessage& m) { return m.MaintenanceType() == iType; }, iMilliseconds, &found))
        return false;
    if (pMessage != nullptr)
        found.Read(L"cvn:MaintenanceMessage", *pMessage);
    return true;
}

bool CEmulatorLink::WaitMonitorMessage(int iType, int iMilliseconds, SMonitorMessage* pMessage)
{
    SPeerMessage found;
    if (!WaitMessage([iType](const SPeerMessage& m) { return m.MonitorMessageType() == iType; }, iMilliseconds,
                     &found))
        return false;
    if (pMessage != nullptr)
        found.Read(L"cvn:MonitorCommand", *pMessage);
    return true;
}

bool CEmulatorLink::WaitElement(const wchar_t* wszName, int iMilliseconds, SPeerMessage* pMessage)
{
    const std::wstring name = wszName;
    return WaitMessage([&name](const SPeerMessage& m) { return m.HasChild(name.c_str()); }, iMilliseconds, pMessage);
}

size_t CEmulatorLink::WaitQuiet(int iQuietMilliseconds, int iMilliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(iMilliseconds);
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t last = m_receivedBytes;
    while (Clock::now() < deadline) {
        // Each arrival starts a new quiet period, cut off by the overall deadline. With a quiet
        // time of 200 and bytes arriving at 150 ms, the wait goes on to about 350 ms.
        const Clock::time_point quietEnd = Clock::now() + std::chrono::milliseconds(iQuietMilliseconds);
        m_changed.wait_until(lock, std::min(quietEnd, deadline), [&] { return m_receivedBytes != last || m_bPeerClosed; });
        // No new bytes means that the period ran out, the deadline came or the peer closed.
        if (m_receivedBytes == last)
            break;
        last = m_receivedBytes;
    }
    // Counts everything still held, taken or not, and does not tell whether the link fell quiet or
    // the deadline passed.
    return m_messages.size() + m_packets.size();
}
