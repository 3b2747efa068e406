#pragma once
// An encoder of 16-bit PCM, as the talk-back link drives it: PCM goes in
// through Write and EndOfStream; every encoded output goes to the target
// through one Write of its own. Counted; a new one starts at 0.
#include "core/io/StreamWriter.h"

class IAudioEncoder : public IStreamWriter {
public:
    // The encoder takes a reference on the target.
    virtual void SetTarget(IStreamWriter* pTarget) = 0;
    // False for parameters the encoder refuses; call once, before Write.
    virtual bool Init(int iChannels, int iSampleRate, int iBitrate) = 0;
};
