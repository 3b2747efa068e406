/*
 * Receives UDP datagrams and hands them to a parser, if possible straight into a packet the parser
 * has lent. HandleInput receives one and returns it as a pending entry, which ProcessInput then
 * parses, along with more that are already queued; if no entry can be used, HandleInput parses it
 * itself. m_lock guards the configuration and the socket's life, but is released around the calls
 * to the parser. The socket sits in a counted reference that the senders made by CreateSender
 * share, so it can outlive the listening. HandleError replaces a broken socket using the settings
 * StartListening stored.
 */
#include "net/DatagramsListener.h"

#include <cerrno>
#include <cstring>

#include <poll.h>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "net/DatagramSender.h"
#include "net/PacketParser.h"
#include "net/ReturnablePacket.h"
#include "net/SocketRef.h"
#include "net/SocketTrafficListener.h"
#include "net/SocketTrafficProvider.h"
#include "net/interfaces/INetworkInterfaces.h"

namespace {

// Room for a dotted address or "unknown".
constexpr size_t kSenderTextSize = 16;

// Accepts null, which stands for a datagram held in the listener's own buffer.
void GiveBackPacket(IReturnablePacket* pPacket)
{
    if (pPacket != nullptr)
        pPacket->GiveBack();
}

} // namespace

CDatagramsListener::CDatagramsListener() = default;

CDatagramsListener::~CDatagramsListener()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CloseListener();
}

void CDatagramsListener::SetProvider(CSocketTrafficProvider* pProvider)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pProvider = pProvider;
}

void CDatagramsListener::SetParser(IPacketParser* pParser)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pParser = pParser;
}

int CDatagramsListener::GetLastError()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iLastError;
}

// The listener is closed before the provider is forgotten, because CloseListener needs the
// provider to remove the handler.
void CDatagramsListener::Disconnect()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CloseListener();
    m_pProvider = nullptr;
    m_pParser = nullptr;
}

// With a socket open the sender shares it, so its datagrams carry the listener's port and answers
// arrive here. Otherwise the sender starts without a socket. No reference is added for the caller.
IPacketsSender* CDatagramsListener::CreateSender()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CDatagramSender* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>(m_pProvider);
    if (m_pSocketRef != nullptr)
        pSender->ShareSocket(m_pSocketRef);
    pSender->SetLocalEndpoint(m_address.c_str(), GetPort(), m_interfaceName.c_str());
    return pSender;
}

void CDatagramsListener::LogSocketFailure(const char* szWhat)
{
    const int iError = PlatformGetSocketError();
    m_iLastError = iError;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", szWhat, iError,
                          GetWin32ErrorText(iError).c_str());
}

// The caller holds m_lock. It returns early only when both the socket and the reference are gone,
// so it can also follow a failed OpenSocket.
void CDatagramsListener::CloseListener()
{
    CTraceScope scope("DL::SaClSo");
    if (m_socket.load(std::memory_order_relaxed) == INVALID_SOCKET && m_pSocketRef == nullptr)
        return;
    if (m_pProvider != nullptr) {
        if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
            pTraffic->RemoveHandler(this);
    }
    // Marked closed before the reference is dropped, since IsDatagramWaiting reads this value
    // without the lock.
    m_socket.store(INVALID_SOCKET, std::memory_order_release);
    m_bListening = false;
    if (m_pSocketRef != nullptr) {
        // The socket closes once no sender shares it any more.
        m_pSocketRef->Release();
        m_pSocketRef = nullptr;
    }
    m_iPort.store(-1, std::memory_order_relaxed);
}

// Listening again replaces the former socket. The settings are stored before OpenSocket because it
// reads them from the members, and HandleError reopens from the same members later. The handler is
// not added to the traffic listener here.
bool CDatagramsListener::StartListening(const wchar_t* wszInterfaceName, const char* szAddress, int iPort,
                                        bool bBlocking, bool bMulticast)
{
    CTraceScope scope("DL::StaLi");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CloseListener();
    m_address = szAddress != nullptr ? szAddress : "";
    m_interfaceName = wszInterfaceName != nullptr ? wszInterfaceName : L"";
    m_bBlocking = bBlocking;
    m_bMulticast = bMulticast;
    return OpenSocket(iPort);
}

