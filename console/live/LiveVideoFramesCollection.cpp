/*
 * Keeps the console's live video frames in a map by key and passes media packets to them.
 * PopupVideoChannel sets a frame up and adds it to the map; CloseFrame, StopVideoChannel,
 * HandleDeviceDisconnection and CloseAllFrames take frames out, close them and give back the map's
 * reference. HandleMediaPacket picks the accepting frames under the mutex and feeds them after
 * leaving it. A close asked for through RequestClose goes by the owner window's message queue and
 * is answered with CloseFrame.
 */
#include "console/live/LiveVideoFramesCollection.h"

#include "console/common/IUserMonitor.h"
#include "console/live/LiveVideoFrame.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "platform/ui/Window.h"

namespace live_video_frames_collection {

// The frames one packet goes to: room for the usual one without the heap.
class CCollectedFrames {
public:
    CCollectedFrames() = default;
    // Copying is off because each copy would release the same references again.
    CCollectedFrames(const CCollectedFrames&) = delete;
    CCollectedFrames& operator=(const CCollectedFrames&) = delete;
    // Runs after the packet has been fed. A frame closed in the meantime has already left the map,
    // so this may drop its last reference.
    ~CCollectedFrames()
    {
        CTraceScope trace("LVFV::RelAl");
        for (size_t i = 0; i < m_count; ++i)
            At(i)->Release();
    }
    // The first frame goes into m_pFirst and later ones into m_more, so At(2) reads m_more[1].
    void Add(CLiveVideoFrame* pFrame)
    {
        pFrame->AddRef();
        if (m_count == 0)
            m_pFirst = pFrame;
        else
            m_more.push_back(pFrame);
        ++m_count;
    }
    size_t Size() const { return m_count; }
    CLiveVideoFrame* At(size_t i) const { return i == 0 ? m_pFirst : m_more[i - 1]; }

private:
    CLiveVideoFrame* m_pFirst = nullptr;
    std::vector<CLiveVideoFrame*> m_more;
    size_t m_count = 0;
};

}  // namespace live_video_frames_collection

CLiveVideoFramesCollection::~CLiveVideoFramesCollection()
{
    CloseAllFrames();
}

int CLiveVideoFramesCollection::PopupVideoChannel(int32_t iDeviceID, int32_t iChannel,
                                                  const SLiveStreamDescriptor& descriptor, HWND hWndHost)
{
    CTraceScope trace("LVFC::PVC");
    const int iKey = ++m_iKeyCounter;
    CLiveVideoFrame* pFrame = new AutoDeleteThreadObjectImpl<CLiveVideoFrame>();
    // This reference becomes the map's own; CloseFrame or CloseFramesLocked gives it back.
    pFrame->AddRef();
    pFrame->SetKey(iKey);
    pFrame->SetDescriptor(descriptor);
    pFrame->SetSource(iDeviceID, iChannel);
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        pFrame->SetPlayerLibrary(m_pLibrary);
    }
    pFrame->SetCollection(this);
    if (hWndHost != nullptr)
        pFrame->SetHostWindow(hWndHost);
    else
        pFrame->CreateFrameWindow(m_hWndOwner);
    // The frame enters the map only once it is set up, so the network thread cannot find a
    // half-made one.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_frames.emplace(iKey, pFrame);
    return iKey;
}

void CLiveVideoFramesCollection::RequestClose(int32_t, int32_t iKey, int32_t)
{
    // Without an owner window there is no queue to post to and the request is dropped.
    if (m_hWndOwner != nullptr)
        PostMessage(m_hWndOwner, kCloseFrameMessage, static_cast<WPARAM>(iKey), 0);
}

