/*
 * Keeps the local addresses as a flat list and answers reads by index, each under the list lock.
 * An update pass runs in three steps with that lock held: MarkAllUnseen clears the marks, SetEntry
 * confirms, re-addresses or appends one entry per address found, and RemoveUnseen drops what
 * stayed unmarked. An index holds only for the moment of one call, since a removal shifts the
 * later entries down.
 */
#include "net/interfaces/NetworkInterfacesVector.h"

#include <cstring>
#include <cwchar>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/interfaces/NetworkInterfaceChangesSink.h"

namespace {

// The calling thread's copies of the last texts it read, one per slot.
thread_local wchar_t t_wszName[kInterfaceNameSize];
thread_local char t_szAddress[kInterfaceAddressSize];
thread_local char t_szMask[kInterfaceAddressSize];
thread_local char t_szGateway[kInterfaceAddressSize];

// Copies at most size - 1 characters and puts the terminator at the index reached, so size must be
// at least 1. With size 20, a text of 25 characters keeps 19 and gets its zero at index 19. A null
// source gives an empty text.
template <class Char>
void CopyCut(Char* pTarget, size_t size, const Char* pSource)
{
    size_t i = 0;
    if (pSource != nullptr) {
        for (; i + 1 < size && pSource[i] != 0; ++i)
            pTarget[i] = pSource[i];
    }
    pTarget[i] = 0;
}

bool BeginsWith(const wchar_t* wszName, const wchar_t* wszStart)
{
    return std::wcsncmp(wszName, wszStart, std::wcslen(wszStart)) == 0;
}

bool Contains(const wchar_t* wszName, const wchar_t* wszPart)
{
    return std::wcsstr(wszName, wszPart) != nullptr;
}

} // namespace

CNetworkInterfacesVector::CNetworkInterfacesVector(void* pOwnerCookie) : m_pOwnerCookie(pOwnerCookie) {}

CNetworkInterfacesVector::~CNetworkInterfacesVector() = default;

// The pointer leads into the vector's own storage, so it must not be used after the lock is left
// or after an entry is added or erased.
const SNetworkInterfaceEntry* CNetworkInterfacesVector::EntryAt(int iIndex) const
{
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= size())
        return nullptr;
    return &(*this)[static_cast<size_t>(iIndex)];
}

int CNetworkInterfacesVector::GetCount()
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    return static_cast<int>(size());
}

// The list may shrink between GetCount and this call, so a caller looping over indexes must expect
// null.
const wchar_t* CNetworkInterfacesVector::GetName(int iIndex)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pEntry = EntryAt(iIndex);
    if (pEntry == nullptr)
        return nullptr;
    CopyCut(t_wszName, kInterfaceNameSize, pEntry->wszName);
    return t_wszName;
}

const char* CNetworkInterfacesVector::GetAddress(int iIndex)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pEntry = EntryAt(iIndex);
    if (pEntry == nullptr)
        return nullptr;
    CopyCut(t_szAddress, kInterfaceAddressSize, pEntry->szAddress);
    return t_szAddress;
}

const char* CNetworkInterfacesVector::GetMask(int iIndex)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pEntry = EntryAt(iIndex);
    if (pEntry == nullptr)
        return nullptr;
    CopyCut(t_szMask, kInterfaceAddressSize, pEntry->szMask);
    return t_szMask;
}

const char* CNetworkInterfacesVector::GetGateway(int iIndex)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pEntry = EntryAt(iIndex);
    if (pEntry == nullptr)
        return nullptr;
    CopyCut(t_szGateway, kInterfaceAddressSize, pEntry->szGateway);
    return t_szGateway;
}

// ClassifyName gives priorities from 0 to 7, so -1 marks an index out of range.
int CNetworkInterfacesVector::GetPriority(int iIndex)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pEntry = EntryAt(iIndex);
    return pEntry != nullptr ? pEntry->iPriority : -1;
}

// An index out of range reads the same as an unclassified interface; the type alone does not show
// that an entry exists.
int CNetworkInterfacesVector::GetType(int iIndex)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pEntry = EntryAt(iIndex);
    return pEntry != nullptr ? pEntry->iType : EInterfaceTypeOther;
}

// All fields come from one locked read and belong together. Separate GetName and GetAddress calls
// with the same index can meet different entries when an update runs between them.
bool CNetworkInterfacesVector::CopyEntry(int iIndex, SNetworkInterfaceEntry* pEntry)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const SNetworkInterfaceEntry* pSource = EntryAt(iIndex);
    if (pSource == nullptr || pEntry == nullptr)
        return false;
    *pEntry = *pSource;
    return true;
}

// The sink is not told of entries already in the list, and no reference is taken, so it must stay
// alive until another one or null is set.
void CNetworkInterfacesVector::SetChangesSink(INetworkInterfaceChangesSink* pSink)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    m_pChangesSink = pSink;
}

bool CNetworkInterfacesVector::UpdateIfEnabled()
{
    {
        // The flag is read in a scope of its own so that the lock is free again when Update
        // starts. EnableUpdates(false) therefore does not hold back a call that is already past
        // this test.
        CMutualExclusionLock lock(m_listLock, kInfiniteWait);
        if (!m_bUpdatesEnabled)
            return false;
    }
    return Update();
}

// Returns the previous state so that a caller can switch updates off for a while and then restore
// what it found.
bool CNetworkInterfacesVector::EnableUpdates(bool bEnable)
{
    CMutualExclusionLock lock(m_listLock, kInfiniteWait);
    const bool bPrevious = m_bUpdatesEnabled;
    m_bUpdatesEnabled = bEnable;
    return bPrevious;
}

