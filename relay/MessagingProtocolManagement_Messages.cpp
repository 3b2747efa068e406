// The handlers of the XML message children. Each row of the link's
// dispatch table reaches one of these; a child whose handler has not
// arrived yet is skipped (false).
#include "relay/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext*, SMessageBuffer*)
{
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext*, SMessageBuffer*)
{
    return false;
}

bool CMessagingProtocolManagement::HandleMaintenanceMessageElement(CMessagingConnectionContext*, SMessageBuffer*)
{
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext*,
                                                                             SMessageBuffer*)
{
    return false;
}
