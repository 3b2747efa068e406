/*
 * Checks the query methods of a capture device status, using one sample record whose values the
 * tests expect back. Getters that return a value answer a bad index with a default, while those
 * that fill out-arguments return false and, with one exception, leave the arguments alone. Video
 * encoder queries take a channel and a destination, and the destination picks the broadcast or the
 * recording encoder. The final test copies channels into parameter objects, where the
 * single-encoder setting does matter. Tests that change the sample work on a record of their own.
 */
#include "records/device/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "records/device/ChannelParameters.h"

namespace {

// Two video channels (the first with distinct encoders), one audio, one
// audio-out and one serial port, ports, one camera engine, phone entries.
CCaptureDeviceStatus SampleQueryStatus()
{
    // The expectations in the tests below repeat these values, so a change here has to be carried
    // over to them. Actual and requested figures differ on purpose, so that a getter reading the
    // wrong one is caught.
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
    // The values go by position: width, height, frame rate, requested frame rate, bitrate and
    // requested bitrate, then, after the 30, the codec and the list of controls. A field inserted
    // into the encoder type would shift them.
    video.BroadcastEncoder = {320, 240, 10, 12, 100000, 110000, 30, 2, {L"gop=10"}};
    video.RecordingEncoder = {1280, 720, 25, 26, 900000, 910000, 30, 7, {L"gop=50", L"q=3"}};
    s.VideoChannels.push_back(video);
    SVideoChannelStatus second;
    second.Name = L"cam1";
    second.Enable = false;
    second.WriteLocation = true;  // without frame text: no location written
    // Code 3 has no codec name, which the test of codec names needs.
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
    // The number of channels and the controls are left unset, so the getters show their defaults
    // of 1 and 0.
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
    // The two names differ only in case, to show that the search is exact.
    engine.PtzLocations = {L"Gate", L"gate"};
    // Number 5 occurs twice, so a search by number can be told apart from access by position.
    engine.PtzPresets = {{5, L"five"}, {9, L"nine"}, {5, L"again"}};
    engine.DefaultLocationIndex = 1;
    engine.DefaultLocationTime = 30;
    s.PtzEngines.push_back(engine);
    // Only the second entry sends images, so the search for one has to go past the first.
    s.PhoneEntries = {{L"a", L"111", false}, {L"b", L"222", true}};
    return s;
}

}  // namespace

TEST(DeviceStatusQueriesTest, OutOfRangeGivesTheDefaults)
{
    const CCaptureDeviceStatus s = SampleQueryStatus();
    const CCaptureDeviceStatus empty;
    // The sample has two video channels and fewer entries in the other lists queried here, so -1
    // and 2 lie just outside. The two extremes would expose a check that does arithmetic on the
    // index.
    for (int32_t i : {-1, 2, INT32_MIN, INT32_MAX}) {
        EXPECT_FALSE(s.IsVideoChannelEnabled(i));
        // A channel that does not exist counts as having a single encoder.
        EXPECT_TRUE(s.VideoChannelUsesSingleEncoder(i));
        // The second argument is the answer for a missing channel, so it comes back unchanged.
        EXPECT_TRUE(s.IsVideoChannelDeinterlaced(i, true));
        EXPECT_FALSE(s.IsVideoChannelDeinterlaced(i, false));
        EXPECT_EQ(s.GetVideoChannelSignalState(i), SignalStateUnknown);
        EXPECT_EQ(s.GetVideoChannelAudioChannel(i), -1);
        EXPECT_EQ(s.GetVideoChannelControlsCount(i), 0);
        EXPECT_EQ(s.GetVideoChannelBitrate(i, 0), 0);
        EXPECT_FALSE(s.IsAudioChannelEnabled(i));
        EXPECT_FALSE(s.IsSerialPortEnabled(i));
        EXPECT_EQ(s.GetPtzLocationsCount(i), 0);
        EXPECT_EQ(s.FindPtzPreset(i, 5), -1);
    }
    // In an empty record even index 0 is out of range.
    EXPECT_EQ(empty.GetVideoChannelAudioChannel(0), -1);
    EXPECT_FALSE(empty.HasPhoneEntrySendingImage());

    // Out-arguments stay as they were.
    std::wstring text = L"untouched";
    // These variables are passed to all the failing calls that follow, so a write by one of them
    // shows in the checks after the last call.
    int32_t a = 7;
    int32_t b = 8;
    bool bFlag = true;
    EXPECT_FALSE(s.GetVideoChannelName(5, text));
    // Here the channel exists and the second index is the bad one. Channel 0 has controls 0 and 1,
    // destinations stop at 1, and the broadcast encoder has a single control.
    EXPECT_FALSE(s.GetVideoChannelControl(0, 2, text));
    EXPECT_FALSE(s.GetVideoChannelImageSize(0, 2, a, b));
    EXPECT_FALSE(s.GetVideoChannelEncoderControl(0, 0, 1, text));
    EXPECT_FALSE(s.GetVideoChannelCodecName(0, -1, text));
    EXPECT_FALSE(s.GetAudioChannelControl(0, -1, text));
    EXPECT_FALSE(s.GetAudioOutChannelName(1, text));
    EXPECT_FALSE(s.GetSerialPortName(1, text));
    EXPECT_FALSE(s.GetInputPort(1, a, text));
    EXPECT_FALSE(s.GetOutputPort(-1, a, text));
    EXPECT_FALSE(s.GetControl(1, text));
    // The 5 is a position, not a preset number. A preset numbered 5 exists, but the list has just
    // three entries, so the call fails.
    EXPECT_FALSE(s.GetPtzPreset(0, 5, a, text));
    EXPECT_FALSE(s.GetPtzDefaultLocation(1, a, b));
    EXPECT_FALSE(s.GetPhoneEntry(2, text, text, bFlag));
    EXPECT_EQ(text, L"untouched");
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);
    EXPECT_TRUE(bFlag);

    // The one exception: a missing camera location empties the text.
    EXPECT_FALSE(s.GetPtzLocationName(0, 5, text));
    // Callers of this getter cannot count on keeping their earlier text when it returns false.
    EXPECT_EQ(text, L"");
}

