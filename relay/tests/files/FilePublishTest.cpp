// Files a device publishes into the downloads folder, and the self image
// addresses devices give.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/text/DateTime.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/MaintenanceMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "relay/files/PublishedFilesMap.h"
#include "relay/files/RequestedFilePublishMap.h"
#include "relay/tests/FileTestSupport.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/MonitorBehaviorBase.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace file_publish_test {

using file_test::RandomBytes;
using file_test::ReadFile;
using login_test::LoadTables;
using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;

// Records the image addresses the relay reports to its monitor handlers. Reports and reads may
// come from different threads, so both sides take the mutex.
class CImageAddressHandler : public CMonitorBehaviorBase {
public:
    void HandleDeviceImageAddress(int32_t iDeviceID, const std::wstring& address) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_addresses.push_back(std::to_wstring(iDeviceID) + L" " + address);
    }
    // Returns a copy made under the lock. A reference would let the caller read the vector while a
    // report is still adding to it.
    std::vector<std::wstring> Addresses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_addresses;
    }

protected:
    // Protected, so that code outside the class hierarchy can neither delete the handler directly
    // nor put a plain one on the stack. The test creates it through AutoDeleteThreadObjectImpl and
    // holds it in a sticky pointer.
    ~CImageAddressHandler() override = default;

private:
    std::mutex m_mutex;
    std::vector<std::wstring> m_addresses;
};



size_t CountFiles(const std::string& folder)
{
    // With the error code overload a missing folder yields the end iterator instead of an
    // exception, so the result is 0. The tests for refused files need this, as the downloads
    // folder may not exist then. Directories are not counted, so an empty day folder does no harm.
    size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

// The disk path of a published address under the downloads root: its
// folder's "+" stand for blanks, its name is percent-encoded.
std::string PathOfAddress(const std::string& root, const std::wstring& address)
{
    // An address without the marker gives an empty path. Otherwise what follows the marker is
    // appended to the root: ".../Downloads/Device+7/a.jpg" becomes root + "/Device 7/a.jpg".
    // Percent sequences are left as they stand, so a caller whose file name needs encoding has to
    // put the real name back itself.
    const std::wstring marker = L"/Downloads/";
    const size_t at = address.find(marker);
    if (at == std::wstring::npos)
        return {};
    std::string relative(address.begin() + static_cast<std::ptrdiff_t>(at + marker.size()), address.end());
    for (char& c : relative)
        if (c == '+')
            c = ' ';
    return root + "/" + relative;
}

// Takes the bytes by non-const reference because their address goes into the request. The callers
// keep the vector alive until the message has been sent.
SMaintenanceMessage PublishRequest(int32_t iDeviceID, const std::wstring& name, std::vector<uint8_t>& bytes,
                                   int32_t iToken)
{
    SMaintenanceMessage request;
    request.m_eType = MaintenanceMessagePublishFile;
    request.m_iDeviceID = iDeviceID;
    request.m_address = L"127.0.0.1";
    request.m_fileName = name;
    request.m_iReceiveToken = iToken;
    request.SetAttachedData(bytes.data(), static_cast<int32_t>(bytes.size()));
    return request;
}

// Runs each test against a relay of its own whose recordings and downloads lie in a scratch
// folder, so files counted or read there come from that test alone.
class FilePublish : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LoadTables(m_relay, "<cvn:AllowUnlistedDevices>true</cvn:AllowUnlistedDevices>"
                                       "<cvn:AllowUnlistedUsers>false</cvn:AllowUnlistedUsers>"));
        // The settings are read, changed and written back as a whole, so the fields not named here
        // keep their values. Separate device folders are what makes the "Device+7" part of the
        // expected addresses.
        SMediaRecorderSettings settings = m_relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = m_scratch.Path(L"rec");
        settings.DownloadsRootDirectory = m_scratch.Path(L"downloads");
        settings.DownloadsSeparateDeviceFolders = true;
        m_relay->GetRecordingConfiguration()->SetSettings(settings);
        m_downloads = m_scratch.Native() + "/downloads";
    }

    // Returns once the relay's channel map lists the device, so a test can send at once. The
    // checks are EXPECTs because ASSERT cannot be used in a function returning a value. After a
    // failed login the device is still returned and the test goes on.
    std::unique_ptr<CDeviceEmulator> LogInDevice(int32_t iDeviceID)
    {
        auto device = std::make_unique<CDeviceEmulator>(iDeviceID, L"pw", EPeerFraming::Binary);
        EXPECT_TRUE(device->Connect(m_relay.TcpPort()));
        EXPECT_TRUE(device->LogIn());
        EXPECT_TRUE(WaitFor([&] { return m_relay->GetCaptureDeviceChannelsMap()->HasDevice(iDeviceID); }));
        return device;
    }

    // Members are destroyed in reverse order, so the relay ends before the scratch folder it
    // writes to is removed.
    CScratchFolder m_scratch;
    login_test::CRelay m_relay;
    std::string m_downloads;
};

