#pragma once
// The relay core's registry of live media streams, one per stream key. A
// stream is made for its first viewer and goes with its last, when its
// channel is disabled or when its device goes away. One lock guards the
// whole map; it comes before any stream's lock. Callers get counted
// references and release them themselves.
#include <cstdint>
#include <map>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamTarget.h"

class CCaptureDeviceStatus;
class CMemBlockPtr;
class ICaptureDeviceChannelsLookup;
class IRelayStreamServices;
class IXMLLogger;
struct SCaptureDeviceEvent;

class CMediaStreamsMap {
public:
    // The relay core that owns the map and every stream in it.
    explicit CMediaStreamsMap(IRelayStreamServices* pRelay);
    ~CMediaStreamsMap();
    CMediaStreamsMap(const CMediaStreamsMap&) = delete;
    CMediaStreamsMap& operator=(const CMediaStreamsMap&) = delete;

    // Null when the key has no stream; the holder then holds nothing.
    CMediaStream* GetMediaStream(const SMediaStreamKey& key, CStickyPtr<CMediaStream>& holder);
    // The stream of the key, made when absent; bCreated when it had no
    // target before, bFirstOfSet when the target's set was empty.
    CMediaStream* Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target, IXMLLogger* pLogger,
                          int64_t llMaxDelay, CStickyPtr<CMediaStream>& holder, bool& bCreated, bool& bFirstOfSet);
    // bNoTargetLeft: the stream is gone (or was never there); false when
    // the stream did not have the target.
    void DisconnectStreamTarget(const SMediaStreamKey& key, const SMediaStreamTarget& target, bool& bNoTargetLeft,
                                bool& bSetEmpty);
    // Takes the target off every stream (of one device); the keys of the
    // streams that went for want of targets are listed.
    void DisconnectTargets(const SMediaStreamTarget& target, std::vector<SMediaStreamKey>& removed);
    void DisconnectTargetDevice(const SMediaStreamTarget& target, int32_t iDeviceID,
                                std::vector<SMediaStreamKey>& removed);
    void DisconnectDevice(int32_t iDeviceID);
    // The number of targets the stream had; 0 when there was none.
    int RemoveStream(const SMediaStreamKey& key);

    // A disabled channel takes its stream away.
    void AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    // Disabled channels take their streams away; with bReRequest the
    // device is asked again, on its default link, for the enabled streams
    // that have viewers.
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status, ICaptureDeviceChannelsLookup& devices,
                                   bool bReRequest);

    void HandlePeriodicCheck();
    int SumDeviceStreamCounters(int32_t iDeviceID);
    int GetDeviceStreams(int32_t iDeviceID, std::vector<SMediaStreamKey>& keys);
    int GetStreamCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& block);
    // One line per stream in key order, up to the first that does not fit;
    // the characters written (the text stays terminated).
    int ReportStatus(char* pBuffer, int iSize);
    void DestroyAll();
    int GetCount();

private:
    using Streams = std::map<SMediaStreamKey, CMediaStream*>;  // counted
    using Released = std::vector<CMediaStream*>;

    // Under the lock; the references go to the list, dropped after it.
    int EraseLocked(Streams::iterator it, Released& released);
    void EraseIfLocked(const SMediaStreamKey& key, Released& released);
    void DisconnectMatching(const SMediaStreamTarget& target, bool bOneDevice, int32_t iDeviceID,
                            std::vector<SMediaStreamKey>& removed);
    static void Drop(Released& released);

    IRelayStreamServices* m_pRelay;
    CMutualExclusion m_lock;
    Streams m_streams;
};
