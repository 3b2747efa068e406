// The playback thread "visual audio playback": it owns its player and takes
// the window's requests as thread messages, waking at least every half
// buffer to keep one to two buffers queued.
#include <algorithm>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "console/live/IPlaybackEventsHandler.h"
#include "console/live/VisualAudioFilePlayerWindow.h"
#include "console/live/audio/AudioPlayer.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/text/ThreadSleep.h"
#include "core/text/WaveHeader.h"
#include "platform/Thread.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"

namespace visual_audio_playback {

// The file's PCM and where the player stands in it.
struct SPlaybackFile {
    CFileAccess file;
    int iChannels = 0;
    int iBytesPerSample = 0;
    uint32_t sampleRate = 0;
    int64_t dataSize = 0;
    int64_t bytesRead = 0;  // of the data, from its start
    // PlayOnce sizes this to the player's own buffer, so one Feed adds at most one buffer to the
    // queue.
    std::vector<uint8_t> buffer;

    // Reads up to a buffer at the position and gives it to the player; the
    // bytes read (0 at the end of the data).
    int Feed(CAudioPlayer& player)
    {
        const int64_t left = dataSize - bytesRead;
        // The last piece is cut to what is left of the data: with 10000 bytes of data, 8192
        // already read and a buffer of 4096, it asks for 1808. At the end it asks for 0 and the
        // file is not touched.
        const int iWanted = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), std::max<int64_t>(left, 0)));
        const int iRead = iWanted > 0 ? file.Read(buffer.data(), iWanted) : 0;
        // A failed read counts as the end of the data, so PlayOnce plays out what is queued and
        // finishes.
        if (iRead <= 0)
            return 0;
        // The ring has room for what it is fed below two buffers queued.
        int iGiven = 0;
        // The player may take only part of a piece, so the rest is offered again. The try count
        // bounds the wait on a player that takes nothing to about a thousand short sleeps.
        for (int iTry = 0; iGiven < iRead && iTry < 1000; ++iTry) {
            const int iTaken = player.Write(buffer.data() + iGiven, iRead - iGiven);
            iGiven += std::max(iTaken, 0);
            if (iTaken <= 0)
                SleepMilliseconds(1);
        }
        // This counts what was read, not what was heard; PlayOnce subtracts the queued bytes to
        // get the audible position.
        bytesRead += iRead;
        return iRead;
    }
    bool SeekData(int64_t position)
    {
        // The position counts from the first byte of PCM, so the header is added here. bytesRead
        // moves only when the file did, which keeps the two in step.
        if (!file.Seek(static_cast<int64_t>(WAVE_HEADER_SIZE) + position))
            return false;
        bytesRead = position;
        return true;
    }
};

}  // namespace visual_audio_playback

using namespace visual_audio_playback;

void CVisualAudioFilePlayerWindow::PlaybackThread(uintptr_t)
{
    // The queue has to exist before the thread's ID is published below, because posting to a
    // thread without one fails.
    UiCreateThreadMessageQueue();
    for (;;) {
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            // What an earlier run left behind is not for this one.
            MSG msg;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            }
            // The request is checked and the running flag cleared under one hold of the mutex, so
            // a request made under it cannot slip in between the two.
            if (!m_bPlaybackRequest || m_bShuttingDown) {
                m_bPlaybackRunning = false;
                m_dwPlaybackThreadID = 0;
                break;
            }
            m_bPlaybackRequest = false;
            // From here on SeekLocked can post to this thread. Publishing the ID only after the
            // queue was emptied keeps new requests from being thrown away with the old ones.
            m_dwPlaybackThreadID = PlatformGetCurrentThreadId();
        }
        PlayOnce();
    }
    UiDestroyThreadMessageQueue();
}

