/*
 * Shows the position of single devices in popup windows, with at most one frame per device in a
 * map guarded by m_cs. A frame starts as an empty window; the first location for its device makes
 * the map viewer, and later ones only move it. A close request is posted to the main window, and
 * the frame goes when CloseFrame is called for its device. Viewer and window are taken down
 * together in ReleaseLocationsViewer, which may run more than once.
 */
#include "console/live/LiveLocationFrames.h"

#include <string>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "core/MutualExclusionLock.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "records/history/DeviceLocation.h"
#include "records/history/IGlobalLocationsViewer.h"

CLiveLocationFrame::CLiveLocationFrame(int32_t iDeviceID, IUserMonitor* pMainFrame)
    : m_iDeviceID(iDeviceID), m_pMainFrame(pMainFrame)
{
}

// After CloseFrame or CloseAll the viewer is already gone and this call finds nothing left to
// release.
CLiveLocationFrame::~CLiveLocationFrame()
{
    ReleaseLocationsViewer();
}

// Half of the size difference goes on each side. With dx = 100 and a view 640 wide, left is 100 +
// 340 / 2 = 270 and right is 100 + 940 / 2 = 570, which is 300 apart. A view smaller than the
// frame gives a negative offset, so the frame sticks out on both sides.
RECT CLiveLocationFrame::FrameRectangle(int32_t dx, int32_t dy, int32_t right, int32_t bottom)
{
    RECT rect;
    rect.left = dx + (right - kSize) / 2;
    rect.right = dx + (right + kSize) / 2;
    rect.top = dy + (bottom - kSize) / 2;
    rect.bottom = dy + (bottom + kSize) / 2;
    return rect;
}

void CLiveLocationFrame::CreateFrameWindow(HWND hWndView)
{
    const HWND hWndMain = m_pMainFrame != nullptr ? m_pMainFrame->GetMainWindow() : nullptr;
    // Restored before measuring, because a minimised window has no useful client area or origin.
    if (hWndMain != nullptr && IsIconic(hWndMain))
        ShowWindow(hWndMain, SW_RESTORE);
    // These defaults stand, and the system places the window, when either window cannot be
    // measured.
    int32_t x = CW_USEDEFAULT;
    int32_t y = CW_USEDEFAULT;
    int32_t width = CW_USEDEFAULT;
    int32_t height = CW_USEDEFAULT;
    RECT mainClient;
    RECT viewClient;
    POINT mainOrigin{0, 0};
    POINT viewOrigin{0, 0};
    if (GetClientRect(hWndMain, &mainClient) && GetClientRect(hWndView, &viewClient) &&
        ClientToScreen(hWndMain, &mainOrigin) && ClientToScreen(hWndView, &viewOrigin)) {
        const RECT rect = FrameRectangle(viewOrigin.x - mainOrigin.x, viewOrigin.y - mainOrigin.y, viewClient.right,
                                         viewClient.bottom);
        x = rect.left;
        y = rect.top;
        width = rect.right - rect.left;
        height = rect.bottom - rect.top;
    }
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CLiveLocationFrame::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier frame: fine
    // The frame passes itself as the creation parameter, and WindowProc stores that pointer in the
    // window. The object must therefore keep its address while the window lives; the collection
    // holds it by unique_ptr.
    CreateWindowEx(WS_EX_APPWINDOW | WS_EX_WINDOWEDGE, kClassName, L"", WS_POPUP | WS_VISIBLE | WS_OVERLAPPEDWINDOW,
                   x, y, width, height, hWndMain, 0, this);
}

