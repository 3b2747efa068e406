/*
 * Keeps a provider's list of local addresses in step with its interface list and passes on what
 * changed. Rebuild walks the interfaces through FindOrAdd, which creates unknown addresses, opens
 * their listener when automatic listening is on and tells the registered listeners; addresses not
 * met on the walk go through HandleLostAddress. In these steps m_lock is released before the
 * provider or a listener is called, and a reference keeps the entry alive. CopyTo makes a second
 * list over the same entries, on which datagram listeners can be started in bulk.
 */
#include "net/interfaces/NetworkAddressesVector.h"

#include <cstring>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/AutoDeleteObject.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/LockedSticky.h"
#include "net/interfaces/AddressChangesListenersVector.h"
#include "net/interfaces/IConnectionsSet.h"
#include "net/interfaces/NetworkAddressChangesListener.h"
#include "net/interfaces/INetworkInterfaces.h"

CNetworkAddressesVector::~CNetworkAddressesVector()
{
    std::vector<SNetworkAddressEntry*> entries;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        entries.swap(m_entries);
    }
    for (SNetworkAddressEntry* pEntry : entries)
        pEntry->Release();
    // The registered listeners are only released here; ReleaseAddressChangesListeners is the call
    // that also disconnects them.
    m_listeners.ReleaseAll();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

void CNetworkAddressesVector::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_lock, m_pLogger, pLogger);
}

IXMLLogger* CNetworkAddressesVector::GetLogger()
{
    return CopyStickyUnderLock(m_lock, m_pLogger);
}

SNetworkAddressEntry* CNetworkAddressesVector::Find(const char* szAddress, const wchar_t* wszInterfaceName,
                                                    CStickyPtr<SNetworkAddressEntry>& reference)
{
    if (szAddress == nullptr)
        return nullptr;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (SNetworkAddressEntry* pEntry : m_entries) {
        if (std::strcmp(pEntry->szAddress, szAddress) != 0)
            continue;
        if (wszInterfaceName != nullptr && pEntry->interfaceName != wszInterfaceName)
            continue;
        reference.Assign(pEntry);
        return pEntry;
    }
    return nullptr;
}

SNetworkAddressEntry* CNetworkAddressesVector::FindOrAdd(int iIndex, CStickyPtr<SNetworkAddressEntry>& reference)
{
    if (m_pInterfaces == nullptr)
        return nullptr;
    // The list's texts live in per-thread buffers: copy them at once.
    const char* szListAddress = m_pInterfaces->GetAddress(iIndex);
    if (szListAddress == nullptr || *szListAddress == '\0')
        return nullptr;
    char szAddress[kNetworkAddressTextSize] = {};
    std::strncpy(szAddress, szListAddress, kNetworkAddressTextSize - 1);
    const wchar_t* wszListName = m_pInterfaces->GetName(iIndex);
    const std::wstring name = wszListName != nullptr ? wszListName : L"";
    const int iPriority = m_pInterfaces->GetPriority(iIndex);
    const int iType = m_pInterfaces->GetType(iIndex);

    SNetworkAddressEntry* pEntry = nullptr;
    bool bAutomatic;
    int iPort;
    IPacketParser* pParser;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (SNetworkAddressEntry* pExisting : m_entries) {
            // Address and name together make the key, so one address on two interfaces gives two
            // entries. A known entry is returned as it is, with no listener start and no notice,
            // and keeps the priority and type it was created with.
            if (std::strcmp(pExisting->szAddress, szAddress) == 0 && pExisting->interfaceName == name) {
                reference.Assign(pExisting);
                return pExisting;
            }
        }
        pEntry = new AutoDeleteThreadObjectImpl<SNetworkAddressEntry>(m_pProvider, m_pLogger, szAddress,
                                                                      name.c_str(), iPriority, iType);
        pEntry->AddRef();
        m_entries.push_back(pEntry);
        reference.Assign(pEntry);
        // The three settings are read in the same locked step as the insertion, so they belong
        // together when used below without the lock.
        bAutomatic = m_bAutomaticListening;
        iPort = m_iAutomaticPort;
        pParser = m_pAutomaticParser;
    }

    CStickyHolder<IXMLLogger> logger(GetLogger());
    if (bAutomatic) {
        // iPort is a local copy, so a chosen port written back does not alter m_iAutomaticPort:
        // with 0 set, the next new address asks for 0 again. A failed start is logged as an error,
        // and the address is still announced.
        const bool bStarted = pEntry->StartDatagramListener(&iPort, pParser);
        const int iLevel = bStarted ? LOG_LEVEL_WARNING : LOG_LEVEL_ERROR;
        if (IsLogLevelEnabled(logger.Get(), iLevel)) {
            CXMLLogMessage message(L"Listening to packets (automatically)");
            message.AddWideStringParameter(L"Interface", name);
            message.AddCStringParameter(L"Address", szAddress);
            message.AddIntParameter(L"Port", iPort);
            message.AddBoolParameter(L"Started", bStarted);
            message.Log(logger.Get(), iLevel);
        }
    }
    CAddressChangesListenersVector listeners;
    m_listeners.CopyTo(listeners);
    listeners.CallNewAddress(m_pProvider, name.c_str(), iType, iPriority, szAddress);
    return pEntry;
}

