/*
 * Adapts one link to the interface that extensions see and remembers which extension is serving
 * it. CWebServerExtContextsMap sets that mark before each offer of a request to a newly tried
 * extension, and reads it to know whom to ask first and whom to tell that the link is writable.
 */
#pragma once
// IWebServerExtContext over one link, with the extension now serving it.
// Made as AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>.
#include <atomic>

#include "messaging/web/WebServerExtension.h"

class CMessagingConnectionContext;

class CWebServerExtContextImpl : public IWebServerExtContext {
public:
    explicit CWebServerExtContextImpl(CMessagingConnectionContext* pContext);
    ~CWebServerExtContextImpl() override;
    CWebServerExtContextImpl(const CWebServerExtContextImpl&) = delete;
    CWebServerExtContextImpl& operator=(const CWebServerExtContextImpl&) = delete;

    bool Send(const void* pData, int iLength) override;
    void** GetHandlerData() override;
    const char* GetBoundary() override;
    int GetConnectionId() override;
    const char* GetHost() override;
    const char* GetAuthorization() override;
    bool GetRange(uint64_t& qwStart, uint64_t& qwLength) override;
    const char* GetCookie() override;
    void SetHttpUploadAgent(IFileUploadAgent* pAgent) override;
    int GetFreeWriteQueueSpace() override;

    IWebServerExtension* GetServingExtension() const { return m_pServing.load(); }
    void SetServingExtension(IWebServerExtension* pExtension) { m_pServing = pExtension; }

private:
    CMessagingConnectionContext* m_pContext;  // counted
    // Atomic because the map reads and sets it without holding its lock. The extension itself is
    // not counted.
    std::atomic<IWebServerExtension*> m_pServing{nullptr};
};
