/*
 * Forwards an extension's calls to the link it wraps, which stays referenced for as long as this
 * object lives. The extension marked as serving decides which data slot GetHandlerData yields, so
 * the mark must be set before an extension's handler runs.
 */
#include "messaging/web/WebServerExtContextImpl.h"

#include "messaging/context/MessagingConnectionContext.h"

CWebServerExtContextImpl::CWebServerExtContextImpl(CMessagingConnectionContext* pContext) : m_pContext(pContext)
{
    m_pContext->AddRef();
}

CWebServerExtContextImpl::~CWebServerExtContextImpl()
{
    m_pContext->Release();
}

bool CWebServerExtContextImpl::Send(const void* pData, int iLength)
{
    return m_pContext->SendMessage(pData, iLength, nullptr);
}

void** CWebServerExtContextImpl::GetHandlerData()
{
    // Loaded once, so the null test and the slot lookup see the same extension.
    IWebServerExtension* pExtension = m_pServing.load();
    return pExtension != nullptr ? m_pContext->GetExtensionDataSlot(pExtension) : nullptr;
}

const char* CWebServerExtContextImpl::GetBoundary()
{
    return m_pContext->GetHttpBoundary();
}

int CWebServerExtContextImpl::GetConnectionId()
{
    return m_pContext->GetConnectionNumber();
}

const char* CWebServerExtContextImpl::GetHost()
{
    return m_pContext->GetHttpHost();
}

const char* CWebServerExtContextImpl::GetAuthorization()
{
    return m_pContext->GetHttpAuthorization();
}

bool CWebServerExtContextImpl::GetRange(uint64_t& qwStart, uint64_t& qwLength)
{
    int64_t llStart = 0;
    int64_t llLength = 0;
    bool bSuffix = false;
    // A suffix range such as "bytes=-500" means the last 500 bytes, so its start is unknown
    // without the size. The results go through locals, which leaves the caller's variables
    // untouched on false.
    if (!m_pContext->GetHttpRange(llStart, llLength, bSuffix) || bSuffix)
        return false;
    qwStart = static_cast<uint64_t>(llStart);
    qwLength = static_cast<uint64_t>(llLength);
    return true;
}

const char* CWebServerExtContextImpl::GetCookie()
{
    return m_pContext->GetHttpCookie();
}

void CWebServerExtContextImpl::SetHttpUploadAgent(IFileUploadAgent* pAgent)
{
    m_pContext->SetHttpUploadAgent(pAgent);
}

int CWebServerExtContextImpl::GetFreeWriteQueueSpace()
{
    return m_pContext->GetAvailableWriteQueueLengthUnlocked();
}
