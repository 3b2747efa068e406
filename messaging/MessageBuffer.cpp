#include "messaging/MessageBuffer.h"

void SMessageBuffer::Clear()
{
    iReadPosition = 0;
    dwDataSize = 0;
    dwFragmentsLength = 0;
    dispatchedText.clear();
    for (SReceivedMessageEntry& entry : received)
        entry = SReceivedMessageEntry();
    iReceivedNext = 0;
    iReceivedCount = 0;
}
