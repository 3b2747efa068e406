/*
 * Looks for a newer setup on the download site and fetches it in the background. Start claims the
 * busy flag and launches a thread whose Scan reads three levels of pages (version list, version
 * folder, program folder), keeps the best version, then downloads the setup and its signature.
 * Outcomes reach the window only as posted messages. The cancel flag is polled from the HTTP
 * callbacks, and the mutex guards the path, status text and signature that other threads may read.
 */
#include "recording/transfer/ApplicationUpgrade.h"

#include <cstdio>
#include <cstring>

#include "core/io/FileWrappers.h"
#include "core/io/NativePath.h"
#include "core/log/LogLevel.h"
#include "core/text/DottedNumbers.h"
#include "core/text/http/URLEncoding.h"
#include "core/text/UTF8.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"

namespace {

// Links are found by plain text search, so a page has to write them in exactly this form.
constexpr const char* kLinkPrefix = "<a href=\"";

std::wstring Wide(const std::string& text)
{
    std::wstring out;
    UTF8ToWide(text.data(), text.size(), out);
    return out;
}

std::string Narrow(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.c_str(), text.size(), out);
    return out;
}

// Gives -1 for text that does not parse and for values above INT32_MAX, which would turn negative
// in the cast and upset the version comparisons in Scan.
int32_t PackVersion(const char* szText, size_t length, char separator)
{
    const int64_t parsed = ParseDottedQuad(szText, static_cast<int>(length), separator);
    return parsed < 0 || parsed > INT32_MAX ? -1 : static_cast<int32_t>(parsed);
}

}  // namespace

CApplicationUpgrade::CApplicationUpgrade(const SApplicationUpgradeSettings& settings, IUpgradeProgressWindow* pWindow,
                                         IUpgradeOwner* pOwner, IPlatformHttpClient* pClient)
    : m_settings(settings), m_pWindow(pWindow), m_pOwner(pOwner), m_pClient(pClient)
{
    // m_pClient is what the code uses in either case; m_ownClient only keeps the default client
    // alive and stays null when the caller supplied one, who then keeps ownership.
    if (m_pClient == nullptr) {
        auto client = std::make_unique<CPlatformHttpClient>();
        client->SetTimeoutMs(10000);
        client->SetExtraTrustFile(settings.extraTrustFile);
        m_pClient = client.get();
        m_ownClient = std::move(client);
    }
}

CApplicationUpgrade::~CApplicationUpgrade()
{
    // Cancel comes first so that the join ends at the next received block instead of after a whole
    // download. The thread uses the members, so it must be gone before they are destroyed.
    m_bCancel.store(true);
    WaitForScan();
}

bool CApplicationUpgrade::Start()
{
    // The exchange lets one caller through even when two call Start at once; the other gets false
    // and changes nothing.
    bool bIdle = false;
    if (!m_bBusy.compare_exchange_strong(bIdle, true))
        return false;
    // The thread of the previous scan has ended (busy was clear).
    WaitForScan();
    // Cleared only after the old thread is joined, so a cancel meant for the previous scan does
    // not stop this one.
    m_bCancel.store(false);
    // The window has to exist before the thread starts posting to it.
    if (m_pWindow != nullptr)
        m_pWindow->CreateProgressWindow();
    m_bThreadStarted = CSimpleThread::Start("Application Upgrade", 0);
    // Without this, a thread that failed to start would leave the object busy and block every
    // later Start.
    if (!m_bThreadStarted)
        m_bBusy.store(false);
    return m_bThreadStarted;
}

void CApplicationUpgrade::WaitForScan()
{
    if (m_bThreadStarted) {
        Join();
        m_bThreadStarted = false;
    }
}

std::wstring CApplicationUpgrade::GetSetupPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_setupPath;
}

std::wstring CApplicationUpgrade::GetStatusText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusText;
}

void CApplicationUpgrade::Post(uint32_t message, int64_t first, int64_t second, std::wstring text)
{
    if (m_pWindow == nullptr)
        return;
    SUpgradeWindowMessage posted;
    posted.message = message;
    posted.first = first;
    posted.second = second;
    posted.text = std::move(text);
    m_pWindow->PostWindowMessage(posted);
}

void CApplicationUpgrade::PostStatus(const std::wstring& text)
{
    {
        // The lock ends with this inner block, before Post. A window that called GetStatusText
        // while taking the message would otherwise wait for a mutex this thread holds.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statusText = text;
    }
    Post(UPGRADE_STATUS_TEXT, 0, 0, text);
}

