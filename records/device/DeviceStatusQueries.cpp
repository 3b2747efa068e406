/*
 * Answers questions about a device status by turning an index into a pointer to the list entry, or
 * null when there is none. Small helpers then turn that pointer into a field value, a default, or
 * a copied text with a success flag, and the public queries mostly just name the list, the field
 * and the default. Nothing here changes the status or keeps state between calls. The last two
 * functions gather several fields of one channel into a parameter record.
 */
#include "records/device/DeviceStatusQueries.h"

#include <vector>

#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// The bounds check that the index lookups share. In a list of three, 2 gives the last entry while
// 3 and -1 give null; an empty list gives null for any index. The pointer leads into the caller's
// vector, so it must not be kept past a change to that list.
template <typename T>
const T* Entry(const std::vector<T>& list, int32_t i)
{
    // The sign is tested before the cast, so only a non-negative index is ever converted to
    // size_t.
    if (i < 0 || static_cast<size_t>(i) >= list.size())
        return nullptr;
    return &list[static_cast<size_t>(i)];
}

// Picks the encoder for destination d of channel i, or null when either is out of range. It does
// not look at UseSingleEncoder; GetVideoChannelParameters applies that flag itself.
const SVideoEncoderStatus* Encoder(const CCaptureDeviceStatus& status, int32_t i, int32_t d)
{
    const SVideoChannelStatus* pChannel = Entry(status.VideoChannels, i);
    if (pChannel == nullptr)
        return nullptr;
    switch (d) {
    case 0: return &pChannel->BroadcastEncoder;
    case 1: return &pChannel->RecordingEncoder;
    default: return nullptr;
    }
}

// Reads one field through a pointer to member, so a single body serves lists and fields of
// different types. TField is deduced from both the member and the default, so the two types must
// match exactly: a bool field takes false, and 0 would not compile. T must likewise be the class
// that declares the member; a field inherited from a base has to be read through Entry instead.
template <typename T, typename TField>
TField Field(const std::vector<T>& list, int32_t i, TField T::*pField, TField outOfRange)
{
    const T* p = Entry(list, i);
    return p != nullptr ? p->*pField : outOfRange;
}

// The 0 for a bad channel or destination looks the same as a stored 0; callers that must tell them
// apart need a query that returns bool.
int32_t EncoderField(const CCaptureDeviceStatus& status, int32_t i, int32_t d, int32_t SVideoEncoderStatus::*pField)
{
    const SVideoEncoderStatus* p = Encoder(status, i, d);
    return p != nullptr ? p->*pField : 0;
}

// Takes a pointer so that the result of Entry can be passed straight in. Null leaves the caller's
// text alone; an empty stored text still counts as found and gives true.
bool CopyText(const std::wstring* pText, std::wstring& text)
{
    if (pText == nullptr)
        return false;
    text = *pText;
    return true;
}

// Takes the base type so that the video, audio and audio-out lists can share it. A null pointer to
// a derived entry converts to a null base pointer, so a bad channel index is still caught by the
// test here.
bool ControlOf(const SChannelStatus* pChannel, int32_t j, std::wstring& text)
{
    return pChannel != nullptr && CopyText(Entry(pChannel->Controls, j), text);
}

int32_t ControlsCountOf(const SChannelStatus* pChannel)
{
    return pChannel != nullptr ? static_cast<int32_t>(pChannel->Controls.size()) : 0;
}

// The channel has to be tested here even though CopyText checks for null, because the address of
// Name may not be formed from a null channel.
bool NameOf(const SChannelStatus* pChannel, std::wstring& name)
{
    return pChannel != nullptr && CopyText(&pChannel->Name, name);
}

// Returns true in both cases: the result stands for the channel having been found, which the
// callers test first, and not for the code having a name.
bool CodecNameOf(int32_t nCode, std::wstring& name)
{
    const wchar_t* wszName = FindCodecName(nCode);
    // A wstring may not be assigned a null pointer, so a code without a name becomes empty text.
    name = wszName != nullptr ? wszName : L"";
    return true;
}

}  // namespace

bool IsVideoChannelEnabled(const CCaptureDeviceStatus& status, int32_t i)
{
    const SVideoChannelStatus* p = Entry(status.VideoChannels, i);
    return p != nullptr && p->Enable;
}

