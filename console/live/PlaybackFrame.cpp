/*
 * Drives one playback: it takes in the initialization message, sends the play, pause, stop and
 * seek commands, and runs two timed tasks that keep the playback alive and resume it when the
 * buffer has room. m_mutex guards the stitcher and the recording's data, m_playerMutex the player
 * and its stream buffer. Pause, Stop and the seeks raise the command index, which is stamped on
 * each command sent. The tasks reach the frame through a counted context that Close cuts off
 * before the frame deletes itself.
 */
#include "console/live/PlaybackFrame.h"

#include <cstring>

#include "console/common/IUserMonitor.h"
#include "console/live/ICanClosePlaybackFrame.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "records/xml/SharedEnumerations.h"
#include "recording/transfer/RelayTransferServices.h"

// Lets a timed task outlive the frame. The frame owns the first reference and each scheduled task
// one more, so a task that fires after Close finds bClosed set instead of a deleted frame.
struct CPlaybackFrame::STaskContext {
    std::atomic<int> iRefs{1};
    CMutualExclusion mutex;
    bool bClosed = false;  // under the mutex
    CPlaybackFrame* pFrame = nullptr;

    void AddRef() { iRefs.fetch_add(1); }
    void Release()
    {
        // fetch_sub returns the count from before the subtraction, so 1 means this was the last
        // reference.
        if (iRefs.fetch_sub(1) == 1)
            delete this;
    }
};

namespace playback_frame {

constexpr uintptr_t kAliveTaskKey = 1;
constexpr uintptr_t kBufferCheckTaskKey = 2;

}  // namespace playback_frame

CPlaybackFrame::CPlaybackFrame(ICanClosePlaybackFrame* pCollection, IUserMonitor* pMainFrame)
    : m_pCollection(pCollection),
      m_pMainFrame(pMainFrame),
      m_pTasks(new STaskContext),
      m_updateUI({{kGoToTimeCommand, UPDUI_MENUPOPUP}, {kDownloadCommand, UPDUI_MENUPOPUP}})
{
    m_pTasks->pFrame = this;
    m_timeLine.SetSeekTarget(this);
    if (m_pMainFrame != nullptr)
        m_pLogger = m_pMainFrame->GetXMLLogger();
}

CPlaybackFrame::~CPlaybackFrame()
{
    // After Close the audio buffer and the player are already gone, so both calls must cope with
    // having nothing to release.
    ReleaseAudioBuffer();
    ReleasePlayer();
    m_pAssembly.reset();
    if (IRelayTransferServices* pRelay = std::exchange(m_pRelay, nullptr))
        pRelay->Release();
    m_pTasks->Release();
}

void CPlaybackFrame::SetRelayCore(IRelayTransferServices* pRelay)
{
    // The new relay is counted before the old one is released, so setting the same relay again
    // can't drop its last reference.
    if (pRelay != nullptr)
        pRelay->AddRef();
    if (IRelayTransferServices* pOld = std::exchange(m_pRelay, pRelay))
        pOld->Release();
}

void CPlaybackFrame::SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary)
{
    int32_t iState;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iState = m_stitcher.iState;
    }
    CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
    m_pLibrary = pLibrary;
    // The next restart makes one from the new library.
    if (m_pPlayer != nullptr && iState == StateStopped) {
        // In any other state the current player stays in use, although m_pLibrary already names
        // the new library.
        ReleaseAudioBuffer();
        ReleasePlayer();
    }
}

// Initialization (network thread).

std::string CPlaybackFrame::ChooseInputFormat(const std::wstring& extension, const SAudioChannelParameters& audio,
                                              const SVideoChannelParameters& video)
{
    // The file extension wins, without its dot: ".mkv" gives "mkv". With none, or a lone dot, the
    // channels decide: a video frame rate plus an audio bitrate gives "flv", one of them alone its
    // codec's name, and neither an empty string.
    std::wstring format = extension;
    if (!format.empty() && format[0] == L'.')
        format.erase(0, 1);
    if (format.empty()) {
        const wchar_t* wszName = nullptr;
        if (video.FrameRate > 0)
            wszName = audio.Bitrate > 0 ? L"flv" : FindCodecName(video.CompressionAlgorithm);
        else if (audio.Bitrate > 0)
            wszName = FindCodecName(audio.CompressionAlgorithm);
        if (wszName != nullptr)
            format = wszName;
    }
    return MakeUTF8String(format);
}