LRESULT CLiveLocationFrame::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pFrame = reinterpret_cast<CLiveLocationFrame*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages that arrive before WM_CREATE have no frame yet and get the default handling below.
    if (pFrame == nullptr && uMsg == WM_CREATE) {
        pFrame = static_cast<CLiveLocationFrame*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pFrame));
        pFrame->m_hWnd = hWnd;
        pFrame->UpdateTitle();
        return 0;
    }
    if (pFrame == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_SIZE:
        // No bars: the viewer takes the whole client area.
        pFrame->ResizeViewer();
        break;
    // Returning 0 skips the default handling, which would destroy the window at once. The cast
    // through uint32_t keeps a negative device id from being sign-extended in wParam.
    case WM_CLOSE:
        // The collection removes the frame when the main frame asks it.
        if (pFrame->m_pMainFrame != nullptr)
            PostMessage(pFrame->m_pMainFrame->GetMainWindow(), WM_LIVE_LOCATION_FRAME_CLOSE,
                        static_cast<WPARAM>(static_cast<uint32_t>(pFrame->m_iDeviceID)), 0);
        return 0;
    // The last message of the window: both links are cut, so nothing reaches the frame through the
    // old handle and ReleaseLocationsViewer does not destroy the window twice.
    case WM_NCDESTROY:
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pFrame->m_hWnd = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// The viewer gets its first location before Open, so it opens with a position to show. If it
// cannot be made, the next location tries again.
void CLiveLocationFrame::HandleDeviceLocation(const SDeviceLocation& entry)
{
    if (entry.DeviceID != m_iDeviceID)
        return;
    bool bCreated = false;
    if (m_pViewer == nullptr) {
        bCreated = CreateLocationsViewer();
        UpdateTitle();
        if (m_pViewer == nullptr)
            return;
    }
    m_pViewer->SetLocation(&entry);
    if (bCreated)
        m_pViewer->Open();
}

bool CLiveLocationFrame::CreateLocationsViewer()
{
    if (m_pViewer == nullptr) {
        IGlobalLocationsViewer* pViewer = m_pMainFrame != nullptr ? m_pMainFrame->CreateLocationsViewer(1) : nullptr;
        if (pViewer == nullptr)
            return false;
        pViewer->AddRef();
        m_pViewer = pViewer;
    }
    m_pViewer->SetOptions(2);  // centre on the device
    if (m_iDeviceID != 0) {
        std::wstring name;
        // m_pMainFrame needs no test here: a viewer can only have come from it.
        m_pMainFrame->GetLastDeviceName(m_iDeviceID, name);
        m_pViewer->SetDeviceName(m_iDeviceID, name.c_str());
    }
    ResizeViewer();
    return true;
}

// Does nothing until both the viewer and the window exist, so it can be called from WM_SIZE and
// from the viewer's creation in either order.
void CLiveLocationFrame::ResizeViewer()
{
    RECT client;
    if (m_pViewer != nullptr && m_hWnd != nullptr && GetClientRect(m_hWnd, &client))
        m_pViewer->SetWindow(m_hWnd, client.left, client.top, client.right, client.bottom);
}

void CLiveLocationFrame::UpdateTitle()
{
    if (m_hWnd == nullptr)
        return;
    // The English text stands when there is no main frame or it has no language texts. A device
    // named "Van 3" without a viewer then reads "Van 3: Unknown Location".
    std::wstring text = m_pViewer != nullptr ? L"Location" : L"Unknown Location";
    if (m_pMainFrame != nullptr) {
        if (CLanguageTexts* pTexts = m_pMainFrame->GetLanguageTexts())
            pTexts->Translate(m_pViewer != nullptr ? L"LOCATION" : L"UNKNOWN_LOCATION", text);
    }
    std::wstring name;
    if (m_pMainFrame != nullptr)
        m_pMainFrame->GetLastDeviceName(m_iDeviceID, name);
    SetWindowText(m_hWnd, (name + L": " + text).c_str());
}

void CLiveLocationFrame::ReleaseLocationsViewer()
{
    if (IGlobalLocationsViewer* pViewer = m_pViewer) {
        // The member is cleared first, so a message handled during the teardown finds no viewer.
        // The main frame is told before the last step, while this frame's reference still keeps
        // the viewer alive, and the window it was placed in goes after it.
        m_pViewer = nullptr;
        pViewer->Close();
        if (m_pMainFrame != nullptr)
            m_pMainFrame->ReleaseLocationsViewer(pViewer);
        pViewer->Release();
    }
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

CLiveLocationFramesCollection::~CLiveLocationFramesCollection()
{
    CloseAll();
}

void CLiveLocationFramesCollection::ShowFrame(int32_t iDeviceID, HWND hWndView)
{
    CMutualExclusionLock lock(m_cs, kInfiniteWait);
    auto it = m_frames.find(iDeviceID);
    if (it == m_frames.end()) {
        // The frame is in the map before its window is created, so the map owns it from the start.
        it = m_frames.emplace(iDeviceID, std::make_unique<CLiveLocationFrame>(iDeviceID, m_pMainFrame)).first;
        it->second->CreateFrameWindow(hWndView);
        return;
    }
    if (const HWND hWnd = it->second->GetWindow()) {
        ShowWindow(hWnd, SW_SHOW);
        SetForegroundWindow(hWnd);
    }
}

void CLiveLocationFramesCollection::HandleDeviceLocation(const SDeviceLocation& entry)
{
    CMutualExclusionLock lock(m_cs, kInfiniteWait);
    const auto it = m_frames.find(entry.DeviceID);
    if (it != m_frames.end())
        it->second->HandleDeviceLocation(entry);
}

void CLiveLocationFramesCollection::CloseFrame(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_cs, kInfiniteWait);
    const auto it = m_frames.find(iDeviceID);
    if (it == m_frames.end())
        return;
    // Taken out of the map before the teardown, so a lookup made meanwhile no longer finds it.
    // pFrame is declared after the lock and is therefore destroyed while the lock is still held.
    std::unique_ptr<CLiveLocationFrame> pFrame = std::move(it->second);
    m_frames.erase(it);
    pFrame->ReleaseLocationsViewer();
}

void CLiveLocationFramesCollection::CloseAll()
{
    CMutualExclusionLock lock(m_cs, kInfiniteWait);
    for (auto& [iDeviceID, pFrame] : m_frames)
        pFrame->ReleaseLocationsViewer();
    m_frames.clear();
}

// The lock ends with the return and the collection keeps ownership: the pointer is good only until
// CloseFrame or CloseAll removes the frame.
CLiveLocationFrame* CLiveLocationFramesCollection::FindFrame(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_cs, kInfiniteWait);
    const auto it = m_frames.find(iDeviceID);
    return it != m_frames.end() ? it->second.get() : nullptr;
}
