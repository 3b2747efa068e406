/*
 * Sets up and tears down one link and gives other threads guarded access to its state. Texts,
 * small records and most counted pointers sit under m_csFields; the connection, its secure layers
 * and the packet stream sit under m_csConnection; the datagram sender has a lock of its own.
 * Getters that fill a holder take a counted reference under the lock, so the caller can use the
 * object after the lock is left, even if the link drops it meanwhile. Time-outs, the settling of
 * partial input, address records and traffic counts are kept here as well, for the poll, the
 * readers and the relay core.
 */
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/HasPreferredConnectionContext.h"

#include <utility>

#include "core/IScheduler.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/TraceScope.h"
#include "messaging/ConnectionProbe.h"
#include "messaging/ConnectionTokens.h"
#include "messaging/IFileUploadAgent.h"
#include "messaging/GuestSendBuffer.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/IMonitorChannel.h"
#include "messaging/TextOrEmpty.h"
#include "net/InternetConnection.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsSender.h"
#include "net/interfaces/INetworkInterfaces.h"
#include "net/packets/BiPacketStream.h"
#include "net/resolve/HostAddressResolution.h"
#include "records/messages/MonitorIdentification.h"
#include "security/securesession/SecureInternetConnection.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Clears the member before it calls Release, so code that runs inside Release finds null there and
// not a pointer that is about to die. A null member is left alone, which lets the destructor go
// through members that were never set.
template <class T>
void ReleaseHeld(T*& pHeld)
{
    if (pHeld != nullptr)
        std::exchange(pHeld, nullptr)->Release();
}

// The level of a link without a logger: nothing is at or above it.
constexpr int kNoLogging = 1000;

}  // namespace

// Each task binds a run method and an abort method. The two send tasks have aborts of their own,
// while the other three share AbortReleasingOnly because dropping them calls for no further
// action. The connection token is const: it is taken here once and given back at the end of the
// destructor, so it stays the link's own for its whole life.
CMessagingConnectionContext::CMessagingConnectionContext()
    : m_taskSendMessageQueuePacket(this, &CMessagingConnectionContext::RunSendMessageQueuePacket,
                                   &CMessagingConnectionContext::AbortSendMessageQueuePacket),
      m_taskSendBinaryPacket(this, &CMessagingConnectionContext::RunSendBinaryPacket,
                             &CMessagingConnectionContext::AbortSendBinaryPacket),
      m_taskSendAck(this, &CMessagingConnectionContext::RunSendAck, &CMessagingConnectionContext::AbortReleasingOnly),
      m_taskStartConversation(this, &CMessagingConnectionContext::RunStartConversation,
                              &CMessagingConnectionContext::AbortReleasingOnly),
      m_taskResendCounter(this, &CMessagingConnectionContext::RunResendCheck,
                          &CMessagingConnectionContext::AbortReleasingOnly),
      m_iConnectionToken(TakeConnectionToken())
{
}

// Takes no lock, since nobody may use the link once it is being destroyed. The provider and the
// external sink are not released here, because only members marked as counted hold a reference.
CMessagingConnectionContext::~CMessagingConnectionContext()
{
    ReleaseHeld(m_pStatusListener);
    ReleaseHeld(m_pSendingContextProvider);
    // The sender is told to disconnect before the reference goes: others may still hold it, so
    // releasing alone would not end its work for this link. The resolver below is handled the same
    // way.
    if (m_pDatagramSender != nullptr) {
        m_pDatagramSender->Disconnect();
        ReleaseHeld(m_pDatagramSender);
    }
    m_pMonitorIdentification.reset();
    // Both readers are destroyed before the secure layers and the connection are released, so that
    // no reader outlives the layers of the link.
    m_pReader.reset();
    m_pSecureWrapperReader.reset();
    ReleaseHeld(m_pmpmProtocol);
    ReleaseHeld(m_pSecureWrapper);
    ReleaseHeld(m_pTlsSession);
    ReleaseHeld(m_pGuestSendBuffer);
    ReleaseHeld(m_pMonitorChannel);
    ReleaseHeld(m_pHttpCurrentObject);
    ReleaseHeld(m_pConnection);
    ReleaseHeld(m_pPacketStream);
    if (m_pResolver != nullptr) {
        m_pResolver->Disconnect();
        ReleaseHeld(m_pResolver);
    }
    ReleaseHeld(m_pScheduler);
    ReleaseHeld(m_pLogger);
    // Comes last, so the token cannot be handed to a new link while this one still holds any of
    // its layers.
    GiveBackConnectionToken(m_iConnectionToken);
}

