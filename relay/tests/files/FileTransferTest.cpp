// Files served to a requester over a link: command 59 from a monitor, the
// node request of maintenance type 11, the block requests and
// acknowledgements, and their relay towards a device behind this side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/transfer/FileDownloadAgent.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/MonitorChannel.h"
#include "relay/tests/FileTestSupport.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/ScratchFolder.h"

namespace file_transfer_test {

using file_test::RandomBytes;
using file_test::WriteFile;
using login_test::LoadTables;
using login_test::OpenDevicesAndUserTables;
using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;
// The two ids choose the path: requests naming 5 are served from the relay's own recordings, those
// naming 41 are passed on to the device. 41 is also the id in the recordings' descriptions and in
// the access rows.
constexpr int32_t kServerId = 5;
constexpr int32_t kDevice = 41;
constexpr const wchar_t* kLiveName = L"live.mp4";

// The recorders write the file named live.mp4.
class CTransferRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;
    // Stands in for a running recorder: the fixed name counts as being written in whatever folder
    // it lies, and other names are left to the base class.
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) override
    {
        return fileName == kLiveName || CMessagingProtocolManagement::IsWritingFile(relativeFolder, fileName);
    }
};



// A recording of the device: its data and the description naming it.
void WriteRecording(const std::string& base, const std::string& extension, const std::vector<uint8_t>& bytes,
                    int32_t iDeviceID)
{
    // Data and description share the base path and differ in the extension, "clip.mp4" beside
    // "clip.mfd". The stream closes on return, so both files are complete before a request can ask
    // for them.
    WriteFile(base + extension, bytes);
    std::ofstream description(base + ".mfd");
    description << "<cvn:MediaFileDescription xmlns:cvn=\"urn:corvane:cvn\"><cvn:DeviceID>" << iDeviceID
                << "</cvn:DeviceID></cvn:MediaFileDescription>";
}

// A request or acknowledgement packet as a requester sends it.
void RequestPacket(SBinaryPacketFields& packet, int iType, uint32_t dwDevice, uint32_t dwToken, uint64_t qwOffset,
                   const std::vector<uint32_t>& route = {})
{
    // Sets just the fields that requests, acknowledgements and blocks have in common. Lengths,
    // lists and payloads are left alone, so callers fill them in afterwards. Without a route
    // argument any earlier route is emptied.
    packet.m_bptPacketType = iType;
    packet.m_dwDeviceID = dwDevice;
    packet.m_dwToken = dwToken;
    packet.m_qwFileOffset = qwOffset;
    packet.m_route = route;
}

// The packet's bytes must be built from its fields before it is sent. If building fails, nothing
// goes out and the result is false.
bool SendBuilt(CEmulatorLink& link, SBinaryPacketFields& packet)
{
    return packet.CreatePacketFromInfo() && link.SendPacket(packet);
}

// Several acknowledged offsets in one type 55 packet.
bool SendBatchAck(CEmulatorLink& link, uint32_t dwDevice, uint32_t dwToken, const std::vector<uint64_t>& offsets)
{
    // Each offset takes eight bytes, lowest byte first: 1000 is 0x3E8 and is written as E8 03
    // followed by six zeros.
    std::vector<uint8_t> list(offsets.size() * 8);
    for (size_t i = 0; i < offsets.size(); ++i)
        for (size_t b = 0; b < 8; ++b)
            list[i * 8 + b] = static_cast<uint8_t>(offsets[i] >> (8 * b));
    SBinaryPacketFields packet;
    RequestPacket(packet, 55, dwDevice, dwToken, 0);
    packet.m_wCount = static_cast<uint16_t>(offsets.size());
    // The packet merely points into the local vector. The pointer is cleared after sending, so the
    // packet is not destroyed while still referring to memory it does not own.
    packet.m_pListBytes = list.data();
    const bool bSent = SendBuilt(link, packet);
    packet.m_pListBytes = nullptr;
    return bSent;
}

