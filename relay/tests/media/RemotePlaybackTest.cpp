// A console plays back over its link a set that this relay recorded: the
// agent's packets cross the relay to the console frame for frame as the
// set's data file holds them, and nothing on the way is logged as an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/LogLevel.h"
#include "core/text/DateTime.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/RecordingsList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterTestSupport.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/ScratchFolder.h"

namespace remote_playback_test {

using relay_test::Narrow;

using namespace login_test;
using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;
constexpr int32_t kDevice = 4402;
constexpr int kFrames = 30;
// The console's own handler, behind its link: the last hop of the chain.
constexpr const wchar_t* kConsoleHandler = L"1";

// The name given here is also what RecordSet waits for to know that the relay has taken the status
// over.
CCaptureDeviceStatus Status()
{
    return relay_test::VideoStatus(kDevice, L"Yard", CodecJPEG);
}

// Each frame has bytes and a size of its own, and some need several playback
// packets, so a frame out of place, cut or joined shows.
std::vector<std::vector<uint8_t>> FrameBytes()
{
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kFrames; ++i) {
        // Sizes run from 200 to 3013 bytes. Frame 8 has 976 and frame 9 has 1073, so from frame 9
        // on a frame exceeds the 1000 bytes that the test allows in one playback packet.
        std::vector<uint8_t> bytes(static_cast<size_t>(200 + i * 97));
        // The value wraps at 256 and starts 31 further on in each frame: frame 0 begins 0, 1, 2
        // and frame 1 begins 31, 32, 33. Bytes moved between frames or within one therefore change
        // the result.
        for (size_t j = 0; j < bytes.size(); ++j)
            bytes[j] = static_cast<uint8_t>(i * 31 + j);
        frames.push_back(std::move(bytes));
    }
    return frames;
}

// Holds a relay with a device and a console connected to it over TCP. SetUp logs the console in,
// RecordSet connects the device and makes the recording, and the test then plays it back through
// the same console link.
class RemotePlayback : public ::testing::Test {
protected:
    static CRelay::SOptions Options()
    {
        CRelay::SOptions options;
        options.iPoolPackets = 256;
        return options;
    }
    RemotePlayback()
    {
        // The settings are read, changed in one field and written back, so the others keep their
        // values. This happens before any peer connects, so the recording goes to the scratch
        // folder.
        SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = scratch.Path(L"rec");
        relay->GetRecordingConfiguration()->SetSettings(settings);
    }
    // Fills in what the recording and playback commands share. The handler "1" in the chain is
    // what later comes back as the route {1} of the playback packets.
    SCaptureDeviceCommand Command(ECaptureDeviceCommandType eType)
    {
        SCaptureDeviceCommand command;
        command.m_eType = eType;
        command.m_iDeviceID = kDevice;
        command.SetMachineRole(2);
        command.m_monitorsChain = kConsoleHandler;
        return command;
    }
    // The device streams its frames to the relay, which records them as the
    // console asks; the set's base path.
    std::wstring RecordSet(const std::vector<std::vector<uint8_t>>& frames)
    {
        // Set before connecting, so the emulator has its one video channel from the start.
        device.Configuration().VideoChannels = 1;
        EXPECT_TRUE(device.Connect(relay.TcpPort()));
        EXPECT_TRUE(device.CompleteHandshake(CMonitorEmulator::Identification(L"owner", L"pw"), kWaitMs));
        EXPECT_TRUE(device.LogIn());
        EXPECT_TRUE(WaitDevice(relay, kDevice, true));
        CCaptureDeviceStatus status = Status();
        EXPECT_TRUE(device.SendRecord(status));
        // The status travels over the connection and is taken over on the relay's side later, so
        // the test polls until the kept name matches before it asks for streaming.
        EXPECT_TRUE(WaitFor([&] {
            CCaptureDeviceStatus kept;
            return relay->GetDeviceStatus(kDevice, kept) && kept.Name == status.Name;
        }));

        // The console asks for the live stream as well as the recording. The wait for its media
        // packets further down depends on this.
        EXPECT_TRUE(monitor.SendCommand(CaptureDeviceCommandStartStreaming, kDevice, 1, 0, iMonitorID));
        EXPECT_TRUE(device.WaitCommand(CaptureDeviceCommandStartStreaming, kWaitMs));
        SCaptureDeviceCommand record = Command(CaptureDeviceCommandStartRecording);
        record.m_iVideoChannel = 0;
        EXPECT_TRUE(monitor.SendCommand(record));
        CRecordingsList recordings;
        // The list filled here is used again below, where its first entry gives the identifier
        // needed to stop the recording.
        EXPECT_TRUE(WaitFor([&] { return relay->GetRecordingStatus(recordings) && recordings.GetCount() > 0; }));

        std::vector<SMediaPacket> packets;
        const uint64_t qwStart = GetSystemTimeMicroseconds();
        for (size_t i = 0; i < frames.size(); ++i) {
            SMediaPacket packet;
            packet.dwDeviceID = kDevice;
            packet.iMediaType = 1;
            packet.dwPacketIndex = static_cast<uint32_t>(i);
            // Each frame goes out as a single packet, so it carries both the first and the last
            // fragment flag. Splitting is left to the playback side.
            packet.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT | MEDIA_FLAG_KEY_FRAME;
            // Frames are 40000 microseconds apart, which is 25 a second, so the last of the 30 is
            // stamped 1.16 seconds after the first.
            packet.qwTimestamp = qwStart + i * 40000;
            // Only a pointer is stored, so the caller's frames must stay unchanged until
            // SendMediaPackets has returned.
            packet.pPayload = frames[i].data();
            packet.iPayloadLength = static_cast<int>(frames[i].size());
            packets.push_back(packet);
        }
        EXPECT_EQ(device.SendMediaPackets(packets, true), packets.size());
        // Holds back the stop command until the console has received as many packets as were sent,
        // so that it does not overtake frames still on their way through the relay.
        EXPECT_TRUE(WaitFor([&] { return monitor.CountMediaPackets(kDevice, 1, 0) >= packets.size(); }, kWaitMs));

        SCaptureDeviceCommand stop = Command(CaptureDeviceCommandStopRecording);
        // The fallback to 0 keeps front() from being called on an empty list. The failed wait
        // above is nonfatal, so execution can get here without an entry.
        stop.m_iIndex = recordings.GetCount() > 0 ? recordings.GetEntries().front().Identifier : 0;
        EXPECT_TRUE(monitor.SendCommand(stop));
        // The files are looked up only after the relay reports no running recording, since a set
        // still being written could be incomplete.
        EXPECT_TRUE(WaitFor([&] { return relay->GetRecordingStatus(recordings) && recordings.GetCount() == 0; }));
        std::vector<std::filesystem::path> sets;
        std::error_code error;
        // With the error code overload, a folder that cannot be opened gives an empty walk and not
        // an exception. The size check below then reports it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Narrow(scratch.Path(L"rec")), error))
            if (entry.path().extension() == ".mfd")
                sets.push_back(entry.path());
        // This check does not stop the function, so the empty case still has to return before
        // front() is used.
        EXPECT_EQ(sets.size(), 1u);
        if (sets.empty())
            return L"";
        // Dropping the extension gives the path that the data file and the index file share. The
        // test appends each extension to it.
        std::filesystem::path base = sets.front();
        base.replace_extension();
        return base.wstring();
    }

