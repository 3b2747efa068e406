#pragma once
// Messaging links on in-memory connections for the channel and map tests:
// each link speaks XML on its own connection, started as accepted or as
// one this side opened, and is released with the fixture.
#include <memory>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

class CTestLinks {
public:
    explicit CTestLinks(CFakeRelayStreams& relay) : m_relay(relay) {}
    ~CTestLinks()
    {
        for (CStickyPtr<CMessagingConnectionContext>& link : m_links)
            link->ReleaseResources();
        m_links.clear();
        m_relay.AbortSchedulers();
    }
    CTestLinks(const CTestLinks&) = delete;
    CTestLinks& operator=(const CTestLinks&) = delete;

    // A started XML link; the test's reference stays with this object.
    CMessagingConnectionContext* Add(bool bAccepted, int32_t iConnectionNumber = -1,
                                     CMessagingConnectionContext* pLink = nullptr)
    {
        if (pLink == nullptr)
            pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_connections.push_back(std::make_unique<CMemoryConnection>());
        m_links.emplace_back(pLink);
        pLink->StartTcpClientProtocol(&m_relay, m_connections.back().get(), bAccepted, "peer", "127.0.0.9", 4000,
                                      false, &m_logger, &m_provider, ConnectionFormatXml, false);
        pLink->SetConnectionNumber(iConnectionNumber);
        return pLink;
    }
    CMemoryConnection& Connection(size_t i) { return *m_connections[i]; }
    // An accepted link finds out what it speaks from this first byte; what
    // it sent and counted so far is put aside.
    void Detect(size_t i, char cFirst)
    {
        CMessagingConnectionContext* pLink = m_links[i].Get();
        m_connections[i]->AddInput(std::string(1, cFirst));
        {
            CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
            pLink->DetectProtocol();
        }
        m_connections[i]->TakeOutput();
        pLink->CloseTrafficIntervals();
    }

private:
    CFakeRelayStreams& m_relay;
    CCapturingXMLLogger m_logger{3};
    CTestConnectionsProvider m_provider;
    std::vector<std::unique_ptr<CMemoryConnection>> m_connections;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_links;
};
