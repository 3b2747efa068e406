#pragma once
// Makes the audio decoders of the listen path; the main frame implements it
// over the selected media player library and its own decoder.
class IAudioDecoder;

class IAudioDecoderFactory {
public:
    // A decoder for the format ("aac") with a reference count of 0, which
    // the caller takes; null when none can be made.
    virtual IAudioDecoder* CreateDecoder(const char* szFormatName) = 0;

protected:
    virtual ~IAudioDecoderFactory() = default;
};