// Works by mark and sweep. With entries A and B and an interface list of B and C, all marks are
// cleared, B is found and marked, C is added and marked, and A, still unmarked, is removed. The
// result is 1, the number of lost addresses; additions are not counted. New addresses are
// announced before lost ones.
int CNetworkAddressesVector::Rebuild()
{
    CTraceScope scope("NAV::Reb");
    if (m_pInterfaces == nullptr)
        return 0;
    {
        CTraceScope unmark("NAV::UnM");
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (SNetworkAddressEntry* pEntry : m_entries)
            pEntry->bPresent = false;
    }
    const int iCount = m_pInterfaces->GetCount();
    for (int i = 0; i < iCount; ++i) {
        CStickyPtr<SNetworkAddressEntry> reference;
        // An index that has gone out of range since GetCount, or one with an empty address, gives
        // null and is skipped.
        if (SNetworkAddressEntry* pEntry = FindOrAdd(i, reference)) {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            pEntry->bPresent = true;
        }
    }

    CTraceScope remove("NAV::RemUnM");
    std::vector<SNetworkAddressEntry*> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        std::vector<SNetworkAddressEntry*> kept;
        for (SNetworkAddressEntry* pEntry : m_entries)
            (pEntry->bPresent ? kept : removed).push_back(pEntry);
        // The lost entries leave the list before anyone is told, so Find no longer returns them
        // during the calls below.
        m_entries.swap(kept);
    }
    for (SNetworkAddressEntry* pEntry : removed)
        HandleLostAddress(pEntry);
    // These are the list's own references, given back only after every loss was handled.
    for (SNetworkAddressEntry* pEntry : removed)
        pEntry->Release();
    return static_cast<int>(removed.size());
}

void CNetworkAddressesVector::HandleLostAddress(SNetworkAddressEntry* pEntry)
{
    CTraceScope scope("NAV::HLAL");
    STraceVariable variable;
    const char* szLocalAddress = pEntry->szAddress;
    InitTraceVariable(&variable, "szLocalAddress", szLocalAddress, TraceString);
    AddTraceVariable(&scope, &variable);

    CStickyHolder<IXMLLogger> logger(GetLogger());
    if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Lost local address");
        message.AddCStringParameter(L"Address", pEntry->szAddress);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    // The order matters: receiving stops first, the listeners hear of the loss next, and the
    // connections on the address are closed last, as INetworkAddressChangesListener promises.
    pEntry->DisconnectListener();
    CAddressChangesListenersVector listeners;
    m_listeners.CopyTo(listeners);
    listeners.CallLostAddress(m_pProvider, pEntry->interfaceName.c_str(), pEntry->iType, pEntry->iPriority,
                              pEntry->szAddress);
    const int iClosed =
        m_pConnectionsSet != nullptr ? m_pConnectionsSet->DisconnectByLocalAddress(m_pProvider, pEntry->szAddress) : 0;
    if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Connection contexts disconnected");
        message.AddIntParameter(L"Number of contexts", iClosed);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
}