// Gives each test a relay with a "rec/day" folder and two users whose rights to device 41 differ.
// Files placed beside "rec" lie outside the recordings root, which the tests for refused paths
// make use of.
class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Alice is listed with a password. Bob has no entry here and can log in because unlisted
        // users are allowed.
        ASSERT_TRUE(LoadTables(m_relay, OpenDevicesAndUserTables("alice", "secret") +
                                            "<cvn:AllowUnlistedUsers>true</cvn:AllowUnlistedUsers>"));
        CMediaRecorderConfiguration* pConfiguration = m_relay->GetRecordingConfiguration();
        ASSERT_NE(pConfiguration, nullptr);
        SMediaRecorderSettings settings = pConfiguration->GetSettings();
        settings.RootDirectory = m_scratch.Path(L"rec");
        pConfiguration->SetSettings(settings);
        // The parent folder is made first, as mkdir creates one level only.
        ASSERT_EQ(mkdir((m_scratch.Native() + "/rec").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_scratch.Native() + "/rec/day").c_str(), 0700), 0);
        // Alice may download the device's recordings, Bob only knows of it.
        CAccessPermissionTables* pTables = m_relay->GetAccessPermissionTables();
        pTables->GrowUserDeviceAccessTable();
        pTables->SetUserDeviceAccessEntry(0, L"alice", kDevice, AccessLevelPassive);
        pTables->GrowUserDeviceAccessTable();
        pTables->SetUserDeviceAccessEntry(1, L"bob", kDevice, AccessLevelAware);
    }

    // Hands back the id the relay gave the monitor, which is the value tests look for in routes
    // and chains. Failures are reported without stopping, since the function returns a value.
    std::unique_ptr<CMonitorEmulator> LogInMonitor(const wchar_t* wszUser, int& iMonitorID)
    {
        auto monitor = std::make_unique<CMonitorEmulator>(EPeerFraming::Binary);
        EXPECT_TRUE(monitor->Connect(m_relay.TcpPort()));
        EXPECT_TRUE(monitor->CompleteHandshake(CMonitorEmulator::Identification(wszUser, L"secret"), kWaitMs));
        EXPECT_TRUE(monitor->WaitMonitorID(kWaitMs, iMonitorID));
        return monitor;
    }

    // Command 59 for a file of the server's recordings, from the monitor.
    static SCaptureDeviceCommand Request(const std::wstring& directory, const std::wstring& name, int32_t iToken)
    {
        // The defaults describe a file on the server itself. A test aiming at the device replaces
        // the id and sets the machine role to 1. The chain "0" names no monitor yet: the relay
        // puts the sender's id in front of it.
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandRequestFileContent;
        command.m_iDeviceID = kServerId;
        command.SetMachineRole(2);
        command.m_iStorageSource = 1;
        command.m_directory = directory;
        command.m_name = name;
        command.m_iReceiveToken = iToken;
        command.m_monitorsChain = L"0";
        return command;
    }

    // Blocks of the token until the file is whole, acknowledged in turns
    // one by one (37) and in batches (55); the rest asked for (33) after the
    // first block.
    static std::vector<uint8_t> Receive(CEmulatorLink& link, uint32_t dwToken, size_t size)
    {
        // Offsets already seen are kept in a set, so a block sent twice is counted once and
        // "received" is the number of distinct bytes. Two limits end a stalled transfer: 20
        // seconds in all, and 2 seconds without a block.
        std::vector<uint8_t> bytes(size);
        std::set<uint64_t> offsets;
        size_t received = 0;
        std::vector<uint64_t> batch;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received < size && std::chrono::steady_clock::now() < until) {
            SPeerPacket peer;
            if (!link.WaitPacket([](const SPeerPacket& p) { return p.Type() == 15; }, 2000, &peer))
                break;
            SBinaryPacketFields block;
            // Blocks for other tokens are dropped without an acknowledgement, as they belong to
            // another download on the same link.
            if (!peer.Parse(block) || block.m_dwToken != dwToken)
                continue;
            const uint64_t qwOffset = block.m_qwFileOffset;
            const size_t length = static_cast<size_t>(block.m_iPayloadLength);
            // The range is tested before the copy, so a block reaching past the expected size is
            // not written. The insertion is tried only after that and fails for a repeated offset.
            // In both cases the block is still acknowledged below.
            if (qwOffset + length <= size && offsets.insert(qwOffset).second) {
                std::memcpy(bytes.data() + qwOffset, block.m_pPayloadPtr, length);
                received += length;
            }
            // The first block comes alone: the request for the rest answers it.
            if (offsets.size() == 1 && received < size) {
                // Asks for everything after the first block. If that one has 1000 bytes of
                // 1048576, the request starts at offset 1000 and its end value is 1047576, so the
                // field carries a length, not an end position. This relies on the first block
                // starting at offset 0.
                SBinaryPacketFields rest;
                RequestPacket(rest, 33, kServerId, dwToken, received);
                rest.m_qwEndValue = size - received;
                SendBuilt(link, rest);
            }
            // The kind changes every 16 distinct blocks: counts 1 to 15 are acknowledged singly,
            // 16 to 31 in batches, 32 to 47 singly again. Without repeats a batch turn fills
            // exactly two lists of eight, so nothing is left over when it ends.
            if ((offsets.size() / 16) % 2 == 0) {
                SBinaryPacketFields ack;
    RequestPacket(ack, 37, kServerId, dwToken, qwOffset);
                SendBuilt(link, ack);
                continue;
            }
            batch.push_back(qwOffset);
            // The last block also sends a list that is not full, since no further block would come
            // to fill it.
            if (batch.size() == 8 || received == size) {
                SendBatchAck(link, kServerId, dwToken, batch);
                batch.clear();
            }
        }
        // An incomplete transfer returns an empty vector, so the caller's comparison fails clearly
        // instead of meeting a buffer partly made of zeros.
        bytes.resize(received == size ? size : 0);
        return bytes;
    }

    // Both type 22 and the token must match, so the end of an earlier request on the same link is
    // not taken for this one.
    bool WaitClosingPacket(CEmulatorLink& link, uint32_t dwToken)
    {
        return link.WaitPacket(
            [dwToken](const SPeerPacket& p) {
                SBinaryPacketFields fields;
                return p.Type() == 22 && p.Parse(fields) && fields.m_dwToken == dwToken;
            },
            kWaitMs);
    }

    // Declared before the relay and so destroyed after it: the folder outlasts the relay that
    // reads from it.
    CScratchFolder m_scratch;
    CRunningRelay<CTransferRelay> m_relay;
};