// Outside users get a lock of their own, so holding it does not by itself block code that works
// under the main, connection or fields lock.
bool CMessagingConnectionContext::Lock(uint32_t dwMilliseconds)
{
    return m_csLockable.Lock(dwMilliseconds);
}

bool CMessagingConnectionContext::Unlock()
{
    return m_csLockable.Unlock();
}

INetworkConnectionsProvider* CMessagingConnectionContext::GetConnectionsProvider()
{
    return ReadField(m_pConnectionsProvider);
}

// With a connection the answer is that connection's own queue, even when it is 0; the count of
// queued packet bytes serves only links without one. The connection lock is held during the call,
// so SetConnection cannot swap the connection meanwhile.
int CMessagingConnectionContext::GetCurrentWriteQueueLength()
{
    CTraceScope trace("MCC::GCWQL");
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (m_pConnection != nullptr)
        return m_pConnection->GetCurrentWriteQueueLength();
    return m_iQueuedPacketBytes.load();
}

// The returned pointer is the one in the holder and is good only as long as the holder keeps its
// reference. Callers must test for null, which is what a link without a relay core gives.
IMessagingProtocolManagement* CMessagingConnectionContext::GetRelay(CStickyPtr<IMessagingProtocolManagement>& holder)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    holder.Assign(m_pmpmProtocol);
    return m_pmpmProtocol;
}

IScheduler* CMessagingConnectionContext::GetScheduler(CStickyPtr<IScheduler>& holder)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    holder.Assign(m_pScheduler);
    return m_pScheduler;
}

IXMLLogger* CMessagingConnectionContext::GetLogger(CStickyPtr<IXMLLogger>& holder)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    holder.Assign(m_pLogger);
    return m_pLogger;
}

// The relay pointer doubles as the marker, so a link that has not been started yet reads as
// released too.
bool CMessagingConnectionContext::IsReleased()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_pmpmProtocol == nullptr;
}

int CMessagingConnectionContext::GetLogLevel()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_pLogger != nullptr ? m_pLogger->GetLogLevel() : kNoLogging;
}

void CMessagingConnectionContext::LogWithRemoteAddress(int iLevel, const wchar_t* wszText)
{
    CXMLLogMessage message(wszText);
    LogMessageWithRemoteAddress(iLevel, message);
}

// Copies the logger and the address under one lock and logs after leaving it, so slow log output
// does not hold up other users of the fields.
void CMessagingConnectionContext::LogMessageWithRemoteAddress(int iLevel, CXMLLogMessage& message)
{
    CStickyPtr<IXMLLogger> logger;
    std::string remote;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        logger.Assign(m_pLogger);
        // The first text that is not empty wins: TCP address, TCP name, UDP address, UDP name. A
        // link that knows only a UDP host name is thus still logged with that name.
        remote = !m_strTcpRemoteAddress.empty() ? m_strTcpRemoteAddress
                 : !m_strTcpRemoteName.empty() ? m_strTcpRemoteName
                 : !m_strUdpRemoteAddress.empty() ? m_strUdpRemoteAddress
                                                   : m_strUdpRemoteName;
    }
    // The logger's level is a lower bound: a logger at level 3 takes messages of level 3 and above
    // and drops level 2.
    if (!logger || logger->GetLogLevel() > iLevel)
        return;
    message.AddStringParameter(L"Remote Address", remote);
    message.Log(logger.Get(), iLevel);
}

