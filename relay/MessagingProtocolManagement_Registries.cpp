// The devices and monitors registries and what they ask of the relay core.
#include "relay/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/MonitorChannelsMap.h"
#include "streams/CaptureDeviceChannel.h"

CCaptureDeviceChannel* CMessagingProtocolManagement::FindDevice(int32_t iDeviceID,
                                                                CStickyPtr<CCaptureDeviceChannel>& holder)
{
    if (!m_pDevices) {
        holder.ReleaseHeld();
        return nullptr;
    }
    return m_pDevices->FindDevice(iDeviceID, holder);
}

bool CMessagingProtocolManagement::CanBuildDeviceMessages(int32_t iDeviceID, CMessagingConnectionContext*)
{
    return m_pDevices && m_pDevices->HasDevice(iDeviceID);
}

// Links do not keep their addresses for peers yet: nobody is introduced.
void CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext*, CMessagingConnectionContext*) {}

void CMessagingProtocolManagement::ReviewVideoRates(const CCaptureDeviceStatus&) {}

// A link holds neither switch nor mark yet: media messages on, no direct
// peers, no outside user id.
bool CMessagingProtocolManagement::IsMediaMessagesOn(CMessagingConnectionContext*)
{
    return true;
}

bool CMessagingProtocolManagement::IsDirectPeer(CMessagingConnectionContext*)
{
    return false;
}

int32_t CMessagingProtocolManagement::GetUserIdentifier(CMessagingConnectionContext*)
{
    return 0;
}