// A device's published file lands in its downloads folder of the day under
// the time prefix, and the answer gives its address.
TEST_F(FilePublish, ADevicesFileIsStoredUnderTheTimeAndAnswered)
{
    auto device = LogInDevice(7);
    // The three cases cover a large image, a document that is no image, and a name whose "+",
    // blank and "#" must be encoded: "a+b #1.jpg" is expected as "a%2Bb%20%231.jpg".
    struct SCase {
        const wchar_t* wszName;
        size_t size;
        const char* szSuffix;
    } cases[] = {
        {L"7.jpg", 1 << 20, "_7.jpg"},
        {L"x.pdf", 500, "_x.pdf"},
        {L"a+b #1.jpg", 10, "_a%2Bb%20%231.jpg"},
    };
    int32_t iToken = 20;
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.wszName)));
        std::vector<uint8_t> bytes = RandomBytes(c.size, static_cast<unsigned>(c.size));
        // The tokens run 21, 22, 23, so an answer that belongs to an earlier case fails the token
        // check instead of passing for this one.
        SMaintenanceMessage request = PublishRequest(7, c.wszName, bytes, ++iToken);
        ASSERT_TRUE(device->SendMaintenance(request));
        SMaintenanceMessage answer;
        ASSERT_TRUE(device->Link().WaitMaintenance(MaintenanceMessageFilePublished, kWaitMs, &answer));
        EXPECT_EQ(answer.m_iReceiveToken, iToken);
        EXPECT_EQ(answer.m_iResult, 0);
        const std::string address(answer.m_address.begin(), answer.m_address.end());
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // time part of the name is unknown to the test, so just the start and the suffix are
        // compared.
        EXPECT_EQ(address.rfind("http://127.0.0.1:12654/Downloads/Device+7/", 0), 0u) << address;
        EXPECT_NE(address.find(c.szSuffix), std::string::npos) << address;
        std::string path = PathOfAddress(m_downloads, answer.m_address);
        // PathOfAddress leaves "%2B" and the like in the name, but the file on disk has the plain
        // one. The path is rebuilt from its folder, the first nine characters of the address's
        // name, which reach through the underscore after the time, and the unencoded name.
        if (std::wstring(c.wszName) == L"a+b #1.jpg")
            path = path.substr(0, path.rfind('/') + 1) + address.substr(address.rfind('/') + 1, 9) + "a+b #1.jpg";
        EXPECT_TRUE(ReadFile(path) == bytes) << path;
    }
}

