#pragma once
// Turns one host name into one IPv4 address without the system's resolver:
// at once from a numeric text, from the last result or from the hosts file;
// otherwise by its own queries sent through the owner's connections
// provider: DNS (UDP 53) to every DNS server the provider knows for the
// owner's interface when the name has a dot, else a NetBIOS name query
// (UDP 137) broadcast on every interface and on the all-ones address. The
// first usable answer completes the lookup and goes to the owner's handler.
//
// One resolver serves one owner, one interface and one name at a time.
// Create it counted (AutoDeleteThreadObjectImpl), take a reference, set the
// provider and the filters, then Resolve; call Disconnect before dropping
// the last reference. The owner's thread and the polling thread that
// receives the answers share a lock, which is never held while the handler
// is called.
#include <cstdint>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/Stopwatch.h"
#include "core/io/Connection.h"
#include "net/PacketParser.h"
#include "net/resolve/NameQueryCoding.h"

class IAddressResolutionHandler;
class INetworkConnectionsProvider;
class IPacketsReceiver;

// Where a resolver looks and sends. A new resolver takes a copy of the
// process-wide defaults; tests set them before any resolver is made.
struct SHostResolutionSettings {
    std::wstring hostsFilePath = L"/etc/hosts";  // empty: no hosts file
    std::string generalBroadcastAddress = "255.255.255.255";
    int iDNSPort = DNS_SERVER_PORT;
    int iNetBIOSPort = NETBIOS_NAME_SERVICE_PORT;
};

class CHostAddressResolution : public IPacketParser, public IDisconnectable {
public:
    CHostAddressResolution();
    ~CHostAddressResolution() override;
    CHostAddressResolution(const CHostAddressResolution&) = delete;
    CHostAddressResolution& operator=(const CHostAddressResolution&) = delete;

    static void SetDefaultSettings(const SHostResolutionSettings& settings);
    static SHostResolutionSettings GetDefaultSettings();
    void SetSettings(const SHostResolutionSettings& settings);

    // Set by the owner before the first Resolve. Not counted.
    void SetProvider(INetworkConnectionsProvider* pProvider);
    // Empty (or null) means any local address / any interface.
    void SetLocalAddressFilter(const char* szLocalAddress);
    void SetInterfaceNameFilter(const wchar_t* wszInterfaceName);

    // True when the address is known now: *pdwAddress (when given) and the
    // address text hold it. False when the network was asked (the handler
    // is called if an answer comes) or the lookup failed. The port is not
    // used. A numeric name leaves the status, the last name and the handler
    // as they are.
    bool Resolve(const char* szHostName, int iPort, uint32_t* pdwAddress, IAddressResolutionHandler* pHandler);

    // The result in dotted form (from the numeric name, the hosts file or
    // the answer).
    std::string GetAddressText();
    // The result, network byte order.
    uint32_t GetAddress();
    // An EResolutionStatus.
    int GetStatus();
    // True when the last network lookup started more than that long ago
    // (owners give up waiting on it).
    bool HasLookupRunFor(int64_t iMicroseconds);

    // The hosts file to scan; false when there is none.
    bool GetHostsFilePath(std::wstring& path);
    // Scans the hosts file for the name (case-sensitive); the first line
    // that names it gives its address text. False when not found or the
    // file cannot be read.
    bool FindHostInHostsFile(const std::wstring& path, const char* szHostName, std::string& address);

    // IPacketParser: an answer from the listener; ignored unless it answers
    // the open lookup (transaction id, and for DNS the server, port and
    // question).
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                    const char* szSenderAddress, int iSenderPort, const uint8_t* pData, int iLength,
                    IReturnablePacket* pPacket) override;
    // None: answers are received into the listener's own buffer.
    IReturnablePacket* AllocatePacket(uint8_t** ppBuffer, int* piSize) override;

    // IDisconnectable: the listener and the handler go; the result and
    // status stay. A handler call in progress on another thread is waited
    // out, so the handler is never called after this returns.
    void Disconnect() override;

private:
    int ResolveLowLevel(const char* szHostName, uint32_t* pdwAddress);
    int QueryDNSServers(const char* szHostName);
    int QueryNetBIOSBroadcast(const char* szHostName);
    bool GetBroadcastAddresses(std::vector<std::string>& addresses);
    int SendQuery(const char* szHostName, const std::string& server, int iPort, bool bNetBIOS);
    bool MatchesLookup(const char* szSenderAddress, int iSenderPort, const uint8_t* pData, int iLength);
    // With the lock held; returns the listener to disconnect and release
    // after the lock is left.
    IPacketsReceiver* TakeListener();
    static void DropListener(IPacketsReceiver* pListener);

    CMutualExclusion m_lock;
    std::string m_localAddressFilter;
    std::string m_lastName;
    std::string m_addressText;
    std::wstring m_interfaceNameFilter;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketsReceiver* m_pListener = nullptr;  // counted
    IAddressResolutionHandler* m_pHandler = nullptr;
    // The thread calling the handler now, 0 when none.
    uint32_t m_dwCallingThread = 0;
    uint32_t m_dwAddress = 0;
    CStopwatch m_stopwatch;
    uint8_t m_queryBuffer[NAME_QUERY_BUFFER_SIZE] = {};
    int m_iStatus;
    // The open network lookup: its transaction id, kind and the DNS servers
    // its queries went to.
    uint16_t m_wTransactionId = 0;
    bool m_bNetBIOSLookup = false;
    std::vector<std::string> m_queriedServers;
    SHostResolutionSettings m_settings;
};
