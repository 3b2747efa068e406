#pragma once
// The local TCP clients of one port tunnel, keyed by their connection (the
// map holds a reference on each). Each client gets a token that the device
// knows it by (ReceiveToken). Decisions are made under the map's mutex;
// what they call out (commands through the user monitor, writes to and
// closing of local connections) is queued under it and carried out after
// it is released, in the order decided, by one thread at a time.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/io/MemBlockPtr.h"

class IInternetConnection;
class ITunnelUserMonitor;
struct SMonitorMessage;

class CPortConnectionsMap {
public:
    // Bytes a client may send before the device reports it connected; more
    // closes the client (as if it had closed) rather than grow without end.
    static constexpr int kMaxWaitingBytes = 1 << 20;

    CPortConnectionsMap(int32_t iDeviceID, int32_t iRuleIndex, ITunnelUserMonitor* pUserMonitor);
    ~CPortConnectionsMap();
    CPortConnectionsMap(const CPortConnectionsMap&) = delete;
    CPortConnectionsMap& operator=(const CPortConnectionsMap&) = delete;

    // A connection event of a local client (1 connected, 2 readable,
    // 4 closed; others are ignored).
    void HandleConnectionEvent(IInternetConnection* pConnection, int iEvent);
    // Messages 33, 34 and 35 of the device, by ReceiveToken.
    void HandleClientMessage(const SMonitorMessage& message);
    // Closes every local client without telling the device.
    void CloseAll();

    size_t GetCount();
    // The token of the client; 0 when it is not in the map.
    int32_t FindToken(IInternetConnection* pConnection);
    // Bytes the client sent that wait for "Client Connected"; -1 for no client.
    int GetWaitingLength(int32_t iToken);

private:
    struct SEntry {
        IInternetConnection* pConnection = nullptr;  // counted
        int32_t iToken = 0;
        bool bConnected = false;
        CMemBlockPtr buffer;  // what came before "Client Connected"
        int iLength = 0;
    };
    enum EActionKind { ActionCommand, ActionWrite, ActionClose };
    struct SAction {
        EActionKind eKind = ActionCommand;
        int32_t iCommandType = 0;
        int32_t iToken = 0;
        IInternetConnection* pConnection = nullptr;  // counted, for writes and closes
        std::vector<uint8_t> data;
    };

    // Under the mutex.
    void QueueCommand(int32_t iType, int32_t iToken, const uint8_t* pData = nullptr, int iLength = 0);
    void QueueConnectionAction(EActionKind eKind, IInternetConnection* pConnection, const uint8_t* pData = nullptr,
                               int iLength = 0);
    // Takes the entry out of both maps and queues the closing of its
    // connection (which takes over the map's reference).
    void RemoveEntry(std::map<IInternetConnection*, SEntry>::iterator it);
    // Outside the mutex.
    void RunActions();
    void Execute(SAction& action);
    // A write that the connection refused: that client goes, and the device
    // is told as if it had closed.
    void HandleRefusedWrite(IInternetConnection* pConnection);

    const int32_t m_iDeviceID;
    const int32_t m_iRuleIndex;
    ITunnelUserMonitor* const m_pUserMonitor;
    CMutualExclusion m_lock;
    std::map<IInternetConnection*, SEntry> m_clients;
    std::map<int32_t, IInternetConnection*> m_tokens;
    int32_t m_iNextToken = 1;
    std::deque<SAction> m_actions;
    bool m_bRunning = false;
};
