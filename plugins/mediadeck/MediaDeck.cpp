/*
 * Moves media data from the host to FFmpeg and runs the player's states. Write queues each frame
 * as a block with its own header; on the decode thread FFmpeg calls ReadInput, which hands those
 * blocks out piece by piece and gives each back once its last byte is copied. Start prepares the
 * input and launches the thread, Stop signals and joins it, and Pause freezes the queue. An atomic
 * state decides which call takes effect. The codec lock guards FFmpeg and the read position, and
 * is given up while the thread waits for input; the settings lock may be taken inside it, so not
 * the other way round.
 */
#include "plugins/mediadeck/MediaDeck.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <new>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/log/LogLevel.h"
#include "core/log/TextLogger.h"
#include "core/text/FormatText.h"
#include "faultscribe/FaultScribe.h"
#include "platform/Thread.h"
#include "plugins/mediadeck/ModuleLogger.h"
#include "plugins/mediadeck/TraceValues.h"

namespace {

// What FFmpeg's read callback returns while the player is not playing.
constexpr int kNotPlayingReadResult = -32;

// Writes the lowest byte first whatever the machine's byte order: 0x0102 in 4 bytes becomes 02 01
// 00 00.
void StoreLittleEndian(uint8_t* p, uint64_t value, int iBytes)
{
    for (int i = 0; i < iBytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Starts at the highest byte and shifts it up as lower ones join: 02 01 00 00 gives 0, 0, 1, then
// 0x0102. The result is not sign-extended, so callers cast it to the signed type of the field.
uint64_t LoadLittleEndian(const uint8_t* p, int iBytes)
{
    uint64_t value = 0;
    for (int i = iBytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

void FillBlockHeader(uint8_t* pBlock, int iSize, int64_t llTimestamp)
{
    StoreLittleEndian(pBlock, static_cast<uint32_t>(iSize), 4);
    StoreLittleEndian(pBlock + 4, 0, 4);
    StoreLittleEndian(pBlock + 8, static_cast<uint64_t>(llTimestamp), 8);
}

}  // namespace

// Null when either the player or its stream buffer could not be made, so the host does not get a
// player without a buffer.
IMediaStreamPlayer* CMediaDeck::Create()
{
    auto* pPlayer = new (std::nothrow) AutoDeleteThreadObjectImpl<CMediaDeck>();
    if (pPlayer != nullptr && !pPlayer->m_streamBuffer) {
        // The count is still 0, so one AddRef and Release bring it to 1 and back, and the object
        // goes the same way as on a normal last release.
        pPlayer->AddRef();
        pPlayer->Release();
        return nullptr;
    }
    return pPlayer;
}

CMediaDeck::CMediaDeck() : m_decodeThread(this, &CMediaDeck::DecodeThreadMain)
{
    // m_streamBuffer is set only when the buffer has its full size. Otherwise it stays null, which
    // Create, Write and Start check for.
    CStickyPtr<CSafeStreamBuffer> buffer(new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
    if (buffer && buffer->SetBufferSize(kStreamBufferSize))
        m_streamBuffer = buffer;
}

// The thread has to be finished before the FFmpeg contexts and the audio buffer it works with are
// freed. It holds its own reference, so the destructor does not run under a thread still decoding,
// though it may run on that thread when its reference is the last.
CMediaDeck::~CMediaDeck()
{
    Close();
    JoinEndedThread();
    {
        CExclusiveLockHold hold(m_rwlCodec);
        FreeInputContext();
    }
    av_freep(&m_puchDecodedAudio);
}

// ---- input ------------------------------------------------------------------

bool CMediaDeck::Write(const void* pData, int iSize, int64_t llTimestamp)
{
    CTraceScope scope("MDK::Wrt");
    // Frames are also taken while the player is stopped or paused; of the states, only STOPPING
    // turns them away.
    if (iSize < 1 || pData == nullptr || GetStatus() == STATUS_STOPPING || !m_streamBuffer)
        return false;
    void* pBlock = nullptr;
    // The largest frame is 1048576 - 16 = 1048560 bytes. A bigger one leaves pBlock null and fails
    // in the same way as a refused reservation.
    if (iSize <= kStreamBufferSize - kBlockHeaderSize)
        pBlock = m_streamBuffer->AllocateBlock(iSize + kBlockHeaderSize);
    if (pBlock == nullptr) {
        CStickyHolder<ITextLogger> logger(GetLoggerFor(LOG_LEVEL_WARNING));
        if (logger)
            logger->LogFormat(LOG_LEVEL_WARNING, "MDK: Failed to allocate block of size %d bytes", iSize);
        return false;
    }
    auto* puchBlock = static_cast<uint8_t*>(pBlock);
    FillBlockHeader(puchBlock, iSize, llTimestamp);
    m_llLastWrittenTimestamp.store(llTimestamp, std::memory_order_relaxed);
    std::memcpy(puchBlock + kBlockHeaderSize, pData, static_cast<size_t>(iSize));
    // Committed last, because the decode thread may read the block from here on and must find
    // header and data complete.
    m_streamBuffer->CommitWriteBlockAll(pBlock, iSize + kBlockHeaderSize);
    return true;
}

// Blocks already queued are still played: ReadInput reports the end only once the buffer is empty.
void CMediaDeck::EndOfStream()
{
    if (m_streamBuffer)
        m_streamBuffer->EndOfStream();
}

// The header goes in as one block like any other, so that the reader finds
// each block in one piece.
void CMediaDeck::WriteStreamHeader()
{
    const int iSize = m_streamHeader.GetSize();
    if (m_bHeaderWritten || iSize <= 0 || iSize > kStreamBufferSize - kBlockHeaderSize)
        return;
    void* pBlock = m_streamBuffer->AllocateBlock(iSize + kBlockHeaderSize);
    if (pBlock == nullptr) {
        CStickyHolder<ITextLogger> logger(GetLoggerFor(LOG_LEVEL_WARNING));
        if (logger)
            logger->LogFormat(LOG_LEVEL_WARNING, "MDK: Failed to allocate block of size %d bytes", iSize);
        return;
    }
    auto* puchBlock = static_cast<uint8_t*>(pBlock);
    // Timestamp 0, so GetCurrentTimestamp gives 0 while the demuxer is on the header block.
    FillBlockHeader(puchBlock, iSize, 0);
    std::memcpy(puchBlock + kBlockHeaderSize, m_streamHeader.GetData(), static_cast<size_t>(iSize));
    m_streamBuffer->CommitWriteBlockAll(pBlock, iSize + kBlockHeaderSize);
    // Set only after the commit, so a header that got no block is tried again at the next Start.
    m_bHeaderWritten = true;
}

int CMediaDeck::GetInputMode()
{
    return 1;
}

void CMediaDeck::SetFrameRate(double dFramesPerSecond)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_dFrameRate = dFramesPerSecond;
}

void CMediaDeck::SetPlaybackSpeed(double dFactor)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_dPlaybackSpeed = dFactor;
}

void CMediaDeck::NoOperation(int /*iValue*/) {}

// The name is kept in lower case (ASCII letters only), null as an empty name, and pSource is not
// used. InitInputContext reads the name, so a change takes effect at the next Start.
void CMediaDeck::SetInputFormat(CSafeStreamBuffer* /*pSource*/, const char* szFormatName)
{
    std::string name = szFormatName != nullptr ? szFormatName : "";
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_inputFormatName = std::move(name);
}

std::string CMediaDeck::GetInputFormatName()
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    return m_inputFormatName;
}

// Null or an empty size removes the header and counts as success. The data waits here until Start
// queues it ahead of the thread's launch.
bool CMediaDeck::SetStreamHeader(const void* pData, int iSize)
{
    if (iSize <= 0 || pData == nullptr) {
        m_streamHeader.Free();
        return true;
    }
    return m_streamHeader.Assign(pData, iSize);
}

void CMediaDeck::SetLogger(ITextLogger* pLogger)
{
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        m_logger.Assign(pLogger);
    }
    SetModuleLogger(pLogger);
}

// The reference is added while the lock is held, so a SetLogger on another thread cannot drop the
// logger between the check and its use. The caller owns that reference; the callers here leave it
// to a CStickyHolder.
ITextLogger* CMediaDeck::GetLoggerFor(int iLevel)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    ITextLogger* pLogger = m_logger.Get();
    if (pLogger == nullptr || pLogger->GetLogLevel() > iLevel)
        return nullptr;
    pLogger->AddRef();
    return pLogger;
}

