// The main road: a device and a monitor meet at the relay over binary
// frames, the device's live video and audio reach the monitor frame for
// frame, and the relay records them as the monitor asks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/text/DateTime.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketsPool.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/RecordingsList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorIdentification.h"
#include "records/xml/SharedEnumerations.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingFileSet.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/MediaFixtures.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace main_road_test {

using namespace login_test;
using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;
// Far enough from other ids that kDevice + 1 can stand for a device the relay has never seen, as
// the recording checks do.
constexpr int32_t kDevice = 4401;
constexpr int kVideoFrames = 50;
// An AAC frame holds 1024 samples, so 86 frames at 44100 Hz last 86 * 1024 / 44100, just under 2
// seconds. The count and the rate given to MakeAac set the sound's length together.
constexpr int kAudioFrames = 86;

// One H.264 video channel tied to audio channel 0, plus that one mono AAC channel. The rate and
// channel count repeat what SetUp passes to MakeAac, so change them in both places. The test also
// compares the name to see that the relay has kept this status.
CCaptureDeviceStatus Status()
{
    CCaptureDeviceStatus status = relay_test::VideoStatus(kDevice, L"Main road", CodecH264);
    status.VideoChannels[0].AudioChannel = 0;
    SAudioChannelStatus audio;
    audio.CompressionAlgorithm = CodecAAC;
    audio.SampleRate = 44100;
    audio.NumberOfChannels = 1;
    status.AudioChannels.push_back(audio);
    return status;
}

// Writing to a stream that failed to open does nothing and leaves it failed, so the one check at
// the end also covers a path that can't be opened.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// The frames ffprobe reads in the file's first stream.
int CountFrames(const std::string& path, const char* szFormat)
{
    // A raw elementary stream has no container to announce its type, so -f names the demuxer. The
    // path goes to the shell in single quotes and must not contain one itself.
    const SToolResult result = RunTool(std::string("ffprobe -v error -f ") + szFormat +
                                           " -count_frames -select_streams 0 -show_entries stream=nb_read_frames"
                                           " -of default=nw=1:nk=1 '" +
                                           path + "'",
                                       "");
    // A failed run gives -1, which can't equal a real frame count, while output without a number
    // gives 0.
    return result.exitCode == 0 ? std::atoi(result.output.c_str()) : -1;
}

// The hashes of the file's packets, without ffmpeg's header lines.
std::string PacketHashes(const std::string& path, const char* szFormat)
{
    // With -c copy the packets are hashed as stored, without decoding, so equal lines mean equal
    // coded data and not just pictures that look alike.
    const SToolResult result =
        RunTool(std::string("ffmpeg -v error -f ") + szFormat + " -i '" + path + "' -map 0 -c copy -f framemd5 -", "");
    std::string hashes;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        // A last line without a newline ends at the end of the output; start then moves one past
        // the size and the loop stops.
        if (end == std::string::npos)
            end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            hashes += line + "\n";
        start = end + 1;
    }
    return result.exitCode == 0 ? hashes : "ffmpeg failed: " + result.output;
}

std::vector<std::string> FilesWithExtension(const std::string& root, const std::string& extension)
{
    std::vector<std::string> found;
    std::error_code error;
    // Given an error code, a root that can't be opened yields an empty range instead of an
    // exception, so the caller gets an empty list.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
        if (entry.path().extension() == extension)
            found.push_back(entry.path().string());
    return found;
}

