#pragma once
// One guest viewer of a device's live stream (RTSP, RTMP or HTTP-FLV): a
// browser or player that is no monitor of the messaging protocol. The relay
// core's guest delivery packages each media packet in the guest's format;
// the channel keeps what it needs between packets: identity and format, the
// guest's link and UDP senders, a buffer of media blocks waiting to be
// packaged, a buffer of output bytes waiting for room on the link, size
// statistics and timing. The guest is a stream target of kind 2.
//
// Create it as AutoDeleteThreadObjectImpl<CGuestMonitorChannel>.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/Stopwatch.h"
#include "core/io/MemBlockPtr.h"
#include "messaging/GuestSendBuffer.h"
#include "net/SharedBlock.h"
#include "streams/MediaStreamTarget.h"

class CMessagingConnectionContext;
class CSafeStreamBuffer;
class IPacketsReceiver;
class IPacketsSender;
class IXMLLogger;

// Sizes of the media blocks written for a guest.
struct CPacketSizeStatistics {
    int32_t iLastSize = 0;
    int32_t iMaximumSize = 0;
    int32_t iCount = 0;
    int64_t llTotal = 0;

    void Add(int32_t iSize);
    void Clear() { *this = CPacketSizeStatistics(); }
};

// What one RTSP track sent since the guest began: the sender's packet and
// octet counts of its RTCP sender reports (RFC 3550 6.4.1), which wrap.
struct SRtcpTrackCounts {
    uint32_t dwPackets = 0;
    uint32_t dwOctets = 0;  // RTP payload octets, headers not counted
};

// One RTCP sender report with its source description.
struct SRtcpSenderReport {
    uint32_t dwSSRC = 0;
    uint64_t qwNtpTime = 0;  // seconds since 1900 in the high word, the fraction below
    uint32_t dwRtpTimestamp = 0;
    uint32_t dwPackets = 0;
    uint32_t dwOctets = 0;
    int iInterleavedChannel = -1;  // behind a '$' header on this channel; -1 none
};

// What a receiver report (RFC 3550 6.4.2) tells of one of our sources.
struct SRtcpReceiverReport {
    uint32_t dwReporterSSRC = 0;
    uint32_t dwSourceSSRC = 0;
    uint8_t byFractionLost = 0;
    int32_t iCumulativeLost = 0;  // 24 bits, signed
    uint32_t dwHighestSequence = 0;
    uint32_t dwJitter = 0;
    uint32_t dwLastReport = 0;       // middle 32 bits of the NTP time of our last report
    uint32_t dwSinceLastReport = 0;  // units of 1/65536 s
};

// The report blocks of the receiver and sender reports in a compound
// RTCP packet, at most iMaximum of them; the number found, or -1 when the
// packet is no RTCP (a wrong version, a length past the data). Reads only
// within the data.
int ParseRtcpReceiverReports(const uint8_t* pData, int iLength, SRtcpReceiverReport* pReports, int iMaximum);

// The NTP form (seconds since 1900, fraction of 2^32) of a time in
// microseconds since 1601.
uint64_t NtpTimeOfSystemTime(uint64_t qwMicroseconds);

// Bytes that the output of several guests holds at once (a frame's media
// in one format, built once per stream): never changed once shared. The
// link's send queue holds them by reference too.
using CSharedGuestBytes = CSharedBlockRef;

// One output block as its writer hands it over: the guest's own bytes (its
// own message or tag header, or a whole block of its own), then a range of
// shared bytes, or none.
struct SGuestOutputBlock {
    const void* pOwn = nullptr;
    int iOwnLength = 0;
    const CSharedGuestBytes* pShared = nullptr;
    size_t sharedAt = 0;
    size_t sharedLength = 0;

    SGuestOutputBlock() = default;
    SGuestOutputBlock(const void* pData, int iLength) : pOwn(pData), iOwnLength(iLength) {}
    // The whole of the shared bytes after the guest's own.
    SGuestOutputBlock(const void* pHead, int iHeadLength, const CSharedGuestBytes& shared)
        : pOwn(pHead), iOwnLength(iHeadLength), pShared(&shared), sharedLength(shared ? static_cast<size_t>(shared->Size()) : 0)
    {
    }
    int64_t Size() const { return static_cast<int64_t>(iOwnLength) + static_cast<int64_t>(sharedLength); }
    // The block's bytes one after the other, into p (Size() bytes).
    void CopyTo(uint8_t* p) const;
};

