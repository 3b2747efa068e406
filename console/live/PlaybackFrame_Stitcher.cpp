// The packet stitcher, the shown position and the frame's player.
#include <cmath>

#include "console/common/IUserMonitor.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/PlaybackFrame.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace playback_frame_stitcher {

constexpr int kWarningLevel = 2;

// A logger set to level 2 or below takes warnings and a missing one takes none; callers ask first,
// so that no message is built for nothing.
bool WarningsLogged(IXMLLogger* pLogger)
{
    return pLogger != nullptr && pLogger->GetLogLevel() <= kWarningLevel;
}

// Truncates toward zero; what is not a number, or lies beyond the int
// range, never reaches the conversion.
int64_t TruncToInt64(double dValue)
{
    if (!std::isfinite(dValue))
        return 0;
    const double dTruncated = std::trunc(dValue);
    // 9.2e18 lies a little below 2^63 (about 9.223e18), so what passes both checks fits the cast,
    // which is undefined beyond the range. 1e19 gives INT64_MAX, -2.7 gives -2.
    if (dTruncated >= 9.2e18)
        return INT64_MAX;
    if (dTruncated <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(dTruncated);
}

}  // namespace playback_frame_stitcher

// Checks the packet against a snapshot of the stitcher, feeds it to the assembly buffer under the
// player lock, then records it under m_mutex. The snapshot can be out of date once the packet has
// been fed, so the command index is compared again before the packet is recorded.
bool CPlaybackFrame::HandlePlaybackPacket(const SPlaybackPacket& packet)
{
    CTraceScope trace("PF::HPP");
    using namespace playback_frame_stitcher;
    const SMediaPacket& media = packet.media;
    const auto iPacketCommand = static_cast<int32_t>(packet.dwPlaybackValue2);
    int32_t iCommandIndex;
    int32_t iState;
    bool bInOrder;
    bool bNeedsNewPlayer;
    uint32_t dwExpected;
    uint32_t dwLastPosition;
    uint32_t dwLastFlags;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        iCommandIndex = m_stitcher.iCommandIndex;
        iState = m_stitcher.iState;
        dwExpected = m_stitcher.dwExpectedSerial;
        bInOrder = media.dwPacketIndex == dwExpected;
        bNeedsNewPlayer = m_stitcher.bNeedsNewPlayer;
        dwLastPosition = m_stitcher.dwLastPosition;
        dwLastFlags = m_stitcher.dwLastFlags;
    }
    // A packet that answers an earlier request, for instance from before a seek, must not reach
    // the player or move the expected serial.
    if (iPacketCommand != iCommandIndex) {
        if (WarningsLogged(m_pLogger)) {
            CXMLLogMessage message(L"Playback ignoring packet");
            message.AddIntParameter(L"Serial index", static_cast<int>(media.dwPacketIndex));
            message.Log(m_pLogger, kWarningLevel);
        }
        return false;
    }
    if (iState != StatePlaying && iState != StateCatchingUp)
        return false;

    if (!bInOrder) {
        // When the last packet completed its frame the next frame is wanted, otherwise the same
        // frame again: with last position 41 that is frame 42 or frame 41.
        const uint32_t dwNeedsNewFrame = (dwLastFlags & MEDIA_FLAG_LAST_FRAGMENT) != 0 ? 1 : 0;
        const uint32_t dwNextFrame = dwLastPosition + dwNeedsNewFrame;
        if (WarningsLogged(m_pLogger)) {
            CXMLLogMessage message(L"Playback jump");
            message.AddIntParameter(L"Expected serial index", static_cast<int>(dwExpected));
            message.AddIntParameter(L"Current serial index", static_cast<int>(media.dwPacketIndex));
            message.AddBoolParameter(L"Needs new frame", dwNeedsNewFrame != 0);
            message.AddIntParameter(L"Next frame index", static_cast<int>(dwNextFrame));
            message.Log(m_pLogger, kWarningLevel);
        }
        PostToWindow(kJumpMessage, 0, static_cast<LPARAM>(dwNextFrame));
        return false;
    }

    bool bRejected = false;
    double dFree = 1;
    {
        CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
        if (bNeedsNewPlayer || m_pAssembly == nullptr || !m_bSinkAttached) {
            // On failure the expected serial stays as it was, so this packet counts as not
            // received and the one after it shows up as a gap.
            if (!RestartPlayer())
                return false;
            CMutualExclusionLock stateLock(m_mutex, kInfiniteWait);
            m_stitcher.bNeedsNewPlayer = false;
        }
        // A rejected fragment is only logged: the serial still moves on below, so it is not asked
        // for again.
        bRejected = !m_pAssembly->AddFragment(media);
        dFree = FreeBufferFractionLocked();
    }
    if (bRejected && WarningsLogged(m_pLogger)) {
        CXMLLogMessage message(L"Playback stitcher packet rejection");
        message.AddIntParameter(L"Current serial index", static_cast<int>(media.dwPacketIndex));
        message.AddIntParameter(L"Flags", static_cast<int>(media.dwFlags));
        message.Log(m_pLogger, kWarningLevel);
    }

    const bool bEndOfFile = media.iMediaType == MediaTypeEndOfStream;
    bool bCatchUp = false;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // With 262144 bytes free in the 1 MiB stream buffer the share is 0.25, under 0.3, and the
        // source is told to pause. Only StatePlaying makes the switch, so packets still on their
        // way find StateCatchingUp and are stitched without a second pause command.
        if (m_stitcher.iState == StatePlaying && dFree < kCatchUpBelow) {
            m_stitcher.iState = StateCatchingUp;
            bCatchUp = true;
        }
        // A seek meanwhile started another run: this packet belongs to none.
        if (m_stitcher.iCommandIndex == iCommandIndex) {
            m_stitcher.dwLastPosition = packet.dwPlaybackValue1;
            m_stitcher.dwExpectedSerial = media.dwPacketIndex + 1;
            m_stitcher.dwLastFlags = media.dwFlags;
            m_stitcher.dwTotalBytes = static_cast<uint32_t>(packet.qwPlaybackValue3);
            m_stitcher.dwTotalUnits = packet.dwPlaybackValue4;
            m_stitcher.bPacketReceived = true;
            // Lets UpdateProgress ask for another file once this one has ended too.
            m_stitcher.bNextFileRequested = false;
            m_stitcher.bEndOfFile = bEndOfFile;
        }
    }
    if (bCatchUp) {
        PostToWindow(kStatusTextMessage);
        SendSimpleCommand(CaptureDeviceCommandPausePlayback);
    }
    return bEndOfFile;
}

