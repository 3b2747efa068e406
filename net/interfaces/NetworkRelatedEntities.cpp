/*
 * Opens and closes the datagram listeners of one provider, hands out senders and ports from them,
 * and holds its main server. With an interface list and listening on every address, the listeners
 * belong to the entries of the address list; otherwise one default listener is held here. A
 * request that names an address is tried on the matching entry first, and senders and ports fall
 * back to the default listener. The member pointers are swapped under the lock, but disconnecting,
 * releasing and calls to the provider happen after it is let go, so that those calls cannot run
 * into a lock this thread still holds.
 */
#include "net/interfaces/NetworkRelatedEntities.h"

#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/LockedSticky.h"
#include "net/ConnectionsListener.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/interfaces/INetworkInterfaces.h"

namespace {

// The level is tested first, so no message is built while warnings are off. Null texts are logged
// as "Null", which keeps a missing name apart from an empty one.
void LogInterfaceAddress(IXMLLogger* pLogger, const wchar_t* wszText, const wchar_t* wszInterfaceName,
                         const char* szAddress)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddWideCStringParameter(L"Interface", wszInterfaceName != nullptr ? wszInterfaceName : L"Null");
    message.AddCStringParameter(L"Address", szAddress != nullptr ? szAddress : "Null");
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

// Null and "" both mean that the caller names no particular address.
bool IsEmpty(const char* szText)
{
    return szText == nullptr || *szText == '\0';
}

} // namespace

CNetworkRelatedEntities::~CNetworkRelatedEntities()
{
    DisconnectEntities();
    // The logger goes last, because disconnecting the main server above still logs through it.
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

void CNetworkRelatedEntities::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_lock, m_pLogger, pLogger);
    m_addresses.SetLogger(pLogger);
}

IXMLLogger* CNetworkRelatedEntities::GetLogger()
{
    return CopyStickyUnderLock(m_lock, m_pLogger);
}

IPacketsReceiver* CNetworkRelatedEntities::GetDefaultListener()
{
    // The reference is taken inside the lock. Otherwise another thread could swap the listener out
    // and release it between the read and the AddRef.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_pDefaultListener != nullptr)
        m_pDefaultListener->AddRef();
    return m_pDefaultListener;
}

