#include "records/device/DeviceStatusQueries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Two video channels (the first with distinct encoders), one audio, one
// audio-out and one serial port, ports, one camera engine, phone entries.
CCaptureDeviceStatus SampleStatus()
{
    CCaptureDeviceStatus s;
    SVideoChannelStatus video;
    video.Name = L"cam0";
    video.Enable = true;
    video.Streaming = true;
    video.Variable = false;
    video.UseSingleEncoder = false;
    video.Deinterlace = true;
    video.DisplayFrameText = true;
    video.WriteLocation = true;
    video.AudioChannel = 0;
    video.SignalState = SignalStateDetected;
    video.Controls = {L"bright", L"contrast"};
    video.BroadcastEncoder = {320, 240, 10, 12, 100000, 110000, 30, 2, {L"gop=10"}};
    video.RecordingEncoder = {1280, 720, 25, 26, 900000, 910000, 30, 7, {L"gop=50", L"q=3"}};
    s.VideoChannels.push_back(video);
    SVideoChannelStatus second;
    second.Name = L"cam1";
    second.Enable = false;
    second.WriteLocation = true;  // without frame text: no location written
    second.BroadcastEncoder.CompressionAlgorithm = 3;
    s.VideoChannels.push_back(second);

    SAudioChannelStatus audio;
    audio.Name = L"mic";
    audio.Bitrate = 64000;
    audio.RequestedBitrate = 32000;
    audio.SampleRate = 8000;
    audio.NumberOfChannels = 2;
    audio.ChannelSampleSize = 16;
    audio.CompressionAlgorithm = 1;
    audio.FilterNoise = true;
    audio.Controls = {L"gain"};
    s.AudioChannels.push_back(audio);
    SAudioChannelStatus out;
    out.Name = L"speaker";
    out.Enable = false;
    out.EnableParallelInOut = true;
    out.SampleRate = 16000;
    s.AudioOutChannels.push_back(out);

    SSerialPortStatus serial;
    serial.Name = L"COM1";
    serial.BaudRate = 9600;
    s.SerialPorts.push_back(serial);
    s.InputPorts.push_back({1, L"door"});
    s.OutputPorts.push_back({0, L"siren"});
    s.Controls = {L"led=on"};

    SPtzEngineStatus engine;
    engine.PtzLocations = {L"Gate", L"gate"};
    engine.PtzPresets = {{5, L"five"}, {9, L"nine"}, {5, L"again"}};
    engine.DefaultLocationIndex = 1;
    engine.DefaultLocationTime = 30;
    s.PtzEngines.push_back(engine);
    s.PhoneEntries = {{L"a", L"111", false}, {L"b", L"222", true}};
    return s;
}

}  // namespace

TEST(DeviceStatusQueriesTest, OutOfRangeGivesTheDefaults)
{
    const CCaptureDeviceStatus s = SampleStatus();
    const CCaptureDeviceStatus empty;
    for (int32_t i : {-1, 2, INT32_MIN, INT32_MAX}) {
        EXPECT_FALSE(IsVideoChannelEnabled(s, i));
        EXPECT_TRUE(VideoChannelUsesSingleEncoder(s, i));
        EXPECT_TRUE(IsVideoChannelDeinterlaced(s, i, true));
        EXPECT_FALSE(IsVideoChannelDeinterlaced(s, i, false));
        EXPECT_EQ(GetVideoChannelSignalState(s, i), SignalStateUnknown);
        EXPECT_EQ(GetVideoChannelAudioChannel(s, i), -1);
        EXPECT_EQ(GetVideoChannelControlsCount(s, i), 0);
        EXPECT_EQ(GetVideoChannelBitrate(s, i, 0), 0);
        EXPECT_FALSE(IsAudioChannelEnabled(s, i));
        EXPECT_FALSE(IsSerialPortEnabled(s, i));
        EXPECT_EQ(GetPtzLocationsCount(s, i), 0);
        EXPECT_EQ(FindPtzPreset(s, i, 5), -1);
    }
    EXPECT_EQ(GetVideoChannelAudioChannel(empty, 0), -1);
    EXPECT_FALSE(HasPhoneEntrySendingImage(empty));

    // Out-arguments stay as they were.
    std::wstring text = L"untouched";
    int32_t a = 7;
    int32_t b = 8;
    bool bFlag = true;
    EXPECT_FALSE(GetVideoChannelName(s, 5, text));
    EXPECT_FALSE(GetVideoChannelControl(s, 0, 2, text));
    EXPECT_FALSE(GetVideoChannelImageSize(s, 0, 2, a, b));
    EXPECT_FALSE(GetVideoChannelEncoderControl(s, 0, 0, 1, text));
    EXPECT_FALSE(GetVideoChannelCodecName(s, 0, -1, text));
    EXPECT_FALSE(GetAudioChannelControl(s, 0, -1, text));
    EXPECT_FALSE(GetAudioOutChannelName(s, 1, text));
    EXPECT_FALSE(GetSerialPortName(s, 1, text));
    EXPECT_FALSE(GetInputPort(s, 1, a, text));
    EXPECT_FALSE(GetOutputPort(s, -1, a, text));
    EXPECT_FALSE(GetControl(s, 1, text));
    EXPECT_FALSE(GetPtzPreset(s, 0, 5, a, text));
    EXPECT_FALSE(GetPtzDefaultLocation(s, 1, a, b));
    EXPECT_FALSE(GetPhoneEntry(s, 2, text, text, bFlag));
    EXPECT_EQ(text, L"untouched");
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);
    EXPECT_TRUE(bFlag);

    // The one exception: a missing camera location empties the text.
    EXPECT_FALSE(GetPtzLocationName(s, 0, 5, text));
    EXPECT_EQ(text, L"");
}

