#pragma once
// A stand-in relay core for the stream tests: a real packet pool and
// scheduler, a small reserved map with the relay core's rules, a log of
// every in-sequence delivery, and links that record what is sent on them.
//
// Reserved-map rules, as the relay core keeps them: the key is (device,
// time, number, channel type, channel index); a full map evicts its oldest
// entry, but the eviction runs only after the storing Update returned:
// first RemovePacketFromMap on the evicted packet's stream, then the packet
// is released under its own lock ("Send Res." becomes "Send Once",
// "Reserved" goes back to the pool). The relay never calls into a stream
// while it holds the reserved-map lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/Scheduler.h"
#include "core/io/MediaPacket.h"
#include "messaging/MediaPacketLink.h"
#include "net/packets/BinaryPacketRecords.h"
#include "net/packets/BinaryPacketsPool.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamTarget.h"
#include "streams/RelayStreamServices.h"

// How a link carries media.
enum class ELinkKind { Datagrams, PacketStream, Tcp };

class CTestLink : public IMediaPacketLink {
public:
    explicit CTestLink(ELinkKind kind = ELinkKind::Datagrams) : m_kind(kind) {}

    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    bool IsActive() override { return m_bActive; }
    bool CarriesPlainDatagrams() override { return m_kind == ELinkKind::Datagrams; }
    bool CanSendFileData() override { return m_bCanSend; }
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override;

    struct SSent {
        int iType = 0;
        uint32_t dwNumber = 0;  // media number, or first missing of a request
        uint32_t dwCount = 0;   // missing count of a request
        int iStatus = 0;        // pool status while it was being sent
    };
    std::vector<SSent> Sent();
    std::vector<SMissingPacketsRequest> Requests();
    int References() const { return m_iReferences.load(); }

    std::atomic<bool> m_bActive{true};
    std::atomic<bool> m_bCanSend{true};
    std::atomic<bool> m_bFailSends{false};

private:
    ELinkKind m_kind;
    std::atomic<int> m_iReferences{0};
    std::mutex m_mutex;
    std::vector<SSent> m_sent;
    std::vector<SMissingPacketsRequest> m_requests;
};

class CStreamTestRelay : public IRelayStreamServices {
public:
    CStreamTestRelay(int iPoolSize, int iReservedCapacity);
    ~CStreamTestRelay() override;

    // A stream set up as the media streams map does, with one target.
    CMediaStream* CreateStream(const SMediaStreamKey& key, int64_t llMaxDelay = 3000000,
                               SMediaStreamTarget target = SMediaStreamTarget{STREAM_TARGET_LOCAL, 1});
    // ReleaseResources and the last reference of every stream made here.
    void ReleaseStreams();

    // The relay core's steps for one device packet: a pool packet is built
    // and detached, the stream's Update runs, the packet becomes "Send
    // Res." when kept, else "Send Once", its send to the remote monitors
    // completes, then the evictions that the store caused run.
    bool Replay(CMediaStream* pStream, const SMediaPacket& record, IMediaPacketLink* pLink);
    // Replay with a packet made from numbers alone.
    bool ReplayNumber(CMediaStream* pStream, uint32_t dwNumber, uint64_t qwTime, IMediaPacketLink* pLink,
                      uint32_t dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT);

    // Kept packets, one per key; false for a packet not in the map.
    bool IsReserved(const SBinaryPacketFields* pPacket);
    int ReservedCount();
    // The kept packet of a stream's number; null when none.
    SBinaryPacketFields* FindReserved(uint32_t dwNumber);
    // Empty when the pool and the reserved map agree; else what is wrong.
    std::string CheckPoolInvariant();
    // With no stream left and the scheduler drained: every packet "Avail".
    std::string CheckAllAvailable();

    std::vector<uint32_t> Delivered(const SMediaStreamKey& key);
    std::vector<uint32_t> TakeDelivered(const SMediaStreamKey& key);
    std::vector<std::string> Calls();
    CScheduler* Scheduler() { return m_pScheduler; }
    CBinaryPacketsPool& Pool() { return m_pool; }
    int SkippedGapTotal() const { return m_iSkippedGap.load(); }

    // Answers.
    std::atomic<int> m_iPacketRate{10};  // 30 packets a window: the window of 32
    std::atomic<bool> m_bRefuseStore{false};
    IXMLLogger* m_pStreamLogger = nullptr;
    int m_iCodec0 = 0;
    int m_iCodec1 = 0;

