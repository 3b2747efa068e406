// The storage folders on the web against curl and md5sum: listings, whole
// files, ranges, HEAD, names that need escaping, and who may have what.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/io/FileWrappers.h"
#include "records/console/SoftwareUpdatesConfiguration.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/tests/ExportTestSupport.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace web_files_test {

using relay_test::Narrow;

namespace {

// viewer sees device 7 at Passive and nothing of the server's own; the
// anonymous default is Aware.
constexpr char kTables[] =
    "<cvn:DefaultDeviceAccessLevel>Aware</cvn:DefaultDeviceAccessLevel>"
    "<cvn:UserPasswordTable>"
    "<cvn:UserPasswordEntry cvn:UserName=\"viewer\" cvn:Password=\"secret\"/>"
    "</cvn:UserPasswordTable>"
    "<cvn:UserDeviceAccessPermissionsTable>"
    "<cvn:AccessPermissionEntry cvn:DeviceAccessLevel=\"Passive\"><cvn:UserName>viewer</cvn:UserName>"
    "<cvn:DeviceID>7</cvn:DeviceID></cvn:AccessPermissionEntry>"
    "</cvn:UserDeviceAccessPermissionsTable>";

// Replaces a file that is already there. A failure isn't reported, and a missing folder isn't
// created, so the folders have to be made first.
void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    std::ofstream(Narrow(path), std::ios::binary) << bytes;
}

class Interop_curl_files : public ::testing::Test {
public:
    // Public because the md5sum test at the end builds this fixture by hand and calls it directly.
    void SetUp() override
    {
        REQUIRE_TOOL("curl");
        ASSERT_TRUE(login_test::LoadTables(relay, kTables));
        // Changes the root in the relay's present settings, so the other recording settings stay
        // as they were.
        SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = scratch.Path(L"rec");
        relay->GetRecordingConfiguration()->SetSettings(settings);
        CSoftwareUpdatesConfiguration updates;
        updates.m_rootDirectory = scratch.Path(L"updates");
        relay->GetSoftwareUpdatesCollection()->SetConfiguration(updates);
        ASSERT_TRUE(CreateDirectoryPath(scratch.Path(L"updates")));
        WriteBytes(scratch.Path(L"updates/setup.exe"), "package");
        // Made before a, so that a listing in order of creation would fail the sorting check.
        ASSERT_TRUE(CreateDirectoryPath(Root() + L"b"));
        ASSERT_TRUE(CreateDirectoryPath(Root() + L"a"));
        // The fixed seed gives the same bytes on each run, so a failed comparison can be repeated.
        std::mt19937 random(7);
        data.resize(300000);
        for (char& c : data)
            c = static_cast<char>(random());
        // Recordings of device 7, one per name; the data file holds the bytes.
        for (const wchar_t* wszBase : {L"12_30_45_7_1", L"a+b", L"a b", L"100%", L"x#y", L"why?"}) {
            SSetSpec spec;
            spec.extension = L".mp4";
            WriteSet(Root(), wszBase, spec);
            // Comes after WriteSet and truncates the file, so the download is exactly the 300000
            // bytes of data.
            WriteBytes(Root() + wszBase + L".mp4", data);
        }
        SSetSpec upper;
        // Differs from the others by case only; the listing is expected to give this file no film
        // icon.
        upper.extension = L".MP4";
        WriteSet(Root(), L"12_30_45_7_2", upper);
        WriteBytes(Root() + L"12_30_45_7.jpg", "jpeg");
        WriteBytes(Root() + L"ServerLog.txt", "server");
        WriteBytes(Root() + L"empty.mp4", "");
        SSetSpec nothing;
        nothing.extension = L".mp4";
        WriteSet(Root(), L"empty", nothing);
    }

