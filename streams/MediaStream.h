#pragma once
// One live media stream of the relay: the packets of one channel of one
// capture device. It keeps them for resending, puts them back in sequence
// for the local handlers and guests, asks a datagram device for gaps after
// 100 ms, notices restarts and late packets, ages packets out and feeds its
// two codec header trackers. Create it as AutoDeleteThreadObjectImpl<CMediaStream>.
//
// Locks: the stream's own lock is taken after the media streams map's and
// before the relay core's reserved map and a packet's lock. The relay core
// calls into a stream (RemovePacketFromMap) only without its reserved-map
// lock, after the Update that made room has returned.
#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/Sticky.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/io/MediaPacket.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamTarget.h"
#include "streams/PacketsMap.h"
#include "streams/StreamCodecHeader.h"

class CMemBlockPtr;
class IMediaPacketLink;
class IRelayStreamServices;
class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;

// Codec header indices.
enum : int {
    STREAM_HEADER_BROADCAST = 0,
    STREAM_HEADER_RECORDING = 1,
};

// The greatest (time, number, channel) seen, compared in that order.
struct SStreamMark {
    uint64_t qwTime = 0;
    uint32_t dwNumber = 0;
    uint32_t dwChannel = 0;

    bool operator<(const SStreamMark& other) const
    {
        return std::tie(qwTime, dwNumber, dwChannel) < std::tie(other.qwTime, other.dwNumber, other.dwChannel);
    }
};

struct SResendStatistics {
    int iInserted = 0;
    int iResent = 0;
    int iNotKept = 0;
};

class CMediaStream : public virtual ISticky {
public:
    static constexpr int kMinWindow = 32;
    static constexpr int kMaxWindow = 500;
    static constexpr int64_t kRequestDelay = 100000;  // microseconds
    static constexpr int64_t kMinBufferDelay = 1000000;

    CMediaStream();
    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    // Settings, before the stream is published.
    void SetOwner(IRelayStreamServices* pOwner);
    void SetLogger(IXMLLogger* pLogger);
    void SetScheduler(IScheduler* pScheduler);
    void SetKey(const SMediaStreamKey& key);
    void SetMaximumDelay(int64_t microseconds);
    void SetCodecs(int iBroadcastCodec, int iRecordingCodec);

    // True when the packet was kept in the window (the relay core marks it
    // "Send Res."). Without a link the packet is kept but not delivered.
    bool Update(const SMediaPacket& record, SBinaryPacketFields* pPacket, IMediaPacketLink* pLink);

    bool AddTarget(const SMediaStreamTarget& target, bool& bFirstOfSet);
    int RemoveTarget(const SMediaStreamTarget& target, bool& bSetEmpty);
    int GetNumberOfTargets(int iKind);
    void CountTargets(int& iLocal, int& iRemote, int& iGuest);
    bool HasNoTargets();
    int GetTargetsCount();
    void GetStreamTargets(std::vector<SMediaStreamTarget>& targets);

    void UpdatePacketsMap();
    void RemovePacketFromMap(uint32_t dwNumber);
    int ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount, IMediaPacketLink* pMonitor);
    SResendStatistics GetResendStatistics(bool bReset);
    void PeriodicUpdate();
    void ReleaseResources();
    int WriteStatus(char* pBuffer, int iSize);

    uint32_t GetLastPacketNumber();
    uint64_t GetLastTime();
    SStreamMark GetNewestMark();
    int64_t GetBufferDelay();
    int GetCodecCode(int iHeader);
    bool GetRtpState(uint64_t& qwState);
    void SetRtpState(uint64_t qwState);
    // The header's length (copied into the block), 0 when not ready or the
    // index is above 1.
    int GetCodecHeader(int iHeader, CMemBlockPtr& block);
    void HandleLocalMediaPacket(const SMediaPacket& record);
    int GetFramesLastPeriod();
    int GetFrameStartCounter();
    void SetFrameStartCounter(int iCount);
    bool GetInOrder();
    void SetInOrder(bool bInOrder);
    int GetRecordingIdentifier();
    void SetRecordingIdentifier(int iIdentifier);
    const SMediaStreamKey& GetKey() const { return m_key; }
    int GetWindowCapacity();
    // Guest frame assembly: true when the fragment completed a frame, which
    // is then copied into the block.
    bool AddGuestFragment(const SMediaPacket& record, CMemBlockPtr& frame, int& iLength);
    bool GetAssembledByte(int iPosition, uint8_t& byValue);

protected:
    ~CMediaStream() override;

private:
    void RequestMissingPackets(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void DropRequest(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    // Under the lock.
    void ResizeWindow();
    void ReleaseWindow();
    void RefreshTargets();
    bool IsUndelivered(uint32_t dwNumber) const { return !m_bHaveDelivered || m_dwLastDelivered < dwNumber; }
    void AgeWindow(uint32_t c, uint64_t t, int N, bool& bInSequence);
    void DeliverRecord(const SMediaPacket& record);
    void LogSkip(uint32_t dwCurrent, bool bLongDelay, bool bLongQueue, bool bMany, int N);

    CMutualExclusion m_lock;
    std::set<SMediaStreamTarget> m_localTargets;
    std::set<SMediaStreamTarget> m_remoteTargets;
    std::vector<SMediaStreamTarget> m_targets;  // both sets, refreshed when they change
    std::unique_ptr<CPacketsMap> m_pWindow;
    IRelayStreamServices* m_pOwner = nullptr;
    IXMLLogger* m_pLogger = nullptr;
    CScheduledTaskMethod<CMediaStream> m_requestTask;
    IScheduler* m_pScheduler = nullptr;
    SMediaStreamKey m_key;
    CStreamCodecHeader m_headers[2];
    SStreamMark m_newest;
    uint64_t m_qwLastTime = 0;
    uint64_t m_qwRtpState = 0;
    bool m_bRtpStateValid = false;
    int64_t m_llBufferDelay = kMinBufferDelay;
    int64_t m_llMaxDelay = 3000000;
    uint32_t m_dwLastNumber = 0;
    // Identity only, never followed: the link of the latest packet.
    uintptr_t m_uLastLink = 0;
    int m_iFrameStartCounter = 0;
    int m_iFramesThisPeriod = 0;
    int m_iFramesLastPeriod = 0;
    uint32_t m_dwLastDelivered = 0;
    bool m_bHaveFirst = false;
    bool m_bInOrder = false;
    bool m_bHaveDelivered = false;
    bool m_bFromConnection = false;
    int m_iRecordingIdentifier = -1;
    CFrameAssemblyBuffer m_assembly;
};