bool IsVideoChannelStreaming(const CCaptureDeviceStatus& status, int32_t i)
{
    const SVideoChannelStatus* p = Entry(status.VideoChannels, i);
    return p != nullptr && p->Streaming;
}

bool IsVideoChannelVariable(const CCaptureDeviceStatus& status, int32_t i)
{
    const SVideoChannelStatus* p = Entry(status.VideoChannels, i);
    return p != nullptr && p->Variable;
}

// An index out of range answers true here, where the neighbouring flags answer false or the
// caller's default.
bool VideoChannelUsesSingleEncoder(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::UseSingleEncoder, true);
}

// The caller supplies the answer for a missing channel; for an existing one bDefault has no
// effect.
bool IsVideoChannelDeinterlaced(const CCaptureDeviceStatus& status, int32_t i, bool bDefault)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::Deinterlace, bDefault);
}

bool IsMotionDetectionEnabled(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::DetectMotion, false);
}

bool IsMotionDetected(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::MotionDetected, false);
}

bool IsVideoChannelFrameTextDisplayed(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::DisplayFrameText, false);
}

// Needs both flags: with WriteLocation set but DisplayFrameText clear the answer is false, so this
// is not the plain value of WriteLocation.
bool IsVideoChannelLocationWritten(const CCaptureDeviceStatus& status, int32_t i)
{
    const SVideoChannelStatus* p = Entry(status.VideoChannels, i);
    return p != nullptr && p->DisplayFrameText && p->WriteLocation;
}

bool IsVideoChannelSyncFrames(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::SyncFrames, false);
}

// SignalStateUnknown also stands for a missing channel, so it does not prove that the channel
// exists.
ESignalState GetVideoChannelSignalState(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::SignalState, SignalStateUnknown);
}

// The default is -1 because 0 is itself a valid channel position.
int32_t GetVideoChannelAudioChannel(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.VideoChannels, i, &SVideoChannelStatus::AudioChannel, -1);
}

// Valid values of j for GetVideoChannelControl run from 0 to one less than this count.
int32_t GetVideoChannelControlsCount(const CCaptureDeviceStatus& status, int32_t i)
{
    return ControlsCountOf(Entry(status.VideoChannels, i));
}

bool GetVideoChannelName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name)
{
    return NameOf(Entry(status.VideoChannels, i), name);
}

bool GetVideoChannelControl(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text)
{
    return ControlOf(Entry(status.VideoChannels, i), j, text);
}

// With UseSingleEncoder set and d = 1 this still reads the recording encoder, so it can differ
// from the Bitrate that GetVideoChannelParameters fills in.
int32_t GetVideoChannelBitrate(const CCaptureDeviceStatus& status, int32_t i, int32_t d)
{
    return EncoderField(status, i, d, &SVideoEncoderStatus::Bitrate);
}

int32_t GetVideoChannelRequestedBitrate(const CCaptureDeviceStatus& status, int32_t i, int32_t d)
{
    return EncoderField(status, i, d, &SVideoEncoderStatus::RequestedBitrate);
}

int32_t GetVideoChannelFrameRate(const CCaptureDeviceStatus& status, int32_t i, int32_t d)
{
    return EncoderField(status, i, d, &SVideoEncoderStatus::FrameRate);
}

int32_t GetVideoChannelRequestedFrameRate(const CCaptureDeviceStatus& status, int32_t i, int32_t d)
{
    return EncoderField(status, i, d, &SVideoEncoderStatus::RequestedFramerate);
}

int32_t GetVideoChannelCodec(const CCaptureDeviceStatus& status, int32_t i, int32_t d)
{
    return EncoderField(status, i, d, &SVideoEncoderStatus::CompressionAlgorithm);
}

// False means only that the channel or destination is out of range, which sets this apart from
// GetVideoChannelCodec, whose 0 may also be a stored value.
bool GetVideoChannelCodecName(const CCaptureDeviceStatus& status, int32_t i, int32_t d, std::wstring& name)
{
    const SVideoEncoderStatus* p = Encoder(status, i, d);
    return p != nullptr && CodecNameOf(p->CompressionAlgorithm, name);
}

