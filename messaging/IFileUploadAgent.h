#pragma once
// The agent that serves a file as the HTTP reply of a link; it lives in the
// transfer layer. The link drives it on every writable event.
#include "core/Sticky.h"

class IFileUploadAgent : public virtual ISticky {
public:
    // The link can take more data: the agent reads and sends its next
    // block (or schedules it).
    virtual void ReadNextHTTPBlock() = 0;
};