// One name published twice in the same second: the second one is "_2".
TEST_F(FilePublish, TheSameNameInTheSameSecondGetsANumber)
{
    std::vector<uint8_t> bytes = RandomBytes(100, 1);
    // Two publishes can fall on either side of a second's turn, and then no number is due. Up to
    // five tries are made, and the first pair that shares a second decides the test.
    for (int iTry = 0; iTry < 5; ++iTry) {
        // A name of its own each try: a try cut by the turn of a second
        // leaves numbered names behind for the next one.
        const std::wstring stem = L"s" + std::to_wstring(iTry);
        std::wstring first;
        std::wstring second;
        ASSERT_EQ(m_relay->PublishFileToDownloads(0, L"", stem + L".jpg", bytes.data(), bytes.size(), first), 0);
        ASSERT_EQ(m_relay->PublishFileToDownloads(0, L"", stem + L".jpg", bytes.data(), bytes.size(), second), 0);
        // No host given: the address has none before the port.
        EXPECT_EQ(first.rfind(L"http://:12654/Downloads/", 0), 0u);
        const std::wstring plain = L"_" + stem + L".jpg";
        const std::wstring numbered = L"_" + stem + L"_2.jpg";
        // Guards the subtraction below: the sizes are unsigned, so an address shorter than the
        // suffix would wrap to a huge length.
        ASSERT_GT(second.size(), numbered.size());
        // Cuts "_s0.jpg" (7 characters) from the first address and "_s0_2.jpg" (9) from the
        // second. What remains ends in the time, so equal remainders mean the same second. A
        // second file without its number would differ here too and count as a missed try.
        if (first.substr(0, first.size() - plain.size()) != second.substr(0, second.size() - numbered.size()))
            continue;  // the second came in the next second
        EXPECT_EQ(second.substr(second.size() - numbered.size()), numbered);
        EXPECT_TRUE(ReadFile(PathOfAddress(m_downloads, first)) == bytes);
        EXPECT_TRUE(ReadFile(PathOfAddress(m_downloads, second)) == bytes);
        return;
    }
    FAIL() << "no two publishes in one second";
}

// Names that are not plain file names, and links that are neither the
// device's nor trusted at Active by default, get result 4 and no file.
TEST_F(FilePublish, RefusedRequestsGetResultFourAndNoFile)
{
    // Only device 8 logs in. The first five cases name it and fail on the file name alone, while
    // the last has a good name but claims device 7.
    auto device = LogInDevice(8);
    struct SCase {
        const char* szName;
        int32_t iDeviceID;
        const wchar_t* wszFile;
    } cases[] = {
        {"parent reference", 8, L"../x.jpg"},
        {"slash", 8, L"a/x.jpg"},
        {"backslash", 8, L"a\\x.jpg"},
        {"empty name", 8, L""},
        {"dot dot", 8, L".."},
        {"another device's", 7, L"x.jpg"},
    };
    int32_t iToken = 40;
    std::vector<uint8_t> bytes = RandomBytes(100, 2);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SMaintenanceMessage request = PublishRequest(c.iDeviceID, c.wszFile, bytes, ++iToken);
        ASSERT_TRUE(device->SendMaintenance(request));
        SMaintenanceMessage answer;
        // Each answer is awaited before the next request goes out, so token and result are matched
        // case by case.
        ASSERT_TRUE(device->Link().WaitMaintenance(MaintenanceMessageFilePublished, kWaitMs, &answer));
        EXPECT_EQ(answer.m_iReceiveToken, iToken);
        EXPECT_EQ(answer.m_iResult, 4);
    }
    // Checked once after the last answer, so it covers all six cases. A missing downloads folder
    // counts as 0 as well.
    EXPECT_EQ(CountFiles(m_downloads), 0u);
}

// Attached data above the body limit: the message goes unanswered and
// nothing is written.
TEST_F(FilePublish, DataAboveTheBodyLimitIsIgnored)
{
    auto device = LogInDevice(7);
    // One byte above the limit in the attached data alone, so the body is too large whatever the
    // other fields add.
    std::vector<uint8_t> bytes = RandomBytes(CMessagingConnectionContext::kDefaultFrameBodyLimit + 1, 3);
    SMaintenanceMessage request = PublishRequest(7, L"big.jpg", bytes, 1);
    ASSERT_TRUE(device->SendMaintenance(request));
    EXPECT_FALSE(device->Link().WaitMaintenance(MaintenanceMessageFilePublished, 500));
    EXPECT_EQ(CountFiles(m_downloads), 0u);
}

