#pragma once
// The last stage of the talk-back path: encoded frames become audio-out
// media packets (kind 7) for one device channel, batched up to half the
// device's packet size or four frames, and go to the relay core one at a
// time. Write runs on the copy thread, HandleEmptyInput on the receiver's
// thread, the completion on a relay or transport thread and the setters on
// the window thread: one mutex guards the batch, the numbering and the
// send. A send waits at most kSendWaitMilliseconds for the packet before.
#include <atomic>
#include <cstdint>
#include <vector>

#include "console/live/audio/IEmptyInputListener.h"
#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/io/DataTransportHandler.h"
#include "core/io/MediaPacket.h"
#include "core/io/StreamWriter.h"
#include "platform/ui/WindowTypes.h"

class IRelayDeviceServices;

class CAudioStreamProtocolTarget : public IStreamWriter, public IEmptyInputListener, public IDataTransportHandler {
public:
    static constexpr int32_t kMediaKindAudioOut = 7;
    static constexpr int kPacketType = 21;
    static constexpr uint32_t kFlagsFrames = 0x23;     // first and last fragment, bit 5
    static constexpr uint32_t kFlagsSpurtEnd = 0x60;   // bits 5 and 6
    static constexpr int kFramesPerPacket = 4;
    static constexpr uint32_t kSendWaitMilliseconds = 2000;
    // The talk state, wParam 1 when a spurt starts and 0 when it ends.
    static constexpr UINT kTalkStateMessage = WM_USER + 23;

    CAudioStreamProtocolTarget();
    ~CAudioStreamProtocolTarget() override;
    CAudioStreamProtocolTarget(const CAudioStreamProtocolTarget&) = delete;
    CAudioStreamProtocolTarget& operator=(const CAudioStreamProtocolTarget&) = delete;

    // Set up before the first Write.
    void SetTransport(IRelayDeviceServices* pTransport);
    void SetDestination(int32_t iDeviceID, int32_t iChannelIndex);
    void SetNotification(HWND hWnd, bool bNotify);
    bool AllocateFrameBuffer(int iMaximumPacketSize);
    void SetOpenTime(uint64_t qwMicroseconds);
    void SetActive(bool bActive);
    // Inactive from now on; a send waiting for its predecessor returns false.
    void Deactivate();
    bool IsActive() const { return m_bActive.load(); }

    // IStreamWriter: one whole encoded frame per call.
    int Write(const void* pData, int iLength) override;
    void EndOfStream() override {}
    // IEmptyInputListener: the end of a talk spurt.
    void HandleEmptyInput() override;
    // IDataTransportHandler: the packet in flight is done.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;

private:
    // Under m_mutex.
    uint64_t StampLocked();
    bool SendLocked(uint32_t dwFlags, const uint8_t* pPayload, int iLength, uint64_t qwTimestamp);
    void NotifyLocked(WPARAM wParam);
    // The reference and the event of the send in flight, once per send.
    void FinishSend();

    CMutualExclusion m_mutex;
    CStickyPtr<IRelayDeviceServices> m_pTransport;
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelIndex = -1;
    uint32_t m_dwSequence = 0;
    uint64_t m_qwOpenTime = 0;
    uint64_t m_qwTimeOffset = 0;
    std::atomic<bool> m_bActive{false};
    bool m_bSending = false;
    bool m_bNotify = false;
    HWND m_hNotifyWindow = nullptr;
    std::vector<uint8_t> m_frameBuffer;
    int m_iFill = 0;
    int m_iFrames = 0;
    CEventObject m_sendDone;
    std::atomic<bool> m_bInFlight{false};
};