TEST(DeviceStatusQueriesTest, VideoChannelFields)
{
    const CCaptureDeviceStatus s = SampleStatus();
    EXPECT_TRUE(IsVideoChannelEnabled(s, 0));
    EXPECT_FALSE(IsVideoChannelEnabled(s, 1));
    EXPECT_TRUE(IsVideoChannelStreaming(s, 0));
    EXPECT_FALSE(IsVideoChannelVariable(s, 0));
    EXPECT_FALSE(VideoChannelUsesSingleEncoder(s, 0));
    EXPECT_TRUE(VideoChannelUsesSingleEncoder(s, 1));
    EXPECT_TRUE(IsVideoChannelDeinterlaced(s, 0, false));
    EXPECT_TRUE(IsVideoChannelLocationWritten(s, 0));
    EXPECT_FALSE(IsVideoChannelLocationWritten(s, 1));
    EXPECT_EQ(GetVideoChannelSignalState(s, 0), SignalStateDetected);
    EXPECT_EQ(GetVideoChannelAudioChannel(s, 0), 0);
    EXPECT_EQ(GetVideoChannelControlsCount(s, 0), 2);
    std::wstring text;
    EXPECT_TRUE(GetVideoChannelControl(s, 0, 1, text));
    EXPECT_EQ(text, L"contrast");
    EXPECT_TRUE(GetVideoChannelName(s, 1, text));
    EXPECT_EQ(text, L"cam1");
}

