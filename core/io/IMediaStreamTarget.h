#pragma once
// The input of a media player: takes one complete frame at a time. Shared
// by the plug-ins and their hosts; the slot order is part of the plug-in
// interface.
#include <cstdint>

#include "core/Sticky.h"

class IMediaStreamTarget : public virtual ISticky {
public:
    // One frame with its timestamp; false when the target cannot take it.
    virtual bool Write(const void* pData, int iSize, int64_t llTimestamp) = 0;
    // No more frames follow.
    virtual void EndOfStream() = 0;
};