// Guest formats and carriers.
enum : int32_t {
    GUEST_FORMAT_RTMP = 1,
    GUEST_FORMAT_HTTP_FLV = 3,
    GUEST_FORMAT_RTSP = 4,
    GUEST_CARRIER_CONNECTION = 1,  // inside the guest's own TCP link
    GUEST_CARRIER_UDP = 2,         // RTP datagrams
    GUEST_FORMAT_RTMP_FLV = 2,
    GUEST_STATE_REGISTERED = 1,  // or paused
    GUEST_STATE_PLAYING = 2,
    // The texts.
    GUEST_TEXT_STREAM_URL = 0,
    GUEST_TEXT_STREAM_NAME = 1,
};

// What the guest output sent once, or saw, for this guest.
enum : uint32_t {
    GUEST_FLAG_PLAY_START_SENT = 0x01,
    GUEST_FLAG_METADATA_SENT = 0x02,
    GUEST_FLAG_SDP_SENT = 0x04,
    GUEST_FLAG_KEY_FRAME_SEEN = 0x08,
    GUEST_FLAG_ANNOUNCE_SENT = 0x10,
    GUEST_FLAG_MEDIA_STARTED = 0x20,  // the play's first media went out
};

class CGuestMonitorChannel : public IGuestSendBuffer {
public:
    static constexpr int kBufferSize = 1048576;
    static constexpr int kBlockHeaderSize = 16;
    static constexpr int kMaxBlockPayload = kBufferSize - kBlockHeaderSize;
    static constexpr int64_t kReportInterval = 5000000;  // microseconds
    // Between two sender reports of one track: below the five seconds
    // players expect them in at the latest, whatever the frame times.
    static constexpr int64_t kSenderReportInterval = 4000000;  // microseconds

    CGuestMonitorChannel();
    CGuestMonitorChannel(const CGuestMonitorChannel&) = delete;
    CGuestMonitorChannel& operator=(const CGuestMonitorChannel&) = delete;

    // Identity and settings.
    void SetDeviceId(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    int32_t GetDeviceId() const { return m_iDeviceID; }
    void SetVideoChannel(int32_t iChannel) { m_iVideoChannel = iChannel; }
    int32_t GetVideoChannel() const { return m_iVideoChannel; }
    void SetAudioChannel(int32_t iChannel) { m_iAudioChannel = iChannel; }
    int32_t GetAudioChannel() const { return m_iAudioChannel; }
    void SetGuestId(int32_t iGuestID) { m_iGuestID = iGuestID; }
    int32_t GetGuestId() const { return m_iGuestID; }
    SMediaStreamTarget GetTarget() const { return {STREAM_TARGET_GUEST, m_iGuestID.load()}; }
    // Formats 1 to 3 travel inside the link; RTSP over UDP until its setup
    // chooses otherwise.
    void SetFormat(int32_t iFormat);
    int32_t GetFormat() const { return m_iFormat; }
    void SetCarrier(int32_t iCarrier) { m_iCarrier = iCarrier; }
    int32_t GetCarrier() const { return m_iCarrier; }
    void SetLogger(IXMLLogger* pLogger);

    // The guest's link, counted.
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& holder);
    // Drops the link only when it is the one held.
    void DetachConnectionContext(CMessagingConnectionContext* pContext);

