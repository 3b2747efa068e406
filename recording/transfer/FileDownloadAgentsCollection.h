#pragma once
// The download agents of the relay core: each has a random identifier that
// travels as the request's receive token; arriving blocks find their agent
// by it and by who sent them.
#include <cstdint>
#include <map>

#include "core/MutualExclusion.h"
#include "recording/transfer/FileDownloadAgent.h"
#include "recording/transfer/LockedAgent.h"

class CFileDownloadAgentsCollection {
public:
    explicit CFileDownloadAgentsCollection(IRelayTransferServices* pRelay);
    ~CFileDownloadAgentsCollection();
    CFileDownloadAgentsCollection(const CFileDownloadAgentsCollection&) = delete;
    CFileDownloadAgentsCollection& operator=(const CFileDownloadAgentsCollection&) = delete;

    void SetLogger(IXMLLogger* pLogger);
    void SetChunkSize(int iChunkSize);

    // A new agent, locked for the caller, who configures and starts it;
    // empty when no identifier or memory could be had.
    CLockedAgent<CFileDownloadAgent> CreateAgent();
    // The agent of a block or reply from pContext (null for a local
    // source) carrying iPacketDeviceID, locked; empty when none takes it.
    CLockedAgent<CFileDownloadAgent> FindAgent(int32_t iIdentifier, CMessagingConnectionContext* pContext,
                                               int32_t iPacketDeviceID);
    // Ends the agent with the code (0 keeps its own). Returns once no call
    // of the agent into its sink runs on another thread.
    bool RemoveAgent(int32_t iIdentifier, int iCode);
    void HandleConnectionTerminated(CMessagingConnectionContext* pConnection);
    void ReleaseAll();
    void CloseTrafficIntervals();
    int GetCount();

private:
    static void EndAndRelease(CFileDownloadAgent* pAgent, int iCode);

    CMutualExclusion m_lock;
    IRelayTransferServices* m_pRelay;  // counted
    IXMLLogger* m_pLogger = nullptr;   // counted
    int m_iChunkSize = 800;
    std::map<int32_t, CFileDownloadAgent*> m_agents;  // one reference each
};
