/*
 * Turns connection events into calls on messaging links, using a map from connection to link in
 * which each entry owns one reference on both. Accepted connections enter the map through their
 * connected event, outgoing ones through AddOutgoing, which has to come first because their events
 * are ignored while no entry exists. Readable and writable events look up the link and run a
 * replaceable handler under its main lock. A closed event removes an accepted entry but keeps an
 * outgoing one, so that the link can reconnect.
 */
#include "testing/fake_relay/messaging/ConnectionEventRouter.h"

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "net/InternetConnection.h"

namespace {

constexpr int32_t kConnectionTimeout = 60;

}  // namespace

// Installs both default handlers, so readable and writable events have an effect even if a test
// never calls the setters. The two pointers are not counted here and have to stay valid for as
// long as connections are accepted.
CConnectionEventRouter::CConnectionEventRouter(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger)
    : m_pRelay(pRelay), m_pLogger(pLogger), m_readable([](CMessagingConnectionContext* pLink) {
          pLink->DetectProtocol();
      }),
      m_writable([](CMessagingConnectionContext* pLink) { pLink->OnWritable(); })
{
}

CConnectionEventRouter::~CConnectionEventRouter()
{
    // The map is emptied under the mutex and the references are dropped afterwards, since a last
    // Release can run teardown code that should not find the mutex held.
    std::map<IInternetConnection*, SEntry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    for (auto& [pConnection, entry] : entries) {
        entry.pContext->Release();
        entry.pConnection->Release();
    }
}

int CConnectionEventRouter::ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost,
                                                     const char* szRemoteAddress, int iRemotePort,
                                                     const char* szLocalAddress, int iLocalPort,
                                                     IInternetConnection* pConnection, int iEvent,
                                                     INetworkConnectionsProvider* pProvider)
{
    switch (iEvent) {
    case CONNECTION_EVENT_CONNECTED:
        if (bIncoming) {
            Accept(szRemoteHost, szRemoteAddress, iRemotePort, szLocalAddress, iLocalPort, pConnection, pProvider);
        } else {
            // An outgoing connection already has its link, so this event only reports the opening
            // to it.
            CStickyPtr<CMessagingConnectionContext> link;
            if (FindLink(pConnection, link) != nullptr)
                link->NoteConnectionOpened();
        }
        break;
    case CONNECTION_EVENT_READABLE: {
        // The handler is copied out and run with the mutex free, so it may call back into the
        // router, for instance to install another handler, without a deadlock.
        LinkHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_readable;
        }
        RunUnderMainLock(pConnection, handler);
        break;
    }
    case CONNECTION_EVENT_WRITABLE: {
        LinkHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_writable;
        }
        RunUnderMainLock(pConnection, handler);
        break;
    }
    case CONNECTION_EVENT_CLOSED:
        Closed(pConnection);
        break;
    default:
        break;
    }
    return 0;
}

// The link is started, given its local address and marked as opened before it enters the map, so
// an event on another thread cannot find it half set up.
void CConnectionEventRouter::Accept(const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort,
                                    const char* szLocalAddress, int iLocalPort, IInternetConnection* pConnection,
                                    INetworkConnectionsProvider* pProvider)
{
    // The server keeps no reference for the owner: take one.
    pConnection->AddRef();
    CMessagingConnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->SetConnectionTimeout(kConnectionTimeout, true);
    pContext->SetListenerKind(ListenerKindTcp);
    pContext->StartTcpClientProtocol(m_pRelay, pConnection, true, szRemoteHost, szRemoteAddress, iRemotePort, false,
                                     m_pLogger, pProvider, ConnectionFormatUnknown, false);
    pContext->SetLocalAddressAndPort(szLocalAddress, iLocalPort);
    pContext->NoteConnectionOpened();
    SEntry previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // For a new key operator[] yields an empty entry, so a null previous.pContext means that
        // nothing was replaced. Otherwise the old pair's references are dropped once the mutex is
        // free.
        SEntry& entry = m_entries[pConnection];
        previous = entry;
        entry = SEntry{pContext, pConnection, true};
    }
    if (previous.pContext != nullptr) {
        previous.pContext->Release();
        previous.pConnection->Release();
    }
}

// Takes its own references, so the caller still has to drop its own. They are taken before the old
// entry is released, so registering the same pair twice cannot destroy either object in between.
void CConnectionEventRouter::AddOutgoing(CMessagingConnectionContext* pContext, IInternetConnection* pConnection)
{
    pContext->AddRef();
    pConnection->AddRef();
    SEntry previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SEntry& entry = m_entries[pConnection];
        previous = entry;
        entry = SEntry{pContext, pConnection, false};
    }
    if (previous.pContext != nullptr) {
        previous.pContext->Release();
        previous.pConnection->Release();
    }
}

void CConnectionEventRouter::Closed(IInternetConnection* pConnection)
{
    // Keeps the link alive through the whole method, also after its entry has been erased and
    // released.
    CStickyPtr<CMessagingConnectionContext> link;
    if (FindLink(pConnection, link) == nullptr)
        return;
    bool bReconnect;
    {
        CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
        bReconnect = link->HandleConnectionClosed();
    }
    SEntry removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Searched again because the mutex was free while the link handled the closing, and the
        // entry may have changed meanwhile.
        const auto it = m_entries.find(pConnection);
        if (it != m_entries.end() && it->second.bAccepted) {
            removed = it->second;
            m_entries.erase(it);
        }
        if (bReconnect)
            ++m_iReconnects;
    }
    // Dropping wins over reconnecting: an accepted link is released even if HandleConnectionClosed
    // returned true.
    if (removed.pContext != nullptr) {
        removed.pContext->Release();
        removed.pConnection->Release();
    } else if (bReconnect) {
        link->Reconnect();
    }
}

void CConnectionEventRouter::RunUnderMainLock(IInternetConnection* pConnection, const LinkHandler& handler)
{
    // Declared before the lock, so that on return the main lock is let go first and the link's
    // reference second; in the other order the lock could outlive its link.
    CStickyPtr<CMessagingConnectionContext> link;
    if (!handler || FindLink(pConnection, link) == nullptr)
        return;
    CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
    handler(link.Get());
}

void CConnectionEventRouter::SetReadableHandler(LinkHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readable = std::move(handler);
}

void CConnectionEventRouter::SetWritableHandler(LinkHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writable = std::move(handler);
}

std::vector<CStickyPtr<CMessagingConnectionContext>> CConnectionEventRouter::Links()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CStickyPtr<CMessagingConnectionContext>> links;
    for (const auto& [pConnection, entry] : m_entries)
        links.emplace_back(entry.pContext);
    return links;
}

// Fills the holder before the mutex is released, because Closed on another thread could otherwise
// drop the last reference first. The raw result is null for an unknown connection and is good only
// while the holder keeps the link.
CMessagingConnectionContext* CConnectionEventRouter::FindLink(IInternetConnection* pConnection,
                                                              CStickyPtr<CMessagingConnectionContext>& holder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(pConnection);
    holder.Assign(it != m_entries.end() ? it->second.pContext : nullptr);
    return holder.Get();
}
