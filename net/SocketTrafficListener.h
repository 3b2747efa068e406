#pragma once
// One wait loop over all sockets of the network side, shared by a few
// polling threads. The sockets sit in one epoll set, each armed for a single
// report (EPOLLONESHOT) with the events its handler wants; a handler is asked
// again only after it was served, when it says its wants changed, or, while
// it wants nothing, at every pass. Each Wait waits on the set without holding
// the registry lock and serves the ready sockets on the calling thread. A
// socket is waited on and served by one thread at a time. A change of wanted
// events re-arms the socket at once, which also reaches threads already
// inside the wait.
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "core/MutualExclusion.h"
#include "net/SocketTrafficHandler.h"
#include "platform/Sockets.h"

// Results of Wait.
enum : int {
    SOCKET_WAIT_SERVED = 1,   // at least one socket was ready and was served
    SOCKET_WAIT_TIMEOUT = 2,  // the lock was not had in time, or nothing got ready
    SOCKET_WAIT_IDLE = 4,     // nothing to wait on
    SOCKET_WAIT_FAILED = 5,   // poll failed; logged and kept as the last socket error
};

class ISocketTrafficListener {
public:
    // A caller that loops calls again at once after 1 and 2, and sleeps for
    // its time limit after 4 and 5.
    virtual int Wait(uint32_t dwTimeLimitMs) = 0;
    // Raw ticks spent waiting since the previous call; resets the figure.
    virtual int64_t GetWaitedTime() = 0;

protected:
    ~ISocketTrafficListener() = default;
};

struct SSocketHandlerRecord;

class CSocketTrafficListener : public ISocketTrafficListener {
public:
    CSocketTrafficListener();
    virtual ~CSocketTrafficListener();
    CSocketTrafficListener(const CSocketTrafficListener&) = delete;
    CSocketTrafficListener& operator=(const CSocketTrafficListener&) = delete;

    int Wait(uint32_t dwTimeLimitMs) override;
    int64_t GetWaitedTime() override;

    // Registers the handler under its socket, with a reference; a socket
    // that is registered already keeps its first handler. One registered
    // by a handler that a Wait of this listener serves is armed when that
    // Wait hands its sockets back, so no other thread serves it before its
    // owner is done setting it up.
    void AddHandler(ISocketTrafficHandler* pHandler);
    // Unregisters the handler. A record that a running Wait has listed
    // lives on until that Wait is done with it, but is not served again.
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    // The handler's wanted events may have changed outside its serving (a
    // send from another thread that went out short, say): asks it again and
    // re-arms its socket. Calls GetWaitEvents with the registry lock held.
    void UpdateWaitEvents(ISocketTrafficHandler* pHandler);

    int GetLastSocketError() const { return m_iLastSocketError.load(std::memory_order_relaxed); }
    // The number of registered handlers.
    int GetHandlerCount();

private:
    class CServedList;

    // All with the registry lock held.
    // Asks an idle record's handler and arms, re-arms or takes out its socket.
    void Arm(SSocketHandlerRecord* pRecord);
    void Disarm(SSocketHandlerRecord* pRecord);
    void AddToIdleList(SSocketHandlerRecord* pRecord);
    void TakeFromIdleList(SSocketHandlerRecord* pRecord);
    void TakeFromFailedList(SSocketHandlerRecord* pRecord);
    // By the handler's socket, or else (bSearchAll) among all records.
    SSocketHandlerRecord* FindRecord(ISocketTrafficHandler* pHandler, bool bSearchAll);

    std::map<SOCKET, SSocketHandlerRecord*> m_handlers;
    uint32_t m_readMask;
    uint32_t m_writeMask;
    CMutualExclusion m_lock;
    int m_waitSet;
    uint32_t m_dwPassNumber = 0;
    uint32_t m_dwArmNumber = 0;
    int m_iArmed = 0;
    // Records whose handler wanted nothing when last asked, asked again at
    // every pass; and records whose socket the wait set refused, reported
    // as an error at the next pass. Neither holds a reference.
    std::vector<SSocketHandlerRecord*> m_idle;
    std::vector<SSocketHandlerRecord*> m_failed;
    std::atomic<int> m_iLastSocketError{0};
    std::atomic<int64_t> m_waitedTime{0};
};
