/*
 * Plays the audio packets of one chosen device channel. The first packet goes straight to a new
 * decoder; what it does not take, and all later fragments by way of the assembler, pass through
 * the stream buffer, which a copy thread empties into the decoder. When the decoder reports its
 * format, HandleAudioAttributes opens a player and makes it the decoder's output. m_mutex guards
 * the source and the pipeline, and m_playerMutex the player and the reporting decoder; where both
 * are held, m_mutex comes first. Methods ending in Locked need m_mutex held, and ResetLocked
 * returns everything to the state before a first packet.
 */
#include "console/live/AudioStreamPlayer.h"

#include <new>

#include "console/live/IAudioDecoderFactory.h"
#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/MutualExclusionLock.h"
#include "core/SimpleThread.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"

namespace {

// How long a reset waits for the copy into the decoder to end.
constexpr uint32_t kCopyJoinMilliseconds = 1000;

// Holds the mutex for a scope, so the early returns in HandleAudioAttributes release it too.
class CPlayerMutexLock {
public:
    explicit CPlayerMutexLock(CPlatformMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~CPlayerMutexLock() { m_mutex.Unlock(); }
    CPlayerMutexLock(const CPlayerMutexLock&) = delete;
    CPlayerMutexLock& operator=(const CPlayerMutexLock&) = delete;

private:
    CPlatformMutex& m_mutex;
};

} // namespace

// Copies the stream buffer into the decoder until the buffer's stream ends.
// Counted: a copy that outlives the reset's bounded wait keeps what it uses.
class CAudioStreamPlayer::CCopyThread : public CSimpleThread, public virtual ISticky {
public:
    CCopyThread(CSafeStreamBuffer* pBuffer, IStreamWriter* pWriter) : m_pBuffer(pBuffer), m_pWriter(pWriter) {}

    bool Begin()
    {
        // Taken before Start, because the thread may run to its end and release its reference
        // before Start returns. If Start fails, no thread will do so, and it is given back here.
        AddRef();  // the thread's
        if (Start("Copy Stream", 0))
            return true;
        Release();
        return false;
    }
    // True when the thread has ended and been joined.
    bool Finish(uint32_t dwMilliseconds)
    {
        // On a timeout the thread is not joined; its own reference keeps this object alive until
        // ThreadMain ends.
        if (!m_ended.Wait(dwMilliseconds))
            return false;
        Join();
        return true;
    }

    int ThreadMain(uintptr_t) override
    {
        m_pBuffer->WriteTo(m_pWriter.Get());
        // The decoder and the buffer are let go before the event is set, so after a successful
        // Finish this thread holds neither.
        m_pWriter.ReleaseHeld();
        m_pBuffer.ReleaseHeld();
        m_ended.Set();
        // Must be the last use of the object, as it may drop the final reference and destroy it.
        Release();
        return 0;
    }

private:
    CStickyPtr<CSafeStreamBuffer> m_pBuffer;
    CStickyPtr<IStreamWriter> m_pWriter;
    CEventObject m_ended;
};

CAudioStreamPlayer::CAudioStreamPlayer(UINT uOutputDeviceID, IAudioDecoderFactory* pFactory, const char* szFormatName)
    : m_uOutputDeviceID(uOutputDeviceID),
      m_formatName(szFormatName != nullptr ? szFormatName : "aac"),
      m_pAssembler(new CFrameAssemblyBuffer()),
      m_pStreamBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>()),
      m_pFactory(pFactory)
{
    m_pStreamBuffer->SetBufferSize(kStreamBufferSize);
    m_pAssembler->SetWriter(m_pStreamBuffer.Get());
}

CAudioStreamPlayer::~CAudioStreamPlayer()
{
    {
        // The inner scope unlocks m_mutex before the members, the mutex among them, are destroyed.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        ResetLocked();
    }
    // The assembler writes into the stream buffer, so it goes first.
    m_pAssembler.reset();
    m_pStreamBuffer.ReleaseHeld();
}

void CAudioStreamPlayer::SetSource(int iDeviceID, int iChannelIndex, bool bListening)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iSourceDeviceID = iDeviceID;
    m_iSourceChannel = iChannelIndex;
    m_bListening = bListening;
    // A device id of 0 or less, or a negative channel, is stored but counts as no source, and
    // packets are then refused with PACKET_NO_SOURCE.
    m_bSourceSet = iDeviceID > 0 && iChannelIndex >= 0;
}

