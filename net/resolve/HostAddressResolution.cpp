/*
 * Finds the IPv4 address of a host name from a numeric text, the last resolved lookup, the hosts
 * file or, failing these, a query on the network. A name without a dot is asked for by NetBIOS
 * broadcast, another one at the DNS servers. Resolve does not wait for the network: the answer
 * arrives later in ParsePacket, which checks that it belongs to the current lookup, stores the
 * address and calls the handler outside the lock. The lookup's state is shared under m_lock, which
 * the helpers below Resolve expect to be held already. Disconnect ends a lookup and waits for a
 * handler call running on another thread.
 */
#include "net/resolve/HostAddressResolution.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "net/AddressResolutionHandler.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/ReturnablePacket.h"
#include "net/interfaces/INetworkInterfaces.h"
#include "net/resolve/ResolutionStatus.h"
#include "platform/SecureRandom.h"
#include "platform/PlatformSystemInfo.h"
#include "platform/Thread.h"
#include "platform/Sockets.h"

namespace {

constexpr uint32_t WAIT_WITHOUT_LIMIT = 0xFFFFFFFF;
// A lookup of the same name goes to the network at most this often.
constexpr int64_t SAME_NAME_RETRY_MICROSECONDS = 3000000;
// Larger hosts files are not read.
constexpr int64_t HOSTS_FILE_SIZE_MAX = 16 * 1024 * 1024;

std::mutex g_defaultsMutex;
// Copied into a resolver when it is constructed, so a later change reaches only resolvers made
// afterwards.
SHostResolutionSettings g_defaults;

// A complete dotted quad (inet_pton), so that "::1" or "10.1" never passes.
bool ParseDottedQuad(const std::string& text, uint32_t& dwAddress)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    dwAddress = address.s_addr;
    return true;
}

std::string FormatAddress(uint32_t dwAddress)
{
    char szText[16];
    PlatformFormatIPv4(dwAddress, szText);
    return szText;
}

// Folds only A to Z and does not depend on the locale; other bytes must be equal as they are.
bool EqualNoCaseASCII(const std::string& a, const char* b)
{
    const size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

CHostAddressResolution::CHostAddressResolution()
    : m_iStatus(EResolutionStatusNoLookup), m_settings(GetDefaultSettings())
{
}

CHostAddressResolution::~CHostAddressResolution()
{
    DropListener(m_pListener);
}

void CHostAddressResolution::SetDefaultSettings(const SHostResolutionSettings& settings)
{
    std::lock_guard<std::mutex> guard(g_defaultsMutex);
    g_defaults = settings;
}

SHostResolutionSettings CHostAddressResolution::GetDefaultSettings()
{
    std::lock_guard<std::mutex> guard(g_defaultsMutex);
    return g_defaults;
}

void CHostAddressResolution::SetSettings(const SHostResolutionSettings& settings)
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    m_settings = settings;
}

// Only the pointer is stored and no reference is added here, so the provider must stay alive while
// lookups can use it.
void CHostAddressResolution::SetProvider(INetworkConnectionsProvider* pProvider)
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    m_pProvider = pProvider;
}

// Null clears the filter, and with an empty filter GetBroadcastAddresses accepts interfaces of any
// address.
void CHostAddressResolution::SetLocalAddressFilter(const char* szLocalAddress)
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    m_localAddressFilter = szLocalAddress != nullptr ? szLocalAddress : "";
}

void CHostAddressResolution::SetInterfaceNameFilter(const wchar_t* wszInterfaceName)
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    m_interfaceNameFilter = wszInterfaceName != nullptr ? wszInterfaceName : L"";
}

std::string CHostAddressResolution::GetAddressText()
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    return m_addressText;
}

uint32_t CHostAddressResolution::GetAddress()
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    return m_dwAddress;
}

int CHostAddressResolution::GetStatus()
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    return m_iStatus;
}

// Measured from the start of the last network lookup; an answer from memory or from the hosts file
// does not restart the stopwatch.
bool CHostAddressResolution::HasLookupRunFor(int64_t iMicroseconds)
{
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    return m_stopwatch.HasElapsed(iMicroseconds);
}