// The first matching rule wins and case counts: "Local Area Connection" does not begin with "lo"
// but contains "Local", which gives priority 1 and the wired type. A name without a match, or a
// null one, gets 5, between wireless and tunnel.
void CNetworkInterfacesVector::ClassifyName(const wchar_t* wszName, int* piPriority, int* piType)
{
    struct SRule {
        const wchar_t* starts[4];
        const wchar_t* contains;
        int iPriority;
        int iType;
    };
    // The order matters: a name with both "Loopback" and "Local" in it is a loopback because that
    // rule is tried first. Unused start slots are null and skipped.
    static const SRule kRules[] = {
        {{L"lo"}, L"Loopback", 0, EInterfaceTypeLoopback},
        {{L"eth"}, L"Local", 1, EInterfaceTypeWired},
        {{L"wlan", L"ra", L"en"}, nullptr, 2, EInterfaceTypeWireless},
        {{L"tun", L"tap"}, nullptr, 6, EInterfaceTypeTunnel},
        {{L"ppp", L"pdp_ip", L"usb", L"rmnet"}, nullptr, 7, EInterfaceTypeCellular},
    };
    const wchar_t* wszText = wszName != nullptr ? wszName : L"";
    for (const SRule& rule : kRules) {
        bool bMatch = rule.contains != nullptr && Contains(wszText, rule.contains);
        for (const wchar_t* wszStart : rule.starts)
            bMatch = bMatch || (wszStart != nullptr && BeginsWith(wszText, wszStart));
        if (bMatch) {
            *piPriority = rule.iPriority;
            *piType = rule.iType;
            return;
        }
    }
    *piPriority = 5;
    *piType = EInterfaceTypeOther;
}

// Entries still carry the marks of the previous pass. Without this step SetEntry would skip them
// all and append duplicates, and RemoveUnseen would find nothing to remove.
void CNetworkInterfacesVector::MarkAllUnseen()
{
    for (SNetworkInterfaceEntry& entry : *this)
        entry.bSeen = false;
}

bool CNetworkInterfacesVector::SetEntry(const wchar_t* wszName, const char* szAddress, const char* szMask,
                                        const char* szGateway)
{
    CTraceScope scope("NIV::Set");
    // Compared in the form the entry stores, so a long text still finds
    // its own entry.
    SNetworkInterfaceEntry given{};
    CopyCut(given.wszName, kInterfaceNameSize, wszName);
    CopyCut(given.szAddress, kInterfaceAddressSize, szAddress);

    SNetworkInterfaceEntry* pCandidate = nullptr;
    for (SNetworkInterfaceEntry& entry : *this) {
        // A seen entry already belongs to another address of this pass and must not be claimed
        // twice.
        if (entry.bSeen || std::wcscmp(entry.wszName, given.wszName) != 0)
            continue;
        // Remembered only as a fallback; the search goes on, since an exact match further down
        // takes precedence.
        pCandidate = &entry;
        if (std::strcmp(entry.szAddress, given.szAddress) == 0) {
            entry.bSeen = true;
            return false;
        }
    }

    if (pCandidate != nullptr) {
        // Marked so that RemoveUnseen keeps it. The removal is reported before the address is
        // overwritten, because the sink is given the entry's own buffer. Priority and type stay,
        // as they depend on the name alone.
        pCandidate->bSeen = true;
        if (m_pChangesSink != nullptr)
            m_pChangesSink->InterfaceAddressRemoved(m_pOwnerCookie, pCandidate, pCandidate->iType,
                                                    pCandidate->iPriority, pCandidate->szAddress);
        CopyCut(pCandidate->szAddress, kInterfaceAddressSize, given.szAddress);
        CopyCut(pCandidate->szMask, kInterfaceAddressSize, szMask);
        CopyCut(pCandidate->szGateway, kInterfaceAddressSize, szGateway);
        if (m_pChangesSink != nullptr)
            m_pChangesSink->InterfaceAddressAdded(m_pOwnerCookie, pCandidate, pCandidate->iType,
                                                  pCandidate->iPriority, pCandidate->szAddress);
        return true;
    }

    CopyCut(given.szMask, kInterfaceAddressSize, szMask);
    CopyCut(given.szGateway, kInterfaceAddressSize, szGateway);
    ClassifyName(given.wszName, &given.iPriority, &given.iType);
    given.bSeen = true;
    push_back(given);
    // Taken after push_back, which may move the storage; the sink sees the stored entry, not the
    // local copy.
    SNetworkInterfaceEntry& added = back();
    if (m_pChangesSink != nullptr)
        m_pChangesSink->InterfaceAddressAdded(m_pOwnerCookie, &added, added.iType, added.iPriority, added.szAddress);
    return true;
}

// If SetEntry was not called since MarkAllUnseen, this empties the list.
int CNetworkInterfacesVector::RemoveUnseen()
{
    int iRemoved = 0;
    for (size_t i = 0; i < size();) {
        SNetworkInterfaceEntry& entry = (*this)[i];
        if (entry.bSeen) {
            ++i;
            continue;
        }
        if (m_pChangesSink != nullptr)
            m_pChangesSink->InterfaceAddressRemoved(m_pOwnerCookie, &entry, entry.iType, entry.iPriority,
                                                    entry.szAddress);
        // The index stays put because the next entry slides into this place: with A seen, B unseen
        // and C seen, B goes at index 1 and C is examined there next.
        erase(begin() + static_cast<std::ptrdiff_t>(i));
        ++iRemoved;
    }
    return iRemoved;
}
