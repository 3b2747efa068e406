/*
 * Takes a link from one session to the next and finally down: it wipes session state, closes
 * transports and gives up the references the link holds. Disconnect is the full path, from the
 * goodbye packet through both transports and the relay to ReleaseResources, which can also run by
 * itself and then leaves the connection open for its creator. ResetConnection readies the same
 * object for another session, and Reconnect builds on it. The connection, the datagram sender, the
 * channel and the relay are swapped out under their own lock and called or released after it is
 * dropped, so a callback does not meet that lock.
 */
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "messaging/ConnectionProbe.h"
#include "messaging/HasPreferredConnectionContext.h"
#include "messaging/GuestSendBuffer.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/IMonitorChannel.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/resolve/HostAddressResolution.h"
#include "security/securesession/SecureInternetConnection.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Keeps the link alive while one of its own operations may drop the last
// outside reference (a cancelled task releases the one it held).
class CSelfReference {
public:
    explicit CSelfReference(ISticky* pSelf) : m_pSelf(pSelf) { m_pSelf->AddRef(); }
    ~CSelfReference() { m_pSelf->Release(); }
    CSelfReference(const CSelfReference&) = delete;
    CSelfReference& operator=(const CSelfReference&) = delete;

private:
    ISticky* m_pSelf;
};

}  // namespace

// Marks the link active again but does not tell the status listener: m_bConnected is cleared
// directly, so a caller that wants the loss reported has to call ReportConnectionState(false)
// first, as StartPacketStreamSession does. The locks are taken one at a time, never nested, so no
// lock order arises here.
void CMessagingConnectionContext::ResetConnection()
{
    m_pRtmp.reset();
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        if (m_pPacketEntries != nullptr) {
            // The queue pointers refer to entries of this pool, so they are dropped in the same
            // locked step.
            m_pPacketEntries->Clear();
            m_pFirstPacket = m_pLastPacket = nullptr;
            m_iTransportSource = TransportSourceNone;
        }
        m_iQueuedPacketBytes = 0;
        m_iResendCounter = 0;
        m_iPacketTransmissions = 0;
        // Forgetting the recent serials lets the next session use numbers the last one already
        // used; its packets would otherwise be taken for repeats.
        m_iRecentSerialNext = 0;
        m_iRecentSerialCount = 0;
    }
    m_bCollectingFragments = false;
    m_bDroppingFragments = false;
    m_bRemoteTokenSent = false;
    m_bConnectPending = false;
    m_bAnnounced = false;
    m_bStartMessageSent = false;
    m_bFileDataAllowed = false;
    m_bAckOwed = false;
    m_bActive = true;
    m_bClosing = false;
    m_iAckNumber = 0;
    m_iConnectAttempts = 0;
    // A starting value; the first round trip measured in HandleCompressedMessagePacket replaces
    // it.
    m_llResendPeriod = m_bAccepted ? kAcceptedResendPeriod : kResendPeriod;
    m_iDatagramsIn = 0;
    m_iDatagramsOut = 0;
    m_iPingState = 0;
    m_iTcpNearState = 0;
    m_iUdpNearState = 0;
    m_bConnected = false;
    m_iPollsSinceTcpSend = 0;
    m_iPollsSinceUdpSend = 0;
    m_iPollsSinceTcpReceive = 0;
    m_iPollsSinceUdpReceive = 0;
    m_iClosingPolls = 0;
    m_ecvnReadState = ReadStateUndefined;
    IMonitorChannel* pChannel;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_dwRelayFlags = 0;
        m_iCSeq = 0;
        m_iRtspSession = 0;
        m_strRtspClientSession.clear();
        for (int32_t& iFeature : m_aiPeerFeatures)
            iFeature = 0;
        m_bFragmentsAllowed = false;
        m_iPingNumber = 0;
        m_iLastPeerPing = -1;
        m_swAge.Start();
        m_tcReceived.Clear();
        m_tcSent.Clear();
        for (SMessageBuffer& buffer : m_pMessageBuffers)
            buffer.Clear();
        for (SSentText& sent : m_aSentTexts)
            sent = SSentText();
        m_iSentTextsNext = 0;
        m_iSentTextsCount = 0;
        m_iFillPos = 0;
        m_dwDataSize = 0;
        m_StreamStatistics.Clear();
        pChannel = std::exchange(m_pMonitorChannel, nullptr);
    }
    {
        CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
        m_iDevicesSent = 0;
        m_setDevicesToSend.clear();
        m_iDevicesToSend.store(0);
        m_setDevicesSent.clear();
    }
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        if (m_pReader != nullptr)
            m_pReader->Reset();
    }
    if (pChannel != nullptr) {
        pChannel->DetachConnectionContext(this);
        pChannel->Release();
    }
}