void CMessagingConnectionContext::LogConnectionEvent(const wchar_t* wszText)
{
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    // Tested before the message is built, so a link whose logger would drop the warning spends
    // nothing on collecting addresses.
    if (!logger || logger->GetLogLevel() > LOG_LEVEL_WARNING)
        return;
    CXMLLogMessage message(wszText);
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        const std::string& remote = !m_strTcpRemoteAddress.empty() ? m_strTcpRemoteAddress : m_strUdpRemoteAddress;
        message.AddStringParameter(L"Remote Address", remote);
        if (!m_wszLocalInterface.empty())
            message.AddWideStringParameter(L"Interface", m_wszLocalInterface);
        if (!m_strLocalAddress.empty())
            message.AddStringParameter(L"Local Address", m_strLocalAddress);
        // A TCP port of 0 means none is known, and the UDP port is shown in its place.
        message.AddIntParameter(L"Local Port", m_iLocalTcpPort != 0 ? m_iLocalTcpPort.load() : m_iLocalUdpPort.load());
        message.AddIntParameter(L"Port", m_iTcpRemotePort.load());
    }
    message.Log(logger.Get(), LOG_LEVEL_WARNING);
}

// Derives the three lower thresholds from the disconnection time; the caller must hold m_csFields.
// 60 seconds give 45, 18 and 36 on an outgoing link, the defaults of SConnectionTimeouts, and 45,
// 21 and 30 on an accepted one, so two ends with the same time reach their keep-alives at
// different polls. Fractions are cut: 50 seconds give a near-disconnection time of 37, not 37.5.
void CMessagingConnectionContext::ApplyTimeouts(int32_t iSeconds, bool bAccepted)
{
    // Products in floating point, truncated.
    const double dSeconds = iSeconds;
    m_Timeouts.iDisconnection = iSeconds;
    m_Timeouts.iNearDisconnection = static_cast<int32_t>(0.75 * dSeconds);
    m_Timeouts.iFirstKeepAlive = static_cast<int32_t>((bAccepted ? 0.35 : 0.3) * dSeconds);
    m_Timeouts.iSecondKeepAlive = static_cast<int32_t>((bAccepted ? 0.5 : 0.6) * dSeconds);
}

// Sets the time as given, up or down and without a bound, unlike SetDisconnectionTime, which only
// raises it and caps it.
void CMessagingConnectionContext::SetConnectionTimeout(int32_t iSeconds, bool bAccepted)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    ApplyTimeouts(iSeconds, bAccepted);
}

// The limits are replaced as a whole under the lock, so a reader that takes the same lock never
// sees a mix of old and new values.
void CMessagingConnectionContext::SetSlowSenderLimits(const SSlowSenderLimits& limits)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_slowLimits = limits;
}

// Belongs to the reading thread, as the share has no lock. A refused growth leaves the old holding
// in place, so the logged "Held" does not include the bytes just asked for. After false the
// collected input is gone and the connection is being closed, so the caller must stop reading and
// must not touch the buffers' former contents.
bool CMessagingConnectionContext::HoldPartialInput(int64_t llBytes)
{
    if (m_partialInput.Hold(llBytes))
        return true;
    const CPartialInputBudget& budget = CPartialInputBudget::Process();
    CXMLLogMessage message(L"Partial input over the budget -> connection closed");
    message.AddInt64Parameter(L"Size", llBytes);
    message.AddInt64Parameter(L"Held", budget.GetHeld());
    message.AddInt64Parameter(L"Budget", budget.GetLimit());
    LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    // Memory is freed first and the holding is given back after it, the order
    // CPartialInputBudget::Shrink relies on when it returns free pages to the system.
    buffer.frameBody.Free();
    // Swapping with an empty temporary gives the block up, whereas clear() would keep the capacity
    // allocated.
    std::string().swap(buffer.dispatchedText);
    std::vector<uint8_t>().swap(m_WebSocketPayload);
    m_partialInput.Hold(0);
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Disconnect();
    return false;
}