    // Timing. Rates below 1 are ignored.
    void SetFrameRate(int32_t iFramesPerSecond);
    void SetAudioSampleRate(int32_t iRate);
    int32_t GetFrameRate() const { return m_iFrameRate; }
    int32_t GetFrameDuration() const { return m_iFrameDuration; }
    int32_t GetAudioSampleRate() const { return m_iAudioSampleRate; }
    int32_t GetAudioFrameDuration() const { return m_iAudioFrameDuration; }
    int32_t GetMaxFrameDuration() const { return m_iMaxFrameDuration; }
    void SetTimeBase(int64_t llTime);
    bool HasTimeBase() const { return m_bTimeBaseSet; }
    void ClearTimeBase() { m_bTimeBaseSet = false; }
    // The CSeq of the request a late reply answers (RTSP's DESCRIBE).
    void SetReplySequence(int32_t iCSeq) { m_iReplySequence = iCSeq; }
    int32_t GetReplySequence() const { return m_iReplySequence.load(); }
    int64_t GetTimeBase() const { return m_llTimeBase; }
    // How many milliseconds of media a play asked for; 0: no end.
    void SetPlayLength(int64_t llMilliseconds) { m_llPlayLength = llMilliseconds > 0 ? llMilliseconds : 0; }
    int64_t GetPlayLength() const { return m_llPlayLength.load(); }
    // The last media time written (milliseconds) and when, on a monotonic
    // clock in microseconds.
    void NoteMediaTime(uint32_t dwTime, int64_t llClock)
    {
        m_dwLastMediaTime = dwTime;
        m_llLastMediaClock = llClock;
        m_bHasMediaTime = true;
    }
    bool HasMediaTime() const { return m_bHasMediaTime; }
    uint32_t GetLastMediaTime() const { return m_dwLastMediaTime; }
    int64_t GetLastMediaClock() const { return m_llLastMediaClock; }
    // The device went away: the guest waits for it, and its clock goes on
    // from where it stood once media comes again (a returning device may
    // count its time from anew).
    void BeginDeviceWait(int64_t llClock)
    {
        m_llDeviceWaitStart = llClock;
        m_bClockResume = true;
        m_bWaitingForDevice = true;
    }
    bool EndDeviceWait() { return m_bWaitingForDevice.exchange(false); }
    bool IsWaitingForDevice() const { return m_bWaitingForDevice.load(); }
    int64_t GetDeviceWaitStart() const { return m_llDeviceWaitStart.load(); }
    bool TakeClockResume() { return m_bClockResume.exchange(false); }
    // It stayed away: the end was sent, the link closes a moment later.
    void BeginEndingForDevice(int64_t llClock)
    {
        m_llDeviceWaitStart = llClock;
        m_bEndingForDevice = true;
    }
    bool IsEndingForDevice() const { return m_bEndingForDevice.load(); }
    // Media kinds 1 and 3 video, 2 and 4 audio; 0 for other kinds.
    int32_t GetTimeScale(int32_t iMediaKind) const;
    int32_t GetTimeScale() const { return GetTimeScale(1); }
    bool CanUseCombinedOutput() const;

    // Values the delivery keeps between packets.
    int32_t GetValue(int32_t iMediaKind) const;
    void SetValue(int32_t iMediaKind, int32_t iValue);
    // RTSP track 1 audio, 2 video: the remote UDP port.
    int32_t GetTrackPort(int32_t iTrack) const;
    void SetCounters(int32_t iUc, int32_t iSc)
    {
        m_iUc = iUc;
        m_iSc = iSc;
    }
    int32_t GetUc() const { return m_iUc; }
    int32_t GetSc() const { return m_iSc; }
    void SetHeaderSent(int32_t iMediaKind, bool bSent);
    bool IsHeaderSent(int32_t iMediaKind) const;
    void SetOption(int iOption, bool bValue);  // 0 to 2
    bool GetOption(int iOption) const;
    void SetText(int iText, const std::string& text);  // 0 or 1
    std::string GetText(int iText);
    void SetState(int32_t iState) { m_iState = iState; }
    int32_t GetState() const { return m_iState; }
    void SetRtspStage(int32_t iStage) { m_iRtspStage = iStage; }
    int32_t GetRtspStage() const { return m_iRtspStage; }

    // Statistics of the blocks written for the guest.
    void AddBlockSize(int32_t iSize);
    CPacketSizeStatistics GetSizeStatistics();

    // A guest starts or restarts watching.
    void ResetStream();
    void ResetStopwatches();
    // The delivery's own stopwatch.
    int64_t GetElapsedMicroseconds();