// Works once per active period: the exchange on m_bActive makes a second or nested call return
// until ResetConnection sets the flag again. The self reference is declared before the lock, so
// the lock is released first and the object cannot go away while its own mutex is held.
void CMessagingConnectionContext::Disconnect()
{
    CTraceScope trace("MCC::Disc");
    CSelfReference self(this);
    CMutualExclusionLock lock(m_csMain, kInfiniteWait);
    if (!m_bActive.exchange(false))
        return;
    // The order matters: the goodbye needs the datagram sender that is dropped two steps later,
    // and the relay must be told before ReleaseResources gives it up.
    SendEndOfSessionPacket();
    DropConnection();
    DropDatagramSender();
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) != nullptr)
        relay->HandleConnectionTermination(this);
    ReleaseResources();
}

void CMessagingConnectionContext::DropConnection()
{
    IInternetConnection* pConnection;
    CBiPacketStream* pStream;
    std::unique_ptr<CBufferedConnectionReader> pReader;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        pConnection = std::exchange(m_pConnection, nullptr);
        // Without a connection the stream and the reader are not touched; ReleaseResources picks
        // them up.
        if (pConnection == nullptr)
            return;
        pStream = std::exchange(m_pPacketStream, nullptr);
        pReader = std::move(m_pReader);
    }
    // Outside the lock: a transport reports its closing to its owner on
    // this thread, and the owner may call back.
    pConnection->Disconnect();
    pReader.reset();
    pConnection->Release();
    if (pStream != nullptr)
        pStream->Release();
}

void CMessagingConnectionContext::DropDatagramSender()
{
    IPacketsSender* pSender;
    {
        CMutualExclusionLock lock(m_csDatagramSender, kInfiniteWait);
        pSender = std::exchange(m_pDatagramSender, nullptr);
    }
    if (pSender != nullptr) {
        pSender->Disconnect();
        pSender->Release();
    }
}

// Both objects are reset in place and kept. The lock stops another thread from swapping a pointer
// out between the check and the call.
void CMessagingConnectionContext::ResetSecureSession()
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (m_pSecureWrapper != nullptr)
        m_pSecureWrapper->ResetSecureSession();
    if (m_pTlsSession != nullptr)
        m_pTlsSession->Reset();
}

