/*
 * Forwards UDP datagrams between a client-facing front socket and a target-facing back socket on
 * one thread, which in turn sends the held datagrams that have come due and reads new arrivals.
 * Each arrival gets a decision computed from seed, direction and index, and the surviving copies
 * wait in a heap ordered by due time. Replies go to whichever address last sent to the front port.
 * Other threads may change the conditions or read the counts and decisions under the mutex, while
 * the heap belongs to the relay thread until Stop has joined it.
 */
#include "testing/DatagramRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// The state advances by a fixed step and a mixed copy is returned, so repeated calls on one state
// give a repeatable sequence; the unsigned arithmetic is meant to wrap.
uint64_t SplitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1).
double Unit(uint64_t& state)
{
    // The top 53 bits are what a double holds exactly, and the divisor is 2^53, so the largest
    // result stays just below 1.
    return static_cast<double>(SplitMix(state) >> 11) * (1.0 / 9007199254740992.0);
}

int64_t NowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int OpenSocket(int* piPort)
{
    // Non-blocking, so that ReceiveAll can read until nothing is left without hanging the thread.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Room for a window's burst; the forced size needs privileges.
    const int iSize = 4 * 1024 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof(iSize));
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &iSize, sizeof(iSize));
    setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &iSize, sizeof(iSize));
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(s);
        return -1;
    }
    *piPort = ntohs(address.sin_port);
    return s;
}

// The standard heap functions keep the greatest element in front, so comparing by "later" puts the
// earliest due there. Equal due times leave in order of arrival.
bool Later(const auto& a, const auto& b)
{
    return a.due != b.due ? a.due > b.due : a.order > b.order;
}

}  // namespace

SRelayDecision DecideRelayDatagram(uint64_t seed, const SRelayConditions& conditions, int iDirection,
                                   uint64_t index)
{
    // The multiplier is odd, so different indexes give different products even after wrapping.
    uint64_t state = seed ^ (static_cast<uint64_t>(iDirection) << 62) ^ (index * 0xD1B54A32D192ED03ull);
    SplitMix(state);
    SRelayDecision decision;
    // Every draw is taken whatever the outcome, so each stays tied to its datagram.
    const double loss = Unit(state) * 100.0;
    const double duplicate = Unit(state) * 100.0;
    const double reorder = Unit(state) * 100.0;
    const double extra = Unit(state);
    const double duplicateExtra = Unit(state);
    // Draws lie in [0, 100) and the comparison is strict, so 0 percent never drops and 100 percent
    // always does.
    decision.bDrop = loss < conditions.dLossPercent;
    decision.delayMicroseconds = conditions.delayMicroseconds;
    // The extra wait is at least 1 microsecond: a draw of 0.5 with 10000 adds 5001.
    if (reorder < conditions.dReorderPercent)
        decision.delayMicroseconds += 1 + static_cast<int64_t>(extra * static_cast<double>(conditions.reorderMicroseconds));
    decision.bDuplicate = !decision.bDrop && duplicate < conditions.dDuplicatePercent;
    if (decision.bDuplicate)
        decision.duplicateDelayMicroseconds =
            decision.delayMicroseconds + 1 +
            static_cast<int64_t>(duplicateExtra * static_cast<double>(conditions.reorderMicroseconds));
    return decision;
}

CDatagramRelay::CDatagramRelay(uint64_t seed, const SRelayConditions& conditions)
    : m_seed(seed), m_conditions(conditions)
{
}

CDatagramRelay::~CDatagramRelay()
{
    Stop();
}

// May be called again to restart with new sockets; counts, decisions and datagram numbers then
// carry on from before.
bool CDatagramRelay::Start(int iTargetPort)
{
    Stop();
    int iBackPort = 0;
    m_front = OpenSocket(&m_iFrontPort);
    m_back = OpenSocket(&iBackPort);
    if (m_front < 0 || m_back < 0) {
        Stop();
        return false;
    }
    m_iTargetPort = iTargetPort;
    // Must come before the thread starts, since Stop has left the flag set and Run would return at
    // once.
    m_bStop.store(false);
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The thread is joined before the sockets close, so it never polls a closed descriptor. Whatever
// is still held is discarded unsent, and a second call finds nothing to do.
void CDatagramRelay::Stop()
{
    m_bStop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_front >= 0)
        close(m_front);
    if (m_back >= 0)
        close(m_back);
    m_front = m_back = -1;
    m_held.clear();
}