// A device's image address as a bare path is completed with the link's
// address and the default port; one about another device is ignored.
TEST_F(FilePublish, ImageAddressesAreCompletedForTheDevicesOwnLink)
{
    // Registered before either device logs in, so no report can be missed. The sticky pointer
    // holds the handler until the end of the test.
    CStickyPtr<CImageAddressHandler> handler(new AutoDeleteThreadObjectImpl<CImageAddressHandler>());
    m_relay->AddMonitorHandler(handler.Get());
    auto seven = LogInDevice(7);
    auto eight = LogInDevice(8);
    // The sender and the device named in the message are given separately, so device 8 can send an
    // address for device 7. The other two cases come over the device's own link, one as a bare
    // path and one complete.
    struct SCase {
        CDeviceEmulator* pSender;
        int32_t iDeviceID;
        const wchar_t* wszAddress;
    } cases[] = {
        {eight.get(), 7, L"/foreign.jpg"},
        {seven.get(), 7, L"/self.jpg"},
        {seven.get(), 7, L"http://10.0.0.1:8080/self.jpg"},
    };
    for (const SCase& c : cases) {
        SMaintenanceMessage message;
        message.m_eType = MaintenanceMessageDeviceImageAddress;
        message.m_iDeviceID = c.iDeviceID;
        message.m_address = c.wszAddress;
        ASSERT_TRUE(c.pSender->SendMaintenance(message));
    }
    ASSERT_TRUE(WaitFor([&] { return handler->Addresses().size() == 2; }));
    EXPECT_EQ(handler->Addresses(), (std::vector<std::wstring>{L"7 http://127.0.0.1:12654/self.jpg",
                                                               L"7 http://10.0.0.1:8080/self.jpg"}));
    // The device's channel keeps the last one; a device that sent none has none.
    std::wstring kept;
    EXPECT_TRUE(m_relay->GetDeviceImageAddress(7, kept));
    EXPECT_EQ(kept, L"http://10.0.0.1:8080/self.jpg");
    // Device 8 did send a message, but it was about device 7, so nothing may be kept under 8
    // either.
    EXPECT_FALSE(m_relay->GetDeviceImageAddress(8, kept));
}

// Repeats the publishing with curl as the HTTP client, logged in as one of two users whose rights
// to device 7 differ.
class Interop_curl_publish : public FilePublish {
protected:
    void SetUp() override
    {
        REQUIRE_TOOL("curl");
        FilePublish::SetUp();
        // Loaded after the base set-up, so both users have the password curl sends. The access
        // rows are added afterwards, each one after the table has been grown: viewer in row 0 at
        // Passive, stranger in row 1 at Aware.
        ASSERT_TRUE(LoadTables(m_relay, "<cvn:AllowUnlistedDevices>true</cvn:AllowUnlistedDevices>"
                                        "<cvn:UserPasswordTable><cvn:UserPasswordEntry cvn:UserName=\"viewer\" "
                                        "cvn:Password=\"secret\"/><cvn:UserPasswordEntry cvn:UserName=\"stranger\" "
                                        "cvn:Password=\"secret\"/></cvn:UserPasswordTable>"));
        CAccessPermissionTables* pTables = m_relay->GetAccessPermissionTables();
        pTables->GrowUserDeviceAccessTable();
        pTables->SetUserDeviceAccessEntry(0, L"viewer", 7, AccessLevelPassive);
        pTables->GrowUserDeviceAccessTable();
        pTables->SetUserDeviceAccessEntry(1, L"stranger", 7, AccessLevelAware);
    }