    // Members are built in this order and destroyed in reverse: the peers go first, then the
    // relay, then the scratch folder it records to, and the log last.
    CCapturingLogger globalLog{LOG_LEVEL_STATUS};
    CGlobalLoggerScope globalScope{&globalLog};  // before the relay's threads start, after they end
    CScratchFolder scratch;
    CRelay relay{Options()};
    CDeviceEmulator device{kDevice, L"pw", EPeerFraming::Binary};
    CMonitorEmulator monitor{EPeerFraming::Binary};
    int iMonitorID = 0;

    // A failed assertion here keeps the test body from running. The user tables must be loaded
    // before the console presents its name and password, and the monitor ID obtained last is
    // needed by the start streaming command.
    void SetUp() override
    {
        ASSERT_TRUE(scratch.IsValid());
        ASSERT_TRUE(relay.IsServing());
        ASSERT_TRUE(LoadTables(relay, OpenDevicesAndUserTables("alice", "alice-secret")));
        ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
        ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"alice-secret"), kWaitMs));
        ASSERT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));
    }
};

TEST_F(RemotePlayback, ARecordedSetPlaysToAConsoleBehindItsLinkFrameForFrame)
{
    const std::vector<std::vector<uint8_t>> sent = FrameBytes();
    const std::wstring base = RecordSet(sent);
    ASSERT_FALSE(base.empty());
    const std::filesystem::path basePath(base);
    // The playback command names the folder relative to the recording root, so a set in rec/a/b is
    // asked for as a/b. The set's own name travels separately.
    const std::wstring root = scratch.Path(L"rec/");
    const std::wstring directory =
        std::filesystem::relative(basePath.parent_path(), std::filesystem::path(root)).wstring();
    const std::wstring name = basePath.filename().wstring();

    // Making the day's folders logs each missing level; what counts here is
    // what the playback logs.
    const size_t errorsBefore = globalLog.MessagesFrom(LOG_LEVEL_ERROR).size();
    // Two logs are watched, the global one and the relay's own, each from the size it has now.
    const size_t linesBefore = relay.Logger().Lines().size();
    SCaptureDeviceCommand initialize = Command(CaptureDeviceCommandInitializePlayback);
    initialize.m_iStorageSource = 1;
    initialize.m_directory = directory;
    initialize.m_name = name;
    initialize.m_llPosition = 0;
    ASSERT_TRUE(monitor.SendCommand(initialize));
    SMonitorMessage ready;
    // Playback starts in two steps. The answer to the first command carries the index of the
    // prepared session, and the start command has to repeat it.
    ASSERT_TRUE(monitor.Link().WaitMonitorMessage(MonitorMessagePlaybackInitialization, kWaitMs, &ready));
    EXPECT_EQ(ready.m_name, name);
    SCaptureDeviceCommand start = Command(CaptureDeviceCommandStartPlayback);
    start.m_iIndex = ready.m_iIndex;
    // An arbitrary number that comes back in every playback packet, where the loop below looks for
    // 5.
    start.m_iCommandIndex = 5;
    start.m_bResetBuffer = true;
    ASSERT_TRUE(monitor.SendCommand(start));
    // The end of the recording is the last packet of the session.
    ASSERT_TRUE(monitor.Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 38; }, 30000))
        << "no end packet; packets received: " << monitor.Link().Packets().size();

    // The loop rebuilds frames from packets: flag 1 begins a frame, flag 2 ends it, and a frame
    // that fits in one packet has both. A frame is added to the list only when its end arrives.
    std::vector<std::string> frames;
    std::vector<uint32_t> frameIndexes;
    std::string frame;
    bool bInFrame = false;
    // The link's list holds whatever the console received, so packets that do not parse as
    // playback packets are passed over.
    for (const SPeerPacket& received : monitor.Link().Packets()) {
        SBinaryPacketFields fields;
        SPlaybackPacket packet;
        if (!received.Parse(fields) || !fields.GetPlaybackPacket(packet))
            continue;
        EXPECT_EQ(packet.route, std::vector<uint32_t>{1u});
        EXPECT_EQ(packet.dwPlaybackValue2, 5u);  // the command that started the session
        // The end packet must have the right route and command number too, but it adds nothing to
        // a frame.
        if (received.Type() == 38)
            continue;
        ASSERT_EQ(received.Type(), 6);
        // The last frame of 3013 bytes therefore needs at least four packets.
        EXPECT_LE(packet.media.iPayloadLength, 1000);
        if ((packet.media.dwFlags & 1) != 0) {
            EXPECT_FALSE(bInFrame) << "frame " << frames.size() << " began twice";
            frame.clear();
            bInFrame = true;
            // Taken from the first packet of a frame only, so there is one index for each frame
            // begun.
            frameIndexes.push_back(packet.dwPlaybackValue1);
        }
        // The length is passed along because the payload contains zero bytes, at which a plain C
        // string would end.
        frame.append(reinterpret_cast<const char*>(packet.media.pPayload),
                     static_cast<size_t>(packet.media.iPayloadLength));
        if ((packet.media.dwFlags & 2) != 0) {
            // An end without a beginning shows here, and clearing the flag below lets the next
            // frame begin without a false report.
            EXPECT_TRUE(bInFrame);
            frames.push_back(frame);
            bInFrame = false;
        }
    }

    // The set's frames as its index delimits them in its data file.
    const std::vector<uint8_t> data = ReadWholeFile(base + L".JPEG");
    // Each record holds an offset into the data file. Frame i is the range from its own offset up
    // to that of the next record.
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(base + kIndexExtension);
    ASSERT_GE(records.size(), 2u);
    // The closing record is no frame. It only marks where the last one ends, so 30 frames need 31
    // records.
    EXPECT_EQ(records.back().kind, 8);
    std::vector<std::string> expected;
    std::vector<uint32_t> expectedIndexes;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        // Checked before the iterators are formed, since an offset beyond the data would make them
        // invalid.
        ASSERT_LE(records[i + 1].offset, data.size());
        expected.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(records[i].offset),
                              data.begin() + static_cast<std::ptrdiff_t>(records[i + 1].offset));
        expectedIndexes.push_back(static_cast<uint32_t>(i));
    }
    // Only the number of frames is compared with what the device sent. The bytes are compared with
    // the data file.
    EXPECT_EQ(expected.size(), sent.size());
    EXPECT_EQ(frames.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing the frames' binary contents.
    EXPECT_TRUE(frames == expected) << "the played frames differ from the recorded ones";
    EXPECT_EQ(frameIndexes, expectedIndexes);

    const std::vector<std::string> errors = globalLog.MessagesFrom(LOG_LEVEL_ERROR);
    for (size_t i = errorsBefore; i < errors.size(); ++i)
        ADD_FAILURE() << "logged as an error: " << errors[i];
    const std::vector<std::string> lines = relay.Logger().Lines();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the line begins with "3 ".
    for (size_t i = linesBefore; i < lines.size(); ++i)
        EXPECT_NE(lines[i].rfind("3 ", 0), 0u) << lines[i];
}

}  // namespace

}  // namespace remote_playback_test