TEST(DeviceStatusQueriesTest, VideoChannelFields)
{
    const CCaptureDeviceStatus s = SampleQueryStatus();
    EXPECT_TRUE(s.IsVideoChannelEnabled(0));
    EXPECT_FALSE(s.IsVideoChannelEnabled(1));
    EXPECT_TRUE(s.IsVideoChannelStreaming(0));
    EXPECT_FALSE(s.IsVideoChannelVariable(0));
    EXPECT_FALSE(s.VideoChannelUsesSingleEncoder(0));
    // The sample never sets this for channel 1, so true is the default of the record itself.
    EXPECT_TRUE(s.VideoChannelUsesSingleEncoder(1));
    EXPECT_TRUE(s.IsVideoChannelDeinterlaced(0, false));
    EXPECT_TRUE(s.IsVideoChannelLocationWritten(0));
    EXPECT_FALSE(s.IsVideoChannelLocationWritten(1));
    EXPECT_EQ(s.GetVideoChannelSignalState(0), SignalStateDetected);
    EXPECT_EQ(s.GetVideoChannelAudioChannel(0), 0);
    EXPECT_EQ(s.GetVideoChannelControlsCount(0), 2);
    std::wstring text;
    EXPECT_TRUE(s.GetVideoChannelControl(0, 1, text));
    EXPECT_EQ(text, L"contrast");
    EXPECT_TRUE(s.GetVideoChannelName(1, text));
    EXPECT_EQ(text, L"cam1");
}