    // IRelayStreamServices
    int EstimatePacketRate(const SMediaStreamKey& key) override;
    void GetChannelCodec(const SMediaStreamKey& key, int& iCodec0, int& iCodec1) override;
    void DistributeStreamMedia(CMediaStream* pStream, const SMediaPacket& record, const SMediaStreamTarget* pTargets,
                               int iTargetCount) override;
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override;
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record) override;
    void AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets) override;
    bool GetDeviceChannelFlag(int32_t) override { return true; }

    // IRelayPacketServices and its bases
    SBinaryPacketFields* AllocateBinaryPacket(int iType) override;
    bool AllocateMultipleBinaryPackets(int, SBinaryPacketFields**, int) override { return false; }
    int GetFreeBinaryPacketsCount() override { return m_pool.GetNumAvailable(); }
    IScheduler* GetScheduler() override { return m_pScheduler; }
    int GetObtainablePacketsCount() override { return m_pool.GetNumAvailable() + ReservedCount(); }
    int GetPacketReserve() override { return 1; }
    IScheduler* GetStorageScheduler() override { return m_pScheduler; }
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }

    // The device services the streams do not use.
    bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&) override { return false; }
    bool GetDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
    bool GetDeviceStatus(int32_t, CCaptureDeviceStatus&) override { return false; }
    bool GetDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetDeviceRules(int32_t, CCaptureDeviceRules&) override { return false; }
    bool GetDeviceStatusExtension(int32_t, CCaptureDeviceStatusExtension&) override { return false; }
    bool GetDeviceGeoFences(int32_t, CGeoFencesList&) override { return false; }
    bool GetDeviceLocation(int32_t, SDeviceLocation&) override { return false; }
    bool IsLocalDevice(int32_t) override { return false; }
    bool IsKnownDevice(int32_t) override { return false; }
    bool SendDeviceCommand(const SCaptureDeviceCommand&) override { return false; }
    bool SendDeviceCommandWithOption(const SCaptureDeviceCommand&, int) override { return false; }
    bool SendPacketToDevice(SBinaryPacketFields* pPacket) override;
    bool SendDataToDevice(const SMediaPacket&, SBinaryPacketFields* pPacket) override;
    int AddMonitorHandler(IMonitorHandler*) override { return 0; }
    bool DistributeMonitorMessage(const SMonitorMessage&, int) override { return false; }
    int GetGuestCodecHeader(const SMediaStreamKey&, int, CMemBlockPtr&, bool&) override { return 0; }

private:
    struct SReservedKey {
        uint32_t dwDeviceID;
        uint64_t qwTime;
        uint32_t dwNumber;
        int iChannelType;
        uint32_t dwChannelIndex;
        bool operator<(const SReservedKey& other) const;
    };
    struct SReserved {
        SBinaryPacketFields* pPacket = nullptr;
        uint64_t qwOrder = 0;
    };
    static SReservedKey KeyOf(const SMediaPacket& record);
    void Log(std::string text);
    CMediaStream* FindStream(const SMediaPacket& record);
    // The deferred work of an eviction, outside every lock.
    void Evict(const SMediaPacket& record);
    void RunEvictions();
    void ReleaseByRule(SBinaryPacketFields* pPacket);

    CBinaryPacketsPool m_pool;
    CScheduler* m_pScheduler;
    std::atomic<int> m_iReferences{0};
    std::atomic<int> m_iSkippedGap{0};

    // The reserved-map lock; a packet's own lock comes after it.
    CMutualExclusion m_reservedLock;
    int m_iReservedCapacity;
    uint64_t m_qwNextOrder = 0;
    std::map<SReservedKey, SReserved> m_reserved;
    // Evictions waiting for the storing Update to return, per thread.
    std::map<std::thread::id, std::vector<SBinaryPacketFields*>> m_pendingEvictions;
    std::set<SBinaryPacketFields*> m_seen;
    std::set<SBinaryPacketFields*> m_evictedWhileStoring;

    std::mutex m_logMutex;
    std::vector<std::string> m_calls;
    std::map<SMediaStreamKey, std::vector<uint32_t>> m_delivered;

    std::mutex m_streamsMutex;
    std::map<SMediaStreamKey, CMediaStream*> m_streams;
};
