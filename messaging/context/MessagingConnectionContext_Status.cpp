// What a link reports about itself: the status text, the connection
// information, its queue figures and the address parameters of its logs.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/NumberText.h"
#include "core/text/UTF8.h"
#include "messaging/HasPreferredConnectionContext.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Appends one piece when it fits whole into the room left (the terminating
// zero included); false when it does not.
bool AppendPiece(char* szBuffer, int iSize, int& iWritten, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));

// Works on all or nothing: iWritten moves on success alone, so a caller may ignore a failure and
// still try a shorter piece afterwards.
bool AppendPiece(char* szBuffer, int iSize, int& iWritten, const char* szFormat, ...)
{
    const int iRoom = iSize - iWritten;
    if (iRoom <= 0)
        return false;
    va_list args;
    va_start(args, szFormat);
    const int iLength = vsnprintf(szBuffer + iWritten, static_cast<size_t>(iRoom), szFormat, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, without the zero. With a room of 10, a
    // length of 9 fits and 10 does not; the cut text is then removed by putting the zero back at
    // the old end.
    if (iLength < 0 || iLength >= iRoom) {
        szBuffer[iWritten] = '\0';
        return false;
    }
    iWritten += iLength;
    return true;
}

// Kinds other than TCP and UDP, including values outside the enumeration, come out as "Any".
const char* ListenerKindName(int32_t iKind)
{
    switch (iKind) {
    case ListenerKindTcp:
        return "TCP";
    case ListenerKindUdp:
        return "UDP";
    default:
        return "Any";
    }
}

// Digits of the "context_id" parameter of the URL's query; -1 when absent.
int64_t QueryContextId(const std::string& url)
{
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return -1;
    // The name is compared at the start of a parameter, so "/up?x=1&context_id=42" gives 42 while
    // "my_context_id=42" does not match. The first match decides, even if its value is bad.
    static constexpr char kName[] = "context_id=";
    for (size_t at = query + 1; at < url.size();) {
        const size_t end = url.find('&', at);
        const size_t stop = end == std::string::npos ? url.size() : end;
        if (url.compare(at, sizeof(kName) - 1, kName) == 0) {
            int64_t llValue = 0;
            size_t digit = at + sizeof(kName) - 1;
            // An empty value, as in "context_id=&x=1", counts as absent rather than as 0.
            if (digit == stop)
                return -1;
            for (; digit < stop; ++digit) {
                const char ch = url[digit];
                // The limit is tested before the next digit is added, so the value stays at or
                // below 21474836479 and cannot overflow 64 bits. A result above the 32-bit range
                // equals no 32-bit context id.
                if (ch < '0' || ch > '9' || llValue > INT32_MAX)
                    return -1;
                llValue = llValue * 10 + (ch - '0');
            }
            return llValue;
        }
        at = stop + 1;
    }
    return -1;
}

}  // namespace