void CLiveVideoFramesCollection::CloseFrame(int iKey)
{
    CTraceScope trace("LVFC::CFP");
    CLiveVideoFrame* pFrame;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // The key can be gone already, for instance when StopVideoChannel ran between the posted
        // request and its answer; then nothing is closed or reported.
        const auto it = m_frames.find(iKey);
        if (it == m_frames.end())
            return;
        pFrame = it->second;
        m_frames.erase(it);
    }
    // Read before Release, which may destroy the frame.
    const int32_t iDeviceID = pFrame->GetDeviceID();
    const int32_t iChannel = pFrame->GetChannel();
    pFrame->Close();
    pFrame->Release();
    // The mutex is free again by now, so the main frame's handler does not run under it.
    if (m_pMainFrame != nullptr)
        m_pMainFrame->HandleStreamViewerClosed(iDeviceID, iChannel, CLiveVideoFrame::kVideoMediaType);
}

template <class TPick>
int CLiveVideoFramesCollection::CloseFramesLocked(TPick pick)
{
    int iClosed = 0;
    for (auto it = m_frames.begin(); it != m_frames.end();) {
        if (!pick(*it->second)) {
            ++it;
            continue;
        }
        // The pointer is copied out before erase makes the map entry invalid, and erase returns
        // the next iterator, so this path needs no ++it.
        CLiveVideoFrame* pFrame = it->second;
        it = m_frames.erase(it);
        // Close waits for nothing but a packet being fed to this frame.
        pFrame->Close();
        pFrame->Release();
        ++iClosed;
    }
    return iClosed;
}

int CLiveVideoFramesCollection::StopVideoChannel(int32_t iDeviceID, int32_t iChannel)
{
    CTraceScope trace("LVFC::SVC");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return CloseFramesLocked([&](const CLiveVideoFrame& frame) {
        return frame.GetDeviceID() == iDeviceID && frame.GetChannel() == iChannel;
    });
}

int CLiveVideoFramesCollection::HandleDeviceDisconnection(int32_t iDeviceID)
{
    CTraceScope trace("LVFC::HDD");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return CloseFramesLocked([&](const CLiveVideoFrame& frame) { return frame.GetDeviceID() == iDeviceID; });
}

void CLiveVideoFramesCollection::CloseAllFrames()
{
    CTraceScope trace("LVFC::CAF");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    CloseFramesLocked([](const CLiveVideoFrame&) { return true; });
}

void CLiveVideoFramesCollection::SetMediaPlayerLibrary(const SMediaPlayerLibrary* pLibrary)
{
    CTraceScope trace("LVFC::SMPL");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_pLibrary = pLibrary;
    // Frames already open get the new library as well; later ones take m_pLibrary in
    // PopupVideoChannel.
    for (const auto& [iKey, pFrame] : m_frames)
        pFrame->SetPlayerLibrary(pLibrary);
}

void CLiveVideoFramesCollection::SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees)
{
    CTraceScope trace("LVFC::SVFR");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iKey, pFrame] : m_frames)
        pFrame->SetVideoFrameRotation(iDeviceID, iChannel, iDegrees);
}

bool CLiveVideoFramesCollection::IsChannelBeingWatched(int32_t iDeviceID, int32_t iChannel)
{
    CTraceScope trace("LVFC::ICBW");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iKey, pFrame] : m_frames)
        if (pFrame->GetDeviceID() == iDeviceID && pFrame->GetChannel() == iChannel)
            return true;
    return false;
}

void CLiveVideoFramesCollection::HandleMediaPacket(const SMediaPacket& packet)
{
    CTraceScope trace("LVFC::HMP");
    // Declared outside the locked block so that its destructor releases the frames after feeding
    // and without the mutex.
    live_video_frames_collection::CCollectedFrames frames;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        for (const auto& [iKey, pFrame] : m_frames)
            if (pFrame->AcceptsPacket(packet))
                frames.Add(pFrame);
    }
    CTraceScope feed("LVFV::HMP");
    for (size_t i = 0; i < frames.Size(); ++i)
        frames.At(i)->HandleMediaPacket(packet);
}

size_t CLiveVideoFramesCollection::GetFrameCount()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_frames.size();
}

CLiveVideoFrame* CLiveVideoFramesCollection::FindFrame(int iKey)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const auto it = m_frames.find(iKey);
    // No reference is added for the caller, so the pointer holds only as long as the map or
    // another reference keeps the frame.
    return it != m_frames.end() ? it->second : nullptr;
}