bool CPlaybackFrame::InitializePlayback(const SMonitorMessage& message)
{
    // This can run again for a later file of the same playback: the fields are overwritten, while
    // the tasks already scheduled are kept.
    CTraceScope trace("PF::IP");
    if (message.m_eType != MonitorMessagePlaybackInitialization)
        return false;
    // The smaller length counts: a message that announces 500 bytes but carries 300 gives a header
    // of 300.
    const int32_t iHeaderLength = message.m_pAttachedData != nullptr && message.m_iDataSize > 0
                                      ? std::min(message.m_iDataSize, message.m_iAttachedDataLength)
                                      : 0;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_iDeviceID = message.m_iDeviceID;
        m_iPlaybackIndex = message.m_iIndex;
        m_audio = message.m_audioChannelParameters;
        m_video = message.m_videoChannelParameters;
        m_iStorageHostType = message.m_iStorageHostType;
        m_iStorageSource = message.m_iStorageSource;
        m_startingTime = message.m_startingTime;
        m_endingTime = message.m_endingTime;
        // The units of the wire are 32-bit: a size of a multiple of 4 GiB
        // gives 0 units until the first packet brings its own total.
        m_llRecordingSize = message.m_llSize;
        m_stitcher.dwTotalUnits = static_cast<uint32_t>(static_cast<uint64_t>(message.m_llSize));
        m_directory = message.m_directory;
        m_name = message.m_name;
        m_iNumberOfSeconds = message.m_iNumberOfSeconds;
        const bool bSameHeader =
            static_cast<size_t>(iHeaderLength) == m_streamHeader.size() &&
            (iHeaderLength == 0 || std::memcmp(m_streamHeader.data(), message.m_pAttachedData, iHeaderLength) == 0);
        // A following file with an identical stream header doesn't ask for a new player.
        if (!bSameHeader) {
            m_streamHeader.assign(message.m_pAttachedData, message.m_pAttachedData + iHeaderLength);
            m_stitcher.bNeedsNewPlayer = true;
        }
        m_inputFormat = ChooseInputFormat(message.m_mediaFileExtension, m_audio, m_video);
        // Either a full picture size or a codec is enough, so a known codec with a size of 0 by 0
        // still counts as video.
        m_bHasVideo = (m_video.Width > 0 && m_video.Height > 0) || m_video.CompressionAlgorithm != 0;
        m_iFrameRate = m_video.FrameRate;
        SDateTime start;
        SDateTime end;
        start.Clear();
        end.Clear();
        const bool bStart = ParseDateTimeText(m_startingTime, start);
        if (bStart)
            m_iStartSecond = start.GetSecondsOfDay();
        // The message's own duration has priority. Otherwise it is the distance between the two
        // times, if both parse and are in order: 10:00:00 to 10:02:30 gives 150.
        if (m_iNumberOfSeconds < 1 && bStart && ParseDateTimeText(m_endingTime, end) && start.IsEarlier(end))
            m_iNumberOfSeconds = static_cast<int32_t>(end.ToSeconds() - start.ToSeconds());
    }
    ScheduleTasks();
    // A later file of the same playback: the window shows it.
    PostToWindow(kReinitializedMessage);
    return true;
}

// Timed tasks (the relay core's scheduler thread).

void CPlaybackFrame::ScheduleTasks()
{
    // Without a relay core there is no scheduler and no alive message is sent, so SetRelayCore has
    // to come before InitializePlayback.
    IScheduler* pScheduler = m_pRelay != nullptr ? m_pRelay->GetScheduler() : nullptr;
    if (pScheduler == nullptr)
        return;
    const auto key = reinterpret_cast<uintptr_t>(m_pTasks);
    // The context's address and the task key identify the task, which keeps a repeated
    // initialization from scheduling it twice.
    if (!pScheduler->FindTask1(nullptr, &RunAliveTask, key, playback_frame::kAliveTaskKey)) {
        // The task's reference is taken before scheduling, because the task may run on the
        // scheduler's thread before Schedule returns.
        m_pTasks->AddRef();
        pScheduler->Schedule(kAlivePeriod, "send playback alive message", nullptr, &RunAliveTask, &AbortTask, key,
                             playback_frame::kAliveTaskKey);
    }
    if (!pScheduler->FindTask1(nullptr, &RunBufferCheckTask, key, playback_frame::kBufferCheckTaskKey)) {
        m_pTasks->AddRef();
        pScheduler->Schedule(kBufferCheckPeriod, "check playback buffer", nullptr, &RunBufferCheckTask, &AbortTask,
                             key, playback_frame::kBufferCheckTaskKey);
    }
}

void CPlaybackFrame::RemoveTasks()
{
    IScheduler* pScheduler = m_pRelay != nullptr ? m_pRelay->GetScheduler() : nullptr;
    if (pScheduler == nullptr)
        return;
    // These functions and keys must match those in ScheduleTasks, or the tasks won't be found.
    const auto key = reinterpret_cast<uintptr_t>(m_pTasks);
    pScheduler->RemoveTask2(nullptr, &RunAliveTask, key, playback_frame::kAliveTaskKey);
    pScheduler->RemoveTask2(nullptr, &RunBufferCheckTask, key, playback_frame::kBufferCheckTaskKey);
}

