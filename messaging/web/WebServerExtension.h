#pragma once
// Web-server extensions: handlers from outside the relay core that answer
// HTTP requests before the built-in pages. An extension sees a link only
// through IWebServerExtContext.
#include <cstdint>

#include "core/Sticky.h"

class IFileUploadAgent;
class IWebServerExtContext;

class IWebServerExtension {
public:
    // bSendBody is false for HEAD. True: handled.
    virtual bool HandleGet(IWebServerExtContext* pContext, const char* szUrl, bool bSendBody) = 0;
    // pBody is null when the body was not kept.
    virtual bool HandlePost(IWebServerExtContext* pContext, const char* szUrl, const uint8_t* pBody,
                            int64_t llLength) = 0;
    // True: a body larger than the link keeps by itself is to be stored.
    virtual bool AcceptLargeContent(IWebServerExtContext* pContext, const char* szUrl, int64_t llLength) = 0;
    // The value of this extension's data slot on a link that is going away.
    virtual void ReleaseConnectionData(void* pData) = 0;
    virtual void HandleWritable(IWebServerExtContext* pContext) = 0;

protected:
    ~IWebServerExtension() = default;
};

// What an upload agent serving a reply needs of the link's web side: the
// reply bytes go through it, and it drives the agent on writable events.
class IUploadWebCarrier : public virtual ISticky {
public:
    // The link's SendMessage, without completion.
    virtual bool Send(const void* pData, int iLength) = 0;
    // Driven on every writable event of the link; null detaches it.
    virtual void SetHttpUploadAgent(IFileUploadAgent* pAgent) = 0;
};

// A link as an extension sees it. Texts are valid while the request is
// handled; null when the link has no request record.
class IWebServerExtContext : public IUploadWebCarrier {
public:
    // The link's private slot of the extension now serving it, zero on
    // first use; null when no extension serves it.
    virtual void** GetHandlerData() = 0;
    virtual const char* GetBoundary() = 0;
    virtual int GetConnectionId() = 0;
    virtual const char* GetHost() = 0;
    virtual const char* GetAuthorization() = 0;
    // The first byte range; false for none, and for a suffix range, whose
    // place only the side that knows the size can tell.
    virtual bool GetRange(uint64_t& qwStart, uint64_t& qwLength) = 0;
    virtual const char* GetCookie() = 0;
    // Free room of the link's write queue; 0 without connection.
    virtual int GetFreeWriteQueueSpace() = 0;
};
