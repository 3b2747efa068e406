#pragma once
// Brings a newer version of the console onto this computer: reads the
// download site's pages, downloads the newest setup with progress and starts
// it, or saves a setup that the relay server sends. A setup is run only when
// its Ed25519 signature, fetched beside it, verifies against the configured
// public key; otherwise the file is kept and its path shown.
//
// The progress window and the owner are reached only through posted
// messages (the two sink interfaces below).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/SimpleThread.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWriter.h"
#include "recording/transfer/FileDownloadProgressInterface.h"

class IPlatformHttpClient;

// Window message numbers as the system uses them.
constexpr uint32_t kUpgradeWmQuit = 0x0012;
constexpr uint32_t kUpgradeWmUser = 0x0400;

enum : uint32_t {
    UPGRADE_NAVIGATION_FAILED = kUpgradeWmUser + 1,  // first: HTTP status
    UPGRADE_NOT_FOUND = kUpgradeWmUser + 2,
    UPGRADE_OPEN_SITE = kUpgradeWmUser + 3,
    UPGRADE_STATUS_TEXT = kUpgradeWmUser + 4,  // text
    UPGRADE_PROGRESS = kUpgradeWmUser + 5,     // first: received, second: total
    UPGRADE_DOWNLOAD_COMPLETE = kUpgradeWmUser + 6,
    UPGRADE_DOWNLOAD_FAILED = kUpgradeWmUser + 7,  // first: HTTP status
    UPGRADE_SHOW_TEXT = kUpgradeWmUser + 8,        // text
};

struct SUpgradeWindowMessage {
    uint32_t message = 0;
    int64_t first = 0;
    int64_t second = 0;
    std::wstring text;
};

// The progress window: created once, then only posted to, from any thread.
class IUpgradeProgressWindow {
public:
    virtual void CreateProgressWindow() = 0;
    virtual void PostWindowMessage(const SUpgradeWindowMessage& message) = 0;

protected:
    ~IUpgradeProgressWindow() = default;
};

class CApplicationUpgrade;

// The main window: the completion and download-start notifications.
class IUpgradeOwner {
public:
    virtual void PostOwnerMessage(uint32_t message, CApplicationUpgrade* pUpgrade) = 0;

protected:
    ~IUpgradeOwner() = default;
};

// The target of a setup that the relay core downloads from the relay
// server; the file download agent reports to it as its sink.
class ICanInstallSoftware : public IFileDownloadProgressInterface {
public:
    // The writer of the new file, or null when the folder or file cannot be
    // made (or the name is not a plain file name).
    virtual IFileWriter* PrepareSoftwareFile(const std::wstring& fileName, int64_t size, int32_t version) = 0;

protected:
    ~ICanInstallSoftware() = default;
};

// A writer that takes every byte and keeps none.
class CDiscardingFileWriter final : public IFileWriter {
public:
    int Write(const void*, int iSize) override { return iSize; }
    bool Seek(int64_t) override { return false; }
    bool Flush() override { return true; }
};

struct SApplicationUpgradeSettings {
    // The page that lists the versions; empty: no upgrade site, nothing is
    // contacted.
    std::string downloadBaseUrl;
    std::wstring programFolder = L"Monitor";
    int32_t currentVersion = 0x06060000;
    uint32_t completionMessage = kUpgradeWmQuit;
    uint32_t downloadStartMessage = 0;
    std::string setupPrefix = "Setup_";
    // Base64 of the raw 32-byte Ed25519 key that setups are signed with.
    std::string setupPublicKey;
    // Where "CVN/Application_Upgrades" goes; empty: the application-data
    // folder.
    std::wstring dataFolder;
    // Further trust anchors (PEM) for https, beside the system's.
    std::string extraTrustFile;
};

// Download result names of the relay path, 0 to 7.
const wchar_t* DownloadResultName(int iResult);

class CApplicationUpgrade final : public CSimpleThread, public ICanInstallSoftware {
public:
    static constexpr int64_t kMaxPageBytes = 1 << 20;
    static constexpr int64_t kMaxSetupBytes = int64_t(1) << 30;
    static constexpr int kSignatureBytes = 64;

    // A null client means the platform's own.
    CApplicationUpgrade(const SApplicationUpgradeSettings& settings, IUpgradeProgressWindow* pWindow,
                        IUpgradeOwner* pOwner, IPlatformHttpClient* pClient = nullptr);
    ~CApplicationUpgrade() override;

    // Nothing while a scan runs; else the window and the scan thread.
    bool Start();
    // Waits for the scan thread (tests, shutdown).
    void WaitForScan();
    bool IsBusy() const { return m_bBusy.load(); }

    // The window's Cancel button.
    void Cancel() { m_bCancel.store(true); }
    bool IsCancelled() const { return m_bCancel.load(); }
    // The window's reaction to the download-complete message.
    void CompleteDownload();

    // Starts the saved setup when its signature verifies; true when it was
    // started, so that the owner closes the console only then.
    bool RunSetup();

    std::wstring GetSetupPath() const;
    std::wstring GetStatusText() const;

    // The relay path.
    IFileWriter* PrepareSoftwareFile(const std::wstring& fileName, int64_t size, int32_t version) override;
    void OnDownloadProgress(const std::wstring& fileName, int64_t received, int64_t total, int64_t interval) override;
    void OnDownloadEnded(int iResult) override;

    // "<data>/CVN/Application_Upgrades/<a.b.c.d>/<program>/"; empty when
    // no data folder is known.
    std::wstring UpgradeFolderPath(int32_t version) const;

private:
    int ThreadMain(uintptr_t param) override;
    void Scan();
    bool GetPage(const std::string& url, std::string& page, int& status);
    bool DownloadSetup(const std::string& url, const std::wstring& path, int& status);
    bool FetchSignature(const std::string& url);
    bool VerifySetup(const std::wstring& path) const;
    bool OnBlock(uint64_t received, int64_t contentLength);
    void PostStatus(const std::wstring& text);
    void Post(uint32_t message, int64_t first = 0, int64_t second = 0, std::wstring text = std::wstring());
    void ShowKeptSetup(const std::wstring& path);

    SApplicationUpgradeSettings m_settings;
    IUpgradeProgressWindow* m_pWindow;
    IUpgradeOwner* m_pOwner;
    std::unique_ptr<IPlatformHttpClient> m_ownClient;
    IPlatformHttpClient* m_pClient;

    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bCancel{false};
    bool m_bThreadStarted = false;
    mutable std::mutex m_mutex;
    std::wstring m_setupPath;
    std::wstring m_statusText;
    std::vector<uint8_t> m_signature;
    CFileAccess m_file;
};
