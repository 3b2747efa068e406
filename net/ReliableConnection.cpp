#include "net/ReliableConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/LogLevel.h"
#include "core/text/UTF8.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/SocketTrafficListener.h"
#include "net/SocketTrafficProvider.h"
#include "net/resolve/HostAddressResolution.h"

namespace {

constexpr int64_t kNameLookupTimeoutUs = 5000000;
constexpr int kSocketBufferSize = 262144;

std::string SocketErrorUTF8(int iError)
{
    const std::wstring text = GetWin32ErrorText(iError);
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

} // namespace

CReliableConnection::CReliableConnection()
{
    m_activity.Start();
    m_pSendQueue = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    m_pSendQueue->AddRef();
    m_pSendQueue->SetBufferSize(kReliableSendQueueSize);
}

CReliableConnection::~CReliableConnection()
{
    CloseSocket();
    if (m_pResolver != nullptr) {
        m_pResolver->Disconnect();
        m_pResolver->Release();
        m_pResolver = nullptr;
    }
    m_pSendQueue->Release();
}

void CReliableConnection::Disconnect()
{
    CTraceScope scope("RelCon::Dis");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_remoteHost.clear();
        m_remoteAddress.clear();
        m_localAddress.clear();
        m_iLocalPort = 0;
        m_iRemotePort = 0;
        m_iDirection = 0;
    }
    CloseSocket();
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_pOwner = nullptr;
        pResolver = m_pResolver;
        if (pResolver != nullptr)
            pResolver->AddRef();
    }
    if (pResolver != nullptr) {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

int CReliableConnection::GetCurrentWriteQueueLength()
{
    CTraceScope scope("RelCon::GCWQL");
    return m_pSendQueue->GetUsedSize();
}

int CReliableConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope scope("RelCon::Send");
    if (iLength < 1 || pData == nullptr)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    // Checked before the sum so that a huge length cannot overflow it.
    void* pBlock = iLength <= kReliableMaxSendLength
                       ? m_pSendQueue->AllocateBlock(iLength + kReliableBlockHeaderSize)
                       : nullptr;
    if (pBlock == nullptr) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "TCP Send: no place for block of size %d", iLength);
        return 0;
    }
    SBlockHeader header{};
    header.pContext = pData;
    header.iLength = iLength;
    header.llQueueTime = GetRawTime();
    header.pHandler = pHandler;
    uint8_t* pBytes = static_cast<uint8_t*>(pBlock);
    memcpy(pBytes, &header, sizeof(header));
    memcpy(pBytes + kReliableBlockHeaderSize, pData, static_cast<size_t>(iLength));
    m_pSendQueue->CommitWriteBlockAll(pBlock, iLength + kReliableBlockHeaderSize);
    if (m_bWritable.load() && !m_bSending.load()) {
        const int iSent = SendNextBlock();
        if (iSent == RELIABLE_SEND_DONE) {
            CompleteBlock();
        } else {
            // Now waiting for writable (the rest, or the failed block's
            // completion): a polling thread inside its wait has to learn that
            // at once, not at its next pass.
            lock.Unlock();
            NotifyWaitEventsChanged();
        }
    }
    return iLength;
}

SOCKET CReliableConnection::AcquireSocketForRead()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const SOCKET s = m_socket.load();
    if (s != INVALID_SOCKET)
        ++m_iReadsRunning;
    return s;
}

void CReliableConnection::ReleaseSocketForRead()
{
    SOCKET toClose = INVALID_SOCKET;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (--m_iReadsRunning == 0) {
            toClose = m_deferredClose;
            m_deferredClose = INVALID_SOCKET;
        }
    }
    if (toClose != INVALID_SOCKET)
        PlatformCloseSocket(toClose);
}

int CReliableConnection::Receive(void* pBuffer, int iMaxLength)
{
    CTraceScope scope("RelCon::Recv");
    if (iMaxLength < 1 || pBuffer == nullptr)
        return 0;
    m_bInputPending = false;
    const SOCKET s = AcquireSocketForRead();
    if (s == INVALID_SOCKET)
        return 0;
    long n;
    do {
        n = recv(s, pBuffer, static_cast<size_t>(iMaxLength), 0);
    } while (n < 0 && errno == EINTR);
    ReleaseSocketForRead();
    if (n == 0) {
        CloseSocket();
        return 0;
    }
    return n < 0 ? 0 : static_cast<int>(n);
}

