#pragma once
// One (provider, interface, local address) of the global time client: the
// resolver of the server name, the datagram listener and the sender on its
// socket, and the request in flight. Create it as AutoDeleteThreadObjectImpl.
// One lock serializes the query steps (resolve, send, disconnect); a second
// guards what an answer is checked against, so the answer's polling thread
// never waits for a provider call.
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "core/Sticky.h"
#include "core/Stopwatch.h"
#include "net/AddressResolutionHandler.h"

class CHostAddressResolution;
class INetworkConnectionsProvider;
class IPacketParser;
class IPacketsReceiver;
class IPacketsSender;

// What an accepted answer gives.
struct SNtpAnswer {
    uint64_t ullReceiveTime = 0;   // T2
    uint64_t ullTransmitTime = 0;  // T3
    int64_t llRoundTrip = 0;       // microseconds
    std::string serverAddress;
};

class CETInterface : public IAddressResolutionHandler, public virtual ISticky {
public:
    CETInterface(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, const char* szLocalAddress);
    ~CETInterface() override;
    CETInterface(const CETInterface&) = delete;
    CETInterface& operator=(const CETInterface&) = delete;

    void SetParser(IPacketParser* pParser);
    void SetServerHostName(const std::string& name);

    bool Matches(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                 const char* szLocalAddress) const;

    void ResolveAndSendTimeQuery();
    void SendTimeQuery();
    // Checks a datagram against the request in flight; true (and the answer
    // filled) only for the one valid reply to it.
    bool AcceptAnswer(const char* szSenderAddress, int iSenderPort, const uint8_t* pData, int iLength,
                      SNtpAnswer& answer);
    void Disconnect();

    // IAddressResolutionHandler
    void OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress) override;

    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    const std::wstring& GetInterfaceName() const { return m_interfaceName; }
    const std::string& GetLocalAddress() const { return m_localAddress; }
    int GetLocalPort();
    std::string GetServerAddress();

private:
    // With the query lock held.
    void SendTimeQueryLocked();

    CMutualExclusion m_queryLock;
    CMutualExclusion m_stateLock;
    std::string m_serverHostName;
    const std::string m_localAddress;
    std::string m_serverAddress;  // under the state lock
    const std::wstring m_interfaceName;
    INetworkConnectionsProvider* const m_pProvider;
    IPacketsReceiver* m_pListener = nullptr;         // counted
    IPacketsSender* m_pSender = nullptr;             // counted
    CHostAddressResolution* m_pResolver = nullptr;  // counted
    IPacketParser* m_pParser = nullptr;
    int m_iLocalPort = 0;
    CStopwatch m_stopwatch;  // under the state lock
    // The random transmit timestamp of the request in flight, which a
    // genuine reply echoes as its origin timestamp.
    uint8_t m_nonce[8] = {};
    bool m_bAwaiting = false;
};