// Call it only when a message has been fully handled, since large buffers lose their contents
// here. A block of exactly 65536 bytes stays and one of 65537 goes. A frame body of 200000 bytes
// is therefore freed and counts 0, while a text with a capacity of 1000 is kept for the next
// message and counts 1000.
void CMessagingConnectionContext::SettlePartialInput()
{
    constexpr int64_t kKept = CPartialInputBudget::kSmallHolding;
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    if (buffer.frameBody.GetSize() > kKept)
        buffer.frameBody.Free();
    if (buffer.messageData.GetSize() > kKept)
        buffer.messageData.Free();
    if (static_cast<int64_t>(buffer.dispatchedText.capacity()) > kKept)
        std::string().swap(buffer.dispatchedText);
    if (static_cast<int64_t>(m_WebSocketPayload.capacity()) > kKept)
        std::vector<uint8_t>().swap(m_WebSocketPayload);
    // Counts capacity and not length, because capacity is what the heap still holds. messageData
    // is trimmed above but is not part of the sum.
    m_partialInput.Hold(buffer.frameBody.GetSize() + static_cast<int64_t>(buffer.dispatchedText.capacity()) +
                        static_cast<int64_t>(m_WebSocketPayload.capacity()));
}

// Only ever lengthens the time. From 60 seconds, a request for 30 changes nothing and one for 7200
// sets 3600; a repeat of 7200 then stops at the comparison, because the cap is applied before it,
// and no second log entry is made.
void CMessagingConnectionContext::SetDisconnectionTime(int32_t iSeconds)
{
    constexpr int32_t kMaxDisconnectionTime = 3600;
    if (iSeconds > kMaxDisconnectionTime)
        iSeconds = kMaxDisconnectionTime;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        if (iSeconds <= m_Timeouts.iDisconnection)
            return;
        ApplyTimeouts(iSeconds, m_bAccepted);
    }
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    if (!logger || logger->GetLogLevel() > LOG_LEVEL_STATUS)
        return;
    // Built after the fields lock is left, as the address getters used below take that lock
    // themselves.
    CXMLLogMessage message(L"Disconnection time change");
    message.AddIntParameter(L"Disconnection time", iSeconds);
    message.AddStringParameter(L"Remote Address", GetTcpRemoteAddress().empty() ? GetUdpRemoteAddress()
                                                                                 : GetTcpRemoteAddress());
    message.Log(logger.Get(), LOG_LEVEL_STATUS);
}

SConnectionTimeouts CMessagingConnectionContext::GetTimeouts()
{
    return ReadField(m_Timeouts);
}

IInternetConnection* CMessagingConnectionContext::GetConnection(CStickyPtr<IInternetConnection>& holder)
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    holder.Assign(m_pConnection);
    return m_pConnection;
}

IPacketsSender* CMessagingConnectionContext::GetDatagramSender(CStickyPtr<IPacketsSender>& holder)
{
    CMutualExclusionLock lock(m_csDatagramSender, kInfiniteWait);
    holder.Assign(m_pDatagramSender);
    return m_pDatagramSender;
}

// Once a secure layer is in place m_pConnection is that layer, while an event may still name the
// connection beneath it, so both are compared. The pointers to what lies beneath are compared and
// never followed. They count only while their layer exists, since the address of a connection long
// gone may be in use again by another one.
bool CMessagingConnectionContext::IsConnectedTo(IInternetConnection* pConnection)
{
    if (pConnection == nullptr)
        return false;
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (pConnection == m_pConnection)
        return true;
    if (m_pSecureWrapper != nullptr && m_pLinkUnderSecureWrapper == pConnection)
        return true;
    return m_pTlsSession != nullptr && m_pLinkUnderTls == pConnection;
}

void CMessagingConnectionContext::SetListenerKind(int32_t iKind)
{
    int32_t iCurrent = m_iListenerKind.load();
    // A second, different kind means the link came by both: any.
    const int32_t iNew = (iCurrent != ListenerKindAny && iKind != ListenerKindAny && iKind != iCurrent)
                             ? ListenerKindAny
                             : iKind;
    m_iListenerKind = iNew;
    // Looks at the kind just passed and not at the merged one, so a link that now counts as "any"
    // still takes the server role when TCP was reported.
    if (iKind == ListenerKindTcp)
        m_crRole = ConnectionRoleServer;
}

// Null clears the address and leaves the UDP port as it was. SetLocalAddressAndPort does the
// reverse: null keeps the known address, and the TCP port is stored either way.
void CMessagingConnectionContext::SetLocalAddressAndUdpPort(const char* szAddress, int iPort)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_strLocalAddress = TextOrEmpty(szAddress);
    if (szAddress != nullptr)
        m_iLocalUdpPort = iPort;
}

