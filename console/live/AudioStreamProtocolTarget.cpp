/*
 * Collects encoded frames into one buffer and hands them to the transport as numbered, timestamped
 * packets. Write opens a talk spurt and fills the buffer, SendLocked sends it, and
 * HandleEmptyInput flushes the rest and closes the spurt. The batch, the numbering and the clock
 * offset are shared under m_mutex; the active and in-flight flags are atomic, so Deactivate and
 * the completion can act while a sender holds the mutex and waits.
 */
#include "console/live/AudioStreamProtocolTarget.h"

#include <cstring>

#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "net/packets/BinaryPacketFields.h"
#include "platform/ui/Window.h"
#include "streams/RelayDeviceServices.h"

CAudioStreamProtocolTarget::CAudioStreamProtocolTarget()
{
    // A set event means the next send may go. It starts set, or the first send would sit out the
    // whole wait.
    m_sendDone.Set();
}

CAudioStreamProtocolTarget::~CAudioStreamProtocolTarget() = default;

void CAudioStreamProtocolTarget::SetTransport(IRelayDeviceServices* pTransport)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_pTransport.Assign(pTransport);
}

void CAudioStreamProtocolTarget::SetDestination(int32_t iDeviceID, int32_t iChannelIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iDeviceID = iDeviceID;
    m_iChannelIndex = iChannelIndex;
}

void CAudioStreamProtocolTarget::SetNotification(HWND hWnd, bool bNotify)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_hNotifyWindow = hWnd;
    m_bNotify = bNotify;
}

bool CAudioStreamProtocolTarget::AllocateFrameBuffer(int iMaximumPacketSize)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Write compares lengths with half this size, and a size under 2 would make that half 0.
    if (iMaximumPacketSize < 2)
        return false;
    m_frameBuffer.assign(static_cast<size_t>(iMaximumPacketSize), 0);
    m_iFill = 0;
    m_iFrames = 0;
    return true;
}

void CAudioStreamProtocolTarget::SetOpenTime(uint64_t qwMicroseconds)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_qwOpenTime = qwMicroseconds;
}

void CAudioStreamProtocolTarget::SetActive(bool bActive)
{
    // Takes no mutex, since a sender may hold m_mutex while it waits in SendLocked. The flag
    // changes before the event is set, because the woken sender reads it to decide whether to go
    // on.
    m_bActive.store(bActive);
    if (!bActive)
        m_sendDone.Set();
}

void CAudioStreamProtocolTarget::Deactivate()
{
    SetActive(false);
}

int CAudioStreamProtocolTarget::Write(const void* pData, int iLength)
{
    CTraceScope trace("ASPT::W");
    if (pData == nullptr || iLength <= 0 || !m_bActive.load())
        return 0;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int C = static_cast<int>(m_frameBuffer.size());
    if (!m_pTransport || C == 0)
        return 0;
    if (!m_bSending) {
        m_bSending = true;
        NotifyLocked(1);
    }
    const auto* pFrame = static_cast<const uint8_t*>(pData);
    // The copy fits because both the fill and the new frame are below half the buffer. With 1000
    // bytes, 200-byte frames go out at the third (600 reaches 500), 100-byte frames at the fourth
    // by count.
    if (iLength < C / 2) {
        std::memcpy(m_frameBuffer.data() + m_iFill, pFrame, static_cast<size_t>(iLength));
        m_iFill += iLength;
        ++m_iFrames;
        if (m_iFill < C / 2 && m_iFrames < kFramesPerPacket)
            return iLength;
        const uint64_t qwTimestamp = StampLocked();
        SendLocked(kFlagsFrames, m_frameBuffer.data(), m_iFill, qwTimestamp);
        // The batch is cleared whatever SendLocked answered, so a dropped packet is not retried.
        m_iFill = 0;
        m_iFrames = 0;
        return iLength;
    }
    // A large frame goes alone; what is buffered waits for the next batch.
    const uint64_t qwTimestamp = StampLocked();
    SendLocked(kFlagsFrames, pFrame, iLength, qwTimestamp);
    return iLength;
}

