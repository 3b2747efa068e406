#pragma once
// Told the PCM format of the samples an audio decoder is about to write.
// Called on the decoder's thread; the decoder holds no reference.

class IAudioAttributesHandler {
public:
    virtual void HandleAudioAttributes(int iSampleRate, int iChannels, int iBytesPerSample) = 0;

protected:
    virtual ~IAudioAttributesHandler() = default;
};
