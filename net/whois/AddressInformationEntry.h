#pragma once
// The whois lookup of one IPv4 address, run in a thread of its own: a
// query over TCP to the first whois server, following referrals from server
// to server (at most 10 queries), then the organisation name and the
// country from the last answer. Create it as AutoDeleteThreadObjectImpl;
// the thread holds a reference while it runs. The answer buffer lives in
// the entry, and only the connection chosen for the query may write to it,
// so a late event of a dropped connection changes nothing.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/whois/AddressLookupSettings.h"

class IInternetConnection;
class INetworkConnectionsProvider;

enum EAddressInformationState : int32_t {
    ADDRESS_INFORMATION_RUNNING = 0,
    ADDRESS_INFORMATION_DONE = 2,
    ADDRESS_INFORMATION_FAILED = 3,
};

constexpr int kWhoisAnswerSize = 65536;
constexpr int kWhoisMaxQueries = 10;
constexpr int kWhoisPort = 43;

class CAddressInformationEntry : public CSimpleThread, public IConnectionProtocolManagement, public virtual ISticky {
public:
    explicit CAddressInformationEntry(const char* szAddress);
    ~CAddressInformationEntry() override;
    CAddressInformationEntry(const CAddressInformationEntry&) = delete;
    CAddressInformationEntry& operator=(const CAddressInformationEntry&) = delete;

    // Not counted.
    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetSettings(const SAddressLookupSettings& settings) { m_settings = settings; }

    // Starts the "lookup address" thread; when it cannot start the lookup
    // ends failed at once.
    void Start();
    int ThreadMain(uintptr_t param) override;
    void Run();
    // The bytes the server sent before it closed (or the wait ended); 0 or
    // -1 when no connection could be made.
    int QueryServer(const std::string& server);
    void ReadAvailable(IInternetConnection* pConnection);

    // IConnectionProtocolManagement
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;

    int GetState() const { return m_iState.load(std::memory_order_acquire); }
    // Valid once the state is final.
    std::string GetName();
    std::string GetCountry();
    const std::string& GetAddress() const { return m_address; }
    bool WaitDone(uint32_t dwMilliseconds) { return m_done.Wait(dwMilliseconds); }
    // How many queries the lookup has sent so far.
    int GetQueryCount() const { return m_iQueries.load(std::memory_order_relaxed); }

private:
    // A connection made and connecting towards the server, counted; null
    // when it could not be made or its connect failed at once.
    IInternetConnection* StartConnection(const std::string& server, const wchar_t* wszInterfaceName,
                                         const char* szLocalAddress);
    void DropCandidate(IInternetConnection* pConnection);
    bool IsCandidate(IInternetConnection* pConnection) const;

    const std::string m_address;
    std::string m_name;
    std::string m_country;
    std::atomic<int32_t> m_iState{ADDRESS_INFORMATION_RUNNING};
    INetworkConnectionsProvider* m_pProvider = nullptr;
    SAddressLookupSettings m_settings;
    CEventObject m_done;
    CEventObject m_connected;
    CEventObject m_closed;
    std::atomic<int> m_iQueries{0};

    // Guards the answer, its count and the connections of the query.
    CMutualExclusion m_lock;
    std::vector<char> m_answer;
    int32_t m_iReceived = 0;
    std::vector<IInternetConnection*> m_candidates;  // connecting, not yet chosen
    IInternetConnection* m_pChosen = nullptr;
    bool m_bAllStarted = false;  // every candidate of the query has been started
};