// Plays the WAV file once, from the current position to its end, a stop, a failure or a seek while
// paused. It runs without the mutex except for short sections, and it reports its end to the
// window even when nothing could be opened.
void CVisualAudioFilePlayerWindow::PlayOnce()
{
    CTraceScope scope("VAFPW::VPT");
    std::wstring wavePath;
    int64_t startFrame = 0;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        wavePath = m_wavePath;
        // A frame number. SeekLocked sets it while stopped, and a seek during a pause leaves it
        // behind for the next run.
        startFrame = m_currentPosition;
    }
    bool bReachedEnd = false;
    int iReportJob = -1;  // -1: the job current at the end
    CStickyPtr<CAudioPlayer> pPlayer;
    SPlaybackFile input;
    // Without an owner there is no device, bReady stays false and the run goes straight to its end
    // report.
    const int iDevice = m_pOwner != nullptr ? m_pOwner->GetAudioOutputDevice() : -1;
    uint8_t header[WAVE_HEADER_SIZE];
    uint32_t dataSize = 0;
    // The order matters: each test relies on the one before it, and the format fields of input are
    // used only when all have passed.
    bool bReady = iDevice >= 0 && input.file.Open(wavePath, FILE_ACCESS_READ, true) &&
                  input.file.Read(header, static_cast<int>(sizeof(header))) == static_cast<int>(sizeof(header)) &&
                  ParseWaveHeader(header, &input.iChannels, &input.iBytesPerSample, &input.sampleRate, &dataSize) &&
                  dataSize != 0;
    if (bReady) {
        input.dataSize = dataSize;
        pPlayer.Assign(new AutoDeleteThreadObjectImpl<CAudioPlayer>());
        bReady = pPlayer->Open(static_cast<UINT>(iDevice), input.iChannels, input.iBytesPerSample,
                               static_cast<int>(input.sampleRate));
    }
    if (bReady) {
        const int B = pPlayer->GetBufferSize();
        const int M = pPlayer->GetBufferMilliseconds();
        // Kept at 1 or more because positions are divided by it.
        const int iBytesPerFrame = std::max(input.iChannels * input.iBytesPerSample, 1);
        input.buffer.resize(static_cast<size_t>(std::max(B, 1)));
        // For example, frame 8000 at 2 bytes per frame starts at byte 16000. For byte 0 no seek is
        // needed, as the file already stands right behind the header; a start outside the data
        // plays from the beginning.
        const int64_t startByte = startFrame * iBytesPerFrame;
        if (startByte > 0 && startByte < input.dataSize)
            input.SeekData(startByte);
        input.Feed(*pPlayer.Get());
        PostToWindow(kPlayingMessage, 0);
        bool bRunning = true;
        bool bMoreData = true;
        while (bRunning) {
            int iPlayState = kPlayNone;
            {
                // The state is read afresh each round, and the mutex is released before the player
                // is fed, so the window thread is not held up by file reads.
                CMutualExclusionLock lock(m_mutex, kInfiniteWait);
                iPlayState = m_iPlayState;
                if (m_bShuttingDown)
                    break;
            }
            if (iPlayState == kPlayPlaying) {
                int Q = pPlayer->GetQueuedBytes();
                // After the data has run out bMoreData stays false, so the file is not read again
                // until a seek sets it.
                while (bMoreData && Q < 2 * B) {
                    if (input.Feed(*pPlayer.Get()) == 0) {
                        bMoreData = false;
                        break;
                    }
                    SleepMilliseconds(1);
                    Q = pPlayer->GetQueuedBytes();
                }
                // Reading everything is not the end: the run goes on until the queue is empty,
                // otherwise the last buffers would be cut off.
                if (!bMoreData && Q < 1) {
                    bReachedEnd = true;
                    break;
                }
                // What is heard lags behind what was read by the queued bytes: 32000 read, 8000
                // queued and 2 bytes per frame give frame 12000.
                const int64_t position = std::max<int64_t>(input.bytesRead - Q, 0) / iBytesPerFrame;
                CMutualExclusionLock lock(m_mutex, kInfiniteWait);
                m_currentPosition = position;
                const int64_t second = input.sampleRate > 0 ? position / input.sampleRate : 0;
                // The status is refreshed when the whole second changes, not on every round.
                if (second != m_currentSecond) {
                    m_currentSecond = second;
                    PostToWindow(kStatusMessage, 0);
                }
                // Both are 0 until a build has computed the layout, and the division below needs
                // the first.
                if (m_samplesPerColumn > 0 && m_iColumns > 0) {
                    const int64_t column = (position - m_viewOffset) / m_samplesPerColumn;
                    // The position is compared with the offset directly because integer division
                    // rounds towards zero: 10 frames before the view at 100 frames per column
                    // would give column 0, not -1.
                    if (position < m_viewOffset || column >= m_iColumns) {
                        // The view follows the playback.
                        m_viewOffset = std::clamp<int64_t>(position, 0, std::max<int64_t>(m_totalFrames - m_visibleFrames, 0));
                        PostToWindow(kScrollPositionMessage,
                                     audio_wave_view::ThumbOfOffset(m_viewOffset, m_totalFrames, m_visibleFrames));
                        // The new job number makes a build for the old offset stale. The cursor
                        // column is left alone here, since BuildAmplitudes computes it again from
                        // position and offset.
                        ++m_iJob;
                        RequestBuildLocked(m_iJob);
                    } else if (column != m_iCursorColumn) {
                        // The old and the new column are both repainted, one to remove the cursor
                        // and one to show it.
                        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
                        m_iCursorColumn = static_cast<int>(column);
                        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
                    }
                }
            }
            // Waits for a message or half a buffer's time, whichever comes first. A timeout just
            // leads to the next refill, and the lower bound of 1 ms keeps the loop from spinning.
            MsgWaitForMultipleObjects(0, nullptr, false, static_cast<DWORD>(std::max(M / 2, 1)), QS_ALLINPUT);
            MSG msg;
            if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                continue;
            int64_t seekByte = -1;
            {
                CMutualExclusionLock lock(m_mutex, kInfiniteWait);
                switch (msg.message) {
                case WM_QUIT:
                case kStopThreadMessage:
                    ReturnToStartLocked();
                    // A stop may name the job it ends; that number is then reported instead of the
                    // one current at the end.
                    if (msg.message == kStopThreadMessage && msg.lParam != 0)
                        iReportJob = static_cast<int>(msg.lParam);
                    bRunning = false;
                    break;
                case kSeekThreadMessage: {
                    const int iColumn = static_cast<int>(msg.lParam);
                    // A seek during a pause ends the run but keeps the chosen position, so the
                    // next run starts there. Column 10 at 80 frames per column with the view at
                    // frame 1600 gives frame 2400.
                    if (m_iPlayState == kPlayPaused) {
                        bRunning = false;
                        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
                        m_iCursorColumn = iColumn;
                        m_currentPosition = iColumn * m_samplesPerColumn + m_viewOffset;
                        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
                        break;
                    }
                    // The same place in bytes: with 2 bytes per frame, 1600 * 2 + 10 * 160 = 4800.
                    // A column outside the data leaves seekByte at -1 and playback goes on
                    // undisturbed.
                    const int64_t bytePosition = m_viewOffset * iBytesPerFrame + iColumn * m_bytesPerColumn;
                    if (bytePosition >= 0 && bytePosition < input.dataSize)
                        seekByte = bytePosition;
                    break;
                }
                case kPauseThreadMessage:
                    // A pause counts only while playing and a resume only while paused, so
                    // repeated requests change nothing.
                    if (m_iPlayState == kPlayPlaying) {
                        pPlayer->Pause();
                        m_iPlayState = kPlayPaused;
                        PostToWindow(kPausedMessage, 0);
                    }
                    break;
                case kResumeThreadMessage:
                    if (m_iPlayState == kPlayPaused) {
                        pPlayer->Resume();
                        m_iPlayState = kPlayPlaying;
                        PostToWindow(kPlayingMessage, 0);
                    }
                    break;
                default:
                    break;
                }
            }
            // The seek is carried out here and not in the switch, so the mutex is not held while
            // the device is closed, waited for and reopened.
            if (seekByte >= 0) {
                // A fresh device: what was queued before the seek is dropped.
                pPlayer->Close();
                SleepMilliseconds(100);
                if (!pPlayer->Open(static_cast<UINT>(iDevice), input.iChannels, input.iBytesPerSample,
                                   static_cast<int>(input.sampleRate))) {
                    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
                    ReturnToStartLocked();
                    bRunning = false;
                } else {
                    input.SeekData(seekByte);
                    // The data may already have been read to its end before a seek back; without
                    // this the run would finish as soon as the first new buffer was played.
                    bMoreData = true;
                    input.Feed(*pPlayer.Get());
                }
            }
        }
        // A stop and a failed reopening have already reset the view themselves, and a seek while
        // paused must keep its position, so only the natural end is handled here.
        if (bReachedEnd) {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            ReturnToStartLocked();
        }
    }
    if (pPlayer) {
        pPlayer->EndOfStream();
        pPlayer.ReleaseHeld();
    }
    // The job that ended is taken before the owner hears of the end: the
    // owner may load the next recording at once, and its job must not be
    // reported as ended.
    if (iReportJob == -1) {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iReportJob = m_iJob;
    }
    // Told before Play can start the next run.
    if (bReachedEnd && m_pEvents != nullptr)
        m_pEvents->HandlePlaybackEnd();
    // Clearing the ID and posting the end happen under one hold of the mutex: a click from now on
    // no longer posts to a run that is over.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_dwPlaybackThreadID = 0;
    PostToWindow(kPlaybackEndedMessage, iReportJob);
}

void CVisualAudioFilePlayerWindow::ReturnToStartLocked()
{
    const bool bScrolled = m_viewOffset != 0;
    m_viewOffset = 0;
    // Sent even when the view did not move, so the scroll bar is back at 0 in every case.
    PostToWindow(kScrollPositionMessage, 0);
    // Column 0 is repainted as well because the cursor is about to stand there.
    if (m_iCursorColumn != 0) {
        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
        PostToWindow(kRepaintColumnMessage, 0);
    }
    m_iCursorColumn = 0;
    m_currentPosition = 0;
    if (m_currentSecond != 0) {
        m_currentSecond = 0;
        PostToWindow(kStatusMessage, 0);
    }
    // The amplitudes shown belong to the old offset, so a new array is needed only if the view
    // really moved. Before the file is ready there is nothing to rebuild.
    if (bScrolled && IsReadyLocked())
        RequestBuildLocked(m_iJob);
}