bool CMediaDeck::InitInputContext()
{
    CTraceScope scope("MDK::InitAVCon");
    const char* szStage = "Undefined";
    STraceVariable stageVariable;
    // The trace gets the address of szStage, not its present value, so each later assignment shows
    // up in a crash report.
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);

    CExclusiveLockHold hold(m_rwlCodec);
    // An I/O context left from an earlier start is used again. FFmpeg may replace or free the
    // buffer, hence av_malloc; until the context exists the buffer is still ours, so it is freed
    // here if that step fails.
    if (m_pIOContext == nullptr) {
        auto* puchBuffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
        if (puchBuffer == nullptr)
            return false;
        // The 0 makes the context read-only. With no seek callback FFmpeg treats the input as a
        // stream it can only read forward.
        m_pIOContext = avio_alloc_context(puchBuffer, kIOBufferSize, 0, this, &CMediaDeck::ReadInputPacket, nullptr, nullptr);
        if (m_pIOContext == nullptr) {
            av_free(puchBuffer);
            return false;
        }
    }
    szStage = "avfor_find_for";
    const std::string name = GetInputFormatName();
    // The framing gets the host's own name, while FFmpeg is asked for the mapped one; the two may
    // differ.
    m_inputFraming.Reset(name);
    m_pInputFormat = av_find_input_format(MapInputFormatName(name).c_str());
    if (m_pInputFormat == nullptr) {
        CStickyHolder<ITextLogger> logger(GetLoggerFor(LOG_LEVEL_ERROR));
        if (logger)
            logger->LogFormat(LOG_LEVEL_ERROR, "No input format object found for \"%hs\"", name.c_str());
        return false;
    }
    szStage = "Done";
    return true;
}

