/*
 * Sends UDP datagrams either to one remembered destination (Send) or to an address given with each
 * datagram (SendEach). The socket is opened here or borrowed from a counted reference, and
 * CloseSender ends both arrangements. A destination address of 0 means "not known yet":
 * SetDestination tries to resolve it at once, and Send tries again as long as it is 0, which is
 * how a slow name lookup completes. SendEach uses neither the remembered destination nor the
 * resolver.
 */
#include "net/DatagramSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "core/AutoDeleteObject.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "net/SocketRef.h"
#include "net/resolve/HostAddressResolution.h"

CDatagramSender::CDatagramSender(INetworkConnectionsProvider* pProvider) : m_pProvider(pProvider)
{
    m_destination.sin_family = AF_INET;
}

CDatagramSender::~CDatagramSender()
{
    CloseSender();
    ReleaseResolver();  // also one made while there was no socket
}

// Clears the pointer, so the destructor can call it again after CloseSender has done so.
void CDatagramSender::ReleaseResolver()
{
    if (m_pResolver != nullptr) {
        m_pResolver->Disconnect();
        m_pResolver->Release();
        m_pResolver = nullptr;
    }
}

// The error is fetched first, before logging or text lookup can change it.
void CDatagramSender::LogSocketFailure(const char* szWhat)
{
    const int iError = PlatformGetSocketError();
    m_iLastError = iError;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", szWhat, iError,
                          GetWin32ErrorText(iError).c_str());
}

// Replaces whatever socket was in use. When binding fails the socket is kept, since the kernel
// binds an unbound UDP socket at its first send; only the local port stays 0.
void CDatagramSender::OpenOwnSocket()
{
    CloseSender();
    const SOCKET s = PlatformCreateUdpSocket();
    if (s == INVALID_SOCKET) {
        LogSocketFailure("bind packet sender");
        return;
    }
    m_socket = s;
    // Set before the bind, so that CloseSender closes the descriptor even if a later step fails.
    m_bOwnSocket = true;
    if (!PlatformBindIPv4(s, htonl(INADDR_ANY), 0)) {
        LogSocketFailure("bind packet sender");
        return;
    }
    int iPort = 0;
    if (!PlatformGetLocalPort(s, &iPort)) {
        LogSocketFailure("get packet sender local port number");
        return;
    }
    m_iLocalPort = iPort;
}

// The caller must hold its own reference during the call: if this same reference is already shared
// here, CloseSender gives up the sender's count before the new one is taken. m_bOwnSocket stays
// false, which leaves closing the descriptor to the reference.
void CDatagramSender::ShareSocket(CSocketRef* pSocketRef)
{
    CloseSender();
    if (pSocketRef == nullptr)
        return;
    pSocketRef->AddRef();
    m_pSocketRef = pSocketRef;
    m_socket = pSocketRef->GetSocket();
}

// Call it after ShareSocket or OpenOwnSocket, because closing an earlier socket resets the port to
// 0. The address and interface name are read when the resolver is created, so a change does not
// reach a resolver that already exists.
void CDatagramSender::SetLocalEndpoint(const char* szAddress, int iPort, const wchar_t* wszInterfaceName)
{
    m_localAddress = szAddress != nullptr ? szAddress : "";
    m_iLocalPort = iPort;
    m_interfaceName = wszInterfaceName != nullptr ? wszInterfaceName : L"";
}

// The destination survives, so a sender given a new socket can go on sending to it. Without a
// socket this returns at once and leaves a resolver alone, which is why the destructor releases
// that separately.
void CDatagramSender::CloseSender()
{
    if (m_socket == INVALID_SOCKET)
        return;
    if (m_bOwnSocket)
        PlatformCloseSocket(m_socket);
    ReleaseResolver();
    if (m_pSocketRef != nullptr) {
        m_pSocketRef->Release();
        m_pSocketRef = nullptr;
    }
    m_bOwnSocket = false;
    m_iLocalPort = 0;
    m_socket = INVALID_SOCKET;
}

bool CDatagramSender::IsReady()
{
    return m_socket != INVALID_SOCKET && m_destination.sin_addr.s_addr != 0;
}

// A false result need not be final: with name resolution allowed the lookup may still be running,
// and a later Send can complete it. The old address is wiped first, so a failed lookup cannot
// leave datagrams going to the previous host.
bool CDatagramSender::SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort)
{
    m_destinationHost = szHost != nullptr ? szHost : "";
    m_iDestinationPort = iPort;
    m_bBroadcast = bBroadcast;
    m_bAllowNameResolution = bAllowNameResolution;
    m_destination.sin_family = AF_INET;
    m_destination.sin_port = htons(static_cast<uint16_t>(iPort));
    m_destination.sin_addr.s_addr = 0;
    m_destinationAddress.clear();
    // The option belongs to the socket, so it can only be set on one that exists by now. On a
    // shared socket it changes the setting for the listener and the other senders as well.
    if (m_socket != INVALID_SOCKET)
        PlatformSetSocketOption(m_socket, SOL_SOCKET, SO_BROADCAST, bBroadcast ? 1 : 0);
    return ResolveDestination();
}

