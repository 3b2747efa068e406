#pragma once
// The output of a guest viewer bound to a link. Once a link has one, every
// reply of the link goes through it, so that no reply lands inside a media
// block that has only partly left.
#include "core/Sticky.h"

class IGuestSendBuffer : public virtual ISticky {
public:
    // The bytes as one block, whole or not at all: when there is no room,
    // the blocks not yet begun are dropped first. False when it still does
    // not fit (the link closes rather than cut a block).
    virtual bool SendWholeBlock(const void* pData, int iLength) = 0;
    // Sends what the link can take now; the rest waits for the next call.
    virtual void FlushSendBuffer() = 0;

protected:
    ~IGuestSendBuffer() override = default;
};
