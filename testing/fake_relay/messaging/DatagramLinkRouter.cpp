/*
 * Feeds the datagrams of a loopback listener to one messaging link. Open creates the listener and
 * its sender, and SetLink chooses the link. Each datagram then passes through ParsePacket, which
 * copies it into a pool packet, decodes it, shows it to the observer and hands it to Route. Route
 * picks the link's method by packet type and settles whether the packet goes back to the pool or
 * stays with the link.
 */
#include "testing/fake_relay/messaging/DatagramLinkRouter.h"

#include <cstring>
#include <utility>

#include "messaging/context/MessagingConnectionContext.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/ReturnablePacket.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

// Fills in flags, number and acknowledgement only for type 18 and the token only for 25 and 26.
// For other types they stay 0, so a test does not mistake values left in a reused pool packet for
// received ones.
SRoutedPacket DescribeRoutedPacket(const SBinaryPacketFields& packet)
{
    SRoutedPacket seen;
    seen.iType = packet.m_bptPacketType;
    seen.iPayload = packet.m_iPayloadLength;
    if (seen.iType == 18) {
        seen.dwFlags = packet.m_dwFlags;
        seen.dwNumber = packet.m_dwPacketIndex;
        seen.dwAck = packet.m_dwAckSerial;
    }
    if (seen.iType == 25 || seen.iType == 26)
        seen.dwToken = packet.m_dwToken;
    return seen;
}

CDatagramLinkRouter::CDatagramLinkRouter(CFakeRelayMessaging& relay, CTestConnectionsProvider& provider)
    : m_relay(relay), m_provider(provider)
{
}

CDatagramLinkRouter::~CDatagramLinkRouter()
{
    // The link is detached first, so a datagram that arrives during teardown finds none and is
    // dropped. The sender then goes before the listener that created it.
    SetLink(nullptr);
    if (m_pSender != nullptr) {
        m_pSender->Disconnect();
        m_pSender->Release();
    }
    if (m_pReceiver != nullptr) {
        m_pReceiver->Disconnect();
        m_pReceiver->Release();
    }
}

bool CDatagramLinkRouter::Open()
{
    int iPort = 0;
    m_pReceiver = m_provider.CreatePacketsReceiver(L"lo", "127.0.0.1", &iPort, false, this);
    if (m_pReceiver == nullptr)
        return false;
    m_pReceiver->AddRef();
    m_iPort = iPort;
    m_pSender = m_pReceiver->CreateSender();
    // The listener stays in place after this failure and is released by the destructor.
    if (m_pSender == nullptr)
        return false;
    m_pSender->AddRef();
    return true;
}

void CDatagramLinkRouter::SetLink(CMessagingConnectionContext* pLink)
{
    // The new reference is taken before the old one is dropped, so setting the same link again
    // cannot destroy it.
    if (pLink != nullptr)
        pLink->AddRef();
    CMessagingConnectionContext* pOld;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pOld = std::exchange(m_pLink, pLink);
    }
    if (pOld != nullptr)
        pOld->Release();
}

void CDatagramLinkRouter::SetObserver(std::function<void(const SRoutedPacket&)> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

void CDatagramLinkRouter::Route(CMessagingConnectionContext* pLink, SBinaryPacketFields* pPacket)
{
    bool bRelease = true;
    switch (pPacket->m_bptPacketType) {
    case 13:
        // Type 13 shares the message path of type 18; clearing these fields keeps leftovers in the
        // pool packet from being read as its flags and numbers.
        pPacket->m_dwFlags = 0;
        pPacket->m_dwPacketIndex = 0;
        pPacket->m_dwAckSerial = 0;
        pLink->HandleCompressedMessagePacket(pPacket);
        break;
    case 18:
        pLink->HandleCompressedMessagePacket(pPacket);
        break;
    case 44: case 45: case 46: case 47: case 48: case 49: case 53: case 54: case 62:
        pLink->HandleControlPacket(pPacket, bRelease);
        break;
    case 25:
        if (pLink->HandlePingRequest(pPacket->m_dwToken)) {
            // The same packet goes back as the pong.
            pPacket->m_bptPacketType = 26;
            // The type is held both in the parsed field and in byte 3 of the raw buffer, and the
            // two have to agree before the packet is sent.
            pPacket->m_pBuffer[3] = 26;
            pLink->ScheduleSendPacket(pPacket, false);
            // The packet is now queued for sending, so giving it back here would let the pool
            // reuse it too early.
            bRelease = false;
        }
        break;
    case 26:
        pLink->HandlePong(pPacket->m_dwToken);
        break;
    case 11:
        pLink->SendUdpAliveAnswer();
        break;
    default:
        break;
    }
    if (bRelease)
        pPacket->GiveBack();
}

int CDatagramLinkRouter::ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSenderAddress,
                                     int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pLent)
{
    if (pLent != nullptr)
        pLent->GiveBack();
    CMessagingConnectionContext* pLink;
    std::function<void(const SRoutedPacket&)> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pLink = m_pLink;
        observer = m_observer;
        // Counted while the mutex is held, so a SetLink on another thread cannot destroy the link
        // during the routing below.
        if (pLink != nullptr)
            pLink->AddRef();
        // The peer is learned once, and only with a link set: a datagram that comes before SetLink
        // does not fix the destination.
        if (m_bLearnPeer && !m_bPeerKnown && pLink != nullptr) {
            m_bPeerKnown = true;
            m_pSender->SetDestination(szSenderAddress, false, false, iSenderPort);
        }
    }
    if (pLink == nullptr)
        return 0;
    // When the pool is empty the datagram is dropped and the method still returns 0.
    SBinaryPacketFields* pPacket = m_relay.Pool().GetAvailablePacket();
    if (pPacket != nullptr) {
        pPacket->m_iPoolStatus.store(BPS_LOCK);
        // The packet keeps its own copy: the listener's buffer is reused.
        auto* pCopy = static_cast<uint8_t*>(pPacket->m_block.Reserve(static_cast<size_t>(iLength)));
        if (pCopy != nullptr && iLength > 0) {
            std::memcpy(pCopy, pData, static_cast<size_t>(iLength));
            // Route settles who owns the packet, so the pointer is cleared after it. A failed
            // copy, a parse error or an invalid packet skips both observer and Route and reaches
            // the GiveBack below, so the packet is given back once on either path.
            if (pPacket->ParsePacket(pCopy, iLength) == BPR_OK && pPacket->m_bValid) {
                if (observer)
                    observer(DescribeRoutedPacket(*pPacket));
                Route(pLink, pPacket);
                pPacket = nullptr;
            }
        }
        if (pPacket != nullptr)
            pPacket->GiveBack();
    }
    pLink->Release();
    return 0;
}
