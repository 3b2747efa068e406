/*
 * Builds socket objects, gives them this provider and registers servers and datagram listeners
 * with the socket traffic listener once their sockets are open; from then on its polling threads
 * drive them. The local address queries answer from a list that FindLocalIPAddresses fills, so
 * they find nothing until it has run. DNS queries read the resolver file afresh on each call. One
 * lock guards the address list and the resolver path; the creating methods do not take it.
 */
#include "net/SocketConnectionsProvider.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/ConnectionsServer.h"
#include "net/DatagramSender.h"
#include "net/DatagramsListener.h"
#include "net/NetworkProviderEntry.h"
#include "net/ReliableConnection.h"
#include "net/SocketTrafficListener.h"
#include "platform/Sockets.h"

// Members are built in declaration order: m_interfaces receives this when the lock and the address
// list exist but m_resolverConfigPath does not.
CSocketConnectionsProvider::CSocketConnectionsProvider(CWindowsNetworkInterfaces::AddressReader reader)
    : m_interfaces(this, std::move(reader))
{
}

void CSocketConnectionsProvider::SetResolverConfigPath(const std::string& path)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_resolverConfigPath = path;
}

IInternetConnection* CSocketConnectionsProvider::CreateReliableConnection()
{
    CReliableConnection* p = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    p->SetProvider(this);
    return p;
}

IConnectionsListener* CSocketConnectionsProvider::CreateConnectionsServer(const char* szLocalAddress, int* piPort,
                                                                         IConnectionProtocolManagement* pOwner)
{
    CConnectionsServer* pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    pServer->SetProvider(this);
    pServer->SetOwner(pOwner);
    if (!pServer->Listen(szLocalAddress, piPort)) {
        // A new object starts without a reference. Taking one keeps the server alive through
        // Disconnect, and dropping it deletes the server.
        pServer->AddRef();
        pServer->Disconnect();
        pServer->Release();
        return nullptr;
    }
    // Registered last, because AddHandler may arm the socket at once and a polling thread may then
    // call the server before this method returns.
    if (CSocketTrafficListener* pTraffic = GetSocketTrafficListener())
        pTraffic->AddHandler(pServer);
    return pServer;
}

IPacketsReceiver* CSocketConnectionsProvider::CreatePacketsReceiver(const wchar_t* wszInterfaceName,
                                                                   const char* szAddress, int* piPort,
                                                                   bool bMulticast, IPacketParser* pParser)
{
    CTraceScope scope("CSP::AP");
    CDatagramsListener* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
    pListener->SetParser(pParser);
    pListener->SetProvider(this);
    const int iPort = piPort != nullptr ? *piPort : 0;
    if (!pListener->StartListening(wszInterfaceName, szAddress, iPort, true, bMulticast)) {
        pListener->AddRef();
        pListener->Release();
        return nullptr;
    }
    // Only a request for port 0 is answered with the port in use; a caller that asked for 5000
    // keeps its value. A null piPort also counts as 0, with nothing written back.
    if (piPort != nullptr && iPort == 0)
        *piPort = pListener->GetPort();
    if (CSocketTrafficListener* pTraffic = GetSocketTrafficListener())
        pTraffic->AddHandler(pListener);
    return pListener;
}

IPacketsSender* CSocketConnectionsProvider::CreatePacketsSender()
{
    CDatagramSender* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>(this);
    // The sender is not added to the traffic listener here, unlike servers and receivers.
    pSender->OpenOwnSocket();
    return pSender;
}

int CSocketConnectionsProvider::FindLocalIPAddresses()
{
    CTraceScope scope("CSP::FLIPA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_localAddresses.clear();
    const int iCount = m_interfaces.GetCount();
    for (int i = 0; i < iCount; ++i) {
        const char* szAddress = m_interfaces.GetAddress(i);
        // Interfaces without an address take no slot, so list indexes can differ from interface
        // indexes: with three interfaces and the second one blank, index 1 is the third.
        if (szAddress != nullptr && szAddress[0] != '\0')
            m_localAddresses.emplace_back(szAddress);
    }
    return static_cast<int>(m_localAddresses.size());
}

bool CSocketConnectionsProvider::IsLocalAddress(const char* szAddress)
{
    if (szAddress == nullptr)
        return false;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Compares text exactly, so another spelling of the same address does not match.
    for (const std::string& address : m_localAddresses)
        if (address == szAddress)
            return true;
    return false;
}

bool CSocketConnectionsProvider::GetLocalIPAddress(int iIndex, char* szBuffer)
{
    CTraceScope scope("CSP::GLIPA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Checked under the lock, since a new FindLocalIPAddresses can shorten the list. On false the
    // buffer is left untouched.
    if (szBuffer == nullptr || iIndex < 0 || iIndex >= static_cast<int>(m_localAddresses.size()))
        return false;
    const std::string& text = m_localAddresses[static_cast<size_t>(iIndex)];
    // The buffer holds kLocalAddressTextSize bytes; a longer text is cut.
    const size_t length = std::min(text.size(), static_cast<size_t>(kLocalAddressTextSize - 1));
    memcpy(szBuffer, text.data(), length);
    szBuffer[length] = '\0';
    return true;
}

int CSocketConnectionsProvider::GetDNSServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                                      std::vector<std::string>* pServers)
{
    CTraceScope scope("HAR::GWDNSA");
    if (pServers == nullptr)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The system keeps one server list for all interfaces: it applies when
    // an interface with that name and that address exists.
    const std::wstring name = wszInterfaceName != nullptr ? wszInterfaceName : L"";
    const std::string local = szLocalAddress != nullptr ? szLocalAddress : "";
    // A null or empty argument matches any interface; with both empty the file is read without
    // looking for one. Otherwise a single interface must satisfy both.
    if (!name.empty() || !local.empty()) {
        bool bFound = false;
        const int iCount = m_interfaces.GetCount();
        for (int i = 0; i < iCount && !bFound; ++i) {
            const wchar_t* wszName = m_interfaces.GetName(i);
            const char* szAddress = m_interfaces.GetAddress(i);
            bFound = (name.empty() || (wszName != nullptr && name == wszName)) &&
                     (local.empty() || (szAddress != nullptr && local == szAddress));
        }
        if (!bFound)
            return 0;
    }
    // A file that cannot be opened yields no lines, so the result is 0. Servers are appended, and
    // what the caller already had in the vector stays.
    std::ifstream file(m_resolverConfigPath);
    std::string line;
    int iAppended = 0;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword, server;
        if (!(words >> keyword >> server) || keyword != "nameserver")
            continue;
        uint32_t dwAddress = 0;
        // IPv4 only; an IPv6 server does not parse.
        if (server.find(':') != std::string::npos || !PlatformParseIPv4(server.c_str(), &dwAddress) ||
            dwAddress == 0 || dwAddress == 0xFFFFFFFFu)
            continue;
        // Four numbers of up to three digits and three dots make 15 characters, plus the
        // terminator.
        char text[16];
        PlatformFormatIPv4(dwAddress, text);
        pServers->emplace_back(text);
        ++iAppended;
    }
    return iAppended;
}

INetworkConnectionsProvider* GetSocketConnectionsProvider()
{
    // Built on the first call; the language makes that safe when several threads arrive together.
    static CSocketConnectionsProvider provider;
    return &provider;
}