// The caller holds m_lock and has closed the former socket. A failure before or at the bind leaves
// nothing open. A failed port lookup comes after the socket is published, so there the caller
// still has something to close.
bool CDatagramsListener::OpenSocket(int iPort)
{
    const SOCKET s = PlatformCreateUdpSocket();
    if (s == INVALID_SOCKET) {
        LogSocketFailure("create a socket for a UDP server");
        return false;
    }
    // From here the reference owns the descriptor, and a failed bind gets rid of it by releasing
    // the reference.
    m_pSocketRef = new AutoDeleteThreadObjectImpl<CSocketRef>(s);
    m_pSocketRef->AddRef();

    PlatformSetSocketOption(s, SOL_SOCKET, SO_BROADCAST, m_bMulticast ? 1 : 0);
    // Room for bursts; the kernel holds it to net.core.rmem_max.
    PlatformSetSocketOption(s, SOL_SOCKET, SO_RCVBUF, kSocketReceiveBuffer);
    // Must come before the bind. It lets several multicast listeners on one machine use the same
    // port; if it is refused, that is logged and the bind is tried anyway.
    if (m_bMulticast && !PlatformSetSocketOption(s, SOL_SOCKET, SO_REUSEADDR, 1))
        LogSocketFailure("reuse broadcast address");

    uint32_t dwBindAddress = htonl(INADDR_ANY);
    bool bAddressOk = true;
    // In multicast mode m_address names the group to join, not a local address, so the bind stays
    // on any address.
    if (!m_address.empty() && !m_bMulticast)
        bAddressOk = PlatformParseIPv4(m_address.c_str(), &dwBindAddress);
    // LogSocketFailure reads the current socket error, and a text that cannot be parsed has not
    // gone through a system call that would set one.
    if (!bAddressOk)
        errno = EADDRNOTAVAIL;
    if (!bAddressOk || !PlatformBindIPv4(s, dwBindAddress, iPort)) {
        LogSocketFailure("bind a UDP server socket");
        m_pSocketRef->Release();
        m_pSocketRef = nullptr;
        return false;
    }
    if (m_bMulticast)
        JoinMulticastGroups(s);

    // Published only after bind and joins are done. The release store pairs with the acquire load
    // in IsDatagramWaiting.
    m_socket.store(s, std::memory_order_release);
    m_iPort.store(iPort, std::memory_order_relaxed);
    m_bListening = true;
    // For port 0 the kernel's choice replaces the 0 stored above, and HandleError can later ask
    // for that same port.
    if (iPort == 0) {
        int iBound = 0;
        if (!PlatformGetLocalPort(s, &iBound)) {
            LogSocketFailure("get UDP server port number");
            return false;
        }
        m_iPort.store(iBound, std::memory_order_relaxed);
    }
    return true;
}

// Picks the interfaces on which to join: without an interface list the kernel chooses; with a name
// set, the first interface of that name is used, or the kernel's choice if none matches; without a
// name, all loopback, wired and wireless ones are tried. A failed join is logged and does not stop
// the others or the listening.
void CDatagramsListener::JoinMulticastGroups(SOCKET s)
{
    uint32_t dwGroup = 0;
    if (!m_address.empty() && !PlatformParseIPv4(m_address.c_str(), &dwGroup))
        dwGroup = 0xFFFFFFFFu;  // what inet_addr gives for a text it cannot read

    auto join = [this, s, dwGroup](uint32_t dwInterface) {
        if (!PlatformJoinMulticastGroup(s, dwGroup, dwInterface))
            LogSocketFailure("add IP multicast membership");
    };
    // An interface without a readable address falls back to "any"; the second assignment makes
    // that hold whatever a failed parse left in the variable.
    auto addressOf = [](const char* szText) {
        uint32_t dwAddress = htonl(INADDR_ANY);
        if (szText == nullptr || !PlatformParseIPv4(szText, &dwAddress))
            dwAddress = htonl(INADDR_ANY);
        return dwAddress;
    };

    INetworkInterfaces* pInterfaces = m_pProvider != nullptr ? m_pProvider->GetNetworkInterfaces() : nullptr;
    if (pInterfaces == nullptr) {
        join(htonl(INADDR_ANY));
        return;
    }
    const int iCount = pInterfaces->GetCount();
    if (!m_interfaceName.empty()) {
        uint32_t dwInterface = htonl(INADDR_ANY);
        for (int i = 0; i < iCount; ++i) {
            const wchar_t* wszName = pInterfaces->GetName(i);
            if (wszName != nullptr && m_interfaceName == wszName) {
                dwInterface = addressOf(pInterfaces->GetAddress(i));
                break;
            }
        }
        join(dwInterface);
        return;
    }
    for (int i = 0; i < iCount; ++i) {
        const int iType = pInterfaces->GetType(i);
        if (iType == EInterfaceTypeLoopback || iType == EInterfaceTypeWired || iType == EInterfaceTypeWireless)
            join(addressOf(pInterfaces->GetAddress(i)));
    }
}

