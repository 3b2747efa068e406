/*
 * Opens, replaces and closes the packets receiver of one local address. The receiver pointer and
 * its port change together under the entry's lock, and whoever takes the pointer out owes it a
 * Disconnect and a Release, made after the lock is gone. Because taking it leaves null behind, two
 * threads that close at the same time cannot both get the same receiver.
 */
#include "net/interfaces/NetworkAddressEntry.h"

#include <cstring>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"

SNetworkAddressEntry::SNetworkAddressEntry(INetworkConnectionsProvider* pProviderIn, IXMLLogger* pLogger,
                                           const char* szAddressIn, const wchar_t* wszInterfaceName,
                                           int iPriorityIn, int iTypeIn)
    : interfaceName(wszInterfaceName != nullptr ? wszInterfaceName : L""), iPriority(iPriorityIn), iType(iTypeIn),
      pProvider(pProviderIn), m_pLogger(pLogger)
{
    if (szAddressIn != nullptr) {
        std::strncpy(szAddress, szAddressIn, kNetworkAddressTextSize - 1);
        szAddress[kNetworkAddressTextSize - 1] = '\0';
    }
    if (m_pLogger != nullptr)
        m_pLogger->AddRef();
}

SNetworkAddressEntry::~SNetworkAddressEntry()
{
    // Comes before the logger's Release, since closing a listener may write to the log.
    DisconnectListener();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

IPacketsReceiver* SNetworkAddressEntry::TakeListener()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    IPacketsReceiver* pListener = m_pListener;
    m_pListener = nullptr;
    m_iListenerPort = 0;
    return pListener;
}

bool SNetworkAddressEntry::StartDatagramListener(int* piPort, IPacketParser* pParser)
{
    CTraceScope scope("NAE::SatDL");
    // The old receiver is closed before the provider is asked, so that a restart on the same port
    // does not compete with it.
    if (IPacketsReceiver* pOld = TakeListener()) {
        pOld->Disconnect();
        pOld->Release();
    }
    int iPort = piPort != nullptr ? *piPort : 0;
    IPacketsReceiver* pNew =
        pProvider != nullptr ? pProvider->CreatePacketsReceiver(interfaceName.c_str(), szAddress, &iPort, false, pParser)
                             : nullptr;
    if (pNew != nullptr)
        pNew->AddRef();
    IPacketsReceiver* pDisplaced = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Another start may have won the race while the provider worked.
        pDisplaced = m_pListener;
        m_pListener = pNew;
        m_iListenerPort = pNew != nullptr ? iPort : 0;
    }
    if (pDisplaced != nullptr) {
        pDisplaced->Disconnect();
        pDisplaced->Release();
    }
    // For a request of 0 answered with port 50000 the caller reads 50000; after a failure its
    // value stays as it was.
    if (piPort != nullptr)
        *piPort = pNew != nullptr ? iPort : *piPort;
    return pNew != nullptr;
}

void SNetworkAddressEntry::StopDatagramListener(int iPort)
{
    CTraceScope scope("NAE::StoDL");
    IPacketsReceiver* pListener = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // With a listener on 5000, a stop for 6000 leaves it open, while 0 or 5000 closes it.
        if (iPort != 0 && iPort != m_iListenerPort)
            return;
        pListener = m_pListener;
        m_pListener = nullptr;
        m_iListenerPort = 0;
    }
    if (pListener != nullptr) {
        pListener->Disconnect();
        pListener->Release();
    }
}

void SNetworkAddressEntry::DisconnectListener()
{
    IPacketsReceiver* pListener = TakeListener();
    if (pListener == nullptr)
        return;
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Disconnecting packets receiver");
        message.AddWideStringParameter(L"Interface", interfaceName);
        message.AddCStringParameter(L"Address", szAddress);
        message.Log(m_pLogger, LOG_LEVEL_WARNING);
    }
    pListener->Disconnect();
    pListener->Release();
}

bool SNetworkAddressEntry::HasListener()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_pListener != nullptr;
}

IPacketsReceiver* SNetworkAddressEntry::GetListener()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Referenced under the lock: otherwise another thread could take out and release the receiver
    // between the read and the AddRef.
    if (m_pListener != nullptr)
        m_pListener->AddRef();
    return m_pListener;
}

int SNetworkAddressEntry::GetListenerPort()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iListenerPort;
}