void CAudioStreamPlayer::ClearSource()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iSourceDeviceID = -1;
    m_iSourceChannel = -1;
    m_bSourceSet = false;
    m_bListening = false;
    ResetLocked();
}

bool CAudioStreamPlayer::GetStreamSource(int* piDeviceID, int* piChannelIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (piDeviceID != nullptr)
        *piDeviceID = m_iSourceDeviceID;
    if (piChannelIndex != nullptr)
        *piChannelIndex = m_iSourceChannel;
    return m_bSourceSet;
}

void CAudioStreamPlayer::StopForDevice(int iDeviceID)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Unlike ClearSource, this keeps the source, so ResumeForDevice can turn listening on again
    // for the same device.
    if (m_bSourceSet && m_bListening && iDeviceID == m_iSourceDeviceID) {
        m_bListening = false;
        ResetLocked();
    }
}

void CAudioStreamPlayer::ResumeForDevice(int iDeviceID)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Only the flag changes. The stop released the decoder, so the next matching packet, whatever
    // its number, starts a new one.
    if (m_bSourceSet && !m_bListening && iDeviceID == m_iSourceDeviceID)
        m_bListening = true;
}

void CAudioStreamPlayer::ResetPlayback()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    ResetLocked();
}

void CAudioStreamPlayer::ResetLocked()
{
    // The copy's input ends, so the copy thread finishes.
    m_pStreamBuffer->EmptyAndEnd();
    m_pAssembler->Reset();
    // Comes after the buffer has ended: the copy thread could otherwise stay in WriteTo, and the
    // wait for it would run into its time limit.
    StopDecoderLocked();
    CStickyPtr<CAudioPlayer> pPlayer;
    {
        // The player is moved out under the lock but closed after it, so m_playerMutex is not held
        // during Close. With m_pReportingDecoder cleared, a late format report returns without
        // opening another player.
        CPlayerMutexLock lock(m_playerMutex);
        pPlayer = m_pPlayer;
        m_pPlayer.ReleaseHeld();
        m_pReportingDecoder = nullptr;
    }
    // The player's thread holds a reference while it runs: close it here.
    if (pPlayer)
        pPlayer->Close();
    pPlayer.ReleaseHeld();
    m_dwLastSequence = kNoSequence;
    // The buffer was ended above, so it is made ready for the next stream, and only after the wait
    // for the copy thread.
    m_pStreamBuffer->Reset();
    m_bRestartPending = false;
}

void CAudioStreamPlayer::StopDecoderLocked()
{
    if (m_pDecoder) {
        // Once these return, the decoder's thread calls neither this object
        // nor the player again.
        m_pDecoder->SetAttributesHandler(nullptr);
        m_pDecoder->SetOutput(nullptr);
    }
    if (m_pCopyThread) {
        // m_mutex stays held during this wait, so packets and source changes can be delayed by up
        // to a second. After a timeout only this object's reference is dropped, and the copy
        // thread keeps its own.
        if (!m_pCopyThread->Finish(kCopyJoinMilliseconds))
            LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "ASP::Reset: the copy into the decoder did not end within %u ms",
                                  kCopyJoinMilliseconds);
        m_pCopyThread.ReleaseHeld();
    }
    if (m_pDecoder) {
        // Follows the wait, so a copy that ended in time has written its last data before the
        // decoder is told of the end.
        m_pDecoder->EndOfStream();
        m_pDecoder.ReleaseHeld();
    }
}

int CAudioStreamPlayer::StartDecoderLocked(const uint8_t* pPayload, int iLength)
{
    CTraceScope scope("ASP::Start");
    ResetLocked();
    IAudioDecoder* pDecoder = m_pFactory != nullptr ? m_pFactory->CreateDecoder(m_formatName.c_str()) : nullptr;
    if (pDecoder == nullptr)
        return -1;
    m_pDecoder.Assign(pDecoder);
    {
        CPlayerMutexLock lock(m_playerMutex);
        // Set before the handler and the first Write: a format report arriving during that Write
        // would otherwise find no decoder and be dropped.
        m_pReportingDecoder = pDecoder;
    }
    pDecoder->SetAttributesHandler(this);
    // The decoder may take only part of the payload; the caller queues the rest. A negative result
    // undoes the start.
    const int iTaken = pDecoder->Write(pPayload, iLength);
    if (iTaken < 0)
        ResetLocked();
    return iTaken;
}

