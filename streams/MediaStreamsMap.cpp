/*
 * Finds or makes the stream of a key, keeps its viewers attached, and takes it out when the last
 * viewer, the channel or the device goes. The map holds one counted reference per entry. Removal
 * moves that reference out while m_lock is held and gives it back only after unlocking, mostly
 * through a Released list that ends in Drop. Connect configures a new stream completely before it
 * becomes visible to others. Device events and status reports feed the same removal path, and a
 * status report can also make the device start its streams again once the lock is free.
 */
#include "streams/MediaStreamsMap.h"

#include <cstring>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/text/FormatText.h"
#include "core/xml/XMLAble.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/CaptureDeviceChannelsLookup.h"
#include "streams/RelayStreamServices.h"

namespace {

// These are the iChannelType values of the stream keys; the video and audio ones also go to the
// device as the command's media type.
constexpr int32_t kVideoChannel = 1;
constexpr int32_t kAudioChannel = 2;
constexpr int32_t kSerialPortChannel = 13;

// The channel type whose stream a disabling event takes away; 0 for none.
int32_t ChannelTypeOfEvent(int32_t iEventType)
{
    // Since 0 is no channel type in use here, the caller can take it as a sign to ignore the
    // event.
    switch (iEventType) {
    case CaptureDeviceEventAudioChannelEnabled: return kAudioChannel;
    case CaptureDeviceEventSerialPortEnable: return kSerialPortChannel;
    case CaptureDeviceEventVideoChannelEnabled: return kVideoChannel;
    default: return 0;
    }
}

// One command carries many channel indices but a single media type, so video and audio need a
// command each.
bool SendStartStreaming(CMessagingConnectionContext* pContext, int32_t iDeviceID, int32_t iChannelType,
                        const std::vector<int32_t>& indices)
{
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandStartStreamingMultipleChannels;
    command.m_iDeviceID = iDeviceID;
    command.m_iMediaType = iChannelType;
    command.m_indices = indices;
    return pContext->SendXmlRecord(command, 0);
}

}  // namespace

// The pointer is stored without taking a reference and Connect uses it unchecked, so the relay
// must be non-null and outlive the map.
CMediaStreamsMap::CMediaStreamsMap(IRelayStreamServices* pRelay) : m_pRelay(pRelay) {}

CMediaStreamsMap::~CMediaStreamsMap()
{
    DestroyAll();
}

// Must run after m_lock is given back: a Release here may be the last one, and the stream's
// teardown should not hold up or re-enter the map.
void CMediaStreamsMap::Drop(Released& released)
{
    for (CMediaStream* pStream : released)
        pStream->Release();
    released.clear();
}

// Moves the map's reference into the list instead of releasing it, so the caller must pass the
// list to Drop later. The targets are counted first, while the entry still exists. The iterator is
// dead afterwards; loops have to fetch the next one beforehand.
int CMediaStreamsMap::EraseLocked(Streams::iterator it, Released& released)
{
    const int iTargets = it->second->GetTargetsCount();
    released.push_back(it->second);
    m_streams.erase(it);
    return iTargets;
}

void CMediaStreamsMap::EraseIfLocked(const SMediaStreamKey& key, Released& released)
{
    const auto it = m_streams.find(key);
    if (it != m_streams.end())
        EraseLocked(it, released);
}

CMediaStream* CMediaStreamsMap::GetMediaStream(const SMediaStreamKey& key, CStickyPtr<CMediaStream>& holder)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_streams.find(key);
    // The holder takes its reference while the map is still locked. Done later, another thread
    // could remove and destroy the stream in between. The returned pointer is good only as long as
    // the holder keeps it.
    holder.Assign(it == m_streams.end() ? nullptr : it->second);
    return holder.Get();
}

// Logger and maximum delay count only for a new stream; a later viewer who asks for a different
// delay joins the stream with the delay it already has.
CMediaStream* CMediaStreamsMap::Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                        IXMLLogger* pLogger, int64_t llMaxDelay, CStickyPtr<CMediaStream>& holder,
                                        bool& bCreated, bool& bFirstOfSet)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CMediaStream* pStream;
    const auto it = m_streams.find(key);
    if (it == m_streams.end()) {
        pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
        // This is the map's own reference, separate from the one the caller's holder gets below.
        pStream->AddRef();
        pStream->SetOwner(m_pRelay);
        pStream->SetLogger(pLogger);
        pStream->SetMaximumDelay(llMaxDelay);
        pStream->SetKey(key);
        // Start at 0 so that both codecs are defined even if the relay fills in neither.
        int iCodec0 = 0;
        int iCodec1 = 0;
        m_pRelay->GetChannelCodec(key, iCodec0, iCodec1);
        pStream->SetCodecs(iCodec0, iCodec1);
        pStream->UpdatePacketsMap();
        pStream->SetScheduler(m_pRelay->GetScheduler());
        // Entered last, after all the setup, and still under the lock.
        m_streams.emplace(key, pStream);
        bCreated = true;
    } else {
        pStream = it->second;
        // Has to be asked before AddTarget, which would make the answer false. A stream without
        // viewers thus counts as created even though it was already in the map.
        bCreated = pStream->HasNoTargets();
    }
    bFirstOfSet = false;
    pStream->AddTarget(target, bFirstOfSet);
    holder.Assign(pStream);
    return pStream;
}