bool GetVideoChannelImageSize(const CCaptureDeviceStatus& status, int32_t i, int32_t d, int32_t& width, int32_t& height)
{
    const SVideoEncoderStatus* p = Encoder(status, i, d);
    // Leaving before either assignment means that width and height change together or not at all.
    if (p == nullptr)
        return false;
    width = p->Width;
    height = p->Height;
    return true;
}

// Three indices are checked in turn: channel and destination by Encoder, then the control's
// position j by Entry. These texts belong to the encoder and are separate from the channel's own
// Controls.
bool GetVideoChannelEncoderControl(const CCaptureDeviceStatus& status, int32_t i, int32_t d, int32_t j,
                                   std::wstring& text)
{
    const SVideoEncoderStatus* p = Encoder(status, i, d);
    return p != nullptr && CopyText(Entry(p->EncoderControls, j), text);
}

bool IsAudioChannelEnabled(const CCaptureDeviceStatus& status, int32_t i)
{
    const SAudioChannelStatus* p = Entry(status.AudioChannels, i);
    return p != nullptr && p->Enable;
}

bool IsAudioChannelStreaming(const CCaptureDeviceStatus& status, int32_t i)
{
    const SAudioChannelStatus* p = Entry(status.AudioChannels, i);
    return p != nullptr && p->Streaming;
}

bool IsAudioChannelVariable(const CCaptureDeviceStatus& status, int32_t i)
{
    const SAudioChannelStatus* p = Entry(status.AudioChannels, i);
    return p != nullptr && p->Variable;
}

int32_t GetAudioChannelBitrate(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::Bitrate, 0);
}

int32_t GetAudioChannelRequestedBitrate(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::RequestedBitrate, 0);
}

int32_t GetAudioChannelSampleRate(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::SampleRate, 0);
}

int32_t GetAudioChannelNumberOfChannels(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::NumberOfChannels, 0);
}

// A missing channel gives 0, the same as a stored 0; the result of GetAudioChannelCodecName tells
// the two apart.
int32_t GetAudioChannelCodec(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::CompressionAlgorithm, 0);
}

bool GetAudioChannelCodecName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name)
{
    const SAudioChannelStatus* p = Entry(status.AudioChannels, i);
    return p != nullptr && CodecNameOf(p->CompressionAlgorithm, name);
}

bool IsAudioChannelNoiseFiltered(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::FilterNoise, false);
}

bool IsAudioParallelInOut(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioChannels, i, &SAudioChannelStatus::EnableParallelInOut, false);
}

int32_t GetAudioChannelControlsCount(const CCaptureDeviceStatus& status, int32_t i)
{
    return ControlsCountOf(Entry(status.AudioChannels, i));
}

bool GetAudioChannelName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name)
{
    return NameOf(Entry(status.AudioChannels, i), name);
}

bool GetAudioChannelControl(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text)
{
    return ControlOf(Entry(status.AudioChannels, i), j, text);
}

// The audio-out queries use the same entry type as the audio ones but a list of their own, so the
// same i names a different entry in each.
bool IsAudioOutChannelEnabled(const CCaptureDeviceStatus& status, int32_t i)
{
    const SAudioChannelStatus* p = Entry(status.AudioOutChannels, i);
    return p != nullptr && p->Enable;
}

bool IsAudioOutChannelStreaming(const CCaptureDeviceStatus& status, int32_t i)
{
    const SAudioChannelStatus* p = Entry(status.AudioOutChannels, i);
    return p != nullptr && p->Streaming;
}

int32_t GetAudioOutChannelBitrate(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioOutChannels, i, &SAudioChannelStatus::Bitrate, 0);
}

int32_t GetAudioOutChannelSampleRate(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioOutChannels, i, &SAudioChannelStatus::SampleRate, 0);
}

int32_t GetAudioOutChannelNumberOfChannels(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioOutChannels, i, &SAudioChannelStatus::NumberOfChannels, 0);
}

int32_t GetAudioOutChannelCodec(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioOutChannels, i, &SAudioChannelStatus::CompressionAlgorithm, 0);
}

bool IsAudioOutChannelNoiseFiltered(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioOutChannels, i, &SAudioChannelStatus::FilterNoise, false);
}

bool IsAudioOutParallelInOut(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.AudioOutChannels, i, &SAudioChannelStatus::EnableParallelInOut, false);
}

