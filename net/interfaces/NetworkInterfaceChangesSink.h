#pragma once
// The optional change sink of an interface list. The list calls it with
// its lock held; the pointers are valid only during the call. No part of
// the system installs one on the built-in list.

struct SNetworkInterfaceEntry;

class INetworkInterfaceChangesSink {
public:
    // An entry was created, or an existing one got a new address.
    virtual void InterfaceAddressAdded(void* pOwnerCookie, const SNetworkInterfaceEntry* pEntry, int iType,
                                       int iPriority, const char* szAddress) = 0;
    // An entry is about to go, or to lose its address (the old one is given).
    virtual void InterfaceAddressRemoved(void* pOwnerCookie, const SNetworkInterfaceEntry* pEntry, int iType,
                                         int iPriority, const char* szAddress) = 0;

protected:
    // Slot 0 in the plug-in table; the list never calls it.
    virtual ~INetworkInterfaceChangesSink() = default;
};
