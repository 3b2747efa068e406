/*
 * Loads a media player library under a file name of its own and passes the player interface
 * through to the one player made by that module. AttachToPrivateCopy has to succeed first: it sets
 * m_hCopy, the module, and m_pInner, the player, which the forwarding methods use without a check.
 * Their arguments and results pass through unchanged. The destructor takes things down in reverse,
 * the player first and the module last.
 */
#include "console/live/LibraryAttachedMediaStreamPlayer.h"

#include <unistd.h>

#include <cerrno>

#include "core/Randomizer.h"
#include "core/TraceScope.h"
#include "core/io/FileErrorLog.h"
#include "core/io/MediaPlayerExports.h"
#include "core/io/NativePath.h"

namespace {

// A clash with a copy of this process's own is met with another number.
constexpr int kCopyNameAttempts = 8;

} // namespace

// Keeps only the part after the last slash: "/opt/players/name.mpl" in process 4711 with the
// random number 52 gives "name.mpl.4711.52". A path without a slash is used whole.
std::string CLibraryAttachedMediaStreamPlayer::MakePrivateCopyName(const std::string& libraryPath)
{
    const size_t slash = libraryPath.rfind('/');
    const std::string fileName = slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
    // The mask clears the top bit, so the number is never negative and the name gets no minus
    // sign.
    const int iProcess = static_cast<int>(static_cast<unsigned>(getpid()) & 0x7FFFFFFFu);
    return fileName + '.' + std::to_string(iProcess) + '.' +
           std::to_string(GetProcessRandomizer()->GetEffective()->GetRandomNumber());
}

// Call it once per object. After a false return m_pInner is still null, so no forwarded call may
// follow; destroying the object is still fine.
bool CLibraryAttachedMediaStreamPlayer::AttachToPrivateCopy(const std::wstring& libraryPath)
{
    CTraceScope trace("LAMSP::ATPC");
    std::string native;
    if (!WideToNativePath(libraryPath, native))
        return false;
    // The copy goes to the process's own folder (mode 0700) under a new
    // name, so no other user can plant or swap it before it is loaded.
    bool bCopied = false;
    int iCopyError = 0;
    std::string copyName;
    for (int i = 0; i < kCopyNameAttempts && m_hCopy == nullptr; ++i) {
        copyName = MakePrivateCopyName(native);
        m_hCopy = LoadLibraryPrivateCopyAs(native, copyName, nullptr, &bCopied);
        // Read straight after the call, before another library call can change errno. It decides
        // whether a further name is tried and goes into the log; after a successful load it is not
        // used.
        iCopyError = errno;
        // Copied but not loaded: another name would not help.
        if (bCopied || iCopyError != EEXIST)
            break;
    }
    if (m_hCopy == nullptr) {
        // Only a failed copy is logged here. A copy that was made but did not load just returns
        // false.
        if (!bCopied) {
            std::wstring copyWide;
            NativeToWidePath(copyName.data(), copyName.size(), copyWide);
            LogFileError(iCopyError, "Error copying file %ls to %ls: (%d) %ls", libraryPath.c_str(), copyWide.c_str());
        }
        return false;
    }
    // The path is asked of the loaded module because copyName is a bare file name; the folder is
    // chosen by the loading layer.
    const std::string loadedPath = GetModuleFileName(m_hCopy);
    NativeToWidePath(loadedPath.data(), loadedPath.size(), m_copyPath);
    // Init is optional: a library without that export goes straight on to the factory. Where it
    // exists, it has to run before the player is made.
    if (auto pfnInit = reinterpret_cast<PFN_Init>(GetProcAddress(m_hCopy, "Init")))
        pfnInit();
    auto pfnCreate = reinterpret_cast<PFN_CreateMediaStreamPlayer>(GetProcAddress(m_hCopy, "CreateMediaStreamPlayer"));
    if (pfnCreate == nullptr) {
        // Clearing the handle after the unload keeps the destructor from calling Destroy on this
        // module or freeing it a second time.
        FreeLibrary(m_hCopy);
        m_hCopy = nullptr;
        return false;
    }
    IMediaStreamPlayer* pPlayer = pfnCreate();
    if (pPlayer == nullptr)
        return false;  // the copy stays loaded until this object goes
    // Takes the one reference that the destructor gives back.
    pPlayer->AddRef();
    m_pInner = pPlayer;
    return true;
}

