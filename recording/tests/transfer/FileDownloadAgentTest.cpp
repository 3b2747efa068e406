/*
 * Drives download agents against an in-memory relay and checks what they request, write,
 * acknowledge and report. An agent gets blocks either straight from a test through HandleFileBlock
 * or from the scripted remote when it is pumped, and passes accepted bytes to a writer and
 * progress and results to a sink. Timed work moves only when a test advances the fake clock and
 * drains the schedulers, so the tests drop their agent handles before doing that. The last test
 * replaces the recording sink with a blocking one, to fix the order of events between two threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/StickyHolder.h"
#include "core/io/RandomPositionWriter.h"
#include "core/xml/XMLDocument.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileDownloadProgressInterface.h"
#include "records/messages/MaintenanceMessage.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace {

// Repeatable pseudo-random bytes: the same size and seed give the same content. Arithmetic wraps
// at 32 bits, and the top byte is taken because the low bits of such a generator repeat after
// short periods. With seed 0 the first state is 1013904223 (0x3C6EF35F), which gives the byte
// 0x3C.
std::string Pattern(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The writer and the sink of one download.
class CMemoryDownload : public IRandomPositionWriter, public IFileDownloadProgressInterface {
public:
    // Accepts blocks in any order by growing the buffer to the end of the furthest one. Writing
    // 1000 to 1499 after 0 to 499 leaves 1500 bytes, with zeros in the hole until its block
    // arrives.
    bool WriteAt(int64_t iPosition, int iSize, const void* pData) override
    {
        const size_t end = static_cast<size_t>(iPosition) + static_cast<size_t>(iSize);
        if (bytes.size() < end)
            bytes.resize(end);
        bytes.replace(static_cast<size_t>(iPosition), static_cast<size_t>(iSize), static_cast<const char*>(pData),
                      static_cast<size_t>(iSize));
        ++iWrites;
        return true;
    }
    void OnDownloadEnded(int iResult) override { results.push_back(iResult); }
    void OnDownloadProgress(const std::wstring&, int64_t received, int64_t, int64_t) override
    {
        llReceived = received;
    }

    std::string bytes;
    // Counts calls, overwrites included, so a test can tell that a refused block never reached the
    // writer.
    int iWrites = 0;
    int64_t llReceived = 0;
    // A list rather than a single value, so that an end reported twice would show.
    std::vector<int> results;
};

struct SDownloadHarness {
    SDownloadHarness() { link.Assign(new AutoDeleteThreadObjectImpl<CCapturingTransferLink>()); }
    // The body of the destructor runs before the members go, so the relay shuts down while the
    // writer, sink and link its agents point to still exist.
    ~SDownloadHarness() { relay.Shutdown(); }

    // An agent of this harness's link (or of a device when iDevice > 0).
    CLockedAgent<CFileDownloadAgent> Create(const std::wstring& name, uint64_t qwStart, int32_t iDevice = 0)
    {
        CLockedAgent<CFileDownloadAgent> agent = relay.Downloads().CreateAgent();
        EXPECT_TRUE(agent);
        // An agent is addressed one way or the other; device 0 stands for the harness's own link.
        if (iDevice > 0)
            agent->SetTargetDevice(iDevice);
        else
            agent->SetConnection(link.Get());
        agent->SetStorageHostType(2);
        agent->SetRequest(1, L"dir", name, qwStart);
        agent->SetWriter(&download);
        agent->SetSink(&download);
        return agent;
    }
    // Runs the activity checks of one interval.
    void Tick(int64_t llInterval)
    {
        // The clock has to move first, otherwise the drain would find the next check not yet due.
        relay.Clock().Advance(llInterval);
        relay.DrainSchedulers();
    }

    CFakeTransferRelay relay;
    CMemoryDownload download;
    CStickyPtr<CCapturingTransferLink> link;
};

// Turns the captured link records back into (offset, size) pairs, in the order they were sent.
// Records that don't parse as a file content request are skipped, so the number of pairs is the
// number of requests.
std::vector<std::pair<int64_t, int64_t>> RequestedRanges(CCapturingTransferLink& link)
{
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const std::string& text : link.Records()) {
        CXMLDocument document;
        CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
        SMaintenanceMessage message;
        CXMLElement element = root.FindChild(L"cvn:MaintenanceMessage");
        if (element.IsValid() && message.ReadXML(element) && message.m_eType == MaintenanceMessageRequestFileContent)
            ranges.emplace_back(message.m_iOffset, message.m_iSize);
    }
    return ranges;
}

}  // namespace

TEST(FileDownloadAgent, AFileArrivesWholeThroughDropsRepeatsAndReordering)
{
    SDownloadHarness h;
    const std::string file = Pattern(5 * 1024 * 1024, 3);
    h.relay.Remote().AddFile(L"big.bin", file);
    CScriptedFileRemote::SBehaviour behaviour;
    behaviour.dDropRate = 0.05;
    behaviour.dDuplicateRate = 0.05;
    behaviour.iReorderWindow = 16;
    behaviour.dwSeed = 11;
    h.relay.Remote().SetBehaviour(behaviour);
    int64_t llInterval = 0;
    {
        // The handle lives only in this block, so the agent is free while the loop below pumps and
        // ticks.
        CLockedAgent<CFileDownloadAgent> agent = h.Create(L"big.bin", 0, 3);
        ASSERT_TRUE(agent->Start());
        llInterval = agent->GetCheckInterval();
    }
    // Each round delivers some traffic and then lets one check interval pass, which gives the
    // agent its chance to ask again for what was dropped. The bound makes a stalled download fail
    // the assertion below instead of hanging.
    for (int i = 0; i < 20000 && h.download.results.empty(); ++i) {
        h.relay.Remote().Pump(500);
        h.Tick(llInterval);
    }
    ASSERT_EQ(h.download.results, (std::vector<int>{1}));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two 5 MiB strings.
    EXPECT_TRUE(h.download.bytes == file);
    EXPECT_EQ(h.download.llReceived, static_cast<int64_t>(file.size()));
    EXPECT_EQ(h.relay.Downloads().GetCount(), 0);
}

TEST(FileDownloadAgent, GapsAreAskedForAfterTenIdleChecksAndJoinedRangesFinish)
{
    SDownloadHarness h;
    const std::string file = Pattern(2000, 5);
    CLockedAgent<CFileDownloadAgent> agent = h.Create(L"f", 0);
    CFileDownloadAgent* pAgent = agent.Get();
    agent->SetFileSize(2000);
    ASSERT_TRUE(agent->Start());
    // Timed work of a download is the relay core's sending work.
    EXPECT_TRUE(h.relay.SendingScheduler()->FindTask2(pAgent->ActivityTask(), nullptr));
    EXPECT_FALSE(h.relay.StorageSchedulerOrNull()->FindTask2(pAgent->ActivityTask(), nullptr));
    EXPECT_EQ(RequestedRanges(*h.link.Get()), (std::vector<std::pair<int64_t, int64_t>>{{0, 2000}}));
    // These two blocks leave the holes 500 to 999 and 1500 to 1999.
    EXPECT_TRUE(agent->HandleFileBlock(0, 500, file.data()));
    EXPECT_TRUE(agent->HandleFileBlock(1000, 500, file.data() + 1000));
    EXPECT_TRUE(h.relay.SendingScheduler()->FindTask2(pAgent->AckTask(), nullptr));
    const int64_t llInterval = agent->GetCheckInterval();
    EXPECT_EQ(llInterval, CFileDownloadAgent::kSlowCheckInterval);  // the link has no datagram path
    agent.Reset();

    // Nine idle intervals add no request. The tenth asks for both holes in one go, the second
    // running up to the known size: 2000 - 1500 = 500.
    for (int i = 0; i < 9; ++i)
        h.Tick(llInterval);
    EXPECT_EQ(RequestedRanges(*h.link.Get()).size(), 1u);
    h.Tick(llInterval);
    EXPECT_EQ(RequestedRanges(*h.link.Get()),
              (std::vector<std::pair<int64_t, int64_t>>{{0, 2000}, {500, 500}, {1500, 500}}));

    CLockedAgent<CFileDownloadAgent> again = h.relay.Downloads().FindAgent(pAgent->GetIdentifier(), h.link.Get(), 0);
    ASSERT_TRUE(again);
    const int iWrites = h.download.iWrites;
    EXPECT_FALSE(again->HandleFileBlock(0, 500, file.data()));  // repeated: not written
    // The block covers 200 to 699, so its last 200 bytes are still missing, yet it is refused
    // whole because it starts in received data.
    EXPECT_FALSE(again->HandleFileBlock(200, 500, file.data() + 200));  // inside received data
    EXPECT_EQ(h.download.iWrites, iWrites);
    EXPECT_TRUE(again->HandleFileBlock(500, 500, file.data() + 500));
    // Filling 500 to 999 joins the ranges on both sides into a single one.
    EXPECT_EQ(again->GetReceivedRanges(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1500}}));
    EXPECT_TRUE(h.download.results.empty());
    EXPECT_TRUE(again->HandleFileBlock(1500, 500, file.data() + 1500));
    // The result is there as soon as HandleFileBlock returns, before any scheduler runs.
    EXPECT_EQ(h.download.results, (std::vector<int>{1}));
    EXPECT_TRUE(h.download.bytes == file);
    again.Reset();
    h.relay.DrainSchedulers();
    // Every block, the dropped ones too, was acknowledged.
    int iAcknowledged = 0;
    // The count starts at the fourth character, as in "55 100". The sum is 6: two blocks before
    // the idle checks, two refused ones and the two that filled the holes.
    for (const std::string& ack : h.relay.Acknowledgements())
        iAcknowledged += std::stoi(ack.substr(3));
    EXPECT_EQ(iAcknowledged, 6);
}

TEST(FileDownloadAgent, AcknowledgementsQueuedDuringASendGoOutTogetherUpToAHundred)
{
    SDownloadHarness h;
    const std::string file = Pattern(200 * 100, 9);
    CLockedAgent<CFileDownloadAgent> agent = h.Create(L"f", 0);
    agent->SetFileSize(file.size());
    ASSERT_TRUE(agent->Start());
    const int32_t iAgent = agent->GetIdentifier();
    // All 150 blocks are handled before the scheduler runs, and the drain then yields one record
    // whose count stops at 100. They cover 15000 of 20000 bytes, so the download is unfinished and
    // the agent can still be found afterwards.
    for (size_t at = 0; at < 150 * 100; at += 100)
        agent->HandleFileBlock(at, 100, file.data() + at);
    agent.Reset();
    h.relay.DrainSchedulers();
    EXPECT_EQ(h.relay.Acknowledgements(), (std::vector<std::string>{"55 100"}));
    {
        CLockedAgent<CFileDownloadAgent> again = h.relay.Downloads().FindAgent(iAgent, h.link.Get(), 0);
        ASSERT_TRUE(again);
        again->HandleFileBlock(150 * 100, 100, file.data() + 150 * 100);
    }
    h.relay.DrainSchedulers();
    EXPECT_EQ(h.relay.Acknowledgements(), (std::vector<std::string>{"55 100", "37 1"}));
}

TEST(FileDownloadAgent, BlocksFindTheirAgentOnlyFromItsLinkOrItsDevice)
{
    SDownloadHarness h;
    CStickyPtr<CCapturingTransferLink> other(new AutoDeleteThreadObjectImpl<CCapturingTransferLink>());
    int32_t iLinkAgent = 0;
    int32_t iDeviceAgent = 0;
    {
        CLockedAgent<CFileDownloadAgent> byLink = h.Create(L"a", 0);
        iLinkAgent = byLink->GetIdentifier();
    }
    {
        CLockedAgent<CFileDownloadAgent> byDevice = h.Create(L"b", 0, 7);
        iDeviceAgent = byDevice->GetIdentifier();
    }
    EXPECT_GT(iLinkAgent, 0);
    EXPECT_GT(iDeviceAgent, 0);
    EXPECT_NE(iLinkAgent, iDeviceAgent);
    CFileDownloadAgentsCollection& downloads = h.relay.Downloads();
    // The identifier alone is not enough: another link, no link at all or the wrong device number
    // finds nothing.
    EXPECT_FALSE(downloads.FindAgent(iLinkAgent, other.Get(), 0));
    EXPECT_FALSE(downloads.FindAgent(iLinkAgent, nullptr, 0));
    EXPECT_TRUE(downloads.FindAgent(iLinkAgent, h.link.Get(), 0));
    EXPECT_FALSE(downloads.FindAgent(iDeviceAgent, nullptr, 8));
    EXPECT_TRUE(downloads.FindAgent(iDeviceAgent, nullptr, 7));
}

TEST(FileDownloadAgent, RequestsAbove4GiBTravelAs64BitTextAndRangesNeverWrap)
{
    SDownloadHarness h;
    // The cast comes before the shift so that it is done in 64 bits; the result, 5368709120, does
    // not fit in 32.
    const uint64_t qwStart = uint64_t(5) << 30;
    CLockedAgent<CFileDownloadAgent> agent = h.Create(L"big", qwStart);
    // The memory writer would grow its buffer to the block's end offset, over 5 GiB here.
    agent->SetWriter(nullptr);  // positions beyond 4 GiB: nothing is kept
    // The size counts from the start offset, so the valid bytes are qwStart up to, but not
    // including, qwStart + 3000.
    agent->SetFileSize(3000);
    ASSERT_TRUE(agent->Start());
    const std::vector<std::string> records = h.link->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("<cvn:Offset>5368709120</cvn:Offset>"), std::string::npos) << records[0];
    EXPECT_EQ(RequestedRanges(*h.link.Get()), (std::vector<std::pair<int64_t, int64_t>>{{int64_t(qwStart), 3000}}));
    const std::string block(1000, 'x');
    // Start plus size wraps round to 989 here, so a check of the sum alone would see a small,
    // harmless end.
    EXPECT_FALSE(agent->HandleFileBlock(UINT64_MAX - 10, 1000, block.data()));
    // The next three probe the edges: an end at 3500 is past the size, a start one byte early is
    // before the range, and an end at exactly 3000 is accepted.
    EXPECT_FALSE(agent->HandleFileBlock(qwStart + 2500, 1000, block.data()));
    EXPECT_FALSE(agent->HandleFileBlock(qwStart - 1, 1000, block.data()));
    EXPECT_TRUE(agent->HandleFileBlock(qwStart + 2000, 1000, block.data()));
}

TEST(FileDownloadAgent, AKnownSizeOfZeroFinishesAtOnceAndTheChecksStopAfterTen)
{
    SDownloadHarness h;
    CFileDownloadAgent* pAgent = nullptr;
    int64_t llInterval = 0;
    {
        CLockedAgent<CFileDownloadAgent> agent = h.Create(L"empty", 0);
        pAgent = agent.Get();
        agent->SetFileSize(0);
        ASSERT_TRUE(agent->Start());
        llInterval = agent->GetCheckInterval();
    }
    // Start itself reports success, and no request goes out for an empty file.
    EXPECT_EQ(h.download.results, (std::vector<int>{1}));
    EXPECT_TRUE(h.link->Records().empty());
    for (int i = 0; i < 9; ++i)
        h.Tick(llInterval);
    EXPECT_TRUE(h.relay.SendingScheduler()->FindTask2(pAgent->ActivityTask(), nullptr));
    h.Tick(llInterval);
    EXPECT_FALSE(h.relay.SendingScheduler()->FindTask2(pAgent->ActivityTask(), nullptr));
    // The ten checks that ran after the end did not report it again.
    EXPECT_EQ(h.download.results.size(), 1u);
}

namespace {

// A sink whose progress report waits until released, and the order of what
// it was told.
class CHeldProgressSink : public IRandomPositionWriter, public IFileDownloadProgressInterface {
public:
    bool WriteAt(int64_t, int, const void*) override { return true; }
    void OnDownloadProgress(const std::wstring&, int64_t, int64_t, int64_t) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_events.push_back("progress begins");
        m_changed.notify_all();
        // Waiting gives up the mutex, so an end reported too early could still be logged between
        // the two progress events. Once released, later reports pass straight through.
        m_changed.wait(lock, [this] { return m_bReleased; });
        m_events.push_back("progress ends");
    }
    void OnDownloadEnded(int iResult) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("ended " + std::to_string(iResult));
        m_changed.notify_all();
    }
    void WaitForProgress()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_events.empty(); });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_changed.notify_all();
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bReleased = false;
    std::vector<std::string> m_events;
};

}  // namespace

// Removing an agent while it reports on another thread returns only after
// that report: the sink hears the end last and may go once RemoveAgent
// returned.
TEST(FileDownloadAgent, RemovingAnAgentWaitsForItsReportInProgressOnAnotherThread)
{
    CFakeTransferRelay relay;
    relay.Remote().AddFile(L"clip.bin", Pattern(3000, 5));
    CHeldProgressSink sink;
    int32_t iAgent = 0;
    {
        CLockedAgent<CFileDownloadAgent> agent = relay.Downloads().CreateAgent();
        ASSERT_TRUE(agent);
        agent->SetTargetDevice(7);
        agent->SetStorageHostType(1);
        agent->SetRequest(1, L"dir", L"clip.bin", 0);
        agent->SetWriter(&sink);
        agent->SetSink(&sink);
        iAgent = agent->GetIdentifier();
        ASSERT_TRUE(agent->Start());
    }
    // The report blocks inside this pump, so it needs a thread of its own.
    std::thread remote([&] { relay.Remote().Pump(1); });
    // Removal must start only once the report is under way, or there would be nothing for it to
    // wait for.
    sink.WaitForProgress();
    std::thread remover([&] { EXPECT_TRUE(relay.Downloads().RemoveAgent(iAgent, 2)); });
    // Time for a removal that would not wait to tell the end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Has to come before the joins, since both threads may be waiting on this report.
    sink.Release();
    remover.join();
    remote.join();
    // A removal that didn't wait would put "ended 2" between the two progress events; the 2 is the
    // value given to RemoveAgent.
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"progress begins", "progress ends", "ended 2"}));
    relay.Shutdown();
}
