#pragma once
// The registry of every link the relay core owns: serial identifiers,
// lookups by identifier, token, connection, address or push keys, the
// once-a-second poll, traffic totals, disconnection by several filters,
// and the count of connected links for its listeners.
//
// Lock order: the set's lock, then a link's own locks. Nothing that takes
// a link's main lock (its Disconnect, its poll) runs under the set's lock:
// the relay core's readable handlers hold a link's main lock and look the
// set up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "messaging/MessagingConnectionInfo.h"
#include "net/interfaces/IConnectionsSet.h"

class CMessagingConnectionContext;
class IActiveConnectionsCountProbe;
class IExternalMessagingSink;
class IInternetConnection;
class IMessagingProtocolManagement;
class INetworkConnectionsProvider;
class IXMLLogger;
class CConnectionsSet;

// The members of a set at one moment, each with a reference, so that
// operations that may block or call back run without the set's lock.
class CMessagingContextsVector {
public:
    CMessagingContextsVector(CConnectionsSet& set, CMessagingConnectionContext* pExcluded = nullptr);
    ~CMessagingContextsVector();
    CMessagingContextsVector(const CMessagingContextsVector&) = delete;
    CMessagingContextsVector& operator=(const CMessagingContextsVector&) = delete;

    const std::vector<CMessagingConnectionContext*>& Contexts() const { return m_contexts; }

private:
    std::vector<CMessagingConnectionContext*> m_contexts;  // counted
};

struct STrafficTotals {
    uint64_t qwBytes = 0;
    uint64_t qwTransfers = 0;
    uint32_t dwIntervalBytes = 0;
    uint32_t dwIntervalTransfers = 0;
};

class CConnectionsSet : public IConnectionsSet {
public:
    CConnectionsSet();
    virtual ~CConnectionsSet();
    CConnectionsSet(const CConnectionsSet&) = delete;
    CConnectionsSet& operator=(const CConnectionsSet&) = delete;

    // Membership. The set keeps one reference per member.
    void AddContext(CMessagingConnectionContext* pContext);
    void RemoveContext(CMessagingConnectionContext* pContext);
    void Disconnect(CMessagingConnectionContext* pContext);
    void DisconnectIfMember(CMessagingConnectionContext* pContext);
    int GetCount();

    // Lookups: the context with a reference in the holder (the holder is
    // left alone when nothing is found), or null.
    CMessagingConnectionContext* FindContextById(int32_t iSerialId, CStickyPtr<CMessagingConnectionContext>& holder);
    CMessagingConnectionContext* GetContextByToken(int32_t iToken, CStickyPtr<CMessagingConnectionContext>& holder);
    CMessagingConnectionContext* FindContextByConnection(IInternetConnection* pConnection,
                                                         CStickyPtr<CMessagingConnectionContext>& holder);
    // The last member that matches.
    CMessagingConnectionContext* FindMatchingContext(INetworkConnectionsProvider* pProvider,
                                                     const wchar_t* wszInterface, const char* szLocalAddress,
                                                     const char* szRemoteAddress, int iTcpPort, int iUdpPort,
                                                     CStickyPtr<CMessagingConnectionContext>& holder);
    // Every matching member counts the datagram; the last one is returned.
    // Only the members with the datagram's UDP port are tested, found
    // through an index by port: a flood of datagrams from senders that
    // have no link costs the same however many links there are.
    CMessagingConnectionContext* FindContextForDatagram(INetworkConnectionsProvider* pProvider,
                                                        const wchar_t* wszInterface, const char* szLocalAddress,
                                                        const char* szRemoteAddress, int iUdpPort, int iSize,
                                                        CStickyPtr<CMessagingConnectionContext>& holder);
    CMessagingConnectionContext* FindActiveContextByDirection(bool bAccepted,
                                                              CStickyPtr<CMessagingConnectionContext>& holder);
    CMessagingConnectionContext* GetFcmConnectionContext(const char* szApplication, const char* szToken,
                                                         CStickyPtr<CMessagingConnectionContext>& holder);
    void FindOrAddFcmConnectionContext(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger,
                                       const char* szApplication, const char* szToken);
    CMessagingConnectionContext* FindOrAddEmailConnectionContext(IMessagingProtocolManagement* pRelay,
                                                                 IXMLLogger* pLogger, IExternalMessagingSink* pSink,
                                                                 CStickyPtr<CMessagingConnectionContext>& holder);

