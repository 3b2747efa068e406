/*
 * Keeps the device status record in step with what the device reports, through three entry points:
 * device events, monitor messages and binary channel rates packets. Each one finds the entry that
 * the report names and overwrites the reported fields; a report for a missing entry is dropped,
 * and no list grows here. ApplyEvent returns nothing, while the other two return true only when a
 * stored value really changed, so a repeated report gives false.
 */
#include "records/device/CaptureDeviceStatus.h"

#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"

#include <cstdint>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "records/device/IndexedEntries.h"
#include "records/device/SignalState.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace {

// An integer field set from an event keeps the low 32 bits of its value.
int32_t Low32(int64_t llValue)
{
    // Going through unsigned types makes the cut to 32 bits well defined. 4294967301, which is
    // 2^32 + 5, becomes 5, and -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(llValue)));
}

// Replaces entry j when it differs; true only on a change.
bool ReplaceControl(std::vector<std::wstring>* pControls, int32_t j, const std::wstring& value)
{
    // ChannelControls passes null for a media type without controls or a missing channel, and that
    // counts as no change.
    if (pControls == nullptr)
        return false;
    // A control index without an entry is refused rather than added, so the list keeps its length
    // and other indices keep their meaning.
    std::wstring* pEntry = EntryAt(*pControls, j);
    if (pEntry == nullptr || *pEntry == value)
        return false;
    *pEntry = value;
    return true;
}

// Finds the control list that a media type and index refer to, or null. The pointer leads into the
// status record itself, so it must be used before the lists are resized.
std::vector<std::wstring>* ChannelControls(CCaptureDeviceStatus& status, int32_t iMediaType, int32_t i)
{
    SChannelStatus* pChannel = nullptr;
    switch (iMediaType) {
    case MediaTypeVideo: pChannel = EntryAt(status.VideoChannels, i); break;
    case MediaTypeAudio: pChannel = EntryAt(status.AudioChannels, i); break;
    case MediaTypeAudioOut: pChannel = EntryAt(status.AudioOutChannels, i); break;
    // The general type means the device's own controls; i is ignored.
    case MediaTypeGeneral: return &status.Controls;
    default: return nullptr;
    }
    return pChannel != nullptr ? &pChannel->Controls : nullptr;
}

}  // namespace