// Dotted addresses are taken directly and need no resolver. Only other texts go to a lookup, and
// only if the caller allowed it.
bool CDatagramSender::ResolveDestination()
{
    CTraceScope scope("DS::TANTN");
    uint32_t dwAddress = 0;
    if (PlatformParseIPv4(m_destinationHost.c_str(), &dwAddress)) {
        m_destination.sin_addr.s_addr = dwAddress;
        m_destinationAddress = m_destinationHost;
        return true;
    }
    if (!m_bAllowNameResolution)
        return false;
    // One resolver is kept from call to call, so that a repeated attempt asks the same object that
    // started the lookup.
    if (m_pResolver == nullptr) {
        m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        m_pResolver->AddRef();
        m_pResolver->SetProvider(m_pProvider);
        m_pResolver->SetLocalAddressFilter(m_localAddress.c_str());
        m_pResolver->SetInterfaceNameFilter(m_interfaceName.c_str());
    }
    // A lookup under way leaves the address at 0; a later Send asks again
    // and picks up the answer once it has come.
    if (!m_pResolver->Resolve(m_destinationHost.c_str(), m_iDestinationPort, &dwAddress, nullptr))
        return false;
    m_destination.sin_addr.s_addr = dwAddress;
    m_destinationAddress = m_pResolver->GetAddressText();
    return true;
}

// Returns how many datagrams went out whole, not bytes. For 150 valid entries the batches are 64,
// 64 and 22.
int CDatagramSender::SendEach(const SAddressedDatagram* pDatagrams, int iCount)
{
    CTraceScope scope("DS::SendEach");
    constexpr int kBatch = 64;
    if (m_socket == INVALID_SOCKET || pDatagrams == nullptr)
        return 0;
    int iSent = 0;
    sockaddr_in addresses[kBatch];
    iovec vectors[kBatch];
    mmsghdr messages[kBatch];
    for (int i = 0; i < iCount;) {
        int iBatch = 0;
        for (; i < iCount && iBatch < kBatch; ++i) {
            const SAddressedDatagram& datagram = pDatagrams[i];
            uint32_t dwAddress = 0;
            // An unusable entry is skipped without taking a place in the batch, so the arrays stay
            // dense. An empty datagram is valid, even with a null data pointer.
            if (datagram.szAddress == nullptr || !PlatformParseIPv4(datagram.szAddress, &dwAddress) ||
                datagram.iPort <= 0 || datagram.iPort > 0xFFFF || datagram.iLength < 0 ||
                (datagram.pData == nullptr && datagram.iLength > 0))
                continue;
            addresses[iBatch] = {};
            addresses[iBatch].sin_family = AF_INET;
            addresses[iBatch].sin_port = htons(static_cast<uint16_t>(datagram.iPort));
            addresses[iBatch].sin_addr.s_addr = dwAddress;
            vectors[iBatch].iov_base = const_cast<void*>(datagram.pData);
            vectors[iBatch].iov_len = static_cast<size_t>(datagram.iLength);
            messages[iBatch] = {};
            // The message only points at its address and vector, so both arrays must stay
            // untouched until the batch is sent.
            messages[iBatch].msg_hdr.msg_name = &addresses[iBatch];
            messages[iBatch].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[iBatch].msg_hdr.msg_iov = &vectors[iBatch];
            messages[iBatch].msg_hdr.msg_iovlen = 1;
            ++iBatch;
        }
        int iFrom = 0;
        while (iFrom < iBatch) {
            // sendmmsg reports an error only when the first message given fails, so after a
            // negative result messages[iFrom] is the culprit. If the third of 10 fails, the calls
            // give 2, then -1, then 7, and 9 are counted. A full buffer leaves only this inner
            // loop; the next batch is still tried.
            const int iDone = sendmmsg(m_socket, messages + iFrom, static_cast<unsigned>(iBatch - iFrom), MSG_NOSIGNAL);
            if (iDone < 0) {
                if (errno == EINTR)
                    continue;
                // A full send buffer drops the rest of the batch; any other
                // failure only the datagram it came with.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                ++iFrom;
                continue;
            }
            for (int j = iFrom; j < iFrom + iDone; ++j)
                iSent += messages[j].msg_len == vectors[j].iov_len ? 1 : 0;
            iFrom += iDone;
        }
    }
    return iSent;
}

// Returns the bytes sent, 0 without a destination and -1 on failure. The handler, if given, is
// called once before the return on each of these paths, with the same count and a result code.
int CDatagramSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void*)
{
    CTraceScope scope("DS::Send");
    if (m_destination.sin_addr.s_addr == 0)
        ResolveDestination();
    int iCount = 0;
    int iResult = TRANSPORT_RESULT_SENT;
    if (m_destination.sin_addr.s_addr == 0) {
        iResult = TRANSPORT_RESULT_NO_DESTINATION;
    } else {
        long sent = -1;
        // A negative length would turn into a huge size_t. Setting errno sends bad arguments down
        // the same failure path as a refused send.
        if (iLength < 0 || (pData == nullptr && iLength > 0))
            errno = EINVAL;
        else
            sent = PlatformSendTo(m_socket, pData, static_cast<size_t>(iLength), m_destination);
        if (sent < 0) {
            iCount = -1;
            iResult = PlatformGetSocketError();
            m_iLastError = iResult;
            LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to send UDP packet: socket error %d = %ls",
                                  iResult, GetWin32ErrorText(iResult).c_str());
        } else {
            iCount = static_cast<int>(sent);
            // Zero bytes count as a failure only if there was something to send; an empty datagram
            // is reported as sent.
            if (iCount == 0 && iLength > 0)
                iResult = TRANSPORT_RESULT_NOTHING_SENT;
        }
    }
    if (pHandler != nullptr)
        pHandler->OnTransported(pData, iCount, iResult);
    return iCount;
}
