/*
 * Carries one publish request from the link that sent it to the scheduler that runs it. The
 * constructor gathers all the run needs, Execute has the relay core write the bytes and sends the
 * answer back, and the destructor returns the references. Both Execute and OnAbort end in
 * deletion, so the task must be created with new and not be touched after either call.
 */
#include "relay/files/PublishFileTask.h"

#include "core/TraceScope.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "relay/MessagingProtocolManagement.h"

CPublishFileTask::CPublishFileTask(CMessagingProtocolManagement* pRelay, CMessagingConnectionContext* pContext,
                                   const SMaintenanceMessage& request, const uint8_t* pData, size_t size)
    : m_pRelay(pRelay), m_pContext(pContext), m_request(request)
{
    // The references keep both objects alive while the task waits. The core is required; without a
    // link the file is still published, but no answer is sent.
    m_pRelay->AddRef();
    if (m_pContext != nullptr)
        m_pContext->AddRef();
    // The copy must not point at the reader's buffer, which goes with the
    // message handler.
    m_request.SetAttachedData(nullptr, 0);
    if (pData != nullptr && size > 0)
        m_data.assign(pData, pData + size);
}

CPublishFileTask::~CPublishFileTask()
{
    if (m_pContext != nullptr)
        m_pContext->Release();
    m_pRelay->Release();
}

SMaintenanceMessage CPublishFileTask::BuildAnswer(const SMaintenanceMessage& request, int iResult,
                                                  const std::wstring& address)
{
    SMaintenanceMessage answer;
    answer.m_eType = MaintenanceMessageFilePublished;
    // The asking side finds its waiting request by this token.
    answer.m_iReceiveToken = request.m_iReceiveToken;
    answer.m_iResult = iResult;
    answer.m_address = address;
    return answer;
}

void CPublishFileTask::Execute(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    CTraceScope trace("PFT::TA");
    // Once the core is being released, the request is dropped with neither a file nor an answer.
    if (!m_pRelay->IsReleasing()) {
        std::wstring address;
        const int iResult = m_pRelay->PublishFileToDownloads(m_request.m_iDeviceID, m_request.m_address,
                                                             m_request.m_fileName, m_data.data(), m_data.size(),
                                                             address);
        SMaintenanceMessage answer = BuildAnswer(m_request, iResult, address);
        if (m_pContext != nullptr)
            m_pContext->SendXmlRecord(answer, 0);
    }
    delete this;
}

void CPublishFileTask::OnAbort(IScheduler*, uintptr_t, uintptr_t)
{
    delete this;
}
