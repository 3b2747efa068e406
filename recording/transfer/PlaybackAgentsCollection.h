#pragma once
// The playback sessions this side serves, one agent each, answering the
// playback commands of monitors: "Initialize Playback" and "Initialize
// Abstract Playback" open a session, the others act on the session their
// playback index names, and a session without a command for 60 seconds is
// closed.
//
// A session answers only the monitor that opened it: a command whose first
// monitor in the chain is another one finds no session. Indexes are random,
// so they cannot be guessed from one's own.
#include <cstdint>
#include <map>

#include "core/MutualExclusion.h"

class CPlaybackAgent;
class CPlaybackTimeoutTask;
class IRelayTransferServices;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

class CPlaybackAgentsCollection {
public:
    static constexpr int64_t kPlaybackTimeout = 60000000;  // microseconds

    CPlaybackAgentsCollection();
    ~CPlaybackAgentsCollection();
    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // Counted; the relay core sets it after construction.
    void SetRelayCore(IRelayTransferServices* pRelay);
    void SetMaxPacketDataSize(int32_t iSize);

    // False for a command type that is not a playback command.
    bool HandlePlaybackCommand(const SCaptureDeviceCommand& command);

    // A new session for an "Initialize Playback" command, in the map and
    // with a reference for the caller; null when the recording cannot be
    // opened.
    CPlaybackAgent* CreateAgent(const SCaptureDeviceCommand& command);
    // The same for the recording that covers the command's moment; when
    // none does, reply becomes "Abstract Playback Not Found" (it keeps type
    // 0 when the command names no moment at all).
    CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command, SMonitorMessage& reply);
    // The session of that index opened by that monitor, with a reference
    // for the caller; null when there is none.
    CPlaybackAgent* GetAgent(int32_t iIndex, int32_t iMonitorID);
    // Closes the session; false when there is none.
    bool DeleteAgent(int32_t iIndex);
    void StopAllPlaybacks();
    // Removes every pending timeout, closes every session and drops the
    // relay core; the destructor calls it.
    void Shutdown();

    int GetCount();

private:
    friend class CPlaybackTimeoutTask;
    void OnPlaybackTimeout(int32_t iIndex);

    struct SSession {
        CPlaybackAgent* pAgent = nullptr;  // one reference; null while being opened
        int32_t iMonitorID = 0;            // first monitor of the opening chain
    };
    // Under the mutex: a free random index, held in the map for the opening.
    int32_t ReserveIndex(int32_t iMonitorID);
    IRelayTransferServices* GetRelay();  // with a reference, or null
    static void CloseAndRelease(CPlaybackAgent* pAgent);

    CMutualExclusion m_mutex;
    IRelayTransferServices* m_pRelay = nullptr;  // counted
    int32_t m_iMaxPacketDataSize = 1000;
    std::map<int32_t, SSession> m_sessions;
    // The one task object of every "playback timeout" (key 2: the index).
    CPlaybackTimeoutTask* m_pTimeoutTask;  // counted
};
