/*
 * Links a layer window to its Qt widget in both directions. Input events become the system's
 * messages and key codes and are posted to the layer, while moves, activation and state changes
 * are reported as the user's doing. The other way, Present marks what the program has drawn and
 * paintEvent copies the window's surface to the screen. The two share m_presented, which separates
 * drawn areas from newly exposed ones. m_hWnd ties the widget to its window, and each handler
 * checks it for null before calling the layer.
 */
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>

#include <cmath>

#include "platform/ui/Input.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowSurface.h"
#include "platform/ui/WindowTable.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

struct SKeyEntry {
    int qtKey;
    UINT uVirtualKey;
};

// The one table from Qt's keys to the system's; letters, digits and F keys
// follow from their ranges.
const SKeyEntry kKeys[] = {
    {Qt::Key_Backspace, VK_BACK},   {Qt::Key_Tab, VK_TAB},         {Qt::Key_Backtab, VK_TAB},
    {Qt::Key_Return, VK_RETURN},    {Qt::Key_Enter, VK_RETURN},    {Qt::Key_Shift, VK_SHIFT},
    {Qt::Key_Control, VK_CONTROL},  {Qt::Key_Alt, VK_MENU},        {Qt::Key_Pause, VK_PAUSE},
    {Qt::Key_CapsLock, VK_CAPITAL}, {Qt::Key_Escape, VK_ESCAPE},   {Qt::Key_Space, VK_SPACE},
    {Qt::Key_PageUp, VK_PRIOR},     {Qt::Key_PageDown, VK_NEXT},   {Qt::Key_End, VK_END},
    {Qt::Key_Home, VK_HOME},        {Qt::Key_Left, VK_LEFT},       {Qt::Key_Up, VK_UP},
    {Qt::Key_Right, VK_RIGHT},      {Qt::Key_Down, VK_DOWN},       {Qt::Key_Insert, VK_INSERT},
    {Qt::Key_Delete, VK_DELETE},    {Qt::Key_Menu, VK_APPS},
};

// Several Qt keys can share one result, as Return and Enter both give VK_RETURN. A key without an
// entry gives 0.
UINT VirtualKeyOf(int qtKey)
{
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return static_cast<UINT>('A' + (qtKey - Qt::Key_A));
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return static_cast<UINT>('0' + (qtKey - Qt::Key_0));
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return VK_F1 + static_cast<UINT>(qtKey - Qt::Key_F1);
    for (const SKeyEntry& entry : kKeys)
        if (entry.qtKey == qtKey)
            return entry.uVirtualKey;
    return 0;
}

} // namespace

UINT QtVirtualKey(int qtKey)
{
    return VirtualKeyOf(qtKey);
}

// Left button with Shift gives MK_LBUTTON | MK_SHIFT, which is 5. Alt has no bit here; the key
// handlers pass it separately.
WPARAM QtMouseKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers)
{
    WPARAM keys = 0;
    if (buttons & Qt::LeftButton)
        keys |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        keys |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        keys |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier)
        keys |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        keys |= MK_CONTROL;
    return keys;
}

// Each button's down, up and double-click messages are consecutive, so iStep 0, 1 or 2 is simply
// added: left with 1 gives WM_LBUTTONUP. Other buttons give 0, which PostPointer takes as nothing
// to send.
UINT QtButtonMessage(Qt::MouseButton button, int iStep)
{
    switch (button) {
    case Qt::LeftButton:
        return WM_LBUTTONDOWN + static_cast<UINT>(iStep);
    case Qt::RightButton:
        return WM_RBUTTONDOWN + static_cast<UINT>(iStep);
    case Qt::MiddleButton:
        return WM_MBUTTONDOWN + static_cast<UINT>(iStep);
    default:
        return 0;
    }
}

POINT ToPoint(const QPointF& point)
{
    // Floor, not a cast, since a cast rounds toward zero: -0.5 must become -1, or a point just
    // outside the left edge would count as inside.
    return POINT{static_cast<int32_t>(std::floor(point.x())), static_cast<int32_t>(std::floor(point.y()))};
}

