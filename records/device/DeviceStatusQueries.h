#pragma once
// The questions that windows, recorders, the events history, the live
// streams and the relay core ask a device status by index, so that none of
// them walks its lists. Indices are zero-based positions; one outside its
// list gives the query's default and leaves the out-arguments alone (only
// GetPtzLocationName empties its text). A video encoder is chosen by the
// media stream destination: 0 broadcast, 1 recording, anything else is out
// of range.
#include <cstdint>
#include <string>

#include "records/device/CaptureDeviceStatus.h"
#include "records/device/ChannelParameters.h"
#include "records/device/SignalState.h"

// One field of video channel i.
bool IsVideoChannelEnabled(const CCaptureDeviceStatus& status, int32_t i);
bool IsVideoChannelStreaming(const CCaptureDeviceStatus& status, int32_t i);
bool IsVideoChannelVariable(const CCaptureDeviceStatus& status, int32_t i);
bool VideoChannelUsesSingleEncoder(const CCaptureDeviceStatus& status, int32_t i);  // true out of range
bool IsVideoChannelDeinterlaced(const CCaptureDeviceStatus& status, int32_t i, bool bDefault);
bool IsMotionDetectionEnabled(const CCaptureDeviceStatus& status, int32_t i);
bool IsMotionDetected(const CCaptureDeviceStatus& status, int32_t i);
bool IsVideoChannelFrameTextDisplayed(const CCaptureDeviceStatus& status, int32_t i);
bool IsVideoChannelLocationWritten(const CCaptureDeviceStatus& status, int32_t i);
bool IsVideoChannelSyncFrames(const CCaptureDeviceStatus& status, int32_t i);
ESignalState GetVideoChannelSignalState(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetVideoChannelAudioChannel(const CCaptureDeviceStatus& status, int32_t i);  // -1 out of range
int32_t GetVideoChannelControlsCount(const CCaptureDeviceStatus& status, int32_t i);
bool GetVideoChannelName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name);
bool GetVideoChannelControl(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text);

// One field of encoder d of video channel i, whatever UseSingleEncoder says.
int32_t GetVideoChannelBitrate(const CCaptureDeviceStatus& status, int32_t i, int32_t d);
int32_t GetVideoChannelRequestedBitrate(const CCaptureDeviceStatus& status, int32_t i, int32_t d);
int32_t GetVideoChannelFrameRate(const CCaptureDeviceStatus& status, int32_t i, int32_t d);
int32_t GetVideoChannelRequestedFrameRate(const CCaptureDeviceStatus& status, int32_t i, int32_t d);
int32_t GetVideoChannelCodec(const CCaptureDeviceStatus& status, int32_t i, int32_t d);
// Empty text (and true) for a code without a row.
bool GetVideoChannelCodecName(const CCaptureDeviceStatus& status, int32_t i, int32_t d, std::wstring& name);
bool GetVideoChannelImageSize(const CCaptureDeviceStatus& status, int32_t i, int32_t d, int32_t& width, int32_t& height);
bool GetVideoChannelEncoderControl(const CCaptureDeviceStatus& status, int32_t i, int32_t d, int32_t j,
                                   std::wstring& text);

// Audio channel i.
bool IsAudioChannelEnabled(const CCaptureDeviceStatus& status, int32_t i);
bool IsAudioChannelStreaming(const CCaptureDeviceStatus& status, int32_t i);
bool IsAudioChannelVariable(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioChannelBitrate(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioChannelRequestedBitrate(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioChannelSampleRate(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioChannelNumberOfChannels(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioChannelCodec(const CCaptureDeviceStatus& status, int32_t i);
bool GetAudioChannelCodecName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name);
bool IsAudioChannelNoiseFiltered(const CCaptureDeviceStatus& status, int32_t i);
bool IsAudioParallelInOut(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioChannelControlsCount(const CCaptureDeviceStatus& status, int32_t i);
bool GetAudioChannelName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name);
bool GetAudioChannelControl(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text);

// Audio-out channel i.
bool IsAudioOutChannelEnabled(const CCaptureDeviceStatus& status, int32_t i);
bool IsAudioOutChannelStreaming(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioOutChannelBitrate(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioOutChannelSampleRate(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioOutChannelNumberOfChannels(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioOutChannelCodec(const CCaptureDeviceStatus& status, int32_t i);
bool IsAudioOutChannelNoiseFiltered(const CCaptureDeviceStatus& status, int32_t i);
bool IsAudioOutParallelInOut(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetAudioOutChannelControlsCount(const CCaptureDeviceStatus& status, int32_t i);
bool GetAudioOutChannelName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name);
bool GetAudioOutChannelControl(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text);

// Serial port i.
bool IsSerialPortEnabled(const CCaptureDeviceStatus& status, int32_t i);
bool IsSerialPortStreaming(const CCaptureDeviceStatus& status, int32_t i);
int32_t GetSerialPortBaudRate(const CCaptureDeviceStatus& status, int32_t i);
bool GetSerialPortName(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name);

// Ports, device controls, camera engines and phone entries.
bool GetInputPort(const CCaptureDeviceStatus& status, int32_t i, int32_t& value, std::wstring& name);
bool GetOutputPort(const CCaptureDeviceStatus& status, int32_t i, int32_t& value, std::wstring& name);
bool GetControl(const CCaptureDeviceStatus& status, int32_t i, std::wstring& text);
int32_t GetPtzLocationsCount(const CCaptureDeviceStatus& status, int32_t i);
// Empties the text when either index is out of range.
bool GetPtzLocationName(const CCaptureDeviceStatus& status, int32_t i, int32_t j, std::wstring& text);
bool GetPtzPreset(const CCaptureDeviceStatus& status, int32_t i, int32_t j, int32_t& number, std::wstring& name);
// First position, or -1.
int32_t FindPtzPreset(const CCaptureDeviceStatus& status, int32_t i, int32_t number);
// First position of exactly that name (case-sensitive), or -1.
int32_t FindPtzLocation(const CCaptureDeviceStatus& status, int32_t i, const std::wstring& text);
bool GetPtzDefaultLocation(const CCaptureDeviceStatus& status, int32_t i, int32_t& index, int32_t& time);
bool GetPhoneEntry(const CCaptureDeviceStatus& status, int32_t i, std::wstring& name, std::wstring& number,
                   bool& bSendImage);
bool HasPhoneEntrySendingImage(const CCaptureDeviceStatus& status);

// By media type code: video, audio, audio out and serial ports by channel;
// the ECG, diagnostic and temperature streams always; the rest never.
bool IsMediaChannelEnabled(const CCaptureDeviceStatus& status, int32_t iMediaType, int32_t i);

// Fill the channel parameter records; false when the channel (or the
// destination) is out of range. The video record's Rotation is kept; with
// UseSingleEncoder the broadcast encoder stands for both destinations.
bool GetAudioChannelParameters(const CCaptureDeviceStatus& status, int32_t i, SAudioChannelParameters& parameters);
bool GetVideoChannelParameters(const CCaptureDeviceStatus& status, int32_t i, int32_t d,
                               SVideoChannelParameters& parameters);
