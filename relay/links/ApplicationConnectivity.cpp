/*
 * Starts what the connection settings ask for and keeps the handles needed to end it again. Start
 * picks the mode, passes each server to StartServerConnection, and then sets up the reference link
 * and the social network request. Handles gather in m_started until DisconnectAll or Stop takes
 * them, while the reference link has its own pointer, driven by the active-connections count. The
 * mutex covers these members and the copied reference settings; calls into the relay and on the
 * handles are made after it is released.
 */
#include "relay/links/ApplicationConnectivity.h"

#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/Connection.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "records/console/MonitorConnectionParameters.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/MessagingProtocolManagement.h"

CApplicationConnectivity::CApplicationConnectivity() = default;

CApplicationConnectivity::~CApplicationConnectivity()
{
    Stop();
}

// The new object is counted before the old one is released, so setting the same pointer again
// can't drop its last reference in between.
void CApplicationConnectivity::SetProtocolManagement(CMessagingProtocolManagement* pRelay)
{
    if (pRelay != nullptr)
        pRelay->AddRef();
    if (CMessagingProtocolManagement* pOld = std::exchange(m_pRelay, pRelay))
        pOld->Release();
}

void CApplicationConnectivity::SetLogger(IXMLLogger* pLogger)
{
    if (pLogger != nullptr)
        pLogger->AddRef();
    if (IXMLLogger* pOld = std::exchange(m_pLogger, pLogger))
        pOld->Release();
}

void CApplicationConnectivity::Log(int iLevel, const wchar_t* wszText, const std::wstring* pAddress)
{
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    CXMLLogMessage message(wszText);
    if (pAddress != nullptr)
        message.AddWideStringParameter(L"Address", *pAddress);
    message.Log(m_pLogger, iLevel);
}

// Relies on Start having checked m_pRelay. An empty address is passed as null.
bool CApplicationConnectivity::StartLocalServer()
{
    return m_pRelay->StartServer(m_pProvider, m_localServerAddress.empty() ? nullptr : m_localServerAddress.c_str(),
                                 kTcpPort, kUdpPort);
}

int CApplicationConnectivity::StartServerConnection(const std::wstring& address, bool bSecure, int iTransport,
                                                    const std::wstring& userName, const std::wstring& password,
                                                    const wchar_t* wszFailureText)
{
    // Refused before the relay is asked, so no handle exists and nothing needs undoing.
    if (bSecure && !m_bAllowSecure) {
        Log(LOG_LEVEL_ERROR, L"Secure connection is not allowed", &address);
        return kSecureNotAllowed;
    }
    CMonitorIdentification identification;
    identification.m_userName = userName;
    identification.m_password = password;
    IDisconnectable* pHandle =
        m_pRelay->StartConnectionToServer(m_pProvider, MakeUTF8String(address).c_str(), kTcpPort, kUdpPort, nullptr,
                                          bSecure, iTransport, m_bSendIdentification ? &identification : nullptr);
    if (pHandle == nullptr) {
        Log(LOG_LEVEL_ERROR, wszFailureText, &address);
        return kConnectionFailed;
    }
    {
        // The list is locked just for the insertion; the relay call above runs without the mutex.
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        m_started.push_back(pHandle);  // the starter's reference
    }
    Log(LOG_LEVEL_STATUS, L"Started connection to server", &address);
    return kConnectionStarted;
}

int CApplicationConnectivity::Start()
{
    CTraceScope trace("AppCon::Start");
    // Without a relay or settings nothing is started and no option is changed.
    if (m_pRelay == nullptr || m_pSettings == nullptr)
        return kConnectionFailed;
    const CMonitorConnectionParameters& settings = *m_pSettings;
    const int iMode = settings.ConnectionType;
    if (m_bNetworkTime && iMode != ConnectionTypeNone)
        m_pRelay->StartEarthTime(m_pProvider);
    // Both options are set before the switch, ahead of the first server or connection that it
    // starts.
    m_pRelay->SetOutgoingConnectionOption(m_iOutgoingConnectionOption);
    m_pRelay->SetInterfaceUtilizationPolicy(settings.InterfaceUtilizationPolicy);

    // Stays 0 for an unknown mode, and for mode 3 without a local server when no entry fails.
    int iResult = 0;
    switch (iMode) {
    case ConnectionTypeNone:
        iResult = kNoConnection;
        Log(LOG_LEVEL_STATUS, L"No connection specified");
        break;
    case ConnectionTypeToServer: {
        iResult = StartServerConnection(settings.ServerAddress, settings.Secure, settings.TransportProtocol,
                                        settings.UserName, settings.Password, L"Failed to start connection to server");
        break;
    }
    case ConnectionTypeAsServer:
        if (StartLocalServer()) {
            iResult = kServerStarted;
            Log(LOG_LEVEL_STATUS, L"Started server");
        } else {
            iResult = kServerFailed;
            Log(LOG_LEVEL_ERROR, L"Server failed to start");
        }
        break;
    case ConnectionTypeMultiple: {
        const SMultipleConnectionParameters& multiple = settings.MultipleConnections;
        // A started server gives 2 here, but a later entry that fails replaces it with 5. With
        // several failures the last one is returned, though the connections that did start keep
        // running.
        if (multiple.EnableLocalServer)
            iResult = StartLocalServer() ? kServerStarted : kServerFailed;
        m_pRelay->SetConnectivityMark(multiple.ShareDevicesAmongServers);
        for (const SServerConnection& entry : multiple.ServerConnections) {
            if (!entry.Enable)
                continue;
            const int iEntry = StartServerConnection(entry.ServerAddress, entry.Secure, entry.TransportProtocol,
                                                     entry.UserName, entry.Password,
                                                     L"Failed to start a connection to server");
            // Only a failing or refused entry sets the result.
            if (iEntry != kConnectionStarted)
                iResult = iEntry;
        }
        break;
    }
    default:
        break;
    }

    bool bStartReference = false;
    {
        // The count calls come on another thread, so they work from these copies and not from the
        // settings object. An existing reference link is left alone, even if its address has
        // changed.
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        m_bReferenceSwitch = settings.EnableReferenceConnection;
        m_referenceAddress = MakeUTF8String(settings.ReferenceServerAddress);
        m_iReferencePort = settings.ReferencePortNumber;
        bStartReference = m_bReferenceSwitch && m_pReferenceServer == nullptr;
    }
    if (settings.EnableReferenceConnection) {
        bool bRegister;
        {
            CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
            // Start can run many times, but the exchange lets just the first call register the
            // probe; Stop resets the flag so that a later Start can register again.
            bRegister = !std::exchange(m_bProbeRegistered, true);
        }
        if (bRegister)
            m_pRelay->AddActiveConnectionsCountProbe(this);
        // Looks at the count directly, so the reference link doesn't have to wait for the first
        // count call.
        if (bStartReference && m_pRelay->GetActiveConnectionsCount() < 1)
            StartReferenceServerConnection();
    }
    if (settings.SocialNetwork.Enable) {
        IDisconnectable* pRequest = m_pRelay->StartRequestToSocialNetwork1(m_pProvider, settings.SocialNetwork);
        // This failure replaces the mode's result, but connections already started stay in the
        // list. Success leaves the result as it was.
        if (pRequest == nullptr) {
            Log(LOG_LEVEL_ERROR, L"Failed to start a connection to social network");
            return kConnectionFailed;
        }
        {
            CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
            m_started.push_back(pRequest);  // the starter's reference
        }
        Log(LOG_LEVEL_STATUS, L"Started connection to social network");
    }
    return iResult;
}