// ---- states -----------------------------------------------------------------

bool CMediaDeck::IsPlayingOrPaused() const
{
    // Read once, so that both comparisons judge the same state even if another thread changes it
    // in between.
    const int iStatus = GetStatus();
    return iStatus == STATUS_PLAYING || iStatus == STATUS_PAUSED;
}

// True at once when already playing or paused, false while a Stop is under way. The input context
// and the stream header are ready before the thread exists, so it finds both.
bool CMediaDeck::Start()
{
    CTraceScope scope("MDK::St");
    const int iStatus = GetStatus();
    if (iStatus == STATUS_PLAYING || iStatus == STATUS_PAUSED)
        return true;
    if (iStatus != STATUS_STOPPED || !m_streamBuffer)
        return false;
    // A thread that ended on its own (its input did not open) is joined
    // before the next one uses the thread object.
    JoinEndedThread();
    if (!InitInputContext())
        return false;
    WriteStreamHeader();
    m_wakeEvent.Reset();
    // Must be cleared before the thread starts: a signal left from the last run would let Stop go
    // on while the new thread is still decoding.
    m_decodeFinishedEvent.Reset();
    // Playing from here on, so that a Stop right after this always finds
    // and stops the thread. The thread holds its own reference.
    m_esStatus.store(STATUS_PLAYING, std::memory_order_release);
    AddRef();
    if (!m_decodeThread.Start("MediaDeck", 0)) {
        m_esStatus.store(STATUS_STOPPED, std::memory_order_release);
        // A Stop on another thread may have seen PLAYING in the meantime and be waiting for this
        // event; no thread will set it now.
        m_decodeFinishedEvent.Set();
        Release();
        return false;
    }
    m_bThreadToJoin = true;
    return true;
}

