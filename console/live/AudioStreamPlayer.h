#pragma once
// Plays the live audio of one device channel: the packets' AAC payloads are
// joined into frames, buffered, copied on "Copy Stream" into a decoder from
// the factory, and the decoder's PCM goes to a CAudioPlayer that the first
// format report opens. Packets come on network threads, the controls on
// the window thread, the format report on the decoder's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "console/live/audio/AudioPlayer.h"
#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/io/IAudioAttributesHandler.h"
#include "core/io/IAudioDecoder.h"
#include "core/io/MediaPacket.h"
#include "core/io/SafeStreamBuffer.h"
#include "platform/Mutex.h"

class IAudioDecoderFactory;

class CAudioStreamPlayer : public IAudioAttributesHandler {
public:
    static constexpr int kStreamBufferSize = 0x20000;
    static constexpr uint32_t kNoSequence = 0x7FFFFFFF;

    // HandleMediaPacket's results.
    enum : int {
        PACKET_ACCEPTED = 0,
        PACKET_NO_SOURCE = 1,
        PACKET_OTHER_SOURCE = 2,
        PACKET_EMPTY = 3,
        PACKET_NO_DECODER = 4,
        PACKET_BUFFER_FULL = 5,
        PACKET_OUT_OF_ORDER = 6,
        PACKET_NOT_LISTENING = 7,
        PACKET_NO_COPY_THREAD = 8,
    };

    CAudioStreamPlayer(UINT uOutputDeviceID, IAudioDecoderFactory* pFactory, const char* szFormatName = "aac");
    ~CAudioStreamPlayer() override;
    CAudioStreamPlayer(const CAudioStreamPlayer&) = delete;
    CAudioStreamPlayer& operator=(const CAudioStreamPlayer&) = delete;

    void SetSource(int iDeviceID, int iChannelIndex, bool bListening);
    void ClearSource();
    bool GetStreamSource(int* piDeviceID, int* piChannelIndex);
    void StopForDevice(int iDeviceID);
    void ResumeForDevice(int iDeviceID);
    void ResetPlayback();

    int HandleMediaPacket(const SMediaPacket& packet);

    // IAudioAttributesHandler, on the decoder's thread.
    void HandleAudioAttributes(int iSampleRate, int iChannels, int iBytesPerSample) override;

private:
    class CCopyThread;

    // Under m_mutex.
    void ResetLocked();
    int StartDecoderLocked(const uint8_t* pPayload, int iLength);
    void StopDecoderLocked();

    // The source, the flags and the pipeline; HandleMediaPacket holds it
    // while it writes into the decoder, which may wait for the decoder's
    // thread, so that thread never takes it.
    CMutualExclusion m_mutex;
    const UINT m_uOutputDeviceID;
    int m_iSourceDeviceID = -1;
    int m_iSourceChannel = -1;
    bool m_bSourceSet = false;
    bool m_bListening = false;
    uint32_t m_dwLastSequence = kNoSequence;
    const std::string m_formatName;
    std::unique_ptr<CFrameAssemblyBuffer> m_pAssembler;
    CStickyPtr<CSafeStreamBuffer> m_pStreamBuffer;
    IAudioDecoderFactory* const m_pFactory;
    CStickyPtr<IAudioDecoder> m_pDecoder;
    CStickyPtr<CCopyThread> m_pCopyThread;

    // The player and the format; the decoder's format report and the reset
    // meet here.
    CPlatformMutex m_playerMutex;
    CStickyPtr<CAudioPlayer> m_pPlayer;
    IAudioDecoder* m_pReportingDecoder = nullptr;
    int m_iChannels = 0;
    int m_iSampleRate = 0;
    int m_iBytesPerSample = 0;
    // A player that would not open: the next packet starts afresh.
    std::atomic<bool> m_bRestartPending{false};
};
