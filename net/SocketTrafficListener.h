#pragma once
// One wait loop over all sockets of the network side, shared by a few
// polling threads. Each Wait asks the idle handlers what they want, polls
// their sockets at once without holding the registry lock, and serves the
// ready ones on the calling thread. A socket is waited on and served by one
// thread at a time.
#include <atomic>
#include <cstdint>
#include <map>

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
    // that is registered already keeps its first handler.
    void AddHandler(ISocketTrafficHandler* pHandler);
    // Unregisters the handler. A record that a running Wait has listed
    // lives on until that Wait is done with it, but is not served again.
    void RemoveHandler(ISocketTrafficHandler* pHandler);

    int GetLastSocketError() const { return m_iLastSocketError.load(std::memory_order_relaxed); }
    // The number of registered handlers.
    int GetHandlerCount();

private:
    class CServedList;

    // Clears the in-wait mark of every record the calling thread waits on.
    void UnmarkPolledFor(uint32_t dwThreadID);

    std::map<SOCKET, SSocketHandlerRecord*> m_handlers;
    short m_readMask;
    short m_writeMask;
    CMutualExclusion m_lock;
    uint32_t m_dwPassNumber = 0;
    std::atomic<int> m_iLastSocketError{0};
    std::atomic<int64_t> m_waitedTime{0};
};