// True once the thread is gone, false if another Stop is under way or the wait timed out. While
// playing it must not be called on the decode thread, which would wait for its own end.
bool CMediaDeck::Stop()
{
    CTraceScope scope("MDK::Stop");
    int32_t iStatus = GetStatus();
    STraceVariable statusVariable;
    AddTraceValue(&scope, &statusVariable, "m_esStatus", &m_esStatus, TraceInt32);
    for (;;) {
        if (iStatus == STATUS_STOPPED) {
            // A thread that ended on its own may still be leaving through
            // this module, which the host may unload once Stop returns.
            JoinEndedThread();
            return true;
        }
        if (iStatus != STATUS_PLAYING && iStatus != STATUS_PAUSED)
            return false;
        // On failure the exchange puts the current state into iStatus and the loop judges it
        // afresh, so a Pause or Resume slipping in does not lose the stop. Only one caller gets
        // past this point.
        if (m_esStatus.compare_exchange_weak(iStatus, STATUS_STOPPING, std::memory_order_acq_rel))
            break;
    }
    // The thread may be held up in different waits, such as for a block or for a resume, so the
    // buffer and both events are signalled.
    m_streamBuffer->EndOfStream();
    m_wakeEvent.Set();
    m_resumeEvent.Set();
    if (!m_decodeFinishedEvent.Wait(kStopWaitMilliseconds)) {
        // Ends the process, unless the report dialog is to show it first.
        ReportStopTimeout();
        return false;
    }
    // Past the event the thread only drops its reference and leaves; the
    // host may unload the module right after this returns.
    JoinEndedThread();
    return true;
}

void CMediaDeck::ReportStopTimeout()
{
    char report[1000];
    int iLength = FormatText(report, sizeof(report), "Thread wait timeout.\r\n");
    if (iLength < 0)
        iLength = 0;
    // Each part is appended behind the last, with one byte kept for the terminator: the first line
    // takes 22 characters, which leaves 1000 - 22 - 1 = 977 here. A part that returns 0 or less
    // adds nothing.
    const int iThread = m_decodeThread.WriteStateReport(report + iLength, static_cast<int>(sizeof(report)) - iLength - 1);
    if (iThread > 0)
        iLength += iThread;
    const int iMain = WriteMainThreadStateReport(report + iLength, static_cast<int>(sizeof(report)) - iLength - 1);
    if (iMain > 0)
        iLength += iMain;
    report[iLength] = '\0';
    FatalProgramError(report);
}

// Does nothing when no started thread is left to join, so it can be called repeatedly. A thread
// cannot join itself, which is why the current thread is compared first.
void CMediaDeck::JoinEndedThread()
{
    // The thread's own last release may run the destructor on it.
    if (!m_bThreadToJoin || m_decodeThread.GetThreadID() == PlatformGetCurrentThreadId())
        return;
    m_bThreadToJoin = false;
    m_decodeThread.Join();
}

bool CMediaDeck::Pause()
{
    CTraceScope scope("MDK::Pause");
    int32_t iStatus = STATUS_PLAYING;
    // A failed exchange leaves the actual state in iStatus, so the last line returns true for a
    // player already paused and false for one stopped or stopping.
    if (m_esStatus.compare_exchange_strong(iStatus, STATUS_PAUSED, std::memory_order_acq_rel)) {
        PauseAudioOutput(true);
        m_resumeEvent.Reset();
        m_streamBuffer->Freeze();
        return true;
    }
    return iStatus == STATUS_PAUSED;
}

void CMediaDeck::Resume()
{
    CTraceScope scope("MDK::Res");
    if (GetStatus() != STATUS_PAUSED)
        return;
    // The buffer thaws before the state says playing, so that the decode
    // thread never finds it frozen while playing.
    PauseAudioOutput(false);
    m_streamBuffer->Unfreeze();
    int32_t iStatus = STATUS_PAUSED;
    // If a Stop came in since the check above, the state is STOPPING and must not be turned back
    // to PLAYING. Stop sets the resume event itself, so the thread still wakes.
    if (m_esStatus.compare_exchange_strong(iStatus, STATUS_PLAYING, std::memory_order_acq_rel))
        m_resumeEvent.Set();
}

// A playing player is stopped and started again around the reset; a paused one keeps its thread
// and stays paused with an empty buffer.
bool CMediaDeck::ResetBuffer()
{
    CTraceScope scope("MDK::RsBuf");
    const bool bWasPlaying = GetStatus() == STATUS_PLAYING;
    if (bWasPlaying)
        Stop();
    {
        // A paused decode thread gives the lock up while it waits.
        CExclusiveLockHold hold(m_rwlCodec);
        m_streamBuffer->Reset();
        // m_pCurrentBlock points into the buffer just emptied, so the read position has to go with
        // it, under the same lock.
        ClearReadState();
    }
    if (bWasPlaying)
        Start();
    return true;
}