int CReliableConnection::GetConnectionState()
{
    CTraceScope scope("RelCon::GCS");
    CHostAddressResolution* pTimedOut = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_iState.load() == CONNECTION_STATE_CONNECTING && m_socket.load() == INVALID_SOCKET &&
            m_pResolver != nullptr && m_pResolver->HasLookupRunFor(kNameLookupTimeoutUs)) {
            pTimedOut = m_pResolver;
            pTimedOut->AddRef();
            m_iState = CONNECTION_STATE_DISCONNECTED;
        }
    }
    if (pTimedOut != nullptr) {
        pTimedOut->Disconnect();
        pTimedOut->Release();
    }
    return m_iState.load();
}

int CReliableConnection::Reconnect()
{
    CTraceScope scope("RelCon::Rec");
    CloseSocket();
    std::string host;
    bool bAllow;
    int iPort;
    IConnectionProtocolManagement* pOwner;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_remoteHost.empty() || m_iRemotePort == 0 || m_iDirection != 1)
            return RECONNECT_IMPOSSIBLE;
        host = m_remoteHost;
        bAllow = m_bAllowNameResolution;
        iPort = m_iRemotePort;
        pOwner = m_pOwner;
    }
    return Connect(host.c_str(), bAllow, iPort, pOwner) ? RECONNECT_STARTED : RECONNECT_FAILED;
}

int CReliableConnection::GetReadQueueState()
{
    CTraceScope scope("RelCon::GRQS");
    switch (m_iState.load()) {
    case CONNECTION_STATE_DISCONNECTED:
        return READ_QUEUE_STATE_CLOSED;
    case CONNECTION_STATE_CONNECTED:
        return m_bInputPending.load() ? READ_QUEUE_STATE_WAITING : READ_QUEUE_STATE_EMPTY;
    default:
        return READ_QUEUE_STATE_NONE;
    }
}

int CReliableConnection::GetAvailableReadQueueSize()
{
    CTraceScope scope("RelCon::GARQS");
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    const SOCKET s = AcquireSocketForRead();
    if (s == INVALID_SOCKET)
        return 0;
    int iCount = 0;
    const int iResult = ioctl(s, FIONREAD, &iCount);
    const int iError = errno;
    ReleaseSocketForRead();
    std::string host;
    int iPort;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        host = m_remoteHost;
        iPort = m_iRemotePort;
    }
    if (iResult != 0) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Error in IOCTL FIONREAD of %s:%d - %d", host.c_str(),
                              iPort, iError);
        return 0;
    }
    if (iCount == 0 && m_bInputPending.load() && m_iInputEventCount.load() > 1)
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Empty read queue length after data can be read at %s:%d - connection will be closed",
                              host.c_str(), iPort);
    return iCount < 0 ? 0 : iCount;
}

int CReliableConnection::GetAvailableWriteQueueLength()
{
    CTraceScope scope("RelCon::GAWQL");
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    const int iFree = m_pSendQueue->GetFreeBlockSize();
    return iFree <= kReliableBlockHeaderSize ? 0 : iFree - kReliableBlockHeaderSize;
}

int CReliableConnection::GetMaxWriteQueueLength()
{
    CTraceScope scope("RelCon::GMWQL");
    return kReliableMaxSendLength;
}

int64_t CReliableConnection::GetOutputQueueDelayTime()
{
    CTraceScope scope("RelCon::GOQDT");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_inFlight.iLength < 1)
        return 0;
    const int64_t now = GetRawTime();
    return now > m_inFlight.llQueueTime ? now - m_inFlight.llQueueTime : 0;
}

const char* CReliableConnection::GetAddress()
{
    return m_localAddress.c_str();
}

int CReliableConnection::GetPort()
{
    return m_iLocalPort;
}

void CReliableConnection::SetAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_localAddress = szAddress != nullptr ? szAddress : "";
}