// Writes a zero-terminated report and returns its length without the zero. Fields, message packets
// and connection are read under their own locks in turn, so the parts may come from slightly
// different moments.
int CMessagingConnectionContext::WriteStatusReport(char* szBuffer, int iSize)
{
    if (szBuffer == nullptr || iSize <= 0)
        return 0;
    szBuffer[0] = '\0';
    std::wstring localInterface;
    std::string local, udpName, udpAddress, tcpName, tcpAddress;
    int64_t llAgeSeconds;
    {
        // Copies are taken so that the formatting and the lookups of sender and monitor channel
        // below run without holding m_csFields.
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        localInterface = m_wszLocalInterface;
        local = m_strLocalAddress;
        udpName = m_strUdpRemoteName;
        udpAddress = m_strUdpRemoteAddress;
        tcpName = m_strTcpRemoteName;
        tcpAddress = m_strTcpRemoteAddress;
        // Whole seconds, rounded down: 1999999 microseconds give 1.
        llAgeSeconds = m_swAge.GetElapsedMicroseconds() / 1000000;
    }
    char age[50] = "";
    FormatDurationShort(llAgeSeconds, age, sizeof(age));
    CStickyPtr<IPacketsSender> sender;
    GetDatagramSender(sender);
    CStickyPtr<IMonitorChannel> channel;
    GetMonitorChannel(channel);
    int iWritten = 0;
    // This head goes in whole or the report is empty; the later pieces are dropped one by one when
    // they do not fit.
    if (!AppendPiece(szBuffer, iSize, iWritten,
                     "MCC %p LocalIF=%ls Local=%s RemPNa=%s RemPNu=%s RemPPort=%d RemRNa=%s RemRNu=%s "
                     "RemRPort=%d\r\n    cf=%d prot=%d DS=%p Active=%s maint=%s time=%s rmid=%d gmid=%d\r\n",
                     static_cast<void*>(this), localInterface.c_str(), local.c_str(), udpName.c_str(),
                     udpAddress.c_str(), m_iUdpRemotePort.load(), tcpName.c_str(), tcpAddress.c_str(),
                     m_iTcpRemotePort.load(), static_cast<int>(m_cfConnectionFormat.load()),
                     static_cast<int>(m_crRole.load()), static_cast<void*>(sender.Get()),
                     m_bConnected.load() ? "Yes" : "No", m_bActive.load() ? "Yes" : "No", age,
                     channel ? channel->GetMonitorId() : 0, m_iGuestMonitorId.load()))
        return 0;
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        if (m_pPacketEntries != nullptr) {
            // The list can exist with nothing queued; the packet is then shown as null with number
            // -1, and the detail line below is left out.
            const SMessagePacketEntry* pCurrent = m_pFirstPacket;
            AppendPiece(szBuffer, iSize, iWritten,
                        "    CurSentPack=%p CurPackNum=%d ntcms=%d AckNum=%d CurTransSrc=%d rtt=%lld mmrc=%d\r\n",
                        static_cast<const void*>(pCurrent),
                        pCurrent != nullptr ? static_cast<int>(pCurrent->dwPacketNumber) : -1,
                        m_iPacketTransmissions, static_cast<int>(m_iAckNumber.load()), m_iTransportSource.load(),
                        static_cast<long long>(m_llResendPeriod.load()), m_iResendCounter);
        }
        if (m_pFirstPacket != nullptr) {
            AppendPiece(szBuffer, iSize, iWritten, "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n",
                        static_cast<int>(m_pFirstPacket->dwPacketNumber),
                        m_pFirstPacket->iTotalLength, m_pFirstPacket->iRemainingLength);
        }
    }
    // Held until the return, because the packet stream and the connection are used directly from
    // here on.
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (m_pConnection != nullptr) {
        AppendPiece(szBuffer, iSize, iWritten, "    ReadState=%d FillPos=%d DataSize=%u\r\n", m_ecvnReadState.load(),
                    m_iFillPos, m_dwDataSize);
    }
    if (m_pPacketStream != nullptr) {
        const int iRoom = iSize - iWritten;
        // The stream writes straight into the remaining room. A result of zero or less adds
        // nothing, and the zero is put back at the old end in case the stream had begun writing.
        const int iStream = iRoom > 0 ? m_pPacketStream->WriteStatus(szBuffer + iWritten, static_cast<size_t>(iRoom))
                                      : -1;
        if (iStream > 0)
            iWritten += iStream;
        else if (iWritten < iSize)
            szBuffer[iWritten] = '\0';
    } else if (m_pConnection != nullptr) {
        // Without a packet stream the queue figures come from the connection itself.
        AppendPiece(szBuffer, iSize, iWritten, "    pCon=%p RQLen=%d WQLen=%d\r\n", static_cast<void*>(m_pConnection),
                    m_pConnection->GetAvailableReadQueueSize(), m_pConnection->GetCurrentWriteQueueLength());
    }
    return iWritten;
}

// Formats other than XML and binary are described by their name alone. Those two give the listener
// kind and a mark for a packet stream, for example "CVN TCP Packet Stream".
void CMessagingConnectionContext::GetDescriptionText(std::wstring& text)
{
    const EConnectionFormat format = m_cfConnectionFormat.load();
    if (format != ConnectionFormatXml && format != ConnectionFormatBinary) {
        const std::string name = ConnectionFormatName(format);
        text.assign(name.begin(), name.end());
        return;
    }
    bool bHasStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bHasStream = m_pPacketStream != nullptr;
    }
    const std::string kind = ListenerKindName(m_iListenerKind.load());
    text = L"CVN " + std::wstring(kind.begin(), kind.end());
    if (bHasStream)
        text += L" Packet Stream";
}