// Only stops. The buffer and settings stay, and the FFmpeg input is freed by the destructor at the
// latest.
void CMediaDeck::Close()
{
    CTraceScope scope("MDK::Clos");
    Stop();
}

double CMediaDeck::GetBufferFreeShare()
{
    if (!m_streamBuffer)
        return 0.0;
    // 1.0 means empty: 262144 free bytes of 1048576 give 0.25.
    return static_cast<double>(m_streamBuffer->GetFreeSize()) / kStreamBufferSize;
}

void CMediaDeck::SetOptions(int iOptions)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_iOptions = iOptions;
}

int CMediaDeck::GetQueuedBytes()
{
    int iQueued = m_streamBuffer ? m_streamBuffer->GetUsedSize() : 0;
    // The demuxer's own buffer is read only between two of its reads.
    CSharedLockHold hold(m_rwlCodec, 0);
    if (hold.IsHeld() && m_pIOContext != nullptr)
        iQueued += static_cast<int>(m_pIOContext->buf_end - m_pIOContext->buf_ptr);
    return iQueued;
}

void CMediaDeck::SetAudioDeviceID(int iDeviceID)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_iAudioDeviceID = iDeviceID;
}

void CMediaDeck::StoreText(const char* szText)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_storedText = szText != nullptr ? szText : "";
}

// The timestamp of the block the demuxer last began to read. FFmpeg reads ahead, so it can be
// later than that of the picture on show.
int64_t CMediaDeck::GetCurrentTimestamp()
{
    return m_llCurrentTimestamp.load(std::memory_order_relaxed);
}

int CMediaDeck::GetRotation()
{
    CSharedLockHold hold(m_rwlScaler);
    return m_iRotation;
}

// Kept as a plain pointer without a reference: the handler has to stay alive while it is set.
void CMediaDeck::SetEventHandler(IMediaPlayerEventHandler* pHandler)
{
    CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
    m_pEventHandler = pHandler;
}

// ---- the read callback ------------------------------------------------------

int CMediaDeck::ReadInputPacket(void* pOpaque, uint8_t* puchBuffer, int iSize)
{
    return static_cast<CMediaDeck*>(pOpaque)->ReadInput(puchBuffer, iSize);
}

// Each call serves one source, in a fixed order: framing bytes still pending, then the rest of the
// current block, then a new block. A call may return fewer bytes than asked, which FFmpeg accepts.
int CMediaDeck::ReadInput(uint8_t* puchBuffer, int iSize)
{
    CTraceScope scope("MDK::BIOCRP");
    const char* szStage = "initial";
    STraceVariable bufferVariable;
    STraceVariable stageVariable;
    AddTraceValue(&scope, &bufferVariable, "puchBuffer", &puchBuffer, TracePointer);
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);

    if (!IsPlayingOrPaused())
        return kNotPlayingReadResult;
    if (m_inputFraming.PendingBytes() > 0)
        return m_inputFraming.TakePending(puchBuffer, iSize);
    if (m_iCurrentLeft > 0)
        return CopyFromCurrentBlock(puchBuffer, iSize);
    if (m_bReleasePending && !ReleaseCurrentBlock())
        return kNotPlayingReadResult;

    const uint8_t* puchBlock = nullptr;
    int iAvailable = 0;
    for (;;) {
        szStage = "unlocking";
        // The wait for a block can last as long as no input comes, so the codec lock is given up
        // for it; ResetBuffer and GetQueuedBytes can then get in. It is taken back only if this
        // thread held it.
        const bool bLocked = m_rwlCodec.IsLockedByCurrentThread();
        if (bLocked)
            m_rwlCodec.Unlock();
        szStage = "wait for block";
        puchBlock = static_cast<const uint8_t*>(m_streamBuffer->GetBlockToRead(&iAvailable));
        szStage = "locking";
        if (bLocked)
            m_rwlCodec.LockExclusive(kInfiniteWait);
        // Stop ends the stream to wake this wait, so the state is checked before the block: blocks
        // still queued are then not decoded.
        if (!IsPlayingOrPaused())
            return kNotPlayingReadResult;
        // An ended stream in a buffer frozen by a pause still has its blocks:
        // they are read after the resume, not taken for the end.
        if (puchBlock != nullptr || (GetStatus() != STATUS_PAUSED && m_streamBuffer->GetUsedSize() == 0))
            break;
        WaitWhilePaused();
    }
    if (puchBlock == nullptr || iAvailable <= 0)
        return AVERROR_EOF;

    szStage = "packet header";
    // iAvailable may span several blocks. With 216 bytes available and a size of 100, the check is
    // 100 <= 200 and only this block is taken. Fewer than 16 bytes cannot hold a header and count
    // as size 0, which is refused.
    const int iBlockData = iAvailable >= kBlockHeaderSize ? static_cast<int32_t>(LoadLittleEndian(puchBlock, 4)) : 0;
    if (iBlockData < 1 || iBlockData > iAvailable - kBlockHeaderSize) {
        // Not a block this player wrote: drop what is there.
        m_streamBuffer->ReleaseReadBlock(puchBlock, iAvailable);
        return AVERROR_INVALIDDATA;
    }
    // The data is not copied out: the pointer leads into the stream buffer, so the block stays
    // unreleased until its last byte is delivered.
    m_pCurrentBlock = puchBlock;
    m_iCurrentBlockSize = iBlockData;
    m_iCurrentConsumed = 0;
    m_iCurrentLeft = iBlockData;
    const auto llTimestamp = static_cast<int64_t>(LoadLittleEndian(puchBlock + 8, 8));
    m_llCurrentTimestamp.store(llTimestamp, std::memory_order_relaxed);
    HandleBlockRead(llTimestamp, iBlockData);
    // A demuxer of another container reads its headers first.
    m_inputFraming.BeginBlock(iBlockData, llTimestamp);
    if (m_inputFraming.PendingBytes() > 0)
        return m_inputFraming.TakePending(puchBuffer, iSize);

    szStage = "copy from current";
    return CopyFromCurrentBlock(puchBuffer, iSize);
}