void CReliableConnection::SetInterfaceName(const wchar_t* wszName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_interfaceName = wszName != nullptr ? wszName : L"";
}

bool CReliableConnection::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                  IConnectionProtocolManagement* pOwner)
{
    CTraceScope scope("RelCon::Con");
    CloseSocket();
    const std::string host = szHost != nullptr ? szHost : "";
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_pOwner = pOwner;
        m_remoteHost = host;
        m_iState = CONNECTION_STATE_CONNECTING;
        m_remoteSocketAddress = sockaddr_in{};
        m_remoteSocketAddress.sin_family = AF_INET;
        m_bAllowNameResolution = bAllowNameResolution;
        m_iRemotePort = iPort;
        m_iDirection = 1;
        m_remoteSocketAddress.sin_port = htons(static_cast<uint16_t>(iPort));
        uint32_t dwAddress = 0;
        if (PlatformParseIPv4(host.c_str(), &dwAddress)) {
            m_remoteSocketAddress.sin_addr.s_addr = dwAddress;
            m_remoteAddress = host;
        } else if (!bAllowNameResolution) {
            m_iState = CONNECTION_STATE_DISCONNECTED;
            return false;
        } else {
            if (m_pResolver == nullptr) {
                m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
                m_pResolver->AddRef();
                m_pResolver->SetProvider(m_pProvider);
                m_pResolver->SetLocalAddressFilter(m_localAddress.c_str());
                m_pResolver->SetInterfaceNameFilter(m_interfaceName.c_str());
            }
            pResolver = m_pResolver;
            pResolver->AddRef();
        }
    }
    if (pResolver != nullptr) {
        // The answer may come on a polling thread, which takes the lock.
        uint32_t dwAddress = 0;
        const bool bKnown = pResolver->Resolve(host.c_str(), iPort, &dwAddress, this);
        if (!bKnown) {
            pResolver->Release();
            return true;
        }
        const std::string text = pResolver->GetAddressText();
        pResolver->Release();
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_remoteSocketAddress.sin_addr.s_addr = dwAddress;
        m_remoteAddress = text;
    }
    return ConnectToResolvedAddress();
}

bool CReliableConnection::IsIdleFor(int64_t iMicroseconds)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_activity.HasElapsed(iMicroseconds);
}

void CReliableConnection::OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress)
{
    CTraceScope scope("RelCon::HAR");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (pdwAddress != nullptr)
            m_remoteSocketAddress.sin_addr.s_addr = *pdwAddress;
        m_remoteAddress = szAddress != nullptr ? szAddress : "";
        if (m_iState.load() != CONNECTION_STATE_CONNECTING || m_socket.load() != INVALID_SOCKET)
            return;
    }
    ConnectToResolvedAddress();
}

void CReliableConnection::LogSocketFailure(const char* szWhat, int iError)
{
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", szWhat, iError,
                          GetWin32ErrorText(iError).c_str());
}

