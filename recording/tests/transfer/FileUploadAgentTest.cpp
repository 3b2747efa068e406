/*
 * Runs file upload agents against a fake relay, with a capturing link standing in for the peer,
 * and checks which blocks go out and when. The harness writes a patterned file, opens an agent on
 * it and starts the upload. The tests then move the queued work on by polling or draining the
 * schedulers and by advancing the fake clock. Answers from the peer are played by calling the
 * agent's own handlers. Every harness also checks on its way out that the packet pool is as full
 * as it was at the start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/StickyHolder.h"
#include "net/packets/BinaryPacketFields.h"
#include "recording/tests/TransferTestSupport.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace {

std::string Pattern(size_t size)
{
    // The i / 1000 term shifts the pattern for each block of 1000 bytes. Without it the bytes
    // would repeat every 256, and block 32, which begins at 32000 = 125 * 256, would equal block
    // 0.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 1000) & 0xFF);
    return bytes;
}

CFakeRelayMessaging::SOptions PoolOf(int iPackets)
{
    CFakeRelayMessaging::SOptions options;
    options.iPoolPackets = iPackets;
    return options;
}

// A mode-1 agent serving a file of the scratch folder to a capturing link.
struct SUploadHarness {
    explicit SUploadHarness(int iPoolPackets = 64) : relay(PoolOf(iPoolPackets))
    {
        relay.SetStorageRoot(1, folder.Path());
        relay.Uploads().SetLogger(&logger);
        link.Assign(new AutoDeleteThreadObjectImpl<CCapturingTransferLink>());
    }
    ~SUploadHarness()
    {
        // Shutdown comes before the count, so packets that an upload or a queued send still holds
        // must be back by then. It is an EXPECT because a fatal assertion cannot be used in a
        // destructor.
        relay.Shutdown();
        EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], poolSize) << "packets left out of the pool";
    }

    // Opened and started; the collection keeps it alive.
    CFileUploadAgent* Start(size_t size)
    {
        // The file has to exist before Open, and the token, keys and link are set before
        // StartUpload. On return the work is still queued, so the caller has to drain the
        // schedulers to see a packet.
        WriteFileBytes(NarrowPath(folder.Path(L"f.bin")), Pattern(size));
        CLockedAgent<CFileUploadAgent> agent = relay.Uploads().CreateAgent();
        EXPECT_TRUE(agent);
        const uint32_t keys[] = {9, 4};
        agent->SetProtocol(UploadModeBlocks);
        agent->SetConnection(link.Get());
        agent->SetTransferId(5);
        agent->SetToken(77);
        agent->SetKeyList(keys, 2);
        EXPECT_TRUE(agent->Open(1, L"", L"f.bin"));
        EXPECT_TRUE(agent->SetUploadOffset(0, 0));
        EXPECT_TRUE(agent->StartUpload());
        return agent.Get();
    }
    // The peer's first answer asks for the rest from an offset.
    void Respond(CFileUploadAgent* pAgent, uint64_t qwOffset)
    {
        // The answer is taken first, then the offset moves, then the upload starts again. The
        // drain at the end sends whatever the link accepts before Respond returns.
        pAgent->HandleResponse();
        EXPECT_TRUE(pAgent->SetUploadOffset(qwOffset, 0));
        EXPECT_TRUE(pAgent->StartUpload());
        relay.DrainSchedulers();
    }
    std::vector<uint64_t> DataOffsets()
    {
        // Keeps the order of sending and skips packets of other types, so a test can compare a
        // whole transfer with a list of offsets.
        std::vector<uint64_t> offsets;
        for (const auto& packet : link->Packets())
            if (packet.iType == 15)
                offsets.push_back(packet.qwOffset);
        return offsets;
    }

    CScratchFolder folder;
    CCapturingXMLLogger logger{0};
    CFakeTransferRelay relay;
    // Must stay declared after relay: members are built in order of declaration, and this
    // initializer asks relay for its free packets.
    const int poolSize = relay.CountPoolStates()[BPS_AVAIL];
    CStickyPtr<CCapturingTransferLink> link;
};

}  // namespace

TEST(FileUploadAgent, TheFirstPieceGoesAloneUntilThePeerAnswersThenTheRestInPieces)
{
    SUploadHarness h;
    // 2500 bytes make blocks of 1000, 1000 and 500.
    CFileUploadAgent* pAgent = h.Start(2500);
    // Reading is file work, sending is the link's.
    EXPECT_TRUE(h.relay.StorageSchedulerOrNull()->FindTask2(pAgent->UploadTask(), nullptr));
    EXPECT_TRUE(h.relay.StorageSchedulerOrNull()->FindTask2(pAgent->ActivityTask(), nullptr));
    EXPECT_FALSE(h.relay.SendingScheduler()->FindTask2(pAgent->UploadTask(), nullptr));
    // This poll does the reading, after which the sender task is queued on the sending scheduler
    // and not on the storage one.
    h.relay.StorageSchedulerOrNull()->Poll();
    EXPECT_TRUE(h.relay.SendingScheduler()->FindTask2(pAgent->SenderTask(), nullptr));
    EXPECT_FALSE(h.relay.StorageSchedulerOrNull()->FindTask2(pAgent->SenderTask(), nullptr));
    h.relay.DrainSchedulers();
    ASSERT_EQ(h.link->Packets().size(), 1u);
    EXPECT_EQ(pAgent->GetState(), UploadStateWaitingForAck);

    h.Respond(pAgent, 1000);
    const auto packets = h.link->Packets();
    ASSERT_EQ(packets.size(), 3u);
    const int sizes[] = {1000, 1000, 500};
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].iType, 15);
        EXPECT_EQ(packets[i].qwOffset, i * 1000);
        EXPECT_EQ(packets[i].iPayload, sizes[i]);
        EXPECT_EQ(packets[i].dwToken, 77u);
        // The packet's device field carries the transfer id that Start has set to 5.
        EXPECT_EQ(packets[i].dwDeviceID, 5u);
        EXPECT_EQ(packets[i].qwFileSize, 2500u);
    }
}

TEST(FileUploadAgent, AnAcknowledgementResendsTheEarlierUnacknowledgedBlocksBeforeNewOnes)
{
    SUploadHarness h;
    CFileUploadAgent* pAgent = h.Start(10000);
    h.relay.DrainSchedulers();
    // The link takes three more packets, 1000, 2000 and 3000, and then refuses, which leaves the
    // agent waiting with three blocks unacknowledged.
    h.link->SetSendBudget(3);
    h.Respond(pAgent, 1000);
    ASSERT_EQ(h.DataOffsets(), (std::vector<uint64_t>{0, 1000, 2000, 3000}));
    EXPECT_EQ(pAgent->GetState(), UploadStateWaitingForAck);

    h.link->ClearPackets();
    h.link->SetSendBudget(100);
    // Block 3000 is acknowledged while 1000 and 2000 are not, so these two go out again before the
    // next new block, 4000.
    EXPECT_TRUE(pAgent->HandleBlockAcknowledge(3000));
    h.relay.DrainSchedulers();
    const std::vector<uint64_t> offsets = h.DataOffsets();
    // How many new blocks follow is left open; the assertion only makes the three lookups below
    // valid.
    ASSERT_GE(offsets.size(), 3u);
    EXPECT_EQ(offsets[0], 1000u);
    EXPECT_EQ(offsets[1], 2000u);
    EXPECT_EQ(offsets[2], 4000u);
    // An acknowledgement of a block that is no longer held releases nothing.
    EXPECT_FALSE(pAgent->HandleBlockAcknowledge(3000));
}

TEST(FileUploadAgent, NoPacketIsBuiltWhileNineOrFewerPoolPacketsAreFree)
{
    SUploadHarness h(12);
    std::vector<SBinaryPacketFields*> held;
    // Takes packets out of the small pool until exactly the refused number, nine, is free.
    while (h.relay.GetFreeBinaryPacketsCount() > 9)
        held.push_back(h.relay.AllocateBinaryPacket(26));
    CFileUploadAgent* pAgent = h.Start(3000);
    h.relay.DrainSchedulers();
    EXPECT_TRUE(h.link->Packets().empty());
    EXPECT_GE(h.logger.Count("File Upload: not enough available packets"), 1);

    // One packet back makes ten free, which is enough for the first block. No answer follows, so
    // nothing after offset 0 is expected.
    held.back()->GiveBack();
    held.pop_back();
    EXPECT_TRUE(pAgent->StartUpload());
    h.relay.DrainSchedulers();
    EXPECT_EQ(h.DataOffsets(), (std::vector<uint64_t>{0}));
    // The held packets must go back before the harness counts the pool. The checks above are all
    // non-fatal, so this loop is reached even when one fails.
    for (SBinaryPacketFields* pPacket : held)
        pPacket->GiveBack();
}

TEST(FileUploadAgent, AThirdAgentGetsTenSecondsAndIsClosedAfterTenIdleChecks)
{
    SUploadHarness h;
    std::vector<int64_t> times;
    for (int i = 0; i < 3; ++i)
        times.push_back(h.relay.Uploads().CreateAgent()->GetInactivityTime());
    // Microseconds: 30 seconds divided by the number of agents, so 30, 15 and 10.
    EXPECT_EQ(times, (std::vector<int64_t>{30000000, 15000000, 10000000}));
    for (int iSecond = 1; iSecond <= 10; ++iSecond) {
        // Checked before the clock moves, so the tenth turn still finds three agents after nine
        // seconds. Only the tenth second closes the last one; the others have longer limits.
        EXPECT_EQ(h.relay.Uploads().GetStatus(nullptr, 0), 3) << iSecond;
        h.relay.Clock().Advance(1000000);
        h.relay.StorageSchedulerOrNull()->Poll();
    }
    EXPECT_EQ(h.relay.Uploads().GetStatus(nullptr, 0), 2);
    EXPECT_EQ(h.logger.Count("Inactive file upload agent will be closed"), 1);
}

TEST(FileUploadAgent, PeerNamesThatLeaveTheRootOrAFileBeingRecordedAreRefused)
{
    SUploadHarness h;
    WriteFileBytes(NarrowPath(h.folder.Path(L"f.bin")), "x");
    h.relay.SetWritingFile(L"2026/12", L"f.bin");
    CLockedAgent<CFileUploadAgent> agent = h.relay.Uploads().CreateAgent();
    EXPECT_FALSE(agent->Open(1, L"..", L"f.bin"));
    EXPECT_FALSE(agent->Open(1, L"", L"../f.bin"));
    // Only storage 1 was given a root, so 7 leads nowhere.
    EXPECT_FALSE(agent->Open(7, L"", L"f.bin"));
    // The recording was registered as 2026/12. Backslashes and a trailing separator must not hide
    // that it is the same folder.
    EXPECT_FALSE(agent->Open(1, L"2026\\12\\", L"f.bin"));
    EXPECT_EQ(h.logger.Count("Refusing to upload a file currently recording."), 1);
    // The same file name in the root is a different file and opens, even after the refusals on
    // this agent.
    EXPECT_TRUE(agent->Open(1, L"", L"f.bin"));
    // The file holds one byte, so offset 2 lies beyond its end.
    EXPECT_FALSE(agent->SetUploadOffset(2, 0));
    EXPECT_EQ(h.logger.Count("File upload offset exceeds file size"), 1);
}

TEST(FileUploadAgent, HttpRangesResolveAgainstTheFileSize)
{
    struct SCase {
        size_t fileSize;
        bool bRange;
        int64_t llStart;
        int64_t llLength;
        bool bSuffix;
        int iResult;
        uint64_t qwOffset;
        uint64_t qwRemaining;
        bool bPartial;
    };
    // A length of 0 means up to the end: from 4000 that leaves 1000. A suffix of 500 starts at
    // 5000 - 500 = 4500, and one of 9000 covers the whole file and is no longer partial. A start
    // at the file size or an empty suffix is refused, while an empty file is served whole whatever
    // the range.
    const SCase cases[] = {
        {5000, false, 0, 0, false, UploadRangeServed, 0, 5000, false},
        {5000, true, 1000, 1000, false, UploadRangeServed, 1000, 1000, true},
        {5000, true, 4000, 0, false, UploadRangeServed, 4000, 1000, true},
        {5000, true, 0, 500, true, UploadRangeServed, 4500, 500, true},
        {5000, true, 0, 9000, true, UploadRangeServed, 0, 5000, false},
        {5000, true, 5000, 0, false, UploadRangeNotSatisfiable, 0, 0, false},
        {5000, true, 0, 0, true, UploadRangeNotSatisfiable, 0, 0, false},
        {0, true, 10, 0, false, UploadRangeServed, 0, 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileSize) + " " + std::to_string(c.llStart) + " " + std::to_string(c.llLength));
        // A new harness for each case keeps the offset and range of one agent from reaching the
        // next.
        SUploadHarness h;
        WriteFileBytes(NarrowPath(h.folder.Path(L"r.bin")), Pattern(c.fileSize));
        CLockedAgent<CFileUploadAgent> agent = h.relay.Uploads().CreateAgent();
        ASSERT_TRUE(agent->Open(1, L"", L"r.bin"));
        EXPECT_EQ(agent->SetHttpRange(c.bRange, c.llStart, c.llLength, c.bSuffix), c.iResult);
        // A refused range leaves no offset or remainder worth checking.
        if (c.iResult != UploadRangeServed)
            continue;
        EXPECT_EQ(agent->GetOffset(), c.qwOffset);
        EXPECT_EQ(agent->GetRemaining(), c.qwRemaining);
        EXPECT_EQ(agent->IsPartial(), c.bPartial);
    }
}
