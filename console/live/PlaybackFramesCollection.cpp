/*
 * Keeps a map from a three-part key (device, playback index, storage host type) to playback frames
 * and routes initialization messages, packets and locations to the frame with the matching key. A
 * successful initialization puts a new frame in the map and posts it to the main window, whose
 * handler is expected to come back through ShowFrame. Closing takes the same detour: RequestClose
 * posts a copy of the key, and HandleRemoveFrameMessage turns it into RemoveFrame. CloseAll skips
 * the messages and closes the frames directly. The relay and player library set here are passed on
 * to frames created later.
 */
#include "console/live/PlaybackFramesCollection.h"

#include <memory>
#include <utility>

#include "console/live/PlaybackFrame.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/packets/BinaryPacketRecords.h"
#include "recording/transfer/RelayTransferServices.h"
#include "records/messages/MonitorMessage.h"
#include "platform/ui/Window.h"

namespace playback_frames_collection {

// The cast must name the exact type RequestClose allocates, since the LPARAM carries no type of
// its own; a zero value deletes nothing.
void DeleteKey(LPARAM lParam)
{
    delete reinterpret_cast<SPlaybackChannelIdentifier*>(lParam);
}

}  // namespace playback_frames_collection

CPlaybackFramesCollection::CPlaybackFramesCollection(IUserMonitor* pMainFrame) : m_pMainFrame(pMainFrame) {}

CPlaybackFramesCollection::~CPlaybackFramesCollection()
{
    // Frames are closed while the collection still holds its relay reference, which is dropped
    // last.
    CloseAll();
    if (IRelayTransferServices* pRelay = std::exchange(m_pRelay, nullptr))
        pRelay->Release();
}

void CPlaybackFramesCollection::SetRelayCore(IRelayTransferServices* pRelay)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The new reference is taken before the old one is released, so setting the same relay again
    // cannot drop its count to zero in between. Null just clears the relay. Frames already in the
    // map keep the one they were given.
    if (pRelay != nullptr)
        pRelay->AddRef();
    if (IRelayTransferServices* pOld = std::exchange(m_pRelay, pRelay))
        pOld->Release();
}

void CPlaybackFramesCollection::SetMainWindow(HWND hWnd)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_hWndMain = hWnd;
}

CPlaybackFrame* CPlaybackFramesCollection::FindFrameLocked(const SPlaybackChannelIdentifier& key) const
{
    const auto it = m_frames.find(key);
    return it != m_frames.end() ? it->second : nullptr;
}

CPlaybackFrame* CPlaybackFramesCollection::FindFrame(int32_t iDeviceID, int32_t iPlaybackIndex,
                                                     int32_t iStorageHostType)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The lock ends with this call, so the returned pointer is good only until the frame is
    // removed.
    return FindFrameLocked({iDeviceID, iPlaybackIndex, iStorageHostType});
}

void CPlaybackFramesCollection::HandlePlaybackInitialization(const SMonitorMessage& message)
{
    CTraceScope trace("PFC::HPI");
    if (message.m_eType != MonitorMessagePlaybackInitialization)
        return;
    const SPlaybackChannelIdentifier key{message.m_iDeviceID, message.m_iIndex, message.m_iStorageHostType};
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // A known frame re-initializes and tells its own window.
    if (CPlaybackFrame* pFrame = FindFrameLocked(key)) {
        pFrame->InitializePlayback(message);
        return;
    }
    auto* pFrame = new CPlaybackFrame(this, m_pMainFrame);
    // Relay and library are handed over first so that both are in place when InitializePlayback
    // runs.
    pFrame->SetRelayCore(m_pRelay);
    pFrame->SetPlayerLibrary(m_pLibrary);
    if (!pFrame->InitializePlayback(message)) {
        pFrame->Close();
        return;
    }
    // Only an initialized frame enters the map. The lock has been held since the lookup, so the
    // key is still absent and emplace cannot be refused as a duplicate.
    m_frames.emplace(key, pFrame);
    // With no main window set, the frame still joins the map and receives packets, but no show
    // message is posted.
    if (m_hWndMain.load() != nullptr)
        PostMessage(m_hWndMain.load(), kShowFrameMessage, 0, reinterpret_cast<LPARAM>(pFrame));
}

void CPlaybackFramesCollection::HandlePlaybackPacket(const SPlaybackPacketInfo& packet)
{
    if (packet.pPacket == nullptr)
        return;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // A packet whose key has no frame is dropped.
    if (CPlaybackFrame* pFrame = FindFrameLocked(packet.key))
        pFrame->HandlePlaybackPacket(*packet.pPacket);
}