// A monitor downloads a 1 MB recording of the server with command 59 and
// acknowledges with both packet kinds; its re-request is served again.
TEST_F(FileTransfer, AMonitorDownloadsARecordingByteForByte)
{
    const std::vector<uint8_t> content = RandomBytes(1 << 20, 7);
    WriteRecording(m_scratch.Native() + "/rec/day/clip", ".mp4", content, kDevice);
    int iMonitorID = 0;
    auto monitor = LogInMonitor(L"alice", iMonitorID);
    SCaptureDeviceCommand command = Request(L"day", L"clip.mp4", 77);
    ASSERT_TRUE(monitor->SendCommand(command));
    const std::vector<uint8_t> received = Receive(monitor->Link(), 77, content.size());
    EXPECT_TRUE(received == content);

    // One block asked for again comes again, alone.
    monitor->Link().WaitQuiet(100, kWaitMs);
    SBinaryPacketFields again;
    // Covers bytes 5000 to 5999 of a file that has already been received whole, so the relay must
    // still be able to serve the token after the last acknowledgement.
    RequestPacket(again, 33, kServerId, 77, 5000);
    again.m_qwEndValue = 1000;
    ASSERT_TRUE(SendBuilt(monitor->Link(), again));
    SPeerPacket peer;
    ASSERT_TRUE(monitor->Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 15; }, kWaitMs, &peer));
    SBinaryPacketFields block;
    ASSERT_TRUE(peer.Parse(block));
    EXPECT_EQ(block.m_qwFileOffset, 5000u);
    // The block is acknowledged before the silence is tested. No further type 15 packet within 300
    // ms then shows that the request for 1000 bytes did not start the rest of the file again.
    SBinaryPacketFields ack;
    RequestPacket(ack, 37, kServerId, 77, 5000);
    ASSERT_TRUE(SendBuilt(monitor->Link(), ack));
    EXPECT_FALSE(monitor->Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 15; }, 300));
    // A count of 0 means that each request and acknowledgement sent so far, single or batched,
    // found the agent of its token.
    EXPECT_EQ(m_relay.Logger().CountStartingWith("Failed to find matching upload agent"), 0);
}