void CMessagingConnectionContext::SetLocalAddressAndPort(const char* szAddress, int iPort)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    if (szAddress != nullptr)
        m_strLocalAddress = szAddress;
    m_iLocalTcpPort = iPort;
}

void CMessagingConnectionContext::SetLocalAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_strLocalAddress = TextOrEmpty(szAddress);
}

// Stores the name and looks up the interface's type by exact comparison; the first match wins.
// Without a provider, an interface list or a match, the type keeps its former value, which is -1
// as long as none was found. Null clears the name and skips the lookup.
void CMessagingConnectionContext::SetNetworkInterfaceName(const wchar_t* wszName)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_wszLocalInterface = wszName != nullptr ? wszName : L"";
    if (wszName == nullptr || m_pConnectionsProvider == nullptr)
        return;
    INetworkInterfaces* pInterfaces = m_pConnectionsProvider->GetNetworkInterfaces();
    if (pInterfaces == nullptr)
        return;
    for (int i = 0; i < pInterfaces->GetCount(); ++i) {
        const wchar_t* wszCandidate = pInterfaces->GetName(i);
        if (wszCandidate != nullptr && m_wszLocalInterface == wszCandidate) {
            m_iInterfaceType = pInterfaces->GetType(i);
            return;
        }
    }
}

std::wstring CMessagingConnectionContext::GetNetworkInterfaceName()
{
    return ReadField(m_wszLocalInterface);
}

// Null and empty texts are ignored, so a description once learnt is not wiped by a caller that has
// none.
void CMessagingConnectionContext::SetPeerDescription(const wchar_t* wszName)
{
    if (wszName == nullptr || *wszName == L'\0')
        return;
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_wszPeerDescription = wszName;
}

// With bOnlyIfSameAsTcp a differing address is refused before anything is changed. Otherwise the
// text serves as both name and address. The result tells whether there is a port to send to: with
// port 0 the address is still stored, yet false comes back, so false alone does not mean that
// nothing changed.
bool CMessagingConnectionContext::SetUdpRemoteAddress(const char* szAddress, int iPort, bool bOnlyIfSameAsTcp)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    if (bOnlyIfSameAsTcp && TextOrEmpty(szAddress) != m_strTcpRemoteAddress)
        return false;
    m_strUdpRemoteName = TextOrEmpty(szAddress);
    m_strUdpRemoteAddress = TextOrEmpty(szAddress);
    m_iUdpRemotePort = iPort;
    CConnectionsSet::NoteUdpPortChange();
    return iPort != 0;
}

// Copies only the name and the address; the UDP port keeps its value and has to come from
// elsewhere.
void CMessagingConnectionContext::CopyTcpRemoteToUdp()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_strUdpRemoteName = m_strTcpRemoteName;
    m_strUdpRemoteAddress = m_strTcpRemoteAddress;
}

// Keeps a copy, so the caller's record may go afterwards. GetMonitorIdentification copies out in
// the same way, and so no pointer to the stored record leaves the lock.
void CMessagingConnectionContext::SetMonitorIdentification(const CMonitorIdentification* pIdentification)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    if (pIdentification != nullptr)
        m_pMonitorIdentification = std::make_unique<CMonitorIdentification>(*pIdentification);
    else
        m_pMonitorIdentification.reset();
}

bool CMessagingConnectionContext::HasPacketStream()
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    return m_pPacketStream != nullptr;
}

// The stream is asked after the connection lock is left, kept alive by the holder. Without a
// stream, or on the side that is not the server, the answer is false.
bool CMessagingConnectionContext::IsWaitingForPacketStreamPeer()
{
    CStickyPtr<CBiPacketStream> stream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        stream.Assign(m_pPacketStream);
    }
    return stream && stream->IsServer() && !stream->HasPeerSpoken();
}

bool CMessagingConnectionContext::GetMonitorIdentification(CMonitorIdentification& identification)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    if (m_pMonitorIdentification == nullptr)
        return false;
    identification = *m_pMonitorIdentification;
    return true;
}