void CPlaybackFramesCollection::HandlePlaybackLocation(const SPlaybackLocationInfo& location)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (CPlaybackFrame* pFrame = FindFrameLocked(location.key))
        pFrame->HandlePlaybackLocation(location.location, location.iCommandIndex);
}

void CPlaybackFramesCollection::ShowFrame(CPlaybackFrame* pFrame)
{
    CTraceScope trace("PFC::SF");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The message may outlive its frame (closed by CloseAll meanwhile): only
    // a frame still held is shown.
    for (const auto& [key, pHeld] : m_frames) {
        // The message carries only a pointer, so the search goes by address and does not
        // dereference it before a match.
        if (pHeld != pFrame)
            continue;
        // The window is created on the first show; a repeated message reuses it and only calls
        // Play again.
        if (pFrame->GetWindow() == nullptr)
            pFrame->CreateFrameWindow(m_hWndMain.load());
        pFrame->Play(true);
        return;
    }
}

void CPlaybackFramesCollection::RemoveFrame(int32_t iDeviceID, int32_t iPlaybackIndex, int32_t iStorageHostType)
{
    CTraceScope trace("PFC::RF");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const auto it = m_frames.find({iDeviceID, iPlaybackIndex, iStorageHostType});
    if (it == m_frames.end())
        return;
    // The pointer is copied out because erase invalidates the iterator; the map has already
    // forgotten the frame when Close runs.
    CPlaybackFrame* pFrame = it->second;
    m_frames.erase(it);
    pFrame->Close();
}

void CPlaybackFramesCollection::HandleRemoveFrameMessage(WPARAM, LPARAM lParam)
{
    // The dispatched message's copy is the handler's to free.
    const std::unique_ptr<SPlaybackChannelIdentifier> pKey(reinterpret_cast<SPlaybackChannelIdentifier*>(lParam));
    // The key is freed on return even if its frame has gone, so a second close request for the
    // same frame does nothing.
    if (pKey != nullptr)
        RemoveFrame(pKey->iDeviceID, pKey->iPlaybackIndex, pKey->iStorageHostType);
}

void CPlaybackFramesCollection::RequestClose(int32_t iDeviceID, int32_t iPlaybackIndex, int32_t iStorageHostType)
{
    // No lock: the frame's WM_CLOSE and CloseDeviceFrames (lock held) call it.
    const HWND hWndMain = m_hWndMain.load();
    // Testing the local copy means the check and the post use the same handle, even if
    // SetMainWindow changes it in between.
    if (hWndMain == nullptr)
        return;
    auto pKey = std::make_unique<SPlaybackChannelIdentifier>(
        SPlaybackChannelIdentifier{iDeviceID, iPlaybackIndex, iStorageHostType});
    // Ownership moves to the message only when the post succeeds; otherwise pKey still frees the
    // copy.
    if (PostMessage(hWndMain, kRemoveFrameMessage, static_cast<WPARAM>(iDeviceID),
                    reinterpret_cast<LPARAM>(pKey.get()), &playback_frames_collection::DeleteKey))
        pKey.release();
}

void CPlaybackFramesCollection::CloseDeviceFrames(int32_t iDeviceID, int32_t iStorageHostType)
{
    CTraceScope trace("PFC::CDF");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // RequestClose only posts, so the map does not change during the loop. With indexes 0 and 3
    // open for the device, two messages go out and both frames stay in the map until those are
    // handled.
    for (const auto& [key, pFrame] : m_frames)
        if (key.iStorageHostType == iStorageHostType && key.iDeviceID == iDeviceID)
            RequestClose(iDeviceID, key.iPlaybackIndex, iStorageHostType);
}

void CPlaybackFramesCollection::SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_pLibrary = pLibrary;
    for (const auto& [key, pFrame] : m_frames)
        pFrame->SetPlayerLibrary(pLibrary);
}

void CPlaybackFramesCollection::CloseAll()
{
    CTraceScope trace("PFC::CA");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [key, pFrame] : m_frames)
        pFrame->Close();
    // Show or remove messages still queued after this find no entry and do nothing.
    m_frames.clear();
}

size_t CPlaybackFramesCollection::GetFrameCount()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_frames.size();
}

std::vector<SPlaybackChannelIdentifier> CPlaybackFramesCollection::GetKeys()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The keys are copied under the lock, so the caller's list does not follow later changes to
    // the map.
    std::vector<SPlaybackChannelIdentifier> keys;
    for (const auto& [key, pFrame] : m_frames)
        keys.push_back(key);
    return keys;
}
