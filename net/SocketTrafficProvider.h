#pragma once
// A connections provider over sockets: every socket object it makes
// registers with the provider's socket traffic listener. The objects keep
// a plain pointer to their provider and reach the listener through it.
#include <atomic>

#include "net/NetworkConnectionsProvider.h"

class CSocketTrafficListener;

class CSocketTrafficProvider : public INetworkConnectionsProvider {
public:
    // Set once at start, before any connection, server or datagram listener
    // exists; objects made before that are not registered.
    void SetSocketTrafficListener(CSocketTrafficListener* pListener)
    {
        m_pTrafficListener.store(pListener, std::memory_order_release);
    }
    // Null until set.
    CSocketTrafficListener* GetSocketTrafficListener() const
    {
        return m_pTrafficListener.load(std::memory_order_acquire);
    }

protected:
    ~CSocketTrafficProvider() = default;

private:
    std::atomic<CSocketTrafficListener*> m_pTrafficListener{nullptr};
};
