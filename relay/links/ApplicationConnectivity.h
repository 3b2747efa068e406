#pragma once
// Turns the console's connection settings into running connections through
// the relay core: the local server's listeners, the outgoing connections to
// the configured servers, and the reference-server connection that is kept
// only while nothing else is connected. The shell makes one, gives it the
// relay core, the settings, the logger and the switches, and calls Start
// at each connect with the provider to use.
//
// Start, DisconnectAll and Stop run on the shell's thread; the count
// changes come from a polling thread. Both may replace the reference-server
// link, so it is kept under the object's own mutex, and a replaced link is
// stopped after that mutex is released.
#include <cstdint>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "messaging/ActiveConnectionsCountProbe.h"

class CMessagingProtocolManagement;
class CMonitorConnectionParameters;
class IDisconnectable;
class INetworkConnectionsProvider;
class IXMLLogger;
struct SServerConnection;

class CApplicationConnectivity : public IActiveConnectionsCountProbe {
public:
    // Results of Start.
    static constexpr int kNoConnection = 1;
    static constexpr int kServerStarted = 2;
    static constexpr int kServerFailed = 3;
    static constexpr int kConnectionStarted = 4;
    static constexpr int kConnectionFailed = 5;
    static constexpr int kSecureNotAllowed = 6;
    // The local server's ports, and the servers' ports this side connects to.
    static constexpr int kTcpPort = 12654;
    static constexpr int kUdpPort = 12655;

    CApplicationConnectivity();
    virtual ~CApplicationConnectivity();
    CApplicationConnectivity(const CApplicationConnectivity&) = delete;
    CApplicationConnectivity& operator=(const CApplicationConnectivity&) = delete;

    // Counted; each replaces and releases the previous one.
    void SetProtocolManagement(CMessagingProtocolManagement* pRelay);
    void SetLogger(IXMLLogger* pLogger);
    // Not owned; read at each Start.
    void SetConnectionSettings(const CMonitorConnectionParameters* pSettings) { m_pSettings = pSettings; }
    // Not owned; set before each Start.
    void SetNetworkConnectionsProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }

    // Switches (defaults: secure allowed, no identification, network time on).
    void SetAllowSecureConnections(bool bAllow) { m_bAllowSecure = bAllow; }
    void SetSendIdentification(bool bSend) { m_bSendIdentification = bSend; }
    // Whether a connect starts the network-time client (the session's
    // cvn:NetworkTime switch).
    void SetNetworkTimeSwitch(bool bOn) { m_bNetworkTime = bOn; }
    bool GetNetworkTimeSwitch() const { return m_bNetworkTime; }
    // The address the local server listens on (the session's
    // cvn:LocalServer cvn:Address); empty listens on every address.
    void SetLocalServerAddress(const std::string& address) { m_localServerAddress = address; }
    const std::string& GetLocalServerAddress() const { return m_localServerAddress; }
    // Copied into the relay core at each Start; 0 unless set.
    void SetOutgoingConnectionOption(int32_t iOption) { m_iOutgoingConnectionOption = iOption; }

    // One of the results above (0 in mode 3 when nothing failed).
    int Start();
    // IActiveConnectionsCountProbe.
    void HandleActiveConnectionsCount(int32_t iConnected) override { OnActiveConnectionsCountChanged(iConnected); }
    void OnActiveConnectionsCountChanged(int iCount);
    // Disconnects every started connection, then everything of the relay.
    void DisconnectAll();
    // The clean-up the destructor also runs; no count call reaches this
    // object once it returns.
    void Stop();

    // For the shell's status and the tests.
    bool HasReferenceServerConnection();
    int GetStartedConnectionsCount();

private:
    // Mode 1 for one server, or an entry of mode 3's list.
    int StartServerConnection(const std::wstring& address, bool bSecure, int iTransport, const std::wstring& userName,
                              const std::wstring& password, const wchar_t* wszFailureText);
    bool StartLocalServer();
    void StartReferenceServerConnection();
    void Log(int iLevel, const wchar_t* wszText, const std::wstring* pAddress = nullptr);
    // Swaps the reference-server link under the mutex; the old one is
    // stopped and released after it.
    void ReplaceReferenceServerConnection(IDisconnectable* pNew);

    CMessagingProtocolManagement* m_pRelay = nullptr;  // counted
    IXMLLogger* m_pLogger = nullptr;                   // counted
    const CMonitorConnectionParameters* m_pSettings = nullptr;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    bool m_bAllowSecure = true;
    bool m_bSendIdentification = false;
    bool m_bNetworkTime = true;
    std::string m_localServerAddress;
    int32_t m_iOutgoingConnectionOption = 0;

    CMutualExclusion m_csMembers;
    std::vector<IDisconnectable*> m_started;         // counted
    IDisconnectable* m_pReferenceServer = nullptr;   // counted
    bool m_bProbeRegistered = false;
    // What the count probe reads of the settings, copied by Start.
    bool m_bReferenceSwitch = false;
    std::string m_referenceAddress;
    int m_iReferencePort = 0;
};