    // The published file's address on the test's port; the HTTP status.
    int Fetch(const std::wstring& address, const std::string& target, const char* szUser = "viewer")
    {
        std::string url(address.begin(), address.end());
        const std::string port = ":" + std::to_string(m_relay.TcpPort()) + "/";
        // Published addresses carry port 12654, while the test relay listens on a port of its own.
        // With port 40001 the seven characters ":12654/" become ":40001/". An address without that
        // text makes replace throw, as find then returns npos.
        url.replace(url.find(":12654/"), 7, port);
        // The body goes to the target file, so the tool's output is just the status code. curl
        // gives up after 10 seconds, and the outer timeout of 20 ends it if it hangs regardless.
        const SToolResult result = RunTool("timeout 20 curl -s --max-time 10 -u " + std::string(szUser) + ":secret -o '" + target +
                                               "' -w '%{http_code}' '" + url + "'",
                                           "");
        // Output that is no number, or curl's 000 for a request without a response, becomes 0 and
        // so matches none of the expected codes.
        return std::atoi(result.output.c_str());
    }

    // Device 7 and token 1 are fixed, so this suits one publish at a time. The address is returned
    // even if a check failed, and Fetch then works on whatever came back.
    std::wstring Publish(CDeviceEmulator& device, const wchar_t* wszName, std::vector<uint8_t>& bytes)
    {
        SMaintenanceMessage request = PublishRequest(7, wszName, bytes, 1);
        EXPECT_TRUE(device.SendMaintenance(request));
        SMaintenanceMessage answer;
        EXPECT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageFilePublished, kWaitMs, &answer));
        EXPECT_EQ(answer.m_iResult, 0);
        return answer.m_address;
    }
};

TEST_F(Interop_curl_publish, APublishedSnapshotIsServedToAViewerOfTheDevice)
{
    auto device = LogInDevice(7);
    std::vector<uint8_t> image = RandomBytes(1 << 20, 9);
    const std::string copy = m_scratch.Native() + "/copy.jpg";
    EXPECT_EQ(Fetch(Publish(*device, L"7.jpg", image), copy), 200);
    EXPECT_TRUE(ReadFile(copy) == image);
}

// A document follows no naming rule of the storage: the relay's record of
// what it published ties it to the device, for the download and the
// listing of its folder alike, and only to the device's viewers.
TEST_F(Interop_curl_publish, APublishedDocumentIsServedAndListedToTheDevicesViewersOnly)
{
    auto device = LogInDevice(7);
    std::vector<uint8_t> document = RandomBytes(500, 10);
    const std::wstring address = Publish(*device, L"x.pdf", document);
    const std::string copy = m_scratch.Native() + "/copy.pdf";
    EXPECT_EQ(Fetch(address, copy), 200);
    EXPECT_TRUE(ReadFile(copy) == document);
    // Asked for after the copy was compared, because this fetch names the same target file and may
    // overwrite it.
    EXPECT_EQ(Fetch(address, copy, "stranger"), 401);

    // Split at the last slash: the folder keeps its slash, so it is requested as a directory, and
    // the name stays encoded as it is in the address, which is the form looked for in the href.
    const std::wstring folder = address.substr(0, address.rfind(L'/') + 1);
    const std::wstring name = address.substr(address.rfind(L'/') + 1);
    const std::string listed(name.begin(), name.end());
    const std::string page = m_scratch.Native() + "/list.html";
    // Reads the page anew on each call, since the second listing is fetched into the same file.
    auto text = [&] {
        const std::vector<uint8_t> bytes = ReadFile(page);
        return std::string(bytes.begin(), bytes.end());
    };
    ASSERT_EQ(Fetch(folder, page), 200);
    EXPECT_NE(text().find("href='" + listed + "'"), std::string::npos) << text();
    // The listing itself is not refused to the stranger: the status is 200 and just the document's
    // name is left out.
    ASSERT_EQ(Fetch(folder, page, "stranger"), 200);
    EXPECT_EQ(text().find(listed), std::string::npos) << text();
}