// Take a stream with local 5 and remote 8. Removing local 5 gives bSetEmpty true and bNoTargetLeft
// false, and the stream stays; removing remote 8 then gives true for both, and the stream goes. An
// unknown key gives bNoTargetLeft true and bSetEmpty false.
void CMediaStreamsMap::DisconnectStreamTarget(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                              bool& bNoTargetLeft, bool& bSetEmpty)
{
    bNoTargetLeft = true;
    bSetEmpty = false;
    CMediaStream* pGone = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_streams.find(key);
        if (it == m_streams.end())
            return;
        if (it->second->RemoveTarget(target, bSetEmpty) == 0) {
            bNoTargetLeft = false;
            return;
        }
        bNoTargetLeft = it->second->HasNoTargets();
        if (!bNoTargetLeft)
            return;
        // pGone takes over the map's reference, which keeps the stream alive past the unlock until
        // the Release below.
        pGone = it->second;
        m_streams.erase(it);
    }
    // Called before Release, while the reference still guarantees the object, and even if somebody
    // else goes on holding the stream.
    pGone->ReleaseResources();
    pGone->Release();
}

// Shared by the two public calls below; iDeviceID is ignored unless bOneDevice is set. The check
// for remaining targets follows whether or not this target was present, so a stream that had no
// viewers already is dropped and listed too.
void CMediaStreamsMap::DisconnectMatching(const SMediaStreamTarget& target, bool bOneDevice, int32_t iDeviceID,
                                          std::vector<SMediaStreamKey>& removed)
{
    removed.clear();
    Released released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            // Taken before a possible erase, which invalidates only the erased iterator of a
            // std::map.
            const auto next = std::next(it);
            if (!bOneDevice || it->first.iDeviceID == iDeviceID) {
                bool bSetEmpty = false;
                it->second->RemoveTarget(target, bSetEmpty);
                if (it->second->HasNoTargets()) {
                    removed.push_back(it->first);
                    EraseLocked(it, released);
                }
            }
            it = next;
        }
    }
    Drop(released);
}

void CMediaStreamsMap::DisconnectTargets(const SMediaStreamTarget& target, std::vector<SMediaStreamKey>& removed)
{
    DisconnectMatching(target, false, 0, removed);
}

void CMediaStreamsMap::DisconnectTargetDevice(const SMediaStreamTarget& target, int32_t iDeviceID,
                                              std::vector<SMediaStreamKey>& removed)
{
    DisconnectMatching(target, true, iDeviceID, removed);
}

// Removes the device's streams whatever viewers they still have, and does not report which ones
// went.
void CMediaStreamsMap::DisconnectDevice(int32_t iDeviceID)
{
    Released released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            const auto next = std::next(it);
            if (it->first.iDeviceID == iDeviceID)
                EraseLocked(it, released);
            it = next;
        }
    }
    Drop(released);
}

int CMediaStreamsMap::RemoveStream(const SMediaStreamKey& key)
{
    Released released;
    int iTargets = 0;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_streams.find(key);
        if (it != m_streams.end())
            iTargets = EraseLocked(it, released);
    }
    Drop(released);
    return iTargets;
}

void CMediaStreamsMap::AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event)
{
    const int32_t iChannelType = ChannelTypeOfEvent(event.m_eType);
    // A value other than 0 means the channel is on, which needs no action. An audio event for
    // device 7, index 1 with value 0 removes the stream with key 7, 2, 1.
    if (iChannelType == 0 || event.m_llValue != 0)
        return;
    Released released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        EraseIfLocked(SMediaStreamKey{event.m_iDeviceID, iChannelType, event.m_iIndex}, released);
    }
    Drop(released);
}