// An address found in the list starts that entry's own listener. An unknown address fails in
// every-address mode, but leads to the default listener otherwise. Without an address,
// every-address mode starts the whole list, and the other mode replaces the default listener.
bool CNetworkRelatedEntities::StartDatagramListener(const wchar_t* wszInterfaceName, const char* szListenAddress,
                                                    int* piPort, IPacketParser* pParser)
{
    CTraceScope scope("NRE::SDL");
    STraceVariable nameVariable, addressVariable;
    InitTraceVariable(&nameVariable, "wszIFaceName", wszInterfaceName, TraceWideString);
    InitTraceVariable(&addressVariable, "szListenAddress", szListenAddress, TraceString);
    AddTraceVariable(&scope, &nameVariable);
    AddTraceVariable(&scope, &addressVariable);
    CStickyHolder<IXMLLogger> logger(GetLogger());

    if (!IsEmpty(szListenAddress)) {
        CStickyPtr<SNetworkAddressEntry> entry;
        if (m_addresses.Find(szListenAddress, wszInterfaceName, entry) != nullptr)
            return entry->StartDatagramListener(piPort, pParser);
        if (IsEveryAddressMode()) {
            LogInterfaceAddress(logger.Get(), L"Missing listen address", wszInterfaceName, szListenAddress);
            return false;
        }
    } else if (IsEveryAddressMode()) {
        // The listeners are started on a copy of the list, and the port and parser are then left
        // with the list itself. FindOrAddPacketsReceiver later takes IsAutomaticListening() as the
        // sign that nothing more need be started.
        const int iPort = piPort != nullptr ? *piPort : 0;
        {
            CNetworkAddressesVector snapshot;
            m_addresses.CopyTo(snapshot);
            snapshot.StartDatagramListeners(iPort, pParser);
        }
        m_addresses.SetAutomaticListening(iPort, pParser);
        return true;
    }

    // One default listener.
    IPacketsReceiver* pOld;
    {
        // The old listener is taken out and disconnected before the new one is made, so that a
        // restart can ask for the same port again.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOld = m_pDefaultListener;
        m_pDefaultListener = nullptr;
        m_iDefaultListenerPort = piPort != nullptr ? *piPort : 0;
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
    // The provider works on a copy of the port. The caller's value changes only after success, and
    // the failure message below still shows the port that was asked for.
    int iPort = piPort != nullptr ? *piPort : 0;
    IPacketsReceiver* pNew =
        m_pProvider != nullptr ? m_pProvider->CreatePacketsReceiver(wszInterfaceName, szListenAddress, &iPort, false,
                                                                    pParser)
                               : nullptr;
    if (pNew == nullptr) {
        if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Failed to start listening");
            message.AddWideCStringParameter(L"Interface", wszInterfaceName != nullptr ? wszInterfaceName : L"Null");
            message.AddCStringParameter(L"Address", szListenAddress != nullptr ? szListenAddress : "Null");
            message.AddIntParameter(L"Port", piPort != nullptr ? *piPort : 0);
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
        return false;
    }
    // This is the reference that m_pDefaultListener holds; whoever swaps the pointer out must
    // release it.
    pNew->AddRef();
    IPacketsReceiver* pDisplaced;
    {
        // The lock was open while the receiver was made, so another thread may have stored one in
        // the meantime. The later one stays, and the displaced one is disconnected here, since
        // nothing would point to it any more.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pDisplaced = m_pDefaultListener;
        m_pDefaultListener = pNew;
    }
    if (pDisplaced != nullptr) {
        pDisplaced->Disconnect();
        pDisplaced->Release();
    }
    if (piPort != nullptr)
        *piPort = iPort;
    return true;
}

void CNetworkRelatedEntities::StopDatagramListener(const wchar_t* wszInterfaceName, const char* szListenAddress,
                                                   int iPort)
{
    // A named address concerns its own entry alone: when it is not in the list, nothing is
    // stopped.
    if (!IsEmpty(szListenAddress)) {
        CStickyPtr<SNetworkAddressEntry> entry;
        if (m_addresses.Find(szListenAddress, wszInterfaceName, entry) != nullptr)
            entry->StopDatagramListener(iPort);
        return;
    }
    if (IsEveryAddressMode()) {
        {
            CNetworkAddressesVector snapshot;
            m_addresses.CopyTo(snapshot);
            snapshot.StopAllDatagramListeners();
        }
        m_addresses.SuspendAutomaticListening();
        return;
    }
    IPacketsReceiver* pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOld = m_pDefaultListener;
        m_pDefaultListener = nullptr;
        m_iDefaultListenerPort = 0;
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
}

// Looks for a listener that already serves the request: the entry's own, then the default one,
// then automatic listening. If there is none, it starts one with port 0, which by socket
// convention means any free port. The port is not passed back; GetDatagramListenerPortForAddress
// tells it.
bool CNetworkRelatedEntities::FindOrAddPacketsReceiver(const wchar_t* wszInterfaceName,
                                                       const char* szListenAddress, IPacketParser* pParser)
{
    CTraceScope scope("NRE::FOAPR");
    if (!IsEmpty(szListenAddress)) {
        CStickyPtr<SNetworkAddressEntry> entry;
        if (m_addresses.Find(szListenAddress, wszInterfaceName, entry) != nullptr && entry->HasListener())
            return true;
    }
    {
        // The lock ends with this block, because StartDatagramListener below takes it again and
        // calls the provider.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_pDefaultListener != nullptr)
            return true;
    }
    if (m_addresses.IsAutomaticListening())
        return true;
    int iPort = 0;
    return StartDatagramListener(wszInterfaceName, szListenAddress, &iPort, pParser);
}

IPacketsSender* CNetworkRelatedEntities::CreatePacketsSender(const wchar_t* wszInterfaceName, const char* szAddress)
{
    CStickyHolder<IXMLLogger> logger(GetLogger());
    // A missing entry, or an entry without a listener, is logged but is not yet a failure: the
    // default listener is tried next. Null is returned when that is missing too, or when
    // CreateSender itself gives null.
    if (m_bListenOnEveryAddress && !IsEmpty(szAddress)) {
        CStickyPtr<SNetworkAddressEntry> entry;
        if (m_addresses.Find(szAddress, wszInterfaceName, entry) != nullptr) {
            CStickyHolder<IPacketsReceiver> listener(entry->GetListener());
            if (listener)
                return listener->CreateSender();
            LogInterfaceAddress(logger.Get(), L"Missing packets receiver to create sender", wszInterfaceName,
                                szAddress);
        } else {
            LogInterfaceAddress(logger.Get(), L"Missing listen address to create sender", wszInterfaceName,
                                szAddress);
        }
    }
    CStickyHolder<IPacketsReceiver> listener(GetDefaultListener());
    if (listener)
        return listener->CreateSender();
    LogXMLTextMessageIfEnabled(logger.Get(), LOG_LEVEL_WARNING, L"Missing default packets receiver");
    return nullptr;
}

// Looks in the same order as CreatePacketsSender, but tries the address in either mode and logs
// nothing. The result is 0 when no listener is found.
int CNetworkRelatedEntities::GetDatagramListenerPortForAddress(const wchar_t* wszInterfaceName,
                                                               const char* szAddress)
{
    CTraceScope scope("NRE::GDLPFA");
    if (!IsEmpty(szAddress)) {
        CStickyPtr<SNetworkAddressEntry> entry;
        if (m_addresses.Find(szAddress, wszInterfaceName, entry) != nullptr) {
            CStickyHolder<IPacketsReceiver> listener(entry->GetListener());
            if (listener)
                return listener->GetPort();
        }
    }
    CStickyHolder<IPacketsReceiver> listener(GetDefaultListener());
    return listener ? listener->GetPort() : 0;
}

void CNetworkRelatedEntities::NotifyListenerOfLocalAddresses(INetworkAddressChangesListener* pListener)
{
    // The listener is told from a copy, so the live list may change while the calls run.
    CNetworkAddressesVector snapshot;
    m_addresses.CopyTo(snapshot);
    snapshot.NotifyListenerOfAddresses(pListener);
}

bool CNetworkRelatedEntities::TestNetworkChanges()
{
    CTraceScope scope("NRE::TNC");
    // The order matters: the interface list is read first, then the provider looks up its local
    // addresses, and the rebuild comes last so that it can use both. Without an interface list, or
    // without a change in it, the addresses stay as they are.
    if (m_pInterfaces == nullptr || !m_pInterfaces->UpdateIfEnabled())
        return false;
    if (m_pProvider != nullptr)
        m_pProvider->FindLocalIPAddresses();
    m_addresses.Rebuild();
    return true;
}

void CNetworkRelatedEntities::SetMainServer(IConnectionsListener* pServer)
{
    // The new server is counted before the old one is released, so setting the same server again
    // cannot drop its last reference: a count of 1 goes to 2 and back to 1. The old server is
    // released but not disconnected; DisconnectMainServer does both.
    if (pServer != nullptr)
        pServer->AddRef();
    IConnectionsListener* pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOld = m_pMainServer;
        m_pMainServer = pServer;
    }
    if (pOld != nullptr)
        pOld->Release();
}

