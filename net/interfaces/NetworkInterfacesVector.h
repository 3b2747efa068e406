#pragma once
// The generic interface list: a locked vector of entries in the order they
// were first seen, the classification of an interface by its name, and the
// bookkeeping that turns one pass over the current addresses into added,
// changed and removed entries. A subclass reads the system in Update.
#include <vector>

#include "core/MutualExclusion.h"
#include "net/interfaces/NetworkInterfaceEntry.h"
#include "net/interfaces/INetworkInterfaces.h"

class INetworkInterfaceChangesSink;

class CNetworkInterfacesVector : public std::vector<SNetworkInterfaceEntry>, public INetworkInterfaces {
public:
    explicit CNetworkInterfacesVector(void* pOwnerCookie);
    virtual ~CNetworkInterfacesVector();
    CNetworkInterfacesVector(const CNetworkInterfacesVector&) = delete;
    CNetworkInterfacesVector& operator=(const CNetworkInterfacesVector&) = delete;

    int GetCount() override;
    // The text slots copy the entry's text under the list lock into a
    // buffer of the calling thread, one per slot: the pointer stays valid
    // however the list changes, until the same thread reads the same slot
    // again.
    const wchar_t* GetName(int iIndex) override;
    const char* GetAddress(int iIndex) override;
    const char* GetMask(int iIndex) override;
    const char* GetGateway(int iIndex) override;
    int GetPriority(int iIndex) override;
    int GetType(int iIndex) override;
    void SetChangesSink(INetworkInterfaceChangesSink* pSink) override;
    bool UpdateIfEnabled() override;
    bool EnableUpdates(bool bEnable) override;

    // Re-reads the interfaces; true when an entry was added, changed or
    // removed.
    virtual bool Update() = 0;

    // A copy of the entry taken under the list lock; false out of range.
    bool CopyEntry(int iIndex, SNetworkInterfaceEntry* pEntry);

    // Priority and type of a new entry from its interface name.
    static void ClassifyName(const wchar_t* wszName, int* piPriority, int* piType);

protected:
    // For Update, with the list lock held.
    void MarkAllUnseen();
    // Once per address found by a pass; true when an entry was added or
    // got a new address.
    bool SetEntry(const wchar_t* wszName, const char* szAddress, const char* szMask, const char* szGateway);
    // Removes the entries the pass did not confirm; how many.
    int RemoveUnseen();

    CMutualExclusion& GetListLock() { return m_listLock; }

private:
    // The entry at the index, or null; with the list lock held.
    const SNetworkInterfaceEntry* EntryAt(int iIndex) const;

    INetworkInterfaceChangesSink* m_pChangesSink = nullptr;
    void* m_pOwnerCookie;
    CMutualExclusion m_listLock;
    bool m_bUpdatesEnabled = true;
};
