/*
 * Sends NTP queries from one local address and interface, and checks the answers against the query
 * still pending. ResolveAndSendTimeQuery looks up the server name; the address comes back at once
 * or through OnAddressResolved, and both ways end in SendTimeQueryLocked, which opens the receiver
 * and sender on first use. AcceptAnswer then matches an incoming packet by address and nonce.
 * m_queryLock guards the settings and the network objects, m_stateLock the server address, nonce,
 * pending flag and stopwatch; where both are held, m_queryLock is taken first.
 */
#include "net/time/ETInterface.h"

#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/time/NtpTime.h"
#include "platform/SecureRandom.h"

namespace {

// Reads eight bytes in network order into the 32.32 fixed-point form of NTP: 00 00 00 01 80 00 00
// 00 gives 0x0000000180000000, which is 1.5 seconds.
uint64_t ReadTimestamp(const uint8_t* p)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

CETInterface::CETInterface(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                           const char* szLocalAddress)
    : m_localAddress(szLocalAddress != nullptr ? szLocalAddress : ""),
      m_interfaceName(wszInterfaceName != nullptr ? wszInterfaceName : L""), m_pProvider(pProvider)
{
}

CETInterface::~CETInterface()
{
    Disconnect();
}

// The parser is handed over only when a receiver is created, so a change while one is open takes
// effect after Disconnect and the next query.
void CETInterface::SetParser(IPacketParser* pParser)
{
    CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
    m_pParser = pParser;
}

void CETInterface::SetServerHostName(const std::string& name)
{
    CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
    m_serverHostName = name;
}

// Needs no lock, because the three compared members are set in the constructor and not changed
// afterwards. A null name or address matches an empty one.
bool CETInterface::Matches(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                           const char* szLocalAddress) const
{
    return pProvider == m_pProvider && m_interfaceName == (wszInterfaceName != nullptr ? wszInterfaceName : L"") &&
           m_localAddress == (szLocalAddress != nullptr ? szLocalAddress : "");
}

void CETInterface::ResolveAndSendTimeQuery()
{
    CTraceScope scope("ETI::STQ");
    CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
    if (m_pProvider == nullptr || m_serverHostName.empty())
        return;
    if (m_pResolver == nullptr) {
        m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        m_pResolver->AddRef();
        m_pResolver->SetProvider(m_pProvider);
        m_pResolver->SetLocalAddressFilter(m_localAddress.c_str());
        m_pResolver->SetInterfaceNameFilter(m_interfaceName.c_str());
    }
    {
        CMutualExclusionLock state(m_stateLock, kInfiniteWait);
        m_stopwatch.Start();
    }
    // The resolver never calls the handler from inside Resolve.
    if (m_pResolver->Resolve(m_serverHostName.c_str(), kNtpPort, nullptr, this)) {
        {
            CMutualExclusionLock state(m_stateLock, kInfiniteWait);
            m_serverAddress = m_pResolver->GetAddressText();
        }
        SendTimeQueryLocked();
    }
}

void CETInterface::OnAddressResolved(const char* szAddress, const uint32_t*)
{
    CTraceScope scope("ETI::HAR");
    CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
    // A late answer after Disconnect opens nothing.
    if (m_pResolver == nullptr || szAddress == nullptr)
        return;
    {
        CMutualExclusionLock state(m_stateLock, kInfiniteWait);
        m_serverAddress = szAddress;
    }
    SendTimeQueryLocked();
}

// Repeats the query to the address found last, without a new lookup; a changed host name therefore
// has no effect here.
void CETInterface::SendTimeQuery()
{
    CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
    SendTimeQueryLocked();
}

// The caller must hold m_queryLock. If only the sender cannot be created, the receiver is kept and
// the next query tries just the sender again.
void CETInterface::SendTimeQueryLocked()
{
    CTraceScope scope("ETI::STQ");
    if (m_pProvider == nullptr)
        return;
    if (m_pListener == nullptr) {
        // Passes the last known port as the wish and keeps what the call leaves in it. Disconnect
        // does not clear m_iLocalPort, so a reopened receiver asks for the same port.
        int iPort = m_iLocalPort;
        m_pListener = m_pProvider->CreatePacketsReceiver(m_interfaceName.c_str(), m_localAddress.c_str(), &iPort,
                                                         false, m_pParser);
        if (m_pListener != nullptr) {
            m_pListener->AddRef();
            m_iLocalPort = iPort;
        }
    }
    if (m_pListener != nullptr && m_pSender == nullptr) {
        m_pSender = m_pListener->CreateSender();
        if (m_pSender != nullptr)
            m_pSender->AddRef();
    }
    if (m_pListener == nullptr || m_pSender == nullptr)
        return;
    std::string serverAddress = GetServerAddress();
    m_pSender->SetDestination(serverAddress.c_str(), false, false, kNtpPort);

    // Leap indicator 0, version 4, mode 3 (client).
    uint8_t request[kNtpPacketSize] = {};
    request[0] = 0x23;
    uint8_t nonce[8];
    if (!PlatformGetRandomBytes(nonce, sizeof(nonce)))
        return;
    // Bytes 40 to 47 are the transmit timestamp, which a server copies into bytes 24 to 31 of its
    // answer. A random value there lets AcceptAnswer recognise the reply to this query.
    std::memcpy(request + 40, nonce, sizeof(nonce));
    {
        // Recorded before sending, because the answer may arrive on another thread before Send
        // returns. Only the newest nonce is kept, so an answer to an earlier query is refused.
        CMutualExclusionLock state(m_stateLock, kInfiniteWait);
        std::memcpy(m_nonce, nonce, sizeof(nonce));
        m_bAwaiting = true;
        m_stopwatch.Start();
    }
    m_pSender->Send(request, sizeof(request), nullptr, nullptr);
}

bool CETInterface::AcceptAnswer(const char* szSenderAddress, int iSenderPort, const uint8_t* pData, int iLength,
                                SNtpAnswer& answer)
{
    if (pData == nullptr || iLength < kNtpPacketSize || szSenderAddress == nullptr || iSenderPort != kNtpPort)
        return false;
    // A first byte of 0x24 gives mode 4 and leap 0 and passes; 0xE4 has the same mode but leap 3
    // and is refused.
    const int iMode = pData[0] & 0x07;
    const int iLeap = pData[0] >> 6;
    const int iStratum = pData[1];
    // Leap indicator 3 is an unsynchronized server; stratum 0 a kiss-o'-death.
    if ((iMode != 4 && iMode != 5) || iLeap == 3 || iStratum == 0 || iStratum > 15)
        return false;
    CMutualExclusionLock state(m_stateLock, kInfiniteWait);
    if (!m_bAwaiting || m_serverAddress != szSenderAddress || std::memcmp(pData + 24, m_nonce, sizeof(m_nonce)) != 0)
        return false;
    // Cleared so that a duplicate of the same answer is refused. A rejected packet returns before
    // this and leaves the query pending.
    m_bAwaiting = false;
    m_stopwatch.Stop();
    answer.llRoundTrip = m_stopwatch.GetElapsedMicroseconds();
    answer.ullReceiveTime = ReadTimestamp(pData + 32);
    answer.ullTransmitTime = ReadTimestamp(pData + 40);
    answer.serverAddress = m_serverAddress;
    return true;
}

// The pointers are taken out under the lock but disconnected outside it, so an OnAddressResolved
// call waiting for m_queryLock can go on; it then finds no resolver and returns. A second call
// finds only null pointers and does nothing more.
void CETInterface::Disconnect()
{
    CTraceScope scope("ETI::Disc");
    IPacketsSender* pSender;
    IPacketsReceiver* pListener;
    CHostAddressResolution* pResolver;
    {
        CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
        pSender = m_pSender;
        pListener = m_pListener;
        pResolver = m_pResolver;
        m_pSender = nullptr;
        m_pListener = nullptr;
        m_pResolver = nullptr;
    }
    {
        CMutualExclusionLock state(m_stateLock, kInfiniteWait);
        m_bAwaiting = false;
    }
    if (pSender != nullptr) {
        pSender->Disconnect();
        pSender->Release();
    }
    if (pListener != nullptr) {
        pListener->Disconnect();
        pListener->Release();
    }
    if (pResolver != nullptr) {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

int CETInterface::GetLocalPort()
{
    CMutualExclusionLock lock(m_queryLock, kInfiniteWait);
    return m_iLocalPort;
}

std::string CETInterface::GetServerAddress()
{
    CMutualExclusionLock state(m_stateLock, kInfiniteWait);
    return m_serverAddress;
}