void CReliableConnection::ApplySocketOptions(SOCKET s)
{
    CTraceScope scope("RelCon::SSO");
    PlatformSetSocketOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    PlatformSetSocketOption(s, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize);
    PlatformSetSocketOption(s, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize);
    PlatformSetSocketOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

void CReliableConnection::SetNonBlocking(SOCKET s)
{
    const int iFlags = fcntl(s, F_GETFL, 0);
    if (iFlags < 0 || fcntl(s, F_SETFL, iFlags | O_NONBLOCK) != 0)
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Failed to set a non-blocking socket. Socket=%d Error=%d", s, errno);
}

void CReliableConnection::RegisterWithListener()
{
    if (m_pProvider == nullptr)
        return;
    if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
        pTraffic->AddHandler(this);
}

void CReliableConnection::NotifyWaitEventsChanged()
{
    if (m_pProvider == nullptr)
        return;
    if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
        pTraffic->UpdateWaitEvents(this);
}

void CReliableConnection::UnregisterFromListener()
{
    if (m_pProvider == nullptr)
        return;
    if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
        pTraffic->RemoveHandler(this);
}

bool CReliableConnection::ConnectToResolvedAddress()
{
    CTraceScope scope("RelCon::CTRA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const SOCKET s = PlatformCreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        m_iLastError = PlatformGetSocketError();
        LogSocketFailure("create a TCP client socket", m_iLastError);
        m_iState = CONNECTION_STATE_DISCONNECTED;
        return false;
    }
    m_socket = s;
    ApplySocketOptions(s);
    if (!m_localAddress.empty()) {
        uint32_t dwLocal = 0;
        if (!PlatformParseIPv4(m_localAddress.c_str(), &dwLocal) || !PlatformBindIPv4(s, dwLocal, 0)) {
            m_iLastError = PlatformGetSocketError();
            LogSocketFailure("bind a TCP client socket", m_iLastError);
            m_iState = CONNECTION_STATE_DISCONNECTED;
            return false;
        }
    }
    SetNonBlocking(s);
    int iResult;
    do {
        iResult = connect(s, reinterpret_cast<const sockaddr*>(&m_remoteSocketAddress), sizeof(m_remoteSocketAddress));
    } while (iResult != 0 && errno == EINTR);
    const int iError = iResult != 0 ? errno : 0;
    RegisterWithListener();
    if (iResult != 0) {
        if (iError == EINPROGRESS || iError == EWOULDBLOCK)
            return true;
        m_iLastError = iError;
        LogSocketFailure("connect a TCP client socket", iError);
        m_iState = CONNECTION_STATE_DISCONNECTED;
        return false;
    }
    lock.Unlock();
    HandleConnectionOpen();
    return true;
}

void CReliableConnection::HandleConnectionOpen()
{
    CTraceScope scope("RelCon::HCO");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_iState = CONNECTION_STATE_CONNECTED;
        FillLocalConnectionPoint();
    }
    NotifyWaitEventsChanged();
    RaiseEvent(CONNECTION_EVENT_CONNECTED);
}