// A repeated command of the same requester and token reuses its agent; a
// new token gets one of its own.
TEST_F(FileTransfer, ARepeatedRequestReusesItsAgent)
{
    WriteRecording(m_scratch.Native() + "/rec/day/clip", ".mp4", RandomBytes(5000, 8), kDevice);
    int iMonitorID = 0;
    auto monitor = LogInMonitor(L"alice", iMonitorID);
    // Token 80 twice and then 81 should give agent counts of 1, 1 and 2. The test acknowledges
    // none of the blocks, so the downloads stay open while they are counted.
    const int32_t aiTokens[] = {80, 80, 81};
    const int aiAgents[] = {1, 1, 2};
    for (size_t i = 0; i < 3; ++i) {
        SCaptureDeviceCommand command = Request(L"day", L"clip.mp4", aiTokens[i]);
        ASSERT_TRUE(monitor->SendCommand(command));
        // A block carrying the token shows that the command has been handled, so the count below
        // is not read too early.
        ASSERT_TRUE(monitor->Link().WaitPacket(
            [&](const SPeerPacket& p) {
                SBinaryPacketFields block;
                return p.Type() == 15 && p.Parse(block) && block.m_dwToken == static_cast<uint32_t>(aiTokens[i]);
            },
            kWaitMs));
        EXPECT_EQ(m_relay->GetFileUploadAgents()->GetStatus(nullptr, 0), aiAgents[i]);
    }
}

// Refused requests end the requester's download with the closing packet.
TEST_F(FileTransfer, RefusedRequestsGetTheClosingPacket)
{
    WriteRecording(m_scratch.Native() + "/rec/day/live", ".mp4", RandomBytes(100, 1), kDevice);
    WriteRecording(m_scratch.Native() + "/rec/day/clip", ".mp4", RandomBytes(100, 1), kDevice);
    WriteRecording(m_scratch.Native() + "/canary", ".mp4", RandomBytes(100, 2), kDevice);
    // The canary lies next to the recordings root. Its size and change time are noted before the
    // requests and compared at the end, to show that paths climbing out of the root left it
    // untouched.
    const std::string canary = m_scratch.Native() + "/canary.mp4";
    struct stat before {};
    ASSERT_EQ(stat(canary.c_str(), &before), 0);
    constexpr const char* kDenied = "File access for upload was not allowed at server side";
    // Each case names the log line of the check that should refuse it, so a request stopped by a
    // different check fails the test. Paths and names are refused by their form, other files by
    // access. The file being recorded gets past both and has no line to look for.
    struct SCase {
        const char* szName;
        bool bBob;
        const wchar_t* wszDirectory;
        const wchar_t* wszFile;
        const char* szLogged;  // empty: the agent's open refused it
    } cases[] = {
        {"parent directory", false, L"..", L"canary.mp4", "Send file invalid relative directory"},
        {"parent inside", false, L"day/../..", L"canary.mp4", "Send file invalid relative directory"},
        {"absolute directory", false, L"/tmp", L"canary.mp4", "Send file invalid relative directory"},
        {"backslash root", false, L"\\", L"canary.mp4", "Send file invalid relative directory"},
        {"slash in name", false, L"", L"day/clip.mp4", "Send file invalid file name"},
        {"backslash in name", false, L"", L"..\\canary.mp4", "Send file invalid file name"},
        {"empty name", false, L"day", L"", "Send file invalid file name"},
        {"drive letter", false, L"C:x", L"canary.mp4", kDenied},
        {"unidentified file", false, L"day", L"none.mp4", kDenied},
        {"no right to the device", true, L"day", L"clip.mp4", kDenied},
        {"being recorded", false, L"day", kLiveName, ""},
    };
    int iAlice = 0;
    int iBob = 0;
    auto alice = LogInMonitor(L"alice", iAlice);
    auto bob = LogInMonitor(L"bob", iBob);
    int32_t iToken = 100;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CMonitorEmulator& monitor = c.bBob ? *bob : *alice;
        // Several cases share one message, so the log is compared with its count from just before
        // the request and must grow by exactly one.
        const int iBefore = c.szLogged[0] != 0 ? m_relay.Logger().CountStartingWith(c.szLogged) : 0;
        SCaptureDeviceCommand command = Request(c.wszDirectory, c.wszFile, ++iToken);
        ASSERT_TRUE(monitor.SendCommand(command));
        // The closing packet is awaited before the log is read, and its token ties it to this
        // case.
        EXPECT_TRUE(WaitClosingPacket(monitor.Link(), static_cast<uint32_t>(iToken)));
        if (c.szLogged[0] != 0) {
            EXPECT_EQ(m_relay.Logger().CountStartingWith(c.szLogged), iBefore + 1);
        }
    }
    // Runs after each request has been closed. With a wait of 0 it looks at what has already
    // arrived, so a block sent in any of the cases would show up here.
    for (CMonitorEmulator* pMonitor : {alice.get(), bob.get()})
        EXPECT_FALSE(pMonitor->Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 15; }, 0));
    struct stat after {};
    ASSERT_EQ(stat(canary.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
}

// The console's own command with no monitor in its chain is refused.
TEST_F(FileTransfer, AnEmptyChainIsRefused)
{
    WriteRecording(m_scratch.Native() + "/rec/day/clip", ".mp4", RandomBytes(100, 3), kDevice);
    // None of the three chains holds a positive monitor id: one is empty, one has only 0, and one
    // has -3 and 0.
    for (const wchar_t* wszChain : {L"", L"0", L"-3,0"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(wszChain)));
        const int iBefore = m_relay.Logger().CountStartingWith("Empty monitor identification for file upload");
        SCaptureDeviceCommand command = Request(L"day", L"clip.mp4", 9);
        command.m_monitorsChain = wszChain;
        // Called on the relay directly with no link, so no sender's id is put in front of the
        // chain as happens for a command that arrives from a monitor.
        EXPECT_FALSE(m_relay->SendDeviceFileContent(command, nullptr));
        EXPECT_EQ(m_relay.Logger().CountStartingWith("Empty monitor identification for file upload was rejected."),
                  iBefore + 1);
    }
}