    // Ends in a slash, so a name can be appended directly.
    std::wstring Root() const { return scratch.Path(L"rec/"); }
    std::string Url(const std::string& path) const
    {
        // The single quotes keep the shell from acting on characters such as ? and &. The path
        // goes in as it is: the caller escapes it for the web, and it must not hold a single
        // quote.
        return "'http://127.0.0.1:" + std::to_string(relay.TcpPort()) + path + "'";
    }
    SToolResult Curl(const std::string& arguments) const
    {
        // curl gives up by itself after 10 seconds; the outer limit of 20 ends a curl that hangs
        // all the same.
        return RunTool("timeout 20 curl -s --max-time 10 " + arguments + " 2>&1", "");
    }
    // The status of a GET with the options, and its body.
    int Status(const std::string& options, const std::string& path, std::string* pBody = nullptr) const
    {
        // curl writes a line break, # and the status after the body, for example "package" and
        // then "#200". With -o /dev/null the body is dropped but the status still arrives.
        const SToolResult result = Curl(options + " -w '\\n#%{http_code}' " + Url(path));
        // Searched from the end, so the same two characters inside a body do no harm.
        const size_t mark = result.output.rfind("\n#");
        if (mark == std::string::npos)
            return 0;
        if (pBody != nullptr)
            *pBody = result.output.substr(0, mark);
        // Skips the line break and the #. Without any HTTP reply curl writes 000, which gives 0,
        // the same as a missing mark.
        return std::atoi(result.output.c_str() + mark + 2);
    }
    // The hrefs of a listing's rows, in order.
    static std::vector<std::string> Links(const std::string& page)
    {
        std::vector<std::string> links;
        for (size_t at = page.find("<a href='"); at != std::string::npos; at = page.find("<a href='", at)) {
            // The length of <a href=' is 9. Moving past it also keeps the next search from finding
            // the same link again.
            at += 9;
            links.push_back(page.substr(at, page.find('\'', at) - at));
        }
        return links;
    }

    CScratchFolder scratch;
    login_test::CRelay relay;
    std::string data;
};

TEST_F(Interop_curl_files, ListingShowsFoldersThenFilesSortedWithIconsAndEscapedLinks)
{
    std::string page;
    ASSERT_EQ(Status("-u viewer:secret", "/Recordings/", &page), 200);
    // Only what viewer may download: no server log, no description is
    // enough on its own (the set's members are recordings of device 7).
    const std::vector<std::string> links = Links(page);
    // Stops the test here if there are fewer than two links, as the next lines index them
    // unchecked.
    ASSERT_GE(links.size(), 2u);
    EXPECT_EQ(links[0], "a/");
    EXPECT_EQ(links[1], "b/");
    EXPECT_EQ(page.find("ServerLog.txt"), std::string::npos);
    // The root has no way up, while the folder a/ below lists ../ and nothing else.
    EXPECT_EQ(page.find("../"), std::string::npos);
    // The links have to be escaped so that they lead back to the same file: a bare # or ? would
    // end the path, and a bare + would be read as a blank.
    for (const char* szLink : {"100%25.mp4", "12_30_45_7_1.mp4", "a%20b.mp4", "a%2Bb.mp4", "x%23y.mp4", "why%3F.mp4"})
        EXPECT_NE(std::find(links.begin(), links.end(), szLink), links.end()) << szLink << "\n" << page;
    EXPECT_NE(page.find("<img src='/images/film.png'/></td><td><a href='12_30_45_7_1.mp4'>"), std::string::npos);
    // The icon cell is empty for .MP4, so the icon goes by the exact case of the extension.
    EXPECT_NE(page.find("<tr><td></td><td><a href='12_30_45_7_2.MP4'>"), std::string::npos) << page;
    EXPECT_NE(page.find("<img src='12_30_45_7.jpg' width='22' height='20'/>"), std::string::npos);
    // 300000 / 1024 is 292.97, shown with one decimal as 293.0.
    EXPECT_NE(page.find("<td style='text-align:right'>293.0 KB</td>"), std::string::npos);
    // Every link of the listing fetches its file.
    for (const std::string& link : links) {
        if (link.back() == '/')
            continue;
        // The link goes into the request unchanged, which proves that the listing's escaping and
        // the server's decoding agree.
        EXPECT_EQ(Status("-o /dev/null -u viewer:secret", "/Recordings/" + link), 200) << link;
    }
    std::string below;
    ASSERT_EQ(Status("", "/Recordings/a/", &below), 200);
    EXPECT_EQ(Links(below), std::vector<std::string>{"../"});
    EXPECT_NE(below.find("<title>Recording directory of a/</title>"), std::string::npos) << below;
}

