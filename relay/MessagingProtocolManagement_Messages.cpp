// The handlers of the XML message children. Each row of the link's
// dispatch table reaches one of these; a child whose handler has not
// arrived yet is skipped (false).
#include "relay/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext*, SMessageBuffer*)
{
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext*, SMessageBuffer*)
{
    return false;
}

bool CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext*, SMessageBuffer*)
{
    return false;
}