TEST(DeviceStatusQueriesTest, EncoderChosenByDestination)
{
    CCaptureDeviceStatus s = SampleStatus();
    // The encoder getters read the chosen encoder whatever UseSingleEncoder says.
    s.VideoChannels[0].UseSingleEncoder = true;
    EXPECT_EQ(GetVideoChannelBitrate(s, 0, 0), 100000);
    EXPECT_EQ(GetVideoChannelBitrate(s, 0, 1), 900000);
    EXPECT_EQ(GetVideoChannelRequestedBitrate(s, 0, 1), 910000);
    EXPECT_EQ(GetVideoChannelFrameRate(s, 0, 0), 10);
    EXPECT_EQ(GetVideoChannelRequestedFrameRate(s, 0, 1), 26);
    EXPECT_EQ(GetVideoChannelCodec(s, 0, 1), 7);
    EXPECT_EQ(GetVideoChannelBitrate(s, 0, 2), 0);
    int32_t w = 0;
    int32_t h = 0;
    EXPECT_TRUE(GetVideoChannelImageSize(s, 0, 1, w, h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    std::wstring text;
    EXPECT_TRUE(GetVideoChannelEncoderControl(s, 0, 1, 1, text));
    EXPECT_EQ(text, L"q=3");

    // The first row of code 2 names it; a code without a row gives empty text.
    EXPECT_TRUE(GetVideoChannelCodecName(s, 0, 0, text));
    EXPECT_EQ(text, L"PCMU");
    text = L"x";
    EXPECT_TRUE(GetVideoChannelCodecName(s, 1, 0, text));
    EXPECT_EQ(text, L"");
    EXPECT_TRUE(GetAudioChannelCodecName(s, 0, text));
    EXPECT_EQ(text, L"PCMA");
}

TEST(DeviceStatusQueriesTest, AudioSerialPortsAndPhone)
{
    const CCaptureDeviceStatus s = SampleStatus();
    EXPECT_TRUE(IsAudioChannelEnabled(s, 0));
    EXPECT_EQ(GetAudioChannelBitrate(s, 0), 64000);
    EXPECT_EQ(GetAudioChannelRequestedBitrate(s, 0), 32000);
    EXPECT_EQ(GetAudioChannelSampleRate(s, 0), 8000);
    EXPECT_EQ(GetAudioChannelNumberOfChannels(s, 0), 2);
    EXPECT_EQ(GetAudioChannelCodec(s, 0), 1);
    EXPECT_TRUE(IsAudioChannelNoiseFiltered(s, 0));
    EXPECT_FALSE(IsAudioParallelInOut(s, 0));
    EXPECT_EQ(GetAudioChannelControlsCount(s, 0), 1);
    EXPECT_FALSE(IsAudioOutChannelEnabled(s, 0));
    EXPECT_TRUE(IsAudioOutParallelInOut(s, 0));
    EXPECT_EQ(GetAudioOutChannelSampleRate(s, 0), 16000);
    EXPECT_EQ(GetAudioOutChannelNumberOfChannels(s, 0), 1);
    EXPECT_EQ(GetAudioOutChannelControlsCount(s, 0), 0);
    EXPECT_EQ(GetSerialPortBaudRate(s, 0), 9600);
    EXPECT_TRUE(IsSerialPortEnabled(s, 0));
    EXPECT_FALSE(IsSerialPortStreaming(s, 0));

    std::wstring name;
    std::wstring number;
    int32_t value = 0;
    EXPECT_TRUE(GetInputPort(s, 0, value, name));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(name, L"door");
    EXPECT_TRUE(GetControl(s, 0, name));
    EXPECT_EQ(name, L"led=on");
    bool bSendImage = false;
    EXPECT_TRUE(GetPhoneEntry(s, 1, name, number, bSendImage));
    EXPECT_EQ(number, L"222");
    EXPECT_TRUE(bSendImage);
    EXPECT_TRUE(HasPhoneEntrySendingImage(s));
}

TEST(DeviceStatusQueriesTest, CameraEngine)
{
    const CCaptureDeviceStatus s = SampleStatus();
    EXPECT_EQ(GetPtzLocationsCount(s, 0), 2);
    EXPECT_EQ(FindPtzPreset(s, 0, 5), 0);
    EXPECT_EQ(FindPtzPreset(s, 0, 9), 1);
    EXPECT_EQ(FindPtzPreset(s, 0, 4), -1);
    EXPECT_EQ(FindPtzLocation(s, 0, L"gate"), 1);
    EXPECT_EQ(FindPtzLocation(s, 0, L"GATE"), -1);
    int32_t number = 0;
    std::wstring name;
    EXPECT_TRUE(GetPtzPreset(s, 0, 2, number, name));
    EXPECT_EQ(number, 5);
    EXPECT_EQ(name, L"again");
    EXPECT_TRUE(GetPtzLocationName(s, 0, 0, name));
    EXPECT_EQ(name, L"Gate");
    int32_t index = 0;
    int32_t time = 0;
    EXPECT_TRUE(GetPtzDefaultLocation(s, 0, index, time));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(time, 30);
}

TEST(DeviceStatusQueriesTest, MediaChannelEnabledByType)
{
    const CCaptureDeviceStatus s = SampleStatus();
    struct SCase {
        int32_t iMediaType;
        int32_t i;
        bool bEnabled;
    };
    const SCase cases[] = {
        {1, 0, true}, {1, 1, false}, {2, 0, true}, {2, 1, false}, {7, 0, false}, {13, 0, true}, {13, 1, false},
        {9, -4, true}, {10, 99, true}, {12, 99, true}, {3, 0, false}, {11, 0, false}, {0, 0, false}, {-1, 0, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(IsMediaChannelEnabled(s, c.iMediaType, c.i), c.bEnabled) << c.iMediaType << " " << c.i;
}

TEST(DeviceStatusQueriesTest, ChannelParameters)
{
    CCaptureDeviceStatus s = SampleStatus();
    SVideoChannelParameters video;
    video.Rotation = 3;
    EXPECT_FALSE(GetVideoChannelParameters(s, 0, 2, video));
    EXPECT_FALSE(GetVideoChannelParameters(s, 2, 0, video));
    EXPECT_EQ(video.Index, -1);

    // Separate encoders: the destination's own.
    ASSERT_TRUE(GetVideoChannelParameters(s, 0, 1, video));
    EXPECT_EQ(video.Index, 0);
    EXPECT_EQ(video.Name, L"cam0");
    EXPECT_TRUE(video.Deinterlace);
    EXPECT_EQ(video.Bitrate, 900000);
    EXPECT_EQ(video.FrameRate, 25);
    EXPECT_EQ(video.Width, 1280);
    EXPECT_EQ(video.Height, 720);
    EXPECT_EQ(video.CompressionAlgorithm, 7);
    EXPECT_EQ(video.Rotation, 3);

    // A single encoder stands for both.
    s.VideoChannels[0].UseSingleEncoder = true;
    ASSERT_TRUE(GetVideoChannelParameters(s, 0, 1, video));
    EXPECT_EQ(video.Bitrate, 100000);
    EXPECT_EQ(video.FrameRate, 10);
    EXPECT_EQ(video.Width, 320);
    EXPECT_EQ(video.CompressionAlgorithm, 2);

    SAudioChannelParameters audio;
    EXPECT_FALSE(GetAudioChannelParameters(s, 1, audio));
    ASSERT_TRUE(GetAudioChannelParameters(s, 0, audio));
    EXPECT_EQ(audio.Index, 0);
    EXPECT_EQ(audio.Name, L"mic");
    EXPECT_EQ(audio.Bitrate, 64000);
    EXPECT_EQ(audio.CompressionAlgorithm, 1);
    EXPECT_EQ(audio.SampleRate, 8000);
    EXPECT_EQ(audio.NumberOfChannels, 2);
    EXPECT_EQ(audio.ChannelSampleSize, 16);
}