// Estimates the position being played rather than the one last received: what is still buffered is
// converted to units and taken off the last position. It also notices that an ended file has been
// played out and asks for the next one.
void CPlaybackFrame::UpdateProgress()
{
    using namespace playback_frame_stitcher;
    // Read before m_mutex is taken: HandlePlaybackPacket takes m_mutex while it holds the player
    // lock, so nesting them the other way round here could deadlock.
    const int iBuffered = GetBufferedBytes();
    bool bRequestNextFile = false;
    double dPosition;
    uint32_t dwTotalUnits;
    int32_t iNumberOfSeconds;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        dPosition = m_stitcher.dwLastPosition;
        dwTotalUnits = m_stitcher.dwTotalUnits;
        iNumberOfSeconds = m_iNumberOfSeconds;
        if (m_stitcher.bEndOfFile && iBuffered == 0) {
            // bEndOfFile stays set until the next packet is accepted, so this flag keeps later
            // timer ticks from asking again. The first packet of the next file must carry serial
            // 0.
            if (!m_stitcher.bNextFileRequested) {
                m_stitcher.bPacketReceived = false;
                m_stitcher.dwExpectedSerial = 0;
                m_stitcher.bNextFileRequested = true;
                m_startingTime.clear();
                bRequestNextFile = true;
            }
        } else if (iBuffered > 0 && static_cast<uint32_t>(iBuffered) <= m_stitcher.dwTotalBytes) {
            // With 1000 units in 1000000 bytes, 50000 buffered bytes hold 50 units, so last
            // position 400 becomes 400 + 1 - 50 = 351. The condition above also rules out a total
            // of 0 bytes, hence a division by zero.
            const double dHeld = std::trunc(static_cast<double>(dwTotalUnits) * iBuffered / m_stitcher.dwTotalBytes);
            dPosition = dPosition + 1 - dHeld;
            if (dPosition < 0)
                dPosition = 0;
        }
    }
    if (bRequestNextFile) {
        // Go to time works from the starting time, which was just cleared. The flag makes the
        // command stay off if OnCreate sets the menu up afterwards.
        m_bGoToTimeDisabledForGood = true;
        m_updateUI.UIEnable(kGoToTimeCommand, false);
        m_updateUI.UIUpdateMenuBar();
        SendSimpleCommand(CaptureDeviceCommandPlaybackNextMediaFile);
    }
    // No units yet (before the first packet, or a size that is a multiple
    // of 4 GiB): the start.
    const double dFraction = dwTotalUnits > 0 ? dPosition / dwTotalUnits : 0.0;
    m_timeLine.SetPosition(dFraction);
    // Position 351 of 1000 units in a recording of 600 seconds is 210.6, shown as 210 seconds
    // after the start.
    ShowTime(static_cast<int32_t>(TruncToInt64(iNumberOfSeconds * dFraction)));
}

double CPlaybackFrame::GetFreeBufferFraction()
{
    CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
    return FreeBufferFractionLocked();
}

// The caller holds the player lock. The stream buffer answers when there is one; a player fed
// directly has none and reports its own share. Without either the result is 0, the same as a full
// buffer.
double CPlaybackFrame::FreeBufferFractionLocked()
{
    if (m_pStreamBuffer != nullptr) {
        const int iFree = m_pStreamBuffer->GetFreeSize();
        const int iSize = iFree + m_pStreamBuffer->GetUsedSize();
        return iSize > 0 ? static_cast<double>(iFree) / iSize : 0.0;
    }
    if (m_pPlayer != nullptr)
        return m_pPlayer->GetBufferFreeShare();
    return 0;
}

