#pragma once
// One local IPv4 address of a provider, with the datagram listener opened
// on it (when any). Create it as AutoDeleteThreadObjectImpl; destruction
// closes the listener. Its own lock guards the fields that change; the
// provider and the listener are called without it.
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "core/Sticky.h"

class INetworkConnectionsProvider;
class IPacketParser;
class IPacketsReceiver;
class IXMLLogger;

constexpr int kNetworkAddressTextSize = 20;  // bytes, terminator included

struct SNetworkAddressEntry : public virtual ISticky {
    SNetworkAddressEntry(INetworkConnectionsProvider* pProvider, IXMLLogger* pLogger, const char* szAddress,
                         const wchar_t* wszInterfaceName, int iPriority, int iType);
    ~SNetworkAddressEntry() override;
    SNetworkAddressEntry(const SNetworkAddressEntry&) = delete;
    SNetworkAddressEntry& operator=(const SNetworkAddressEntry&) = delete;

    // Replaces any listener by a new one on this address; a requested port
    // of 0 gets the chosen port written back. Whether a listener exists now.
    bool StartDatagramListener(int* piPort, IPacketParser* pParser);
    // Closes the listener when the port is 0 or the listener's own.
    void StopDatagramListener(int iPort);
    // Closes the listener (when any), logging it.
    void DisconnectListener();

    bool HasListener();
    // The listener with a reference for the caller, or null.
    IPacketsReceiver* GetListener();
    int GetListenerPort();

    bool IsPresent() const { return bPresent; }

    // Fixed after construction: read without the lock.
    char szAddress[kNetworkAddressTextSize] = {};
    // Kept whole (not cut to a field), so a long name still matches itself.
    std::wstring interfaceName;
    int32_t iPriority = -1;
    int32_t iType = 0;
    // The rebuild mark; changed only under the address list's lock.
    bool bPresent = false;
    INetworkConnectionsProvider* pProvider;

private:
    // Takes the listener out under the lock; the caller closes it.
    IPacketsReceiver* TakeListener();

    CMutualExclusion m_lock;
    int32_t m_iListenerPort = 0;
    IPacketsReceiver* m_pListener = nullptr;  // counted
    // Counted, so the entry can log even after its list is gone.
    IXMLLogger* m_pLogger;
};
