/*
 * Checks how an exchange gathers a device's configuration, status, fences and self image in memory
 * and when it writes them to that device's folder under a root. The fixture wires each exchange
 * made by MakeExchange to one fake relay, whose manual clock drives the delayed removals. Tests
 * hand records to the exchange, then let time pass or call SaveAll, and look at the entry count,
 * the file names and the commands the relay recorded. Saving also drops the entry, so a later
 * lookup, or one through a second exchange on the same root, has to read the files. Teardown stops
 * the schedulers before it releases the exchanges.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/digest/MD5.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "streams/CaptureDeviceInformationExchange.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

namespace {

using CExchange = AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>;
// Default device of the helpers, so its files lie in the folder "7" under the root. Tests that
// need a folder of their own pass another ID.
constexpr int32_t kExchangeDevice = 7;

std::string Narrow(const std::wstring& text)
{
    // Cuts each wide character down to one char without any encoding, so it is right for ASCII
    // paths and nothing wider.
    return std::string(text.begin(), text.end());
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    // A file that can't be opened gives an empty vector, not an error, so a missing file fails a
    // comparison with expected bytes.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

CCaptureDeviceStatus Status(int32_t iDevice, const wchar_t* wszName)
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDevice;
    status.Name = wszName;
    return status;
}

CGeoFencesList Fences(std::vector<std::wstring> names)
{
    CGeoFencesList fences;
    for (const std::wstring& name : names) {
        SGeoFence fence;
        fence.Name = name;
        // The fences share one triangle and differ in name and order alone, so two lists built
        // from the same names can be compared as wholes.
        fence.Boundary = {{32.1, 34.8}, {32.2, 34.8}, {32.2, 34.9}};
        fences.Add(fence);
    }
    return fences;
}

// The message as it arrives: iDeclared is cvn:DataSize, the bytes what came.
struct SImageMessage {
    // Takes a copy of the bytes, because the message is given a pointer into m_bytes rather than
    // into the caller's string.
    SImageMessage(const std::string& bytes, const std::wstring& extension, int32_t iDeclared) : m_bytes(bytes)
    {
        message.m_eType = MonitorMessageSelfImageUpdate;
        message.m_iDeviceID = kExchangeDevice;
        message.m_mediaFileExtension = extension;
        // Kept apart from the real byte count so that the two can disagree: "PNG" with 100
        // declares 100 bytes while 3 are attached.
        message.m_iDataSize = iDeclared;
        message.AttachReceivedData(reinterpret_cast<uint8_t*>(m_bytes.data()), static_cast<int32_t>(m_bytes.size()));
    }
    // Declared before message, so it is destroyed after it and the attached pointer stays valid
    // for the whole life of the message.
    std::string m_bytes;
    SMonitorMessage message;
};

// Counts the completed writes (renames into place) of files in one folder.
class CWriteWatch {
public:
    // The folder has to exist by now, since inotify watches an existing inode and not a path that
    // may appear later.
    explicit CWriteWatch(const std::string& folder)
    {
        // Non-blocking, so a read without a waiting event returns an error, which ends the loop in
        // Take, instead of hanging the test.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~CWriteWatch()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // The descriptor has one owner; a copy would close it a second time.
    CWriteWatch(const CWriteWatch&) = delete;
    CWriteWatch& operator=(const CWriteWatch&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    // Names renamed into place since the last call, in order.
    std::vector<std::string> Take()
    {
        std::vector<std::string> names;
        // Events are read in place through a cast pointer, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[8192];
        pollfd p{m_fd, POLLIN, 0};
        // Collects until 100 ms pass without news. A call therefore takes at least that long, and
        // a write that follows closely on another still lands in the same result.
        while (poll(&p, 1, 100) > 0) {
            const ssize_t n = read(m_fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n;) {
                const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + i);
                // IN_CLOSE_WRITE events wake the loop as well but are dropped here, so a file
                // written under a temporary name and then renamed counts once, under its final
                // name.
                if ((pEvent->mask & IN_MOVED_TO) != 0 && pEvent->len > 0)
                    names.emplace_back(pEvent->name);
                // Records vary in length, as len covers the name with its padding. "Status.xml"
                // needs 11 bytes with its terminator and is padded to 16, so the next record
                // starts 16 + 16 = 32 bytes further on.
                i += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
            }
        }
        return names;
    }

private:
    int m_fd = -1;
};

// Each test gets its own scratch folder, relay and exchange, so neither files nor recorded
// commands carry over from one test to the next.
class DeviceInformationExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body but not TearDown, which then finds m_exchanges
        // empty and has nothing to release.
        ASSERT_TRUE(m_scratch.IsValid());
        m_root = m_scratch.Path(L"Devices");
        ASSERT_EQ(mkdir(Narrow(m_root).c_str(), 0700), 0);
        m_pExchange = MakeExchange(m_root);
    }
    void TearDown() override
    {
        // Pending removals give their references back first.
        m_relay.AbortSchedulers();
        // Gives back the one reference taken when each exchange was made. The relay they point to
        // is a member and is still alive at this point.
        for (CExchange* pExchange : m_exchanges)
            pExchange->Release();
    }

    // Makes an exchange whose reference the fixture holds; callers borrow the pointer and must not
    // release it. Each one starts without entries, so a second exchange on the same root shows
    // what really reached the disk.
    CExchange* MakeExchange(const std::wstring& root)
    {
        CExchange* pExchange = new CExchange();
        pExchange->AddRef();
        m_exchanges.push_back(pExchange);
        pExchange->SetProtocolManagement(&m_relay);
        pExchange->SetRootFolder(root);
        return pExchange;
    }
    std::string DeviceFolder(int32_t iDevice = kExchangeDevice) const { return Narrow(m_root) + "/" + std::to_string(iDevice); }
    std::string DevicePath(const std::string& name, int32_t iDevice = kExchangeDevice) const
    {
        return DeviceFolder(iDevice) + "/" + name;
    }
    bool Exists(const std::string& path) const { return std::filesystem::exists(path); }
    std::set<std::string> FolderNames(int32_t iDevice = kExchangeDevice) const
    {
        std::set<std::string> names;
        std::error_code error;
        // With the error_code form a folder that can't be opened gives an empty set instead of an
        // exception. An empty result thus doesn't tell a missing folder from an empty one; use
        // Exists where that matters.
        for (const auto& entry : std::filesystem::directory_iterator(DeviceFolder(iDevice), error))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Moves the manual clock and runs what the storage scheduler has due.
    void Advance(int64_t llSeconds)
    {
        // The clock counts in microseconds, so Advance(60) moves it by 60000000. It has to move
        // before the poll, or the task that just came due would wait for the next call.
        m_relay.Clock().Advance(llSeconds * 1000000);
        m_relay.StorageSchedulerOrNull()->Poll();
    }
    // Filters the relay's whole record of sent commands, so the count grows over a test and
    // includes the checks of every exchange on this relay.
    std::vector<SCaptureDeviceCommand> SelfImageChecks()
    {
        std::vector<SCaptureDeviceCommand> checks;
        for (const SCaptureDeviceCommand& c : m_relay.SentCommands())
            if (c.m_eType == CaptureDeviceCommandGetSelfImageUpdate)
                checks.push_back(c);
        return checks;
    }
    // A configuration, a status and fences with text that needs escaping,
    // written out.
    CCaptureDeviceConfiguration SaveAllThreeRecords()
    {
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = kExchangeDevice;
        // Holds the characters <, >, & and the double quote, which XML text or attributes may need
        // to escape; the status name adds a letter outside ASCII.
        configuration.ProductName = L"Gate <North> & \"Co\"";
        m_pExchange->HandleCaptureDeviceConfig(configuration);
        m_pExchange->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"Gate \u00e9"));
        m_pExchange->HandleDeviceGeoFences(kExchangeDevice, Fences({L"Yard", L"Dock"}));
        // Also empties the exchange, so that what tests read afterwards comes from the three
        // files.
        m_pExchange->SaveAll();
        return configuration;
    }
    // Reports the device as available through a status extension. Limited availability takes the
    // other route, as an event given to HandleDeviceEvent.
    void Availability(int64_t llOnline)
    {
        CCaptureDeviceStatusExtension extension;
        extension.DeviceID = kExchangeDevice;
        extension.SetOnline(llOnline);
        m_pExchange->HandleStatusExtension(extension);
    }

    // Declared first and so destroyed last, after the relay and the other members.
    CScratchFolder m_scratch;
    CFakeRelayStreams m_relay;
    std::wstring m_root;
    std::vector<CExchange*> m_exchanges;
    // Also listed in m_exchanges, which holds its reference; releasing it separately would give
    // that reference back twice.
    CExchange* m_pExchange = nullptr;
};

// 120 seconds is twice the removal delay, so an entry that is still there shows that the status
// started no countdown. SaveAll then writes the one record that arrived and removes the entry.
TEST_F(DeviceInformationExchange, NewDeviceStatusCreatesEntryButWritesOnlyAtSaveAll)
{
    m_pExchange->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"Gate"));
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 1);
    // Incoming events alone start no countdown.
    Advance(120);
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 1);
    EXPECT_FALSE(Exists(DeviceFolder()));
    m_pExchange->SaveAll();
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 0);
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"Status.xml"}));
}

TEST_F(DeviceInformationExchange, TwoStatusesBeforeSaveGiveOneWriteOfTheLater)
{
    // The exchange would create this folder itself when saving, but the watch needs it beforehand.
    ASSERT_EQ(mkdir(DeviceFolder().c_str(), 0700), 0);
    CWriteWatch watch(DeviceFolder());
    ASSERT_TRUE(watch.IsValid());
    m_pExchange->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"First"));
    m_pExchange->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"Second"));
    m_pExchange->SaveAll();
    // Compares the full list in order: had the first status been written too, the name would
    // appear twice.
    EXPECT_EQ(watch.Take(), (std::vector<std::string>{"Status.xml"}));

    CCaptureDeviceStatus loaded;
    // The saved name is read through a fresh exchange, which never saw either status and can know
    // it from the file alone.
    ASSERT_TRUE(MakeExchange(m_root)->GetLastDeviceStatus(kExchangeDevice, loaded));
    EXPECT_EQ(loaded.Name, L"Second");
}

TEST_F(DeviceInformationExchange, RelayAnswersForItsDevicesWithoutEntry)
{
    m_relay.AddConnectedDevice(5);
    m_relay.SetDeviceStatus(5, Status(5, L"Online"));
    CCaptureDeviceStatus status;
    ASSERT_TRUE(m_pExchange->GetLastDeviceStatus(5, status));
    EXPECT_EQ(status.Name, L"Online");
    std::wstring name;
    ASSERT_TRUE(m_pExchange->GetLastDeviceName(5, name));
    EXPECT_EQ(name, L"Online");
    // Answers taken from the relay leave no entry behind, so there is nothing to save or remove
    // for this device later.
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 0);
}

TEST_F(DeviceInformationExchange, EmptyRootAnswersFromEventsOnlyAndTouchesNoFile)
{
    // A record on disk that a rooted exchange would read.
    ASSERT_EQ(mkdir(DeviceFolder(9).c_str(), 0700), 0);
    CExchange* pWithRoot = MakeExchange(m_root);
    pWithRoot->AcceptCaptureDeviceStatus(Status(9, L"OnDisk"));
    pWithRoot->SaveAll();
    ASSERT_TRUE(Exists(DevicePath("Status.xml", 9)));

    CExchange* pMemory = MakeExchange(std::wstring());
    // Without a root the exchange reports itself as disabled, yet it goes on keeping and answering
    // records from memory.
    EXPECT_FALSE(pMemory->IsEnabled());
    CCaptureDeviceStatus status;
    // Device 9 has a status file under the other exchange's root, so false means the disk was not
    // consulted. The failed lookup leaves no entry either.
    EXPECT_FALSE(pMemory->GetLastDeviceStatus(9, status));
    EXPECT_EQ(pMemory->GetEntriesCount(), 0);
    pMemory->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"Memory"));
    pMemory->HandleDeviceGeoFences(kExchangeDevice, Fences({L"Yard"}));
    ASSERT_TRUE(pMemory->GetLastDeviceStatus(kExchangeDevice, status));
    EXPECT_EQ(status.Name, L"Memory");
    std::wstring fence;
    EXPECT_TRUE(pMemory->GetLastDeviceFenceName(kExchangeDevice, 0, fence));
    EXPECT_EQ(fence, L"Yard");
    // Fence indexes start at 0, so with one fence index 1 is already out of range and gives false.
    EXPECT_FALSE(pMemory->GetLastDeviceFenceName(kExchangeDevice, 1, fence));
    CCaptureDeviceConfiguration configuration;
    // The device has an entry, but no configuration arrived for it; each kind of record is
    // answered for itself.
    EXPECT_FALSE(pMemory->GetLastDeviceConfiguration(kExchangeDevice, configuration));
    pMemory->HandleDeviceDisconnection(kExchangeDevice);
    // One second beyond the sixty-second delay. The entry goes as it would with a root, but no
    // folder appears for it.
    Advance(61);
    EXPECT_EQ(pMemory->GetEntriesCount(), 0);
    pMemory->SaveAll();
    EXPECT_FALSE(Exists(DeviceFolder()));
    EXPECT_EQ(FolderNames(9), (std::set<std::string>{"Status.xml"}));
}

TEST_F(DeviceInformationExchange, SelfImageFileIsFoundByItsNameRule)
{
    struct SCase {
        std::vector<std::string> files;
        bool bFound;
        std::wstring extension;
    };
    // The stem must be exactly "SelfImage", in this case, with something after the dot. In the
    // third row "SelfImage." is passed over and "SelfImage.jpg" is found beside it.
    const SCase cases[] = {
        {{"SelfImage.png"}, true, L".png"},
        {{"SelfImage."}, false, L""},
        {{"SelfImage.", "SelfImage.jpg"}, true, L".jpg"},
        {{"selfimage.png", "Other.png"}, false, L""},
    };
    // Each row gets a device of its own, 20 to 23, so neither files nor an entry from an earlier
    // row can answer for the next.
    int32_t iDevice = 20;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.files.front());
        ASSERT_EQ(mkdir(DeviceFolder(iDevice).c_str(), 0700), 0);
        for (const std::string& name : c.files)
            WriteFile(DevicePath(name, iDevice), "image bytes");
        CMemBlockPtr image;
        std::wstring extension;
        std::string hash;
        EXPECT_EQ(m_pExchange->GetLastDeviceSelfImage(iDevice, image, extension, hash), c.bFound);
        if (c.bFound) {
            EXPECT_EQ(extension, c.extension);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.GetData()), image.GetSize()), "image bytes");
            std::string expected;
            // 11 is the length of "image bytes". The expected hash is computed here from the same
            // bytes that the file holds.
            MD5ToHexString(reinterpret_cast<const uint8_t*>("image bytes"), 11, 0, expected);
            EXPECT_EQ(hash, expected);
        }
        ++iDevice;
    }
}

TEST_F(DeviceInformationExchange, SelfImageUpdatesEmptyingAndClaimedBeyondReceived)
{
    // Declared size and received bytes agree, which makes this the valid image that the later
    // messages are measured against.
    SImageMessage first("PNGDATA", L".png", 7);
    m_pExchange->HandleSelfImageUpdate(first.message);
    m_pExchange->SaveAll();
    ASSERT_EQ(FileBytes(DevicePath("SelfImage.png")), std::vector<uint8_t>({'P', 'N', 'G', 'D', 'A', 'T', 'A'}));

    // Claims more than arrived: nothing changes, the file stays.
    SImageMessage claimed("PNG", L".png", 100);
    m_pExchange->HandleSelfImageUpdate(claimed.message);
    CMemBlockPtr image;
    std::wstring extension;
    std::string hash;
    ASSERT_TRUE(m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash));
    // The seven bytes of PNGDATA, not the three of the refused message. SaveAll had dropped the
    // first entry, so they come back from the file.
    EXPECT_EQ(image.GetSize(), 7);
    EXPECT_EQ(hash.size(), 32u);
    m_pExchange->SaveAll();
    EXPECT_TRUE(Exists(DevicePath("SelfImage.png")));

    // Declares 0 and brings 0 bytes, so unlike the previous message it is consistent and accepted:
    // it empties the image.
    SImageMessage empty("", L".png", 0);
    m_pExchange->HandleSelfImageUpdate(empty.message);
    ASSERT_TRUE(m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash));
    EXPECT_EQ(image.GetSize(), 0);
    EXPECT_EQ(hash, "");
    // Emptying takes effect in memory at once, but the file stays until the next save removes it.
    EXPECT_TRUE(Exists(DevicePath("SelfImage.png")));
    m_pExchange->SaveAll();
    EXPECT_EQ(FolderNames(), std::set<std::string>());
}

TEST_F(DeviceInformationExchange, ImageUnderNewExtensionLeavesOnlyItsFile)
{
    SImageMessage jpg("JPEG", L".jpg", 4);
    m_pExchange->HandleSelfImageUpdate(jpg.message);
    m_pExchange->SaveAll();
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"SelfImage.jpg"}));
    SImageMessage png("PNGPNG", L".png", 6);
    // The .jpg image was dropped from memory by the save and now exists as a file alone. Saving
    // the .png has to delete it, or two files would match the SelfImage name rule and a later
    // lookup could return the old picture.
    m_pExchange->HandleSelfImageUpdate(png.message);
    m_pExchange->SaveAll();
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"SelfImage.png"}));

    CMemBlockPtr image;
    std::wstring extension;
    std::string hash;
    ASSERT_TRUE(MakeExchange(m_root)->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash));
    EXPECT_EQ(extension, L".png");
    EXPECT_EQ(image.GetSize(), 6);
}

TEST_F(DeviceInformationExchange, SelfImageCheckOncePerFullAvailability)
{
    SImageMessage png("PNGPNG", L".png", 6);
    m_pExchange->HandleSelfImageUpdate(png.message);
    CMemBlockPtr image;
    std::wstring extension;
    std::string hash;
    ASSERT_TRUE(m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash));
    // The first lookup answers from memory and also sends the device a check that carries the hash
    // of the image held, so the device can compare it with its own.
    std::vector<SCaptureDeviceCommand> checks = SelfImageChecks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].m_iDeviceID, kExchangeDevice);
    EXPECT_EQ(checks[0].m_hash, hash);
    EXPECT_FALSE(hash.empty());
    EXPECT_EQ(m_relay.CountCalls("SendDeviceCommandWithOption type=113 device=7 option=1"), 1);

    // This second lookup sends nothing, as the check for this period is spent. The change from 0
    // to 1 allows one more, and the unchanged report after it allows none, so four lookups give
    // two checks.
    m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash);
    Availability(0);  // 0 -> 1
    m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash);
    Availability(0);  // unchanged
    m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash);
    EXPECT_EQ(SelfImageChecks().size(), 2u);

    SCaptureDeviceEvent limited;
    limited.m_eType = CaptureDeviceEventLimitedDeviceAvailability;
    limited.m_iDeviceID = kExchangeDevice;
    // A limited device gets no check on lookup, and the count stays at 2. Coming back to full
    // availability starts a new period, in which the next lookup sends the third.
    limited.m_llValue = 30;
    m_pExchange->HandleDeviceEvent(limited);
    m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash);
    EXPECT_EQ(SelfImageChecks().size(), 2u);
    Availability(0);  // 3 -> 1
    m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash);
    EXPECT_EQ(SelfImageChecks().size(), 3u);
}

// A status for an unknown device creates an entry, but availability news does not, whether it
// comes as an event or as an extension. Otherwise such news would pile up entries that hold no
// record.
TEST_F(DeviceInformationExchange, AvailabilityNewsForUnknownDeviceCreateNothing)
{
    SCaptureDeviceEvent limited;
    limited.m_eType = CaptureDeviceEventLimitedDeviceAvailability;
    limited.m_iDeviceID = 44;
    limited.m_llValue = 5;
    m_pExchange->HandleDeviceEvent(limited);
    CCaptureDeviceStatusExtension extension;
    extension.DeviceID = 44;
    m_pExchange->HandleStatusExtension(extension);
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 0);
}

TEST_F(DeviceInformationExchange, RemovalFiresSixtySecondsAfterLastRearmingRequest)
{
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = kExchangeDevice;
    m_pExchange->HandleCaptureDeviceConfig(configuration);
    m_pExchange->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"Gate"));
    m_pExchange->HandleDeviceGeoFences(kExchangeDevice, Fences({L"Yard", L"Dock"}));
    SImageMessage jpg("JPEG", L".jpg", 4);
    m_pExchange->HandleSelfImageUpdate(jpg.message);

    CCaptureDeviceStatus status;
    // Arms the removal for second 60. The name request at second 30 moves it to 90, and the fence
    // request leaves it there. At 30 + 59 = 89 the entry still exists with nothing on disk; at 90
    // it is written and dropped.
    ASSERT_TRUE(m_pExchange->GetLastDeviceStatus(kExchangeDevice, status));
    Advance(30);
    std::wstring name;
    ASSERT_TRUE(m_pExchange->GetLastDeviceName(kExchangeDevice, name));  // re-arms
    // Fence and image requests do not re-arm.
    std::wstring fence;
    ASSERT_TRUE(m_pExchange->GetLastDeviceFenceName(kExchangeDevice, 1, fence));
    EXPECT_EQ(fence, L"Dock");
    Advance(59);
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 1);
    EXPECT_FALSE(Exists(DeviceFolder()));
    Advance(1);
    EXPECT_EQ(m_pExchange->GetEntriesCount(), 0);
    // The removal writes all four kinds of record the entry held, not just the status whose lookup
    // started the countdown.
    EXPECT_EQ(FolderNames(),
              (std::set<std::string>{"Config.xml", "Fences.xml", "SelfImage.jpg", "Status.xml"}));
}

TEST_F(DeviceInformationExchange, DisconnectionSavesAfterSixtySecondsOrAtOnceWithoutScheduler)
{
    m_pExchange->AcceptCaptureDeviceStatus(Status(kExchangeDevice, L"Gate"));
    // Starts the countdown without any lookup: nothing is on disk at 59 seconds, and the status is
    // there at 60.
    m_pExchange->HandleDeviceDisconnection(kExchangeDevice);
    Advance(59);
    EXPECT_FALSE(Exists(DevicePath("Status.xml")));
    Advance(1);
    EXPECT_TRUE(Exists(DevicePath("Status.xml")));

    // Built by hand because MakeExchange would connect the relay. It still goes into m_exchanges
    // so that TearDown releases it.
    CExchange* pUnscheduled = new CExchange();
    pUnscheduled->AddRef();
    m_exchanges.push_back(pUnscheduled);
    pUnscheduled->SetRootFolder(m_root);  // no relay core: no scheduler
    pUnscheduled->AcceptCaptureDeviceStatus(Status(8, L"Dock"));
    // With no scheduler to wait on, the entry is saved and dropped inside this call, so the checks
    // below need no Advance.
    pUnscheduled->HandleDeviceDisconnection(8);
    EXPECT_EQ(pUnscheduled->GetEntriesCount(), 0);
    EXPECT_TRUE(Exists(DevicePath("Status.xml", 8)));
}

// The three documents pass xmllint and read back into equal records.
TEST_F(DeviceInformationExchange, RecordsLoadBackIntoEqualRecords)
{
    const CCaptureDeviceConfiguration configuration = SaveAllThreeRecords();

    CExchange* pReader = MakeExchange(m_root);
    CCaptureDeviceConfiguration loadedConfiguration;
    ASSERT_TRUE(pReader->GetLastDeviceConfiguration(kExchangeDevice, loadedConfiguration));
    EXPECT_EQ(loadedConfiguration.ProductName, configuration.ProductName);
    CCaptureDeviceStatus loadedStatus;
    ASSERT_TRUE(pReader->GetLastDeviceStatus(kExchangeDevice, loadedStatus));
    EXPECT_EQ(loadedStatus.Name, L"Gate \u00e9");
    CGeoFencesList loadedFences;
    ASSERT_TRUE(pReader->GetLastDeviceGeoFences(kExchangeDevice, loadedFences));
    // Compares names, order and boundaries, since Fences builds the expected list just as it built
    // the saved one.
    EXPECT_EQ(loadedFences, Fences({L"Yard", L"Dock"}));

    // An unreadable file answers false and stays unread.
    ASSERT_EQ(mkdir(DeviceFolder(30).c_str(), 0700), 0);
    // Breaks off inside the first tag, so the parser can't get a document out of it.
    WriteFile(DevicePath("Status.xml", 30), "<cvn:Message");
    EXPECT_FALSE(pReader->GetLastDeviceStatus(30, loadedStatus));
}

using Interop_xmllint = DeviceInformationExchange;

// The alias reuses the fixture but gives these tests a suite name of their own, so those that need
// an outside tool can be picked or left out by filter.
TEST_F(Interop_xmllint, DeviceDocumentsAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    SaveAllThreeRecords();
    for (const char* szName : {"Config.xml", "Status.xml", "Fences.xml"}) {
        SCOPED_TRACE(szName);
        // xmllint prints its complaints on stderr. Joining that to stdout lets the empty-output
        // check below catch warnings that leave the exit code at 0.
        const SToolResult result = RunTool("xmllint --noout '" + DevicePath(szName) + "' 2>&1", "");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "");
    }
    CGeoFencesList loaded;
    ASSERT_TRUE(MakeExchange(m_root)->GetLastDeviceGeoFences(kExchangeDevice, loaded));
    EXPECT_EQ(loaded.GetCount(), 2);
}

using Interop_md5sum = DeviceInformationExchange;

TEST_F(Interop_md5sum, StoredHashIsMd5sumOfTheImageFile)
{
    REQUIRE_TOOL("md5sum");
    std::string bytes;
    // Runs 3, 10, 17 and so on, modulo 256. As 7 is odd, each run of 256 bytes contains every
    // value, zero and line ends included, so text handling or a stop at a zero byte would change
    // the hash.
    for (int i = 0; i < 3000; ++i)
        bytes.push_back(static_cast<char>(i * 7 + 3));
    SImageMessage png(bytes, L".png", static_cast<int32_t>(bytes.size()));
    m_pExchange->HandleSelfImageUpdate(png.message);
    m_pExchange->SaveAll();

    CMemBlockPtr image;
    std::wstring extension;
    std::string hash;
    // A new exchange has to take the image from the file, so its hash is compared with md5sum's
    // over the same stored bytes.
    ASSERT_TRUE(MakeExchange(m_root)->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash));
    const SToolResult result = RunTool("md5sum '" + DevicePath("SelfImage.png") + "'", "");
    ASSERT_EQ(result.exitCode, 0);
    // md5sum prints 32 hex digits and then the file name, so the rest of the line is cut off.
    EXPECT_EQ(result.output.substr(0, 32), hash);
    const std::vector<SCaptureDeviceCommand> checks = SelfImageChecks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].m_hash, hash);
}

TEST_F(Interop_md5sum, ExtensionLeadingOutOfTheFolderWritesNothing)
{
    REQUIRE_TOOL("md5sum");
    // The extension is joined to the file stem: after "Devices/7/SelfImage", "/../../x" would
    // resolve to "Devices/x". The third form does the same with backslashes.
    for (const wchar_t* wszExtension : {L"/../x", L"/../../x", L"\\..\\x"}) {
        SImageMessage bad("BAD", wszExtension, 3);
        m_pExchange->HandleSelfImageUpdate(bad.message);
        m_pExchange->SaveAll();
    }
    std::vector<std::string> files;
    // Walks the whole scratch folder and not just the device's, because a file written through
    // such an extension would land elsewhere. Folders are allowed; regular files are not.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_scratch.Native()))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    EXPECT_EQ(files, std::vector<std::string>());
    // The image is still answered from memory while the entry lives.
    m_pExchange->HandleSelfImageUpdate(SImageMessage("BAD", L"/../x", 3).message);
    // The saves in the loop had dropped the entry, hence the message handed over once more. Its
    // temporary is gone by now, so the lookup also shows that the exchange doesn't depend on the
    // message's bytes.
    CMemBlockPtr image;
    std::wstring extension;
    std::string hash;
    ASSERT_TRUE(m_pExchange->GetLastDeviceSelfImage(kExchangeDevice, image, extension, hash));
    // Without a file argument md5sum reads standard input, which is the second argument of
    // RunTool.
    const SToolResult result = RunTool("md5sum", "BAD");
    EXPECT_EQ(result.output.substr(0, 32), hash);
}

}  // namespace