// True means that the address is known now and the handler will not be called for it. False covers
// both a failure and a query still under way; GetStatus gives the state of the lookup, and the
// handler is called if an answer comes.
bool CHostAddressResolution::Resolve(const char* szHostName, int, uint32_t* pdwAddress,
                                     IAddressResolutionHandler* pHandler)
{
    CTraceScope trace("HAR::Resolve");
    if (szHostName == nullptr || *szHostName == '\0')
        return false;
    CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
    uint32_t dwNumeric = 0;
    if (PlatformParseIPv4(szHostName, &dwNumeric)) {
        if (pdwAddress != nullptr)
            *pdwAddress = dwNumeric;
        m_addressText = szHostName;
        return true;
    }
    // Replaces the handler of an earlier caller, also when the same name is still being looked up;
    // one answer serves only the latest caller. ParsePacket on another thread waits for m_lock and
    // so sees the handler only after this call is done with it.
    m_pHandler = pHandler;
    if (ResolveLowLevel(szHostName, pdwAddress) != EResolutionStatusResolved)
        return false;
    // Answered at once: an answer still due for an earlier lookup must not
    // reach this caller a second time.
    m_pHandler = nullptr;
    return true;
}

// Returns a resolution status; only EResolutionStatusResolved comes with an address. The order
// matters: the last lookup is tried first, then the hosts file, and only then is a new query sent.
int CHostAddressResolution::ResolveLowLevel(const char* szHostName, uint32_t* pdwAddress)
{
    CTraceScope trace("HAR::ResLL2");
    if (m_lastName == szHostName) {
        if (m_iStatus == EResolutionStatusResolved) {
            if (pdwAddress != nullptr)
                *pdwAddress = m_dwAddress;
            return EResolutionStatusResolved;
        }
        // A repeat 2 seconds after the query only reports the present status, for example waiting.
        // After the 3 seconds the search starts over with a new transaction identifier.
        if (!m_stopwatch.HasElapsed(SAME_NAME_RETRY_MICROSECONDS))
            return m_iStatus;
    }

    std::wstring hostsPath;
    std::string hostsAddress;
    uint32_t dwHostsAddress = 0;
    if (GetHostsFilePath(hostsPath) && FindHostInHostsFile(hostsPath, szHostName, hostsAddress) &&
        ParseDottedQuad(hostsAddress, dwHostsAddress) && dwHostsAddress != 0xFFFFFFFF) {
        m_addressText = hostsAddress;
        m_dwAddress = dwHostsAddress;
        if (pdwAddress != nullptr)
            *pdwAddress = dwHostsAddress;
        return EResolutionStatusResolved;
    }

    // A new network lookup: answers to earlier ones no longer match.
    m_lastName = szHostName;
    m_iStatus = EResolutionStatusNoLookup;
    m_stopwatch.Start();
    m_queriedServers.clear();
    // "printer" is asked for by NetBIOS broadcast, "printer.example" by DNS. The flag is kept
    // because MatchesLookup and the reader of the answer must apply the same protocol.
    m_bNetBIOSLookup = std::strchr(szHostName, '.') == nullptr;
    // Each network lookup gets its own random identifier, which ties an answer to it. Without
    // random bytes nothing is sent.
    if (!PlatformGetRandomBytes(&m_wTransactionId, sizeof(m_wTransactionId))) {
        m_iStatus = EResolutionStatusNotSentWhole;
        return m_iStatus;
    }
    return m_bNetBIOSLookup ? QueryNetBIOSBroadcast(szHostName) : QueryDNSServers(szHostName);
}

// An empty path in the settings turns the hosts file step off.
bool CHostAddressResolution::GetHostsFilePath(std::wstring& path)
{
    path = m_settings.hostsFilePath;
    return !path.empty();
}