// Also runs after a failed attach, so each member is tested on its own: a loaded copy that made no
// player still gets its Destroy call and is unloaded.
CLibraryAttachedMediaStreamPlayer::~CLibraryAttachedMediaStreamPlayer()
{
    CTraceScope trace("LAMSP::~");
    // The player's last release ends its thread; only then may its code go.
    if (m_pInner != nullptr)
        m_pInner->Release();
    m_pInner = nullptr;
    if (m_hCopy != nullptr) {
        if (auto pfnDestroy = reinterpret_cast<PFN_Destroy>(GetProcAddress(m_hCopy, "Destroy")))
            pfnDestroy();
        // The layer deletes the copy with its last release, and its folder
        // with the last copy.
        FreeLibrary(m_hCopy);
        m_hCopy = nullptr;
    }
    m_copyPath.clear();
}

bool CLibraryAttachedMediaStreamPlayer::Write(const void* pData, int iSize, int64_t llTimestamp)
{
    return m_pInner->Write(pData, iSize, llTimestamp);
}

void CLibraryAttachedMediaStreamPlayer::EndOfStream()
{
    m_pInner->EndOfStream();
}

int CLibraryAttachedMediaStreamPlayer::GetInputMode()
{
    return m_pInner->GetInputMode();
}

void CLibraryAttachedMediaStreamPlayer::SetFrameRate(double dFramesPerSecond)
{
    m_pInner->SetFrameRate(dFramesPerSecond);
}

void CLibraryAttachedMediaStreamPlayer::SetPlaybackSpeed(double dFactor)
{
    m_pInner->SetPlaybackSpeed(dFactor);
}

void CLibraryAttachedMediaStreamPlayer::NoOperation(int iValue)
{
    m_pInner->NoOperation(iValue);
}

// The source pointer goes straight to the inner player. This object keeps no copy of it and takes
// no reference.
void CLibraryAttachedMediaStreamPlayer::SetInputFormat(CSafeStreamBuffer* pSource, const char* szFormatName)
{
    m_pInner->SetInputFormat(pSource, szFormatName);
}

bool CLibraryAttachedMediaStreamPlayer::SetStreamHeader(const void* pData, int iSize)
{
    return m_pInner->SetStreamHeader(pData, iSize);
}

void CLibraryAttachedMediaStreamPlayer::SetLogger(ITextLogger* pLogger)
{
    m_pInner->SetLogger(pLogger);
}

void CLibraryAttachedMediaStreamPlayer::SetVisualLocation(HWND hWnd, int iLeft, int iTop, int iRight, int iBottom)
{
    m_pInner->SetVisualLocation(hWnd, iLeft, iTop, iRight, iBottom);
}

bool CLibraryAttachedMediaStreamPlayer::Start()
{
    return m_pInner->Start();
}

bool CLibraryAttachedMediaStreamPlayer::Stop()
{
    return m_pInner->Stop();
}

double CLibraryAttachedMediaStreamPlayer::GetBufferFreeShare()
{
    return m_pInner->GetBufferFreeShare();
}

bool CLibraryAttachedMediaStreamPlayer::Pause()
{
    return m_pInner->Pause();
}

bool CLibraryAttachedMediaStreamPlayer::ResetBuffer()
{
    return m_pInner->ResetBuffer();
}

// Closes the inner player only. The reference and the loaded module stay until the destructor, so
// the object itself must still be deleted.
void CLibraryAttachedMediaStreamPlayer::Close()
{
    m_pInner->Close();
}

void CLibraryAttachedMediaStreamPlayer::Resume()
{
    m_pInner->Resume();
}

void CLibraryAttachedMediaStreamPlayer::SetOptions(int iOptions)
{
    m_pInner->SetOptions(iOptions);
}

int CLibraryAttachedMediaStreamPlayer::GetQueuedBytes()
{
    return m_pInner->GetQueuedBytes();
}

void CLibraryAttachedMediaStreamPlayer::SetAudioDeviceID(int iDeviceID)
{
    m_pInner->SetAudioDeviceID(iDeviceID);
}

void CLibraryAttachedMediaStreamPlayer::StoreText(const char* szText)
{
    m_pInner->StoreText(szText);
}

bool CLibraryAttachedMediaStreamPlayer::SaveCurrentFrame(const wchar_t* szPath)
{
    return m_pInner->SaveCurrentFrame(szPath);
}

int64_t CLibraryAttachedMediaStreamPlayer::GetCurrentTimestamp()
{
    return m_pInner->GetCurrentTimestamp();
}

void CLibraryAttachedMediaStreamPlayer::SetRotation(int iDegrees)
{
    m_pInner->SetRotation(iDegrees);
}

void CLibraryAttachedMediaStreamPlayer::GetVideoSize(int* piWidth, int* piHeight)
{
    m_pInner->GetVideoSize(piWidth, piHeight);
}

void CLibraryAttachedMediaStreamPlayer::SetEventHandler(IMediaPlayerEventHandler* pHandler)
{
    m_pInner->SetEventHandler(pHandler);
}
