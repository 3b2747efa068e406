// A real talk-back: a sox-made recording played by the virtual microphone,
// through the voice gate, FFmpeg's encoder and a real relay core, to an
// emulated device on loopback; ffprobe, ffmpeg and sox judge what arrived.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "console/live/AudioStreamProtocolTarget.h"
#include "console/live/AudioTalkLink.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "platform/audio/tests/AudioTestSupport.h"
#include "platform/ui/UiBackend.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/RunTool.h"
#include "testing/TestUserMonitor.h"
#include "testing/peers/DeviceEmulator.h"

namespace talk_back_interop_test {

// Runs one talk-back from end to end and checks it at three points: the talk states posted to the
// main window, the fields of the packets the device received, and the sound their joined payloads
// decode to. The order of the steps matters: the relay core must list the device before the link
// opens, both end packets are awaited before it closes, and the copy thread must be gone before
// the relay core is destroyed. Without sox, ffprobe or ffmpeg the test is skipped.
constexpr int32_t kTalkDevice = 47;
constexpr int32_t kAudioOut = 0;

// A number after the label in sox's "stat" report.
double SoxStat(const std::string& report, const std::string& label)
{
    // The label must match sox's own spacing, but blanks between it and the colon do no harm. A
    // missing label or colon gives -1, which lies outside the ranges checked below and so fails
    // the test.
    const size_t at = report.find(label);
    if (at == std::string::npos)
        return -1;
    const size_t colon = report.find(':', at);
    return colon == std::string::npos ? -1 : std::atof(report.c_str() + colon + 1);
}

TEST(Interop_talk_sox_ffprobe, TwoSpurtsReachTheDeviceAsAnAdtsStreamOf440HzAt16kHzMono)
{
    for (const char* szTool : {"sox", "ffprobe", "ffmpeg"})
        if (!HasTool(szTool))
            GTEST_SKIP() << szTool << " is not installed";
    UiStartBackend(true);
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    // One second of tone, 1.5 seconds of silence and another second of tone. The pause has to
    // outlast the gate's hold, or the two spurts would merge into one.
    ASSERT_EQ(AudioRun("sox -n -r 16000 -c 1 -b 16 '" + folder.Path("talk.wav") +
                       "' synth 1 sine 440 : synth 1.5 sine 0 : synth 1 sine 440"),
              0);
    AudioSetVirtualSource({SVirtualAudioSource::EKind::WavFile, folder.Path("talk.wav"), nullptr, {}});

    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    ASSERT_TRUE(login_test::LoadTables(relay, login_test::OpenDevicesAndUserTables("alice", "secret")));
    CDeviceEmulator device(kTalkDevice, L"pw", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    ASSERT_TRUE(device.LogIn());
    // Packets are expected to be numbered from 0 without a gap, so the device must be listed
    // before the first one is sent.
    ASSERT_TRUE(relay_test::WaitFor([&] { return relay->GetCaptureDeviceChannelsMap()->HasDevice(kTalkDevice); }));

    CTestUserMonitor main;
    CAudioTalkLink link;
    link.SetTransport(relay.Get());
    link.SetInputDevice(static_cast<int>(LiveVirtualInput()));
    link.SetTalkTarget(kTalkDevice, kAudioOut);
    // The checks below rely on these values: ffprobe must report 16000 Hz and one channel, and no
    // payload may exceed 1400 bytes.
    link.SetStreamParameters(16000, 1, 32000, 1400);
    link.SetSilenceThreshold(200);
    link.SetVoiceGate(true);
    link.SetNotificationWindow(main.GetMainWindow());
    ASSERT_TRUE(link.Open());

    // Both spurts have ended once two empty end packets arrived.
    const auto isEnd = [](const SPeerPacket& packet) {
        SBinaryPacketFields fields;
        // The flags alone do not mark the end, as buffered frames sent at a spurt's end carry 0x60
        // too; the empty payload does.
        return packet.Type() == 21 && packet.Parse(fields) && fields.m_iPayloadLength == 0 && fields.m_dwFlags == 0x60;
    };
    EXPECT_TRUE(device.Link().WaitPacket(isEnd, 20000));
    EXPECT_TRUE(device.Link().WaitPacket(isEnd, 20000));
    // Closing only now means that the quiet input ended both spurts, not the close.
    link.Close();
    // The relay core goes only after the copy thread, whose target holds it.
    EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Copy Stream") == 0; }));

    std::vector<WPARAM> states;
    for (const auto& [uMsg, wParam] : main.TakePosted())
        if (uMsg == CAudioStreamProtocolTarget::kTalkStateMessage)
            states.push_back(wParam);
    // 1 is posted when a spurt starts and 0 when it ends, so two spurts give two pairs.
    EXPECT_EQ(states, (std::vector<WPARAM>{1, 0, 1, 0}));

    std::string stream;
    int iEnds = 0;
    bool bLastWasEnd = false;
    uint32_t dwExpected = 0;
    for (const SPeerPacket& packet : device.Link().Packets()) {
        SBinaryPacketFields fields;
        if (packet.Type() != 21 || !packet.Parse(fields))
            continue;
        EXPECT_EQ(fields.m_dwDeviceID, static_cast<uint32_t>(kTalkDevice));
        EXPECT_EQ(fields.m_dwChannelIndex, static_cast<uint32_t>(kAudioOut));
        // The numbering runs on through both spurts and counts the empty packets too, so a lost,
        // repeated or reordered packet shows up here.
        EXPECT_EQ(fields.m_dwPacketIndex, dwExpected++);
        bLastWasEnd = fields.m_iPayloadLength == 0;
        if (bLastWasEnd) {
            EXPECT_EQ(fields.m_dwFlags, 0x60u);
            ++iEnds;
        } else {
            EXPECT_LE(fields.m_iPayloadLength, 1400);
            // Each ADTS frame has its own header, so payloads joined in order of arrival form a
            // playable file without a container.
            stream.append(reinterpret_cast<const char*>(fields.m_pPayloadPtr), static_cast<size_t>(fields.m_iPayloadLength));
        }
    }
    EXPECT_EQ(iEnds, 2);
    EXPECT_TRUE(bLastWasEnd) << "the second spurt ends with an empty packet";
    ASSERT_FALSE(stream.empty());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffprobe reads it.
    std::ofstream(folder.Path("talk.aac"), std::ios::binary) << stream;

    const SToolResult probe = RunTool("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                      "default=noprint_wrappers=1 '" + folder.Path("talk.aac") + "'", "");
    ASSERT_EQ(probe.exitCode, 0);
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=16000"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=1"), std::string::npos) << probe.output;

    ASSERT_EQ(AudioRun("ffmpeg -v error -y -i '" + folder.Path("talk.aac") + "' '" + folder.Path("heard.wav") + "'"), 0);
    // sox writes its stat report to the error stream, hence the redirection.
    const SToolResult stat = RunTool("sox '" + folder.Path("heard.wav") + "' -n stat 2>&1", "");
    ASSERT_EQ(stat.exitCode, 0) << stat.output;
    EXPECT_NEAR(SoxStat(stat.output, "Rough   frequency"), 440, 10) << stat.output;
    // Two seconds of voice; each spurt may add the gate's hold (two quiet
    // buffers of 128 ms and the buffer the tone ends in) and lose the
    // frame still inside the encoder at its end.
    const double dSeconds = SoxStat(stat.output, "Length (seconds)");
    RecordProperty("seconds", std::to_string(dSeconds));
    RecordProperty("frequency", std::to_string(SoxStat(stat.output, "Rough   frequency")));
    // One frame is 1024 samples, 64 ms at 16000 Hz, so the bounds come to 1.872 and 2.896 seconds.
    // If the gate let the whole pause through, the length would be near 3.5 seconds and fail the
    // upper one.
    EXPECT_GE(dSeconds, 2.0 - 2 * 0.064) << stat.output;
    EXPECT_LE(dSeconds, 2.0 + 2 * (3 * 0.128 + 0.064)) << stat.output;
}

}  // namespace talk_back_interop_test