bool CHostAddressResolution::FindHostInHostsFile(const std::wstring& path, const char* szHostName,
                                                 std::string& address)
{
    CTraceScope trace("HAR::FHIHF");
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return false;
    const int64_t size = file.GetSize();
    // The upper limit also keeps the size within int for the read below, which must deliver the
    // whole file at once.
    if (size <= 0 || size > HOSTS_FILE_SIZE_MAX)
        return false;
    std::string content(static_cast<size_t>(size), '\0');
    if (file.Read(content.data(), static_cast<int>(size)) != static_cast<int>(size))
        return false;
    file.Close();

    const size_t nameLength = std::strlen(szHostName);
    auto nameEndsAt = [&](size_t nameStart, size_t end) {
        return end - nameStart == nameLength && std::memcmp(content.data() + nameStart, szHostName, nameLength) == 0;
    };
    enum { LINE_START, COMMENT, ADDRESS, AFTER_TOKEN, NAME } state = LINE_START;
    size_t addressStart = 0;
    size_t nameStart = 0;
    std::string currentAddress;
    for (size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        const bool bBlank = c == ' ' || c == '\t';
        const bool bLineEnd = c == '\r' || c == '\n';
        const bool bHash = c == '#';
        const bool bAddressByte = (c >= '0' && c <= '9') || c == '.';
        switch (state) {
        case LINE_START:
            if (bHash) {
                state = COMMENT;
            } else if (bAddressByte) {
                addressStart = i;
                state = ADDRESS;
            }
            break;
        case COMMENT:
            if (bLineEnd)
                state = LINE_START;
            break;
        case ADDRESS:
            if (bBlank) {
                currentAddress.assign(content, addressStart, i - addressStart);
                state = AFTER_TOKEN;
            } else if (bLineEnd) {
                // An address without a name on its line is dropped.
                state = LINE_START;
            } else if (bHash) {
                state = COMMENT;
            }
            break;
        case AFTER_TOKEN:
            if (bLineEnd) {
                state = LINE_START;
            } else if (bHash) {
                state = COMMENT;
            } else if (!bBlank && !bAddressByte) {
                nameStart = i;
                state = NAME;
            }
            break;
        case NAME:
            if (bBlank || bLineEnd) {
                if (nameEndsAt(nameStart, i)) {
                    address = currentAddress;
                    return true;
                }
                state = bBlank ? AFTER_TOKEN : LINE_START;
            } else if (bHash) {
                state = COMMENT;
            }
            break;
        }
    }
    // The last line may end without a line break, so a name still open at the end of the file is
    // compared here.
    if (state == NAME && nameEndsAt(nameStart, content.size())) {
        address = currentAddress;
        return true;
    }
    return false;
}

// The query goes to the listed servers in one round, without waiting for one before asking the
// next. The first usable answer settles the lookup, and ParsePacket ignores those that follow.
int CHostAddressResolution::QueryDNSServers(const char* szHostName)
{
    CTraceScope trace("HAR::RLLDNS");
    if (m_pProvider == nullptr)
        return EResolutionStatusNoProvider;
    std::vector<std::string> servers;
    if (m_pProvider->GetDNSServerAddresses(m_interfaceNameFilter.c_str(), m_localAddressFilter.c_str(), &servers) <= 0 ||
        servers.empty())
        return EResolutionStatusNoDNSServer;
    int iStatus = EResolutionStatusNoDNSServer;
    for (const std::string& server : servers) {
        iStatus = SendQuery(szHostName, server, m_settings.iDNSPort, false);
        if (iStatus == EResolutionStatusResolved)
            return iStatus;
    }
    return iStatus;
}

int CHostAddressResolution::QueryNetBIOSBroadcast(const char* szHostName)
{
    CTraceScope trace("HAR::RLLSMB");
    std::vector<std::string> addresses;
    GetBroadcastAddresses(addresses);
    for (const std::string& address : addresses) {
        // An interface without a broadcast address gets no query of its own.
        if (address.empty())
            continue;
        if (SendQuery(szHostName, address, m_settings.iNetBIOSPort, true) == EResolutionStatusResolved)
            return EResolutionStatusResolved;
    }
    // The general broadcast goes out after those of the interfaces, and also when there is no
    // provider or no interface passes the filters; SendQuery then reports what is lacking.
    return SendQuery(szHostName, m_settings.generalBroadcastAddress, m_settings.iNetBIOSPort, true);
}

bool CHostAddressResolution::GetBroadcastAddresses(std::vector<std::string>& addresses)
{
    CTraceScope trace("HAR::GBA");
    INetworkInterfaces* pInterfaces = m_pProvider != nullptr ? m_pProvider->GetNetworkInterfaces() : nullptr;
    if (pInterfaces == nullptr)
        return false;
    int iIndex = 0;
    // The loop uses this outer iIndex because the trace variable was given its address.
    STraceVariable indexVariable;
    InitTraceVariable(&indexVariable, "iIndex", &iIndex, TraceInt32);
    AddTraceVariable(&trace, &indexVariable);
    const int iCount = pInterfaces->GetCount();
    for (iIndex = 0; iIndex < iCount; ++iIndex) {
        // Each text is copied at once: an update may rewrite the entry.
        const wchar_t* wszName = pInterfaces->GetName(iIndex);
        if (wszName == nullptr)
            continue;
        // A filter that is set must match exactly. An interface without an address fails a set
        // address filter.
        if (!m_interfaceNameFilter.empty() && m_interfaceNameFilter != wszName)
            continue;
        const char* szAddress = pInterfaces->GetAddress(iIndex);
        if (!m_localAddressFilter.empty() && (szAddress == nullptr || m_localAddressFilter != szAddress))
            continue;
        const char* szGateway = pInterfaces->GetGateway(iIndex);
        // A missing text becomes an empty entry, which QueryNetBIOSBroadcast passes over.
        addresses.emplace_back(szGateway != nullptr ? szGateway : "");
    }
    return true;
}

