// What the viewer slots container asks of a viewer besides starting and
// feeding it: its source and state for the slot's title, its picture for the
// automatic snapshots, and its place when slots are swapped.
#include <cstdio>

#include "console/common/IUserMonitor.h"
#include "console/live/RealTimeStreamViewer.h"
#include "console/live/AngleViewer.h"
#include "console/live/C2DGraphViewer.h"
#include "console/live/VisualPlayerWindow.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/xml/LanguageTexts.h"
#include "platform/SystemTime.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/MessagingProtocolManagement.h"

void CRealTimeStreamViewer::Start2DGraph(int32_t iDeviceID, int32_t iStream)
{
    CTraceScope trace("RTSV::S2DG");
    StartNumericStream(KindGraph, iDeviceID, iStream);
}

// Shared start of the angle and graph kinds. The diagnostic descriptor must be copied in
// beforehand, because its availability flag decides between Ready and Disconnected.
void CRealTimeStreamViewer::StartNumericStream(int iKind, int32_t iDeviceID, int32_t iStream)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    StopVideoStream();
    // The numeric window takes the picture's place.
    if (m_pPictureWindow != nullptr)
        m_pPictureWindow->Destroy();
    // Takes the kind as an argument because m_iKind is still the old one here. The new kind is
    // stored after the device and stream, as the data packets' path reads it without the lock.
    PlaceNumericWindow(iKind);
    m_iDeviceID = iDeviceID;
    m_iChannel = iStream;
    m_iKind = iKind;
    m_iKeepValue = 1;
    m_iState = m_diagnosticDescriptor.bAvailable ? StateReady : StateDisconnected;
}

void CRealTimeStreamViewer::HandleCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Statuses of other devices, and of a channel that is not streaming, leave the last known
    // rates in place.
    if (status.DeviceID != m_iDeviceID || m_pPlayer == nullptr || m_iKind != KindVideo ||
        !status.IsVideoChannelStreaming(m_iChannel))
        return;
    // Destination 0: the live stream's encoder.
    m_descriptor.iFrameRate = status.GetVideoChannelFrameRate(m_iChannel, 0);
    m_descriptor.iBitRate = status.GetVideoChannelBitrate(m_iChannel, 0);
    m_pPlayer->SetFrameRate(static_cast<double>(m_descriptor.iFrameRate));
    // Bits to bytes: a bit rate of 2000000 gives 250000.
    m_iBytesPerSecond = m_descriptor.iBitRate >> 3;
}

// The windows keep their own copy of the index, so it is passed on to those that exist. The
// still-image button is not touched: its control id is the base plus the slot index, 4003 for slot
// 3, so a move needs DestroyButton before and RecreateButton after this call.
void CRealTimeStreamViewer::SetSlotIndex(int iSlotIndex)
{
    m_iSlotIndex = iSlotIndex;
    if (m_pPictureWindow != nullptr)
        m_pPictureWindow->SetSlotIndex(iSlotIndex);
    if (m_pAngleWindow != nullptr)
        m_pAngleWindow->SetSlotIndex(iSlotIndex);
    if (m_pGraphWindow != nullptr)
        m_pGraphWindow->SetSlotIndex(iSlotIndex);
}

bool CRealTimeStreamViewer::SaveCurrentFrame(const std::wstring& path)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The lock is held for the whole save; without a player the result is false.
    return m_pPlayer != nullptr && m_pPlayer->SaveCurrentFrame(path.c_str());
}

