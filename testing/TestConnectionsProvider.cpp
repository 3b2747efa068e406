/*
 * Serves the network code under test with real connections, listeners and senders, while local
 * addresses, interfaces and DNS servers come from what the test has set. The setters and the
 * queries share those lists under one lock, so a test may change them while other threads ask. The
 * objects it creates get this provider, through which they can come back for those answers.
 * Counters record successful creations and DNS queries for the test to check.
 */
#include "testing/TestConnectionsProvider.h"

#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "net/DatagramSender.h"
#include "net/DatagramsListener.h"
#include "net/ReliableConnection.h"
#include "net/SocketTrafficListener.h"

CTestConnectionsProvider::CTestConnectionsProvider(CSocketTrafficListener* pTrafficListener)
{
    SetSocketTrafficListener(pTrafficListener);
}

void CTestConnectionsProvider::AddDNSServer(const std::string& server, const std::wstring& interfaceName,
                                            const std::string& localAddress)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Entries keep their order and duplicates stay, so a server added twice is reported twice. An
    // empty interface name or local address makes the entry match any.
    m_dnsServers.push_back({server, interfaceName, localAddress});
}

void CTestConnectionsProvider::ClearDNSServers()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_dnsServers.clear();
}

void CTestConnectionsProvider::SetLocalAddresses(const std::vector<std::string>& addresses)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_localAddresses = addresses;
}

void CTestConnectionsProvider::SetNetworkInterfaces(INetworkInterfaces* pInterfaces)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pInterfaces = pInterfaces;
}

IInternetConnection* CTestConnectionsProvider::CreateReliableConnection()
{
    // Registers with the traffic listener when it connects, and looks names
    // up through this provider's DNS servers.
    CReliableConnection* p = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    p->SetProvider(this);
    ++m_iConnectionsCreated;
    return p;
}

IPacketsReceiver* CTestConnectionsProvider::CreatePacketsReceiver(const wchar_t* wszInterfaceName,
                                                                  const char* szAddress, int* piPort,
                                                                  bool bMulticast, IPacketParser* pParser)
{
    // Lets a test play out a failed creation: no listener is made and neither the port nor the
    // counter changes.
    if (m_bFailReceivers.load())
        return nullptr;
    CDatagramsListener* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
    pListener->SetParser(pParser);
    pListener->SetProvider(this);
    const int iPort = piPort != nullptr ? *piPort : 0;
    if (!pListener->StartListening(wszInterfaceName, szAddress, iPort, true, bMulticast)) {
        // Nobody holds the new listener yet, so one reference is taken and dropped to let its own
        // counting dispose of it, in place of a plain delete.
        pListener->AddRef();
        pListener->Release();
        return nullptr;
    }
    // Port 0 asks for any free port, and the caller learns the one obtained through the same
    // variable. A port asked for by number is left as it was.
    if (piPort != nullptr && *piPort == 0)
        *piPort = pListener->GetPort();
    // Registered only once listening has succeeded, so the traffic listener is never given one
    // that failed to start.
    if (CSocketTrafficListener* pTraffic = GetSocketTrafficListener())
        pTraffic->AddHandler(pListener);
    ++m_iReceiversCreated;
    return pListener;
}

IPacketsSender* CTestConnectionsProvider::CreatePacketsSender()
{
    CDatagramSender* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>(this);
    pSender->OpenOwnSocket();
    ++m_iSendersCreated;
    return pSender;
}

// The count bounds the indexes for GetLocalIPAddress, 0 to count - 1. The lock is released between
// the two calls, so the list may shrink meanwhile; the later call checks its index again.
int CTestConnectionsProvider::FindLocalIPAddresses()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_localAddresses.size());
}

bool CTestConnectionsProvider::IsLocalAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const std::string& address : m_localAddresses) {
        // Compares the text exactly, so another spelling of the same address does not match. Null
        // matches nothing.
        if (szAddress != nullptr && address == szAddress)
            return true;
    }
    return false;
}

bool CTestConnectionsProvider::GetLocalIPAddress(int iIndex, char* szBuffer)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_localAddresses.size() || szBuffer == nullptr)
        return false;
    const std::string& address = m_localAddresses[static_cast<size_t>(iIndex)];
    // Cuts an overlong address to leave room for the terminating zero, so at most
    // kLocalAddressTextSize characters are written. On false the buffer is untouched.
    const size_t length = address.size() < kLocalAddressTextSize - 1 ? address.size() : kLocalAddressTextSize - 1;
    std::memcpy(szBuffer, address.data(), length);
    szBuffer[length] = '\0';
    return true;
}

INetworkInterfaces* CTestConnectionsProvider::GetNetworkInterfaces()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The lock covers reading the pointer, not the use of the object afterwards, so the interfaces
    // must stay alive while callers work with them.
    return m_pInterfaces;
}

int CTestConnectionsProvider::GetDNSServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                                    std::vector<std::string>* pServers)
{
    // Counted before the null check, so a query without a result list counts too.
    ++m_iDNSQueries;
    if (pServers == nullptr)
        return 0;
    const std::wstring name = wszInterfaceName != nullptr ? wszInterfaceName : L"";
    const std::string address = szLocalAddress != nullptr ? szLocalAddress : "";
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iAppended = 0;
    for (const SDNSServer& entry : m_dnsServers) {
        // A filter rejects only when both sides name something and differ. An entry for "eth0" is
        // passed over for "eth1" but returned for "eth0" or a null name; an entry without a name
        // is returned for all three. The local address below works the same way, and both must
        // pass.
        if (!entry.interfaceName.empty() && !name.empty() && entry.interfaceName != name)
            continue;
        if (!entry.localAddress.empty() && !address.empty() && entry.localAddress != address)
            continue;
        // Appends after whatever the caller's list already holds; the return value counts just the
        // new ones.
        pServers->push_back(entry.server);
        ++iAppended;
    }
    return iAppended;
}