int32_t GetAudioOutChannelControlsCount(const CCaptureDeviceStatus& status, int32_t i)
{
    return ControlsCountOf(Entry(status.AudioOutChannels, i));
}

bool GetAudioOutChannelName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name)
{
    return NameOf(Entry(status.AudioOutChannels, i), name);
}

bool GetAudioOutChannelControl(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text)
{
    return ControlOf(Entry(status.AudioOutChannels, i), j, text);
}

bool IsSerialPortEnabled(const CCaptureDeviceStatus& status, int32_t i)
{
    const SSerialPortStatus* p = Entry(status.SerialPorts, i);
    return p != nullptr && p->Enable;
}

bool IsSerialPortStreaming(const CCaptureDeviceStatus& status, int32_t i)
{
    const SSerialPortStatus* p = Entry(status.SerialPorts, i);
    return p != nullptr && p->Streaming;
}

int32_t GetSerialPortBaudRate(const CCaptureDeviceStatus& status, int32_t i)
{
    return Field(status.SerialPorts, i, &SSerialPortStatus::BaudRate, 0);
}

// NameOf accepts a serial port entry because its type converts to SChannelStatus, as the video and
// audio entries do.
bool GetSerialPortName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name)
{
    return NameOf(Entry(status.SerialPorts, i), name);
}

// The value and the name are written only once the port is found, so on false both keep what the
// caller had in them.
bool GetInputPort(const CCaptureDeviceStatus& status, int32_t i, int32_t& value, std::wstring& name)
{
    const SPortStatus* p = Entry(status.InputPorts, i);
    if (p == nullptr)
        return false;
    value = p->Value;
    name = p->Name;
    return true;
}

bool GetOutputPort(const CCaptureDeviceStatus& status, int32_t i, int32_t& value, std::wstring& name)
{
    const SPortStatus* p = Entry(status.OutputPorts, i);
    if (p == nullptr)
        return false;
    value = p->Value;
    name = p->Name;
    return true;
}

// Reads the controls held by the device status itself, not those of a channel.
bool GetControl(const CCaptureDeviceStatus& status, int32_t i, std::wstring& text)
{
    return CopyText(Entry(status.Controls, i), text);
}

int32_t GetPtzLocationsCount(const CCaptureDeviceStatus& status, int32_t i)
{
    const SPtzEngineStatus* p = Entry(status.PtzEngines, i);
    return p != nullptr ? static_cast<int32_t>(p->PtzLocations.size()) : 0;
}

// CopyText leaves the text alone on failure, so the clearing is done here, for a bad engine index
// and a bad location index alike. A caller that ignores the result then sees empty text and not an
// earlier name.
bool GetPtzLocationName(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text)
{
    const SPtzEngineStatus* p = Entry(status.PtzEngines, i);
    if (p != nullptr && CopyText(Entry(p->PtzLocations, j), text))
        return true;
    text.clear();
    return false;
}

// Here j is a position in the preset list, while the number handed back is the one stored in the
// preset; the two need not agree. FindPtzPreset goes the other way, from number to position.
bool GetPtzPreset(const CCaptureDeviceStatus& status, int32_t i, int32_t j, int32_t& number, std::wstring& name)
{
    const SPtzEngineStatus* pEngine = Entry(status.PtzEngines, i);
    // A missing engine must give null before its preset list is touched, so one test below covers
    // both indices.
    const SPtzPreset* p = pEngine != nullptr ? Entry(pEngine->PtzPresets, j) : nullptr;
    if (p == nullptr)
        return false;
    number = p->Number;
    name = p->Name;
    return true;
}

// Searches by the stored number and returns a position that GetPtzPreset accepts as j. With
// presets numbered 5, 2, 5, asking for 5 gives 0, asking for 2 gives 1 and asking for 7 gives -1.
// A missing engine also gives -1.
int32_t FindPtzPreset(const CCaptureDeviceStatus& status, int32_t i, int32_t number)
{
    const SPtzEngineStatus* p = Entry(status.PtzEngines, i);
    if (p == nullptr)
        return -1;
    for (size_t k = 0; k < p->PtzPresets.size(); ++k) {
        if (p->PtzPresets[k].Number == number)
            return static_cast<int32_t>(k);
    }
    return -1;
}

