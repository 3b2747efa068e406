#pragma once
// An audio decoder that a media player plug-in makes: compressed bytes go in
// through Write, PCM comes out to the output, and the attributes handler is
// told the format before each frame. The slot order is part of the plug-in
// interface: Write, EndOfStream, SetOutput, then these three.
#include "core/io/IStreamProcessor.h"

class IAudioAttributesHandler;
class ITextLogger;

class IAudioDecoder : public IStreamProcessor {
public:
    // Kept without a reference. Once this returns, the old handler gets no
    // further call.
    virtual void SetAttributesHandler(IAudioAttributesHandler* pHandler) = 0;
    virtual void NoOperation() = 0;
    virtual void SetLogger(ITextLogger* pLogger) = 0;
};