// A block of 100 bytes read with iSize 60 gives 60 from offset 16, then 40 from offset 76;
// m_iCurrentLeft goes 100, 40, 0, and the last step releases the block.
int CMediaDeck::CopyFromCurrentBlock(uint8_t* puchBuffer, int iSize)
{
    CTraceScope scope("MDK::CFCP");
    STraceVariable bufferVariable;
    STraceVariable sizeVariable;
    AddTraceValue(&scope, &bufferVariable, "puchBuffer", &puchBuffer, TracePointer);
    AddTraceValue(&scope, &sizeVariable, "iSize", &iSize, TraceInt32);

    const int iCount = iSize < m_iCurrentLeft ? iSize : m_iCurrentLeft;
    if (iCount <= 0)
        return 0;
    std::memcpy(puchBuffer, m_pCurrentBlock + kBlockHeaderSize + m_iCurrentConsumed, static_cast<size_t>(iCount));
    m_iCurrentConsumed += iCount;
    m_iCurrentLeft -= iCount;
    if (m_iCurrentLeft == 0) {
        m_bReleasePending = true;
        // The result is not needed: the copied bytes are valid even if a stop came, and the next
        // ReadInput checks the state itself.
        ReleaseCurrentBlock();
    }
    return iCount;
}

bool CMediaDeck::ReleaseCurrentBlock()
{
    // The flag is tested again after each wait, because a ResetBuffer during the pause clears it
    // together with the block pointer, and there is then nothing to release.
    while (m_bReleasePending) {
        if (m_streamBuffer->ReleaseReadBlock(m_pCurrentBlock, m_iCurrentBlockSize + kBlockHeaderSize)) {
            ClearReadState();
            break;
        }
        // Refused while frozen: a pause; else the buffer was emptied and the
        // block is gone with it.
        if (GetStatus() != STATUS_PAUSED) {
            ClearReadState();
            break;
        }
        WaitWhilePaused();
    }
    return IsPlayingOrPaused();
}

// Only forgets the block without giving it back, so it must already be released or gone with the
// buffer's contents.
void CMediaDeck::ClearReadState()
{
    m_pCurrentBlock = nullptr;
    m_iCurrentBlockSize = 0;
    m_iCurrentConsumed = 0;
    m_iCurrentLeft = 0;
    m_bReleasePending = false;
}