// Compares whole texts, so part of a name does not match. The position returned can be used as j
// in GetPtzLocationName; -1 stands for a missing engine as well as for a missing name.
int32_t FindPtzLocation(const CCaptureDeviceStatus& status, int32_t i, const std::wstring& text)
{
    const SPtzEngineStatus* p = Entry(status.PtzEngines, i);
    if (p == nullptr)
        return -1;
    for (size_t k = 0; k < p->PtzLocations.size(); ++k) {
        if (p->PtzLocations[k] == text)
            return static_cast<int32_t>(k);
    }
    return -1;
}

// The index is handed over as stored and is not compared with the size of PtzLocations;
// GetPtzLocationName does that check when the index is passed on to it.
bool GetPtzDefaultLocation(const CCaptureDeviceStatus& status, int32_t i, int32_t& index, int32_t& time)
{
    const SPtzEngineStatus* p = Entry(status.PtzEngines, i);
    if (p == nullptr)
        return false;
    index = p->DefaultLocationIndex;
    time = p->DefaultLocationTime;
    return true;
}

bool GetPhoneEntry(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name, std::wstring& number,
                   bool& bSendImage)
{
    const SPhoneEntry* p = Entry(status.PhoneEntries, i);
    if (p == nullptr)
        return false;
    name = p->Name;
    number = p->PhoneNumber;
    bSendImage = p->SendImage;
    return true;
}

// Stops at the first entry that sends an image; an empty list gives false.
bool HasPhoneEntrySendingImage(const CCaptureDeviceStatus& status)
{
    for (const SPhoneEntry& entry : status.PhoneEntries) {
        if (entry.SendImage)
            return true;
    }
    return false;
}

// Sends the question on to the query for that media type, so an index out of range gives false for
// the four types that have channel lists.
bool IsMediaChannelEnabled(const CCaptureDeviceStatus& status, int32_t iMediaType, int32_t i)
{
    switch (iMediaType) {
    case MediaTypeVideo: return IsVideoChannelEnabled(status, i);
    case MediaTypeAudio: return IsAudioChannelEnabled(status, i);
    case MediaTypeAudioOut: return IsAudioOutChannelEnabled(status, i);
    case MediaTypeSerialPort: return IsSerialPortEnabled(status, i);
    // These three types have no list looked up here, so i is ignored and even -1 gives true.
    case MediaTypeECGStream:
    case MediaTypeDiagnosticStream:
    case MediaTypeTemperature: return true;
    default: return false;
    }
}

// Sets every field of the record, base fields included, so a record reused from another channel
// keeps nothing of it. On false the record is untouched.
bool GetAudioChannelParameters(const CCaptureDeviceStatus& status, int32_t i, SAudioChannelParameters& parameters)
{
    const SAudioChannelStatus* p = Entry(status.AudioChannels, i);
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

bool GetVideoChannelParameters(const CCaptureDeviceStatus& status, int32_t i, int32_t d,
                               SVideoChannelParameters& parameters)
{
    const SVideoChannelStatus* pChannel = Entry(status.VideoChannels, i);
    // The destination is checked even when a single encoder serves both, so d = 2 fails whatever
    // UseSingleEncoder says. Passing this test also means that Encoder cannot give null in the
    // next statement.
    if (pChannel == nullptr || Encoder(status, i, d) == nullptr)
        return false;
    // With UseSingleEncoder set, d = 1 takes the broadcast encoder; with it clear, d = 1 takes the
    // recording encoder. Both choices are entries of the status, so the reference binds to the
    // stored encoder without a copy.
    const SVideoEncoderStatus& encoder = pChannel->UseSingleEncoder ? pChannel->BroadcastEncoder : *Encoder(status, i, d);
    parameters.Index = i;
    // Name and Deinterlace belong to the channel and are the same for both destinations; the
    // fields after them come from the chosen encoder.
    parameters.Name = pChannel->Name;
    parameters.Deinterlace = pChannel->Deinterlace;
    parameters.Bitrate = encoder.Bitrate;
    parameters.CompressionAlgorithm = encoder.CompressionAlgorithm;
    parameters.Width = encoder.Width;
    parameters.Height = encoder.Height;
    parameters.FrameRate = encoder.FrameRate;
    return true;
}