// Applies one device event. The event type decides whether the flag, the number or the name is
// used and which list i refers to; unknown types change nothing.
void CCaptureDeviceStatus::ApplyEvent(const SCaptureDeviceEvent& event)
{
    const int32_t i = event.m_iIndex;
    // Tests all 64 bits, unlike iValue: 4294967296 gives true here although its low 32 bits are 0.
    const bool bValue = event.m_llValue != 0;
    const int32_t iValue = Low32(event.m_llValue);
    const std::wstring& name = event.m_name;

    // Declared before the switch because a jump to a later case label may not pass over an
    // initialised declaration in the same scope.
    SAudioChannelStatus* pAudio = nullptr;
    SAudioChannelStatus* pAudioOut = nullptr;
    SVideoChannelStatus* pVideo = nullptr;
    SSerialPortStatus* pSerial = nullptr;
    SPortStatus* pPort = nullptr;

    switch (event.m_eType) {
    // Device-wide fields such as this one are set without looking at the event's index.
    case CaptureDeviceEventActiveLocationExistence: GPSActive = bValue; break;
    case CaptureDeviceEventAudioBitrateChange:
        // The assignment inside the condition looks the entry up and tests it in one step. The
        // cases below follow the same pattern, so an index without an entry skips the write.
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->Bitrate = iValue;
        break;
    case CaptureDeviceEventAudioChannelEnabled:
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->Enable = bValue;
        break;
    case CaptureDeviceEventAudioChannelNameChange:
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->Name = name;
        break;
    case CaptureDeviceEventAudioChannelOpen:
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->Streaming = bValue;
        break;
    case CaptureDeviceEventAudioSampleRateChange:
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->SampleRate = iValue;
        break;
    case CaptureDeviceEventAudioEncodedSampleRateChange:
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->EncodedSampleRate = iValue;
        break;
    case CaptureDeviceEventAudioNumberOfChannelsChange:
        if ((pAudio = EntryAt(AudioChannels, i)) != nullptr)
            pAudio->NumberOfChannels = iValue;
        break;
    case CaptureDeviceEventAudioToVideoChannelAttachment:
        // The index names the video channel and the value names the audio channel attached to it,
        // which GetVideoChannelAudioChannel later returns.
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr)
            pVideo->AudioChannel = iValue;
        break;
    case CaptureDeviceEventAudioDefaultChannelChange:
        // -1 is accepted besides the valid indices: with two channels, -1, 0 and 1 pass and 2 is
        // ignored. The size is cast to a signed type because comparing -1 with a size_t would turn
        // it into a huge number and reject it.
        if (i >= -1 && i < static_cast<int64_t>(AudioChannels.size()))
            AudioDefaultChannel = i;
        break;
    case CaptureDeviceEventAudioOutBitrateChange:
        if ((pAudioOut = EntryAt(AudioOutChannels, i)) != nullptr)
            pAudioOut->Bitrate = iValue;
        break;
    case CaptureDeviceEventAudioOutChannelEnabled:
        if ((pAudioOut = EntryAt(AudioOutChannels, i)) != nullptr)
            pAudioOut->Enable = bValue;
        break;
    case CaptureDeviceEventAudioOutChannelNameChange:
        if ((pAudioOut = EntryAt(AudioOutChannels, i)) != nullptr)
            pAudioOut->Name = name;
        break;
    case CaptureDeviceEventAudioOutChannelOpen:
        if ((pAudioOut = EntryAt(AudioOutChannels, i)) != nullptr)
            pAudioOut->Streaming = bValue;
        break;
    case CaptureDeviceEventAudioOutSampleRateChange:
        if ((pAudioOut = EntryAt(AudioOutChannels, i)) != nullptr)
            pAudioOut->SampleRate = iValue;
        break;
    case CaptureDeviceEventAudioOutNumberOfChannelsChange:
        if ((pAudioOut = EntryAt(AudioOutChannels, i)) != nullptr)
            pAudioOut->NumberOfChannels = iValue;
        break;
    case CaptureDeviceEventConnectionTechnologyChange: Technology = name; break;
    case CaptureDeviceEventConnectionProviderName: ProviderName = name; break;
    case CaptureDeviceEventDeviceRename: Name = name; break;
    case CaptureDeviceEventInputPortRename:
        if ((pPort = EntryAt(InputPorts, i)) != nullptr)
            pPort->Name = name;
        break;
    case CaptureDeviceEventInputPortValueSet:
        if ((pPort = EntryAt(InputPorts, i)) != nullptr)
            pPort->Value = iValue;
        break;
    // Kept as the device reports it; whoever sizes packets from it bounds it.
    case CaptureDeviceEventMaxPacketDataSizeChange: MaxPacketSize = iValue; break;
    case CaptureDeviceEventPhoneTextMessageChange: PhoneText = name; break;
    case CaptureDeviceEventPhoneTextSendingEnable: PhoneTextEnable = bValue; break;
    case CaptureDeviceEventPhoneTextSendingPossible: PhoneTextActive = bValue; break;
    case CaptureDeviceEventSerialPortEnable:
        if ((pSerial = EntryAt(SerialPorts, i)) != nullptr)
            pSerial->Enable = bValue;
        break;
    case CaptureDeviceEventSerialPortOpen:
        if ((pSerial = EntryAt(SerialPorts, i)) != nullptr)
            pSerial->Streaming = bValue;
        break;
    case CaptureDeviceEventSerialPortNameChange:
        if ((pSerial = EntryAt(SerialPorts, i)) != nullptr)
            pSerial->Name = name;
        break;
    case CaptureDeviceEventSerialPortBaudRateChange:
        if ((pSerial = EntryAt(SerialPorts, i)) != nullptr)
            pSerial->BaudRate = iValue;
        break;
    case CaptureDeviceEventRecordableStorageExistence: HasRecordableStorage = bValue; break;
    // A refused value leaves the earlier period in place. For example, 2147483648 passes the first
    // test but becomes -2147483648 in iValue and is stopped by the second.
    case CaptureDeviceEventRestartPeriodChange:
        // The kept low 32 bits must not turn a positive value negative.
        if (event.m_llValue >= 0 && iValue >= 0)
            RestartPeriod = iValue;
        break;
    case CaptureDeviceEventTargetPhoneTextEntryRemoved:
        // A non-null entry proves that i is a valid position, which erase requires. Entries behind
        // it move down by one, so indices held for them elsewhere go out of date.
        if (EntryAt(PhoneEntries, i) != nullptr)
            PhoneEntries.erase(PhoneEntries.begin() + i);
        break;
    case CaptureDeviceEventVideoChannelEnabled:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr)
            pVideo->Enable = bValue;
        break;
    case CaptureDeviceEventVideoChannelNameChange:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr)
            pVideo->Name = name;
        break;
    case CaptureDeviceEventVideoChannelOpen:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr)
            pVideo->Streaming = bValue;
        break;
    case CaptureDeviceEventVideoBitrateChange:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr) {
            // The event sets the current and the requested rate together, and only for the
            // broadcast encoder. Rates reports further down change the current value alone.
            pVideo->BroadcastEncoder.Bitrate = iValue;
            pVideo->BroadcastEncoder.RequestedBitrate = iValue;
        }
        break;
    case CaptureDeviceEventVideoFramerateChange:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr) {
            pVideo->BroadcastEncoder.FrameRate = iValue;
            pVideo->BroadcastEncoder.RequestedFramerate = iValue;
        }
        break;
    case CaptureDeviceEventVideoSignalState:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr) {
            int32_t nState = 0;
            // The state arrives as text in the event's name, not as a number. A text that is not
            // in the table leaves the stored state as it was, and nState is read only after a
            // successful search.
            if (FindEnumValue(g_aSignalStateNames, g_nSignalStateNames, name.c_str(), nState))
                pVideo->SignalState = static_cast<ESignalState>(nState);
        }
        break;
    case CaptureDeviceEventVisualMotionDetected:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr)
            pVideo->MotionDetected = bValue;
        break;
    case CaptureDeviceEventVisualMotionDetectionEnabled:
        if ((pVideo = EntryAt(VideoChannels, i)) != nullptr)
            pVideo->DetectMotion = bValue;
        break;
    case CaptureDeviceEventVideoDefaultChannelChange:
        // The same rule as for the default audio channel: -1 or an existing index, anything else
        // is ignored.
        if (i >= -1 && i < static_cast<int64_t>(VideoChannels.size()))
            DefaultChannel = i;
        break;
    case CaptureDeviceEventOutputPortRename:
        if ((pPort = EntryAt(OutputPorts, i)) != nullptr)
            pPort->Name = name;
        break;
    case CaptureDeviceEventOutputPortValueSet:
        if ((pPort = EntryAt(OutputPorts, i)) != nullptr)
            pPort->Value = iValue;
        break;
    default:
        // The rest concern the device's rules, status extension or
        // geofences, or have no field here.
        break;
    }
}