void CMediaStreamsMap::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                                 ICaptureDeviceChannelsLookup& devices, bool bReRequest)
{
    const int32_t iDeviceID = status.DeviceID;
    std::vector<int32_t> video;
    std::vector<int32_t> audio;
    Released released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_streams.empty())
            return;
        // Runs through the channels the status lists: a disabled one loses its stream, an enabled
        // one is noted if it has a stream and bReRequest is set. With three video channels, 1
        // disabled and streams on 0 and 1, stream 1 goes and the list holds just 0. Indices beyond
        // the reported count and serial-port streams are not touched.
        auto check = [&](int32_t iChannelType, int32_t iChannels, auto isEnabled, std::vector<int32_t>& list) {
            for (int32_t i = 0; i < iChannels; ++i) {
                const SMediaStreamKey key{iDeviceID, iChannelType, i};
                if (!isEnabled(i))
                    EraseIfLocked(key, released);
                else if (bReRequest && m_streams.count(key) != 0)
                    list.push_back(i);
            }
        };
        check(kVideoChannel, static_cast<int32_t>(status.VideoChannels.size()),
              [&](int32_t i) { return status.IsVideoChannelEnabled(i); }, video);
        check(kAudioChannel, static_cast<int32_t>(status.AudioChannels.size()),
              [&](int32_t i) { return status.IsAudioChannelEnabled(i); }, audio);
    }
    // From here on the map is unlocked, so the device lookup and the sending do not block other
    // users of it.
    Drop(released);
    if (video.empty() && audio.empty())
        return;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (devices.FindDevice(iDeviceID, device) == nullptr)
        return;
    CStickyPtr<CMessagingConnectionContext> connection;
    // Without a device or a default connection nothing is requested, but the removals above stand.
    if (device->GetDefaultConnection(connection) == nullptr)
        return;
    if (!video.empty())
        SendStartStreaming(connection.Get(), iDeviceID, kVideoChannel, video);
    if (!audio.empty())
        SendStartStreaming(connection.Get(), iDeviceID, kAudioChannel, audio);
}

// Each call ends one counting period for all streams, so the caller's interval sets the period's
// length.
void CMediaStreamsMap::HandlePeriodicCheck()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (auto& [key, pStream] : m_streams)
        pStream->PeriodicUpdate();
}

// Adds up the frames of the last finished period, so the sum changes only with
// HandlePeriodicCheck. A device without streams gives 0.
int CMediaStreamsMap::SumDeviceStreamCounters(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iSum = 0;
    for (auto& [key, pStream] : m_streams)
        if (key.iDeviceID == iDeviceID)
            iSum += pStream->GetFramesLastPeriod();
    return iSum;
}

// The keys come out ordered by channel type, then index. They are a snapshot: a stream may be gone
// by the time its key is used.
int CMediaStreamsMap::GetDeviceStreams(int32_t iDeviceID, std::vector<SMediaStreamKey>& keys)
{
    keys.clear();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (auto& [key, pStream] : m_streams)
        if (key.iDeviceID == iDeviceID)
            keys.push_back(key);
    return static_cast<int>(keys.size());
}

int CMediaStreamsMap::GetStreamCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& block)
{
    // The stream's lock is taken after the map's is given back: a stream's
    // delivery asks for the headers of its device's other streams under
    // its own lock, while Connect holds the map's and takes a stream's.
    CStickyPtr<CMediaStream> stream;
    return GetMediaStream(key, stream) != nullptr ? stream->GetCodecHeader(iHeader, block) : 0;
}

int CMediaStreamsMap::ReportStatus(char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
        return 0;
    pBuffer[0] = '\0';
    int iUsed = 0;
    // One piece at a time; a piece that does not fit is taken back whole.
    auto append = [&](const char* szPiece, size_t length) {
        // Equality is refused too, because the terminator needs a byte. With iSize 10 and 4 used,
        // 6 remain: a piece of 5 fits, one of 6 does not.
        if (length >= static_cast<size_t>(iSize - iUsed)) {
            pBuffer[iUsed] = '\0';
            return false;
        }
        std::memcpy(pBuffer + iUsed, szPiece, length);
        iUsed += static_cast<int>(length);
        pBuffer[iUsed] = '\0';
        return true;
    };
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (auto& [key, pStream] : m_streams) {
        // Large enough for any key: 18 fixed characters, three numbers of up to 11 characters and
        // the terminator make 52.
        char head[64];
        const int iHead =
            FormatText(head, sizeof(head), "Stm dev=%d cht=%d ch=%d ", key.iDeviceID, key.iChannelType, key.iChannelIndex);
        if (iHead < 0 || !append(head, static_cast<size_t>(iHead)))
            break;
        char status[4096];
        const int iStatus = pStream->WriteStatus(status, sizeof(status));
        // The status goes in as one piece, so if it does not fit the text ends after the head of
        // that stream's line.
        if (!append(status, static_cast<size_t>(iStatus > 0 ? iStatus : 0)) || !append("\r\n", 2))
            break;
    }
    return iUsed;
}

// Leaves an empty map that can still be used, and a second call finds nothing to do. Streams that
// callers still hold live on until those references go.
void CMediaStreamsMap::DestroyAll()
{
    Released released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto& [key, pStream] : m_streams)
            released.push_back(pStream);
        m_streams.clear();
    }
    Drop(released);
}

int CMediaStreamsMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_streams.size());
}
