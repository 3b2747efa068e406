#pragma once
// BSD sockets for the network side. Every socket is non-blocking and closed
// on exec (a restart after a fault is an exec, and an inherited socket would
// keep its port bound). The socket wait is poll() or an epoll set, whose
// cost follows the ready sockets rather than all of them. A failed call
// leaves its error in errno, which PlatformGetSocketError reads on the same
// thread.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// socket() with SOCK_NONBLOCK | SOCK_CLOEXEC added to the type.
SOCKET PlatformCreateSocket(int iFamily, int iType, int iProtocol);
// An IPv4 UDP socket.
SOCKET PlatformCreateUdpSocket();
void PlatformCloseSocket(SOCKET s);
// The error of the calling thread's last failed socket call.
int PlatformGetSocketError();
// The socket's pending error (SO_ERROR), cleared by the read; -1 when it
// cannot be read.
int PlatformTakePendingSocketError(SOCKET s);

bool PlatformSetSocketOption(SOCKET s, int iLevel, int iOption, int iValue);
// Address in network byte order; port in host order.
bool PlatformBindIPv4(SOCKET s, uint32_t dwAddress, int iPort);
bool PlatformGetLocalPort(SOCKET s, int* piPort);
// IP_ADD_MEMBERSHIP of the group on the interface address (network order).
bool PlatformJoinMulticastGroup(SOCKET s, uint32_t dwGroup, uint32_t dwInterfaceAddress);

// sendto without SIGPIPE; an interrupted call is repeated.
long PlatformSendTo(SOCKET s, const void* pData, size_t length, const sockaddr_in& destination);
// recvfrom of one datagram; an interrupted call is repeated. A datagram
// longer than the buffer is dropped and gives -1 with EMSGSIZE (the kernel
// would otherwise cut it without saying so). *piSenderLength is in/out.
long PlatformReceiveFrom(SOCKET s, void* pBuffer, size_t size, sockaddr_in* pSender, int* piSenderLength);

// poll() as it is: -1 with errno on failure, EINTR included.
int PlatformPoll(pollfd* pEntries, size_t count, int iTimeoutMs);
// Tests make every poll and every wait on a wait set fail with the given
// error code; 0 restores.
void PlatformFailPollsForTesting(int iError);

// An epoll set, closed on exec; -1 with errno on failure. Closed with
// PlatformCloseSocket.
int PlatformCreateWaitSet();
// epoll_ctl: EPOLL_CTL_ADD, EPOLL_CTL_MOD or EPOLL_CTL_DEL; false with errno.
bool PlatformControlWaitSet(int waitSet, int iOperation, SOCKET s, uint32_t dwEvents, uint64_t qwData);
// epoll_wait as it is: -1 with errno on failure, EINTR included.
int PlatformWaitOnSet(int waitSet, epoll_event* pEvents, int iMaxEvents, int iTimeoutMs);

// A numeric IPv4 text in the forms inet_addr accepts (dotted quads and the
// shorter forms), into network byte order; unlike inet_addr, the all-ones
// address "255.255.255.255" is told apart from a failure.
bool PlatformParseIPv4(const char* szText, uint32_t* pdwAddress);
// Dotted text of an address in network byte order; the buffer holds at
// least 16 bytes. Thread-safe, unlike inet_ntoa.
void PlatformFormatIPv4(uint32_t dwAddress, char* szBuffer);