void CAudioStreamProtocolTarget::HandleEmptyInput()
{
    CTraceScope trace("ASPT::HEI");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!m_bSending)
        return;
    NotifyLocked(0);
    m_bSending = false;
    if (!m_pTransport)
        return;
    const uint64_t qwTimestamp = StampLocked();
    // Leftover frames go first; the empty packet with the same flags and timestamp follows even if
    // nothing was buffered.
    if (m_iFill > 0)
        SendLocked(kFlagsSpurtEnd, m_frameBuffer.data(), m_iFill, qwTimestamp);
    m_iFill = 0;
    m_iFrames = 0;
    SendLocked(kFlagsSpurtEnd, nullptr, 0, qwTimestamp);
}

uint64_t CAudioStreamProtocolTarget::StampLocked()
{
    const uint64_t qwNow = static_cast<uint64_t>(RawTimeToMicroseconds(GetRawTime()));
    // The first packet carries the open time; later ones the open time plus
    // the time since the first.
    if (m_dwSequence == 0)
        m_qwTimeOffset = qwNow - m_qwOpenTime;
    // With an open time of 1000 and a first packet at 5000 the offset is 4000: that packet is
    // stamped 1000, and one at 25000 gets 21000. Callers stamp before SendLocked advances
    // m_dwSequence, or the offset would not be set.
    return qwNow - m_qwTimeOffset;
}

void CAudioStreamProtocolTarget::NotifyLocked(WPARAM wParam)
{
    if (m_bNotify && m_hNotifyWindow != nullptr)
        PostMessage(m_hNotifyWindow, kTalkStateMessage, wParam, 0);
}

bool CAudioStreamProtocolTarget::SendLocked(uint32_t dwFlags, const uint8_t* pPayload, int iLength,
                                            uint64_t qwTimestamp)
{
    SMediaPacket record;
    record.dwDeviceID = static_cast<uint32_t>(m_iDeviceID);
    record.iMediaType = kMediaKindAudioOut;
    record.dwChannelIndex = static_cast<uint32_t>(m_iChannelIndex);
    // The number is used up even if the packet is dropped below, so a drop leaves a gap in the
    // sequence.
    record.dwPacketIndex = m_dwSequence++;
    record.dwFlags = dwFlags;
    record.qwTimestamp = qwTimestamp;
    record.pPayload = pPayload;
    record.iPayloadLength = iLength;

    // One packet in flight: a completion that never comes costs this record
    // only, and Close ends the wait at once.
    if (!m_sendDone.Wait(kSendWaitMilliseconds)) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Talk-back packet %u to device %d dropped: the previous one was not sent in time",
                              record.dwPacketIndex, m_iDeviceID);
        return false;
    }
    // Deactivation also ends the wait, so the flag is read again here.
    if (!m_bActive.load())
        return false;
    SBinaryPacketFields* pPacket = m_pTransport->AllocateBinaryPacket(kPacketType);
    if (pPacket == nullptr) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Talk-back packet %u to device %d dropped: no free packet", record.dwPacketIndex,
                              m_iDeviceID);
        return false;
    }
    if (!pPacket->SetMediaPacket(record)) {
        pPacket->GiveBack();
        return false;
    }
    // The event, the reference and the flag are set before the hand-over, because the completion
    // may run before SendDataToDevice returns. A later Reset would wipe out its signal and block
    // the next send.
    m_sendDone.Reset();
    AddRef();  // the packet's, dropped by its completion
    m_bInFlight.store(true);
    pPacket->m_pCompletionHandler = this;
    // The packet is the relay core's from here, whatever it answers.
    if (!m_pTransport->SendDataToDevice(record, pPacket)) {
        FinishSend();
        return false;
    }
    return true;
}

bool CAudioStreamProtocolTarget::OnTransported(const void*, int, int)
{
    FinishSend();
    return true;
}

void CAudioStreamProtocolTarget::FinishSend()
{
    // A refusal and a completion of the same packet count once.
    if (!m_bInFlight.exchange(false))
        return;
    // Signal before Release, which may drop the last reference and the event with it.
    m_sendDone.Set();
    Release();
}