// Holds a serving relay and the two ffmpeg-made sources that the received media is compared with.
// The relay is declared after the scratch folder and so is destroyed before it, which keeps the
// recording directory in place for as long as the relay exists.
class Interop_ffprobe : public ::testing::Test {
protected:
    static CRunningRelay<>::SOptions Options()
    {
        CRunningRelay<>::SOptions options;
        options.iPoolPackets = 512;
        return options;
    }
    void SetUp() override
    {
        REQUIRE_TOOL("ffmpeg");
        REQUIRE_TOOL("ffprobe");
        ASSERT_TRUE(scratch.IsValid());
        const std::string v = scratch.Native() + "/v";
        const std::string a = scratch.Native() + "/a";
        mkdir(v.c_str(), 0700);
        mkdir(a.c_str(), 0700);
        ASSERT_TRUE(video.MakeH264(v, kVideoFrames)) << video.Error();
        ASSERT_TRUE(audio.MakeAac(a, 44100, 1, kAudioFrames)) << audio.Error();
        ASSERT_TRUE(relay.IsServing());
        // The device gets in because unlisted devices are allowed; its password is in no table.
        // The monitor has to log in as alice with exactly this password.
        ASSERT_TRUE(LoadTables(relay, OpenDevicesAndUserTables("alice", "alice-secret")));
        // The settings are a local copy: only the two fields change, the rest keep their values,
        // and nothing takes effect until SetSettings. The FLV format is also why the test later
        // looks for files ending in .flv.
        SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = scratch.Path(L"recordings");
        settings.AudioVideoFileFormat = RecordingFormatFLV;
        relay->GetRecordingConfiguration()->SetSettings(settings);
    }
    // Both fixtures in capture order, timed from now as the device's
    // clock runs with the relay's.
    std::vector<SMediaPacket> Packets() const
    {
        SMediaCutOptions options;
        options.dwDeviceID = kDevice;
        // Both cuts share this first time, so video and audio start together. Call this just
        // before sending, or the timestamps lag behind the relay's clock.
        options.qwFirstTime = GetSystemTimeMicroseconds();
        options.bMarkParameterSets = true;
        std::vector<SMediaPacket> packets = video.CutIntoPackets(options);
        const std::vector<SMediaPacket> sound = audio.CutIntoPackets(options);
        packets.insert(packets.end(), sound.begin(), sound.end());
        // The stable sort keeps each medium's packets in their own order where timestamps are
        // equal, and puts video before audio there because video was inserted first.
        std::stable_sort(packets.begin(), packets.end(),
                         [](const SMediaPacket& x, const SMediaPacket& y) { return x.qwTimestamp < y.qwTimestamp; });
        return packets;
    }
    // The relay's side of the newest link.
    CMessagingConnectionContext* NewRelayLink(CStickyPtr<CMessagingConnectionContext>& holder)
    {
        // Each link returned has its serial id added to known, so call this once after every
        // connect: first for the device, then for the monitor. With two new links open at once,
        // the result would depend on their order in the set.
        return NewLink(relay, known, holder);
    }

    CScratchFolder scratch;
    CMediaFixture video;
    CMediaFixture audio;
    CRelay relay{Options()};
    std::set<int32_t> known;
};

