#include "messaging/MessagingConnectionContext.h"

// The message-packet queue of a packet session. Until packets are queued
// there is no current packet: nothing to send, acknowledge or resend.

void CMessagingConnectionContext::SendCurrentMessagePacket()
{
    if (m_pFirstPacket == nullptr)
        m_iTransportSource = TransportSourceNone;
}

bool CMessagingConnectionContext::SendAckPacket()
{
    return false;
}

void CMessagingConnectionContext::CheckMessagePacketResend(bool* pbReschedule)
{
    *pbReschedule = m_pFirstPacket != nullptr;
}