// A node's request (maintenance 11) is served in blocks of type 14; a
// refused or unopenable one is answered with type 12.
TEST_F(FileTransfer, NodeRequestsAreServedOrAnsweredWithARequestError)
{
    WriteRecording(m_scratch.Native() + "/rec/day/clip", ".mp4", RandomBytes(3000, 4), kDevice);
    WriteRecording(m_scratch.Native() + "/canary", ".mp4", RandomBytes(10, 5), kDevice);
    // Only the first case may be served. The others climb out of the root, start with a slash or a
    // drive letter, have no name, or name a file that does not exist.
    struct SCase {
        const char* szName;
        const wchar_t* wszDirectory;
        const wchar_t* wszFile;
        bool bServed;
    } cases[] = {
        {"a recording", L"day", L"clip.mp4", true},
        {"parent directory", L"..", L"canary.mp4", false},
        {"parent in name", L"day", L"../../canary.mp4", false},
        {"leading slash", L"/day", L"clip.mp4", false},
        {"drive letter", L"C:x", L"canary.mp4", false},
        {"empty name", L"day", L"", false},
        {"missing file", L"day", L"none.mp4", false},
    };
    int iMonitorID = 0;
    auto peer = LogInMonitor(L"alice", iMonitorID);
    int32_t iToken = 500;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SMaintenanceMessage request;
        request.m_eType = MaintenanceMessageRequestFileContent;
        request.m_iFileTransferCategory = 1;
        request.m_directory = c.wszDirectory;
        request.m_fileName = c.wszFile;
        request.m_iReceiveToken = ++iToken;
        ASSERT_TRUE(peer->SendMaintenance(request));
        const uint32_t dwToken = static_cast<uint32_t>(iToken);
        // A served request is recognised by the first block of its token. The type is 14 here,
        // while the same file asked for with command 59 comes in type 15.
        if (c.bServed) {
            EXPECT_TRUE(peer->Link().WaitPacket(
                [dwToken](const SPeerPacket& p) {
                    SBinaryPacketFields block;
                    return p.Type() == 14 && p.Parse(block) && block.m_dwToken == dwToken;
                },
                kWaitMs));
            continue;
        }
        SMaintenanceMessage error;
        ASSERT_TRUE(peer->Link().WaitMaintenance(MaintenanceMessageFileRequestError, kWaitMs, &error));
        // The error is awaited by its type alone, so comparing the token is what ties it to this
        // case.
        EXPECT_EQ(error.m_iReceiveToken, iToken);
    }
}