CLayerWidget::CLayerWidget(HWND hWnd, QWidget* pParent) : QWidget(pParent), m_hWnd(hWnd)
{
    // Without tracking Qt sends moves only while a button is down, and plain hovering would never
    // reach the layer.
    setMouseTracking(true);
    // Context menus come from the messages, as the procedures expect them.
    setContextMenuPolicy(Qt::PreventContextMenu);
    setFocusPolicy(Qt::NoFocus);
}

void CLayerWidget::Present(const QRect& rect)
{
    // Gathered until the next paint, since update only schedules one and may merge several calls.
    m_presented += rect;
    update(rect);
}

void CLayerWidget::paintEvent(QPaintEvent* pEvent)
{
    if (m_hWnd == nullptr)
        return;
    // What the program did not draw itself yet is the procedure's to paint.
    const QRegion exposed = pEvent->region() - m_presented;
    // The marks hold for one paint only; left in place, they would hide a later exposure of the
    // same area.
    m_presented = QRegion();
    if (!exposed.isEmpty()) {
        // One rectangle around everything exposed; it can take in some presented pixels as well.
        const QRect bounds = exposed.boundingRect();
        const RECT rect{bounds.left(), bounds.top(), bounds.left() + bounds.width(), bounds.top() + bounds.height()};
        InvalidateRect(m_hWnd, &rect, true);
    }
    SWindowLink link;
    if (!window_table::Link(m_hWnd, &link) || !link.pSurface)
        return;
    QPainter painter(this);
    // The lock must span the drawing, because the QImage below refers to the surface's memory and
    // does not copy it.
    link.pSurface->LockPixels();
    const SSurfacePixels pixels = link.pSurface->Pixels();
    if (pixels.pPixels != nullptr) {
        // The surface itself, for as long as its lock is held.
        const QImage image(reinterpret_cast<const uchar*>(pixels.pPixels), pixels.width, pixels.height, pixels.stride,
                           QImage::Format_ARGB32_Premultiplied);
        // The surface can be smaller than the widget, so the painted area is cut to what the image
        // has.
        const QRect area = pEvent->rect() & image.rect();
        // Over the window's background: what nobody drew stays erased.
        painter.drawImage(area, image, area);
    }
    link.pSurface->UnlockPixels();
}

void CLayerWidget::PostPointer(QMouseEvent* pEvent, int iStep)
{
    if (m_hWnd == nullptr)
        return;
    const POINT point = ToPoint(pEvent->position());
    // On a release Qt has already taken the released button out of buttons(), so the keys show
    // only what is still held.
    const WPARAM keys = QtMouseKeys(pEvent->buttons(), pEvent->modifiers());
    // A negative step means a move, which has no button of its own.
    const UINT uMsg = iStep < 0 ? WM_MOUSEMOVE : QtButtonMessage(pEvent->button(), iStep);
    if (uMsg != 0)
        UiPostMouseInput(m_hWnd, uMsg, keys, point);
}

void CLayerWidget::mousePressEvent(QMouseEvent* pEvent)
{
    PostPointer(pEvent, 0);
}

void CLayerWidget::mouseReleaseEvent(QMouseEvent* pEvent)
{
    PostPointer(pEvent, 1);
}

void CLayerWidget::mouseDoubleClickEvent(QMouseEvent* pEvent)
{
    PostPointer(pEvent, 2);
}

void CLayerWidget::mouseMoveEvent(QMouseEvent* pEvent)
{
    PostPointer(pEvent, -1);
}

void CLayerWidget::wheelEvent(QWheelEvent* pEvent)
{
    // Unlike the other mouse messages, the wheel carries a screen position, so the global one is
    // used. Only the vertical angle is passed on.
    if (m_hWnd != nullptr)
        UiPostWheelInput(m_hWnd, QtMouseKeys(pEvent->buttons(), pEvent->modifiers()), pEvent->angleDelta().y(),
                         ToPoint(pEvent->globalPosition()));
}