// The secure wrapper is looked at first, so it names the encryption even when a TLS session exists
// as well.
void CMessagingConnectionContext::GetEncryptionText(std::wstring& text)
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (m_pSecureWrapper != nullptr) {
        text = L"Random XOR";
    } else if (m_pTlsSession != nullptr) {
        std::string suite;
        m_pTlsSession->GetDescription(suite);
        text.clear();
        UTF8ToWide(suite.data(), suite.size(), text);
    } else {
        text = L"None";
    }
}

// Picks the first text that is not empty, names before numeric addresses and TCP before UDP within
// both. When all four are empty, the text is cleared and the result is false.
bool CMessagingConnectionContext::GetRemoteAddressText(std::string& text)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    for (const std::string* pCandidate :
         {&m_strTcpRemoteName, &m_strUdpRemoteName, &m_strTcpRemoteAddress, &m_strUdpRemoteAddress}) {
        if (!pCandidate->empty()) {
            text = *pCandidate;
            return true;
        }
    }
    text.clear();
    return false;
}

// The helpers take their own locks, among them m_csConnection, so they run before m_csFields is
// taken for the remaining fields.
void CMessagingConnectionContext::GetConnectionInfo(SMessagingConnectionInfo& info)
{
    info = SMessagingConnectionInfo();
    GetRemoteAddressText(info.remoteAddress);
    GetDescriptionText(info.description);
    GetEncryptionText(info.encryption);
    const STrafficCounter sent = GetTrafficCounter();
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    info.clientName = m_wszClientName;
    info.clientVersion = m_wszClientVersion;
    info.peer = m_wszPeerDescription;
    // The TCP port wins when it is set. StartUdpClientProtocol sets it to 0, so a UDP link reports
    // its UDP port here.
    info.iPort = m_iTcpRemotePort.load() != 0 ? m_iTcpRemotePort.load() : m_iUdpRemotePort.load();
    info.llAgeMicroseconds = m_swAge.GetElapsedMicroseconds();
    info.dwReceivedBytes = m_tcReceived.dwLastPeriodBytes;
    info.dwReceivedPackets = m_tcReceived.dwLastPeriodPackets;
    info.dwSentBytes = sent.dwLastPeriodBytes;
    info.dwSentPackets = sent.dwLastPeriodPackets;
}

// Gives the used share of the write queue from 0 to 1, or -1 when there is no figure: a maximum of
// 1000 with 250 available gives 0.75.
double CMessagingConnectionContext::GetQueueSaturation()
{
    CTraceScope trace("MCC::GQSat");
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    // Without a packet stream, only a link in the server role is measured.
    if (m_pConnection == nullptr || (m_pPacketStream == nullptr && m_crRole.load() != ConnectionRoleServer))
        return -1;
    const int iMaximum = m_pConnection->GetMaxWriteQueueLength();
    const int iAvailable = m_pConnection->GetAvailableWriteQueueLength();
    // Figures that do not belong together are refused, which rules out a division by zero and a
    // share outside 0 to 1.
    if (iMaximum <= 0 || iAvailable < 0 || iAvailable > iMaximum)
        return -1;
    return static_cast<double>(iMaximum - iAvailable) / iMaximum;
}

// When another provider chooses the sending context, its average stands in for this link's own
// figure. Callers must expect -1 from the fallback.
double CMessagingConnectionContext::GetSendQueueSaturation()
{
    CStickyPtr<IHasPreferredConnectionContext> provider;
    IHasPreferredConnectionContext* pProvider = GetSendingContextProvider(provider);
    return pProvider != nullptr ? pProvider->GetAverageQueueSaturation() : GetQueueSaturation();
}

// The resend period serves as the round-trip figure for a packet stream and for a link with no
// connection. A plain connection without a stream has no such measurement and gives 0.
int64_t CMessagingConnectionContext::GetLastRoundTripTime()
{
    CTraceScope trace("MCC::GLRTT");
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (m_pPacketStream != nullptr)
        return m_llResendPeriod.load();
    if (m_pConnection != nullptr)
        return 0;
    return m_llResendPeriod.load();
}

int64_t CMessagingConnectionContext::GetOutputQueueDelayTime()
{
    CTraceScope trace("MCC::GOQDT");
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) == nullptr)
        return 0;
    // The connection counts raw clock ticks.
    return RawTimeToMicroseconds(connection->GetOutputQueueDelayTime());
}

