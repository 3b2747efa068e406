/*
 * Keeps one guest's media stream: its settings, the blocks waiting to be taken, the bytes waiting
 * for the link and the RTCP state of two tracks. Media enters the pending buffer by allocate and
 * commit and leaves it by peek and release. Output is queued in whole blocks, and a flush hands
 * the link what it has room for, remembering the place inside a half-sent block. The link lock
 * guards context, logger, senders and receivers; the fields lock guards texts, stopwatches and
 * RTCP tracks. A flush can take the link lock inside the output lock, so nesting them the other
 * way round risks a deadlock.
 */
#include "streams/GuestMonitorChannel.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <new>

#include "core/AutoDeleteObject.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/ByteOrder.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/OutputPass.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"

namespace {

// Kinds 1 and 3 share the video settings, header flag and sender, as 2 and 4 share the audio ones.
// For a kind outside 1 to 4 the methods that choose by kind answer 0, false or null, or do
// nothing.
bool IsVideoKind(int32_t iKind)
{
    return iKind == 1 || iKind == 3;
}

bool IsAudioKind(int32_t iKind)
{
    return iKind == 2 || iKind == 4;
}

// Seconds from 1601-01-01 to 1900-01-01, where NTP time starts.
constexpr uint64_t kSeconds1601To1900 = 9435484800ull;
// RTCP version 2 sits in the top two bits of the first octet. The low five bits are free for a
// count, which is masked out when reading and or-ed in when writing.
constexpr uint8_t kRtcpVersion = 0x80;
constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kReceiverReport = 201;
// Six 32-bit words. A sender report before its blocks is seven: the header, the SSRC and five
// words of sender info, which gives the 28 below.
constexpr int kReportBlockLength = 24;
constexpr int kSenderReportLength = 28;
const char kCanonicalName[] = "CVN";
const char kToolName[] = "CVN Server";

// Index of an RTSP track's RTCP state: 0 audio (track 1), 1 video (track 2).
int RtcpTrackIndex(int iTrack)
{
    // Any other track gives -1, which callers must test before they index the track arrays.
    return iTrack == 1 ? 0 : iTrack == 2 ? 1 : -1;
}

}  // namespace

// Turns microseconds since 1601 into the 32.32 fixed-point NTP form. Half a second past a full
// second has the remainder 500000, and (500000 << 32) / 1000000 is 0x80000000, half of 2^32. The
// shift of the seconds keeps their low 32 bits, as NTP time does.
uint64_t NtpTimeOfSystemTime(uint64_t qwMicroseconds)
{
    const uint64_t qwSeconds = qwMicroseconds / 1000000 - kSeconds1601To1900;
    const uint64_t qwFraction = ((qwMicroseconds % 1000000) << 32) / 1000000;
    return (qwSeconds << 32) | (qwFraction & 0xFFFFFFFFu);
}

// Walks a compound RTCP packet and collects the report blocks of its sender and receiver reports,
// passing over other packet types. Returns the number stored, at most iMaximum, or -1 when a
// header is malformed or a packet runs past the data. After -1 the array may already hold blocks
// of earlier packets, so the caller must not count on it being untouched.
int ParseRtcpReceiverReports(const uint8_t* pData, int iLength, SRtcpReceiverReport* pReports, int iMaximum)
{
    if (pData == nullptr || iLength < 4)
        return -1;
    int iFound = 0;
    int iAt = 0;
    while (iAt + 4 <= iLength) {
        const uint8_t* p = pData + iAt;
        if ((p[0] & 0xC0) != kRtcpVersion)
            return -1;
        // The length field counts 32-bit words less one: a receiver report with one block carries
        // 7, so (7 + 1) * 4 = 32 bytes, the 8 before the block and its 24. The result is at least
        // 4, so the walk always moves on.
        const int iPacket = (ReadU16BE(p + 2) + 1) * 4;
        if (iPacket > iLength - iAt)
            return -1;
        const int iBlocks = p[0] & 0x1F;
        // The blocks follow the reporter's SSRC, and a sender's info in an SR.
        const int iFirst = p[1] == kReceiverReport ? 8 : p[1] == kSenderReport ? kSenderReportLength : -1;
        if (iFirst >= 0 && iPacket >= 8) {
            const uint32_t dwReporter = ReadU32BE(p + 4);
            // A full array ends the collecting but not the walk, so the remaining packets are
            // still checked. The count in the header is not enough by itself: a block must also
            // lie inside its own packet.
            for (int i = 0; i < iBlocks && iFound < iMaximum; ++i) {
                const int iBlock = iFirst + i * kReportBlockLength;
                if (iBlock + kReportBlockLength > iPacket)
                    break;
                const uint8_t* b = p + iBlock;
                SRtcpReceiverReport& r = pReports[iFound++];
                r.dwReporterSSRC = dwReporter;
                r.dwSourceSSRC = ReadU32BE(b);
                r.byFractionLost = b[4];
                const int32_t iLost = (b[5] << 16) | (b[6] << 8) | b[7];
                // The loss count is a signed 24-bit number, negative when duplicates outnumber
                // losses. 0xFFFFFF has its top bit set and becomes 0xFFFFFF - 0x1000000 = -1.
                r.iCumulativeLost = (iLost & 0x800000) != 0 ? iLost - 0x1000000 : iLost;
                r.dwHighestSequence = ReadU32BE(b + 8);
                r.dwJitter = ReadU32BE(b + 12);
                r.dwLastReport = ReadU32BE(b + 16);
                r.dwSinceLastReport = ReadU32BE(b + 20);
            }
        }
        iAt += iPacket;
    }
    return iFound;
}

void CPacketSizeStatistics::Add(int32_t iSize)
{
    ++iCount;
    llTotal += iSize;
    iLastSize = iSize;
    iMaximumSize = std::max(iMaximumSize, iSize);
}

CGuestMonitorChannel::CGuestMonitorChannel()
    : m_pPending(new AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>())
{
    // The channel's own reference, given back in the destructor. Both stopwatches start here too,
    // so the first periodic report falls due one interval after creation rather than at once.
    m_pPending->AddRef();
    m_pPending->SetBufferSize(kBufferSize);
    m_deliveryWatch.Start();
    m_reportWatch.Start();
}