void CLayerWidget::keyPressEvent(QKeyEvent* pEvent)
{
    if (m_hWnd == nullptr)
        return;
    const bool bAlt = (pEvent->modifiers() & Qt::AltModifier) != 0;
    const QString text = pEvent->text();
    // Only text of exactly one UTF-16 unit counts as a character; an arrow key's empty text or a
    // surrogate pair gives 0.
    const wchar_t character = text.size() == 1 ? static_cast<wchar_t>(text.at(0).unicode()) : 0;
    UiPostKeyInput(m_hWnd, VirtualKeyOf(pEvent->key()), false, bAlt, pEvent->isAutoRepeat(), character);
}

void CLayerWidget::keyReleaseEvent(QKeyEvent* pEvent)
{
    // A held key should look like repeated presses with one release at the end, so the releases Qt
    // makes between repeats are dropped.
    if (m_hWnd == nullptr || pEvent->isAutoRepeat())
        return;
    const bool bAlt = (pEvent->modifiers() & Qt::AltModifier) != 0;
    UiPostKeyInput(m_hWnd, VirtualKeyOf(pEvent->key()), true, bAlt, false, 0);
}

void CLayerWidget::closeEvent(QCloseEvent* pEvent)
{
    // The procedure decides whether the window goes.
    pEvent->ignore();
    if (m_hWnd != nullptr)
        UiPostCloseInput(m_hWnd);
}

void CLayerWidget::ReportGeometry()
{
    // A hidden or minimised top window has no geometry worth reporting; child widgets are reported
    // regardless.
    if (m_hWnd == nullptr || (isWindow() && (isMinimized() || !isVisible())))
        return;
    const QRect area = geometry();
    RECT rect;
    if (!GetWindowRect(m_hWnd, &rect))
        return;
    const RECT now{area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
    // A change that the layer made itself already matches its rectangle, so it is not sent back as
    // a move by the user.
    if (now.left != rect.left || now.top != rect.top || now.right != rect.right || now.bottom != rect.bottom)
        UiWindowMovedByUser(m_hWnd, now);
}

void CLayerWidget::moveEvent(QMoveEvent*)
{
    ReportGeometry();
}

void CLayerWidget::resizeEvent(QResizeEvent*)
{
    ReportGeometry();
}

void CLayerWidget::changeEvent(QEvent* pEvent)
{
    QWidget::changeEvent(pEvent);
    if (m_hWnd == nullptr || !isWindow())
        return;
    switch (pEvent->type()) {
    case QEvent::WindowStateChange:
        // The maximised state follows only when the window is not minimised, so minimising a
        // maximised window does not report it as restored from that state.
        UiWindowMinimizedByUser(m_hWnd, isMinimized());
        if (!isMinimized())
            UiWindowMaximizedByUser(m_hWnd, isMaximized());
        break;
    case QEvent::ActivationChange:
        UiActivatedByUser(m_hWnd, isActiveWindow(), false);
        break;
    default:
        break;
    }
}

bool CLayerWidget::event(QEvent* pEvent)
{
    // Tab is caught here because QWidget::event would use it to move Qt's focus before
    // keyPressEvent saw it. Returning true ends its handling, so no ordinary key input is posted
    // for it.
    if (pEvent->type() == QEvent::KeyPress && m_hWnd != nullptr) {
        auto* pKey = static_cast<QKeyEvent*>(pEvent);
        // Shift+Tab can arrive as Backtab or as Tab with Shift, and both go backwards.
        const bool bBack = pKey->key() == Qt::Key_Backtab || (pKey->key() == Qt::Key_Tab && (pKey->modifiers() & Qt::ShiftModifier));
        if (pKey->key() == Qt::Key_Tab || pKey->key() == Qt::Key_Backtab) {
            UiPostDialogTab(GetFocus() != nullptr ? GetFocus() : m_hWnd, bBack);
            return true;
        }
    }
    return QWidget::event(pEvent);
}

void CLayerWidget::focusInEvent(QFocusEvent*)
{
    if (m_hWnd != nullptr)
        UiFocusByUser(m_hWnd);
}