    // Pending media blocks. Allocate gives the payload address of a block
    // of n bytes, or null; the caller fills it and commits it.
    uint8_t* AllocatePacketBlock(int32_t iMediaKind, uint32_t dwTimeLow, uint32_t dwTimeHigh, int32_t n);
    bool CommitPacketBlock(uint8_t* pPayload, int32_t n);
    // The oldest block: its payload, or null (kind, time and size 0) while
    // no whole block is readable.
    const uint8_t* PeekPendingBlock(int32_t& iMediaKind, uint64_t& qwTime, int32_t& iSize);
    bool ReleasePendingBlock(const uint8_t* pPayload, int32_t n);
    void ClearPendingBlocks();
    int32_t GetPendingBlocks() const { return m_iPendingBlocks; }
    int32_t GetPendingKind() const { return m_iPendingKind; }
    int32_t GetAllocationFailures() const { return m_iAllocationFailures; }

    // Output bytes for the link, kept as whole blocks: the bytes taken,
    // all or 0 when they do not fit.
    int WriteOutput(const void* pData, int iLength);
    bool WriteOutputBlock(const void* pData, int iLength);
    // The same for a block that ends in shared bytes: they are held, not
    // copied.
    bool WriteOutputBlock(const SGuestOutputBlock& block);
    int GetOutputSize();
    // The blocks waiting, the one that partly left included.
    int GetOutputBlockCount();
    // Drops the blocks not yet begun; a block that partly left stays, so
    // the peer never sees one cut short.
    void EmptySendBuffer();
    // The blocks another guest of the same link still holds go first: a
    // block it began must end before anything else.
    void TakeOutputFrom(CGuestMonitorChannel& other);
    // IGuestSendBuffer. The flush sends what the link can take now.
    bool SendWholeBlock(const void* pData, int iLength) override;
    void FlushSendBuffer() override;
    // The same on the guest's link, which the caller holds already.
    void FlushSendBufferTo(CMessagingConnectionContext& context);
    // A block in and the waiting blocks out, under one lock; false (and
    // nothing sent) when the block finds no room.
    bool WriteOutputBlockAndFlush(const SGuestOutputBlock& block, CMessagingConnectionContext& context);
    // Blocks the send buffer refused in a row.
    int32_t CountSendError() { return m_iSendErrors.fetch_add(1) + 1; }
    void ClearSendErrors() { m_iSendErrors = 0; }
    int32_t GetSendErrors() const { return m_iSendErrors.load(); }

    // What the output sent once or saw (GUEST_FLAG_*).
    void SetFlag(uint32_t dwFlag, bool bSet);
    bool HasFlag(uint32_t dwFlag) const { return (m_dwFlags.load() & dwFlag) != 0; }
    void SetMulticastAllowed(bool bAllowed) { m_bMulticastAllowed = bAllowed; }
    bool IsMulticastAllowed() const { return m_bMulticastAllowed.load(); }
    // The message stream of an RTMP guest.
    void SetMessageStreamId(uint32_t dwId) { m_dwMessageStreamId = dwId; }
    uint32_t GetMessageStreamId() const { return m_dwMessageStreamId.load(); }
    // The time of the last media written per medium (kinds as GetValue),
    // for formats that write time deltas; false while none was written.
    bool GetLastMediaTime(int32_t iMediaKind, uint64_t& qwTime) const;
    void SetLastMediaTime(int32_t iMediaKind, uint64_t qwTime);
    // Peer addresses other than the link's that were asked for and refused
    // (logged once).
    bool NoteForeignDestination() { return !m_bForeignDestinationSeen.exchange(true); }

    // UDP senders, counted.
    void SetVideoSender(IPacketsSender* pSender);
    void SetAudioSender(IPacketsSender* pSender);
    void SetReportSender(IPacketsSender* pSender);
    // Kinds 2 and 4 the audio sender, 1 and 3 the video one, with a
    // reference; null otherwise.
    IPacketsSender* GetSender(int32_t iMediaKind);
    IPacketsSender* GetReportSender();
    // Point the senders at the guest (the address they have when the text is
    // empty); all tracks put the report sender at port + 1.
    void SetupAudioTrack(const char* szAddress, int iPort, int iLocalValue);
    void SetupVideoTrack(const char* szAddress, int iPort, int iLocalValue);
    void SetupAllTracks(const char* szAddress, int iPort, int iLocalValue);
    // The local port of the track's sender (1 audio, 2 video); 0 without one.
    int GetTrackValue(int iTrack);

