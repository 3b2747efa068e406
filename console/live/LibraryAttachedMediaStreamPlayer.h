#pragma once
// A player made by a private copy of a media player library that cannot
// host several players in one module: each player gets its own copy, loaded
// and initialised on its own, unloaded and deleted after the player goes.
// Every player operation goes straight to the copy's player.
#include <string>

#include "core/io/IMediaStreamPlayer.h"
#include "platform/ui/Module.h"

class CLibraryAttachedMediaStreamPlayer : public IMediaStreamPlayer {
public:
    CLibraryAttachedMediaStreamPlayer() = default;
    ~CLibraryAttachedMediaStreamPlayer() override;
    CLibraryAttachedMediaStreamPlayer(const CLibraryAttachedMediaStreamPlayer&) = delete;
    CLibraryAttachedMediaStreamPlayer& operator=(const CLibraryAttachedMediaStreamPlayer&) = delete;

    // Copies the library, loads the copy, runs its Init and makes the
    // player; false when any step fails.
    bool AttachToPrivateCopy(const std::wstring& libraryPath);
    const std::wstring& GetCopyPath() const { return m_copyPath; }

    bool Write(const void* pData, int iSize, int64_t llTimestamp) override;
    void EndOfStream() override;
    int GetInputMode() override;
    void SetFrameRate(double dFramesPerSecond) override;
    void SetPlaybackSpeed(double dFactor) override;
    void NoOperation(int iValue) override;
    void SetInputFormat(CSafeStreamBuffer* pSource, const char* szFormatName) override;
    bool SetStreamHeader(const void* pData, int iSize) override;
    void SetLogger(ITextLogger* pLogger) override;
    void SetVisualLocation(HWND hWnd, int iLeft, int iTop, int iRight, int iBottom) override;
    bool Start() override;
    bool Stop() override;
    double GetBufferFreeShare() override;
    bool Pause() override;
    bool ResetBuffer() override;
    void Close() override;
    void Resume() override;
    void SetOptions(int iOptions) override;
    int GetQueuedBytes() override;
    void SetAudioDeviceID(int iDeviceID) override;
    void StoreText(const char* szText) override;
    bool SaveCurrentFrame(const wchar_t* szPath) override;
    int64_t GetCurrentTimestamp() override;
    void SetRotation(int iDegrees) override;
    void GetVideoSize(int* piWidth, int* piHeight) override;
    void SetEventHandler(IMediaPlayerEventHandler* pHandler) override;

private:
    // The copy's file name: the library's, the process id and a random
    // number, as "name.mpl.<pid>.<n>".
    static std::string MakePrivateCopyName(const std::string& libraryPath);

    IMediaStreamPlayer* m_pInner = nullptr;  // one reference
    std::wstring m_copyPath;
    HMODULE m_hCopy = nullptr;
};