// Unlike GetSendQueueSaturation, which uses an average, this takes the shortest delay the provider
// reports.
int64_t CMessagingConnectionContext::GetSendOutputQueueDelayTime()
{
    CTraceScope trace("MCC::GSOQDT");
    CStickyPtr<IHasPreferredConnectionContext> provider;
    IHasPreferredConnectionContext* pProvider = GetSendingContextProvider(provider);
    return pProvider != nullptr ? pProvider->GetShortestOutputQueueDelay() : GetOutputQueueDelayTime();
}

// Keeps m_csConnection for the whole query, so the connection cannot be exchanged during it. No
// connection gives 0, the same as a full queue.
int CMessagingConnectionContext::GetAvailableWriteQueueLength()
{
    CTraceScope trace("MCC::GARWQL");
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    return m_pConnection != nullptr ? m_pConnection->GetAvailableWriteQueueLength() : 0;
}

// Asks through a sticky pointer instead of holding m_csConnection across the connection's own
// call.
int CMessagingConnectionContext::GetAvailableWriteQueueLengthUnlocked()
{
    CStickyPtr<IInternetConnection> connection;
    return GetConnection(connection) != nullptr ? connection->GetAvailableWriteQueueLength() : 0;
}

// A monitor channel alone is not enough; it must also have received its identification.
bool CMessagingConnectionContext::IsMonitorLoggedIn()
{
    CStickyPtr<IMonitorChannel> channel;
    return GetMonitorChannel(channel) != nullptr && channel->HasIdentification();
}

// Tells whether this link is receiving an HTTP upload for the given context and how far it has
// got. iPercent is written on success alone.
bool CMessagingConnectionContext::IsHttpUploadFor(int32_t iContextId, int& iPercent)
{
    int64_t llLength;
    int64_t llRead;
    std::string url;
    {
        CMutualExclusionLock lock(m_csHttpRequest, kInfiniteWait);
        if (m_pHttpRequest == nullptr)
            return false;
        const SHttpRequest& request = m_pHttpRequest->Request();
        // Until the header is complete the length is not known, and a length of zero or less would
        // break the division below.
        if (request.iHeaderComplete == 0 || request.llContentLength <= 0)
            return false;
        llLength = request.llContentLength;
        llRead = request.llContentRead;
        // The URL is copied so that it can be searched after the lock is given up.
        url = request.url;
    }
    // The context matches either by this link's own serial id or by the id in the URL's query.
    if (iContextId != m_iSerialId.load() && QueryContextId(url) != iContextId)
        return false;
    // In 64 bits: a read count of 100 MB times 100 is past 32 bits.
    iPercent = static_cast<int>(static_cast<__int128>(llRead) * 100 / llLength);
    return true;
}

// Looks at the names alone, not at the numeric addresses that GetRemoteAddressText falls back on.
// With both names empty the message gets no parameter.
void CMessagingConnectionContext::LogRemoteAddress(CXMLLogMessage& message)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    const std::string& remote = !m_strTcpRemoteName.empty() ? m_strTcpRemoteName : m_strUdpRemoteName;
    if (!remote.empty())
        message.AddStringParameter(L"Remote Address", remote);
}

// LogRemoteAddress takes m_csFields itself, so it is called before the lock here. Empty texts and
// a port of 0 are left out of the log.
void CMessagingConnectionContext::LogConnectionAddresses(CXMLLogMessage& message)
{
    LogRemoteAddress(message);
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    if (!m_wszLocalInterface.empty())
        message.AddWideStringParameter(L"Interface", m_wszLocalInterface);
    if (!m_strLocalAddress.empty())
        message.AddStringParameter(L"Local Address", m_strLocalAddress);
    const int32_t iPort = m_iLocalTcpPort.load() != 0 ? m_iLocalTcpPort.load() : m_iLocalUdpPort.load();
    if (iPort != 0)
        message.AddIntParameter(L"Local Port", iPort);
}

void CMessagingConnectionContext::CloseTrafficIntervals()
{
    // The packet stream closes the periods of its own counter.
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    // Both directions are closed under one lock, so their periods end together. GetConnectionInfo
    // reports the last period's figures.
    m_tcReceived.ClosePeriod();
    m_tcSent.ClosePeriod();
}

// Returned by value, so the caller keeps a snapshot that later traffic does not change.
STrafficCounter CMessagingConnectionContext::GetReceivedTrafficCounter()
{
    return ReadField(m_tcReceived);
}