void CPlaybackFrame::RunAliveTask(IScheduler*, uintptr_t key1, uintptr_t, bool* pbReschedule)
{
    auto* pContext = reinterpret_cast<STaskContext*>(key1);
    {
        CMutualExclusionLock lock(pContext->mutex, kInfiniteWait);
        if (!pContext->bClosed) {
            pContext->pFrame->SendAliveMessage();
            *pbReschedule = true;
            // The rescheduled task keeps its reference for the next run.
            return;
        }
    }
    // This stands outside the lock's scope because it may delete the context along with its mutex.
    pContext->Release();
}

void CPlaybackFrame::RunBufferCheckTask(IScheduler*, uintptr_t key1, uintptr_t, bool* pbReschedule)
{
    auto* pContext = reinterpret_cast<STaskContext*>(key1);
    {
        CMutualExclusionLock lock(pContext->mutex, kInfiniteWait);
        if (!pContext->bClosed) {
            pContext->pFrame->CheckPlaybackBuffer();
            *pbReschedule = true;
            return;
        }
    }
    pContext->Release();
}

// Gives back the reference ScheduleTasks took, in place of the release a task does itself when it
// finds the frame closed.
void CPlaybackFrame::AbortTask(IScheduler*, uintptr_t key1, uintptr_t)
{
    reinterpret_cast<STaskContext*>(key1)->Release();
}

void CPlaybackFrame::SendAliveMessage()
{
    SendSimpleCommand(CaptureDeviceCommandPlaybackSetAlive, false);
}

void CPlaybackFrame::CheckPlaybackBuffer()
{
    // Only the catching-up state is resumed from here, so a playback the user paused or stopped
    // isn't restarted by the timer.
    int32_t iState;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iState = m_stitcher.iState;
    }
    if (iState != StateCatchingUp)
        return;
    bool bResume;
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        bResume = (m_pStreamBuffer != nullptr || m_pPlayer != nullptr) && FreeBufferFractionLocked() > kResumeAbove;
    }
    // Play takes both locks itself, so it is called after the player lock is gone. Passing false
    // keeps what is already buffered.
    if (bResume)
        Play(false);
}

// Commands.

void CPlaybackFrame::PostToWindow(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Posting, not sending, matters here: a timed task calls this while holding the context's
    // mutex, and Close may be waiting for that mutex on the GUI thread, where a sent message could
    // never be answered.
    if (const HWND hWnd = m_hWnd.load())
        PostMessage(hWnd, uMsg, wParam, lParam);
}

void CPlaybackFrame::StartNewRequest()
{
    // The index, the expected serial and the packet flag change under one lock, so no reader of
    // the stitcher sees the new index with the old serial. This has to precede
    // SendPlaybackCommand, which stamps the current index.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    ++m_stitcher.iCommandIndex;
    m_stitcher.dwExpectedSerial = 0;
    m_stitcher.bPacketReceived = false;
}

void CPlaybackFrame::SetState(int32_t iState, bool bNewCommandIndex)
{
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_stitcher.iState = iState;
        if (bNewCommandIndex)
            ++m_stitcher.iCommandIndex;
    }
    if (iState != StateClosing)
        PostToWindow(kStatusTextMessage);
}

void CPlaybackFrame::SendPlaybackCommand(SCaptureDeviceCommand& command, bool bOption)
{
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = m_iPlaybackIndex;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        command.m_iCommandIndex = m_stitcher.iCommandIndex;
    }
    command.SetMachineRole(m_iStorageHostType);
    if (m_pMainFrame != nullptr)
        m_pMainFrame->SendDeviceCommand(command, bOption ? 1 : 0);
}

void CPlaybackFrame::SendSimpleCommand(int32_t iType, bool bOption)
{
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    SendPlaybackCommand(command, bOption);
}

void CPlaybackFrame::Play(bool bResetBuffer)
{
    // The command index stays as it is, unlike in Pause, Stop and the seeks, so playback goes on
    // under the current request.
    CTraceScope trace("PF::Play");
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_stitcher.iState = StatePlaying;
    }
    PostToWindow(kStatusTextMessage);
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        if (m_pStreamBuffer != nullptr)
            m_pStreamBuffer->Unfreeze();
        if (m_pPlayer != nullptr)
            m_pPlayer->Resume();
    }
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandStartPlayback;
    command.m_bResetBuffer = bResetBuffer;
    SendPlaybackCommand(command, true);
}