// szText needs room for 16 characters. A length shorter than sockaddr_in means no full IPv4
// address was filled in, so the text becomes "unknown" and the port 0.
void CDatagramsListener::FormatSender(const sockaddr_in& sender, int iSenderLength, char* szText, int* piPort)
{
    if (iSenderLength >= static_cast<int>(sizeof(sockaddr_in)) && sender.sin_family == AF_INET) {
        PlatformFormatIPv4(sender.sin_addr.s_addr, szText);
        *piPort = ntohs(sender.sin_port);
    } else {
        std::strcpy(szText, "unknown");
        *piPort = 0;
    }
}

// A non-null result is a pool entry that must go to ProcessDatagram, which returns both the entry
// and its packet. Null means nothing is left to do: the listener is closed, nothing usable came,
// or the datagram was parsed here.
void* CDatagramsListener::HandleInput()
{
    CTraceScope scope("DL::HInp");
    const char* szState = "initial";
    STraceVariable stateVariable;
    // Registered by address, so the trace can follow the later assignments to szState and tell at
    // which step the call stands.
    InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
    AddTraceVariable(&scope, &stateVariable);

    IPacketParser* pParser = nullptr;
    {
        // An early look, so that no packet is borrowed for a listener that is already closed.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
            return nullptr;
        pParser = m_pParser;
    }

    // The parser is asked without the lock: lending takes the owner's locks.
    szState = "alloc-pack";
    uint8_t* pBuffer = nullptr;
    int iSize = kReceiveBufferSize;
    IReturnablePacket* pPacket = pParser != nullptr ? pParser->AllocatePacket(&pBuffer, &iSize) : nullptr;
    if (pPacket != nullptr && (pBuffer == nullptr || iSize <= 0)) {
        pPacket->GiveBack();  // a lent packet without room is no packet
        pPacket = nullptr;
    }
    // Without a usable packet the datagram goes into the listener's own buffer.
    if (pPacket == nullptr) {
        pBuffer = m_receiveBuffer;
        iSize = kReceiveBufferSize;
    }

    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Read again because the lock was free while the packet was borrowed: the listener may have
    // been closed or reopened meanwhile.
    const SOCKET s = m_socket.load(std::memory_order_relaxed);
    if (s == INVALID_SOCKET) {
        // The lock goes first, as giving a packet back calls into its owner just as borrowing
        // does.
        lock.Unlock();
        GiveBackPacket(pPacket);
        return nullptr;
    }
    // Only a lent packet may wait as a pending entry. The listener's own buffer is reused by the
    // next receive, so a datagram there is handled before this call returns. The same direct path
    // serves when the pool has no entry to give.
    SPendingDatagram* pEntry = pPacket != nullptr ? m_pendingPool.Take() : nullptr;
    sockaddr_in localSender{};
    sockaddr_in* pSender = pEntry != nullptr ? &pEntry->sender : &localSender;
    int iSenderLength = sizeof(sockaddr_in);

    szState = "recvfrom";
    const long received = PlatformReceiveFrom(s, pBuffer, static_cast<size_t>(iSize), pSender, &iSenderLength);
    // Folds the result into three cases: a positive length, 0 for an empty datagram and -1 for an
    // error.
    const int iLength = received > 0 ? static_cast<int>(received) : (received == 0 ? 0 : -1);
    if (received < 0) {
        const int iError = PlatformGetSocketError();
        // Nothing waiting is no error: another reader may have taken it.
        if (iError != EAGAIN && iError != EWOULDBLOCK) {
            m_iLastError = iError;
            LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Socket %d datagrams receive error %d", s,
                                  iError);
        }
    }

    // The entry is returned even after an error or an empty datagram; ProcessDatagram sees a
    // length below 1 and gives the packet back, so entry and packet have one way home.
    if (pEntry != nullptr) {
        pEntry->iSenderLength = iSenderLength;
        pEntry->iLength = iLength;
        pEntry->pBuffer = pBuffer;
        pEntry->pPacket = pPacket;
        return pEntry;
    }

    if (iLength <= 0) {
        lock.Unlock();
        GiveBackPacket(pPacket);
        return nullptr;
    }
    szState = "process";
    char szSender[kSenderTextSize];
    int iSenderPort = 0;
    FormatSender(*pSender, iSenderLength, szSender, &iSenderPort);
    pParser = m_pParser;  // forgotten if a Disconnect came in between
    INetworkConnectionsProvider* pProvider = m_pProvider;
    // Parser and provider are copied under the lock and used after it, so that the parser can call
    // back into this listener or take its own locks. Both must therefore outlive a call that is
    // still running when Disconnect returns. The packet passes to the parser, and is given back
    // here only if there is none.
    lock.Unlock();
    if (pParser != nullptr)
        pParser->ParsePacket(this, pProvider, szSender, iSenderPort, pBuffer, iLength, pPacket);
    else
        GiveBackPacket(pPacket);
    return nullptr;
}

