#pragma once
// The operator's voice to one device's audio-out channel: the chosen
// wave-in device is captured with the voice gate, copied through a stream
// buffer into an AAC encoder on "Copy Stream", and the encoded frames go to
// the device through a CAudioStreamProtocolTarget. The owner (the monitor
// behaviour) sets the target, the parameters and the transport, then opens
// and closes it on the window thread.
#include <cstdint>
#include <functional>

#include "core/StickyHolder.h"
#include "platform/audio/WaveTypes.h"
#include "platform/ui/WindowTypes.h"

class CAudioReceiver;
class CAudioStreamProtocolTarget;
class IAudioEncoder;
class IRelayDeviceServices;

class CAudioTalkLink {
public:
    static constexpr int kStreamBufferSize = 0x20000;
    // Makes a new encoder (count 0), or null.
    using EncoderFactory = std::function<IAudioEncoder*()>;

    CAudioTalkLink();
    ~CAudioTalkLink();
    CAudioTalkLink(const CAudioTalkLink&) = delete;
    CAudioTalkLink& operator=(const CAudioTalkLink&) = delete;

    void SetInputDevice(int iDeviceID) { m_iInputDevice = iDeviceID; }
    int GetInputDevice() const { return m_iInputDevice; }
    // Enabled for a device 1 or above and a channel 0 or above.
    void SetTalkTarget(int32_t iDeviceID, int32_t iChannelIndex);
    bool GetEnabledTarget(int32_t* piDeviceID, int32_t* piChannelIndex) const;
    bool GetActiveTarget(int32_t* piDeviceID, int32_t* piChannelIndex) const;
    void SetTransport(IRelayDeviceServices* pTransport);
    // The stream parameters, before Open.
    void SetStreamParameters(int iSampleRate, int iChannels, int iBitrate, int iMaximumPacketSize);
    void SetSilenceThreshold(int iThreshold) { m_iSilenceThreshold = iThreshold; }
    void SetVoiceGate(bool bEnabled) { m_bVoiceGate = bEnabled; }
    void SetNotificationWindow(HWND hWnd) { m_hNotifyWindow = hWnd; }
    // The AAC encoder by default; tests give their own.
    void SetEncoderFactory(EncoderFactory factory) { m_encoderFactory = std::move(factory); }

    bool Open();
    void Close();
    void CloseForDevice(int32_t iDeviceID);
    void Release();

    bool IsEnabled() const { return m_bEnabled; }
    bool IsActive() const { return m_bActive; }
    // Receivers this link has created (each Open without one makes one).
    int GetReceiversCreated() const { return m_iReceiversCreated; }

private:
    void DropReceiver();

    bool m_bEnabled = false;
    bool m_bActive = false;
    bool m_bVoiceGate = false;
    int m_iInputDevice = -1;
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelIndex = -1;
    int m_iSampleRate = 0;
    int m_iChannels = 0;
    int m_iBitrate = 0;
    int m_iMaximumPacketSize = 0;
    int m_iSilenceThreshold = 0;
    HWND m_hNotifyWindow = nullptr;
    int m_iReceiversCreated = 0;
    CAudioReceiver* m_pReceiver = nullptr;  // deletes itself after Stop
    CStickyPtr<IRelayDeviceServices> m_pTransport;
    CStickyPtr<CAudioStreamProtocolTarget> m_pTarget;
    EncoderFactory m_encoderFactory;
};