// This setter and the others built on ReplaceStickyUnderLock change a counted member under the
// fields lock. Whatever is still set at the end is released by the destructor.
void CMessagingConnectionContext::SetStatusListener(IConnectionProbe* pListener)
{
    ReplaceStickyUnderLock(m_csFields, m_pStatusListener, pListener);
}

void CMessagingConnectionContext::SetGuestSendBuffer(IGuestSendBuffer* pBuffer)
{
    ReplaceStickyUnderLock(m_csFields, m_pGuestSendBuffer, pBuffer);
}

bool CMessagingConnectionContext::HasGuestSendBuffer()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_pGuestSendBuffer != nullptr;
}

bool CMessagingConnectionContext::SendMessageOrToGuest(const void* pData, int iLength)
{
    CTraceScope trace("MCC::STGB");
    // The copied reference keeps the buffer alive if another thread detaches it during the send.
    // The send runs without the fields lock, which the log call on the failure path needs to take.
    CStickyHolder<IGuestSendBuffer> buffer(CopyStickyUnderLock(m_csFields, m_pGuestSendBuffer));
    if (!buffer)
        return SendMessage(pData, iLength, nullptr);
    if (buffer->SendWholeBlock(pData, iLength))
        return true;
    // A reply cut short or sent inside a media block would break the
    // peer's framing for good: the link goes instead.
    LogWithRemoteAddress(LOG_LEVEL_WARNING, L"No room for a reply in the guest send buffer");
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Disconnect();
    return false;
}

void CMessagingConnectionContext::SetMonitorChannel(IMonitorChannel* pChannel)
{
    ReplaceStickyUnderLock(m_csFields, m_pMonitorChannel, pChannel);
}

IMonitorChannel* CMessagingConnectionContext::GetMonitorChannel(CStickyPtr<IMonitorChannel>& holder)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    holder.Assign(m_pMonitorChannel);
    return m_pMonitorChannel;
}

void CMessagingConnectionContext::SetSendingContextProvider(IHasPreferredConnectionContext* pProvider)
{
    // Set before the provider and never cleared: false means none ever was.
    if (pProvider != nullptr)
        m_bHadSendingProvider.store(true);
    ReplaceStickyUnderLock(m_csFields, m_pSendingContextProvider, pProvider);
}

// The flag only says that a provider may be there: after it has been set back to null, the locked
// read still returns null. On the early return the holder is left as it was passed in, so callers
// must go by the returned pointer.
IHasPreferredConnectionContext* CMessagingConnectionContext::GetSendingContextProvider(
    CStickyPtr<IHasPreferredConnectionContext>& holder)
{
    // Most links have none; they are asked for it once per relayed packet.
    if (!m_bHadSendingProvider.load())
        return nullptr;
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    holder.Assign(m_pSendingContextProvider);
    return m_pSendingContextProvider;
}

void CMessagingConnectionContext::SetHttpUploadAgent(IFileUploadAgent* pAgent)
{
    ReplaceStickyUnderLock(m_csFields, m_pHttpCurrentObject, pAgent);
}

void CMessagingConnectionContext::SetPeerRecordings(const CRecordingsList& recordings)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_PeerRecordings = recordings;
}

// A full map still accepts an address it already holds and updates its port: with 64 entries a
// 65th address is refused, but a new port for a known one is stored.
bool CMessagingConnectionContext::AddPeerAddress(const std::wstring& address, int iPort)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    // A peer names a bounded number of its own addresses.
    if (m_mapPeerAddresses.size() >= kMaxPeerAddresses && m_mapPeerAddresses.count(address) == 0)
        return false;
    m_mapPeerAddresses[address] = iPort;
    return true;
}

std::map<std::wstring, int> CMessagingConnectionContext::GetPeerAddresses()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_mapPeerAddresses;
}

// Without a relay core access is denied, so a released link loses it at once. The relay core is
// asked outside the fields lock, with this link as the one that wants access.
bool CMessagingConnectionContext::HasDeviceAccess(int32_t iDeviceID, AccessLevel level)
{
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    return relay->IsDeviceAccessAllowed(iDeviceID, this, level);
}

