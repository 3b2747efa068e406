/*
 * Drives the upgrader from start to setup launch and checks what its window, owner and launcher
 * get to see. A test usually lays out a signed site tree, starts a server over it, builds the
 * upgrader with settings for that server and calls RunScan, which waits for the scan and takes a
 * snapshot. The real HTTP client does the transfers, wrapped where requests are counted. The
 * doubles are declared before the upgrader in each test, so they outlive it. Further tests call
 * the HTTP client directly for bodies, redirects and certificate checks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/io/NativePath.h"
#include "platform/HttpClient.h"
#include "recording/tests/TransferTestSupport.h"
#include "recording/tests/UpgradeSiteFixture.h"
#include "recording/transfer/ApplicationUpgrade.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// Counts the requests of the real client it wraps.
class CCountingClient final : public IPlatformHttpClient {
public:
    explicit CCountingClient(const std::string& extraTrust = std::string()) { m_client.SetExtraTrustFile(extraTrust); }
    bool Get(const std::string& url, const HttpBlockCallback& onBlock, SHttpGetResult& result) override
    {
        // The counter is atomic because the scan may call this on another thread than the one
        // reading it. The urls list has no such protection, so it should be read only after the
        // scan has ended.
        ++requests;
        urls.push_back(url);
        return m_client.Get(url, onBlock, result);
    }
    std::atomic<int> requests{0};
    std::vector<std::string> urls;

private:
    CPlatformHttpClient m_client;
};

std::wstring Wide(const std::string& text)
{
    std::wstring out;
    NativeToWidePath(text.data(), text.size(), out);
    return out;
}

// A site tree under <scratch>/site/dlds with signing by an Ed25519 key.
class CSiteTree {
public:
    explicit CSiteTree(const CScratchFolder& folder) : m_dir(folder.Native())
    {
        Shell("mkdir -p '" + Site() + "'");
        m_bKey = Shell("openssl genpkey -algorithm ed25519 -out '" + m_dir + "/sign.pem' 2>/dev/null");
        // The DER form of an Ed25519 public key ends with the 32 raw key bytes. The tail cuts
        // these out, and -w0 keeps base64 from adding a line break, so the output can go into the
        // settings as it is.
        const SToolResult pub =
            RunTool("(openssl pkey -in '" + m_dir + "/sign.pem' -pubout -outform DER | tail -c 32 | base64 -w0)", "");
        publicKey = pub.output;
    }
    std::string Site() const { return m_dir + "/site/dlds"; }
    std::string Root() const { return m_dir + "/site"; }
    std::string Data() const { return m_dir + "/data"; }

    void Folder(const std::string& relative) const { Shell("mkdir -p '" + Site() + "/" + relative + "'"); }
    void File(const std::string& relative, const std::string& bytes) const
    {
        // The parent folders are made on the way: "CVN_6_6_1_0/Monitor/Setup_x.exe" first creates
        // "CVN_6_6_1_0/Monitor". A name without a slash goes straight into the site folder, which
        // the constructor has made.
        const size_t slash = relative.rfind('/');
        if (slash != std::string::npos)
            Folder(relative.substr(0, slash));
        WriteFileBytes(Site() + "/" + relative, bytes);
    }
    // The file and its .sig beside it.
    bool Signed(const std::string& relative, const std::string& bytes) const
    {
        // The file has to be on disk first, as openssl signs it from there. Ed25519 signs the
        // message itself and not a digest made beforehand, hence -rawin. The result is false when
        // the key could not be made or the signing failed.
        File(relative, bytes);
        const std::string path = Site() + "/" + relative;
        return m_bKey && Shell("openssl pkeyutl -sign -rawin -inkey '" + m_dir + "/sign.pem' -in '" + path +
                               "' -out '" + path + ".sig'");
    }

    std::string publicKey;

private:
    std::string m_dir;
    bool m_bKey = false;
};

struct SScan {
    std::vector<SUpgradeWindowMessage> outcomes;
    std::wstring setupPath;
    int requests = 0;
};

SApplicationUpgradeSettings Settings(const CSiteTree& tree, const std::string& base)
{
    SApplicationUpgradeSettings settings;
    settings.downloadBaseUrl = base;
    // The version holds one number per byte, so this is 6.6.0.0. A site folder CVN_6_6_1_0 would
    // be 0x06060100 and therefore newer, while CVN_6_5_0_0 is older.
    settings.currentVersion = 0x06060000;
    settings.setupPublicKey = tree.publicKey;
    settings.dataFolder = Wide(tree.Data());
    // The two owner messages get different numbers, so a test can tell from the owner's log
    // whether a download start or a completion was reported.
    settings.completionMessage = kUpgradeWmUser + 33;
    settings.downloadStartMessage = kUpgradeWmUser + 34;
    return settings;
}

SScan RunScan(CApplicationUpgrade& upgrade, CRecordingWindow& window, CCountingClient& client)
{
    // Needs a window that has not been used before, since exactly one creation is expected below.
    // The wait comes before the snapshot: only then are the outcomes, the path and the request
    // count final.
    EXPECT_TRUE(upgrade.Start());
    upgrade.WaitForScan();
    EXPECT_FALSE(upgrade.IsBusy());
    EXPECT_EQ(window.Created(), 1);
    return {window.Outcomes(), upgrade.GetSetupPath(), client.requests.load()};
}

std::string Listing(const std::vector<std::string>& links)
{
    std::string page = "<html><body>\n";
    for (const std::string& link : links)
        page += "<a href=\"" + link + "\">" + link + "</a>\n";
    return page + "</body></html>\n";
}

}  // namespace

// Checks that a scan without a site ends in one failure message and no request. The first value of
// that message is 0 here, while a page that was answered but refused carries its HTTP status, such
// as 200 in the page size test.
TEST(ApplicationUpgrade, EmptyBaseUrlContactsNothing)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CSiteTree tree(folder);
    CRecordingWindow window;
    CRecordingOwner owner;
    CCountingClient client;
    CApplicationUpgrade upgrade(Settings(tree, ""), &window, &owner, &client);
    const SScan scan = RunScan(upgrade, window, client);
    EXPECT_EQ(scan.requests, 0);
    ASSERT_EQ(scan.outcomes.size(), 1u);
    EXPECT_EQ(scan.outcomes[0].message, UPGRADE_NAVIGATION_FAILED);
    EXPECT_EQ(scan.outcomes[0].first, 0);
}

// Follows a setup that arrives through the relay instead of the web site: prepare, write,
// progress, end. It must land in the versioned data folder and be announced with its path, but
// RunSetup has to refuse it.
TEST(ApplicationUpgrade, RelayDeliveredSetupIsSavedNotRun)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CSiteTree tree(folder);
    CStubLauncher launcher;
    CRecordingWindow window;
    CRecordingOwner owner;
    CApplicationUpgrade upgrade(Settings(tree, ""), &window, &owner);

    // Names that step to a parent folder or contain either kind of slash must give no writer, so
    // nothing can be written outside the version folder. The length is printed to identify the
    // failing name.
    for (const wchar_t* bad : {L"", L"..", L"../escape.exe", L"a/b.exe", L"a\\b.exe"})
        EXPECT_EQ(upgrade.PrepareSoftwareFile(bad, 10, 0x06070000), nullptr) << std::wstring(bad).size();
    IFileWriter* pWriter = upgrade.PrepareSoftwareFile(L"Setup_relay.exe", 5, 0x06070000);
    ASSERT_NE(pWriter, nullptr);
    // The log holds exactly one start message, which also shows that the refused names above
    // reported none.
    EXPECT_EQ(owner.Messages(), std::vector<uint32_t>{kUpgradeWmUser + 34});
    EXPECT_EQ(pWriter->Write("hello", 5), 5);
    upgrade.OnDownloadProgress(L"Setup_relay.exe", 5, 5, 5);
    upgrade.OnDownloadEnded(1);

    const std::string path = tree.Data() + "/CVN/Application_Upgrades/6.7.0.0/Monitor/Setup_relay.exe";
    EXPECT_EQ(ReadFileBytes(path), "hello");
    const std::vector<SUpgradeWindowMessage> outcomes = window.Outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].message, UPGRADE_SHOW_TEXT);
    EXPECT_NE(outcomes[0].text.find(Wide(path)), std::wstring::npos);
    EXPECT_FALSE(upgrade.RunSetup());
    EXPECT_TRUE(launcher.launches.empty());

    // A failed relay download shows the result's name.
    ASSERT_NE(upgrade.PrepareSoftwareFile(L"Setup_relay.exe", 5, 0x06070000), nullptr);
    upgrade.OnDownloadEnded(3);
    EXPECT_EQ(window.Outcomes().back().text, L"File not found");

    CDiscardingFileWriter discard;
    // The discarding writer claims the full length as written, so a sender sees no error although
    // nothing is kept.
    EXPECT_EQ(discard.Write("abc", 3), 3);
    EXPECT_FALSE(discard.Seek(0));
    EXPECT_TRUE(discard.Flush());
}

TEST(Interop_python3, SiteLayouts)
{
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    struct SCase {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;  // path, content ("" for a signed setup)
        uint32_t outcome;
        std::string chosen;  // expected setup path under data/
    } cases[] = {
        {"nothing newer",
         {{"CVN_6_5_0_0/Monitor/Setup_a.exe", ""}, {"CVN_6_6_0_0/Monitor/Setup_b.exe", ""}},
         UPGRADE_NOT_FOUND,
         ""},
        {"no version links", {{"readme.txt", "x"}}, UPGRADE_OPEN_SITE, ""},
        {"newest wins",
         {{"CVN_6_6_1_0/Monitor/Setup_x.exe", ""}, {"CVN_6_6_0_5/Monitor/Setup_y.exe", ""}, {"CVN_6_5_0_0/x", "x"}},
         UPGRADE_DOWNLOAD_COMPLETE,
         "6.6.1.0/Monitor/Setup_x.exe"},
        {"newest without setup link",
         {{"CVN_6_6_1_0/Monitor/notes.txt", "x"}, {"CVN_6_6_0_5/Monitor/Setup_y.exe", ""}},
         UPGRADE_DOWNLOAD_COMPLETE,
         "6.6.0.5/Monitor/Setup_y.exe"},
        {"newest without program folder",
         {{"CVN_6_6_1_0/Other/Setup_x.exe", ""}, {"CVN_6_6_0_5/Monitor/Setup_y.exe", ""}},
         UPGRADE_DOWNLOAD_COMPLETE,
         "6.6.0.5/Monitor/Setup_y.exe"},
        {"names not four numbers are not counted",
         {{"CVN_6_6_1/Monitor/Setup_x.exe", ""}, {"CVN_beta/Monitor/Setup_y.exe", ""},
          {"CVN_6_6_1_0_1/Monitor/Setup_z.exe", ""}},
         UPGRADE_OPEN_SITE,
         ""},
        {"first number 128 is no version", {{"CVN_128_0_0_0/Monitor/Setup_x.exe", ""}}, UPGRADE_OPEN_SITE, ""},
        {"setup name that is a path",
         {{"CVN_6_7_0_0/Monitor/index.html", Listing({"Setup_../../escape.exe"})}},
         UPGRADE_NAVIGATION_FAILED,
         ""},
    };
    for (const SCase& c : cases) {
        // A new scratch folder for each case keeps a setup saved by one case from being found in
        // the next.
        CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        CSiteTree tree(folder);
        for (const auto& [path, content] : c.files) {
            if (content.empty()) {
                // The body names its own path, so setups differ from each other and the comparison
                // at the end would notice if the wrong one had been fetched.
                ASSERT_TRUE(tree.Signed(path, "setup of " + path)) << c.label;
            } else {
                tree.File(path, content);
            }
        }
        // Python's server generates a listing for a folder without an index.html. The case that
        // brings its own index.html replaces that listing and can thus offer a link that no real
        // file name could produce.
        CUpgradeSite site(folder.Native(), tree.Root());
        ASSERT_NE(site.Port(), 0) << c.label;
        CRecordingWindow window;
        CRecordingOwner owner;
        CCountingClient client;
        CApplicationUpgrade upgrade(
            Settings(tree, "http://127.0.0.1:" + std::to_string(site.Port()) + "/dlds/"), &window, &owner, &client);
        const SScan scan = RunScan(upgrade, window, client);
        ASSERT_FALSE(scan.outcomes.empty()) << c.label;
        EXPECT_EQ(scan.outcomes.back().message, c.outcome) << c.label;
        EXPECT_EQ(scan.outcomes.size(), 1u) << c.label;
        if (!c.chosen.empty()) {
            const std::string expected = tree.Data() + "/CVN/Application_Upgrades/" + c.chosen;
            EXPECT_EQ(scan.setupPath, Wide(expected)) << c.label;
            std::string version = c.chosen.substr(0, c.chosen.find('/'));
            for (char& ch : version)
                ch = ch == '.' ? '_' : ch;
            const std::string relative = "CVN_" + version + "/Monitor/" + c.chosen.substr(c.chosen.rfind('/') + 1);
            EXPECT_EQ(ReadFileBytes(expected), ReadFileBytes(tree.Site() + "/" + relative)) << c.label;
        }
    }
}

TEST(Interop_python3, PageAboveOneMebibyteFails)
{
    REQUIRE_TOOL("python3");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CSiteTree tree(folder);
    // The padding alone is as long as the limit, so the listing in front of it pushes the page
    // over. The link is well formed and newer, which leaves the size as the reason for the
    // failure.
    tree.File("index.html", Listing({"CVN_6_7_0_0/"}) + std::string(CApplicationUpgrade::kMaxPageBytes, ' '));
    CUpgradeSite site(folder.Native(), tree.Root());
    ASSERT_NE(site.Port(), 0);
    CRecordingWindow window;
    CRecordingOwner owner;
    CCountingClient client;
    CApplicationUpgrade upgrade(Settings(tree, "http://127.0.0.1:" + std::to_string(site.Port()) + "/dlds/"), &window,
                                &owner, &client);
    const SScan scan = RunScan(upgrade, window, client);
    ASSERT_EQ(scan.outcomes.size(), 1u);
    EXPECT_EQ(scan.outcomes[0].message, UPGRADE_NAVIGATION_FAILED);
    // Status 200 shows that the server did deliver the page, and the count of one request shows
    // that the link on it was not followed.
    EXPECT_EQ(scan.outcomes[0].first, 200);
    EXPECT_EQ(scan.requests, 1);
}

// Downloads a 3 MiB setup twice from the same site into the same data folder, first to the end and
// then with a cancel on the way. The second round starts with the file of the first still in
// place.
TEST(Interop_python3, LargeSetupReachesDiskAndCancelStopsIt)
{
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CSiteTree tree(folder);
    std::string setup(3 << 20, '\0');
    for (size_t i = 0; i < setup.size(); ++i)
        setup[i] = static_cast<char>((i * 7919) >> 5);
    ASSERT_TRUE(tree.Signed("CVN_6_7_0_0/Monitor/Setup_big.exe", setup));
    CUpgradeSite site(folder.Native(), tree.Root());
    ASSERT_NE(site.Port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(site.Port()) + "/dlds/";
    const std::string saved = tree.Data() + "/CVN/Application_Upgrades/6.7.0.0/Monitor/Setup_big.exe";
    {
        CRecordingWindow window;
        CRecordingOwner owner;
        CCountingClient client;
        CApplicationUpgrade upgrade(Settings(tree, base), &window, &owner, &client);
        const SScan scan = RunScan(upgrade, window, client);
        ASSERT_EQ(scan.outcomes.size(), 1u);
        EXPECT_EQ(scan.outcomes[0].message, UPGRADE_DOWNLOAD_COMPLETE);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
        EXPECT_TRUE(ReadFileBytes(saved) == setup);
        // Progress of the setup ends at its full length.
        int64_t last = 0;
        for (const SUpgradeWindowMessage& m : window.All()) {
            // Pages may report progress too. The total in second picks out the setup, and the last
            // matching message then holds the final byte count.
            if (m.message == UPGRADE_PROGRESS && m.second == static_cast<int64_t>(setup.size()))
                last = m.first;
        }
        EXPECT_EQ(last, static_cast<int64_t>(setup.size()));
    }
    {
        CRecordingWindow window;
        CRecordingOwner owner;
        CCountingClient client;
        CApplicationUpgrade upgrade(Settings(tree, base), &window, &owner, &client);
        // The operator presses Cancel at the setup's first progress.
        window.SetHook([&](const SUpgradeWindowMessage& m) {
            // The hook runs inside PostWindowMessage, on the thread that posts the progress, so
            // the cancel takes place while the download is still under way. It is set before the
            // scan starts so that the first progress is not missed.
            if (m.message == UPGRADE_PROGRESS && m.second == static_cast<int64_t>(setup.size()))
                upgrade.Cancel();
        });
        const SScan scan = RunScan(upgrade, window, client);
        EXPECT_TRUE(upgrade.IsCancelled());
        ASSERT_EQ(scan.outcomes.size(), 1u);
        EXPECT_EQ(scan.outcomes[0].message, UPGRADE_DOWNLOAD_FAILED);
        struct stat st {};
        // Neither a partial file nor the complete one from the first round may remain under this
        // name after the cancel.
        EXPECT_NE(stat(saved.c_str(), &st), 0);
        EXPECT_TRUE(owner.Messages().empty());
    }
}

// Checks that a setup is launched only when its signature fits the configured key. Each case signs
// a good file first and then spoils one thing. The installer package is the exception: its
// signature is good and the download completes, yet RunSetup must not launch it.
TEST(Interop_openssl, SetupRunsOnlyWithValidSignature)
{
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    struct SCase {
        const char* label;
        std::string setupName;
        int tamper;  // 0 none, 1 flipped signature byte, 2 no .sig, 3 no key set, 4 other key
        bool complete;
        bool ran;
    } cases[] = {
        {"valid", "Setup_x.exe", 0, true, true},
        {"flipped byte", "Setup_x.exe", 1, false, false},
        {"missing signature", "Setup_x.exe", 2, false, false},
        {"no key setting", "Setup_x.exe", 3, false, false},
        {"other key", "Setup_x.exe", 4, false, false},
        {"installer package", "Setup_x.MSI", 0, true, false},
    };
    for (const SCase& c : cases) {
        CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        CSiteTree tree(folder);
        const std::string relative = "CVN_6_6_1_0/Monitor/" + c.setupName;
        ASSERT_TRUE(tree.Signed(relative, "#!/bin/sh\nexit 0\n")) << c.label;
        const std::string sig = tree.Site() + "/" + relative + ".sig";
        if (c.tamper == 1) {
            std::string bytes = ReadFileBytes(sig);
            // Flipping one bit leaves the signature's length unchanged, so the rejection has to
            // come from the verification itself.
            bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
            WriteFileBytes(sig, bytes);
        } else if (c.tamper == 2) {
            Shell("rm -f '" + sig + "'");
        }
        // The settings are made before the server runs, so the base URL is filled in further down,
        // once the port is known.
        SApplicationUpgradeSettings settings = Settings(tree, "");
        if (c.tamper == 3)
            settings.setupPublicKey.clear();
        if (c.tamper == 4)
            settings.setupPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
        CUpgradeSite site(folder.Native(), tree.Root());
        ASSERT_NE(site.Port(), 0);
        settings.downloadBaseUrl = "http://127.0.0.1:" + std::to_string(site.Port()) + "/dlds/";
        CStubLauncher launcher;
        CRecordingWindow window;
        CRecordingOwner owner;
        CCountingClient client;
        CApplicationUpgrade upgrade(settings, &window, &owner, &client);
        const SScan scan = RunScan(upgrade, window, client);
        ASSERT_EQ(scan.outcomes.size(), 1u) << c.label;
        // A rejected signature ends the scan with a text for the operator instead of a completion,
        // and that text must name the saved file.
        EXPECT_EQ(scan.outcomes[0].message, c.complete ? UPGRADE_DOWNLOAD_COMPLETE : UPGRADE_SHOW_TEXT) << c.label;
        const std::string saved = tree.Data() + "/CVN/Application_Upgrades/6.6.1.0/Monitor/" + c.setupName;
        if (!c.complete) {
            EXPECT_NE(scan.outcomes[0].text.find(Wide(saved)), std::wstring::npos) << c.label;
        }
        if (c.complete)
            upgrade.CompleteDownload();
        // The owner runs the setup on the completion message.
        const bool bRan = upgrade.RunSetup();
        EXPECT_EQ(bRan, c.ran) << c.label;
        // The file stays on disk unchanged in the rejected cases too. What they prevent is the
        // launch, not the saving.
        EXPECT_EQ(ReadFileBytes(saved), "#!/bin/sh\nexit 0\n") << c.label;
        if (c.ran) {
            ASSERT_EQ(launcher.launches.size(), 1u) << c.label;
            EXPECT_EQ(launcher.launches[0].program, saved);
            EXPECT_TRUE(launcher.launches[0].arguments.empty());
            // The stub reads the mode at the moment of launch, so this shows that the setup was
            // executable by then, and for its owner alone.
            EXPECT_EQ(launcher.launches[0].mode, static_cast<mode_t>(0700));
        } else {
            EXPECT_TRUE(launcher.launches.empty()) << c.label;
            // The outcomes are fetched again because RunSetup may have added one. For the
            // installer package the scan's snapshot ends with the completion, and the text with
            // the path comes only from the refused run.
            const std::vector<SUpgradeWindowMessage> outcomes = window.Outcomes();
            EXPECT_EQ(outcomes.back().message, UPGRADE_SHOW_TEXT) << c.label;
            EXPECT_NE(outcomes.back().text.find(Wide(saved)), std::wstring::npos) << c.label;
        }
        if (c.complete) {
            EXPECT_EQ(owner.Messages(), std::vector<uint32_t>{kUpgradeWmUser + 33}) << c.label;
        }
    }
}

// Calls the HTTP client without the upgrader. The second site redirects to the first, so a
// followed redirect ends at another port with the same page. An answered request keeps its status
// even when Get returns false, as with 404, while a refused connection or an unsupported scheme
// leaves it at 0.
TEST(Interop_python3, ClientBodiesAndRedirects)
{
    REQUIRE_TOOL("python3");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CSiteTree tree(folder);
    tree.File("page.txt", "plain page");
    CUpgradeSite target(folder.Native(), tree.Root());
    ASSERT_NE(target.Port(), 0);
    const std::string targetBase = "http://127.0.0.1:" + std::to_string(target.Port()) + "/";
    CUpgradeSite site(folder.Native(), tree.Root(), "-", "-", targetBase);
    ASSERT_NE(site.Port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(site.Port()) + "/";
    struct SCase {
        std::string url;
        bool ok;
        int status;
        std::string body;
    } cases[] = {
        {base + "dlds/page.txt", true, 200, "plain page"},
        {base + "chunked", true, 200, "chunked body"},
        {base + "to-http/dlds/page.txt", true, 200, "plain page"},
        {base + "dlds/absent", false, 404, ""},
        {"http://127.0.0.1:1/", false, 0, ""},
        {"ftp://127.0.0.1/", false, 0, ""},
    };
    for (const SCase& c : cases) {
        CPlatformHttpClient client;
        SHttpGetResult result;
        std::string body;
        const bool ok = client.Get(
            c.url,
            [&](const uint8_t* p, size_t n, uint64_t, int64_t) {
                // Appending is needed because a body may arrive in several blocks. The chunked one
                // is sent in parts of 8 and 4 bytes and has to come out as "chunked body", without
                // the length lines.
                body.append(reinterpret_cast<const char*>(p), n);
                return true;
            },
            result);
        EXPECT_EQ(ok, c.ok) << c.url;
        EXPECT_EQ(result.status, c.status) << c.url;
        if (c.ok) {
            EXPECT_EQ(body, c.body) << c.url;
        }
    }
}

namespace {

// A test CA and a server certificate for "localhost" only.
bool MakeCertificates(const std::string& dir)
{
    // The CA signs itself and is marked as allowed to sign others, which verification demands of
    // an issuer. The host name goes through an extension file because openssl x509 gets the
    // extensions for the signed certificate from there. The keys have no passphrase, so the server
    // can load them unattended. The first failing command ends the chain and makes the result
    // false.
    return Shell("cd '" + dir + "' && "
                 "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
                 "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
                 "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
                 ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                 "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                 "-extfile ext.cnf >/dev/null 2>&1");
}

}  // namespace

// Repeats the whole path from scan to launch over TLS and then tries single requests that must
// fail. The site's certificate is signed by the test CA, which the client accepts only because it
// is given as extra trust.
TEST(Labeled_https, ScanOverHttpsOnUpgradeThread)
{
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(MakeCertificates(folder.Native()));
    CSiteTree tree(folder);
    tree.Signed("CVN_6_5_0_0/Monitor/Setup_old.exe", "old");
    ASSERT_TRUE(tree.Signed("CVN_6_6_1_0/Monitor/Setup_x.exe", "new setup"));
    tree.Signed("CVN_6_6_0_5/Monitor/Setup_y.exe", "middle");
    const std::string dir = folder.Native();
    // This plain server is the target of the TLS site's redirects, so the refused redirect below
    // leads to a page that really exists.
    CUpgradeSite plain(dir, tree.Root());
    ASSERT_NE(plain.Port(), 0);
    CUpgradeSite site(dir, tree.Root(), dir + "/server.pem", dir + "/server.key",
                      "http://127.0.0.1:" + std::to_string(plain.Port()) + "/");
    ASSERT_NE(site.Port(), 0);
    const std::string port = std::to_string(site.Port());

    CStubLauncher launcher;
    CRecordingWindow window;
    CRecordingOwner owner;
    CCountingClient client(dir + "/ca.pem");
    CApplicationUpgrade upgrade(Settings(tree, "https://localhost:" + port + "/dlds/"), &window, &owner, &client);
    const SScan scan = RunScan(upgrade, window, client);
    ASSERT_EQ(scan.outcomes.size(), 1u);
    EXPECT_EQ(scan.outcomes[0].message, UPGRADE_DOWNLOAD_COMPLETE);
    upgrade.CompleteDownload();
    EXPECT_TRUE(upgrade.RunSetup());
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(ReadFileBytes(launcher.launches[0].program), "new setup");

    // The first case succeeds with the same server and CA, so each failure after it comes from the
    // one thing changed. A redirect from TLS to plain http must be refused, although the client
    // follows one between two plain sites.
    struct SCase {
        const char* label;
        std::string url;
        std::string trust;
        bool ok;
    } cases[] = {
        {"trusted", "https://localhost:" + port + "/dlds/CVN_6_5_0_0/Monitor/Setup_old.exe", dir + "/ca.pem", true},
        {"redirect to http", "https://localhost:" + port + "/to-http/dlds/CVN_6_5_0_0/Monitor/Setup_old.exe",
         dir + "/ca.pem", false},
        {"name not in certificate", "https://127.0.0.1:" + port + "/dlds/", dir + "/ca.pem", false},
        {"unknown authority", "https://localhost:" + port + "/dlds/", "", false},
    };
    for (const SCase& c : cases) {
        CPlatformHttpClient https;
        https.SetExtraTrustFile(c.trust);
        SHttpGetResult result;
        // Only success or failure counts here, so no block callback is passed. The client's error
        // text is printed when a case goes the wrong way.
        EXPECT_EQ(https.Get(c.url, nullptr, result), c.ok) << c.label << ": " << result.error;
    }
}