CGuestMonitorChannel::~CGuestMonitorChannel()
{
    // Release gives up only this channel's reference. Disconnect comes first, so that a sender or
    // receiver someone else still holds does not go on working for a channel that is gone.
    for (IPacketsSender* pSender : {m_pVideoSender, m_pAudioSender, m_pReportSender, m_apTrackReportSenders[0],
                                    m_apTrackReportSenders[1]}) {
        if (pSender != nullptr) {
            pSender->Disconnect();
            pSender->Release();
        }
    }
    for (IPacketsReceiver* pReceiver : m_apTrackReportReceivers) {
        if (pReceiver != nullptr) {
            pReceiver->Disconnect();
            pReceiver->Release();
        }
    }
    if (m_pContext != nullptr)
        m_pContext->Release();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
    m_pPending->Release();
}

void CGuestMonitorChannel::SetFormat(int32_t iFormat)
{
    m_iFormat = iFormat;
    // Formats 1 to 3 force the connection as carrier. RTSP falls back to UDP only while no carrier
    // has been chosen, so a carrier set before the format is kept.
    if (iFormat >= 1 && iFormat <= 3)
        m_iCarrier = GUEST_CARRIER_CONNECTION;
    else if (iFormat == GUEST_FORMAT_RTSP && m_iCarrier.load() == 0)
        m_iCarrier = GUEST_CARRIER_UDP;
}

void CGuestMonitorChannel::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_linkLock, m_pLogger, pLogger);
}

void CGuestMonitorChannel::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    ReplaceStickyUnderLock(m_linkLock, m_pContext, pContext);
}

// The holder takes its own reference while the link lock is held, so a detach on another thread
// cannot destroy the context in use. The returned pointer is good only as long as the holder keeps
// that reference.
CMessagingConnectionContext* CGuestMonitorChannel::GetConnectionContext(
    CStickyPtr<CMessagingConnectionContext>& holder)
{
    CMutualExclusionLock lock(m_linkLock, kInfiniteWait);
    holder = CStickyPtr<CMessagingConnectionContext>(m_pContext);
    return holder.Get();
}

// Drops the context only if it is still the current one, so the late end of an old connection does
// not cut off the one that replaced it. The reference is released after the lock, because a last
// release can run a destructor.
void CGuestMonitorChannel::DetachConnectionContext(CMessagingConnectionContext* pContext)
{
    CMessagingConnectionContext* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_linkLock, kInfiniteWait);
        if (pContext == nullptr || m_pContext != pContext)
            return;
        pOld = std::exchange(m_pContext, nullptr);
    }
    pOld->Release();
}

void CGuestMonitorChannel::SetFrameRate(int32_t iFramesPerSecond)
{
    if (iFramesPerSecond < 1)
        return;
    m_iFrameRate = iFramesPerSecond;
    // Whole milliseconds, rounded down: 25 frames give 40, 30 give 33. The maximum below takes the
    // longer of the video and audio durations and is not lowered by a faster rate, only by
    // ResetStream.
    m_iFrameDuration = 1000 / iFramesPerSecond;
    m_iMaxFrameDuration = std::max(m_iMaxFrameDuration, m_iFrameDuration);
}

void CGuestMonitorChannel::SetAudioSampleRate(int32_t iRate)
{
    // A device status may carry 0; the duration divides by it.
    if (iRate < 1)
        return;
    m_iAudioSampleRate = iRate;
    // The milliseconds that 1024 samples last, rounded down: 1024000 / 44100 = 23 and 1024000 /
    // 48000 = 21.
    m_iAudioFrameDuration = 1024000 / iRate;
    m_iMaxFrameDuration = std::max(m_iMaxFrameDuration, m_iAudioFrameDuration);
}

void CGuestMonitorChannel::SetTimeBase(int64_t llTime)
{
    m_llTimeBase = llTime;
    // The flag tells a base of 0 from no base at all.
    m_bTimeBaseSet = true;
}

int32_t CGuestMonitorChannel::GetTimeScale(int32_t iMediaKind) const
{
    if (IsAudioKind(iMediaKind))
        return m_iAudioSampleRate;
    // Video alone runs at 90000 ticks a second, but with an audio channel it takes the audio rate,
    // so that both kinds share one scale. After ResetStream that rate is 0 until
    // SetAudioSampleRate is called, so a caller that divides by the result must check it.
    if (IsVideoKind(iMediaKind))
        return m_iAudioChannel.load() < 0 ? 90000 : m_iAudioSampleRate;
    return 0;
}

bool CGuestMonitorChannel::CanUseCombinedOutput() const
{
    return m_iVideoChannel.load() >= 0 && m_iAudioChannel.load() >= 0 &&
           m_iCarrier.load() == GUEST_CARRIER_CONNECTION && m_iFormat.load() != GUEST_FORMAT_RTSP;
}

int32_t CGuestMonitorChannel::GetValue(int32_t iMediaKind) const
{
    return IsVideoKind(iMediaKind) ? m_iVii : IsAudioKind(iMediaKind) ? m_iAii : 0;
}

void CGuestMonitorChannel::SetValue(int32_t iMediaKind, int32_t iValue)
{
    if (IsVideoKind(iMediaKind))
        m_iVii = iValue;
    else if (IsAudioKind(iMediaKind))
        m_iAii = iValue;
}

int32_t CGuestMonitorChannel::GetTrackPort(int32_t iTrack) const
{
    return iTrack == 1 ? m_iAudioPort.load() : iTrack == 2 ? m_iVideoPort.load() : 0;
}

void CGuestMonitorChannel::SetHeaderSent(int32_t iMediaKind, bool bSent)
{
    if (IsVideoKind(iMediaKind))
        m_bVideoHeaderSent = bSent;
    else if (IsAudioKind(iMediaKind))
        m_bAudioHeaderSent = bSent;
}

bool CGuestMonitorChannel::IsHeaderSent(int32_t iMediaKind) const
{
    return IsVideoKind(iMediaKind) ? m_bVideoHeaderSent : IsAudioKind(iMediaKind) ? m_bAudioHeaderSent : false;
}

void CGuestMonitorChannel::SetOption(int iOption, bool bValue)
{
    if (iOption >= 0 && iOption < 3)
        m_abOptions[iOption] = bValue;
}

