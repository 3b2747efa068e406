/*
 * Resets a link's message buffer between messages and keeps a ring of short prefixes of the latest
 * received texts.
 */
#include "messaging/MessageBuffer.h"

void SMessageBuffer::Clear()
{
    iReadPosition = 0;
    dwDataSize = 0;
    dwFragmentsLength = 0;
    dispatchedText.clear();
    element.Clear();
    for (SReceivedMessageEntry& entry : received)
        entry = SReceivedMessageEntry();
    iReceivedNext = 0;
    iReceivedCount = 0;
}

void SMessageBuffer::RememberReceived(uint32_t dwAckNumber, const std::string& text)
{
    SReceivedMessageEntry& entry = received[iReceivedNext];
    entry.dwAckNumber = dwAckNumber;
    entry.text.assign(text, 0, kRememberedTextLength);
    // Wraps from 9 to 0, so the eleventh text replaces the oldest.
    iReceivedNext = (iReceivedNext + 1) % kRingSize;
    if (iReceivedCount < kRingSize)
        ++iReceivedCount;
}
