/*
 * Runs the accepting side of TCP: Listen opens, binds and listens on a socket, and a polling
 * thread then asks GetWaitEvents and GetSocket what to wait for and calls HandleInput when a
 * connection waits. HandleInput does the whole job through Accept, so no work item travels on to
 * ProcessInput. The provider and the owner must be set before that, since Accept passes both to
 * the new connection. Stop undoes everything and is shared by Disconnect, the destructor and a
 * repeated Listen. Socket, port and pause time are atomics, so they can be read from other threads
 * without a lock.
 */
#include "net/ConnectionsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/AutoDeleteObject.h"
#include "core/RawTime.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "net/ReliableConnection.h"
#include "net/SocketTrafficListener.h"
#include "net/SocketTrafficProvider.h"

namespace {

constexpr int kListenBacklog = 100;
// How long the socket rests when the process is out of descriptors.
constexpr int64_t kOutOfDescriptorsPauseUs = 100000;

} // namespace

CConnectionsServer::~CConnectionsServer()
{
    Stop();
}

void CConnectionsServer::Disconnect()
{
    Stop();
}

int CConnectionsServer::GetPort()
{
    return m_iPort.load();
}

// The pause is a point in raw time that nothing resets when it passes; the comparison simply stops
// holding. Zero means no pause and spares the clock read in the normal case.
int CConnectionsServer::GetWaitEvents()
{
    const int64_t llUntil = m_llPausedUntil.load(std::memory_order_relaxed);
    if (llUntil != 0 && GetRawTime() < llUntil)
        return SOCKET_WAIT_NONE;
    return SOCKET_WAIT_INPUT;
}

SOCKET CConnectionsServer::GetSocket()
{
    return m_socket.load();
}

void* CConnectionsServer::HandleInput()
{
    Accept();
    return nullptr;
}

void CConnectionsServer::ProcessInput(void*) {}
void CConnectionsServer::HandleOutput() {}
void CConnectionsServer::HandleError() {}

// The caller passes the error code in, because not each failure leaves one in errno: Listen names
// EADDRNOTAVAIL itself for an address it cannot read.
void CConnectionsServer::LogFailure(const char* szWhat, int iError)
{
    m_iLastError = iError;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", szWhat, iError,
                          GetWin32ErrorText(iError).c_str());
}

bool CConnectionsServer::Listen(const char* szLocalAddress, int* piPort)
{
    if (m_socket.load() != INVALID_SOCKET)
        Stop();
    const SOCKET s = PlatformCreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        LogFailure("create a TCP server socket", PlatformGetSocketError());
        return false;
    }
    m_socket = s;
    // The restart after a fault must be able to bind the same port at once.
    PlatformSetSocketOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
    // Three outcomes: no text keeps "any address", a readable text replaces it, and an unreadable
    // one becomes INADDR_NONE, which the test below refuses without trying to bind.
    uint32_t dwAddress = htonl(INADDR_ANY);
    if (szLocalAddress != nullptr && szLocalAddress[0] != '\0' && !PlatformParseIPv4(szLocalAddress, &dwAddress))
        dwAddress = INADDR_NONE;
    const int iPort = piPort != nullptr ? *piPort : 0;
    if (dwAddress == INADDR_NONE || !PlatformBindIPv4(s, dwAddress, static_cast<uint16_t>(iPort))) {
        LogFailure("bind a TCP server socket", dwAddress == INADDR_NONE ? EADDRNOTAVAIL : PlatformGetSocketError());
        return false;
    }
    // Accept must not block the polling thread when a waiting connection vanishes between the
    // wakeup and accept4. A failure here is only a warning and listening goes on.
    const int iFlags = fcntl(s, F_GETFL, 0);
    if (iFlags < 0 || fcntl(s, F_SETFL, iFlags | O_NONBLOCK) != 0)
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Failed to set a non-blocking socket. Socket=%d Error=%d", s, errno);
    if (listen(s, kListenBacklog) != 0) {
        LogFailure("listen to socket", PlatformGetSocketError());
        return false;
    }
    m_bListening = true;
    m_iPort = iPort;
    // With port 0 the kernel picks the port at bind, so it has to be read back. A caller passing 0
    // finds, say, 40001 in *piPort and from GetPort.
    if (iPort == 0) {
        int iBound = 0;
        if (!PlatformGetLocalPort(s, &iBound)) {
            LogFailure("get TCP server port number", PlatformGetSocketError());
            return false;
        }
        m_iPort = iBound;
        if (piPort != nullptr)
            *piPort = iBound;
    }
    return true;
}

// Does nothing without a socket, so repeated calls are harmless. The handler is removed while the
// provider pointer is still there and before the descriptor closes, because the kernel may give
// the same number to the next socket opened. Provider and owner are forgotten too and must be set
// again before the server is used anew.
void CConnectionsServer::Stop()
{
    const SOCKET s = m_socket.load();
    if (s == INVALID_SOCKET)
        return;
    if (m_pProvider != nullptr) {
        if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
            pTraffic->RemoveHandler(this);
    }
    m_pProvider = nullptr;
    m_bListening = false;
    m_socket = INVALID_SOCKET;
    PlatformCloseSocket(s);
    m_iPort = -1;
    m_pOwner = nullptr;
}

// Takes one connection per call. Failures are logged or ignored and leave the server listening.
void CConnectionsServer::Accept()
{
    const SOCKET s = m_socket.load();
    if (s == INVALID_SOCKET)
        return;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    SOCKET accepted;
    do {
        // On Linux an accepted socket does not inherit the non-blocking mode of the listening one,
        // so the flags are given here. A signal that interrupts the call only repeats it.
        accepted = accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (accepted == INVALID_SOCKET && errno == EINTR);
    if (accepted == INVALID_SOCKET) {
        const int iError = errno;
        if (iError == EAGAIN || iError == EWOULDBLOCK)
            return;  // another thread or the peer took it back
        if (iError == EMFILE || iError == ENFILE) {
            // The waiting connection stays readable: rest instead of failing on every pass.
            m_llPausedUntil = GetRawTime() + MicrosecondsToRawTime(kOutOfDescriptorsPauseUs);
            // The exchange lets one thread alone log the shortage; later failures stay quiet until
            // an accept succeeds.
            if (!m_bOutOfDescriptorsLogged.exchange(true))
                LogFailure("accept socket", iError);
            return;
        }
        LogFailure("accept socket", iError);
        return;
    }
    // A success ends the pause and arms the log again, so the next shortage is reported once more.
    m_llPausedUntil = 0;
    m_bOutOfDescriptorsLogged = false;
    char text[16] = "unknown";
    if (peer.sin_family == AF_INET)
        PlatformFormatIPv4(peer.sin_addr.s_addr, text);
    CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    // Held for the call: the listener takes its own reference at Attach, and
    // an owner that declines the connection leaves it to the listener.
    pConnection->AddRef();
    pConnection->SetProvider(m_pProvider);
    pConnection->Attach(accepted, text, ntohs(peer.sin_port), true, m_pOwner);
    pConnection->Release();
}
