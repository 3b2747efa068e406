#pragma once
// A socket shared by a datagram listener and the senders made from it;
// the last one to let go closes it.
#include "core/Sticky.h"
#include "platform/Sockets.h"

class CSocketRef : public virtual ISticky {
public:
    explicit CSocketRef(SOCKET s) : m_socket(s) {}
    ~CSocketRef() override { PlatformCloseSocket(m_socket); }
    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    SOCKET GetSocket() const { return m_socket; }

private:
    const SOCKET m_socket;
};