bool CGuestMonitorChannel::GetOption(int iOption) const
{
    return iOption >= 0 && iOption < 3 && m_abOptions[iOption];
}

void CGuestMonitorChannel::SetText(int iText, const std::string& text)
{
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    if (iText == 0 || iText == 1)
        m_texts[iText] = text;
}

std::string CGuestMonitorChannel::GetText(int iText)
{
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    return iText == 0 || iText == 1 ? m_texts[iText] : std::string();
}

// Counts one block without a lock, so it can run beside GetSizeStatistics. The four values are
// updated one by one and a reader may see some of them a block ahead of the others.
void CGuestMonitorChannel::AddBlockSize(int32_t iSize)
{
    m_iBlockCount.fetch_add(1, std::memory_order_relaxed);
    m_llBlockTotal.fetch_add(iSize, std::memory_order_relaxed);
    m_iLastBlockSize.store(iSize, std::memory_order_relaxed);
    int32_t iMaximum = m_iMaximumBlockSize.load(std::memory_order_relaxed);
    // A failed exchange reloads iMaximum, so the loop ends either when this size is stored or when
    // another thread has stored one at least as large. A plain store could overwrite that larger
    // value.
    while (iSize > iMaximum && !m_iMaximumBlockSize.compare_exchange_weak(iMaximum, iSize, std::memory_order_relaxed)) {
    }
}

CPacketSizeStatistics CGuestMonitorChannel::GetSizeStatistics()
{
    CPacketSizeStatistics statistics;
    statistics.iLastSize = m_iLastBlockSize.load(std::memory_order_relaxed);
    statistics.iMaximumSize = m_iMaximumBlockSize.load(std::memory_order_relaxed);
    statistics.iCount = m_iBlockCount.load(std::memory_order_relaxed);
    statistics.llTotal = m_llBlockTotal.load(std::memory_order_relaxed);
    return statistics;
}

// Returns the channel to the state before a stream: rates, times, counters, header flags, RTCP
// tracks and both queues. Format, carrier, channel numbers, context, senders and receivers stay,
// so the same guest can start another stream over the same links.
void CGuestMonitorChannel::ResetStream()
{
    m_iLastBlockSize = 0;
    m_iMaximumBlockSize = 0;
    m_iBlockCount = 0;
    m_llBlockTotal = 0;
    m_iFrameRate = 0;
    m_iFrameDuration = 0;
    m_iAudioSampleRate = 0;
    m_iAudioFrameDuration = 0;
    m_iMaxFrameDuration = 0;
    m_llTimeBase = 0;
    m_bTimeBaseSet = false;
    m_bHasMediaTime = false;
    m_iVii = 0;
    m_iAii = 0;
    m_bVideoHeaderSent = false;
    m_bAudioHeaderSent = false;
    m_iRtspStage = 0;
    m_dwFlags = 0;
    m_abLastMediaTimeSet[0] = m_abLastMediaTimeSet[1] = false;
    m_iSendErrors = 0;
    {
        CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
        m_rtcpTracks[0] = SRtcpTrack();
        m_rtcpTracks[1] = SRtcpTrack();
    }
    // Runs after the fields lock is released, so the output lock taken by EmptySendBuffer is not
    // nested in it. A block whose first bytes have left survives that call and its rest still goes
    // out.
    ClearPendingBlocks();
    EmptySendBuffer();
}

void CGuestMonitorChannel::ResetStopwatches()
{
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    m_deliveryWatch.Start();
    m_reportWatch.Start();
}

int64_t CGuestMonitorChannel::GetElapsedMicroseconds()
{
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    return m_deliveryWatch.GetElapsedMicroseconds();
}

// Reserves room for a 16-byte header and n payload bytes, fills in the header and returns the
// payload's address. The header is little-endian: low and high half of the time, payload size,
// zero. The block cannot be counted as pending until CommitPacketBlock gets that same address.
// Null means a bad size or no room.
uint8_t* CGuestMonitorChannel::AllocatePacketBlock(int32_t iMediaKind, uint32_t dwTimeLow, uint32_t dwTimeHigh,
                                                   int32_t n)
{
    CTraceScope trace("GMC::APB");
    // n itself is compared, so that n + 16 cannot wrap.
    if (n < 0 || n > kMaxBlockPayload)
        return nullptr;
    const int iSize = n + kBlockHeaderSize;
    auto* pBlock = static_cast<uint8_t*>(m_pPending->AllocateBlock(iSize));
    if (pBlock == nullptr) {
        // A guest that stopped taking blocks would keep the buffer full for
        // good: after three refusals in a row the old blocks go.
        if (m_iAllocationFailures.fetch_add(1) + 1 <= 3)
            return nullptr;
        // Refusals one to three return above; the fourth in a row counts 4 and comes here. If the
        // emptied buffer still gives no block, the count stays up, so the next refusal clears
        // again instead of waiting for three more.
        ClearPendingBlocks();
        pBlock = static_cast<uint8_t*>(m_pPending->AllocateBlock(iSize));
        if (pBlock == nullptr)
            return nullptr;
    }
    m_iAllocationFailures = 0;
    // The kind is kept once for the whole buffer and not in the block's header, so
    // PeekPendingBlock reports the kind of the latest allocation.
    m_iPendingKind = iMediaKind;
    WriteU32LE(dwTimeLow, pBlock);
    WriteU32LE(dwTimeHigh, pBlock + 4);
    WriteU32LE(static_cast<uint32_t>(n), pBlock + 8);
    WriteU32LE(0, pBlock + 12);
    return pBlock + kBlockHeaderSize;
}

// Takes the payload address from AllocatePacketBlock and steps back over the header to the block's
// start. n should be the size given there, because the header already carries that size and the
// reader goes by the header.
bool CGuestMonitorChannel::CommitPacketBlock(uint8_t* pPayload, int32_t n)
{
    if (pPayload == nullptr || n < 0 || n > kMaxBlockPayload)
        return false;
    if (!m_pPending->CommitWriteBlockAll(pPayload - kBlockHeaderSize, n + kBlockHeaderSize))
        return false;
    ++m_iPendingBlocks;
    return true;
}

