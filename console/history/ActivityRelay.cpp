/*
 * Answers each question by asking the user monitor for its relay core and passing the call on.
 * Without a monitor or a core the answers are null or false, so callers need no check of their
 * own.
 */
#include "console/history/ActivityRelay.h"

#include "console/common/IUserMonitor.h"
#include "core/StickyHolder.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "relay/MessagingProtocolManagement.h"

IRelayTransferServices* CActivityRelay::GetTransferServices()
{
    return m_pMonitor != nullptr ? m_pMonitor->GetProtocolManagement() : nullptr;
}

bool CActivityRelay::IsDeviceCommandAllowed(const SCaptureDeviceCommand& command)
{
    CMessagingProtocolManagement* pRelay = m_pMonitor != nullptr ? m_pMonitor->GetProtocolManagement() : nullptr;
    return pRelay != nullptr && pRelay->IsDeviceCommandAllowed(command);
}

bool CActivityRelay::GetRemoteAddressText(int32_t iConnectionID, std::string& text)
{
    // Cleared first, so no earlier address survives when the core is missing.
    text.clear();
    CMessagingProtocolManagement* pRelay = m_pMonitor != nullptr ? m_pMonitor->GetProtocolManagement() : nullptr;
    if (pRelay == nullptr)
        return false;
    // The holder stays in scope until the address has been read from the context.
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext = pRelay->FindConnectionContextById(iConnectionID, holder);
    return pContext != nullptr && pContext->GetRemoteAddressText(text) && !text.empty();
}