    void HandleDeviceDisconnection(int32_t iDeviceID);
    // With a null array the member count; else the records written.
    int32_t GetConnectionEntries(SMessagingConnectionInfo* pEntries, int32_t iMaximum);
    int WriteStatusText(char* szBuffer, int iSize);
    bool GetRequestBodyProgress(int32_t iContextId, int& iPercent);
    void NotifyBeforeClockChange();
    void NotifyAfterClockChange();

    // Traffic: every second, before the poll.
    void UpdateTrafficTotals();
    void GetReceivedTrafficTotals(uint64_t& qwBytes, uint64_t& qwTransfers, uint32_t& dwIntervalBytes,
                                  uint32_t& dwIntervalTransfers);
    void GetSentTrafficTotals(uint64_t& qwBytes, uint64_t& qwTransfers, uint32_t& dwIntervalBytes,
                              uint32_t& dwIntervalTransfers);

    // 1, or 2 when a member that is no longer live was removed.
    int Poll();

    // Disconnection by filter; each returns how many links it closed.
    void DisconnectAll();
    int DisconnectIfServer(bool bAccepted);
    int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) override;
    int DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iMinimumPriority,
                             const char* szRemoteAddress, int iTcpPort, int iUdpPort,
                             CMessagingConnectionContext* pExcluded);
    // Members stay until the poll removes them.
    void DisconnectByProvider(INetworkConnectionsProvider* pProvider);

    // Listeners of the connected count (not counted). The poll calls them
    // without the lock; RemoveCountProbe returns only when no call to the
    // probe can still be under way on another thread, so the probe may be
    // destroyed right after it (a probe may remove itself from its call).
    void AddCountProbe(IActiveConnectionsCountProbe* pProbe);
    void RemoveCountProbe(IActiveConnectionsCountProbe* pProbe);
    // The connected count of the last poll that saw a change.
    int32_t GetLastConnectedCount();

    // A link's UDP remote port changed (a link of any set): the sets index
    // their members by port again before the next datagram.
    static void NoteUdpPortChange() { s_qwUdpPortChanges.fetch_add(1, std::memory_order_acq_rel); }

private:
    friend class CMessagingContextsVector;

    // Stores the found context in the holder.
    static CMessagingConnectionContext* Hold(CMessagingConnectionContext* pFound,
                                             CStickyPtr<CMessagingConnectionContext>& holder);
    // The first member that matches, under the lock, held for the caller.
    template <class Matches>
    CMessagingConnectionContext* FindFirst(Matches matches, CStickyPtr<CMessagingConnectionContext>& holder);
    // A new member with the next serial id, under the lock.
    void InsertLocked(CMessagingConnectionContext* pContext);

    // The port index, made again when it is stale, under the lock.
    void RefreshPortIndexLocked();

    std::set<CMessagingConnectionContext*> m_contexts;  // counted
    // Members by UDP remote port, each list in the set's order; stale once
    // a member comes or goes or any link's port changes.
    std::unordered_map<int32_t, std::vector<CMessagingConnectionContext*>> m_byUdpPort;
    bool m_bPortIndexStale = true;
    uint64_t m_qwIndexedPortChanges = 0;
    static inline std::atomic<uint64_t> s_qwUdpPortChanges{0};
    CMutualExclusion m_lock;
    STrafficTotals m_received;
    STrafficTotals m_sent;
    uint32_t m_dwLastSerialId = 0;
    int32_t m_iLastConnectedCount = 0;
    std::unique_ptr<std::set<IActiveConnectionsCountProbe*>> m_pProbes;
    // Polls calling probes now, under m_lock.
    int m_iProbeCalls = 0;
};