// Either separator and repeated ones name the same published file; the
// record keeps the newest files within its bound.
TEST(PublishedFilesMap, OneFileByAnySpellingAndTheOldestForgottenFirst)
{
    CPublishedFilesMap map;
    map.Add(L"/d/2026//12 December/x.pdf", 7);
    int32_t iDevice = 0;
    for (const wchar_t* wszPath : {L"/d/2026/12 December/x.pdf", L"/d\\2026\\12 December//x.pdf"}) {
        // Reset for each spelling, so the 7 found in one round cannot pass for a result of the
        // next.
        iDevice = 0;
        EXPECT_TRUE(map.Find(wszPath, iDevice)) << testing::PrintToString(std::wstring(wszPath));
        EXPECT_EQ(iDevice, 7);
    }
    EXPECT_FALSE(map.Find(L"/d/2026/12 December/y.pdf", iDevice));
    // With x.pdf already inside, these additions make kMaxFiles + 1 files, so exactly one has to
    // go. It must be x.pdf, the oldest, while the last one added stays.
    for (size_t i = 0; i < CPublishedFilesMap::kMaxFiles; ++i)
        map.Add(L"/d/" + std::to_wstring(i), 8);
    EXPECT_EQ(map.GetCount(), static_cast<int>(CPublishedFilesMap::kMaxFiles));
    EXPECT_FALSE(map.Find(L"/d/2026/12 December/x.pdf", iDevice));
    EXPECT_TRUE(map.Find(L"/d/" + std::to_wstring(CPublishedFilesMap::kMaxFiles - 1), iDevice));
}

// An answer to a request this side never sent, and the end of a link,
// change nothing; an answer of the asked link ends its request.
TEST(RequestedFilePublishMap, OnlyTheAskedLinksAnswerEndsARequest)
{
    // The two contexts are not connected to anything. They serve to tell the asked link from
    // another one.
    CStickyPtr<CMessagingConnectionContext> asked(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    CStickyPtr<CMessagingConnectionContext> other(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    CRequestedFilePublishMap map;
    SMaintenanceMessage answer;
    answer.m_eType = MaintenanceMessageFilePublished;
    answer.m_iReceiveToken = 3;
    EXPECT_FALSE(map.HandleFilePublished(asked.Get(), answer));
    ASSERT_TRUE(map.AddRequest(3, asked.Get()));
    ASSERT_TRUE(map.AddRequest(4, asked.Get()));
    // The token is right but the link is not, so the answer is not taken. The end of that other
    // link must leave both requests in place too, hence the count of 2.
    EXPECT_FALSE(map.HandleFilePublished(other.Get(), answer));
    map.HandleContextDeleted(other.Get());
    EXPECT_EQ(map.GetCount(), 2);
    EXPECT_TRUE(map.HandleFilePublished(asked.Get(), answer));
    // The answer ended token 3 only. Token 4 is still open on the same link and goes when that
    // link ends, which leaves 0.
    map.HandleContextDeleted(asked.Get());
    EXPECT_EQ(map.GetCount(), 0);
}

// A full volume: result 4 and no partial file (run in a mount namespace of
// its own).
TEST(Labeled_mountnsPublish, AFullVolumeLeavesNoPartialFile)
{
    CScratchFolder scratch;
    const std::string downloads = scratch.Native() + "/downloads";
    ASSERT_EQ(mkdir(downloads.c_str(), 0700), 0);
    // The volume holds 256 KiB and the file has 1 MiB, so the data cannot fit and the write must
    // fail. Mounting needs the rights that the script named in the message provides.
    ASSERT_EQ(mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=256k"), 0) << "run through RunInMountns.sh";
    {
        // The inner block ends the relay before the volume is unmounted.
        login_test::CRelay relay({.bServer = false});
        SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = scratch.Path(L"rec");
        settings.DownloadsRootDirectory = scratch.Path(L"downloads");
        relay->GetRecordingConfiguration()->SetSettings(settings);
        std::vector<uint8_t> bytes = RandomBytes(1 << 20, 5);
        std::wstring address;
        EXPECT_EQ(relay->PublishFileToDownloads(7, L"h", L"7.jpg", bytes.data(), bytes.size(), address), 4);
        EXPECT_EQ(CountFiles(downloads), 0u);
    }
    // A detaching unmount succeeds even if something still uses the volume. It comes before the
    // scratch folder is removed at the end of the test.
    umount2(downloads.c_str(), MNT_DETACH);
}

}  // namespace

}  // namespace file_publish_test