// Applies a monitor message and tells whether the record changed. False covers unhandled types,
// missing entries and values equal to the stored ones alike.
bool CCaptureDeviceStatus::ApplyMonitorMessage(const SMonitorMessage& message)
{
    switch (message.m_eType) {
    case MonitorMessageChannelControlValueChange:
        return ReplaceControl(ChannelControls(*this, message.m_iMediaType, message.m_iIndex), message.m_iControl,
                              message.m_valueText);
    // The braces give this case its own pEncoder, a name the encoder control case declares again.
    case MonitorMessageChannelRatesChange: {
        if (message.m_iMediaType != MediaTypeVideo)
            return false;
        SVideoEncoderStatus* pEncoder = VideoEncoderAt(*this, message.m_iIndex, message.m_iMediaStreamDestination);
        if (pEncoder == nullptr)
            return false;
        // Signed: rates below 1 are no report.
        bool bChanged = false;
        // Each rate is judged alone. With 25 and 4000 stored, a message with frame rate 0 and
        // bitrate 2000 keeps 25, stores 2000 and returns true.
        if (message.m_iFrameRate >= 1 && message.m_iFrameRate != pEncoder->FrameRate) {
            pEncoder->FrameRate = message.m_iFrameRate;
            bChanged = true;
        }
        if (message.m_iBitrate >= 1 && message.m_iBitrate != pEncoder->Bitrate) {
            pEncoder->Bitrate = message.m_iBitrate;
            bChanged = true;
        }
        return bChanged;
    }
    case MonitorMessageEncoderControlValueChange: {
        if (message.m_iMediaType != MediaTypeVideo)
            return false;
        SVideoEncoderStatus* pEncoder = VideoEncoderAt(*this, message.m_iIndex, message.m_iMediaStreamDestination);
        if (pEncoder == nullptr)
            return false;
        // Changes the encoder's own control list, not the channel's list handled in the first
        // case.
        return ReplaceControl(&pEncoder->EncoderControls, message.m_iControl, message.m_valueText);
    }
    default: return false;
    }
}

// The binary counterpart of the rates message: value 1 is the channel, value 2 selects the
// encoder, and values 3 and 4 are the frame rate and bitrate.
bool CCaptureDeviceStatus::ApplyChannelRatesPacket(const SBinaryPacketFields& packet)
{
    if (packet.m_bptPacketType != ChannelRatesPacketType)
        return false;
    const int32_t iChannel = static_cast<int32_t>(packet.m_dwValue1);
    // Checked while still unsigned, so the cast in the next lookup can only yield 0 or 1.
    if (packet.m_dwValue2 > 1)
        return false;
    SVideoEncoderStatus* pEncoder = VideoEncoderAt(*this, iChannel, static_cast<int32_t>(packet.m_dwValue2));
    if (pEncoder == nullptr)
        return false;
    // Unsigned: only 0 is no report.
    const uint32_t dwFrameRate = packet.m_dwValue3;
    const uint32_t dwBitrate = packet.m_dwValue4;
    bool bChanged = false;
    // The stored rate is cast to unsigned so that both sides compare by the same bits. A value
    // above 2147483647 is stored as a negative number, and a repeat of it still compares equal and
    // reports no change.
    if (dwFrameRate != 0 && dwFrameRate != static_cast<uint32_t>(pEncoder->FrameRate)) {
        pEncoder->FrameRate = static_cast<int32_t>(dwFrameRate);
        bChanged = true;
    }
    if (dwBitrate != 0 && dwBitrate != static_cast<uint32_t>(pEncoder->Bitrate)) {
        pEncoder->Bitrate = static_cast<int32_t>(dwBitrate);
        bChanged = true;
    }
    // True when either rate changed; a packet with both rates 0 leaves the encoder alone and gives
    // false.
    return bChanged;
}