void CReliableConnection::FillLocalConnectionPoint()
{
    CTraceScope scope("RelCon::FLCP");
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    const bool bKnown = getsockname(m_socket.load(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                        bound.sin_family == AF_INET;
    if (m_localAddress.empty()) {
        if (bKnown) {
            char text[16];
            PlatformFormatIPv4(bound.sin_addr.s_addr, text);
            m_localAddress = text;
        } else {
            m_localAddress = "unknown";
        }
    }
    if (bKnown)
        m_iLocalPort = ntohs(bound.sin_port);
}

void CReliableConnection::RaiseEvent(int iEvent)
{
    IConnectionProtocolManagement* pOwner;
    std::string remoteHost, remoteAddress, localAddress;
    int iRemotePort, iLocalPort;
    bool bIncoming;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOwner = m_pOwner;
        if (pOwner == nullptr)
            return;
        remoteHost = m_remoteHost;
        remoteAddress = m_remoteAddress;
        localAddress = m_localAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort;
        bIncoming = m_iDirection == 2;
    }
    pOwner->ManageConnectionProtocol(bIncoming, remoteHost.c_str(), remoteAddress.c_str(), iRemotePort,
                                     localAddress.c_str(), iLocalPort, this, iEvent, m_pProvider);
}

int CReliableConnection::SendNextBlock()
{
    CTraceScope scope("RelCon::SNP");
    // A block that went out in part goes on from where it stopped.
    if (m_inFlight.iLength < 1) {
        int iSize = 0;
        void* pBlock = m_pSendQueue->PeekBlockToRead(&iSize);
        if (pBlock == nullptr || iSize < kReliableBlockHeaderSize)
            return RELIABLE_SEND_NOTHING;
        memcpy(&m_inFlight, pBlock, sizeof(m_inFlight));
        m_pBlock = static_cast<uint8_t*>(pBlock);
    } else if (m_inFlight.iResult != 0 || m_inFlight.iBytesSent >= m_inFlight.iLength) {
        return RELIABLE_SEND_DONE;
    }
    m_bSending = true;
    const uint8_t* pPayload = m_pBlock + kReliableBlockHeaderSize + m_inFlight.iBytesSent;
    const size_t remaining = static_cast<size_t>(m_inFlight.iLength - m_inFlight.iBytesSent);
    long n;
    do {
        n = send(m_socket.load(), pPayload, remaining, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        m_inFlight.iBytesSent += static_cast<int>(n);
        if (m_inFlight.iBytesSent >= m_inFlight.iLength) {
            m_bSending = false;
            return RELIABLE_SEND_DONE;
        }
        // The rest goes at the next writable report. The socket stays
        // marked writable until it takes less than it was given, so the next
        // block need not wait for a poll pass.
        m_bWritable = false;
        ++m_llShortSends;
        return RELIABLE_SEND_UNDER_WAY;
    }
    const int iError = errno;
    if (iError == EAGAIN || iError == EWOULDBLOCK) {
        // Nothing went out: the block and its offset stay.
        m_bWritable = false;
        ++m_llWouldBlocks;
        return RELIABLE_SEND_UNDER_WAY;
    }
    m_bWritable = false;
    m_inFlight.iResult = iError;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "TCP send socket error %d: %S", iError,
                          GetWin32ErrorText(iError).c_str());
    m_bSending = false;
    m_inFlight.iBytesSent = 0;
    return RELIABLE_SEND_ERROR;
}

bool CReliableConnection::CompleteBlock()
{
    CTraceScope scope("RelCon::ACP");
    if (m_inFlight.iLength < 1)
        return false;
    const SBlockHeader done = m_inFlight;
    m_pSendQueue->ReleaseReadBlock(m_pBlock, done.iLength + kReliableBlockHeaderSize);
    m_inFlight = SBlockHeader{};
    m_pBlock = nullptr;
    if (done.pHandler != nullptr) {
        m_lock.Unlock();
        done.pHandler->OnTransported(done.pContext, done.iBytesSent, done.iResult);
        m_lock.Lock(kInfiniteWait);
    }
    return true;
}

int CReliableConnection::GetWaitEvents()
{
    const int iState = m_iState.load();
    if (iState == CONNECTION_STATE_CONNECTING && m_socket.load() != INVALID_SOCKET)
        return SOCKET_WAIT_OUTPUT;
    if (iState != CONNECTION_STATE_CONNECTED)
        return SOCKET_WAIT_NONE;
    if (!m_bWritable.load())
        return SOCKET_WAIT_BOTH;
    return m_pSendQueue->GetUsedSize() > 0 ? SOCKET_WAIT_BOTH : SOCKET_WAIT_INPUT;
}

SOCKET CReliableConnection::GetSocket()
{
    return m_socket.load();
}

void* CReliableConnection::HandleInput()
{
    CTraceScope scope("RelCon::HIn");
    ++m_iInputEventCount;
    m_bInputPending = true;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_activity.Start();
    }
    const int n = GetAvailableReadQueueSize();
    int iEvent = CONNECTION_EVENT_READABLE;
    if (n == 0) {
        CloseSocket();
        iEvent = CONNECTION_EVENT_CLOSED;
    }
    RaiseEvent(iEvent);
    return nullptr;
}

void CReliableConnection::ProcessInput(void*) {}

void CReliableConnection::HandleOutput()
{
    CTraceScope scope("RelCon::HOut");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bWritable = true;
    m_activity.Start();
    if (m_iState.load() == CONNECTION_STATE_CONNECTING) {
        // A refused connect reports writable as well as failed: only a
        // socket without a pending error has connected.
        const SOCKET s = m_socket.load();
        const int iPending = s != INVALID_SOCKET ? PlatformTakePendingSocketError(s) : -1;
        lock.Unlock();
        if (s == INVALID_SOCKET)
            return;
        if (iPending != 0) {
            ReportSocketError(iPending < 0 ? PlatformGetSocketError() : iPending, iPending < 0);
            return;
        }
        HandleConnectionOpen();
        return;
    }
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return;
    m_bSending = false;
    for (;;) {
        if (m_inFlight.iLength > 0 && m_inFlight.iResult == 0 && m_inFlight.iBytesSent < m_inFlight.iLength) {
            if (SendNextBlock() != RELIABLE_SEND_DONE)
                break;
        }
        CompleteBlock();
        if (m_pSendQueue->GetUsedSize() == 0) {
            lock.Unlock();
            RaiseEvent(CONNECTION_EVENT_WRITABLE);
            lock.Relock(kInfiniteWait);
            if (m_bSending.load() || m_pSendQueue->GetUsedSize() == 0)
                break;
        }
        if (m_iState.load() != CONNECTION_STATE_CONNECTED || SendNextBlock() != RELIABLE_SEND_DONE)
            break;
    }
}