void CPlaybackFrame::Pause()
{
    CTraceScope trace("PF::Pause");
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        if (m_pStreamBuffer != nullptr)
            m_pStreamBuffer->Freeze();
        if (m_pPlayer != nullptr)
            m_pPlayer->Pause();
    }
    // The index is raised before the command is sent, so the pause command carries the new one.
    // The buffered data is only frozen, where Stop discards it.
    SetState(StateStopped, true);
    SendSimpleCommand(CaptureDeviceCommandPausePlayback);
}

void CPlaybackFrame::Stop()
{
    CTraceScope trace("PF::Stop");
    {
        // SetState doesn't touch the last position, so Stop changes all three fields itself under
        // one lock.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_stitcher.iState = StateStopped;
        ++m_stitcher.iCommandIndex;
        m_stitcher.dwLastPosition = 0;
    }
    PostToWindow(kStatusTextMessage);
    ResetBuffers();
    SendSimpleCommand(CaptureDeviceCommandStopPlayback);
}

void CPlaybackFrame::ResetBuffers()
{
    CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
    if (m_pStreamBuffer != nullptr)
        m_pStreamBuffer->Reset();
    if (m_pPlayer != nullptr)
        m_pPlayer->ResetBuffer();
}

void CPlaybackFrame::Seek(int32_t iPosition, bool bOption, bool bResetBuffer)
{
    CTraceScope trace("PF::Seek");
    StartNewRequest();
    if (bResetBuffer)
        ResetBuffers();
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPlaybackPosition;
    command.m_llPosition = iPosition;
    command.m_bResetBuffer = bResetBuffer;
    SendPlaybackCommand(command, bOption);
}

void CPlaybackFrame::Seek(double dFraction)
{
    uint32_t dwTotal;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        dwTotal = m_stitcher.dwTotalUnits;
    }
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(dFraction >= 0))
        dFraction = 0;
    if (dFraction > 1)
        dFraction = 1;
    // With 1000 units, a fraction of 0.25 seeks to 250. The step through 64 bits keeps the
    // conversion from double defined for products beyond the int32 range.
    Seek(static_cast<int32_t>(static_cast<int64_t>(dwTotal * dFraction)), true, true);
}

void CPlaybackFrame::OnJump(int32_t iPosition)
{
    // Equals Seek with both flags false: a new request starts, but the local buffers are left
    // alone.
    StartNewRequest();
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPlaybackPosition;
    command.m_llPosition = iPosition;
    command.m_bResetBuffer = false;
    SendPlaybackCommand(command, false);
}

void CPlaybackFrame::HandleVideoImageSize(int iWidth, int iHeight)
{
    // The size is stored before the message is posted, so it is in place when the window handles
    // it.
    m_iPictureWidth = iWidth;
    m_iPictureHeight = iHeight;
    PostToWindow(kVideoSizeMessage);
}

// Closing (GUI thread, the collection's lock held).

void CPlaybackFrame::Close()
{
    // The order matters: the close command goes out first, then the tasks are cut off, and only
    // then do the player and the windows go. DestroyWindow works only on the thread that created
    // the window.
    CTraceScope trace("PF::Close");
    SendSimpleCommand(CaptureDeviceCommandClosePlayback);
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_stitcher.iState = StateStopped;
    }
    PostToWindow(kStatusTextMessage);
    // A task running now finishes first; none touches the frame after.
    {
        // Don't hold m_mutex or m_playerMutex here: a running task owns this mutex while it waits
        // for those, and the two threads would block each other.
        CMutualExclusionLock lock(m_pTasks->mutex, kInfiniteWait);
        m_pTasks->bClosed = true;
        m_pTasks->pFrame = nullptr;
    }
    // A task that still fires after this sees bClosed, releases its reference and isn't
    // rescheduled.
    RemoveTasks();
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        ReleaseAudioBuffer();
        ReleasePlayer();
    }
    ReleaseLocationsViewer();
    m_videoPane.Destroy();
    m_locationPane.Destroy();
    if (const HWND hWnd = m_hWnd.load()) {
        KillTimer(hWnd, kProgressTimer);
        DestroyWindow(hWnd);
    }
    // The frame must have been made with new, and the caller may not use its pointer afterwards.
    delete this;
}

// Readers.

CPlaybackFrame::SStitcher CPlaybackFrame::GetStitcher()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The copy is made under the lock, so its fields belong together, but it may be out of date
    // once returned.
    return m_stitcher;
}

int64_t CPlaybackFrame::GetRecordingSize()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_llRecordingSize;
}

int32_t CPlaybackFrame::GetNumberOfSeconds()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iNumberOfSeconds;
}

std::string CPlaybackFrame::GetInputFormat()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Returned by value because InitializePlayback can replace the string from the network thread.
    return m_inputFormat;
}

bool CPlaybackFrame::HasVideo()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_bHasVideo;
}