int CAudioStreamPlayer::HandleMediaPacket(const SMediaPacket& packet)
{
    CTraceScope scope("ASP::HMP");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!m_bSourceSet)
        return PACKET_NO_SOURCE;
    if (static_cast<int>(packet.dwDeviceID) != m_iSourceDeviceID || static_cast<int>(packet.dwChannelIndex) != m_iSourceChannel)
        return PACKET_OTHER_SOURCE;
    if (!m_bListening)
        return PACKET_NOT_LISTENING;
    if (packet.pPayload == nullptr || packet.iPayloadLength <= 0)
        return PACKET_EMPTY;
    // A player that did not open: the decoder starts afresh.
    if (m_bRestartPending.load())
        ResetLocked();

    if (m_pDecoder && packet.dwPacketIndex != 0) {
        // Repeated and late packets are refused: after number 7, both 7 and 5 are turned away,
        // while 9 goes to the assembler, which judges the gap. The number is remembered even if
        // the assembler refuses the fragment.
        if (packet.dwPacketIndex <= m_dwLastSequence)
            return PACKET_OUT_OF_ORDER;
        const bool bTaken = m_pAssembler->AddFragment(packet);
        m_dwLastSequence = packet.dwPacketIndex;
        return bTaken ? PACKET_ACCEPTED : PACKET_OUT_OF_ORDER;
    }

    // The first packet, or sequence number 0, which restarts the stream.
    const int iTaken = StartDecoderLocked(packet.pPayload, packet.iPayloadLength);
    // A count above the payload length would make the rest below negative, so it is treated as a
    // decoder failure.
    if (iTaken < 0 || iTaken > packet.iPayloadLength) {
        ResetLocked();
        return PACKET_NO_DECODER;
    }
    // Started only after the direct Write has returned, so the start of the stream reaches the
    // decoder before anything from the buffer.
    m_pCopyThread.Assign(new AutoDeleteThreadObjectImpl<CCopyThread>(m_pStreamBuffer.Get(), m_pDecoder.Get()));
    if (!m_pCopyThread->Begin()) {
        ResetLocked();
        return PACKET_NO_COPY_THREAD;
    }
    m_dwLastSequence = packet.dwPacketIndex;
    if (iTaken == packet.iPayloadLength)
        return PACKET_ACCEPTED;
    const int iRest = packet.iPayloadLength - iTaken;
    // If the decoder took 150 of 400 bytes, the other 250 are queued here. A short write is
    // reported as a full buffer, but the decoder and the copy thread keep running.
    return m_pStreamBuffer->Write(packet.pPayload + iTaken, iRest) == iRest ? PACKET_ACCEPTED : PACKET_BUFFER_FULL;
}

// Called from the decoder's thread and takes only m_playerMutex. A reset holds m_mutex while it
// waits for the decoder's callbacks to end, so locking m_mutex here could block both for good.
void CAudioStreamPlayer::HandleAudioAttributes(int iSampleRate, int iChannels, int iBytesPerSample)
{
    CTraceScope scope("ASP::HAA");
    IAudioDecoder* pDecoder = nullptr;
    CStickyPtr<CAudioPlayer> pPlayer;
    {
        CPlayerMutexLock lock(m_playerMutex);
        m_iSampleRate = iSampleRate;
        m_iChannels = iChannels;
        m_iBytesPerSample = iBytesPerSample;
        // A later format change takes a reset; a report racing a reset finds
        // no decoder to feed.
        if (m_pPlayer || m_pReportingDecoder == nullptr)
            return;
        pPlayer.Assign(new AutoDeleteThreadObjectImpl<CAudioPlayer>());
        if (!pPlayer->Open(m_uOutputDeviceID, iChannels, iBytesPerSample, iSampleRate)) {
            // The reset would wait for this very thread: the next packet does it.
            m_bRestartPending = true;
            return;
        }
        // m_pPlayer is set only after a successful Open. The local reference keeps the player
        // alive for SetOutput even if a reset clears the member once the lock is released.
        m_pPlayer = pPlayer;
        pDecoder = m_pReportingDecoder;
    }
    // Outside the lock: a decoder's setter takes the decoder's own lock,
    // which its thread holds while it waits here.
    pDecoder->SetOutput(pPlayer.Get());
}