void CReliableConnection::HandleError()
{
    CTraceScope scope("RelCon::HErr");
    const SOCKET s = m_socket.load();
    if (s == INVALID_SOCKET)
        return;
    const int iError = PlatformTakePendingSocketError(s);
    if (iError < 0)
        ReportSocketError(PlatformGetSocketError(), true);
    else
        ReportSocketError(iError, false);
}

void CReliableConnection::ReportSocketError(int iError, bool bQueryFailed)
{
    std::string remoteHost, localAddress;
    int iRemotePort, iLocalPort;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_socket.load() == INVALID_SOCKET)
            return;
        if (m_iLocalPort == 0 || m_localAddress.empty())
            FillLocalConnectionPoint();
        remoteHost = m_remoteHost;
        localAddress = m_localAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort;
    }
    const std::string text = SocketErrorUTF8(iError);
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR,
                          bQueryFailed ? "Error %d [%s] when requesting the error in connection with %s:%d using %s:%d"
                                       : "Error %d [%s] in connection with %s:%d using %s:%d",
                          iError, text.c_str(), remoteHost.c_str(), iRemotePort, localAddress.c_str(), iLocalPort);
    CloseSocket();
    RaiseEvent(CONNECTION_EVENT_CLOSED);
}

void CReliableConnection::CloseSocket()
{
    CTraceScope scope("RelCon::SClSo");
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const SOCKET s = m_socket.load();
        if (s == INVALID_SOCKET)
            return;
        UnregisterFromListener();
        pResolver = m_pResolver;
        m_pResolver = nullptr;
        m_socket = INVALID_SOCKET;
        // A short graceful end first; a read still running on another thread
        // keeps the number until it is done.
        shutdown(s, SHUT_WR);
        if (m_iReadsRunning > 0) {
            shutdown(s, SHUT_RD);
            if (m_deferredClose != INVALID_SOCKET)
                PlatformCloseSocket(m_deferredClose);
            m_deferredClose = s;
        } else {
            PlatformCloseSocket(s);
        }
        m_iState = CONNECTION_STATE_DISCONNECTED;
        m_bInputPending = false;
        m_bWritable = false;
        m_bSending = false;
        m_iInputEventCount = 0;
        if (m_inFlight.iLength > 0) {
            m_inFlight.iResult = TRANSPORT_RESULT_DROPPED;
            CompleteBlock();
        }
        for (;;) {
            int iSize = 0;
            void* pBlock = m_pSendQueue->PeekBlockToRead(&iSize);
            if (pBlock == nullptr || iSize < kReliableBlockHeaderSize)
                break;
            memcpy(&m_inFlight, pBlock, sizeof(m_inFlight));
            m_pBlock = static_cast<uint8_t*>(pBlock);
            m_inFlight.iBytesSent = 0;
            m_inFlight.iResult = TRANSPORT_RESULT_DROPPED;
            CompleteBlock();
        }
        m_pSendQueue->Reset();
    }
    if (pResolver != nullptr) {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

void CReliableConnection::Attach(SOCKET s, const char* szPeerAddress, int iPeerPort, bool bIncoming,
                                 IConnectionProtocolManagement* pOwner)
{
    CTraceScope scope("RelCon::Att");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_socket = s;
        m_remoteHost = szPeerAddress != nullptr ? szPeerAddress : "";
        m_remoteAddress = m_remoteHost;
        m_iRemotePort = iPeerPort;
        m_pOwner = pOwner;
        m_iDirection = bIncoming ? 2 : 1;
        ApplySocketOptions(s);
        SetNonBlocking(s);
        RegisterWithListener();
    }
    HandleConnectionOpen();
}