int CPlaybackFrame::GetBufferedBytes()
{
    CMutualExclusionLock lock(m_playerMutex, kInfiniteWait);
    if (m_pStreamBuffer != nullptr)
        return m_pStreamBuffer->GetUsedSize();
    if (m_pPlayer != nullptr)
        return m_pPlayer->GetQueuedBytes();
    return 0;
}

// The player (the player lock held).

bool CPlaybackFrame::CreatePlayer()
{
    CTraceScope trace("PF::CP");
    // An existing player is kept and only given the settings below again; RestartPlayer releases
    // the old one first, so there a new one is made.
    if (m_pPlayer == nullptr) {
        if (m_pLibrary == nullptr)
            return false;
        IMediaStreamPlayer* pPlayer = m_pLibrary->CreatePlayer();
        if (pPlayer == nullptr)
            return false;
        pPlayer->AddRef();
        m_pPlayer = pPlayer;
        m_videoPane.SetPlayer(pPlayer);
        if (m_pMainFrame != nullptr) {
            pPlayer->SetLogger(m_pMainFrame->GetPlayerLogger());
            pPlayer->SetOptions(m_pMainFrame->GetLiveViewSettings().bKeepOriginalAspectRatio ? 4 : 0);
            pPlayer->SetAudioDeviceID(m_pMainFrame->GetAudioOutputDevice());
        }
        pPlayer->SetEventHandler(this);
        // Only the GUI thread reads the pane's size: it places the player.
        PostToWindow(kPlacePlayerMessage);
    }
    std::vector<uint8_t> header;
    double dSpeed;
    int32_t iFrameRate;
    int32_t iRotation;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        header = m_streamHeader;
        // Cast before dividing: 1 / 2 must give 0.5, not 0. The denominator starts at 1, and
        // OnSpeed stores nothing below 1.
        dSpeed = static_cast<double>(m_iSpeedNumerator) / m_iSpeedDenominator;
        iFrameRate = m_iFrameRate;
        iRotation = m_video.Rotation;
    }
    m_pPlayer->SetFrameRate(iFrameRate);
    m_pPlayer->SetPlaybackSpeed(dSpeed);
    // Read under the player lock, which LayOutChildren takes to write it.
    const RECT screen = m_splitterScreen;
    m_pPlayer->SetVisualLocation(m_hWndVideo.load(), screen.left, screen.top, screen.right, screen.bottom);
    m_pPlayer->SetStreamHeader(header.data(), static_cast<int>(header.size()));
    m_pPlayer->SetRotation(iRotation);
    return true;
}

bool CPlaybackFrame::RestartPlayer()
{
    CTraceScope trace("PF::RP");
    // The buffer ends before the player stops: stopping joins the player's thread, which could
    // otherwise still be blocked reading from the buffer.
    ReleaseAudioBuffer();
    ReleasePlayer();
    if (!CreatePlayer())
        return false;
    if (m_pAssembly == nullptr)
        m_pAssembly = std::make_unique<CFrameAssemblyBuffer>();
    std::string format;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        format = m_inputFormat;
    }
    // In mode 1 the assembly buffer hands its frames straight to the player. In mode 2 it writes
    // into a stream buffer that the player reads. Any other mode leaves m_bSinkAttached false, so
    // a later packet in order restarts the player.
    switch (m_pPlayer->GetInputMode()) {
    case 1:
        m_pAssembly->SetFrameSink(m_pPlayer);
        m_pPlayer->SetInputFormat(nullptr, format.c_str());
        break;
    case 2: {
        auto* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        pBuffer->AddRef();
        if (!pBuffer->SetBufferSize(kStreamBufferSize)) {
            pBuffer->Release();
            return false;
        }
        m_pStreamBuffer = pBuffer;
        m_pAssembly->SetWriter(pBuffer);
        m_pPlayer->SetInputFormat(pBuffer, format.c_str());
        break;
    }
    default:
        return false;
    }
    // Set before Start, so that after a failed start the next ReleaseAudioBuffer still frees the
    // buffer and detaches the sinks.
    m_bSinkAttached = true;
    return m_pPlayer->Start();
}

// The caller holds the player lock. The assembly buffer itself is kept for the next player;
// without an attached sink there is no stream buffer to free either, since RestartPlayer sets both
// together.
void CPlaybackFrame::ReleaseAudioBuffer()
{
    if (m_pAssembly == nullptr || !m_bSinkAttached)
        return;
    m_bSinkAttached = false;
    if (CSafeStreamBuffer* pBuffer = std::exchange(m_pStreamBuffer, nullptr)) {
        // A reader blocked on it returns at once.
        pBuffer->EmptyAndEnd();
        pBuffer->Release();
    }
    m_pAssembly->EndOfStream();
    m_pAssembly->DetachSinks();
}

void CPlaybackFrame::ReleasePlayer()
{
    IMediaStreamPlayer* pPlayer = std::exchange(m_pPlayer, nullptr);
    m_videoPane.SetPlayer(nullptr);
    if (pPlayer == nullptr)
        return;
    // Stop joins the player's thread: nothing calls back after it.
    pPlayer->Stop();
    pPlayer->Close();
    pPlayer->Release();
}
