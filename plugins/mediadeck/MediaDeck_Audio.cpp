// The sound side of CMediaDeck: decoded audio packets are played through
// the shared audio player as 16-bit samples, paced by how much sound is
// queued ahead.
#include <cstdint>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "console/live/audio/AudioPlayer.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "plugins/mediadeck/MediaDeck.h"

// Turns one packet into converted samples, opens the player once there are samples to play, waits
// according to what is queued, and writes them out. DrainDecoders passes a null packet to get what
// the decoder still holds. A result of false ends the play loop; a refused packet, a failed
// conversion or a player that does not open gives true, so the pictures go on without that sound.
// InitAudioOutput has to come before the wait and the write, which use the player and the buffer
// length it sets.
bool CMediaDeck::DecodeAudioPacket(AVCodecContext* pCodecContext, const AVPacket* pPacket)
{
    if (m_puchDecodedAudio == nullptr)
        m_puchDecodedAudio = static_cast<uint8_t*>(av_malloc(kDecodedAudioBufferSize));
    if (m_pDecodeFrame == nullptr)
        m_pDecodeFrame = av_frame_alloc();
    if (m_puchDecodedAudio == nullptr || m_pDecodeFrame == nullptr)
        return true;
    if (avcodec_send_packet(pCodecContext, pPacket) < 0)
        return true;
    while (avcodec_receive_frame(pCodecContext, m_pDecodeFrame) == 0) {
        const int iBytes = m_audioConverter.Convert(*m_pDecodeFrame, m_puchDecodedAudio, kDecodedAudioBufferSize);
        const int iChannels = m_pDecodeFrame->ch_layout.nb_channels;
        const int iRate = m_pDecodeFrame->sample_rate;
        // Channels and rate are read before this, since the unref resets the frame's fields.
        av_frame_unref(m_pDecodeFrame);
        if (iBytes <= 0)
            continue;
        if (GetStatus() == STATUS_STOPPING)
            return false;
        if (!InitAudioOutput(iChannels, iRate))
            continue;
        ++m_iAudioFramesCount;
        const int iWait = ComputeAudioWait(m_pAudioPlayer->GetQueuedMilliseconds(), m_iAudioMillisecondsPerBuffer);
        if (!WaitBeforeNextFrame(iWait) || GetStatus() == STATUS_STOPPING)
            return false;
        if (!OpenFormatStream())
            continue;
        // False can also mean that the wake event ended the retries. No further frame is taken in
        // this call then, but the play loop goes on unless the deck is stopping.
        if (!WriteAudioSamples(iBytes))
            return GetStatus() != STATUS_STOPPING;
    }
    return true;
}

bool CMediaDeck::InitAudioOutput(int iChannels, int iSampleRate)
{
    CTraceScope scope("MDK::InitAud");
    if (m_bAudioOutputReady)
        return true;
    // A player that did not open before goes first.
    CloseAudioOutput();
    auto* pPlayer = new (std::nothrow) AutoDeleteThreadObjectImpl<CAudioPlayer>();
    if (pPlayer == nullptr)
        return false;
    pPlayer->AddRef();
    {
        CMutualExclusionLock lock(m_audioLock, kInfiniteWait);
        m_pAudioPlayer = pPlayer;
    }
    double dSpeed = 1.0;
    int iDevice = -1;
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        dSpeed = m_dPlaybackSpeed;
        iDevice = m_iAudioDeviceID;
    }
    const auto uDevice = static_cast<UINT>(iDevice);
    const double dRate = iSampleRate * dSpeed;
    // Speed is made through the sample rate: 44100 at speed 1.5 opens at 66150. A product below 1,
    // from 1e7 up, or NaN gives the stream's own rate, so the cast to int stays in range.
    const int iSpedRate = dRate >= 1.0 && dRate < 1e7 ? static_cast<int>(dRate) : iSampleRate;
    bool bOpen = pPlayer->Open(uDevice, iChannels, 2, iSpedRate);
    if (!bOpen && dSpeed != 1.0)
        bOpen = pPlayer->Open(uDevice, iChannels, 2, iSampleRate);
    if (!bOpen)
        return false;
    m_iAudioMillisecondsPerBuffer = pPlayer->GetBufferMilliseconds();
    m_bAudioOutputReady = true;
    return true;
}

bool CMediaDeck::WriteAudioSamples(int iBytes)
{
    CTraceScope scope("MDK::WAudSamp");
    for (;;) {
        WaitWhilePaused();
        if (!IsPlayingOrPaused())
            return false;
        // What the player does not take now is dropped.
        if (m_pAudioPlayer->Write(m_puchDecodedAudio, iBytes) != 0)
            return true;
        // A write that took nothing is tried again after up to 20 ms, with pause and stop looked
        // at first.
        if (m_wakeEvent.Wait(20))
            return false;
    }
}

void CMediaDeck::CloseAudioOutput()
{
    CAudioPlayer* pPlayer = nullptr;
    {
        // Detached under the lock but closed outside it: PauseAudioOutput either finishes with the
        // player first or finds null. A second call finds null and just repeats the resets.
        CMutualExclusionLock lock(m_audioLock, kInfiniteWait);
        pPlayer = m_pAudioPlayer;
        m_pAudioPlayer = nullptr;
    }
    m_bAudioOutputReady = false;
    m_iAudioMillisecondsPerBuffer = 0;
    if (pPlayer != nullptr) {
        pPlayer->Close();
        pPlayer->Release();
    }
}

void CMediaDeck::PauseAudioOutput(bool bPause)
{
    // Held during the player call, so CloseAudioOutput cannot detach and release the player
    // halfway through.
    CMutualExclusionLock lock(m_audioLock, kInfiniteWait);
    if (m_pAudioPlayer == nullptr)
        return;
    if (bPause)
        m_pAudioPlayer->Pause();
    else
        m_pAudioPlayer->Resume();
}