// Copies the address and port under the mutex, since Start may rewrite them, and then calls the
// relay without it. If the relay returns null, no link is stored, and a later count of 0 tries
// again.
void CApplicationConnectivity::StartReferenceServerConnection()
{
    std::string address;
    int iPort;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        address = m_referenceAddress;
        iPort = m_iReferencePort;
    }
    // The old link goes before the new one starts.
    ReplaceReferenceServerConnection(nullptr);
    IDisconnectable* pNew = m_pRelay->StartConnectionToReferenceServer(m_pProvider, address.c_str(), iPort);
    // Goes through the swap a second time, so a link stored by another thread in the meantime is
    // disconnected and released, not leaked.
    ReplaceReferenceServerConnection(pNew);
}

// Takes over the caller's reference to pNew; null just removes the present link.
void CApplicationConnectivity::ReplaceReferenceServerConnection(IDisconnectable* pNew)
{
    IDisconnectable* pOld;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        pOld = std::exchange(m_pReferenceServer, pNew);
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
}

void CApplicationConnectivity::OnActiveConnectionsCountChanged(int iCount)
{
    CTraceScope trace("AppCon::OACCC");
    bool bStart = false;
    IDisconnectable* pStop = nullptr;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // 0 starts the link if it is missing, 2 or more ends it, and 1 changes nothing. That gap
        // keeps the link from being switched on and off around a single threshold.
        if (iCount <= 0)
            bStart = m_pReferenceServer == nullptr && m_bReferenceSwitch;
        else if (iCount >= 2)
            pStop = std::exchange(m_pReferenceServer, nullptr);
    }
    if (pStop != nullptr) {
        pStop->Disconnect();
        pStop->Release();
    }
    if (bStart && m_pRelay != nullptr)
        StartReferenceServerConnection();
}

void CApplicationConnectivity::DisconnectAll()
{
    CTraceScope trace("AppCon::DiscAll");
    std::vector<IDisconnectable*> started;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Swapping the list out gives each handle to one caller, so it is released once, and
        // Disconnect runs without the mutex. The reference link's handle and the probe stay in
        // place until Stop.
        started.swap(m_started);
    }
    for (IDisconnectable* pEach : started) {
        pEach->Disconnect();
        pEach->Release();
    }
    if (m_pRelay != nullptr)
        m_pRelay->DisconnectEverything();
}

// The order matters: the probe goes first so that no count call starts another reference link, and
// the relay goes last because the earlier steps need it. A second call finds everything empty, so
// the destructor can follow an explicit Stop.
void CApplicationConnectivity::Stop()
{
    CTraceScope trace("AppCon::Stop");
    bool bRegistered;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        bRegistered = std::exchange(m_bProbeRegistered, false);
        // A count call already waiting for the mutex then finds the switch off and starts nothing.
        // The removal below is made without the mutex, because a count call under way needs it to
        // finish.
        m_bReferenceSwitch = false;
    }
    // Returns once no count call is under way: none can come after it.
    if (bRegistered && m_pRelay != nullptr)
        m_pRelay->RemoveActiveConnectionsCountProbe(this);
    std::vector<IDisconnectable*> started;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        started.swap(m_started);
    }
    // The handles are released here without being disconnected; ending the connections is the work
    // of DisconnectAll.
    for (IDisconnectable* pEach : started)
        pEach->Release();
    ReplaceReferenceServerConnection(nullptr);
    SetProtocolManagement(nullptr);
    SetLogger(nullptr);
}

bool CApplicationConnectivity::HasReferenceServerConnection()
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return m_pReferenceServer != nullptr;
}

int CApplicationConnectivity::GetStartedConnectionsCount()
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return static_cast<int>(m_started.size());
}
