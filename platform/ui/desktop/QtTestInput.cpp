/*
 * Plays scripted mouse, wheel, key and close input into a layer window's widget, and saves a
 * widget's picture as a PNG. Mouse and key events enter at the top window's QWindow, so Qt itself
 * picks the receiving widget, while the wheel event is sent straight to the named widget.
 * InjectTestInput returns true once the widget was found; that does not say that anything accepted
 * the input.
 */
#include <QtTest/QTest>

#include "platform/ui/UiTestInput.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

Qt::MouseButton QtButton(EUiTestButton button)
{
    switch (button) {
    case EUiTestButton::Right:
        return Qt::RightButton;
    case EUiTestButton::Middle:
        return Qt::MiddleButton;
    default:
        return Qt::LeftButton;
    }
}

// Through the window, as the platform delivers a person's input: Qt then
// makes its double clicks, moves and grabs as it does for real input.
QWindow* PointerWindow(QWidget* pWidget, POINT point, QPoint* pAt)
{
    // The point is relative to the widget and is moved into the top window: (5, 5) in a child at
    // (10, 20) becomes (15, 25). The returned handle is null until the top window has been created
    // natively.
    QWidget* pTop = pWidget->window();
    *pAt = pWidget->mapTo(pTop, QPoint(point.x, point.y));
    return pTop->windowHandle();
}

int QtKeyOf(UINT uVirtualKey)
{
    // Letters and digits use their own character codes as virtual keys, so an offset is enough:
    // 'C' gives Key_A + 2.
    if (uVirtualKey >= 'A' && uVirtualKey <= 'Z')
        return Qt::Key_A + static_cast<int>(uVirtualKey - 'A');
    if (uVirtualKey >= '0' && uVirtualKey <= '9')
        return Qt::Key_0 + static_cast<int>(uVirtualKey - '0');
    // The end is exclusive, so this covers F1 to F24.
    if (uVirtualKey >= VK_F1 && uVirtualKey < VK_F1 + 24)
        return Qt::Key_F1 + static_cast<int>(uVirtualKey - VK_F1);
    switch (uVirtualKey) {
    case VK_ESCAPE:
        return Qt::Key_Escape;
    case VK_RETURN:
        return Qt::Key_Return;
    case VK_BACK:
        return Qt::Key_Backspace;
    case VK_TAB:
        return Qt::Key_Tab;
    case VK_SPACE:
        return Qt::Key_Space;
    case VK_APPS:
        return Qt::Key_Menu;
    case VK_LEFT:
        return Qt::Key_Left;
    case VK_RIGHT:
        return Qt::Key_Right;
    case VK_UP:
        return Qt::Key_Up;
    case VK_DOWN:
        return Qt::Key_Down;
    case VK_DELETE:
        return Qt::Key_Delete;
    default:
        return Qt::Key_unknown;
    }
}

Qt::KeyboardModifiers QtModifiersOf(WPARAM modifiers)
{
    Qt::KeyboardModifiers qtModifiers;
    if ((modifiers & MK_CONTROL) != 0)
        qtModifiers |= Qt::ControlModifier;
    if ((modifiers & MK_SHIFT) != 0)
        qtModifiers |= Qt::ShiftModifier;
    if ((modifiers & kUiTestAlt) != 0)
        qtModifiers |= Qt::AltModifier;
    return qtModifiers;
}

// Keys go to the window, which hands them to its focus.
QWindow* KeyWindow(QWidget* pWidget)
{
    return pWidget->window()->windowHandle();
}

} // namespace

bool CQtBackend::InjectTestInput(const SUiTestInput& input)
{
    QWidget* pWidget = WidgetOf(input.hWnd);
    if (pWidget == nullptr)
        return false;
    // Filled in by PointerWindow; its call is the first argument, yet at is passed by value next
    // to it only in the pointer cases.
    QPoint at;
    const Qt::MouseButton button = QtButton(input.button);
    switch (input.kind) {
    case EUiTestInput::Press:
        QTest::mousePress(PointerWindow(pWidget, input.point, &at), button, {}, at);
        break;
    case EUiTestInput::Release:
        QTest::mouseRelease(PointerWindow(pWidget, input.point, &at), button, {}, at);
        break;
    case EUiTestInput::Move:
        QTest::mouseMove(PointerWindow(pWidget, input.point, &at), at);
        break;
    case EUiTestInput::Click:
        QTest::mouseClick(PointerWindow(pWidget, input.point, &at), button, {}, at);
        break;
    case EUiTestInput::DoubleClick:
        QTest::mouseDClick(PointerWindow(pWidget, input.point, &at), button, {}, at);
        break;
    case EUiTestInput::Wheel: {
        QTest::mouseMove(PointerWindow(pWidget, input.point, &at), at);
        const QPoint local(input.point.x, input.point.y);
        // Qt counts wheel angle in eighths of a degree, and a usual notch of 15 degrees is 120.
        // Two notches give 240; a negative count scrolls down.
        QWheelEvent wheel(QPointF(local), QPointF(pWidget->mapToGlobal(local)), QPoint(), QPoint(0, input.iNotches * 120),
                          QGuiApplication::mouseButtons(), Qt::NoModifier, Qt::NoScrollPhase, false);
        // Delivered before the call returns, so the event can live on the stack.
        QApplication::sendEvent(pWidget, &wheel);
        break;
    }
    case EUiTestInput::Key:
        QTest::keyClick(KeyWindow(pWidget), static_cast<Qt::Key>(QtKeyOf(input.uVirtualKey)), QtModifiersOf(input.modifiers));
        break;
    case EUiTestInput::Text:
        // Only ASCII is typed, because this keyClick takes a plain char; other characters in the
        // text are passed over.
        for (const wchar_t c : input.text)
            if (c < 0x80)
                QTest::keyClick(KeyWindow(pWidget), static_cast<char>(c));
        break;
    case EUiTestInput::CloseBox:
        // On a CLayerWidget this reaches closeEvent, which refuses the close and posts it to the
        // layer, so the window can still be open on return.
        pWidget->window()->close();
        break;
    }
    return true;
}

bool CQtBackend::Grab(HWND hWnd, const std::string& path)
{
    QWidget* pWidget = WidgetOf(hWnd);
    // False covers both a handle without a widget and a picture that could not be written.
    return pWidget != nullptr && pWidget->grab().save(QString::fromStdString(path), "PNG");
}
