// The test helpers' acts on the controls' widgets, as a person's input.
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>

#include "platform/ui/UiTestControls.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

// The reverse of ScrollCodeOf in the view code for the line, page and end codes: "up" codes step
// towards the minimum, so SB_LINEUP gives SliderSingleStepSub. The thumb codes and SB_ENDSCROLL
// give SliderNoAction, which ScrollSlider takes as nothing to trigger.
QAbstractSlider::SliderAction SliderActionOf(UINT uCode)
{
    switch (uCode) {
    case SB_LINEUP:
        return QAbstractSlider::SliderSingleStepSub;
    case SB_LINEDOWN:
        return QAbstractSlider::SliderSingleStepAdd;
    case SB_PAGEUP:
        return QAbstractSlider::SliderPageStepSub;
    case SB_PAGEDOWN:
        return QAbstractSlider::SliderPageStepAdd;
    case SB_TOP:
        return QAbstractSlider::SliderToMinimum;
    case SB_BOTTOM:
        return QAbstractSlider::SliderToMaximum;
    default:
        return QAbstractSlider::SliderNoAction;
    }
}

// Drives the slider by its position and actions, not by setValue(), because only those raise the
// actionTriggered and sliderReleased signals that ConnectSlider turns into posts. A code without
// an action moves nothing and still returns true.
bool ScrollSlider(QAbstractSlider* pSlider, UINT uCode, int pos)
{
    if (uCode == SB_THUMBTRACK) {
        // The slider stays down after the call, like a thumb still held, so UpdateSlider leaves it
        // alone until an SB_THUMBPOSITION lets it go.
        pSlider->setSliderDown(true);
        pSlider->setSliderPosition(pos);
    } else if (uCode == SB_THUMBPOSITION) {
        pSlider->setSliderDown(true);
        pSlider->setSliderPosition(pos);
        // The release comes last, since the sliderReleased handler reads the position at that
        // moment.
        pSlider->setSliderDown(false);
    } else if (const QAbstractSlider::SliderAction action = SliderActionOf(uCode); action != QAbstractSlider::SliderNoAction) {
        pSlider->triggerAction(action);
    }
    return true;
}

// The row must exist; ActOnControl checks it against the model's row count first.
void ClickItem(QListView* pList, int row, bool bDouble)
{
    const QModelIndex index = pList->model()->index(row, 0);
    // Scrolling comes before the measuring: a row outside the viewport would give a point where
    // the click misses it.
    pList->scrollTo(index);
    // Through the window, so that Qt makes the double click of two clicks.
    QWidget* pTop = pList->window();
    // visualRect() counts from the viewport and the click from the top window. A centre at (40,
    // 30) in a viewport at (10, 50) becomes (50, 80).
    const QPoint at = pList->viewport()->mapTo(pTop, pList->visualRect(index).center());
    if (bDouble)
        QTest::mouseDClick(pTop->windowHandle(), Qt::LeftButton, {}, at);
    else
        QTest::mouseClick(pTop->windowHandle(), Qt::LeftButton, {}, at);
}

} // namespace

// False means that no widget was found, that its type doesn't fit the act, or that the index is
// out of range. True means only that the input was given, not that the layer took it.
bool CQtBackend::ActOnControl(const SUiControlAction& action)
{
    if (action.kind == EUiControlAction::ShiftTab) {
        QWidget* pWidget = WidgetOf(action.hWnd);
        if (pWidget == nullptr)
            return false;
        // Sent to the window, so Qt hands the key to whichever widget has the focus.
        QTest::keyClick(pWidget->window()->windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
        return true;
    }
    const auto it = m_controlViews.find(action.hWnd);
    if (it == m_controlViews.end())
        return false;
    QWidget* pWidget = it->second;
    const QString text = QString::fromWCharArray(action.text.c_str(), static_cast<qsizetype>(action.text.size()));
    switch (action.kind) {
    case EUiControlAction::Click:
        if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) {
            QTest::mouseClick(pButton, Qt::LeftButton);
            return true;
        }
        return false;
    case EUiControlAction::Type:
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget)) {
            // Only an editable combo has a line edit to type into.
            if (pCombo->lineEdit() == nullptr)
                return false;
            QTest::keyClicks(pCombo->lineEdit(), text);
            return true;
        }
        if (qobject_cast<QLineEdit*>(pWidget) == nullptr && qobject_cast<QPlainTextEdit*>(pWidget) == nullptr)
            return false;
        QTest::keyClicks(pWidget, text);
        return true;
    case EUiControlAction::Select:
    case EUiControlAction::DoubleClick:
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget)) {
            if (action.kind != EUiControlAction::Select || action.index < 0 || action.index >= pCombo->count())
                return false;
            // The choice from the list, as the drop-down reports it.
            pCombo->setCurrentIndex(action.index);
            // setCurrentIndex() alone doesn't emit activated(), the one signal by which
            // CreateComboView learns of a choice.
            Q_EMIT pCombo->activated(action.index);
            return true;
        }
        if (auto* pList = qobject_cast<QListView*>(pWidget)) {
            if (action.index < 0 || action.index >= pList->model()->rowCount())
                return false;
            ClickItem(pList, action.index, action.kind == EUiControlAction::DoubleClick);
            return true;
        }
        return false;
    case EUiControlAction::Scroll:
        if (auto* pSlider = qobject_cast<QAbstractSlider*>(pWidget))
            return ScrollSlider(pSlider, action.uCode, action.pos);
        return false;
    case EUiControlAction::PickDate: {
        const QDate date(action.date.wYear, action.date.wMonth, action.date.wDay);
        if (auto* pCalendar = qobject_cast<QCalendarWidget*>(pWidget)) {
            pCalendar->setSelectedDate(date);
            // clicked() is what makes the view post the date with bSelect set; setSelectedDate()
            // raises only selectionChanged().
            Q_EMIT pCalendar->clicked(date);
            return true;
        }
        if (auto* pPicker = qobject_cast<QDateTimeEdit*>(pWidget)) {
            pPicker->setDateTime(QDateTime(date, QTime(action.date.wHour, action.date.wMinute, action.date.wSecond)));
            return true;
        }
        return false;
    }
    // Already answered above the switch, before the view lookup.
    case EUiControlAction::ShiftTab:
        break;
    }
    return false;
}
