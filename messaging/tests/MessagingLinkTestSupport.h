#pragma once
// Links on the fake relay core, and what the tests read of reference counts.
#include <memory>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "messaging/ConnectionProbe.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "testing/TestConnectionsProvider.h"

struct SReleaser {
    void operator()(ISticky* p) const { p->Release(); }
};
using LinkPtr = std::unique_ptr<CMessagingConnectionContext, SReleaser>;

// A new link holding one reference for the caller.
inline LinkPtr NewLink()
{
    CMessagingConnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    p->AddRef();
    return LinkPtr(p);
}

inline int RefCount(ISticky* p)
{
    const int iCount = p->AddRef() - 1;
    p->Release();
    return iCount;
}

// Hears of every change of a link's connected state.
class CRecordingProbe : public IConnectionProbe {
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void HandleConnectionStateChange(CMessagingConnectionContext*, const char* szLocalAddress, int iPriority,
                                     bool bConnected) override
    {
        changes.push_back(std::string(bConnected ? "up " : "down ") + (szLocalAddress ? szLocalAddress : "-") + " " +
                          std::to_string(iPriority));
    }
    std::vector<std::string> changes;
    int m_iRefs = 0;
};

// A provider whose links send copies of the caller's blocks.
class CCopyingProvider : public CTestConnectionsProvider {
public:
    int GetTransportFlags() override { return 0x1 | 0x2; }
};