int CMessagingConnectionContext::GetDeviceAccessLevel(int32_t iDeviceID)
{
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return AccessLevelUndefined;
    return relay->GetDeviceAccessLevelForContext(iDeviceID, this);
}

// An accepted link goes by the flag it copied at its creation, whereas an outgoing link asks the
// relay core each time and so follows a change of the switch at once. An outgoing link without a
// relay core accepts none.
bool CMessagingConnectionContext::AcceptsMonitorMessages()
{
    if (m_bAccepted)
        return !m_bMonitorMessagesOff;
    CStickyPtr<IMessagingProtocolManagement> relay;
    return GetRelay(relay) != nullptr && relay->GetOutgoingMonitorMessagesSwitch();
}

// The format is tested first, without a lock, so a search over many links locks only the push
// links. Null reads as empty and therefore matches a stored text that is empty.
bool CMessagingConnectionContext::IsPushLinkFor(const char* szApplication, const char* szDevice)
{
    if (m_cfConnectionFormat.load() != ConnectionFormatFcm)
        return false;
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_strPushApplication == TextOrEmpty(szApplication) && m_strPushDevice == TextOrEmpty(szDevice);
}

// The sink is compared by identity only and no reference to it is taken.
bool CMessagingConnectionContext::IsExternalLinkFor(IExternalMessagingSink* pSink)
{
    if (m_cfConnectionFormat.load() != ConnectionFormatExternalMessaging)
        return false;
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_pExternalSender == pSink;
}

// An unknown format counts as a messaging link, so a link whose peer has not yet shown what it
// speaks is included.
bool CMessagingConnectionContext::IsMessagingLink()
{
    const EConnectionFormat format = m_cfConnectionFormat.load();
    return format == ConnectionFormatUnknown || format == ConnectionFormatXml || format == ConnectionFormatBinary;
}

// The smaller count belongs to the more recent arrival, so traffic on either path shows that the
// peer is alive: 40 polls since TCP and 3 since UDP give 3.
int CMessagingConnectionContext::GetPollsSinceReceive()
{
    const int32_t iTcp = m_iPollsSinceTcpReceive.load();
    const int32_t iUdp = m_iPollsSinceUdpReceive.load();
    return iTcp < iUdp ? iTcp : iUdp;
}

// The bit works in reverse: set, it turns the option off. A link whose provider flags were never
// set has 0 there and answers true.
bool CMessagingConnectionContext::GetPacketSendOption()
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return (m_dwProviderFlags & 0x10) == 0;
}

// A link with a packet stream is not counted here, as the stream keeps its own counter, the one
// GetTrafficCounter returns. The two locks are taken one after the other and never nested, so no
// lock order arises between them.
void CMessagingConnectionContext::CountReceived(int iBytes)
{
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        if (m_pPacketStream != nullptr)
            return;
    }
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    // 40 bytes are added for each call, so 1000 received bytes are entered as 1040.
    m_tcReceived.CountPacket(iBytes + 40);
}

// Without a packet stream this is the sent side only; received bytes are kept apart in
// m_tcReceived.
STrafficCounter CMessagingConnectionContext::GetTrafficCounter()
{
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        if (m_pPacketStream != nullptr)
            return m_pPacketStream->GetTrafficCounter();
    }
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    return m_tcSent;
}

// Returns a copy made under the fields lock, as the text getters below do. A reference would let
// the caller read the string while a setter on another thread replaces it. Two calls in a row may
// therefore see different states of the link.
std::string CMessagingConnectionContext::GetTcpRemoteName()
{
    return ReadField(m_strTcpRemoteName);
}

std::string CMessagingConnectionContext::GetTcpRemoteAddress()
{
    return ReadField(m_strTcpRemoteAddress);
}

std::string CMessagingConnectionContext::GetUdpRemoteName()
{
    return ReadField(m_strUdpRemoteName);
}

std::string CMessagingConnectionContext::GetUdpRemoteAddress()
{
    return ReadField(m_strUdpRemoteAddress);
}

std::string CMessagingConnectionContext::GetLocalAddressText()
{
    return ReadField(m_strLocalAddress);
}

std::wstring CMessagingConnectionContext::GetPeerDescription()
{
    return ReadField(m_wszPeerDescription);
}