std::wstring CApplicationUpgrade::UpgradeFolderPath(int32_t version) const
{
    std::wstring folder = m_settings.dataFolder;
    if (folder.empty()) {
        const std::string appData = PlatformGetAppDataFolder();
        if (appData.empty() || !NativeToWidePath(appData.data(), appData.size(), folder))
            return std::wstring();
    }
    wchar_t versionText[48];
    if (version > 0)
        std::swprintf(versionText, 48, L"%d.%d.%d.%d", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
                      (version >> 8) & 0xFF, version & 0xFF);
    else
        std::swprintf(versionText, 48, L"Unknown Version");
    AddTrailingBackslash(folder);
    folder += L"CVN/Application_Upgrades/";
    folder += versionText;
    folder += L"/" + m_settings.programFolder + L"/";
    return folder;
}

// Shared tail of the page and setup callbacks: the return value tells the client whether to go on.
// A negative length means the total is unknown, and then no progress is posted.
bool CApplicationUpgrade::OnBlock(uint64_t received, int64_t contentLength)
{
    if (contentLength >= 0)
        Post(UPGRADE_PROGRESS, static_cast<int64_t>(received), contentLength);
    return !m_bCancel.load();
}

bool CApplicationUpgrade::GetPage(const std::string& url, std::string& page, int& status)
{
    page.clear();
    SHttpGetResult result;
    const bool bGot = m_pClient->Get(
        url,
        [&](const uint8_t* pData, size_t size, uint64_t received, int64_t contentLength) {
            // Tested before appending, so the page never grows past 1 MiB, whatever length the
            // server announced.
            if (page.size() + size > static_cast<size_t>(kMaxPageBytes))
                return false;
            page.append(reinterpret_cast<const char*>(pData), size);
            return OnBlock(received, contentLength);
        },
        result);
    status = result.status;
    return bGot;
}

// Posts its own failure message, so Scan simply returns on false. On success the complete file is
// at the path, closed.
bool CApplicationUpgrade::DownloadSetup(const std::string& url, const std::wstring& path, int& status)
{
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_CREATE_ALWAYS, false)) {
        Post(UPGRADE_SHOW_TEXT, 0, 0, L"Failed to write to file " + path);
        return false;
    }
    bool bWriteFailed = false;
    SHttpGetResult result;
    const bool bGot = m_pClient->Get(
        url,
        [&](const uint8_t* pData, size_t size, uint64_t received, int64_t contentLength) {
            if (received > static_cast<uint64_t>(kMaxSetupBytes))
                return false;
            // An empty block skips the write but still reaches OnBlock, so a cancel is noticed.
            if (size > 0 && file.Write(pData, static_cast<int>(size)) != static_cast<int>(size)) {
                bWriteFailed = true;
                return false;
            }
            return OnBlock(received, contentLength);
        },
        result);
    status = result.status;
    // Closed before the file is deleted here or verified by the caller.
    file.Close();
    if (bGot)
        return true;
    // A part of a setup is of no use to anyone.
    DeleteFileLogged(path);
    // Separates a local disk error from the rest; a cancel or an oversized setup is reported as a
    // failed download with the HTTP status.
    if (bWriteFailed)
        Post(UPGRADE_SHOW_TEXT, 0, 0, L"Failed to write to file " + path);
    else
        Post(UPGRADE_DOWNLOAD_FAILED, status);
    return false;
}

// Accepts exactly 64 bytes. A shorter, longer or failed answer leaves m_signature empty, so a
// signature from an earlier scan cannot remain.
bool CApplicationUpgrade::FetchSignature(const std::string& url)
{
    std::vector<uint8_t> signature;
    SHttpGetResult result;
    const bool bGot = m_pClient->Get(
        url,
        [&](const uint8_t* pData, size_t size, uint64_t, int64_t) {
            if (signature.size() + size > static_cast<size_t>(kSignatureBytes))
                return false;
            signature.insert(signature.end(), pData, pData + size);
            return !m_bCancel.load();
        },
        result);
    // Taken after the transfer, so GetSetupPath and GetStatusText never wait for the network.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signature.clear();
    if (bGot && signature.size() == static_cast<size_t>(kSignatureBytes))
        m_signature = std::move(signature);
    return !m_signature.empty();
}

