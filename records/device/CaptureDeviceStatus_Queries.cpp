/*
 * Answers read-only questions about the device status record by index. Nearly every lookup gets an
 * entry pointer from EntryAt or VideoEncoderAt and treats null as no such entry. A missing entry
 * then yields a fallback value or a false return, so callers can pass an index without checking
 * the list size first. The helpers in the anonymous namespace hold that null handling once for the
 * video, audio, audio-out and serial port lists. Pointers into the lists stay inside these
 * methods, and results leave as copies.
 */
#include "records/device/CaptureDeviceStatus.h"

#include <vector>

#include "records/device/ChannelParameters.h"
#include "records/device/IndexedEntries.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// Reads one member of entry i, or gives outOfRange when there is no such entry. T is deduced from
// both the list and the member pointer, and the two must agree. A member inherited from a base
// class carries the base in its pointer type, so it does not compile here and needs a direct
// EntryAt lookup instead.
template <typename T, typename TField>
TField Field(const std::vector<T>& list, int32_t i, TField T::*pField, TField outOfRange)
{
    const T* p = EntryAt(list, i);
    return p != nullptr ? p->*pField : outOfRange;
}

// A missing encoder reads as 0, the same as a stored 0. Callers that must tell the two apart need
// a bool getter such as GetVideoChannelImageSize.
int32_t EncoderField(const CCaptureDeviceStatus& status, int32_t i, int32_t d, int32_t SVideoEncoderStatus::*pField)
{
    const SVideoEncoderStatus* p = VideoEncoderAt(status, i, d);
    return p != nullptr ? p->*pField : 0;
}

// Leaves text as it was when pText is null, so a caller's earlier value survives a failed lookup.
// An entry that exists but is empty still returns true.
bool CopyText(const std::wstring* pText, std::wstring& text)
{
    if (pText == nullptr)
        return false;
    text = *pText;
    return true;
}

// The null test must come first, since the second operand dereferences pChannel. Taking the base
// type lets one helper serve the video, audio and audio-out lists; a null derived pointer converts
// to a null base pointer, so the test still works.
bool ControlOf(const SChannelStatus* pChannel, int32_t j, std::wstring& text)
{
    return pChannel != nullptr && CopyText(EntryAt(pChannel->Controls, j), text);
}

// Returns 0 both for a missing channel and for one without controls. The cast narrows size_t to
// the int32_t used for indices throughout these methods.
int32_t ControlsCountOf(const SChannelStatus* pChannel)
{
    return pChannel != nullptr ? static_cast<int32_t>(pChannel->Controls.size()) : 0;
}

// The address of Name is formed only after the null test has passed, so CopyText gets a real
// string here.
bool NameOf(const SChannelStatus* pChannel, std::wstring& name)
{
    return pChannel != nullptr && CopyText(&pChannel->Name, name);
}

// Returns true even for a code that FindCodecName does not know; name is then empty. False from
// the codec name getters therefore means that the channel or encoder is missing, not that the
// codec is unknown.
bool CodecNameOf(int32_t nCode, std::wstring& name)
{
    const wchar_t* wszName = FindCodecName(nCode);
    // The null pointer has to be replaced before the assignment, because building a std::wstring
    // from a null pointer is undefined.
    name = wszName != nullptr ? wszName : L"";
    return true;
}

}  // namespace

// A missing channel counts as disabled, so false does not prove that the channel exists.
bool CCaptureDeviceStatus::IsVideoChannelEnabled(int32_t i) const
{
    const SVideoChannelStatus* p = EntryAt(VideoChannels, i);
    return p != nullptr && p->Enable;
}

bool CCaptureDeviceStatus::IsVideoChannelStreaming(int32_t i) const
{
    const SVideoChannelStatus* p = EntryAt(VideoChannels, i);
    return p != nullptr && p->Streaming;
}

bool CCaptureDeviceStatus::IsVideoChannelVariable(int32_t i) const
{
    const SVideoChannelStatus* p = EntryAt(VideoChannels, i);
    return p != nullptr && p->Variable;
}

// The fallback is true here, unlike the other fixed bool fallbacks in these methods: a missing
// channel reports a single encoder.
bool CCaptureDeviceStatus::VideoChannelUsesSingleEncoder(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::UseSingleEncoder, true);
}