    // The status text; its length, or -1 when it did not fit.
    int WriteStatus(char* buffer, int iSize);

    // An RTCP sender report and source description (RFC 3550) into the
    // report block; with the carrier 1 behind the interleaved header. The
    // total length and the report, or -1.
    int BuildRtcpReport(uint32_t dwSSRC, const std::string& name, uint32_t dwRtpTimestamp, const uint8_t** ppReport);
    // The same from explicit values, for one track, into the caller's
    // text (the report block is shared); its length.
    static int BuildRtcpReport(const SRtcpSenderReport& report, const std::string& name, std::string& out);
    // True at most once every five seconds.
    bool IsReportDue();
    // Counts RTP packets of an RTSP track (1 audio, 2 video) sent at the
    // time (microseconds on any clock that does not go back); true with
    // the counts when the track's sender report is due: with its first
    // packet, then every kSenderReportInterval.
    bool CountRtpPackets(int iTrack, int iPackets, int64_t llPayloadOctets, int64_t llNow, SRtcpTrackCounts& counts);
    SRtcpTrackCounts GetRtpCounts(int iTrack);
    // The wall time (microseconds) a sender report pairs with an RTP time of
    // the track: the first report takes the wall clock, later ones follow the
    // RTP clock from there, so that a receiver sees one straight line however
    // late each report leaves. A jump of the stream's time by more than a
    // second (a device that came back) takes the wall clock again.
    int64_t GetSenderReportWallTime(int iTrack, uint32_t dwRtpTime, uint32_t dwClockRate, int64_t llWallNow);
    // The per-track RTCP datagram sender (aimed at the player's RTCP port)
    // and the receiver of its reports, counted.
    void SetTrackReportSender(int iTrack, IPacketsSender* pSender);
    IPacketsSender* GetTrackReportSender(int iTrack);
    void SetTrackReportReceiver(int iTrack, IPacketsReceiver* pReceiver);
    bool HasTrackReportReceiver(IPacketsReceiver* pReceiver, int& iTrack);
    // A receiver report for one of the guest's tracks came in.
    void NoteReceiverReport(int iTrack, const SRtcpReceiverReport& report);
    // Receiver reports taken so far, and the last one of the track.
    int32_t GetReceiverReports() const { return m_iReceiverReports.load(); }
    bool GetLastReceiverReport(int iTrack, SRtcpReceiverReport& report);

protected:
    ~CGuestMonitorChannel() override;

private:
    static void ReplaceSender(CMutualExclusion& lock, IPacketsSender*& pHeld, IPacketsSender* pNew);
    void PointSender(IPacketsSender* pSender, const char* szAddress, int iPort);

    std::atomic<int32_t> m_iDeviceID{0};
    std::atomic<int32_t> m_iVideoChannel{-1};
    std::atomic<int32_t> m_iAudioChannel{-1};
    std::atomic<int32_t> m_iGuestID{0};
    std::atomic<int32_t> m_iState{0};
    std::atomic<int32_t> m_iFormat{0};
    std::atomic<int32_t> m_iCarrier{0};
    std::atomic<int32_t> m_iRtspStage{0};

    // The delivery's values: used by one delivery at a time.
    int32_t m_iFrameRate = 0;
    int32_t m_iFrameDuration = 0;
    int32_t m_iAudioSampleRate = 0;
    int32_t m_iAudioFrameDuration = 0;
    int32_t m_iMaxFrameDuration = 0;
    int32_t m_iVii = 0;
    int32_t m_iAii = 0;
    int32_t m_iUc = 0;
    int32_t m_iSc = 0;
    int64_t m_llTimeBase = 0;
    bool m_bTimeBaseSet = false;
    std::atomic<int64_t> m_llPlayLength{0};
    uint32_t m_dwLastMediaTime = 0;
    int64_t m_llLastMediaClock = 0;
    bool m_bHasMediaTime = false;
    std::atomic<int64_t> m_llDeviceWaitStart{0};
    std::atomic<bool> m_bWaitingForDevice{false};
    std::atomic<bool> m_bClockResume{false};
    std::atomic<bool> m_bEndingForDevice{false};
    bool m_bVideoHeaderSent = false;
    bool m_bAudioHeaderSent = false;
    bool m_abOptions[3] = {true, true, true};
    std::atomic<int32_t> m_iVideoPort{0};
    std::atomic<int32_t> m_iAudioPort{0};

