#pragma once
// Raw loopback sockets for the tests of the socket traffic listener and the
// datagram objects, and a handler base with a plain count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "net/SocketTrafficHandler.h"
#include "platform/Sockets.h"

// A count that does not delete, so a test can see every reference handed
// back.
class CCountedTestHandler : public ISocketTrafficHandler {
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    int GetRefs() const { return m_iRefs.load(); }

private:
    std::atomic<int> m_iRefs{0};
};

inline sockaddr_in LoopbackAddress(int iPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    return address;
}

inline int LocalPortOf(SOCKET s)
{
    int iPort = -1;
    PlatformGetLocalPort(s, &iPort);
    return iPort;
}

// A non-blocking UDP socket bound to 127.0.0.1 and any port.
inline SOCKET OpenLoopbackUdp()
{
    const SOCKET s = PlatformCreateUdpSocket();
    if (s != INVALID_SOCKET && !PlatformBindIPv4(s, htonl(INADDR_LOOPBACK), 0)) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

inline bool SendUdp(SOCKET from, int iToPort, const void* pData, size_t length)
{
    const sockaddr_in to = LoopbackAddress(iToPort);
    return PlatformSendTo(from, pData, length, to) == static_cast<long>(length);
}

// A TCP socket listening on 127.0.0.1 and any port.
inline SOCKET OpenLoopbackTcpServer()
{
    const SOCKET s = PlatformCreateSocket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return s;
    if (!PlatformBindIPv4(s, htonl(INADDR_LOOPBACK), 0) || listen(s, 4) != 0) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A non-blocking connect to 127.0.0.1 and the port; the socket, with the
// connect under way or done.
inline SOCKET StartLoopbackConnect(int iPort)
{
    const SOCKET s = PlatformCreateSocket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return s;
    const sockaddr_in to = LoopbackAddress(iPort);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Waits (bounded) for the accept of a pending connection.
inline SOCKET AcceptWithin(SOCKET server, int iTimeoutMs)
{
    pollfd entry{server, POLLIN, 0};
    if (poll(&entry, 1, iTimeoutMs) != 1)
        return INVALID_SOCKET;
    return accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
}

// Closes with a reset instead of the orderly end.
inline void CloseWithReset(SOCKET s)
{
    linger option{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close(s);
}