// Sends one query and returns the lookup's status, which is waiting when the whole query went out.
// The earlier returns report a missing part and leave m_iStatus as it was.
int CHostAddressResolution::SendQuery(const char* szHostName, const std::string& server, int iPort, bool bNetBIOS)
{
    CTraceScope trace("HAR::ResLL4");
    uint32_t dwServer = 0;
    // A DNS server must be given as a number, since resolving its name would need this very
    // lookup. A broadcast address is passed on as it stands.
    if (!bNetBIOS && !PlatformParseIPv4(server.c_str(), &dwServer))
        return EResolutionStatusServerNotNumeric;
    if (m_pProvider == nullptr)
        return EResolutionStatusNoProvider;
    // Created at the first query and then shared, so that the answers of all servers asked arrive
    // at one listener. The reference taken here is given up in DropListener.
    if (m_pListener == nullptr) {
        int iLocalPort = 0;
        m_pListener = m_pProvider->CreatePacketsReceiver(m_interfaceNameFilter.c_str(), m_localAddressFilter.c_str(),
                                                         &iLocalPort, false, this);
        if (m_pListener == nullptr)
            return EResolutionStatusNoListener;
        m_pListener->AddRef();
    }
    IPacketsSender* pSender = m_pListener->CreateSender();
    if (pSender == nullptr)
        return EResolutionStatusNoSender;
    pSender->AddRef();
    pSender->SetDestination(server.c_str(), false, bNetBIOS, iPort);

    const int iLength = bNetBIOS ? BuildNetBIOSQuery(m_queryBuffer, m_wTransactionId, szHostName)
                                 : BuildDNSQuery(m_queryBuffer, m_wTransactionId, szHostName);
    // Length 0 means that no query could be built for this name, so nothing is sent.
    if (iLength == 0) {
        m_iStatus = EResolutionStatusNotSentWhole;
    } else {
        m_iStatus = EResolutionStatusWaiting;
        // Kept in the form FormatAddress gives, because MatchesLookup compares the sender's
        // address as text in that same form.
        if (!bNetBIOS)
            m_queriedServers.push_back(FormatAddress(dwServer));
        if (pSender->Send(m_queryBuffer, iLength, nullptr, nullptr) != iLength)
            m_iStatus = EResolutionStatusNotSentWhole;
    }
    pSender->Release();
    return m_iStatus;
}

// Decides whether a datagram may answer the current lookup. For DNS it must come from the DNS port
// of a server that was asked; for NetBIOS only the port is compared. The transaction identifier
// must then agree as well.
bool CHostAddressResolution::MatchesLookup(const char* szSenderAddress, int iSenderPort, const uint8_t* pData,
                                           int iLength)
{
    if (m_bNetBIOSLookup) {
        // Broadcast answers come from any host, from the name service port.
        if (iSenderPort != m_settings.iNetBIOSPort)
            return false;
    } else {
        if (iSenderPort != m_settings.iDNSPort || szSenderAddress == nullptr)
            return false;
        uint32_t dwSender = 0;
        if (!PlatformParseIPv4(szSenderAddress, &dwSender))
            return false;
        bool bQueried = false;
        for (const std::string& server : m_queriedServers)
            bQueried = bQueried || server == FormatAddress(dwSender);
        if (!bQueried)
            return false;
    }
    // Shorter datagrams are left to the reader, which refuses them.
    if (iLength < NAME_ANSWER_LENGTH_MIN)
        return true;
    // The identifier is in the first two bytes, high byte first: 0x12 0x34 reads as 0x1234.
    if (ReadU16BE(pData) != m_wTransactionId)
        return false;
    std::string question;
    uint16_t wType = 0;
    uint16_t wClass = 0;
    // A DNS answer repeats the question, so its name, type and class must be those asked for; the
    // case of letters does not count. If the question cannot be read, the datagram goes on to
    // ReadNameQueryAnswer.
    if (!m_bNetBIOSLookup && ReadDNSQuestion(pData, iLength, question, wType, wClass))
        return EqualNoCaseASCII(question, m_lastName.c_str()) && wType == DNS_TYPE_A && wClass == DNS_CLASS_IN;
    return true;
}