    std::atomic<uint32_t> m_dwFlags{0};
    std::atomic<int32_t> m_iReplySequence{0};
    std::atomic<bool> m_bMulticastAllowed{true};
    std::atomic<bool> m_bForeignDestinationSeen{false};
    std::atomic<uint32_t> m_dwMessageStreamId{1};
    uint64_t m_aqwLastMediaTime[2] = {0, 0};  // the delivery's: video, audio
    bool m_abLastMediaTimeSet[2] = {false, false};
    std::atomic<int32_t> m_iSendErrors{0};

    std::atomic<int32_t> m_iPendingBlocks{0};
    std::atomic<int32_t> m_iPendingKind{0};
    std::atomic<int32_t> m_iAllocationFailures{0};

    CMutualExclusion m_fieldsLock;  // texts, stopwatches, report
    std::string m_texts[2];
    // The size statistics, written once per packet without a lock.
    std::atomic<int32_t> m_iLastBlockSize{0};
    std::atomic<int32_t> m_iMaximumBlockSize{0};
    std::atomic<int32_t> m_iBlockCount{0};
    std::atomic<int64_t> m_llBlockTotal{0};
    CStopwatch m_deliveryWatch;
    CStopwatch m_reportWatch;
    CMemBlockPtr m_report;
    // Per track, index 0 audio, 1 video.
    struct SRtcpTrack {
        SRtcpTrackCounts counts;
        bool bReported = false;
        int64_t llLastReport = 0;
        bool bMapped = false;
        uint32_t dwMappedRtp = 0;
        int64_t llMappedWall = 0;
        bool bReceived = false;
        SRtcpReceiverReport received;
    };
    SRtcpTrack m_rtcpTracks[2];
    std::atomic<int32_t> m_iReceiverReports{0};

    CMutualExclusion m_linkLock;  // the context and the senders
    CMessagingConnectionContext* m_pContext = nullptr;  // counted
    IPacketsSender* m_pVideoSender = nullptr;            // counted
    IPacketsSender* m_pAudioSender = nullptr;            // counted
    IPacketsSender* m_pReportSender = nullptr;           // counted
    IPacketsSender* m_apTrackReportSenders[2] = {};      // counted, audio and video
    IPacketsReceiver* m_apTrackReportReceivers[2] = {};  // counted
    IXMLLogger* m_pLogger = nullptr;                     // counted

    // One waiting block: the guest's own bytes, then the shared range.
    struct SOutputBlock {
        static constexpr size_t kInlineHead = 40;
        uint8_t abHead[kInlineHead];  // own bytes up to kInlineHead ...
        uint8_t byHead = 0;
        std::string own;              // ... or here
        CSharedGuestBytes shared;
        size_t sharedAt = 0;
        size_t sharedLength = 0;

        const uint8_t* Own() const
        {
            return byHead > 0 ? abHead : reinterpret_cast<const uint8_t*>(own.data());
        }
        size_t OwnLength() const { return byHead > 0 ? byHead : own.size(); }
        size_t size() const { return OwnLength() + sharedLength; }
    };
    // The output blocks, the bytes of the first that already left, and the
    // total; under the output lock.
    bool AppendOutputBlock(const SGuestOutputBlock& block);
    bool AppendOutputBlock(const void* pData, int iLength) { return AppendOutputBlock(SGuestOutputBlock(pData, iLength)); }
    void FlushOutputLocked(CMessagingConnectionContext& context);
    CMutualExclusion m_outputLock;
    std::deque<SOutputBlock> m_outputBlocks;
    std::atomic<size_t> m_outputBlockCount{0};  // m_outputBlocks.size(), read without the lock
    size_t m_firstBlockSent = 0;
    size_t m_outputBytes = 0;
    CSafeStreamBuffer* m_pPending;  // counted
};