bool CRealTimeStreamViewer::GetVideoDelay(uint64_t& qwMicroseconds, const LatencyCalculation& calculate)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_iKind != KindVideo || m_iState != StatePlaying || m_pPlayer == nullptr || m_pMainFrame == nullptr)
        return false;
    // A given calculation replaces the relay core, which is then not asked for. Either one runs
    // with the viewer's lock held.
    CMessagingProtocolManagement* pRelay = calculate ? nullptr : m_pMainFrame->GetProtocolManagement();
    if (!calculate && pRelay == nullptr)
        return false;
    // Zero or less is treated as no media time yet; past this check the cast to unsigned keeps the
    // value.
    const int64_t llMediaTime = m_pPlayer->GetCurrentTimestamp();
    if (llMediaTime <= 0)
        return false;
    // Device timestamps count microseconds of the system's file time.
    const uint64_t qwNow = PlatformGetSystemFileTime() / 10;
    const auto qwMediaTime = static_cast<uint64_t>(llMediaTime);
    return calculate ? calculate(m_iDeviceID, qwMediaTime, qwNow, qwMicroseconds)
                     : pRelay->CalculateLatency(m_iDeviceID, qwMediaTime, qwNow, qwMicroseconds);
}

bool CRealTimeStreamViewer::GetVideoSize(int& iWidth, int& iHeight)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // True means that a player exists; the size itself starts as 0 by 0, so callers must be ready
    // for zeros.
    if (m_pPlayer == nullptr)
        return false;
    iWidth = m_iPictureWidth.load();
    iHeight = m_iPictureHeight.load();
    return true;
}

std::wstring CRealTimeStreamViewer::GetStateText()
{
    struct SStateName {
        const wchar_t* wszText;
        const wchar_t* wszKey;
    };
    // Indexed by EState, so the order must follow the enum. A null key marks a state whose text is
    // not translated.
    static const SStateName kNames[] = {
        {L"Disabled", nullptr},
        {L"Ready", L"READY"},
        {L"Playing", L"PLAYING"},
        {L"Location", L"LOCATION"},
        {L"Unknown Location", L"UNKNOWN_LOCATION"},
        {L"Disconnected", L"DISCONNECTED"},
        {L"Undefined", nullptr},
    };
    // Loaded once, so the range check and the index use the same value even if another thread
    // changes the state. A value such as 9 falls back to the Undefined entry.
    const int iState = m_iState.load();
    const SStateName& name = kNames[iState >= 0 && iState <= StateUndefined ? iState : StateUndefined];
    std::wstring text = name.wszText;
    CLanguageTexts* pTexts = m_pMainFrame != nullptr ? m_pMainFrame->GetLanguageTexts() : nullptr;
    if (name.wszKey != nullptr && pTexts != nullptr) {
        // Translation works on a copy, so the English text stays unless the current language has
        // its own.
        std::wstring translated = text;
        if (pTexts->Translate(name.wszKey, translated) == CLanguageTexts::TRANSLATE_CURRENT_LANGUAGE)
            text = translated;
    }
    return text;
}

void CRealTimeStreamViewer::GetSource(int& iKind, int32_t& iDeviceID, int32_t& iChannel) const
{
    iKind = m_iKind.load();
    iDeviceID = m_iDeviceID.load();
    iChannel = m_iChannel.load();
}

// The channel is the stream number for the angle and graph kinds and 0 for a map. The state is not
// compared, so a suspended viewer, which keeps its source, still matches.
bool CRealTimeStreamViewer::HasSource(int iKind, int32_t iDeviceID, int32_t iChannel) const
{
    return m_iKind == iKind && m_iDeviceID == iDeviceID && m_iChannel == iChannel;
}

bool CRealTimeStreamViewer::IsPictureWindow(HWND hWnd) const
{
    // Without the null test, a null handle would match a viewer that has no picture window yet.
    return hWnd != nullptr && hWnd == GetPictureWindow();
}

void CRealTimeStreamViewer::RepaintButton()
{
    if (m_hButton != nullptr)
        InvalidateRect(m_hButton, nullptr, false);
}

void CRealTimeStreamViewer::DestroyButton()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    DestroyStillImageButton();
}

void CRealTimeStreamViewer::RecreateButton()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The other kinds have no still-image button, so a swap may call this for whatever viewer is
    // in the slot.
    if (m_iKind == KindVideo)
        PlaceStillImageButton();
}
