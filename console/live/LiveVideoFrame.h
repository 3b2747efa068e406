#pragma once
// One device channel's live video in a window of its own (or drawn into a
// window the caller gives). The collection feeds packets on a network
// thread; opening, resizing, rotation and closing run on the GUI thread.
// The stream mutex serialises the packet path against stopping the
// stream, and once Close ran no packet starts a player again, even from a
// thread that still holds a reference.
#include <atomic>
#include <cstdint>
#include <memory>

#include "console/live/LiveStreamDescriptor.h"
#include "core/MutualExclusion.h"
#include "core/Sticky.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"

class CFrameAssemblyBuffer;
class CPlaybackInternalWindow;
class CSafeStreamBuffer;
class ICanClosePlaybackFrame;
class IMediaStreamPlayer;
struct SMediaPacket;
struct SMediaPlayerLibrary;

// Made only as AutoDeleteThreadObjectImpl<CLiveVideoFrame>.
class CLiveVideoFrame : public ISticky {
public:
    static constexpr const wchar_t* kClassName = L"CVN_LiveVideoFrame";
    static constexpr COLORREF kPaneColor = 0xFF0000;
    static constexpr int kStreamBufferSize = 0x100000;
    static constexpr int32_t kVideoMediaType = 1;
    // The picture plus this much frame, and the size without a picture size.
    static constexpr int kBorder = 10;
    static constexpr int kEmptyWidth = 250;
    static constexpr int kEmptyHeight = 150;

    CLiveVideoFrame();
    CLiveVideoFrame(const CLiveVideoFrame&) = delete;
    CLiveVideoFrame& operator=(const CLiveVideoFrame&) = delete;

    void SetKey(int iKey) { m_iKey = iKey; }
    void SetSource(int32_t iDeviceID, int32_t iChannel);
    void SetDescriptor(const SLiveStreamDescriptor& descriptor);
    // A running player stays until the stream restarts.
    void SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary);
    void SetCollection(ICanClosePlaybackFrame* pCollection) { m_pCollection = pCollection; }
    // Instead of a popup; the frame neither owns nor destroys it.
    void SetHostWindow(HWND hWnd);

    // GUI thread.
    HWND CreateFrameWindow(HWND hWndParent);
    void SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees);
    void Close();

    // The collection's network thread.
    void HandleMediaPacket(const SMediaPacket& packet);
    bool AcceptsPacket(const SMediaPacket& packet) const;

    int GetKey() const { return m_iKey; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    int32_t GetChannel() const { return m_iChannel; }
    HWND GetWindow() const { return m_hWnd.load(); }
    HWND GetPictureWindow() const;
    bool IsClosed() const { return m_bClosed.load(); }

    // The first window rectangle for a picture of that size, centred on the
    // parent's window rectangle; false for the system's default placement
    // (no parent rectangle). Without a desktop rectangle the picture is not
    // brought within it.
    static bool ComputeFrameRect(const RECT* pParent, int iWidth, int iHeight, const RECT* pDesktop, RECT* pRect);

protected:
    ~CLiveVideoFrame() override;

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    void OnCreate();
    void OnSize(WPARAM sizeType);
    // The client rectangle (of the host without a frame window); the same
    // in screen coordinates becomes the picture rectangle.
    RECT GetPictureRect();

    // The stream mutex held.
    bool RestartStream();
    bool InitPlayer();
    void StopStream();
    void ReleasePlayer();
    void DestroyWindows();

    ICanClosePlaybackFrame* m_pCollection = nullptr;
    std::atomic<int> m_iKey{0};
    std::atomic<int32_t> m_iDeviceID{0};
    std::atomic<int32_t> m_iChannel{-1};
    std::atomic<bool> m_bClosed{false};

    // Guards the player, the buffers, the library, the descriptor and the
    // picture rectangle.
    CMutualExclusion m_streamMutex;
    const SMediaPlayerLibrary* m_pLibrary = nullptr;
    IMediaStreamPlayer* m_pPlayer = nullptr;  // one reference
    CSafeStreamBuffer* m_pStreamBuffer = nullptr;  // one reference
    std::unique_ptr<CFrameAssemblyBuffer> m_pAssembly;
    bool m_bSinkAttached = false;
    SLiveStreamDescriptor m_descriptor;
    RECT m_pictureRect{};
    uint32_t m_dwLastSerial = 0;
    uint64_t m_qwLastTimestamp = 0;

    // GUI thread; the packet thread reads the handles when a player is made.
    std::unique_ptr<CPlaybackInternalWindow> m_pPane;
    std::atomic<HWND> m_hWnd{nullptr};
    std::atomic<HWND> m_hWndHost{nullptr};
    bool m_bCreated = false;
};