int CApplicationUpgrade::ThreadMain(uintptr_t)
{
    Scan();
    // The last step, as a cleared flag lets the next Start join this thread and begin anew.
    m_bBusy.store(false);
    return 0;
}

void CApplicationUpgrade::Scan()
{
    const std::string& base = m_settings.downloadBaseUrl;
    PostStatus(L"Navigating to " + Wide(base));
    std::string page;
    int status = 0;
    // No site configured: nothing is contacted.
    if (base.empty() || !GetPage(base, page, status)) {
        // The status is 0 when no site is configured, since no request was made.
        Post(UPGRADE_NAVIGATION_FAILED, status);
        return;
    }
    const std::string versionLink = std::string(kLinkPrefix) + "CVN_";
    if (page.find(versionLink) == std::string::npos) {
        Post(UPGRADE_OPEN_SITE);
        return;
    }
    std::string program = Narrow(m_settings.programFolder);
    URLEncodeInPlace(program);
    const std::string programLink = std::string(kLinkPrefix) + program + "/";
    const std::string setupLink = std::string(kLinkPrefix) + m_settings.setupPrefix;

    int32_t bestVersion = 0;
    int count = 0;
    std::string setupName;
    std::string setupUrl;
    // Each search resumes behind the prefix just found, so the loop always moves forward.
    for (size_t at = page.find(versionLink); at != std::string::npos; at = page.find(versionLink, at)) {
        at += versionLink.size();
        const size_t slash = page.find('/', at);
        if (slash == std::string::npos)
            break;
        const std::string folderName = page.substr(at, slash - at);
        const int32_t version = PackVersion(folderName.c_str(), folderName.size(), '_');
        if (version <= 0)
            continue;
        // Counts every readable version, old ones included, so that the end can tell "nothing
        // newer" from "no usable list".
        ++count;
        if (version <= m_settings.currentVersion || version <= bestVersion)
            continue;
        const std::string folderUrl = base + "CVN_" + folderName + "/";
        PostStatus(L"Navigating to " + Wide(folderUrl));
        std::string folderPage;
        // A version without this program is passed over, and an earlier candidate stays in place.
        if (!GetPage(folderUrl, folderPage, status) || folderPage.find(programLink) == std::string::npos)
            continue;
        const std::string programUrl = folderUrl + program + "/";
        PostStatus(L"Navigating to " + Wide(programUrl));
        std::string programPage;
        if (!GetPage(programUrl, programPage, status))
            continue;
        const size_t link = programPage.find(setupLink);
        if (link == std::string::npos)
            continue;
        // Steps over the link prefix only, so the name keeps its setup prefix.
        const size_t nameAt = link + std::strlen(kLinkPrefix);
        const size_t quote = programPage.find('"', nameAt);
        if (quote == std::string::npos)
            continue;
        const std::string name = programPage.substr(nameAt, quote - nameAt);
        // The name becomes a path on this disk.
        if (!IsPlainFileName(Wide(name)) || name.find('\\') != std::string::npos) {
            // Ends the whole scan, even if an earlier version already qualified.
            Post(UPGRADE_NAVIGATION_FAILED, status);
            return;
        }
        // Set together once every check has passed, so version, name and address belong to the
        // same setup.
        bestVersion = version;
        setupName = name;
        setupUrl = programUrl + name;
    }
    if (bestVersion <= 0) {
        Post(count > 0 ? UPGRADE_NOT_FOUND : UPGRADE_OPEN_SITE);
        return;
    }
    const std::wstring folder = UpgradeFolderPath(bestVersion);
    if (folder.empty() || !CreateDirectoryPath(folder)) {
        Post(UPGRADE_SHOW_TEXT, 0, 0, L"Failed to create directory " + folder);
        return;
    }
    const std::wstring path = folder + Wide(setupName);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Path and signature change under one lock, so the new path is never paired with an old
        // signature.
        m_setupPath = path;
        m_signature.clear();
    }
    PostStatus(L"Downloading " + Wide(setupUrl));
    if (!DownloadSetup(setupUrl, path, status))
        return;
    PostStatus(L"Saving " + path);
    // The result is not needed: without a signature m_signature is empty, and VerifySetup decides
    // whether the setup is announced as complete or only kept.
    FetchSignature(setupUrl + ".sig");
    if (VerifySetup(path))
        Post(UPGRADE_DOWNLOAD_COMPLETE);
    else
        ShowKeptSetup(path);
}
