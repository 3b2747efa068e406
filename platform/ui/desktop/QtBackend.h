#pragma once
// The desktop backend's own parts (Qt inside): the backend and the widget
// that shows one layer window.
#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtGui/QRegion>
#include <QtWidgets/QWidget>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/UiBackend.h"

class QLabel;
class QStatusBar;

// The system's virtual key of a Qt key (0 for none).
UINT QtVirtualKey(int qtKey);
// The MK_ flags of Qt's buttons and modifiers.
WPARAM QtMouseKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);
// The button's WM_xBUTTONDOWN (step 0), UP (1) or DBLCLK (2); 0 for others.
UINT QtButtonMessage(Qt::MouseButton button, int iStep);

class CLayerWidget : public QWidget {
public:
    CLayerWidget(HWND hWnd, QWidget* pParent);
    HWND Handle() const { return m_hWnd; }
    // The layer's record went: the widget only waits for its deletion.
    void Detach() { m_hWnd = nullptr; }
    // New pixels in the surface: shown without a WM_PAINT.
    void Present(const QRect& rect);

protected:
    void paintEvent(QPaintEvent* pEvent) override;
    void mousePressEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* pEvent) override;
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void wheelEvent(QWheelEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void keyReleaseEvent(QKeyEvent* pEvent) override;
    void closeEvent(QCloseEvent* pEvent) override;
    void moveEvent(QMoveEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;
    void focusInEvent(QFocusEvent* pEvent) override;
    // Tab and Shift+Tab belong to the layer's dialog keyboard.
    bool event(QEvent* pEvent) override;

private:
    void ReportGeometry();
    void PostPointer(QMouseEvent* pEvent, int iStep);

    QRegion m_presented;  // updates asked for by Present, not by an expose

    HWND m_hWnd;
};

class CQtBackend final : public IUiBackend {
public:
    explicit CQtBackend(const SUiDesktopStart& start);
    ~CQtBackend() override;

    bool Started() const { return m_pApplication != nullptr; }

    bool IsPersonPresent() const override { return m_bPersonPresent; }
    void Wait(CThreadMessageQueue& queue, int iSignalFd, int iTimeoutMs) override;
    void WindowCreated(HWND hWnd) override;
    void WindowDestroyed(HWND hWnd) override;
    void WindowShown(HWND hWnd) override;
    void WindowMoved(HWND hWnd) override;
    void WindowRaised(HWND hWnd, bool bActivate) override;
    void WindowTextChanged(HWND hWnd) override;
    void WindowIconChanged(HWND hWnd) override;
    void FocusChanged(HWND hWnd) override;
    void CaptureChanged(HWND hWnd) override;
    void SurfaceChanged(HWND hWnd, const RECT& rect) override;
    void ControlChanged(HWND hWnd) override;
    void CursorChanged(EUiCursor cursor) override;
    RECT WorkArea() const override;
    int AskMessageBox(HWND hWndOwner, const std::wstring& text, const std::wstring& caption, UINT uType) override;
    bool InjectTestInput(const SUiTestInput& input) override;
    bool Grab(HWND hWnd, const std::string& path) override;
    void MenuBarChanged(HWND hWnd) override;  // QtMenus.cpp
    // The tab control's QTabBar (QtFrameControls.cpp); null for other classes.
    QWidget* CreateFrameControlView(HWND hWnd, const std::wstring& className, QWidget* pParent);
    void UpdateFrameControlView(HWND hWnd);
    int64_t TrackMenu(HMENU__* hMenu, POINT screen, HWND hWndOwner) override;
    bool AskSystemDialog(SSystemDialogRequest& request) override;  // QtSystemDialogs.cpp

    QWidget* WidgetOf(HWND hWnd) const;

    // Counted. Meanwhile Qt's loops leave the layer's messages and the
    // signal descriptor alone: a caller that waits inside Qt for Qt's own
    // events (a browser's script call) runs no timer or post of the layer.
    void HoldLayerMessages();
    void ReleaseLayerMessages();

    // Dialog controls' own widgets (QtControls.cpp, QtControlInput.cpp);
    // null for a control that the program draws (a layer widget shows it).
    bool ActOnControl(const SUiControlAction& action) override;
    QWidget* CreateControlView(HWND hWnd, const std::wstring& className, DWORD style, QWidget* pParent);
    bool IsControlView(HWND hWnd) const { return m_controlViews.count(hWnd) != 0; }
    void UpdateControlView(HWND hWnd);
    // List and tree views (QtItemViews.cpp); null for another class.
    QWidget* CreateItemView(HWND hWnd, const std::wstring& className, DWORD style, QWidget* pParent);
    void ItemsChanged(HWND hWnd, const SItemsChange& change) override;
    void DragImageChanged() override;
    // The widget's place for the layer's rectangle (a combo box's rectangle
    // holds its drop-down list).
    QRect ViewGeometry(HWND hWnd, const QRect& rect) const;
    // A window's own scroll bars (WS_HSCROLL, WS_VSCROLL) along its edges.
    void UpdateWindowBars(HWND hWnd);

private:
    void WatchDescriptors(CThreadMessageQueue& queue, int iSignalFd);
    // Inside a loop that Qt runs (a dialog's exec, a menu, a drag): a few
    // of the layer's messages at a time.
    void DrainInsideQtLoop();
    void ShowStatusBar(HWND hWnd);
    // Qt's exit keeps every later loop of Qt from running until its own
    // exec ends; once the loops are unwound, one short exec clears that.
    void ClearQtQuit();

    std::string m_program;
    std::string m_platformOption;
    std::string m_platforms;
    std::vector<char*> m_arguments;
    int m_argc = 0;
    std::unique_ptr<QApplication> m_pApplication;
    bool m_bPersonPresent = false;
    std::unordered_map<HWND, QWidget*> m_widgets;
    std::unordered_map<HWND, std::vector<QLabel*>> m_statusPanes;
    std::unordered_map<HWND, QWidget*> m_controlViews;
    std::unordered_map<HWND, std::vector<QWidget*>> m_windowBars;
    HWND m_hWndGrabbing = nullptr;
    bool m_bWaitCursor = false;

    std::unique_ptr<QSocketNotifier> m_pQueueNotifier;
    std::unique_ptr<QSocketNotifier> m_pSignalNotifier;
    int m_iWatchedQueueFd = -1;
    int m_iWatchedSignalFd = -1;
    CThreadMessageQueue* m_pWaitQueue = nullptr;
    QTimer m_timer;
    // Loop levels of the waits in progress (a wait nests in a dialog's exec
    // that a procedure ran inside an outer wait).
    std::vector<int> m_waitLevels;
    bool m_bQtQuitSet = false;
    bool m_bClearingQtQuit = false;
    int m_iLayerHolds = 0;
};