// May run again after Disconnect or after itself: the pointers it releases are exchanged for null,
// so a second pass finds nothing left.
void CMessagingConnectionContext::ReleaseResources()
{
    CTraceScope trace("MCC::RelRes");
    CSelfReference self(this);
    // Cleared before the tasks are cancelled, so that a resend check still running sees an
    // inactive link and stops.
    m_bActive = false;
    CancelPendingTasks();
    IConnectionProbe* pListener;
    IHasPreferredConnectionContext* pSendingProvider;
    IMessagingProtocolManagement* pRelay;
    IMonitorChannel* pChannel;
    IGuestSendBuffer* pGuestBuffer;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        pListener = std::exchange(m_pStatusListener, nullptr);
        pSendingProvider = std::exchange(m_pSendingContextProvider, nullptr);
        pRelay = std::exchange(m_pmpmProtocol, nullptr);
        pChannel = std::exchange(m_pMonitorChannel, nullptr);
        // The guest holds the link too: the pair is broken here.
        pGuestBuffer = std::exchange(m_pGuestSendBuffer, nullptr);
    }
    {
        // A device's disconnection forgets it on every link, from any thread.
        CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
        m_setDevicesToSend.clear();
        m_iDevicesToSend.store(0);
        m_setDevicesSent.clear();
    }
    CHostAddressResolution* pResolver;
    {
        CMutualExclusionLock lock(m_csResolver, kInfiniteWait);
        pResolver = std::exchange(m_pResolver, nullptr);
    }
    IInternetConnection* pConnection;
    CBiPacketStream* pStream;
    std::unique_ptr<CBufferedConnectionReader> pReader;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        pConnection = std::exchange(m_pConnection, nullptr);
        pStream = std::exchange(m_pPacketStream, nullptr);
        pReader = std::move(m_pReader);
    }
    pReader.reset();
    // Forgotten without being disconnected: they belong to their creators.
    if (pConnection != nullptr)
        pConnection->Release();
    if (pStream != nullptr)
        pStream->Release();
    if (pResolver != nullptr) {
        pResolver->Disconnect();
        pResolver->Release();
    }
    if (pChannel != nullptr)
        pChannel->Release();
    if (pGuestBuffer != nullptr)
        pGuestBuffer->Release();
    if (pListener != nullptr)
        pListener->Release();
    if (pSendingProvider != nullptr)
        pSendingProvider->Release();
    if (pRelay != nullptr)
        pRelay->Release();
}

// Just the first call restarts the poll count; a repeated call would otherwise keep putting the
// end off. HandleCompressedMessagePacket treats a count above 2 as a link about to be released.
void CMessagingConnectionContext::SetClosing()
{
    if (!m_bClosing.exchange(true))
        m_iClosingPolls = 0;
}

// Returns true for a real change only, so of two threads reporting the same loss one does the
// follow-up work. A link that was not connected reports nothing for false.
bool CMessagingConnectionContext::ReportConnectionState(bool bConnected)
{
    if (m_bConnected.exchange(bConnected) == bConnected)
        return false;
    CStickyPtr<IConnectionProbe> listener;
    std::string local;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        if (bConnected)
            m_swConnected.Start();
        // The listener gets its own reference and the address is copied, so both stay valid for
        // the call made without the lock.
        listener.Assign(m_pStatusListener);
        local = m_strLocalAddress;
    }
    if (listener)
        listener->HandleConnectionStateChange(this, local.empty() ? nullptr : local.c_str(),
                                              m_iConnectionNumber.load(), bConnected);
    return true;
}

// The result tells the caller whether to reconnect. Disconnect clears m_bActive before it closes
// the transport, so a close reported from there stops at the first check.
bool CMessagingConnectionContext::HandleConnectionClosed()
{
    CSelfReference self(this);
    if (!m_bActive.load())
        return false;
    if (!m_bSessionEndLogged.exchange(true))
        LogConnectionEvent(L"Reliable Connection Ending");
    if (ReportConnectionState(false)) {
        CStickyPtr<IMessagingProtocolManagement> relay;
        if (GetRelay(relay) != nullptr)
            relay->HandleConnectionTermination(this);
    }
    // A connect that never opened is retried by the poll, not here: a
    // refused connect closes at once and would spin.
    return !m_bAccepted && m_bEverOpened.load() && m_crRole.load() == ConnectionRoleTcpClient;
}

// ResetConnection leaves these two flags alone. Clearing the first leaves a failed new attempt to
// the poll; clearing the second lets the end of the next session be logged.
void CMessagingConnectionContext::Reconnect()
{
    m_bEverOpened = false;
    m_bSessionEndLogged = false;
    ResetConnection();
}