TEST(DeviceStatusQueriesTest, EncoderChosenByDestination)
{
    CCaptureDeviceStatus s = SampleQueryStatus();
    // The encoder getters read the chosen encoder whatever UseSingleEncoder says.
    s.VideoChannels[0].UseSingleEncoder = true;
    // Destination 0 reads the broadcast encoder and 1 the recording encoder. Any other value, such
    // as the 2 below, gives 0.
    EXPECT_EQ(s.GetVideoChannelBitrate(0, 0), 100000);
    EXPECT_EQ(s.GetVideoChannelBitrate(0, 1), 900000);
    EXPECT_EQ(s.GetVideoChannelRequestedBitrate(0, 1), 910000);
    EXPECT_EQ(s.GetVideoChannelFrameRate(0, 0), 10);
    EXPECT_EQ(s.GetVideoChannelRequestedFrameRate(0, 1), 26);
    EXPECT_EQ(s.GetVideoChannelCodec(0, 1), 7);
    EXPECT_EQ(s.GetVideoChannelBitrate(0, 2), 0);
    int32_t w = 0;
    int32_t h = 0;
    EXPECT_TRUE(s.GetVideoChannelImageSize(0, 1, w, h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    std::wstring text;
    EXPECT_TRUE(s.GetVideoChannelEncoderControl(0, 1, 1, text));
    EXPECT_EQ(text, L"q=3");

    // The first row of code 2 names it; a code without a row gives empty text.
    EXPECT_TRUE(s.GetVideoChannelCodecName(0, 0, text));
    EXPECT_EQ(text, L"PCMU");
    // Starting from other text shows that the call empties it. It still returns true, because the
    // channel and the destination exist even though code 3 has no name.
    text = L"x";
    EXPECT_TRUE(s.GetVideoChannelCodecName(1, 0, text));
    EXPECT_EQ(text, L"");
    EXPECT_TRUE(s.GetAudioChannelCodecName(0, text));
    EXPECT_EQ(text, L"PCMA");
}

TEST(DeviceStatusQueriesTest, AudioSerialPortsAndPhone)
{
    const CCaptureDeviceStatus s = SampleQueryStatus();
    EXPECT_TRUE(s.IsAudioChannelEnabled(0));
    EXPECT_EQ(s.GetAudioChannelBitrate(0), 64000);
    EXPECT_EQ(s.GetAudioChannelRequestedBitrate(0), 32000);
    EXPECT_EQ(s.GetAudioChannelSampleRate(0), 8000);
    EXPECT_EQ(s.GetAudioChannelNumberOfChannels(0), 2);
    EXPECT_EQ(s.GetAudioChannelCodec(0), 1);
    EXPECT_TRUE(s.IsAudioChannelNoiseFiltered(0));
    EXPECT_FALSE(s.IsAudioParallelInOut(0));
    EXPECT_EQ(s.GetAudioChannelControlsCount(0), 1);
    // Audio-out channels are a list of their own: index 0 is mic for the getters above and speaker
    // for these, which is why the parallel setting is false there and true here.
    EXPECT_FALSE(s.IsAudioOutChannelEnabled(0));
    EXPECT_TRUE(s.IsAudioOutParallelInOut(0));
    EXPECT_EQ(s.GetAudioOutChannelSampleRate(0), 16000);
    EXPECT_EQ(s.GetAudioOutChannelNumberOfChannels(0), 1);
    EXPECT_EQ(s.GetAudioOutChannelControlsCount(0), 0);
    EXPECT_EQ(s.GetSerialPortBaudRate(0), 9600);
    // The sample sets a name and a baud rate only, so these two answers are defaults: enabled but
    // not streaming.
    EXPECT_TRUE(s.IsSerialPortEnabled(0));
    EXPECT_FALSE(s.IsSerialPortStreaming(0));

    std::wstring name;
    std::wstring number;
    int32_t value = 0;
    EXPECT_TRUE(s.GetInputPort(0, value, name));
    // This is the value stored with the port, not its position, which is 0.
    EXPECT_EQ(value, 1);
    EXPECT_EQ(name, L"door");
    EXPECT_TRUE(s.GetControl(0, name));
    EXPECT_EQ(name, L"led=on");
    bool bSendImage = false;
    EXPECT_TRUE(s.GetPhoneEntry(1, name, number, bSendImage));
    EXPECT_EQ(number, L"222");
    EXPECT_TRUE(bSendImage);
    EXPECT_TRUE(s.HasPhoneEntrySendingImage());
}

TEST(DeviceStatusQueriesTest, CameraEngine)
{
    const CCaptureDeviceStatus s = SampleQueryStatus();
    EXPECT_EQ(s.GetPtzLocationsCount(0), 2);
    // The search returns a position, not a number, and stops at the first match: 5 is stored at
    // positions 0 and 2, and the answer is 0.
    EXPECT_EQ(s.FindPtzPreset(0, 5), 0);
    EXPECT_EQ(s.FindPtzPreset(0, 9), 1);
    EXPECT_EQ(s.FindPtzPreset(0, 4), -1);
    EXPECT_EQ(s.FindPtzLocation(0, L"gate"), 1);
    EXPECT_EQ(s.FindPtzLocation(0, L"GATE"), -1);
    int32_t number = 0;
    std::wstring name;
    // Access by position reaches the second preset numbered 5, which the search never returns.
    EXPECT_TRUE(s.GetPtzPreset(0, 2, number, name));
    EXPECT_EQ(number, 5);
    EXPECT_EQ(name, L"again");
    EXPECT_TRUE(s.GetPtzLocationName(0, 0, name));
    EXPECT_EQ(name, L"Gate");
    int32_t index = 0;
    int32_t time = 0;
    EXPECT_TRUE(s.GetPtzDefaultLocation(0, index, time));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(time, 30);
}

TEST(DeviceStatusQueriesTest, MediaChannelEnabledByType)
{
    const CCaptureDeviceStatus s = SampleQueryStatus();
    struct SCase {
        int32_t iMediaType;
        int32_t i;
        bool bEnabled;
    };
    // Types 1, 2 and 13 depend on the index. Types 9, 10 and 12 give true without looking at it,
    // even for -4 or 99. Types 3, 11, 0 and -1 give false even for index 0.
    const SCase cases[] = {
        {1, 0, true}, {1, 1, false}, {2, 0, true}, {2, 1, false}, {7, 0, false}, {13, 0, true}, {13, 1, false},
        {9, -4, true}, {10, 99, true}, {12, 99, true}, {3, 0, false}, {11, 0, false}, {0, 0, false}, {-1, 0, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(s.IsMediaChannelEnabled(c.iMediaType, c.i), c.bEnabled) << c.iMediaType << " " << c.i;
}

TEST(DeviceStatusQueriesTest, ChannelParameters)
{
    CCaptureDeviceStatus s = SampleQueryStatus();
    SVideoChannelParameters video;
    // Set beforehand to show that filling the parameters leaves the rotation alone; it is still 3
    // after the successful call.
    video.Rotation = 3;
    // A bad destination and a bad channel both fail without touching the target, so its index is
    // still -1.
    EXPECT_FALSE(s.GetVideoChannelParameters(0, 2, video));
    EXPECT_FALSE(s.GetVideoChannelParameters(2, 0, video));
    EXPECT_EQ(video.Index, -1);

    // Separate encoders: the destination's own.
    ASSERT_TRUE(s.GetVideoChannelParameters(0, 1, video));
    EXPECT_EQ(video.Index, 0);
    EXPECT_EQ(video.Name, L"cam0");
    EXPECT_TRUE(video.Deinterlace);
    // The actual figures are copied, not the requested ones: 900000 and 25 rather than 910000 and
    // 26.
    EXPECT_EQ(video.Bitrate, 900000);
    EXPECT_EQ(video.FrameRate, 25);
    EXPECT_EQ(video.Width, 1280);
    EXPECT_EQ(video.Height, 720);
    EXPECT_EQ(video.CompressionAlgorithm, 7);
    EXPECT_EQ(video.Rotation, 3);

    // A single encoder stands for both.
    s.VideoChannels[0].UseSingleEncoder = true;
    // Destination 1 now yields the broadcast encoder's values, 100000 instead of 900000. The
    // direct getters ignore this setting and would still return 900000, so the two ways of asking
    // can differ.
    ASSERT_TRUE(s.GetVideoChannelParameters(0, 1, video));
    EXPECT_EQ(video.Bitrate, 100000);
    EXPECT_EQ(video.FrameRate, 10);
    EXPECT_EQ(video.Width, 320);
    EXPECT_EQ(video.CompressionAlgorithm, 2);

    SAudioChannelParameters audio;
    EXPECT_FALSE(s.GetAudioChannelParameters(1, audio));
    ASSERT_TRUE(s.GetAudioChannelParameters(0, audio));
    EXPECT_EQ(audio.Index, 0);
    EXPECT_EQ(audio.Name, L"mic");
    // Here too the actual bitrate is taken, not the requested 32000.
    EXPECT_EQ(audio.Bitrate, 64000);
    EXPECT_EQ(audio.CompressionAlgorithm, 1);
    EXPECT_EQ(audio.SampleRate, 8000);
    EXPECT_EQ(audio.NumberOfChannels, 2);
    EXPECT_EQ(audio.ChannelSampleSize, 16);
}