// Requests and acknowledgements naming a device behind this side go on to
// the device, the requesting monitor's id first in their chain, only for a
// monitor allowed to download from it; never back to the device itself.
TEST_F(FileTransfer, RequestsForADeviceGoToItWithTheMonitorFirstInTheChain)
{
    CDeviceEmulator device(kDevice, L"pw", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(m_relay.TcpPort()));
    ASSERT_TRUE(device.LogIn());
    // Forwarding needs the device's channel, so the test waits for the relay to list it before a
    // monitor sends anything.
    ASSERT_TRUE(WaitFor([&] { return m_relay->GetCaptureDeviceChannelsMap()->HasDevice(kDevice); }));
    int iAlice = 0;
    int iBob = 0;
    auto alice = LogInMonitor(L"alice", iAlice);
    auto bob = LogInMonitor(L"bob", iBob);

    // Looks on the device's side for a packet of the given type and token. The tokens 61 to 66
    // differ per step, so a packet is traced back to its sender.
    auto forwarded = [&](int iType, uint32_t dwToken, int iMs) {
        return device.Link().WaitPacket(
            [&](const SPeerPacket& p) {
                SBinaryPacketFields fields;
                return p.Type() == iType && p.Parse(fields) && fields.m_dwToken == dwToken;
            },
            iMs);
    };
    SBinaryPacketFields request;
    // The request already carries a route of 7. The relay must put Alice's id before it and keep
    // the rest, giving {Alice, 7}.
    RequestPacket(request, 33, kDevice, 61, 0, {7});
    ASSERT_TRUE(SendBuilt(alice->Link(), request));
    SPeerPacket peer;
    ASSERT_TRUE(device.Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 33; }, kWaitMs, &peer));
    SBinaryPacketFields fields;
    ASSERT_TRUE(peer.Parse(fields));
    EXPECT_EQ(fields.m_route, (std::vector<uint32_t>{static_cast<uint32_t>(iAlice), 7}));
    ASSERT_TRUE(SendBatchAck(alice->Link(), kDevice, 62, {0, 1000, 2000}));
    ASSERT_TRUE(device.Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 55; }, kWaitMs, &peer));
    ASSERT_TRUE(peer.Parse(fields));
    ASSERT_EQ(fields.m_wCount, 3);
    // Byte 8 is the lowest byte of the second offset: 1000 is 0x3E8, so 0xE8. Byte 17 is the
    // second byte of the third: 2000 is 0x7D0, so 7. Both show that the list came through the
    // relay unchanged.
    EXPECT_EQ(fields.m_pListBytes[8], 1000 & 0xFF);
    EXPECT_EQ(fields.m_pListBytes[17], 2000 >> 8);
    // The batch was sent without a route, so Alice's id stands alone.
    EXPECT_EQ(fields.m_route, (std::vector<uint32_t>{static_cast<uint32_t>(iAlice)}));

    // Three acknowledgements differ in sender and token: 63 from Bob, who lacks the right, 64 from
    // the device itself, and 65 from Alice. Just the last may reach the device.
    SBinaryPacketFields fromBob;
    RequestPacket(fromBob, 37, kDevice, 63, 0);
    ASSERT_TRUE(SendBuilt(bob->Link(), fromBob));
    SBinaryPacketFields fromDevice;
    RequestPacket(fromDevice, 37, kDevice, 64, 0);
    ASSERT_TRUE(SendBuilt(device.Link(), fromDevice));
    SBinaryPacketFields last;
    RequestPacket(last, 37, kDevice, 65, 0);
    ASSERT_TRUE(SendBuilt(alice->Link(), last));
    // Alice's packet is awaited first, which shows that forwarding works at all. Only then does
    // the absence of the others mean something: Bob's gets another 200 ms, the device's no further
    // wait.
    EXPECT_TRUE(forwarded(37, 65, kWaitMs));
    EXPECT_FALSE(forwarded(37, 63, 200));
    EXPECT_FALSE(forwarded(37, 64, 0));

    // The command reaches the device the same way, and its blocks come back
    // along the chain to the monitor.
    SCaptureDeviceCommand command = Request(L"day", L"clip.mp4", 66);
    command.m_iDeviceID = kDevice;
    command.SetMachineRole(1);
    ASSERT_TRUE(alice->SendCommand(command));
    SCaptureDeviceCommand arrived;
    ASSERT_TRUE(device.WaitCommand(CaptureDeviceCommandRequestFileContent, kWaitMs, &arrived));
    // The chain left the monitor as "0". With an id of 3 for Alice it would arrive as "3,0".
    EXPECT_EQ(arrived.m_monitorsChain, std::to_wstring(iAlice) + L",0");
    std::vector<uint8_t> payload = RandomBytes(1000, 6);
    SBinaryPacketFields block;
    // The device answers with Alice's id as the route. Length and payload are both 1000 bytes, so
    // this single block is the whole file.
    RequestPacket(block, 15, kDevice, 66, 0, {static_cast<uint32_t>(iAlice)});
    block.m_qwTransferLength = 1000;
    block.m_pPayloadPtr = payload.data();
    block.m_iPayloadLength = static_cast<int>(payload.size());
    block.m_bPayloadInline = true;
    ASSERT_TRUE(SendBuilt(device.Link(), block));
    ASSERT_TRUE(alice->Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 15; }, kWaitMs, &peer));
    ASSERT_TRUE(peer.Parse(fields));
    EXPECT_EQ(fields.m_dwToken, 66u);
    // The relay used up the one id in the route to find Alice, so she receives the block with an
    // empty route.
    EXPECT_TRUE(fields.m_route.empty());
}