bool CNetworkRelatedEntities::HasMainServer()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_pMainServer != nullptr;
}

void CNetworkRelatedEntities::DisconnectMainServer()
{
    CTraceScope scope("NRE::DMS");
    IConnectionsListener* pServer;
    {
        // Taking the pointer out under the lock gives the server to one caller, so two
        // simultaneous calls cannot disconnect or release it twice.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pServer = m_pMainServer;
        m_pMainServer = nullptr;
    }
    if (pServer == nullptr)
        return;
    CStickyHolder<IXMLLogger> logger(GetLogger());
    LogXMLTextMessageIfEnabled(logger.Get(), LOG_LEVEL_WARNING, L"Disconnecting main server");
    pServer->Disconnect();
    pServer->Release();
}

void CNetworkRelatedEntities::DisconnectPacketsReceivers()
{
    CTraceScope scope("NRE::DPR");
    IPacketsReceiver* pListener;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pListener = m_pDefaultListener;
        m_pDefaultListener = nullptr;
        m_iDefaultListenerPort = 0;
    }
    if (pListener != nullptr) {
        pListener->Disconnect();
        pListener->Release();
    }
    // Automatic listening ends before the copy is taken. The other way round, an address that
    // turned up in between could get a listener the copy does not hold.
    m_addresses.ClearAutomaticListening();
    CNetworkAddressesVector snapshot;
    m_addresses.CopyTo(snapshot);
    snapshot.StopAllDatagramListeners();
}

void CNetworkRelatedEntities::DisconnectEntities()
{
    // May run more than once, as the destructor calls it again: after the first run the server and
    // default listener pointers are null, and their steps do nothing.
    CTraceScope scope("NRE::DE");
    DisconnectMainServer();
    DisconnectPacketsReceivers();
    m_addresses.ReleaseAddressChangesListeners();
}