void CDatagramRelay::SetConditions(const SRelayConditions& conditions)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_conditions = conditions;
}

CDatagramRelay::SCounts CDatagramRelay::GetCounts(int iDirection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts[iDirection & 1];
}

std::vector<SRelayDecision> CDatagramRelay::GetDecisions(int iDirection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_decisions[iDirection & 1];
}

void CDatagramRelay::ReceiveAll(int iDirection, int64_t now)
{
    const int s = iDirection == RELAY_TO_TARGET ? m_front : m_back;
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    uint8_t buffer[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t received =
            recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0)
            return;
        if (iDirection == RELAY_TO_TARGET) {
            // Address and port stay in network byte order, as SendDue copies them straight back.
            m_dwClientAddress = from.sin_addr.s_addr;
            m_wClientPort = from.sin_port;
        }
        SRelayDecision decision;
        {
            // One lock covers the decision and its number, so a change of conditions falls between
            // two datagrams.
            std::lock_guard<std::mutex> lock(m_mutex);
            decision = DecideRelayDatagram(m_seed, m_conditions, iDirection, m_next[iDirection]);
            ++m_next[iDirection];
            SCounts& counts = m_counts[iDirection];
            ++counts.received;
            counts.dropped += decision.bDrop ? 1 : 0;
            counts.duplicated += decision.bDuplicate ? 1 : 0;
            if (m_decisions[iDirection].size() < kKeptDecisions)
                m_decisions[iDirection].push_back(decision);
        }
        if (decision.bDrop)
            continue;
        // Each copy owns its bytes, because the next receive overwrites the buffer.
        auto hold = [&](int64_t delay) {
            m_held.push_back({now + delay, m_order++, iDirection,
                              std::vector<uint8_t>(buffer, buffer + received)});
            std::push_heap(m_held.begin(), m_held.end(), [](const SHeld& a, const SHeld& b) { return Later(a, b); });
        };
        hold(decision.delayMicroseconds);
        if (decision.bDuplicate)
            hold(decision.duplicateDelayMicroseconds);
    }
}

void CDatagramRelay::SendDue(int64_t now)
{
    while (!m_held.empty() && m_held.front().due <= now) {
        std::pop_heap(m_held.begin(), m_held.end(), [](const SHeld& a, const SHeld& b) { return Later(a, b); });
        SHeld held = std::move(m_held.back());
        m_held.pop_back();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Client-bound datagrams leave by the front socket, so the client sees answers from the
        // port it sent to.
        int s = m_back;
        if (held.iDirection == RELAY_TO_TARGET) {
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(m_iTargetPort));
        } else {
            if (m_wClientPort == 0)
                continue;  // nobody to answer yet
            to.sin_addr.s_addr = m_dwClientAddress;
            to.sin_port = m_wClientPort;
            s = m_front;
        }
        if (sendto(s, held.bytes.data(), held.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) >= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts[held.iDirection].forwarded;
        }
    }
}

void CDatagramRelay::Run()
{
    while (!m_bStop.load()) {
        int64_t now = NowMicroseconds();
        SendDue(now);
        int iTimeout = 20;
        // Rounded up to whole milliseconds, so 2500 microseconds wait 3 ms and a short rest does
        // not spin at 0. The cap of 20 ms bounds how long Stop waits for the flag to be seen.
        if (!m_held.empty())
            iTimeout = static_cast<int>(std::clamp<int64_t>((m_held.front().due - now + 999) / 1000, 0, 20));
        pollfd entries[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
        if (poll(entries, 2, iTimeout) < 0 && errno != EINTR)
            break;
        // Read again because poll may have slept, and delays count from arrival.
        now = NowMicroseconds();
        if (entries[0].revents & POLLIN)
            ReceiveAll(RELAY_TO_TARGET, now);
        if (entries[1].revents & POLLIN)
            ReceiveAll(RELAY_TO_CLIENT, now);
    }
}