TEST_F(Interop_curl_files, AnAnonymousListingShowsNoFileItCouldNotDownload)
{
    std::string page;
    ASSERT_EQ(Status("", "/Recordings/", &page), 200);
    // Folders are listed for anybody; it is the files in them that depend on the user's access.
    EXPECT_EQ(Links(page), (std::vector<std::string>{"a/", "b/"}));
    EXPECT_EQ(Status("-o /dev/null", "/Recordings/12_30_45_7_1.mp4"), 401);
    EXPECT_EQ(Status("-o /dev/null", "/Recordings/ServerLog.txt"), 401);
    std::string updates;
    // The updates folder is open without a login, both its listing and the download.
    ASSERT_EQ(Status("", "/SoftwareUpdates/", &updates), 200);
    EXPECT_EQ(Links(updates), std::vector<std::string>{"setup.exe"});
    std::string package;
    EXPECT_EQ(Status("", "/SoftwareUpdates/setup.exe", &package), 200);
    EXPECT_EQ(package, "package");
}

TEST_F(Interop_curl_files, RangesHeadAndEscapedNames)
{
    // The file's offsets run from 0 to 299999. So 100- gives 299900 bytes, 0-99 gives 100, and
    // 300000- already starts past the end and gets 416.
    struct SCase {
        const char* szOptions;
        const char* szPath;
        int iStatus;
        std::string body;
    } cases[] = {
        {"-r 100-", "/Recordings/12_30_45_7_1.mp4", 206, data.substr(100)},
        {"-r 0-99", "/Recordings/12_30_45_7_1.mp4", 206, data.substr(0, 100)},
        {"-r 300000-", "/Recordings/12_30_45_7_1.mp4", 416, "Range Not Satisfiable\r\n"},
        {"-r 400000-", "/Recordings/12_30_45_7_1.mp4", 416, "Range Not Satisfiable\r\n"},
        {"", "/Recordings/a+b.mp4", 200, data},      // '+' is a blank: "a b"
        {"", "/Recordings/a%2Bb.mp4", 200, data},
        {"", "/Recordings/100%25.mp4", 200, data},
        {"", "/Recordings/x%23y.mp4", 200, data},
        {"", "/Recordings/why%3F.mp4", 200, data},
        {"", "/Recordings/missing.mp4", 401, ""},    // unidentified, as any refused file
        {"", "/Recordings/../canary.txt", 404, ""},
        {"", "/Recordings/a/../12_30_45_7_1.mp4", 404, ""},
        {"", "/Recordings/%2E%2E/canary.txt", 404, ""},
        {"", "/Recordings/..%5Ccanary.txt", 404, ""},
        {"", "/Recordings//tmp/canary.txt", 404, ""},
        {"", "/Recordings/%5Ctmp%5Ccanary.txt", 404, ""},
        {"", "/Recordings/C:x/12_30_45_7_1.mp4", 404, ""},
        {"", "/recordings/12_30_45_7_1.mp4", 404, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szOptions) + " " + c.szPath);
        std::string body;
        // Without --path-as-is curl would resolve /../ itself, and the server would never see
        // those paths.
        EXPECT_EQ(Status(std::string("--path-as-is -u viewer:secret ") + c.szOptions, c.szPath, &body), c.iStatus);
        // Bodies of 401 and 404 replies aren't compared, so the empty strings in those rows are no
        // expectation.
        if (c.iStatus != 404 && c.iStatus != 401) {
            // Compares with == because EXPECT_EQ would print both bodies, up to 300000 random
            // bytes each, on failure.
            EXPECT_TRUE(body == c.body) << body.size() << " bytes";
        }
    }
    // HEAD has to announce the length a GET would have.
    const SToolResult head = Curl("-I -u viewer:secret " + Url("/Recordings/12_30_45_7_1.mp4"));
    EXPECT_NE(head.output.find("Content-Length: 300000"), std::string::npos) << head.output;
    // -i puts the headers into the output. The 416 reply has to name the real size, so that a
    // client can ask again with a valid range.
    const SToolResult past = Curl("-i -r 300000- -u viewer:secret " + Url("/Recordings/12_30_45_7_1.mp4"));
    EXPECT_NE(past.output.find("Content-Range: bytes */300000"), std::string::npos) << past.output;
    // An empty file is whole whatever the range.
    EXPECT_EQ(Status("-r 0- -u viewer:secret", "/Recordings/empty.mp4"), 200);
    // The folder is also found without the closing slash, and without a login.
    EXPECT_EQ(Status("", "/Recordings"), 200);
}

