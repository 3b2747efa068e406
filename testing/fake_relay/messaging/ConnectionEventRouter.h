#pragma once
// Drives links from connection events as the relay core will, so tests
// serve real TCP clients before the relay core exists. An accepted
// connection (event 1, incoming) gets a new link, started with the
// connection; readable events run DetectProtocol and writable events
// OnWritable, unless the test set other handlers, under the link's main lock; a closed event ends the link (an accepted
// one is dropped, an outgoing one that had opened is reset to reconnect).
// Holds its one mutex never while calling into a link.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/StickyHolder.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/ConnectionProtocolManagement.h"

class IMessagingProtocolManagement;
class IXMLLogger;

class CConnectionEventRouter : public IConnectionProtocolManagement {
public:
    using LinkHandler = std::function<void(CMessagingConnectionContext*)>;

    CConnectionEventRouter(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger);
    ~CConnectionEventRouter();
    CConnectionEventRouter(const CConnectionEventRouter&) = delete;
    CConnectionEventRouter& operator=(const CConnectionEventRouter&) = delete;

    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;

    void SetReadableHandler(LinkHandler handler);
    void SetWritableHandler(LinkHandler handler);
    // Routes the events of an outgoing link's connection to it.
    void AddOutgoing(CMessagingConnectionContext* pContext, IInternetConnection* pConnection);
    // The links by connection, with a reference for the caller.
    std::vector<CStickyPtr<CMessagingConnectionContext>> Links();
    CMessagingConnectionContext* FindLink(IInternetConnection* pConnection,
                                          CStickyPtr<CMessagingConnectionContext>& holder);
    int GetReconnects() const { return m_iReconnects; }

private:
    struct SEntry {
        CMessagingConnectionContext* pContext = nullptr;  // counted
        IInternetConnection* pConnection = nullptr;       // counted
        bool bAccepted = false;
    };

    void Accept(const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort, const char* szLocalAddress,
                int iLocalPort, IInternetConnection* pConnection, INetworkConnectionsProvider* pProvider);
    void Closed(IInternetConnection* pConnection);
    void RunUnderMainLock(IInternetConnection* pConnection, const LinkHandler& handler);

    IMessagingProtocolManagement* m_pRelay;
    IXMLLogger* m_pLogger;
    std::mutex m_mutex;
    std::map<IInternetConnection*, SEntry> m_entries;
    LinkHandler m_readable;
    LinkHandler m_writable;
    int m_iReconnects = 0;
};
