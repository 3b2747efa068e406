/*
 * Shows the layer's windows as Qt widgets and joins the layer's message queue to Qt's event loop.
 * The layer reports each change of a window by its handle; the backend finds the widget in
 * m_widgets, reads the window's record and brings the widget into line with it. Wait lets Qt run
 * until something happens and leaves the layer's messages to its caller, while DrainInsideQtLoop
 * dispatches them when a loop of Qt's own, such as a dialog's, is running inside. The socket
 * notifiers and one shared timer wake both paths, and m_waitLevels tells them apart.
 */
#include "platform/ui/desktop/QtBackend.h"

#include <cstdio>

#include <QtCore/QThread>
#include <QtGui/QCursor>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStatusBar>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/Responder.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"
#include "platform/ui/desktop/DesktopBackend.h"

namespace {

// A Qt-owned loop takes this many layer messages per turn, so that Qt's
// own events (and a nested quit) are still seen.
constexpr int kMessagesPerTurn = 16;

std::unique_ptr<IUiBackend> CreateQtBackend(const SUiDesktopStart& start)
{
    auto pBackend = std::make_unique<CQtBackend>(start);
    if (!pBackend->Started())
        return nullptr;
    return pBackend;
}

// A RECT's right and bottom lie just outside it, so their differences are the size: {200, 0, 640,
// 360} becomes 440 by 360 at (200, 0).
QRect ToQRect(const RECT& rect)
{
    return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

QString ToQString(const std::wstring& text)
{
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

} // namespace

void RegisterDesktopBackend()
{
    UiRegisterDesktopBackend(&CreateQtBackend);
}

// Without an application object there is nothing to deliver, and the call does nothing.
void DesktopRunPendingEvents()
{
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

// The strings are filled before their data pointers are taken, since a later assignment could move
// the characters. A request for "offscreen" gives three arguments: the program, "-platform" and
// "offscreen".
CQtBackend::CQtBackend(const SUiDesktopStart& start)
{
    // Qt keeps the arguments for the application's life; they live here.
    m_program = "opsdesk";
    m_arguments.push_back(m_program.data());
    if (!start.platformRequest.empty()) {
        m_platformOption = "-platform";
        m_platforms = start.platformRequest;
        m_arguments.push_back(m_platformOption.data());
        m_arguments.push_back(m_platforms.data());
    }
    // Counted before the closing null is added, as argc leaves that out. QApplication takes m_argc
    // by reference, so it has to be a member as well.
    m_argc = static_cast<int>(m_arguments.size());
    m_arguments.push_back(nullptr);
    m_pApplication = std::make_unique<QApplication>(m_argc, m_arguments.data());
    // The layer decides when the program ends, not its last window.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString platform = QGuiApplication::platformName();
    // Judged by the platform that Qt really opened, not by the one asked for.
    m_bPersonPresent = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    if (!start.platformRequest.empty() && platform == QLatin1String("offscreen")) {
        const char* szLine = "The display could not be opened: the windows are drawn off screen";
        const std::string line(szLine);
        UiLog(kUiAnswerLogLevel, std::wstring(line.begin(), line.end()));
        fprintf(stderr, "%s\n", szLine);
    }
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { DrainInsideQtLoop(); });
}

CQtBackend::~CQtBackend()
{
    m_pQueueNotifier.reset();
    m_pSignalNotifier.reset();
    // Windows that outlive the backend keep their layer state only.
    std::vector<QWidget*> topLevels;
    for (const auto& entry : m_widgets)
        if (entry.second->isWindow())
            topLevels.push_back(entry.second);
    m_widgets.clear();
    for (QWidget* pWidget : topLevels)
        delete pWidget;
    // Widgets that WindowDestroyed left to deleteLater go now, because no widget may outlive the
    // QApplication.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_timer.stop();
    m_pApplication.reset();
}

// Called on every wait, so the notifiers are rebuilt only when something changed. The queue's
// address is compared as well as its descriptor, because a new queue may be given a closed one's
// number. A notifier made during a hold starts disabled, and a negative signal descriptor means
// none is watched.
void CQtBackend::WatchDescriptors(CThreadMessageQueue& queue, int iSignalFd)
{
    if (queue.WakeDescriptor() != m_iWatchedQueueFd || &queue != m_pWaitQueue) {
        m_pQueueNotifier = std::make_unique<QSocketNotifier>(queue.WakeDescriptor(), QSocketNotifier::Read);
        QObject::connect(m_pQueueNotifier.get(), &QSocketNotifier::activated, [this] { DrainInsideQtLoop(); });
        m_pQueueNotifier->setEnabled(m_iLayerHolds == 0);
        m_iWatchedQueueFd = queue.WakeDescriptor();
    }
    m_pWaitQueue = &queue;
    if (iSignalFd != m_iWatchedSignalFd) {
        m_pSignalNotifier.reset();
        if (iSignalFd >= 0) {
            m_pSignalNotifier = std::make_unique<QSocketNotifier>(iSignalFd, QSocketNotifier::Read);
            QObject::connect(m_pSignalNotifier.get(), &QSocketNotifier::activated, [this] { DrainInsideQtLoop(); });
            m_pSignalNotifier->setEnabled(m_iLayerHolds == 0);
        }
        m_iWatchedSignalFd = iSignalFd;
    }
}

// The zero timer is set before exec, so the loop ends on its first turn. The flag keeps
// DrainInsideQtLoop from dispatching layer messages in this short loop, which would otherwise look
// like a dialog's.
void CQtBackend::ClearQtQuit()
{
    m_bQtQuitSet = false;
    m_bClearingQtQuit = true;
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    m_bClearingQtQuit = false;
}

void CQtBackend::Wait(CThreadMessageQueue& queue, int iSignalFd, int iTimeoutMs)
{
    // Only the outermost wait may clear the quit; with another wait in progress, Qt loops around
    // this one may still have to end.
    if (m_bQtQuitSet && m_waitLevels.empty())
        ClearQtQuit();
    WatchDescriptors(queue, iSignalFd);
    // The timer only makes Qt return in time. A negative timeout stops it, and the wait then lasts
    // until some other event.
    if (iTimeoutMs >= 0)
        m_timer.start(iTimeoutMs);
    else
        m_timer.stop();
    // processEvents does not raise the loop level, but an exec does. This level therefore lets
    // DrainInsideQtLoop tell the wait itself from a loop started within it.
    m_waitLevels.push_back(QThread::currentThread()->loopLevel());
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    m_waitLevels.pop_back();
    if (m_waitLevels.empty()) {
        // Widgets of windows destroyed inside their own events go here,
        // where none of their events is running.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Only the first hold switches the notifiers off. m_timer keeps running, but DrainInsideQtLoop
// returns at once while the count is above zero.
void CQtBackend::HoldLayerMessages()
{
    if (m_iLayerHolds++ > 0)
        return;
    // The descriptors stay readable: unwatched, so that Qt does not spin.
    for (QSocketNotifier* pNotifier : {m_pQueueNotifier.get(), m_pSignalNotifier.get()})
        if (pNotifier != nullptr)
            pNotifier->setEnabled(false);
}

// With two holds the first release changes only the count and the second switches the notifiers
// on. A release without a hold is ignored.
void CQtBackend::ReleaseLayerMessages()
{
    if (m_iLayerHolds == 0 || --m_iLayerHolds > 0)
        return;
    for (QSocketNotifier* pNotifier : {m_pQueueNotifier.get(), m_pSignalNotifier.get()})
        if (pNotifier != nullptr)
            pNotifier->setEnabled(true);
    // A timer that fell due meanwhile is looked at again.
    m_timer.start(0);
}

void CQtBackend::DrainInsideQtLoop()
{
    if (m_iLayerHolds > 0)
        return;
    // A wait outside any loop records 0. A dialog's exec inside it runs at level 1, so messages
    // are taken here; a wait nested in that dialog records 1, and they are left to that wait
    // again.
    const int iWaitLevel = m_waitLevels.empty() ? 0 : m_waitLevels.back();
    if (m_bClearingQtQuit || QThread::currentThread()->loopLevel() <= iWaitLevel)
        return;  // the wait itself takes the messages once Qt returns
    // The shared pointer keeps the queue alive while the dispatched procedures run.
    const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(false);
    if (!pQueue)
        return;
    // Drained before the messages are taken, so that a post arriving meanwhile can wake the loop
    // again.
    pQueue->DrainWake();
    MSG msg;
    for (int i = 0; i < kMessagesPerTurn; ++i) {
        if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            break;
        // The peek has removed the quit, so it is requested anew for the layer's loops. The cast
        // through intptr_t keeps a negative exit code negative.
        if (msg.message == WM_QUIT) {
            const int iCode = static_cast<int>(static_cast<intptr_t>(msg.wParam));
            // Every loop ends: the layer's loops see the quit first, Qt's end now.
            pQueue->RequestQuit(iCode, true);
            QCoreApplication::exit(iCode);
            m_bQtQuitSet = true;
            return;
        }
        DispatchMessage(&msg);
    }
    // More waiting, or a timer due later: come back then.
    int64_t next = pQueue->MillisecondsToNextTimer(UiNowMilliseconds());
    // With twenty messages waiting, sixteen run in this turn and the peek finds the rest, so the
    // timer comes back after 1 ms. A timer due in 500 ms gives 501, one due in 90000 gives 60000
    // and is then looked at again. A negative value leaves the timer unset.
    if (PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE))
        next = 0;
    if (next >= 0)
        m_timer.start(static_cast<int>(std::min<int64_t>(next + 1, 60000)));
}

QWidget* CQtBackend::WidgetOf(HWND hWnd) const
{
    const auto it = m_widgets.find(hWnd);
    return it != m_widgets.end() ? it->second : nullptr;
}

// A child whose parent has no widget gets none either; later calls for it find null in WidgetOf
// and do nothing.
void CQtBackend::WindowCreated(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    // A Qt loop may run before the first wait: the queue is watched from here.
    if (pRecord->pQueue)
        WatchDescriptors(*pRecord->pQueue, m_iWatchedSignalFd);
    QWidget* pWidget = nullptr;
    if ((pRecord->style & WS_CHILD) != 0) {
        QWidget* pParent = WidgetOf(pRecord->hWndParent);
        if (pParent == nullptr)
            return;
        if (pRecord->className == STATUSCLASSNAMEW) {
            auto* pBar = new QStatusBar(pParent);
            pBar->setSizeGripEnabled(false);
            // Its own background, whatever the parent's surface holds.
            pBar->setAutoFillBackground(true);
            pWidget = pBar;
        } else if (QWidget* pView = CreateControlView(hWnd, pRecord->className, pRecord->style, pParent)) {
            pWidget = pView;
        } else if (QWidget* pFrameView = CreateFrameControlView(hWnd, pRecord->className, pParent)) {
            pWidget = pFrameView;
        } else {
            pWidget = new CLayerWidget(hWnd, pParent);
        }
    } else {
        // An owned window is a transient of its owner.
        QWidget* pOwner = WidgetOf(pRecord->hWndOwner);
        pWidget = new CLayerWidget(hWnd, pOwner);
        Qt::WindowFlags flags = Qt::Window;
        // WS_CAPTION is made of two bits, so the whole mask is compared: a popup with WS_BORDER
        // alone is still frameless.
        if ((pRecord->style & WS_POPUP) != 0 && (pRecord->style & WS_CAPTION) != WS_CAPTION)
            flags |= Qt::FramelessWindowHint;
        pWidget->setWindowFlags(flags);
        pWidget->setWindowTitle(ToQString(pRecord->text));
    }
    // Entered before the calls below, as ShowStatusBar finds its bar through this map.
    m_widgets[hWnd] = pWidget;
    pWidget->setGeometry(ViewGeometry(hWnd, ToQRect(pRecord->rect)));
    if (pRecord->className == STATUSCLASSNAMEW)
        ShowStatusBar(hWnd);
}

// The handle leaves the maps before the widget is hidden, so events set off by hiding find no
// widget for it. A second call for the same handle ends at the lookup.
void CQtBackend::WindowDestroyed(HWND hWnd)
{
    const auto it = m_widgets.find(hWnd);
    if (it == m_widgets.end())
        return;
    QWidget* pWidget = it->second;
    m_widgets.erase(it);
    m_statusPanes.erase(hWnd);
    m_controlViews.erase(hWnd);
    m_windowBars.erase(hWnd);
    if (m_hWndGrabbing == hWnd) {
        pWidget->releaseMouse();
        m_hWndGrabbing = nullptr;
    }
    if (auto* pLayerWidget = dynamic_cast<CLayerWidget*>(pWidget))
        pLayerWidget->Detach();
    pWidget->hide();
    // The handle is dead at once; the widget goes once no event of its own runs.
    pWidget->deleteLater();
}

// The record's style bits decide. A child is only shown or hidden; a top-level window with both
// WS_MINIMIZE and WS_MAXIMIZE is shown minimized, and one with neither is restored if Qt still has
// it in such a state.
void CQtBackend::WindowShown(HWND hWnd)
{
    QWidget* pWidget = WidgetOf(hWnd);
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pWidget == nullptr || pRecord == nullptr)
        return;
    const bool bVisible = (pRecord->style & WS_VISIBLE) != 0;
    if (IsControlView(hWnd))
        UpdateControlView(hWnd);
    if (!bVisible) {
        pWidget->hide();
        return;
    }
    if (!pWidget->isWindow()) {
        pWidget->show();
        return;
    }
    if ((pRecord->style & WS_MINIMIZE) != 0)
        pWidget->showMinimized();
    else if ((pRecord->style & WS_MAXIMIZE) != 0)
        pWidget->showMaximized();
    else if (pWidget->isMinimized() || pWidget->isMaximized())
        pWidget->showNormal();
    else
        pWidget->show();
}

void CQtBackend::WindowMoved(HWND hWnd)
{
    QWidget* pWidget = WidgetOf(hWnd);
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    // A widget already in place is left alone, so a move that Qt itself made is not sent back to
    // it.
    if (pWidget != nullptr && pRecord != nullptr && pWidget->geometry() != ViewGeometry(hWnd, ToQRect(pRecord->rect)))
        pWidget->setGeometry(ViewGeometry(hWnd, ToQRect(pRecord->rect)));
    if (m_windowBars.count(hWnd) != 0)
        UpdateWindowBars(hWnd);
}

void CQtBackend::WindowRaised(HWND hWnd, bool bActivate)
{
    QWidget* pWidget = WidgetOf(hWnd);
    if (pWidget == nullptr)
        return;
    pWidget->raise();
    if (bActivate && pWidget->isWindow() && pWidget->isVisible())
        pWidget->activateWindow();
}

void CQtBackend::WindowTextChanged(HWND hWnd)
{
    QWidget* pWidget = WidgetOf(hWnd);
    if (pWidget == nullptr)
        return;
    // ShowStatusBar makes the panes entry, so its presence marks a status bar. Control views
    // refresh themselves, and of the rest only top-level windows have a title to set.
    if (m_statusPanes.count(hWnd) != 0) {
        ShowStatusBar(hWnd);
        return;
    }
    if (IsControlView(hWnd)) {
        UpdateControlView(hWnd);
        return;
    }
    if (pWidget->isWindow())
        pWidget->setWindowTitle(ToQString(GetWindowText(hWnd)));
}

void CQtBackend::WindowIconChanged(HWND hWnd)
{
    QWidget* pWidget = WidgetOf(hWnd);
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pWidget == nullptr || pRecord == nullptr || !pWidget->isWindow())
        return;
    QIcon icon;
    // Both sizes go into one QIcon, from which Qt picks. An icon without pixels is skipped, and
    // with neither the window's icon is cleared.
    for (const HICON hIcon : {pRecord->hIconSmall, pRecord->hIconBig}) {
        int32_t width = 0;
        int32_t height = 0;
        std::vector<uint32_t> pixels;
        if (!GetIconPixels(hIcon, &width, &height, &pixels))
            continue;
        // The QImage only refers to the pixel vector, which ends with this turn of the loop, hence
        // the copy below. A row is width * 4 bytes, 128 for a 32 pixel icon.
        const QImage image(reinterpret_cast<const uchar*>(pixels.data()), width, height, width * 4,
                           QImage::Format_ARGB32_Premultiplied);
        icon.addPixmap(QPixmap::fromImage(image.copy()));
    }
    pWidget->setWindowIcon(icon);
}

void CQtBackend::FocusChanged(HWND hWnd)
{
    if (QWidget* pWidget = WidgetOf(hWnd))
        pWidget->setFocus(Qt::OtherFocusReason);
}

// The old grab is given up first, so a null handle simply ends the capture. The new handle is
// noted only when its widget, being visible, has really grabbed the mouse.
void CQtBackend::CaptureChanged(HWND hWnd)
{
    if (QWidget* pOld = WidgetOf(m_hWndGrabbing))
        pOld->releaseMouse();
    m_hWndGrabbing = nullptr;
    QWidget* pWidget = WidgetOf(hWnd);
    if (pWidget != nullptr && pWidget->isVisible()) {
        pWidget->grabMouse();
        m_hWndGrabbing = hWnd;
    }
}

void CQtBackend::SurfaceChanged(HWND hWnd, const RECT& rect)
{
    // The cast gives null for Qt's own control widgets, which paint themselves, and for a handle
    // without a widget.
    if (auto* pWidget = dynamic_cast<CLayerWidget*>(WidgetOf(hWnd)))
        pWidget->Present(ToQRect(rect));
}

void CQtBackend::ControlChanged(HWND hWnd)
{
    if (m_statusPanes.count(hWnd) != 0)
        ShowStatusBar(hWnd);
    if (IsControlView(hWnd))
        UpdateControlView(hWnd);
    else if (m_statusPanes.count(hWnd) == 0)
        UpdateWindowBars(hWnd);
    UpdateFrameControlView(hWnd);
}

void CQtBackend::ShowStatusBar(HWND hWnd)
{
    auto* pBar = dynamic_cast<QStatusBar*>(WidgetOf(hWnd));
    if (pBar == nullptr)
        return;
    std::vector<QLabel*>& panes = m_statusPanes[hWnd];
    const bool bSimple = IsStatusBarSimple(hWnd);
    // Parts are given by their right edges. {100, 250, -1} makes panes 100 and 150 wide and a last
    // one that stretches; simple mode is a single stretching pane.
    const std::vector<int32_t> edges = bSimple ? std::vector<int32_t>{-1} : GetStatusBarParts(hWnd);
    if (panes.size() != edges.size()) {
        for (QLabel* pLabel : panes) {
            pBar->removeWidget(pLabel);
            delete pLabel;
        }
        panes.clear();
        int32_t left = 0;
        for (const int32_t edge : edges) {
            auto* pLabel = new QLabel(pBar);
            // A pane to -1 takes what is left.
            if (edge >= 0) {
                // An edge left of the one before it would give a negative width, so it becomes 0.
                pLabel->setFixedWidth(std::max(edge - left, 0));
                left = edge;
            }
            pBar->addWidget(pLabel, edge < 0 ? 1 : 0);
            panes.push_back(pLabel);
        }
    }
    for (size_t i = 0; i < panes.size(); ++i) {
        const int iPane = bSimple ? static_cast<int>(SB_SIMPLEID) : static_cast<int>(i);
        panes[i]->setText(ToQString(GetStatusBarText(hWnd, iPane)));
    }
}

// Qt stacks override cursors, so each set needs exactly one restore. The early return keeps them
// paired when the same state is reported twice.
void CQtBackend::CursorChanged(EUiCursor cursor)
{
    const bool bWait = cursor == EUiCursor::Wait;
    if (bWait == m_bWaitCursor)
        return;
    m_bWaitCursor = bWait;
    if (bWait)
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else
        QApplication::restoreOverrideCursor();
}

RECT CQtBackend::WorkArea() const
{
    const QScreen* pScreen = QGuiApplication::primaryScreen();
    if (pScreen == nullptr)
        return RECT{0, 0, 1920, 1080};
    const QRect area = pScreen->availableGeometry();
    // QRect's own right() is one less than left plus width, so the outer edges are worked out from
    // the size: a 1920 wide area at 0 ends at 1920, not 1919.
    return RECT{area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
}