// The caller chooses the answer for a missing channel; an existing channel's own setting wins over
// bDefault.
bool CCaptureDeviceStatus::IsVideoChannelDeinterlaced(int32_t i, bool bDefault) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::Deinterlace, bDefault);
}

bool CCaptureDeviceStatus::IsMotionDetectionEnabled(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::DetectMotion, false);
}

bool CCaptureDeviceStatus::IsMotionDetected(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::MotionDetected, false);
}

bool CCaptureDeviceStatus::IsVideoChannelFrameTextDisplayed(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::DisplayFrameText, false);
}

// Location writing counts only while frame text is displayed too. With WriteLocation set and
// DisplayFrameText clear the result is false, so this can differ from the stored WriteLocation
// flag.
bool CCaptureDeviceStatus::IsVideoChannelLocationWritten(int32_t i) const
{
    const SVideoChannelStatus* p = EntryAt(VideoChannels, i);
    return p != nullptr && p->DisplayFrameText && p->WriteLocation;
}

bool CCaptureDeviceStatus::IsVideoChannelSyncFrames(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::SyncFrames, false);
}

// SignalStateUnknown covers a missing channel as well as one whose stored state is unknown.
ESignalState CCaptureDeviceStatus::GetVideoChannelSignalState(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::SignalState, SignalStateUnknown);
}

// The fallback is -1 because 0 is a valid channel index and would point at the first audio
// channel.
int32_t CCaptureDeviceStatus::GetVideoChannelAudioChannel(int32_t i) const
{
    return Field(VideoChannels, i, &SVideoChannelStatus::AudioChannel, -1);
}

int32_t CCaptureDeviceStatus::GetVideoChannelControlsCount(int32_t i) const
{
    return ControlsCountOf(EntryAt(VideoChannels, i));
}

bool CCaptureDeviceStatus::GetVideoChannelName(int32_t i, std::wstring& name) const
{
    return NameOf(EntryAt(VideoChannels, i), name);
}

bool CCaptureDeviceStatus::GetVideoChannelControl(int32_t i, int32_t j, std::wstring& text) const
{
    return ControlOf(EntryAt(VideoChannels, i), j, text);
}

// Both i and d must lead to an encoder, otherwise the result is 0. This is the current rate; the
// requested one is kept apart and can differ after a rates report, which updates only the current
// value.
int32_t CCaptureDeviceStatus::GetVideoChannelBitrate(int32_t i, int32_t d) const
{
    return EncoderField(*this, i, d, &SVideoEncoderStatus::Bitrate);
}

int32_t CCaptureDeviceStatus::GetVideoChannelRequestedBitrate(int32_t i, int32_t d) const
{
    return EncoderField(*this, i, d, &SVideoEncoderStatus::RequestedBitrate);
}

int32_t CCaptureDeviceStatus::GetVideoChannelFrameRate(int32_t i, int32_t d) const
{
    return EncoderField(*this, i, d, &SVideoEncoderStatus::FrameRate);
}

int32_t CCaptureDeviceStatus::GetVideoChannelRequestedFrameRate(int32_t i, int32_t d) const
{
    return EncoderField(*this, i, d, &SVideoEncoderStatus::RequestedFramerate);
}

int32_t CCaptureDeviceStatus::GetVideoChannelCodec(int32_t i, int32_t d) const
{
    return EncoderField(*this, i, d, &SVideoEncoderStatus::CompressionAlgorithm);
}

// Looks the encoder up itself rather than calling GetVideoChannelCodec, whose 0 for a missing
// encoder would be taken for a codec code.
bool CCaptureDeviceStatus::GetVideoChannelCodecName(int32_t i, int32_t d, std::wstring& name) const
{
    const SVideoEncoderStatus* p = VideoEncoderAt(*this, i, d);
    return p != nullptr && CodecNameOf(p->CompressionAlgorithm, name);
}

// Width and height are written together or not at all, so a false return leaves both of the
// caller's values unchanged.
bool CCaptureDeviceStatus::GetVideoChannelImageSize(int32_t i, int32_t d, int32_t& width, int32_t& height) const
{
    const SVideoEncoderStatus* p = VideoEncoderAt(*this, i, d);
    if (p == nullptr)
        return false;
    width = p->Width;
    height = p->Height;
    return true;
}

