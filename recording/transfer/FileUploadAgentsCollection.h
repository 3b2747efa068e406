#pragma once
// The upload agents of the relay core, by number: it finds the agent that
// an incoming response or acknowledgement belongs to, closes agents whose
// link ended or that stayed idle, and reports their state.
#include <cstdint>
#include <map>
#include <vector>

#include "core/MutualExclusion.h"
#include "recording/transfer/FileUploadAgent.h"
#include "recording/transfer/LockedAgent.h"

class CFileUploadAgentsCollection {
public:
    static constexpr int64_t kInactivityBudget = 30000000;

    explicit CFileUploadAgentsCollection(IRelayTransferServices* pRelay, IXMLLogger* pLogger = nullptr);
    ~CFileUploadAgentsCollection();
    CFileUploadAgentsCollection(const CFileUploadAgentsCollection&) = delete;
    CFileUploadAgentsCollection& operator=(const CFileUploadAgentsCollection&) = delete;

    // For the agents created from now on.
    void SetLogger(IXMLLogger* pLogger);

    // Locked for the caller; empty on failure.
    CLockedAgent<CFileUploadAgent> CreateAgent();
    CLockedAgent<CFileUploadAgent> FindAgentByRequest(CMessagingConnectionContext* pConnection,
                                                      const uint32_t* pKeys, int iCount, uint32_t dwToken);
    CLockedAgent<CFileUploadAgent> FindAgentByKeyList(CMessagingConnectionContext* pConnection,
                                                      const std::vector<uint32_t>& keys, uint32_t dwToken);
    // The active agent that a request or acknowledgement packet of the link
    // belongs to: its route and token.
    CLockedAgent<CFileUploadAgent> FindAgentForPacket(CMessagingConnectionContext* pConnection,
                                                      const std::vector<uint32_t>& route, uint32_t dwToken);
    void RemoveAgent(int iNumber);
    void HandleConnectionTerminated(CMessagingConnectionContext* pConnection);
    void ReleaseAll();
    void CloseTrafficIntervals();
    bool IsAnyWaiting();
    bool ShrinkWindows();
    bool AnyWindowCanGrow();
    // Without an array: the number of agents.
    int GetStatus(SFileUploadStatus* pRecords, int iCapacity);

private:
    static void CloseCallback(void* pContext, int iIndex);
    // Counted copies of the agents, for work outside the mutex.
    std::vector<CFileUploadAgent*> Snapshot();

    CMutualExclusion m_lock;
    IRelayTransferServices* m_pRelay;  // counted
    IXMLLogger* m_pLogger;             // counted
    int m_iLastNumber = 0;
    std::map<int, CFileUploadAgent*> m_agents;  // one reference each
};
