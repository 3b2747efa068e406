// Running a saved setup, its signature check and the relay path.
#include <nettle/eddsa.h>

#include <cstring>

#include "core/io/FileWrappers.h"
#include "core/io/NativePath.h"
#include "core/log/LogLevel.h"
#include "core/text/AsciiText.h"
#include "core/text/Base64.h"
#include "platform/ProcessLauncher.h"
#include "recording/transfer/ApplicationUpgrade.h"

// The result code is the index into the table, so the order of the names matters: 3 gives "File
// not found". A negative code or one above 7 falls back to the first name.
const wchar_t* DownloadResultName(int iResult)
{
    static const wchar_t* const kNames[] = {L"Unknown",          L"Complete",        L"User Abort",
                                            L"File not found",   L"File creation error", L"File read error",
                                            L"File write error", L"Command Rejected"};
    return iResult >= 0 && iResult < 8 ? kNames[iResult] : kNames[0];
}

void CApplicationUpgrade::ShowKeptSetup(const std::wstring& path)
{
    Post(UPGRADE_SHOW_TEXT, 0, 0,
         L"The setup was saved but not started, because no valid signature was found for it. It is kept at " + path);
}

// True only when a signature of the full length is held, the configured key decodes to exactly a
// key's length, the whole file can be read and the signature matches its bytes. The signature is
// copied under m_mutex, so the mutex is free during the long read and the check.
bool CApplicationUpgrade::VerifySetup(const std::wstring& path) const
{
    std::vector<uint8_t> signature;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        signature = m_signature;
    }
    uint8_t key[ED25519_KEY_SIZE + 3];
    const std::string& keyText = m_settings.setupPublicKey;
    if (signature.size() != ED25519_SIGNATURE_SIZE ||
        Base64Decode(keyText.data(), keyText.size(), key, sizeof(key)) != ED25519_KEY_SIZE)
        return false;
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return false;
    const int64_t size = file.GetSize();
    // The size is bounded before the buffer is allocated, because the whole file is held in memory
    // for the check.
    if (size <= 0 || size > kMaxSetupBytes)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    int64_t got = 0;
    // One call reads at most 1 << 24 bytes, so the length fits an int; a file of 40000000 bytes
    // takes at least three calls. Short reads go on from got, and an end or error before size
    // fails the check.
    while (got < size) {
        const int64_t left = size - got;
        const int n = file.Read(bytes.data() + got, left > (1 << 24) ? (1 << 24) : static_cast<int>(left));
        if (n <= 0)
            return false;
        got += n;
    }
    return ed25519_sha512_verify(key, bytes.size(), bytes.data(), signature.data()) == 1;
}

// True only when the setup was launched, which CompleteDownload needs before it posts the quit
// message. The signature is checked here as well, whatever OnDownloadEnded found earlier.
bool CApplicationUpgrade::RunSetup()
{
    const std::wstring path = GetSetupPath();
    if (path.empty())
        return false;
    std::wstring extension;
    GetFileExtension(path, extension);
    // No installer for these packages here: the operator gets the file.
    if (CompareNoCaseW(extension.c_str(), L".msi") == 0) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Setup file not run (no installer): %ls",
                              path.c_str());
        Post(UPGRADE_SHOW_TEXT, 0, 0, L"The setup cannot be installed here. It is kept at " + path);
        return false;
    }
    if (!VerifySetup(path)) {
        ShowKeptSetup(path);
        return false;
    }
    std::string native;
    if (!WideToNativePath(path, native))
        return false;
    const wchar_t* wszParameters = L"";
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Executing file %ls params %ls verb %ls.", path.c_str(),
                          wszParameters, L"runas");
    // The file has to be executable before the launch; if that step fails, the launch is not
    // tried.
    const bool bRan = PlatformMakeOwnerExecutable(native) && PlatformGetProcessLauncher().Launch(native, {});
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Setup file execution result: %d", bRan ? 1 : 0);
    return bRan;
}

void CApplicationUpgrade::CompleteDownload()
{
    if (m_settings.completionMessage == kUpgradeWmQuit) {
        // The console closes only when the setup is on its way.
        if (RunSetup() && m_pOwner != nullptr)
            m_pOwner->PostOwnerMessage(kUpgradeWmQuit, this);
        return;
    }
    if (m_pOwner != nullptr)
        m_pOwner->PostOwnerMessage(m_settings.completionMessage, this);
}

// Opens the target file for a relay transfer and returns a pointer to m_file, which stays a member
// of this object; null refuses the transfer. File, path and signature change together under
// m_mutex.
IFileWriter* CApplicationUpgrade::PrepareSoftwareFile(const std::wstring& fileName, int64_t, int32_t version)
{
    if (!IsPlainFileName(fileName) || fileName.find(L'\\') != std::wstring::npos)
        return nullptr;
    const std::wstring folder = UpgradeFolderPath(version);
    if (folder.empty() || !CreateDirectoryPath(folder))
        return nullptr;
    // Joined without a separator, so UpgradeFolderPath has to return a path that ends in one.
    const std::wstring path = folder + fileName;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.Close();
    if (!m_file.Open(path, FILE_ACCESS_CREATE_ALWAYS, false))
        return nullptr;
    m_setupPath = path;
    // The relay server sends no signature.
    m_signature.clear();
    m_statusText = L"Downloading " + fileName;
    Post(UPGRADE_STATUS_TEXT, 0, 0, m_statusText);
    if (m_settings.downloadStartMessage != 0 && m_pOwner != nullptr)
        m_pOwner->PostOwnerMessage(m_settings.downloadStartMessage, this);
    else if (m_pWindow != nullptr)
        m_pWindow->CreateProgressWindow();
    return &m_file;
}

void CApplicationUpgrade::OnDownloadProgress(const std::wstring&, int64_t received, int64_t total, int64_t)
{
    Post(UPGRADE_PROGRESS, static_cast<uint32_t>(received), static_cast<uint32_t>(total));
}

void CApplicationUpgrade::OnDownloadEnded(int iResult)
{
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Closed before VerifySetup opens the same path. The path is copied out and the lock ends
        // with this block because VerifySetup takes m_mutex itself, and one thread cannot lock a
        // std::mutex twice.
        m_file.Close();
        path = m_setupPath;
    }
    if (iResult != 1) {
        Post(UPGRADE_SHOW_TEXT, 0, 0, DownloadResultName(iResult));
        return;
    }
    // Without a signature the file is kept and shown, not run.
    if (VerifySetup(path))
        Post(UPGRADE_DOWNLOAD_COMPLETE);
    else
        ShowKeptSetup(path);
}