// Works in two parts: under the lock it judges the datagram and takes over listener and handler,
// and after the lock it drops the one and calls the other. Once the lookup is resolved, further
// datagrams only have their packet given back.
int CHostAddressResolution::ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSenderAddress,
                                        int iSenderPort, const uint8_t* pData, int iLength,
                                        IReturnablePacket* pPacket)
{
    CTraceScope trace("HAR::PP");
    IPacketsReceiver* pDoneListener = nullptr;
    IAddressResolutionHandler* pHandler = nullptr;
    std::string addressText;
    uint32_t dwAddress = 0;
    {
        CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
        if (m_iStatus != EResolutionStatusResolved) {
            if (!MatchesLookup(szSenderAddress, iSenderPort, pData, iLength)) {
                // This does not end the lookup: the status is still not resolved, so a fitting
                // answer that comes later is accepted.
                m_iStatus = EResolutionStatusUnexpected;
            } else {
                m_iStatus = EResolutionStatusParsing;
                const int iOutcome = ReadNameQueryAnswer(pData, iLength, m_bNetBIOSLookup, dwAddress);
                if (iOutcome != EResolutionStatusResolved) {
                    m_iStatus = iOutcome;
                } else {
                    // HandleResult: the lookup is done and its listener goes.
                    CTraceScope result("HAR::HRes");
                    m_dwAddress = dwAddress;
                    m_addressText = FormatAddress(dwAddress);
                    pDoneListener = TakeListener();
                    m_iStatus = EResolutionStatusResolved;
                    // Taking the handler out of the member under the lock means that one answer
                    // calls it once.
                    pHandler = std::exchange(m_pHandler, nullptr);
                    if (pHandler != nullptr)
                        m_dwCallingThread = PlatformGetCurrentThreadId();
                    addressText = m_addressText;
                }
            }
        }
    }
    DropListener(pDoneListener);
    // The handler may call back into the resolver: the lock is free.
    if (pHandler != nullptr) {
        // The resolver is used again after the handler returns, so it must still exist then.
        pHandler->OnAddressResolved(addressText.c_str(), &dwAddress);
        CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
        m_dwCallingThread = 0;
    }
    // The packet goes back on every path, also for datagrams that were ignored.
    if (pPacket != nullptr)
        pPacket->GiveBack();
    return 0;
}

IReturnablePacket* CHostAddressResolution::AllocatePacket(uint8_t**, int*)
{
    // The resolver supplies no packet of its own and leaves the outputs untouched; ParsePacket
    // accepts a null packet accordingly.
    return nullptr;
}

// Clears the handler before waiting, so no new call can start from the present lookup. When it
// returns on another thread than the handler's, a running call has ended.
void CHostAddressResolution::Disconnect()
{
    IPacketsReceiver* pListener = nullptr;
    {
        CMutualExclusionLock lock(m_lock, WAIT_WITHOUT_LIMIT);
        pListener = TakeListener();
        m_pHandler = nullptr;
        // The handler may be ending its owner on another thread: wait it
        // out, unless this is that call.
        const uint32_t dwSelf = PlatformGetCurrentThreadId();
        // A call from inside the handler must not wait, as it would wait for itself.
        while (m_dwCallingThread != 0 && m_dwCallingThread != dwSelf) {
            // The lock is let go during the sleep because ParsePacket needs it to set
            // m_dwCallingThread back to 0.
            lock.Unlock();
            PlatformSleepMilliseconds(1);
            lock.Relock(WAIT_WITHOUT_LIMIT);
        }
    }
    DropListener(pListener);
}

// Needs the lock held. The reference passes to the caller, who hands it to DropListener after
// unlocking; a second taker gets null, so the listener is released once.
IPacketsReceiver* CHostAddressResolution::TakeListener()
{
    return std::exchange(m_pListener, nullptr);
}

void CHostAddressResolution::DropListener(IPacketsReceiver* pListener)
{
    if (pListener != nullptr) {
        // Disconnected while the reference is still held, since Release may end the listener.
        pListener->Disconnect();
        pListener->Release();
    }
}