// The order matters because the media is sent only once: the device must be present with its
// status, the monitor logged in, both streams started and the recording running before the first
// packet leaves. The received frames are then compared with the sources, a resend is counted, the
// recording is stopped and decoded, and finally the monitor's leaving must free every packet.
TEST_F(Interop_ffprobe, LiveMediaOfADeviceReachesAMonitorFrameForFrameAndIsRecorded)
{
    CDeviceEmulator device(kDevice, L"pw", EPeerFraming::Binary);
    device.Configuration().VideoChannels = 1;
    device.Configuration().AudioChannels = 1;
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    CStickyPtr<CMessagingConnectionContext> deviceLink;
    ASSERT_NE(NewRelayLink(deviceLink), nullptr);
    ASSERT_TRUE(device.CompleteHandshake(CMonitorEmulator::Identification(L"owner", L"pw"), kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitDevice(relay, kDevice, true));
    CCaptureDeviceStatus status = Status();
    ASSERT_TRUE(device.SendRecord(status));
    // Sending returns before the relay has processed the record. Waiting for the name makes sure
    // the status is there before the monitor connects and waits for it.
    ASSERT_TRUE(WaitFor([&] {
        CCaptureDeviceStatus kept;
        return relay->GetDeviceStatus(kDevice, kept) && kept.Name == status.Name;
    }));

    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    CStickyPtr<CMessagingConnectionContext> monitorLink;
    ASSERT_NE(NewRelayLink(monitorLink), nullptr);
    ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"alice-secret"), kWaitMs));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs));
    // Nothing in the relay opens a monitor's link to file data by itself.
    monitorLink->SetFileDataAllowed(true);

    // Type 1 is video and 2 is audio. Waiting for the device to get each command shows that the
    // relay passed the monitor's request on.
    for (const int32_t iMediaType : {1, 2}) {
        ASSERT_TRUE(monitor.SendCommand(CaptureDeviceCommandStartStreaming, kDevice, iMediaType, 0, iMonitorID));
        SCaptureDeviceCommand start;
        ASSERT_TRUE(device.WaitCommand(CaptureDeviceCommandStartStreaming, kWaitMs, &start)) << iMediaType;
        EXPECT_EQ(start.m_iMediaType, iMediaType);
    }
    SCaptureDeviceCommand record;
    record.m_eType = CaptureDeviceCommandStartRecording;
    record.m_iDeviceID = kDevice;
    record.m_iVideoChannel = 0;
    record.m_iAudioChannel = 0;
    record.m_monitorsChain = std::to_wstring(iMonitorID);
    record.SetMachineRole(2);
    ASSERT_TRUE(monitor.SendCommand(record));
    CRecordingsList recordings;
    // The list filled by the last poll is kept, since its first entry identifies the recording to
    // stop.
    ASSERT_TRUE(WaitFor([&] { return relay->GetRecordingStatus(recordings) && recordings.GetCount() > 0; }));
    EXPECT_TRUE(relay->IsChannelBeingRecorded(kDevice, 1, 0, 0));
    EXPECT_TRUE(relay->IsChannelBeingRecorded(kDevice, 1, 0, 1)) << "started by a command";
    EXPECT_FALSE(relay->IsChannelBeingRecorded(kDevice, 1, 1, 0)) << "another channel";
    EXPECT_FALSE(relay->IsChannelBeingRecorded(kDevice + 1, 1, 0, 0)) << "an unknown device";

    const std::vector<SMediaPacket> packets = Packets();
    ASSERT_EQ(device.SendMediaPackets(packets, true), packets.size());
    // Only two media types are sent, so the audio count is whatever remains of the total.
    const size_t videoPackets = static_cast<size_t>(
        std::count_if(packets.begin(), packets.end(), [](const SMediaPacket& p) { return p.iMediaType == 1; }));
    ASSERT_TRUE(WaitFor(
        [&] {
            return monitor.CountMediaPackets(kDevice, 1, 0) >= videoPackets &&
                   monitor.CountMediaPackets(kDevice, 2, 0) >= packets.size() - videoPackets;
        },
        kWaitMs))
        << monitor.CountMediaPackets(kDevice, 1, 0) << " of " << videoPackets << " video packets";

    struct SStream {
        int32_t iMediaType;
        const CMediaFixture* pSource;
        const char* szFormat;
        int iFrames;
    };
    // Each medium is checked by the monitor's own frame count, by ffprobe's count and by packet
    // hashes, so lost, repeated or altered frames all show up.
    for (const SStream& s : {SStream{1, &video, "h264", kVideoFrames}, SStream{2, &audio, "aac", kAudioFrames}}) {
        SCOPED_TRACE(s.szFormat);
        size_t frames = 0;
        const std::vector<uint8_t> received = monitor.ReceivedFrames(kDevice, s.iMediaType, 0, s.iMediaType == 1, &frames);
        const std::string path = scratch.Native() + "/received." + s.szFormat;
        ASSERT_TRUE(WriteFile(path, received));
        EXPECT_EQ(frames, s.pSource->Frames().size());
        EXPECT_EQ(CountFrames(path, s.szFormat), static_cast<int>(s.pSource->Frames().size()));
        const std::string hashes = PacketHashes(path, s.szFormat);
        const std::string expected = PacketHashes(s.pSource->Path(), s.szFormat);
        // Comparing inside EXPECT_TRUE keeps a failure short: it prints the first 400 characters
        // of each side instead of both full lists.
        EXPECT_TRUE(hashes == expected) << "received:\n" << hashes.substr(0, 400) << "\nsource:\n"
                                        << expected.substr(0, 400);
    }

    // The whole stream asked for again: what the relay still keeps comes
    // back once more.
    const size_t before = monitor.CountMediaPackets(kDevice, 1, 0);
    ASSERT_TRUE(monitor.RequestMissingPackets(kDevice, 1, 0, 0, static_cast<uint32_t>(videoPackets)));
    ASSERT_TRUE(WaitLog(relay, "Resending missing packets"));
    size_t resent = 0;
    // The number of packets resent is read from the log. Skipping the 6 characters of Sent="
    // leaves the digits, and stoul stops at the closing quote. If several lines match, the last
    // one counts.
    for (const std::string& line : relay.Logger().Lines())
        if (line.find("Resending missing packets") != std::string::npos && line.find("Sent=\"") != std::string::npos)
            resent = std::stoul(line.substr(line.find("Sent=\"") + 6));
    EXPECT_GE(resent, 1u);
    // All live packets had arrived before the request, so any growth comes from the resend. With
    // 50 before and 30 resent, the count must settle at exactly 80.
    EXPECT_TRUE(WaitFor([&] { return monitor.CountMediaPackets(kDevice, 1, 0) == before + resent; }, kWaitMs))
        << monitor.CountMediaPackets(kDevice, 1, 0) - before << " of " << resent << " resent";

    SCaptureDeviceCommand stop;
    stop.m_eType = CaptureDeviceCommandStopRecording;
    stop.m_iDeviceID = kDevice;
    // Read the identifier before the wait below, which polls into the same list until it is empty.
    stop.m_iIndex = recordings.GetEntries().front().Identifier;
    stop.m_monitorsChain = std::to_wstring(iMonitorID);
    stop.SetMachineRole(2);
    ASSERT_TRUE(monitor.SendCommand(stop));
    ASSERT_TRUE(WaitFor([&] { return relay->GetRecordingStatus(recordings) && recordings.GetCount() == 0; }));
    EXPECT_FALSE(relay->IsChannelBeingRecorded(kDevice, 1, 0, 0));
    const std::vector<std::string> sets =
        FilesWithExtension(scratch.Native() + "/recordings", ".flv");
    ASSERT_EQ(sets.size(), 1u);
    const SToolResult streams = RunTool(
        "ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" + sets.front() + "'", "");
    EXPECT_NE(streams.output.find("h264"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("aac"), std::string::npos) << streams.output;
    // At this log level ffmpeg prints only errors, and 2>&1 brings them into the output, so an
    // empty text means the whole recording decoded without a complaint.
    const SToolResult decode = RunTool("ffmpeg -v error -i '" + sets.front() + "' -f null - 2>&1", "");
    EXPECT_EQ(decode.output, "");

    // The monitor leaves: its streams stop at the device, and every packet
    // comes back to the pool.
    monitor.Close();
    // One stop is expected for each of the two streams started above, in either order.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(device.WaitCommand(CaptureDeviceCommandStopStreaming, kWaitMs)) << i;
    // Packets may come back a little after the link closes, hence the wait. One still held
    // anywhere would keep the free count below the pool size.
    EXPECT_TRUE(WaitFor([&] { return relay->GetFreeBinaryPacketsCount() == relay->GetPoolSize(); }, kWaitMs))
        << relay->GetFreeBinaryPacketsCount() << " of " << relay->GetPoolSize() << " free";
}

}  // namespace

}  // namespace main_road_test