// A request error of the link ends its own download only.
TEST_F(FileTransfer, ARequestErrorEndsTheLinksOwnDownload)
{
    int iAlice = 0;
    int iBob = 0;
    auto alice = LogInMonitor(L"alice", iAlice);
    auto bob = LogInMonitor(L"bob", iBob);
    CStickyPtr<CMessagingConnectionContext> aliceLink;
    {
        // Finds Alice's link by comparing monitor ids over a snapshot of the connections. The
        // sticky pointer keeps the link after the snapshot has gone out of scope.
        CMessagingContextsVector snapshot(*m_relay->GetConnectionsSet());
        for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
            CStickyPtr<IMonitorChannel> monitor;
            if (pContext->GetMonitorChannel(monitor) != nullptr && monitor->GetMonitorId() == iAlice)
                aliceLink.Assign(pContext);
        }
    }
    ASSERT_NE(aliceLink.Get(), nullptr);
    int32_t iAgent = 0;
    {
        // The agent is bound to Alice's link but not started, as it just has to exist. Its
        // identifier is kept because the error message refers to a download by that number. The
        // handle is released before any message is sent.
        CLockedAgent<CFileDownloadAgent> agent = m_relay->GetFileDownloadAgents()->CreateAgent();
        ASSERT_TRUE(agent);
        agent->SetConnection(aliceLink.Get());
        iAgent = agent->GetIdentifier();
    }
    SMaintenanceMessage error;
    error.m_eType = MaintenanceMessageFileRequestError;
    error.m_iReceiveToken = iAgent;
    // Bob sends the right identifier over the wrong link, so the agent count must stay at 1.
    ASSERT_TRUE(bob->SendMaintenance(error));
    // Bob's test message is answered after his error was handled.
    ASSERT_TRUE(bob->SendMaintenance(MaintenanceMessageTestMessage));
    ASSERT_TRUE(bob->Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
    EXPECT_EQ(m_relay->GetFileDownloadAgents()->GetCount(), 1);
    // The very same message over the link the agent belongs to ends the download. The relay
    // handles it on its own time, hence the polling for a count of 0.
    ASSERT_TRUE(alice->SendMaintenance(error));
    EXPECT_TRUE(WaitFor([&] { return m_relay->GetFileDownloadAgents()->GetCount() == 0; }));
}

}  // namespace

}  // namespace file_transfer_test
