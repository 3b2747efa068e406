/*
 * Thin wrappers over the socket, poll and epoll calls that keep their errno for
 * PlatformGetSocketError. Sending and receiving repeat a call that a signal interrupted, while the
 * two waits hand EINTR back to the caller. IPv4 addresses stay in network byte order from parsing
 * through binding and joining to formatting; ports are converted at the edges. Both waits first
 * look at one shared error value, through which tests make them fail.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

SOCKET PlatformCreateSocket(int iFamily, int iType, int iProtocol)
{
    return socket(iFamily, iType | SOCK_NONBLOCK | SOCK_CLOEXEC, iProtocol);
}

SOCKET PlatformCreateUdpSocket()
{
    return PlatformCreateSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

// INVALID_SOCKET is ignored. close() may change errno, so read the error of a failed call before
// closing its socket.
void PlatformCloseSocket(SOCKET s)
{
    if (s != INVALID_SOCKET)
        close(s);  // not repeated on EINTR: the descriptor is gone either way
}

int PlatformGetSocketError()
{
    return errno;
}

// 0 means nothing was pending. Reading clears the error, so a second call no longer shows it and
// the caller must keep the first result.
int PlatformTakePendingSocketError(SOCKET s)
{
    int iError = 0;
    socklen_t length = sizeof(iError);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &iError, &length) != 0)
        return -1;
    return iError;
}

bool PlatformSetSocketOption(SOCKET s, int iLevel, int iOption, int iValue)
{
    return setsockopt(s, iLevel, iOption, &iValue, sizeof(iValue)) == 0;
}

bool PlatformBindIPv4(SOCKET s, uint32_t dwAddress, int iPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = dwAddress;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    return bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool PlatformGetLocalPort(SOCKET s, int* piPort)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    if (address.sin_family != AF_INET) {
        // getsockname succeeded and left no error, so one is set for the caller who reads errno
        // after false.
        errno = EAFNOSUPPORT;
        return false;
    }
    *piPort = ntohs(address.sin_port);
    return true;
}

bool PlatformJoinMulticastGroup(SOCKET s, uint32_t dwGroup, uint32_t dwInterfaceAddress)
{
    ip_mreq request{};
    request.imr_multiaddr.s_addr = dwGroup;
    request.imr_interface.s_addr = dwInterfaceAddress;
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
}

long PlatformSendTo(SOCKET s, const void* pData, size_t length, const sockaddr_in& destination)
{
    // An error other than EINTR returns at once, so a full send buffer on a non-blocking socket
    // gives -1 with EAGAIN instead of a wait.
    for (;;) {
        const ssize_t sent = sendto(s, pData, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                                    sizeof(destination));
        if (sent >= 0 || errno != EINTR)
            return static_cast<long>(sent);
    }
}

long PlatformReceiveFrom(SOCKET s, void* pBuffer, size_t size, sockaddr_in* pSender, int* piSenderLength)
{
    for (;;) {
        // Set anew in each round from the caller's room, which is not overwritten until the call
        // is done; a negative length counts as 0.
        socklen_t senderLength = *piSenderLength > 0 ? static_cast<socklen_t>(*piSenderLength) : 0;
        // MSG_TRUNC makes the call give the datagram's real length.
        const ssize_t received =
            recvfrom(s, pBuffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(pSender), &senderLength);
        if (received < 0 && errno == EINTR)
            continue;
        *piSenderLength = static_cast<int>(senderLength);
        // A 1500-byte datagram read into 1200 bytes gives received = 1500 and ends here; an exact
        // fit of 1200 passes. An empty datagram returns 0, which is not an error.
        if (received > 0 && static_cast<size_t>(received) > size) {
            errno = EMSGSIZE;
            return -1;
        }
        return static_cast<long>(received);
    }
}

namespace {
// Relaxed order is enough, as the number stands alone and announces no other data.
std::atomic<int> g_iFailPollsWith{0};
} // namespace

int PlatformPoll(pollfd* pEntries, size_t count, int iTimeoutMs)
{
    if (const int iError = g_iFailPollsWith.load(std::memory_order_relaxed)) {
        errno = iError;
        return -1;
    }
    return poll(pEntries, static_cast<nfds_t>(count), iTimeoutMs);
}

void PlatformFailPollsForTesting(int iError)
{
    g_iFailPollsWith.store(iError, std::memory_order_relaxed);
}

int PlatformCreateWaitSet()
{
    return epoll_create1(EPOLL_CLOEXEC);
}

// The kernel hands qwData back unchanged with each event of this socket, so it must be enough for
// the caller to find the socket again.
bool PlatformControlWaitSet(int waitSet, int iOperation, SOCKET s, uint32_t dwEvents, uint64_t qwData)
{
    epoll_event event{};
    event.events = dwEvents;
    event.data.u64 = qwData;
    return epoll_ctl(waitSet, iOperation, s, &event) == 0;
}

int PlatformWaitOnSet(int waitSet, epoll_event* pEvents, int iMaxEvents, int iTimeoutMs)
{
    // Checked only on entry: a wait already blocked in the kernel is not woken when a test sets
    // the error.
    if (const int iError = g_iFailPollsWith.load(std::memory_order_relaxed)) {
        errno = iError;
        return -1;
    }
    return epoll_wait(waitSet, pEvents, iMaxEvents, iTimeoutMs);
}

bool PlatformParseIPv4(const char* szText, uint32_t* pdwAddress)
{
    if (szText == nullptr || *szText == '\0')
        return false;
    // inet_aton stops at white space and takes what came before; a host
    // text with anything after the number is not a number.
    for (const char* p = szText; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            return false;
    }
    // inet_aton reports failure apart from the address, so all ones can be a result. Short forms
    // fill the gap with zeros: "10.1" is 10.0.0.1.
    in_addr address{};
    if (inet_aton(szText, &address) == 0)
        return false;
    *pdwAddress = address.s_addr;
    return true;
}

void PlatformFormatIPv4(uint32_t dwAddress, char* szBuffer)
{
    in_addr address{};
    address.s_addr = dwAddress;
    if (inet_ntop(AF_INET, &address, szBuffer, INET_ADDRSTRLEN) == nullptr)
        szBuffer[0] = '\0';
}