// Shows the oldest pending block without removing it; all three outputs are 0 when there is none.
// The caller finishes with ReleasePendingBlock, passing the returned address and size, and must
// not use the address after that.
const uint8_t* CGuestMonitorChannel::PeekPendingBlock(int32_t& iMediaKind, uint64_t& qwTime, int32_t& iSize)
{
    iMediaKind = 0;
    qwTime = 0;
    iSize = 0;
    int iReadable = 0;
    const auto* pBlock = static_cast<const uint8_t*>(m_pPending->PeekBlockToRead(&iReadable));
    if (pBlock == nullptr || iReadable < kBlockHeaderSize)
        return nullptr;
    // Compared as unsigned against the readable bytes behind the header, so a size above the
    // signed range is refused before the cast to int32_t below.
    const uint32_t dwSize = ReadU32LE(pBlock + 8);
    // Blocks are written whole and contiguous; anything else is not one.
    if (dwSize > static_cast<uint32_t>(iReadable - kBlockHeaderSize))
        return nullptr;
    iMediaKind = m_iPendingKind;
    qwTime = static_cast<uint64_t>(ReadU32LE(pBlock)) | (static_cast<uint64_t>(ReadU32LE(pBlock + 4)) << 32);
    iSize = static_cast<int32_t>(dwSize);
    return pBlock + kBlockHeaderSize;
}

bool CGuestMonitorChannel::ReleasePendingBlock(const uint8_t* pPayload, int32_t n)
{
    if (pPayload == nullptr || n < 0 || n > kMaxBlockPayload)
        return false;
    if (!m_pPending->ReleaseReadBlock(pPayload - kBlockHeaderSize, n + kBlockHeaderSize))
        return false;
    // ClearPendingBlocks may have set the count to 0 in the meantime; the test keeps a later
    // release from taking it below zero.
    if (m_iPendingBlocks.load() > 0)
        --m_iPendingBlocks;
    if (m_pPending->GetUsedSize() == 0)
        m_iPendingKind = 0;
    return true;
}

void CGuestMonitorChannel::ClearPendingBlocks()
{
    m_pPending->Reset();
    m_iPendingBlocks = 0;
    m_iPendingKind = 0;
}

// Writes the block as it appears on the wire, own bytes first and then the shared range. The
// target must have room for both lengths; the tests skip a null pointer that comes with a length
// of 0.
void SGuestOutputBlock::CopyTo(uint8_t* p) const
{
    if (iOwnLength > 0)
        std::memcpy(p, pOwn, static_cast<size_t>(iOwnLength));
    if (sharedLength > 0)
        std::memcpy(p + iOwnLength, (*pShared)->Data() + sharedAt, sharedLength);
}

