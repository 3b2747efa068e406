/*
 * Builds and tears down the capture chain, in which sound passes from the receiver through a
 * stream buffer and the encoder to the protocol target. The setters only store values, which Open
 * reads when it puts the chain together; a step that fails there takes down what came before it.
 * Close silences the target and then stops the receiver. The members have no lock, so the calls
 * belong on one thread.
 */
#include "console/live/AudioTalkLink.h"

#include "console/live/AacEncoder.h"
#include "console/live/AudioStreamProtocolTarget.h"
#include "console/live/audio/AudioReceiver.h"
#include "core/AutoDeleteObject.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/io/SafeStreamBuffer.h"
#include "streams/RelayDeviceServices.h"

CAudioTalkLink::CAudioTalkLink() : m_encoderFactory(&CAacEncoder::Create) {}

CAudioTalkLink::~CAudioTalkLink()
{
    Release();
}

void CAudioTalkLink::SetTalkTarget(int32_t iDeviceID, int32_t iChannelIndex)
{
    m_iDeviceID = iDeviceID;
    m_iChannelIndex = iChannelIndex;
    // An open link keeps its old destination, which Open has already handed to the target; the new
    // one counts from the next Open.
    m_bEnabled = iDeviceID >= 1 && iChannelIndex >= 0;
}

bool CAudioTalkLink::GetEnabledTarget(int32_t* piDeviceID, int32_t* piChannelIndex) const
{
    // The numbers are written even when the result is false, and either pointer may be null.
    if (piDeviceID != nullptr)
        *piDeviceID = m_iDeviceID;
    if (piChannelIndex != nullptr)
        *piChannelIndex = m_iChannelIndex;
    return m_bEnabled;
}

bool CAudioTalkLink::GetActiveTarget(int32_t* piDeviceID, int32_t* piChannelIndex) const
{
    GetEnabledTarget(piDeviceID, piChannelIndex);
    return m_bActive;
}

void CAudioTalkLink::SetTransport(IRelayDeviceServices* pTransport)
{
    m_pTransport.Assign(pTransport);
}

void CAudioTalkLink::SetStreamParameters(int iSampleRate, int iChannels, int iBitrate, int iMaximumPacketSize)
{
    m_iSampleRate = iSampleRate;
    m_iChannels = iChannels;
    m_iBitrate = iBitrate;
    m_iMaximumPacketSize = iMaximumPacketSize;
}

void CAudioTalkLink::DropReceiver()
{
    if (m_pReceiver != nullptr) {
        // The listener is taken off first, so the stopping receiver no longer reports to a target
        // that is being given up.
        m_pReceiver->SetEmptyInputListener(nullptr);
        m_pReceiver->Stop();
        m_pReceiver = nullptr;
    }
}

bool CAudioTalkLink::Open()
{
    CTraceScope trace("ATL::Open");
    // An open link is left as it is, so changed parameters wait for a Close and a new Open.
    if (m_bActive)
        return true;
    // A disabled link, or one without transport, has nowhere to send.
    if (!m_bEnabled || !m_pTransport || m_iInputDevice < 0)
        return false;
    if (m_pReceiver == nullptr) {
        m_pReceiver = new CAudioReceiver();
        ++m_iReceiversCreated;
    }
    if (!m_pReceiver->Open(static_cast<UINT>(m_iInputDevice), m_iChannels, 2, m_iSampleRate)) {
        DropReceiver();
        return false;
    }
    IAudioEncoder* pNewEncoder = m_encoderFactory ? m_encoderFactory() : nullptr;
    // The encoder arrives with a count of 0; this holder takes the first reference and gives it up
    // on return.
    CStickyPtr<IAudioEncoder> pEncoder(pNewEncoder);
    if (!pEncoder || !pEncoder->Init(m_iChannels, m_iSampleRate, m_iBitrate)) {
        DropReceiver();
        return false;
    }
    m_pReceiver->SetSilenceThreshold(m_iSilenceThreshold);
    m_pReceiver->SetVoiceGate(m_bVoiceGate);

    CStickyPtr<CAudioStreamProtocolTarget> pTarget(new AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>());
    // Write discards data while the target is inactive, so it is switched on before any sound can
    // reach it.
    pTarget->SetActive(true);
    pTarget->SetTransport(m_pTransport.Get());
    pTarget->SetDestination(m_iDeviceID, m_iChannelIndex);
    pTarget->SetNotification(m_hNotifyWindow, m_bVoiceGate);
    if (!pTarget->AllocateFrameBuffer(m_iMaximumPacketSize)) {
        pTarget->Deactivate();
        DropReceiver();
        return false;
    }
    pEncoder->SetTarget(pTarget.Get());
    m_pReceiver->SetEmptyInputListener(pTarget.Get());

    CStickyPtr<CSafeStreamBuffer> pBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
    pBuffer->SetBufferSize(kStreamBufferSize);
    m_pReceiver->SetOutput(pBuffer.Get());
    // The copy starts before the receiver does, so a reader is in place when the first samples
    // arrive.
    if (!pBuffer->StartCopyTo(pEncoder.Get())) {
        pTarget->Deactivate();
        m_pReceiver->SetOutput(nullptr);
        DropReceiver();
        return false;
    }
    // The base of the packet timestamps, set before Start lets the first samples through.
    pTarget->SetOpenTime(static_cast<uint64_t>(RawTimeToMicroseconds(GetRawTime())));
    m_pTarget = pTarget;
    if (!m_pReceiver->Start()) {
        // The receiver's end gives the buffer its end, which ends the copy.
        m_pTarget->Deactivate();
        m_pTarget.ReleaseHeld();
        DropReceiver();
        return false;
    }
    m_bActive = true;
    return true;
}

void CAudioTalkLink::Close()
{
    CTraceScope trace("ATL::Close");
    if (!m_bActive)
        return;
    if (m_pTarget) {
        // Comes before the receiver is stopped, so a send waiting for its predecessor gives up at
        // once and does not hold up the copy thread.
        m_pTarget->Deactivate();
        m_pTarget.ReleaseHeld();
    }
    if (m_pReceiver != nullptr) {
        m_pReceiver->StopRecording();
        m_pReceiver->Stop();
        m_pReceiver = nullptr;
    }
    m_bActive = false;
}

void CAudioTalkLink::CloseForDevice(int32_t iDeviceID)
{
    if (m_bEnabled && iDeviceID == m_iDeviceID)
        Close();
}

void CAudioTalkLink::Release()
{
    // Close does nothing on an inactive link, so what such a link still holds is dropped
    // separately below.
    Close();
    DropReceiver();
    m_pTransport.ReleaseHeld();
    m_pTarget.ReleaseHeld();
}