// Reads the controls of one encoder, a list separate from the channel's own controls that
// GetVideoChannelControl reads. Either a missing encoder or a bad j gives false.
bool CCaptureDeviceStatus::GetVideoChannelEncoderControl(int32_t i, int32_t d, int32_t j, std::wstring& text) const
{
    const SVideoEncoderStatus* p = VideoEncoderAt(*this, i, d);
    return p != nullptr && CopyText(EntryAt(p->EncoderControls, j), text);
}

bool CCaptureDeviceStatus::IsAudioChannelEnabled(int32_t i) const
{
    const SAudioChannelStatus* p = EntryAt(AudioChannels, i);
    return p != nullptr && p->Enable;
}

bool CCaptureDeviceStatus::IsAudioChannelStreaming(int32_t i) const
{
    const SAudioChannelStatus* p = EntryAt(AudioChannels, i);
    return p != nullptr && p->Streaming;
}

bool CCaptureDeviceStatus::IsAudioChannelVariable(int32_t i) const
{
    const SAudioChannelStatus* p = EntryAt(AudioChannels, i);
    return p != nullptr && p->Variable;
}

// 0 stands for a missing channel here and in the other numeric audio getters.
int32_t CCaptureDeviceStatus::GetAudioChannelBitrate(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::Bitrate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelRequestedBitrate(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::RequestedBitrate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelSampleRate(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::SampleRate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelNumberOfChannels(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::NumberOfChannels, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelCodec(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::CompressionAlgorithm, 0);
}

bool CCaptureDeviceStatus::GetAudioChannelCodecName(int32_t i, std::wstring& name) const
{
    const SAudioChannelStatus* p = EntryAt(AudioChannels, i);
    return p != nullptr && CodecNameOf(p->CompressionAlgorithm, name);
}

bool CCaptureDeviceStatus::IsAudioChannelNoiseFiltered(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::FilterNoise, false);
}

bool CCaptureDeviceStatus::IsAudioParallelInOut(int32_t i) const
{
    return Field(AudioChannels, i, &SAudioChannelStatus::EnableParallelInOut, false);
}

int32_t CCaptureDeviceStatus::GetAudioChannelControlsCount(int32_t i) const
{
    return ControlsCountOf(EntryAt(AudioChannels, i));
}

bool CCaptureDeviceStatus::GetAudioChannelName(int32_t i, std::wstring& name) const
{
    return NameOf(EntryAt(AudioChannels, i), name);
}

bool CCaptureDeviceStatus::GetAudioChannelControl(int32_t i, int32_t j, std::wstring& text) const
{
    return ControlOf(EntryAt(AudioChannels, i), j, text);
}

// Audio-out channels share the SAudioChannelStatus type with audio channels but live in their own
// list, so the same i names a different channel in each family of getters.
bool CCaptureDeviceStatus::IsAudioOutChannelEnabled(int32_t i) const
{
    const SAudioChannelStatus* p = EntryAt(AudioOutChannels, i);
    return p != nullptr && p->Enable;
}

bool CCaptureDeviceStatus::IsAudioOutChannelStreaming(int32_t i) const
{
    const SAudioChannelStatus* p = EntryAt(AudioOutChannels, i);
    return p != nullptr && p->Streaming;
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelBitrate(int32_t i) const
{
    return Field(AudioOutChannels, i, &SAudioChannelStatus::Bitrate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelSampleRate(int32_t i) const
{
    return Field(AudioOutChannels, i, &SAudioChannelStatus::SampleRate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelNumberOfChannels(int32_t i) const
{
    return Field(AudioOutChannels, i, &SAudioChannelStatus::NumberOfChannels, 0);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelCodec(int32_t i) const
{
    return Field(AudioOutChannels, i, &SAudioChannelStatus::CompressionAlgorithm, 0);
}

bool CCaptureDeviceStatus::IsAudioOutChannelNoiseFiltered(int32_t i) const
{
    return Field(AudioOutChannels, i, &SAudioChannelStatus::FilterNoise, false);
}

bool CCaptureDeviceStatus::IsAudioOutParallelInOut(int32_t i) const
{
    return Field(AudioOutChannels, i, &SAudioChannelStatus::EnableParallelInOut, false);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelControlsCount(int32_t i) const
{
    return ControlsCountOf(EntryAt(AudioOutChannels, i));
}

bool CCaptureDeviceStatus::GetAudioOutChannelName(int32_t i, std::wstring& name) const
{
    return NameOf(EntryAt(AudioOutChannels, i), name);
}

bool CCaptureDeviceStatus::GetAudioOutChannelControl(int32_t i, int32_t j, std::wstring& text) const
{
    return ControlOf(EntryAt(AudioOutChannels, i), j, text);
}

bool CCaptureDeviceStatus::IsSerialPortEnabled(int32_t i) const
{
    const SSerialPortStatus* p = EntryAt(SerialPorts, i);
    return p != nullptr && p->Enable;
}

bool CCaptureDeviceStatus::IsSerialPortStreaming(int32_t i) const
{
    const SSerialPortStatus* p = EntryAt(SerialPorts, i);
    return p != nullptr && p->Streaming;
}

int32_t CCaptureDeviceStatus::GetSerialPortBaudRate(int32_t i) const
{
    return Field(SerialPorts, i, &SSerialPortStatus::BaudRate, 0);
}

// NameOf accepts a serial port entry because it converts to SChannelStatus, as the audio and video
// entries do.
bool CCaptureDeviceStatus::GetSerialPortName(int32_t i, std::wstring& name) const
{
    return NameOf(EntryAt(SerialPorts, i), name);
}

// Value and name come from the same entry; both keep their old contents when the port does not
// exist.
bool CCaptureDeviceStatus::GetInputPort(int32_t i, int32_t& value, std::wstring& name) const
{
    const SPortStatus* p = EntryAt(InputPorts, i);
    if (p == nullptr)
        return false;
    value = p->Value;
    name = p->Name;
    return true;
}

bool CCaptureDeviceStatus::GetOutputPort(int32_t i, int32_t& value, std::wstring& name) const
{
    const SPortStatus* p = EntryAt(OutputPorts, i);
    if (p == nullptr)
        return false;
    value = p->Value;
    name = p->Name;
    return true;
}

// These are the controls of the device as a whole, the list that monitor messages reach through
// MediaTypeGeneral.
bool CCaptureDeviceStatus::GetControl(int32_t i, std::wstring& text) const
{
    return CopyText(EntryAt(Controls, i), text);
}

int32_t CCaptureDeviceStatus::GetPtzLocationsCount(int32_t i) const
{
    const SPtzEngineStatus* p = EntryAt(PtzEngines, i);
    return p != nullptr ? static_cast<int32_t>(p->PtzLocations.size()) : 0;
}

// Unlike the other text getters, this one empties text on failure, so a caller never sees a stale
// location name here.
bool CCaptureDeviceStatus::GetPtzLocationName(int32_t i, int32_t j, std::wstring& text) const
{
    const SPtzEngineStatus* p = EntryAt(PtzEngines, i);
    if (p != nullptr && CopyText(EntryAt(p->PtzLocations, j), text))
        return true;
    text.clear();
    return false;
}

bool CCaptureDeviceStatus::GetPtzPreset(int32_t i, int32_t j, int32_t& number, std::wstring& name) const
{
    const SPtzEngineStatus* pEngine = EntryAt(PtzEngines, i);
    // The second lookup runs only when the engine exists; a missing engine and a missing preset
    // both end in the single null test below.
    const SPtzPreset* p = pEngine != nullptr ? EntryAt(pEngine->PtzPresets, j) : nullptr;
    if (p == nullptr)
        return false;
    number = p->Number;
    name = p->Name;
    return true;
}

// Turns a preset number into its position in the engine's list, the j that GetPtzPreset takes.
// With presets numbered 5 and 9, looking for 9 returns 1. The first match wins when numbers
// repeat, and -1 means either no engine or no match.
int32_t CCaptureDeviceStatus::FindPtzPreset(int32_t i, int32_t number) const
{
    const SPtzEngineStatus* p = EntryAt(PtzEngines, i);
    if (p == nullptr)
        return -1;
    for (size_t k = 0; k < p->PtzPresets.size(); ++k) {
        if (p->PtzPresets[k].Number == number)
            return static_cast<int32_t>(k);
    }
    return -1;
}

// The match is exact, including case and spaces. The result is the position of the first equal
// location, usable as j in GetPtzLocationName.
int32_t CCaptureDeviceStatus::FindPtzLocation(int32_t i, const std::wstring& text) const
{
    const SPtzEngineStatus* p = EntryAt(PtzEngines, i);
    if (p == nullptr)
        return -1;
    for (size_t k = 0; k < p->PtzLocations.size(); ++k) {
        if (p->PtzLocations[k] == text)
            return static_cast<int32_t>(k);
    }
    return -1;
}

// Hands out the stored index without checking it against PtzLocations; GetPtzLocationName does its
// own lookup and copes with an index that has no entry.
bool CCaptureDeviceStatus::GetPtzDefaultLocation(int32_t i, int32_t& index, int32_t& time) const
{
    const SPtzEngineStatus* p = EntryAt(PtzEngines, i);
    if (p == nullptr)
        return false;
    index = p->DefaultLocationIndex;
    time = p->DefaultLocationTime;
    return true;
}

bool CCaptureDeviceStatus::GetPhoneEntry(int32_t i, std::wstring& name, std::wstring& number, bool& bSendImage) const
{
    const SPhoneEntry* p = EntryAt(PhoneEntries, i);
    if (p == nullptr)
        return false;
    name = p->Name;
    number = p->PhoneNumber;
    bSendImage = p->SendImage;
    return true;
}

bool CCaptureDeviceStatus::HasPhoneEntrySendingImage() const
{
    for (const SPhoneEntry& entry : PhoneEntries) {
        if (entry.SendImage)
            return true;
    }
    return false;
}

// Routes the question to the list of the given media type, so an index without an entry gives
// false for those four types.
bool CCaptureDeviceStatus::IsMediaChannelEnabled(int32_t iMediaType, int32_t i) const
{
    switch (iMediaType) {
    case MediaTypeVideo: return IsVideoChannelEnabled(i);
    case MediaTypeAudio: return IsAudioChannelEnabled(i);
    case MediaTypeAudioOut: return IsAudioOutChannelEnabled(i);
    case MediaTypeSerialPort: return IsSerialPortEnabled(i);
    // These types have no channel list consulted here, so the answer is true whatever i is, even a
    // negative one.
    case MediaTypeECGStream:
    case MediaTypeDiagnosticStream:
    case MediaTypeTemperature: return true;
    default: return false;
    }
}

// Fills the fields assigned below from one channel and leaves parameters alone when it is missing.
// The bitrate is the current one, not the requested one.
bool CCaptureDeviceStatus::GetAudioChannelParameters(int32_t i, SAudioChannelParameters& parameters) const
{
    const SAudioChannelStatus* p = EntryAt(AudioChannels, i);
    if (p == nullptr)
        return false;
    parameters.Index = i;
    parameters.Name = p->Name;
    parameters.Bitrate = p->Bitrate;
    parameters.CompressionAlgorithm = p->CompressionAlgorithm;
    parameters.SampleRate = p->SampleRate;
    parameters.NumberOfChannels = p->NumberOfChannels;
    parameters.ChannelSampleSize = p->ChannelSampleSize;
    return true;
}

bool CCaptureDeviceStatus::GetVideoChannelParameters(int32_t i, int32_t d, SVideoChannelParameters& parameters) const
{
    const SVideoChannelStatus* pChannel = EntryAt(VideoChannels, i);
    // The encoder must exist even when the channel uses a single encoder, so a d without an
    // encoder fails in both modes. This test also guarantees that the dereference in the next
    // statement is not of a null pointer.
    if (pChannel == nullptr || VideoEncoderAt(*this, i, d) == nullptr)
        return false;
    // With UseSingleEncoder set, the broadcast encoder supplies the values whatever d was asked
    // for; otherwise the encoder found for d does. Binding a reference avoids copying the encoder
    // with its control list.
    const SVideoEncoderStatus& encoder =
        pChannel->UseSingleEncoder ? pChannel->BroadcastEncoder : *VideoEncoderAt(*this, i, d);
    parameters.Index = i;
    parameters.Name = pChannel->Name;
    parameters.Deinterlace = pChannel->Deinterlace;
    parameters.Bitrate = encoder.Bitrate;
    parameters.CompressionAlgorithm = encoder.CompressionAlgorithm;
    parameters.Width = encoder.Width;
    parameters.Height = encoder.Height;
    parameters.FrameRate = encoder.FrameRate;
    return true;
}