TEST_F(Interop_curl_files, PathsThatAreNotUTF8AreNotFound)
{
    ASSERT_TRUE(CreateDirectoryPath(scratch.Path(L"updates/\u00fc")));
    // Lies one level above the updates folder, just where a path read as ../secret.txt would lead.
    WriteBytes(scratch.Path(L"secret.txt"), "secret");
    // The byte C0 never occurs in valid UTF-8. A decoder that dropped it would turn %c0%2e%c0%2e
    // into "..", and one that accepted overlong forms would read %c0%ae as a dot. C3 BC is ü, so
    // the last row shows that valid names beyond ASCII still work.
    const struct {
        const char* szPath;
        int iStatus;
    } cases[] = {
        {"/SoftwareUpdates/%c0%2e%c0%2e/secret.txt", 404},
        {"/SoftwareUpdates/%c0%ae%c0%ae/secret.txt", 404},  // overlong dots
        {"/SoftwareUpdates/%C3%BC%c0/setup.exe", 404},
        {"/SoftwareUpdates/%C3/", 404},                     // cut at the end
        {"/Downloads/%c0%2e%c0%2e/", 404},
        {"/Recordings/%ff%2e/", 404},
        {"/SoftwareUpdates/%C3%BC/", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szPath);
        std::string body;
        EXPECT_EQ(Status("-u viewer:secret", c.szPath, &body), c.iStatus) << body;
        // No listing of the root, or of a folder the path was cut to.
        if (c.iStatus == 200) {
            // The page names the folder in raw UTF-8 bytes, not in the escaped form of the
            // request.
            EXPECT_NE(body.find("directory of \xc3\xbc/"), std::string::npos) << body;
        } else {
            EXPECT_EQ(body.find("directory of"), std::string::npos) << body;
        }
    }
}

TEST(Interop_md5sum_files, AFullDownloadHasTheFilesDigestAndARangeItsTail)
{
    REQUIRE_TOOL("md5sum");
    REQUIRE_TOOL("curl");
    // A test fixture is abstract until it has a TestBody. The empty one lets this test, which
    // stands in a suite named for md5sum, borrow the files and the relay.
    struct SFixture : Interop_curl_files {
        void TestBody() override {}
    } fixture;
    // gtest calls SetUp only on the fixtures it creates itself.
    fixture.SetUp();
    const std::string file = Narrow(fixture.Root() + L"12_30_45_7_1.mp4");
    const std::string url = fixture.Url("/Recordings/12_30_45_7_1.mp4");
    const SToolResult whole = RunTool("timeout 20 curl -s -u viewer:secret " + url + " | md5sum", "");
    // Reads from standard input like the pipe above, so md5sum prints the same - for the name and
    // the two outputs can be compared whole.
    const SToolResult expected = RunTool("md5sum < '" + file + "'", "");
    EXPECT_EQ(whole.output, expected.output);
    const std::string got = fixture.scratch.Native() + "/got";
    const std::string want = fixture.scratch.Native() + "/want";
    // tail counts bytes from 1, so +101 starts at offset 100, as the range 100- does. The && chain
    // prints "same" only when the download, the cut and the comparison have all succeeded.
    const SToolResult tail = RunTool("timeout 20 curl -s -r 100- -u viewer:secret -o '" + got + "' " + url +
                                         " && tail -c +101 '" + file + "' > '" + want + "' && cmp '" + got + "' '" +
                                         want + "' && echo same",
                                     "");
    EXPECT_NE(tail.output.find("same"), std::string::npos) << tail.output;
}

}  // namespace

}  // namespace web_files_test
