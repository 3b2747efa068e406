#pragma once
// AAC-LC through FFmpeg's own encoder. Interleaved 16-bit PCM is converted
// to planar float and cut into the encoder's frames; every encoded frame
// goes to the target in one Write, behind its 7-byte ADTS header, so that
// any ADTS reader (a device, the "aac" demuxer, an .AAC recording) takes it.
// Write and EndOfStream run on one thread (the copy thread); Init and
// SetTarget before it starts.
#include <cstdint>
#include <vector>

#include "console/live/IAudioEncoder.h"
#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CAacEncoder : public IAudioEncoder {
public:
    CAacEncoder();
    ~CAacEncoder() override;
    CAacEncoder(const CAacEncoder&) = delete;
    CAacEncoder& operator=(const CAacEncoder&) = delete;

    // A new counted encoder (count 0).
    static IAudioEncoder* Create();

    int Write(const void* pData, int iLength) override;
    // Encodes what is left, padded to a whole frame, and drains the encoder.
    void EndOfStream() override;
    void SetTarget(IStreamWriter* pTarget) override;
    bool Init(int iChannels, int iSampleRate, int iBitrate) override;

    // The ADTS sampling-frequency index of the rate, or -1.
    static int AdtsFrequencyIndex(int iSampleRate);

private:
    void EncodeFrames(bool bFinal);
    void SendFrame(AVFrame* pFrame);
    void DrainPackets();
    void Free();

    CMutualExclusion m_mutex;
    CStickyPtr<IStreamWriter> m_pTarget;
    AVCodecContext* m_pContext = nullptr;
    SwrContext* m_pResampler = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    int m_iChannels = 0;
    int m_iFrequencyIndex = -1;
    int m_iFrameSamples = 0;
    int64_t m_llNextPts = 0;
    bool m_bEnded = false;
    std::vector<uint8_t> m_pending;  // interleaved PCM not yet encoded
    std::vector<uint8_t> m_output;   // one ADTS frame
};