// The count starts at 1 because the datagram handed in is the first of the burst. HandleInput may
// return null inside the loop, which ProcessDatagram accepts.
void CDatagramsListener::ProcessInput(void* pWork)
{
    ProcessDatagram(pWork);
    // More of what is queued while the socket is still ours: one wait and
    // one re-arm per datagram let a flood crowd real peers out of the
    // receive buffer.
    for (int i = 1; i < kDatagramsPerWakeup && IsDatagramWaiting(); ++i)
        ProcessDatagram(HandleInput());
}

// Polls with a timeout of 0, so it never waits. An error without readable data gives false and
// ends the burst. Another reader may still take the datagram before HandleInput does; that shows
// there as EAGAIN and is not logged.
bool CDatagramsListener::IsDatagramWaiting()
{
    // Asked before a packet is lent for the next one.
    const SOCKET s = m_socket.load(std::memory_order_acquire);
    if (s == INVALID_SOCKET)
        return false;
    pollfd entry{s, POLLIN, 0};
    return PlatformPoll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

void CDatagramsListener::ProcessDatagram(void* pWork)
{
    if (pWork == nullptr)
        return;
    CTraceScope scope("DL::PIO");
    SPendingDatagram* pEntry = static_cast<SPendingDatagram*>(pWork);
    // The entry is copied and returned to the pool before parsing, so a slow parser does not keep
    // it from the next datagram. The buffer stays valid, as it belongs to the packet, which is
    // still held.
    const SPendingDatagram datagram = *pEntry;
    m_pendingPool.GiveBack(pEntry);
    // Covers both the empty datagram (0) and the failed receive (-1).
    if (datagram.iLength < 1) {
        GiveBackPacket(datagram.pPacket);
        return;
    }
    char szSender[kSenderTextSize];
    int iSenderPort = 0;
    FormatSender(datagram.sender, datagram.iSenderLength, szSender, &iSenderPort);
    IPacketParser* pParser = nullptr;
    INetworkConnectionsProvider* pProvider = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pParser = m_pParser;
        pProvider = m_pProvider;
    }
    if (pParser != nullptr)
        pParser->ParsePacket(this, pProvider, szSender, iSenderPort, datagram.pBuffer, datagram.iLength,
                             datagram.pPacket);
    else
        GiveBackPacket(datagram.pPacket);
}

// Replaces the socket in one stretch under m_lock, so callers that take the lock see either the
// old socket or the outcome of the restart.
void CDatagramsListener::HandleError()
{
    CTraceScope scope("DL::HErr");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const SOCKET s = m_socket.load(std::memory_order_relaxed);
    if (s == INVALID_SOCKET)
        return;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Socket %d error", s);
    // Must be read before CloseListener sets the port to -1. A listener started with port 0 and
    // given 40001 asks for 40001 again; read afterwards, the port would come out as 0 and the
    // kernel would pick another.
    const int iPort = GetPort() > 0 ? GetPort() : 0;
    CloseListener();
    bool bOpened = OpenSocket(iPort);
    // CloseListener took the handler off the traffic listener, so the new socket is polled only
    // once it is added again.
    if (bOpened && m_pProvider != nullptr) {
        if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
            pTraffic->AddHandler(this);
    }
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Socket restart listening result: %s",
                          bOpened ? "Success" : "Failure");
    // Clears what a failure after publishing the socket leaves behind; after a failed bind there
    // is nothing left and the call returns at once.
    if (!bOpened)
        CloseListener();
}