void CNetworkAddressesVector::StartDatagramListeners(int iPort, IPacketParser* pParser)
{
    CTraceScope scope("NAV::StaDLs");
    // Called on a snapshot, whose lock no one else takes: the entries' own
    // locks keep the provider calls safe.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (SNetworkAddressEntry* pEntry : m_entries) {
        // A fresh copy for each entry, because the start writes the chosen port back: with iPort
        // 0, the port picked for the first address would otherwise be demanded for the second. A
        // start that fails does not stop the rest.
        int iEntryPort = iPort;
        pEntry->StartDatagramListener(&iEntryPort, pParser);
    }
}

void CNetworkAddressesVector::StopAllDatagramListeners()
{
    CTraceScope scope("NAV::SDLs");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The entries stay listed without a listener. The automatic settings are not touched here.
    for (SNetworkAddressEntry* pEntry : m_entries)
        pEntry->DisconnectListener();
}

void CNetworkAddressesVector::SetAutomaticListening(int iPort, IPacketParser* pParser)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Takes effect in FindOrAdd for addresses added later; entries already listed are not opened
    // here.
    m_bAutomaticListening = true;
    m_iAutomaticPort = iPort;
    m_pAutomaticParser = pParser;
}

void CNetworkAddressesVector::SuspendAutomaticListening()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The port and parser stay stored, unlike in ClearAutomaticListening.
    m_bAutomaticListening = false;
}

void CNetworkAddressesVector::ClearAutomaticListening()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bAutomaticListening = false;
    m_iAutomaticPort = 0;
    m_pAutomaticParser = nullptr;
}

bool CNetworkAddressesVector::IsAutomaticListening()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_bAutomaticListening;
}

void CNetworkAddressesVector::AddAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    m_listeners.Add(pListener);
}

void CNetworkAddressesVector::RemoveAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    m_listeners.Remove(pListener);
}

// Replays the current addresses to one listener, registered or not. When a new address arrives
// meanwhile, a listener registered before the replay may hear of it twice, while one registered
// after it may miss it.
void CNetworkAddressesVector::NotifyListenerOfAddresses(INetworkAddressChangesListener* pListener)
{
    CTraceScope scope("NAV::CULA");
    if (pListener == nullptr)
        return;
    std::vector<SNetworkAddressEntry*> entries;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (SNetworkAddressEntry* pEntry : m_entries) {
            pEntry->AddRef();
            entries.push_back(pEntry);
        }
    }
    for (SNetworkAddressEntry* pEntry : entries) {
        pListener->HandleNewNetworkAddress(m_pProvider, pEntry->interfaceName.c_str(), pEntry->iType,
                                           pEntry->iPriority, pEntry->szAddress);
    }
    for (SNetworkAddressEntry* pEntry : entries)
        pEntry->Release();
}

void CNetworkAddressesVector::ReleaseAddressChangesListeners()
{
    CTraceScope scope("NAV::RAACO");
    CAddressChangesListenersVector snapshot;
    m_listeners.CopyTo(snapshot);
    // The snapshot's references keep the listeners alive even if a Disconnect leads to their
    // removal from m_listeners; ReleaseAll then drops what is left there.
    snapshot.DisconnectAll();
    m_listeners.ReleaseAll();
}

// Only this list's lock is taken, so no other thread may be using the snapshot. Entries are
// shared, not duplicated: a datagram listener started through the snapshot is the one seen here
// too. The registered listeners and the automatic settings are not copied.
void CNetworkAddressesVector::CopyTo(CNetworkAddressesVector& snapshot)
{
    CTraceScope scope("NAV::CopyTo");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    snapshot.m_pProvider = m_pProvider;
    snapshot.m_pInterfaces = m_pInterfaces;
    snapshot.m_pConnectionsSet = m_pConnectionsSet;
    // AddRef comes before Release, so the logger survives when both lists already share it.
    if (m_pLogger != nullptr)
        m_pLogger->AddRef();
    if (snapshot.m_pLogger != nullptr)
        snapshot.m_pLogger->Release();
    snapshot.m_pLogger = m_pLogger;
    for (SNetworkAddressEntry* pEntry : m_entries) {
        pEntry->AddRef();
        snapshot.m_entries.push_back(pEntry);
    }
}

int CNetworkAddressesVector::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_entries.size());
}