// Queues a block whole or not at all; the caller holds the output lock. Own bytes are copied, so
// the caller's memory is free again on return, while shared bytes stay in their buffer, kept alive
// by the reference in the entry. An empty block without a shared buffer succeeds and queues
// nothing.
bool CGuestMonitorChannel::AppendOutputBlock(const SGuestOutputBlock& block)
{
    if (block.iOwnLength < 0 || (block.pOwn == nullptr && block.iOwnLength > 0))
        return false;
    if (block.sharedLength > 0 &&
        (block.pShared == nullptr || !*block.pShared ||
         block.sharedAt > static_cast<size_t>((*block.pShared)->Size()) ||
         block.sharedLength > static_cast<size_t>((*block.pShared)->Size()) - block.sharedAt))
        return false;
    const int64_t llLength = block.Size();
    if (llLength < 1)
        return llLength == 0 && block.pShared == nullptr;
    // The queued total counts a half-sent first block in full, so its space comes back only when
    // it has left completely. The min keeps the unsigned subtraction from wrapping when the total
    // is above the limit, which TakeOutputFrom can cause by joining two queues.
    if (static_cast<uint64_t>(llLength) > kBufferSize - std::min<size_t>(m_outputBytes, kBufferSize))
        return false;
    try {
        SOutputBlock& entry = m_outputBlocks.emplace_back();
        const size_t own = static_cast<size_t>(block.iOwnLength);
        // A short head lies inside the entry itself and needs no allocation; a longer one goes to
        // the string. If that allocation fails, the entry just added is removed again, or the
        // flush would meet an empty block.
        if (own > 0 && own <= SOutputBlock::kInlineHead) {
            std::memcpy(entry.abHead, block.pOwn, own);
            entry.byHead = static_cast<uint8_t>(own);
        } else if (own > 0) {
            try {
                entry.own.assign(static_cast<const char*>(block.pOwn), own);
            } catch (const std::bad_alloc&) {
                m_outputBlocks.pop_back();
                return false;
            }
        }
        if (block.sharedLength > 0) {
            entry.shared = *block.pShared;
            entry.sharedAt = block.sharedAt;
            entry.sharedLength = block.sharedLength;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_outputBytes += static_cast<size_t>(llLength);
    m_outputBlockCount.store(m_outputBlocks.size(), std::memory_order_relaxed);
    return true;
}

int CGuestMonitorChannel::WriteOutput(const void* pData, int iLength)
{
    return WriteOutputBlock(pData, iLength) ? std::max(iLength, 0) : 0;
}

bool CGuestMonitorChannel::WriteOutputBlock(const void* pData, int iLength)
{
    if (pData == nullptr || iLength < 1)
        return iLength == 0;
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    return AppendOutputBlock(pData, iLength);
}

bool CGuestMonitorChannel::WriteOutputBlock(const SGuestOutputBlock& block)
{
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    return AppendOutputBlock(block);
}

int CGuestMonitorChannel::GetOutputSize()
{
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    // The total includes the first block in full, so the part of it that has already left is taken
    // off.
    return static_cast<int>(m_outputBytes - m_firstBlockSent);
}

int CGuestMonitorChannel::GetOutputBlockCount()
{
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    return static_cast<int>(m_outputBlocks.size());
}

// Drops the waiting blocks from the back but keeps a first block that has begun to leave. The peer
// has part of it, and without the rest it would read the next block's bytes as the missing ones.
void CGuestMonitorChannel::EmptySendBuffer()
{
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    const size_t keep = m_firstBlockSent > 0 ? 1 : 0;
    while (m_outputBlocks.size() > keep) {
        m_outputBytes -= m_outputBlocks.back().size();
        m_outputBlocks.pop_back();
    }
    m_outputBlockCount.store(m_outputBlocks.size(), std::memory_order_relaxed);
}

// Moves the other channel's waiting output in front of this one's. The sent position comes along
// with it, so the other's half-sent block continues where it stopped. The two output locks are
// held one after the other and not together, so two channels taking from each other cannot
// deadlock.
void CGuestMonitorChannel::TakeOutputFrom(CGuestMonitorChannel& other)
{
    if (&other == this)
        return;
    std::deque<SOutputBlock> blocks;
    size_t sent = 0;
    {
        CMutualExclusionLock lock(other.m_outputLock, kInfiniteWait);
        blocks.swap(other.m_outputBlocks);
        sent = std::exchange(other.m_firstBlockSent, 0);
        other.m_outputBytes = 0;
        other.m_outputBlockCount.store(0, std::memory_order_relaxed);
    }
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    for (SOutputBlock& block : m_outputBlocks) {
        blocks.push_back(std::move(block));
    }
    size_t total = 0;
    for (const SOutputBlock& block : blocks)
        total += block.size();
    m_outputBlocks.swap(blocks);
    m_firstBlockSent = sent;
    m_outputBytes = total;
    m_outputBlockCount.store(m_outputBlocks.size(), std::memory_order_relaxed);
}

// Queues a reply and flushes at once. True means that the block is queued, not that it has left;
// whatever the link had no room for waits for a later flush. False can come after waiting media
// was dropped, when the block did not fit even then.
bool CGuestMonitorChannel::SendWholeBlock(const void* pData, int iLength)
{
    {
        CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
        if (!AppendOutputBlock(pData, iLength)) {
            // A reply goes before media that has not begun to leave.
            const size_t keep = m_firstBlockSent > 0 ? 1 : 0;
            while (m_outputBlocks.size() > keep) {
                m_outputBytes -= m_outputBlocks.back().size();
                m_outputBlocks.pop_back();
            }
            m_outputBlockCount.store(m_outputBlocks.size(), std::memory_order_relaxed);
            if (!AppendOutputBlock(pData, iLength))
                return false;
        }
    }
    // Called after the output lock is released, since it takes the link lock to fetch the context
    // and then the output lock again.
    FlushSendBuffer();
    return true;
}

// Without a connection context the output stays queued until a later flush finds one.
void CGuestMonitorChannel::FlushSendBuffer()
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (GetConnectionContext(context) == nullptr)
        return;
    FlushSendBufferTo(*context.Get());
}

void CGuestMonitorChannel::FlushSendBufferTo(CMessagingConnectionContext& context)
{
    // Every writer flushes after its write: nothing waiting needs no lock.
    if (m_outputBlockCount.load(std::memory_order_relaxed) == 0)
        return;
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    FlushOutputLocked(context);
}

// Appends and flushes under one hold of the output lock, so no other writer's block gets in behind
// this one before the flush. Earlier blocks still leave first, and true does not promise that the
// link took everything.
bool CGuestMonitorChannel::WriteOutputBlockAndFlush(const SGuestOutputBlock& block,
                                                     CMessagingConnectionContext& context)
{
    CMutualExclusionLock lock(m_outputLock, kInfiniteWait);
    if (!AppendOutputBlock(block))
        return false;
    FlushOutputLocked(context);
    return true;
}

// Offers the queue to the link in rounds of up to 32 parts until the queue is empty, the budget is
// spent or the link takes less than offered. The caller holds the output lock, which keeps the
// blocks in place while the parts point into them.
void CGuestMonitorChannel::FlushOutputLocked(CMessagingConnectionContext& context)
{
    CTraceScope trace("GMC::FSB");
    // Each block's own bytes go copied, its shared bytes by reference; the
    // link holds them to the end of this thread's pass and writes them
    // together. Outside a pass they still leave together, at the end of
    // this flush.
    COutputPass pass(COutputPass::kWriteAllAtEnd);
    if (m_outputBlocks.empty())
        return;
    // One flush takes no more than the room the link had when it began,
    // asked once; the link cuts a part to the room it has left.
    const int iAvailable = context.GetAvailableWriteQueueLength();
    if (iAvailable == 0)
        return;
    // A negative answer means no limit.
    size_t budget = iAvailable < 0 ? SIZE_MAX : static_cast<size_t>(iAvailable);
    constexpr int kParts = 32;
    CMessagingConnectionContext::SHeldBackPart parts[kParts];
    while (!m_outputBlocks.empty() && budget > 0) {
        // The parts that leave next, from the first block's bytes not yet
        // sent on: own bytes, then the shared range, block by block.
        int iParts = 0;
        size_t offered = 0;
        size_t at = m_firstBlockSent;
        for (auto it = m_outputBlocks.begin(); it != m_outputBlocks.end() && iParts < kParts && offered < budget;
             ++it, at = 0) {
            const size_t own = it->OwnLength();
            // A block gives one part for its own bytes and one for its shared range. With 10 own
            // and 1000 shared bytes, 4 already sent and a budget of 500, the parts are own bytes 4
            // to 9 and the first 494 shared bytes. The next block starts at 0, as the outer loop
            // resets the offset.
            for (; at < it->size() && iParts < kParts && offered < budget;) {
                const bool bOwnPart = at < own;
                const size_t left = bOwnPart ? own - at : it->sharedLength - (at - own);
                const size_t send = std::min(left, budget - offered);
                parts[iParts++] = bOwnPart ? CMessagingConnectionContext::SHeldBackPart{nullptr, it->Own() + at,
                                                                                        static_cast<int>(send)}
                                           : CMessagingConnectionContext::SHeldBackPart{
                                                 it->shared.Get(), it->shared->Data() + it->sharedAt + (at - own),
                                                 static_cast<int>(send)};
                at += send;
                offered += send;
            }
        }
        bool bRefused = false;
        const int64_t llTaken = context.SendHeldBackParts(parts, iParts, bRefused);
        size_t taken = llTaken > 0 ? static_cast<size_t>(llTaken) : 0;
        budget -= std::min(budget, taken);
        // Charges what the link took to the blocks from the front. In the example above 500 bytes
        // move the sent position from 4 to 504 and the block stays; once a block is used up it is
        // removed and the position starts again at 0. Each pass moves on, since AppendOutputBlock
        // queues no empty block.
        while (taken > 0) {
            SOutputBlock& first = m_outputBlocks.front();
            const size_t step = std::min(taken, first.size() - m_firstBlockSent);
            m_firstBlockSent += step;
            taken -= step;
            if (m_firstBlockSent < first.size())
                break;
            m_outputBytes -= first.size();
            m_outputBlocks.pop_front();
            m_outputBlockCount.store(m_outputBlocks.size(), std::memory_order_relaxed);
            m_firstBlockSent = 0;
        }
        // The bytes the link did take are already removed above, so a later flush goes on from the
        // right place. The logger is fetched under the link lock while the output lock is held,
        // which sets the order of the two.
        if (bRefused) {
            CStickyHolder<IXMLLogger> logger(CopyStickyUnderLock(m_linkLock, m_pLogger));
            CXMLLogMessage message(L"Failed to flush guest monitor send buffer");
            message.AddIntParameter(L"read size", m_outputBlocks.empty() ? 0
                                                  : static_cast<int32_t>(m_outputBlocks.front().size() -
                                                                         m_firstBlockSent));
            message.AddIntParameter(L"available output size", iAvailable);
            message.AddIntParameter(L"send size", static_cast<int32_t>(offered));
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
            return;
        }
        // The link's room ran out before the budget did.
        if (llTaken < static_cast<int64_t>(offered))
            return;
    }
}

void CGuestMonitorChannel::SetFlag(uint32_t dwFlag, bool bSet)
{
    if (bSet)
        m_dwFlags.fetch_or(dwFlag);
    else
        m_dwFlags.fetch_and(~dwFlag);
}

// Slot 0 is video and slot 1 audio here, the reverse of RtcpTrackIndex, so the two indexes must
// not be mixed. Without a stored time qwTime is left as it was.
bool CGuestMonitorChannel::GetLastMediaTime(int32_t iMediaKind, uint64_t& qwTime) const
{
    const int i = IsVideoKind(iMediaKind) ? 0 : IsAudioKind(iMediaKind) ? 1 : -1;
    if (i < 0 || !m_abLastMediaTimeSet[i])
        return false;
    qwTime = m_aqwLastMediaTime[i];
    return true;
}

void CGuestMonitorChannel::SetLastMediaTime(int32_t iMediaKind, uint64_t qwTime)
{
    const int i = IsVideoKind(iMediaKind) ? 0 : IsAudioKind(iMediaKind) ? 1 : -1;
    if (i < 0)
        return;
    m_aqwLastMediaTime[i] = qwTime;
    m_abLastMediaTimeSet[i] = true;
}

void CGuestMonitorChannel::ReplaceSender(CMutualExclusion& lock, IPacketsSender*& pHeld, IPacketsSender* pNew)
{
    ReplaceStickyUnderLock(lock, pHeld, pNew);
}

void CGuestMonitorChannel::SetVideoSender(IPacketsSender* pSender)
{
    ReplaceSender(m_linkLock, m_pVideoSender, pSender);
}

void CGuestMonitorChannel::SetAudioSender(IPacketsSender* pSender)
{
    ReplaceSender(m_linkLock, m_pAudioSender, pSender);
}

void CGuestMonitorChannel::SetReportSender(IPacketsSender* pSender)
{
    ReplaceSender(m_linkLock, m_pReportSender, pSender);
}

// Returns a counted reference that the caller must release, or null; the callers here hand it to a
// CStickyHolder. The sender therefore outlives a replacement made on another thread.
IPacketsSender* CGuestMonitorChannel::GetSender(int32_t iMediaKind)
{
    if (IsAudioKind(iMediaKind))
        return CopyStickyUnderLock(m_linkLock, m_pAudioSender);
    if (IsVideoKind(iMediaKind))
        return CopyStickyUnderLock(m_linkLock, m_pVideoSender);
    return nullptr;
}

IPacketsSender* CGuestMonitorChannel::GetReportSender()
{
    return CopyStickyUnderLock(m_linkLock, m_pReportSender);
}

// Without an address the sender keeps its present destination and only the port changes. The text
// is copied first, so SetDestination is not given a pointer into an address it may be replacing.
void CGuestMonitorChannel::PointSender(IPacketsSender* pSender, const char* szAddress, int iPort)
{
    if (pSender == nullptr)
        return;
    const std::string address =
        szAddress != nullptr && *szAddress != '\0' ? std::string(szAddress) : std::string(pSender->GetDestinationAddress());
    pSender->SetDestination(address.c_str(), false, false, iPort);
}

void CGuestMonitorChannel::SetupAudioTrack(const char* szAddress, int iPort, int)
{
    m_iAudioPort = iPort;
    CStickyHolder<IPacketsSender> sender(GetSender(2));
    PointSender(sender.Get(), szAddress, iPort);
}

void CGuestMonitorChannel::SetupVideoTrack(const char* szAddress, int iPort, int)
{
    m_iVideoPort = iPort;
    CStickyHolder<IPacketsSender> sender(GetSender(1));
    PointSender(sender.Get(), szAddress, iPort);
}

// Audio and video share one port and the reports go to the next, following the RTP habit: media on
// 5004, RTCP on 5005. The ports are stored even when no sender has been set yet.
void CGuestMonitorChannel::SetupAllTracks(const char* szAddress, int iPort, int)
{
    m_iAudioPort = iPort;
    m_iVideoPort = iPort;
    CStickyHolder<IPacketsSender> audio(GetSender(2));
    CStickyHolder<IPacketsSender> video(GetSender(1));
    CStickyHolder<IPacketsSender> report(GetReportSender());
    PointSender(audio.Get(), szAddress, iPort);
    PointSender(video.Get(), szAddress, iPort);
    PointSender(report.Get(), szAddress, iPort + 1);
}

// Track and kind numbers run crosswise: track 1 is audio, kind 2, and track 2 is video, kind 1.
// The port comes from the sender itself, while GetTrackPort gives the one stored at setup; without
// a sender the answer is 0.
int CGuestMonitorChannel::GetTrackValue(int iTrack)
{
    CStickyHolder<IPacketsSender> sender(iTrack == 1 ? GetSender(2) : iTrack == 2 ? GetSender(1) : nullptr);
    return sender ? sender->GetPort() : 0;
}

int CGuestMonitorChannel::WriteStatus(char* buffer, int iSize)
{
    if (buffer == nullptr || iSize < 1)
        return -1;
    CStickyPtr<CMessagingConnectionContext> context;
    GetConnectionContext(context);
    const CPacketSizeStatistics statistics = GetSizeStatistics();
    return FormatText(buffer, static_cast<size_t>(iSize),
                      "GMC %p mid=%d uc=%d sc=%d stat=%d fmt=%d carrier=%d rtspstage=%d\r\n"
                      "    devid=%d vidch=%d audch=%d sah=%d svh=%d aii=%d vii=%d msgctx=%p\r\n"
                      "    lastdlen=%d maxdlen=%d\r\n",
                      static_cast<const void*>(this), m_iGuestID.load(), m_iUc, m_iSc, m_iState.load(),
                      m_iFormat.load(), m_iCarrier.load(), m_iRtspStage.load(), m_iDeviceID.load(),
                      m_iVideoChannel.load(), m_iAudioChannel.load(), m_bAudioHeaderSent ? 1 : 0,
                      m_bVideoHeaderSent ? 1 : 0, m_iAii, m_iVii, static_cast<const void*>(context.Get()),
                      statistics.iLastSize, statistics.iMaximumSize);
}

// Builds a report from the channel's block statistics, with packet and octet counts cut to 32
// bits, and framed for channel 1 when the connection carries the stream. The pointer handed out
// leads into the channel's own buffer and is used after the lock is gone, so the caller must
// finish with it before the next call. Returns the length, or -1 without memory.
int CGuestMonitorChannel::BuildRtcpReport(uint32_t dwSSRC, const std::string& name, uint32_t dwRtpTimestamp,
                                          const uint8_t** ppReport)
{
    if (ppReport != nullptr)
        *ppReport = nullptr;
    const CPacketSizeStatistics statistics = GetSizeStatistics();
    SRtcpSenderReport report;
    report.dwSSRC = dwSSRC;
    report.qwNtpTime = NtpTimeOfSystemTime(GetSystemTimeMicroseconds());
    report.dwRtpTimestamp = dwRtpTimestamp;
    report.dwPackets = static_cast<uint32_t>(statistics.iCount);
    report.dwOctets = static_cast<uint32_t>(statistics.llTotal);
    report.iInterleavedChannel = m_iCarrier.load() == GUEST_CARRIER_CONNECTION ? 1 : -1;
    std::string bytes;
    const int iTotal = BuildRtcpReport(report, name, bytes);
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    auto* pReport = static_cast<uint8_t*>(m_report.Reserve(iTotal));
    if (pReport == nullptr)
        return -1;
    std::memcpy(pReport, bytes.data(), bytes.size());
    if (ppReport != nullptr)
        *ppReport = pReport;
    return iTotal;
}

// Writes a sender report without report blocks, followed by a source description with the
// canonical name, the given name and the tool name. An interleaved channel of 0 or more puts the
// four-byte RTSP frame in front: a dollar sign, the channel and the length of what follows.
int CGuestMonitorChannel::BuildRtcpReport(const SRtcpSenderReport& report, const std::string& name,
                                          std::string& out)
{
    CTraceScope trace("GMC::BRR");
    // An item's length is one byte.
    const size_t nameLength = std::min<size_t>(name.size(), 255);
    const size_t canonicalLength = sizeof(kCanonicalName) - 1;
    const size_t toolLength = sizeof(kToolName) - 1;
    // SSRC, three items of type, length and text, one null octet, then zeros
    // to the next 32-bit boundary.
    const size_t chunk = (canonicalLength + nameLength + toolLength + 11 + 3) & ~size_t{3};
    // For an 8-byte name the chunk is 3 + 8 + 10 + 11 = 32 bytes, already a multiple of 4, so the
    // two packets take 28 + 4 + 32 = 64, or 68 with the frame. A 10-byte name gives 34, padded to
    // 36.
    const size_t rtcp = kSenderReportLength + 4 + chunk;
    const bool bInterleaved = report.iInterleavedChannel >= 0;
    const size_t total = rtcp + (bInterleaved ? 4 : 0);
    out.assign(total, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    if (bInterleaved) {
        p[0] = '$';
        p[1] = static_cast<uint8_t>(report.iInterleavedChannel);
        WriteU16BE(static_cast<uint16_t>(rtcp), p + 2);
        p += 4;
    }
    p[0] = kRtcpVersion;
    p[1] = kSenderReport;
    WriteU16BE(kSenderReportLength / 4 - 1, p + 2);
    WriteU32BE(report.dwSSRC, p + 4);
    WriteU32BE(static_cast<uint32_t>(report.qwNtpTime >> 32), p + 8);
    WriteU32BE(static_cast<uint32_t>(report.qwNtpTime), p + 12);
    WriteU32BE(report.dwRtpTimestamp, p + 16);
    WriteU32BE(report.dwPackets, p + 20);
    WriteU32BE(report.dwOctets, p + 24);
    p += kSenderReportLength;

    p[0] = kRtcpVersion | 1;  // one chunk
    p[1] = kSourceDescription;
    // The length field leaves out one word, which is just the packet's header, so the chunk's
    // words are the value: 32 bytes give 8. The SSRC written next is the chunk's first word.
    WriteU16BE(static_cast<uint16_t>(chunk / 4), p + 2);
    WriteU32BE(report.dwSSRC, p + 4);
    p += 8;
    auto item = [&p](uint8_t type, const char* szText, size_t length) {
        p[0] = type;
        p[1] = static_cast<uint8_t>(length);
        std::memcpy(p + 2, szText, length);
        p += 2 + length;
    };
    item(1, kCanonicalName, canonicalLength);  // CNAME
    item(2, name.data(), nameLength);          // NAME
    item(6, kToolName, toolLength);            // TOOL
    // The null item type and the padding are the zeros already there.
    return static_cast<int>(total);
}

// Adds to a track's totals and tells whether a sender report is due now. The totals handed back
// include the packets just counted, so the report agrees with what was sent. They wrap at 32 bits
// like the report's fields. An unknown track returns false and leaves counts alone.
bool CGuestMonitorChannel::CountRtpPackets(int iTrack, int iPackets, int64_t llPayloadOctets, int64_t llNow,
                                           SRtcpTrackCounts& counts)
{
    const int i = RtcpTrackIndex(iTrack);
    if (i < 0)
        return false;
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    SRtcpTrack& track = m_rtcpTracks[i];
    track.counts.dwPackets += static_cast<uint32_t>(iPackets);
    track.counts.dwOctets += static_cast<uint32_t>(llPayloadOctets);
    counts = track.counts;
    // Due on the first call, after the interval, or when the clock has gone back, which would
    // otherwise hold reports up until it caught up. The time is stored under the same lock, so two
    // threads cannot both be told to send the same report.
    const bool bDue = !track.bReported || llNow - track.llLastReport >= kSenderReportInterval ||
                      llNow < track.llLastReport;
    if (bDue) {
        track.bReported = true;
        track.llLastReport = llNow;
    }
    return bDue;
}

// Gives the wall time to put beside an RTP time in a sender report. It is carried on from the
// previous report by the RTP ticks between them, so uneven sending does not shift the relation
// between the clocks. A first report, or a result more than a second from llWallNow, starts afresh
// from llWallNow.
int64_t CGuestMonitorChannel::GetSenderReportWallTime(int iTrack, uint32_t dwRtpTime, uint32_t dwClockRate,
                                                      int64_t llWallNow)
{
    constexpr int64_t kMaxDrift = 1000000;
    const int i = RtcpTrackIndex(iTrack);
    if (i < 0 || dwClockRate == 0)
        return llWallNow;
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    SRtcpTrack& track = m_rtcpTracks[i];
    if (track.bMapped) {
        // Reports are seconds apart: the difference fits a signed 32 bits.
        const int64_t llTicks = static_cast<int32_t>(dwRtpTime - track.dwMappedRtp);
        // At a clock rate of 90000, 450000 ticks add 5000000 microseconds. The signed difference
        // also holds across the wrap of the RTP time: from 0xFFFFFF00 to 0x100 is 512 ticks.
        const int64_t llWall = track.llMappedWall + llTicks * 1000000 / static_cast<int64_t>(dwClockRate);
        if (std::llabs(llWall - llWallNow) <= kMaxDrift) {
            track.dwMappedRtp = dwRtpTime;
            track.llMappedWall = llWall;
            return llWall;
        }
    }
    track.bMapped = true;
    track.dwMappedRtp = dwRtpTime;
    track.llMappedWall = llWallNow;
    return llWallNow;
}

SRtcpTrackCounts CGuestMonitorChannel::GetRtpCounts(int iTrack)
{
    const int i = RtcpTrackIndex(iTrack);
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    return i < 0 ? SRtcpTrackCounts() : m_rtcpTracks[i].counts;
}

// Takes its own reference before the swap; null empties the slot. The old sender is disconnected
// and released after the link lock is given up, so no call goes into it with the lock held.
// SetTrackReportReceiver works the same way.
void CGuestMonitorChannel::SetTrackReportSender(int iTrack, IPacketsSender* pSender)
{
    const int i = RtcpTrackIndex(iTrack);
    if (i < 0)
        return;
    if (pSender != nullptr)
        pSender->AddRef();
    IPacketsSender* pOld;
    {
        CMutualExclusionLock lock(m_linkLock, kInfiniteWait);
        pOld = std::exchange(m_apTrackReportSenders[i], pSender);
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
}

IPacketsSender* CGuestMonitorChannel::GetTrackReportSender(int iTrack)
{
    const int i = RtcpTrackIndex(iTrack);
    return i < 0 ? nullptr : CopyStickyUnderLock(m_linkLock, m_apTrackReportSenders[i]);
}

void CGuestMonitorChannel::SetTrackReportReceiver(int iTrack, IPacketsReceiver* pReceiver)
{
    const int i = RtcpTrackIndex(iTrack);
    if (i < 0)
        return;
    if (pReceiver != nullptr)
        pReceiver->AddRef();
    IPacketsReceiver* pOld;
    {
        CMutualExclusionLock lock(m_linkLock, kInfiniteWait);
        pOld = std::exchange(m_apTrackReportReceivers[i], pReceiver);
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
}

// Finds the track a receiver belongs to by comparing pointers. Null matches nothing, although an
// empty slot holds null, and iTrack is set only on success.
bool CGuestMonitorChannel::HasTrackReportReceiver(IPacketsReceiver* pReceiver, int& iTrack)
{
    CMutualExclusionLock lock(m_linkLock, kInfiniteWait);
    for (int i = 0; i < 2; ++i) {
        if (pReceiver != nullptr && m_apTrackReportReceivers[i] == pReceiver) {
            iTrack = i + 1;
            return true;
        }
    }
    return false;
}

// Keeps only the latest report of each track, while the counter adds up those of both.
void CGuestMonitorChannel::NoteReceiverReport(int iTrack, const SRtcpReceiverReport& report)
{
    const int i = RtcpTrackIndex(iTrack);
    if (i < 0)
        return;
    m_iReceiverReports.fetch_add(1);
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    m_rtcpTracks[i].bReceived = true;
    m_rtcpTracks[i].received = report;
}

// The report is filled in even when the answer is false because none has arrived since the start
// or the last ResetStream. For an unknown track it is left untouched.
bool CGuestMonitorChannel::GetLastReceiverReport(int iTrack, SRtcpReceiverReport& report)
{
    const int i = RtcpTrackIndex(iTrack);
    if (i < 0)
        return false;
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    report = m_rtcpTracks[i].received;
    return m_rtcpTracks[i].bReceived;
}

// A true answer restarts the interval under the same lock, so one caller gets each turn and must
// then send the report; asking merely to look would use the turn up.
bool CGuestMonitorChannel::IsReportDue()
{
    CMutualExclusionLock lock(m_fieldsLock, kInfiniteWait);
    if (!m_reportWatch.HasElapsed(kReportInterval))
        return false;
    m_reportWatch.Start();
    return true;
}
