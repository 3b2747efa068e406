#pragma once
// The web-server extension's side of an HTTP link, as an upload agent uses
// it: the reply bytes go through it, and it drives the agent on the link's
// writable events.
#include "core/Sticky.h"

class IFileUploadAgent;

class IUploadWebCarrier : public virtual ISticky {
public:
    virtual bool Send(const void* pData, int iLength) = 0;
    // Null detaches the agent.
    virtual void SetHttpUploadAgent(IFileUploadAgent* pAgent) = 0;
};
