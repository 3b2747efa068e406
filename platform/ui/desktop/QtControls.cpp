// The widgets of the layer's dialog controls: each is rebuilt from the
// layer's state under a QSignalBlocker, and a person's change in it goes
// back as a "view changed" message on the layer's queue.
#include <QtCore/QAbstractListModel>
#include <QtCore/QDateTime>
#include <QtCore/QSignalBlocker>
#include <QtGui/QKeyEvent>
#include <QtGui/QPixmap>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QSlider>

#include "platform/ui/ControlState.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Input.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

QString ViewText(const std::wstring& text)
{
    // The length is passed along, so a null character inside the text doesn't end it early.
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

std::wstring LayerText(const QString& text)
{
    return text.toStdWString();
}

// A static shows '&' as the mark of the next letter; "&&" is one '&'.
QString StaticText(const std::wstring& text)
{
    std::wstring shown;
    for (size_t i = 0; i < text.size(); ++i) {
        // Skips the mark and keeps what follows it: "&Save && exit" becomes "Save & exit". An '&'
        // at the very end has no next letter and is shown as it is.
        if (text[i] == L'&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return ViewText(shown);
}

// Qt's text edit breaks lines with "\n" and the layer with "\r\n". UpdateEdit compares in the
// view's form, since the raw layer text would differ at each line break.
QString MultiLineViewText(const std::wstring& text)
{
    return ViewText(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

std::wstring MultiLineLayerText(const QString& text)
{
    // replace() works in place, so it needs a copy of the const text. "a\nb" goes back as
    // "a\r\nb".
    QString layer = text;
    return LayerText(layer.replace(QStringLiteral("\n"), QStringLiteral("\r\n")));
}

QDate ViewDate(const SYSTEMTIME& date)
{
    return QDate(date.wYear, date.wMonth, date.wDay);
}

// The calendar passes no time and so reports midnight; the picker passes its own.
SYSTEMTIME LayerDate(const QDate& date, const QTime& time = QTime(0, 0))
{
    SYSTEMTIME layer;
    layer.wYear = static_cast<WORD>(date.year());
    layer.wMonth = static_cast<WORD>(date.month());
    layer.wDay = static_cast<WORD>(date.day());
    layer.wHour = static_cast<WORD>(time.hour());
    layer.wMinute = static_cast<WORD>(time.minute());
    layer.wSecond = static_cast<WORD>(time.second());
    UiNormalizeDate(&layer);
    return layer;
}

// Gives a null pixmap when the icon's pixels can't be read, which shows as no picture.
QPixmap IconPixmap(LPARAM hImage)
{
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
    if (!GetIconPixels(reinterpret_cast<HICON>(hImage), &width, &height, &pixels))
        return QPixmap();
    // This QImage only wraps the vector's memory, with four bytes a pixel and no padding between
    // rows.
    const QImage image(reinterpret_cast<const uchar*>(pixels.data()), width, height, width * 4,
                       QImage::Format_ARGB32_Premultiplied);
    // The copy owns its pixels; without it the picture could still refer to the vector, which is
    // gone after the return.
    return QPixmap::fromImage(image.copy());
}

void PostChange(HWND hWnd, const SViewChange& change)
{
    UiPostViewChange(hWnd, change);
}

void PostScroll(HWND hWnd, UINT uCode, int pos)
{
    SViewChange change;
    change.kind = EViewChange::Scrolled;
    change.uCode = uCode;
    change.pos = pos;
    PostChange(hWnd, change);
}

// Add actions go towards the maximum, which the scroll codes call "down". The default catches
// SliderMove, a drag, as SB_THUMBTRACK; callers drop SliderNoAction before they ask, or it would
// count as a drag too.
UINT ScrollCodeOf(int action)
{
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        return SB_LINEDOWN;
    case QAbstractSlider::SliderSingleStepSub:
        return SB_LINEUP;
    case QAbstractSlider::SliderPageStepAdd:
        return SB_PAGEDOWN;
    case QAbstractSlider::SliderPageStepSub:
        return SB_PAGEUP;
    case QAbstractSlider::SliderToMinimum:
        return SB_TOP;
    case QAbstractSlider::SliderToMaximum:
        return SB_BOTTOM;
    default:
        return SB_THUMBTRACK;
    }
}

// A list box's items, read from the layer's state.
class CLayerListModel final : public QAbstractListModel {
public:
    explicit CLayerListModel(HWND hWnd, QObject* pParent) : QAbstractListModel(pParent), m_hWnd(hWnd) {}
    int rowCount(const QModelIndex& parent) const override
    {
        // Looked up anew on each call and not kept, so a control whose state is gone reads as an
        // empty list instead of leaving a stale pointer.
        const SControlState* pState = UiFindControlState(m_hWnd);
        // A valid parent is a row, and rows of a flat list have no children.
        return parent.isValid() || pState == nullptr ? 0 : static_cast<int>(pState->items.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const SControlState* pState = UiFindControlState(m_hWnd);
        // The items can change in the layer before Reload() tells the view, so a row the view
        // still knows may already be past the end.
        if (pState == nullptr || role != Qt::DisplayRole || index.row() < 0 ||
            static_cast<size_t>(index.row()) >= pState->items.size())
            return QVariant();
        return ViewText(pState->items[static_cast<size_t>(index.row())].text);
    }
    // The data lives in the layer and has already changed, so there is nothing to do between the
    // two calls. The reset makes the view ask for the rows again and drops its selection and
    // current row, which UpdateList then puts back.
    void Reload()
    {
        beginResetModel();
        endResetModel();
    }

private:
    HWND m_hWnd;
};

// Focus and the dialog's keys on a control's widgets go to the layer.
class CControlKeys final : public QObject {
public:
    CControlKeys(HWND hWnd, QObject* pParent) : QObject(pParent), m_hWnd(hWnd) {}

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::FocusIn) {
            // When the layer itself has moved the focus here, the two already agree and nothing is
            // reported; otherwise its own move would come back as a person's.
            if (GetFocus() != m_hWnd && IsWindow(m_hWnd))
                UiFocusByUser(m_hWnd);
            // Not swallowed: the widget still needs the event to show its focus.
            return false;
        }
        if (pEvent->type() != QEvent::KeyPress)
            return false;
        auto* pKey = static_cast<QKeyEvent*>(pEvent);
        if (pKey->key() == Qt::Key_Tab || pKey->key() == Qt::Key_Backtab) {
            // Shift+Tab can arrive as Key_Backtab or as Key_Tab with the Shift modifier, the form
            // ActOnControl sends; both go backwards.
            UiPostDialogTab(m_hWnd, pKey->key() == Qt::Key_Backtab || (pKey->modifiers() & Qt::ShiftModifier));
            // Swallowing the key keeps Qt from also moving the focus in its own tab order.
            return true;
        }
        // Arrows among buttons move in the dialog's group.
        if (qobject_cast<QAbstractButton*>(pWatched) != nullptr) {
            UINT uKey = 0;
            switch (pKey->key()) {
            case Qt::Key_Left: uKey = VK_LEFT; break;
            case Qt::Key_Right: uKey = VK_RIGHT; break;
            case Qt::Key_Up: uKey = VK_UP; break;
            case Qt::Key_Down: uKey = VK_DOWN; break;
            default: break;
            }
            if (uKey != 0) {
                UiPostKeyInput(m_hWnd, uKey, false, false, false, 0);
                UiPostKeyInput(m_hWnd, uKey, true, false, false, 0);
                // Taken from Qt as well, since a QAbstractButton would otherwise move the focus
                // among its neighbours by itself.
                return true;
            }
        }
        return false;
    }

private:
    HWND m_hWnd;
};

// Call this once the widget is fully built: it reaches only the children that exist now. They
// matter because the focus often sits in an inner widget, such as an editable combo's line edit.
// The filter is a child of pWidget and goes with it.
void WatchKeys(HWND hWnd, QWidget* pWidget)
{
    auto* pKeys = new CControlKeys(hWnd, pWidget);
    pWidget->installEventFilter(pKeys);
    for (QWidget* pChild : pWidget->findChildren<QWidget*>())
        pChild->installEventFilter(pKeys);
}

QWidget* CreateButtonView(HWND hWnd, DWORD style, QWidget* pParent)
{
    // The button types are values within the mask, not separate flags, so they are compared whole.
    const DWORD type = style & BS_TYPEMASK;
    // No widget for an owner-drawn button: CreateControlView then returns null and enters no view,
    // and UpdateControlView passes the control by.
    if (type == BS_OWNERDRAW)
        return nullptr;
    if (type == BS_GROUPBOX) {
        auto* pGroup = new QGroupBox(pParent);
        // Behind the controls it frames, which take the pointer.
        pGroup->setAttribute(Qt::WA_TransparentForMouseEvents);
        pGroup->setFocusPolicy(Qt::NoFocus);
        return pGroup;
    }
    QAbstractButton* pButton = nullptr;
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
        auto* pCheck = new QCheckBox(pParent);
        pCheck->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
        pButton = pCheck;
    } else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
        auto* pRadio = new QRadioButton(pParent);
        // The layer decides which of a group is checked.
        pRadio->setAutoExclusive(false);
        pButton = pRadio;
    } else {
        auto* pPush = new QPushButton(pParent);
        // Otherwise a push button in a dialog could become the default just by taking the focus.
        // UpdateButton sets the default from the style instead.
        pPush->setAutoDefault(false);
        pButton = pPush;
    }
    pButton->setFocusPolicy(Qt::StrongFocus);
    // clicked() comes from a person's press and not from setChecked(), so setting the check mark
    // from the state posts nothing. The change carries no check state: Qt may already have flipped
    // its own mark, but the next UpdateButton overwrites that with the layer's uCheck.
    QObject::connect(pButton, &QAbstractButton::clicked, pButton, [hWnd] { PostChange(hWnd, SViewChange{}); });
    return pButton;
}

QWidget* CreateEditView(HWND hWnd, DWORD style, QWidget* pParent)
{
    if ((style & ES_MULTILINE) != 0) {
        auto* pEdit = new QPlainTextEdit(pParent);
        pEdit->setTabChangesFocus(true);
        // ES_AUTOHSCROLL means that long lines scroll sideways, so wrapping is off with it.
        pEdit->setLineWrapMode((style & ES_AUTOHSCROLL) != 0 ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        // textChanged() also fires when UpdateEdit sets the text. The QSignalBlocker in
        // UpdateControlView is what keeps the layer's own text from being posted back to it.
        QObject::connect(pEdit, &QPlainTextEdit::textChanged, pEdit, [hWnd, pEdit] {
            SViewChange change;
            change.kind = EViewChange::Text;
            change.text = MultiLineLayerText(pEdit->toPlainText());
            PostChange(hWnd, change);
        });
        return pEdit;
    }
    auto* pEdit = new QLineEdit(pParent);
    if ((style & ES_PASSWORD) != 0)
        pEdit->setEchoMode(QLineEdit::Password);
    // A person's keys meet the edit's rules at once, as they type.
    if ((style & ES_NUMBER) != 0)
        pEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), pEdit));
    // Raised for a key that the validator refuses, such as "a" after "12" in a number edit, and
    // also for one beyond the length that UpdateEdit sets from the state's limit.
    QObject::connect(pEdit, &QLineEdit::inputRejected, pEdit, [hWnd] {
        SViewChange change;
        change.kind = EViewChange::TextRefused;
        PostChange(hWnd, change);
    });
    // Unlike textChanged(), this signal stays silent on setText().
    QObject::connect(pEdit, &QLineEdit::textEdited, pEdit, [hWnd](const QString& text) {
        SViewChange change;
        change.kind = EViewChange::Text;
        change.text = LayerText(text);
        PostChange(hWnd, change);
    });
    return pEdit;
}

QWidget* CreateComboView(HWND hWnd, DWORD style, QWidget* pParent)
{
    auto* pCombo = new QComboBox(pParent);
    pCombo->setFocusPolicy(Qt::StrongFocus);
    // The low two bits hold the combo's kind: CBS_DROPDOWN (2) can be typed into, CBS_DROPDOWNLIST
    // (3) can't.
    const bool bEditable = (style & 0x3) != CBS_DROPDOWNLIST;
    // Must come before the line edit is used below, since the combo has one only while it is
    // editable.
    pCombo->setEditable(bEditable);
    if (bEditable) {
        // The layer keeps the items; what is typed is no new item.
        pCombo->setInsertPolicy(QComboBox::NoInsert);
        QObject::connect(pCombo->lineEdit(), &QLineEdit::textEdited, pCombo, [hWnd](const QString& text) {
            SViewChange change;
            change.kind = EViewChange::Text;
            change.text = LayerText(text);
            PostChange(hWnd, change);
        });
    }
    // Fires when a person chooses an item, even the one already chosen, and not on
    // setCurrentIndex() from UpdateCombo.
    QObject::connect(pCombo, &QComboBox::activated, pCombo, [hWnd](int index) {
        SViewChange change;
        change.kind = EViewChange::Selected;
        change.index = index;
        PostChange(hWnd, change);
    });
    return pCombo;
}

QWidget* CreateListView(HWND hWnd, DWORD style, QWidget* pParent)
{
    auto* pList = new QListView(pParent);
    pList->setModel(new CLayerListModel(hWnd, pList));
    pList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tested first, so LBS_EXTENDEDSEL wins where both styles are set.
    if ((style & LBS_EXTENDEDSEL) != 0)
        pList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    else if ((style & LBS_MULTIPLESEL) != 0)
        pList->setSelectionMode(QAbstractItemView::MultiSelection);
    else
        pList->setSelectionMode(QAbstractItemView::SingleSelection);
    // setModel() has to come first, because it gives the list the selection model used here. That
    // model is an object of its own: blocking the list's signals doesn't silence it, so UpdateList
    // blocks it separately.
    QObject::connect(pList->selectionModel(), &QItemSelectionModel::selectionChanged, pList, [hWnd, pList] {
        SViewChange change;
        change.kind = EViewChange::Selected;
        // Posts the whole selection, not just the rows that changed, so the layer can replace what
        // it has.
        for (const QModelIndex& index : pList->selectionModel()->selectedRows())
            change.selection.push_back(index.row());
        // Is -1 when the list has no current row.
        change.index = pList->currentIndex().row();
        PostChange(hWnd, change);
    });
    QObject::connect(pList, &QListView::doubleClicked, pList, [hWnd](const QModelIndex& index) {
        SViewChange change;
        change.kind = EViewChange::DoubleClicked;
        change.index = index.row();
        PostChange(hWnd, change);
    });
    return pList;
}

// Serves trackbars and scroll bar controls alike. The bars on a window's edge are wired in
// UpdateWindowBars instead, as they report to the window.
void ConnectSlider(HWND hWnd, QAbstractSlider* pSlider)
{
    pSlider->setFocusPolicy(Qt::StrongFocus);
    // Qt emits this after moving the slider position but before setting the value, so value()
    // would still give the place before the step. setValue() doesn't raise it, so updates from the
    // state aren't reported as scrolling.
    QObject::connect(pSlider, &QAbstractSlider::actionTriggered, pSlider, [hWnd, pSlider](int action) {
        if (action != QAbstractSlider::SliderNoAction)
            PostScroll(hWnd, ScrollCodeOf(action), pSlider->sliderPosition());
    });
    // The end of a drag, posted with the final position after the SB_THUMBTRACK posts made on the
    // way.
    QObject::connect(pSlider, &QAbstractSlider::sliderReleased, pSlider,
                     [hWnd, pSlider] { PostScroll(hWnd, SB_THUMBPOSITION, pSlider->sliderPosition()); });
}

QWidget* CreateDateView(HWND hWnd, bool bCalendar, DWORD style, QWidget* pParent)
{
    if (bCalendar) {
        auto* pCalendar = new QCalendarWidget(pParent);
        pCalendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        // Covers each move of the selected day, by keys as well as by the pointer. A click on
        // another day therefore posts twice, here and from clicked() below.
        QObject::connect(pCalendar, &QCalendarWidget::selectionChanged, pCalendar, [hWnd, pCalendar] {
            SViewChange change;
            change.kind = EViewChange::Date;
            change.date = LayerDate(pCalendar->selectedDate());
            PostChange(hWnd, change);
        });
        QObject::connect(pCalendar, &QCalendarWidget::clicked, pCalendar, [hWnd](QDate date) {
            SViewChange change;
            change.kind = EViewChange::Date;
            change.date = LayerDate(date);
            // Marks a day that was clicked, as against one the selection merely moved to.
            change.bSelect = true;
            PostChange(hWnd, change);
        });
        return pCalendar;
    }
    auto* pPicker = new QDateTimeEdit(pParent);
    // DTS_TIMEFORMAT has several bits and shares one with DTS_UPDOWN, so the whole value is
    // compared: a test for any bit would take an up-down date picker for a time picker.
    pPicker->setDisplayFormat((style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT ? QStringLiteral("HH:mm:ss")
                                                                          : QStringLiteral("yyyy-MM-dd"));
    // The drop-down calendar is only for dates, and only where the style doesn't ask for up-down
    // arrows.
    pPicker->setCalendarPopup((style & DTS_TIMEFORMAT) != DTS_TIMEFORMAT && (style & DTS_UPDOWN) == 0);
    // Also fires on setDateTime(), so UpdateControlView must hold its blocker while it sets the
    // moment.
    QObject::connect(pPicker, &QDateTimeEdit::dateTimeChanged, pPicker, [hWnd](const QDateTime& moment) {
        SViewChange change;
        change.kind = EViewChange::Date;
        change.date = LayerDate(moment.date(), moment.time());
        PostChange(hWnd, change);
    });
    return pPicker;
}

void UpdateButton(HWND hWnd, const SControlState& state, QWidget* pWidget)
{
    const QString text = ViewText(GetWindowText(hWnd));
    if (auto* pGroup = qobject_cast<QGroupBox*>(pWidget)) {
        // The title drops its '&' marks, while a button's text keeps them, since Qt reads them
        // there as the shortcut letter.
        pGroup->setTitle(StaticText(GetWindowText(hWnd)));
        // Repeated on each update, so that the frame goes back under sibling controls created
        // before it.
        pGroup->lower();
        return;
    }
    auto* pButton = qobject_cast<QAbstractButton*>(pWidget);
    if (pButton == nullptr)
        return;
    pButton->setText(text);
    // Any other value of uCheck counts as unchecked.
    if (auto* pCheck = qobject_cast<QCheckBox*>(pButton))
        pCheck->setCheckState(state.uCheck == BST_CHECKED ? Qt::Checked
                              : state.uCheck == BST_INDETERMINATE ? Qt::PartiallyChecked : Qt::Unchecked);
    else if (qobject_cast<QRadioButton*>(pButton) != nullptr)
        pButton->setChecked(state.uCheck == BST_CHECKED);
    // The style is read anew each time, so a button that gains or loses BS_DEFPUSHBUTTON follows
    // at the next update.
    if (auto* pPush = qobject_cast<QPushButton*>(pButton))
        pPush->setDefault((static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE)) & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
    pButton->setDown(state.bPushed);
    // Setting an empty icon clears the earlier one when the state no longer has an image.
    pButton->setIcon(state.imageType == IMAGE_ICON && state.hImage != 0 ? QIcon(IconPixmap(state.hImage)) : QIcon());
}

void UpdateEdit(HWND hWnd, const SControlState& state, QWidget* pWidget)
{
    const DWORD style = static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE));
    const std::wstring text = GetWindowText(hWnd);
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget)) {
        pEdit->setReadOnly((style & ES_READONLY) != 0);
        // Replacing the text loses the caret and the undo history, so it is left alone when it
        // already matches, as it does after a person's own typing has reached the layer.
        if (pEdit->toPlainText() != MultiLineViewText(text)) {
            pEdit->setPlainText(MultiLineViewText(text));
            pEdit->moveCursor(QTextCursor::End);
        }
        return;
    }
    auto* pEdit = qobject_cast<QLineEdit*>(pWidget);
    if (pEdit == nullptr)
        return;
    pEdit->setReadOnly((style & ES_READONLY) != 0);
    // Before the text, because QLineEdit cuts what it is given to its present limit: with the
    // limit going from 5 to 10, an eight-letter text set first would lose three letters.
    pEdit->setMaxLength(state.limit);
    if (pEdit->text() != ViewText(text))
        pEdit->setText(ViewText(text));
    // After the text, since setText() moves the caret to the end. A selection from 2 to 5 becomes
    // start 2 and length 3; equal ends mean only a caret.
    if (state.selStart == state.selEnd)
        pEdit->setCursorPosition(state.selEnd);
    else
        pEdit->setSelection(state.selStart, state.selEnd - state.selStart);
}

void UpdateCombo(HWND hWnd, const SControlState& state, QComboBox* pCombo)
{
    // The items are rebuilt only when the count or a text differs. A rebuild drops the current
    // item, which is needless when only the selection has moved.
    bool bSame = pCombo->count() == static_cast<int>(state.items.size());
    for (int i = 0; bSame && i < pCombo->count(); ++i)
        bSame = pCombo->itemText(i) == ViewText(state.items[static_cast<size_t>(i)].text);
    if (!bSame) {
        pCombo->clear();
        for (const SControlItem& item : state.items)
            pCombo->addItem(ViewText(item.text));
    }
    // After the items, as Qt may pick the first one itself when an empty combo is filled. A curSel
    // of -1 leaves none chosen.
    pCombo->setCurrentIndex(state.curSel);
    // Choosing an item writes its text into the edit field, so the window's text goes in last, and
    // only if it differs, to keep the caret where a person is typing.
    if (pCombo->isEditable() && pCombo->currentText() != ViewText(GetWindowText(hWnd)))
        pCombo->setEditText(ViewText(GetWindowText(hWnd)));
}

void UpdateList(HWND hWnd, const SControlState& state, QListView* pList)
{
    // Holds for the lists that CreateListView makes, which get this model.
    auto* pModel = static_cast<CLayerListModel*>(pList->model());
    QItemSelectionModel* pSelection = pList->selectionModel();
    // Without it the selection set below would be posted as a person's choice, since the caller's
    // blocker covers only the list widget.
    const QSignalBlocker blockSelection(pSelection);
    // Must come before the selecting, because the reset would wipe it.
    pModel->Reload();
    QItemSelection selection;
    for (const int32_t row : UiListBoxSelection(hWnd))
        selection.select(pModel->index(row), pModel->index(row));
    pSelection->select(selection, QItemSelectionModel::ClearAndSelect);
    // NoUpdate moves the current row without touching the selection just set, which matters in
    // lists with several selected rows.
    if (state.curSel >= 0)
        pSelection->setCurrentIndex(pModel->index(state.curSel), QItemSelectionModel::NoUpdate);
    // The view isn't told of the new selection while its model's signals are blocked, so it is
    // repainted by hand.
    pList->viewport()->update();
}

void UpdateSlider(const SControlState& state, QAbstractSlider* pSlider, bool bScrollBar)
{
    // A thumb that a person holds stays where the pointer has it.
    if (pSlider->isSliderDown())
        return;
    if (bScrollBar) {
        // A scroll bar's maximum is the last unit shown, not the last position: with range 0 to 99
        // and page 10, the furthest position is 99 - 9 = 90. A page of 0 takes nothing off. The
        // 64-bit type keeps the subtraction from the range's end from overflowing.
        const int64_t last = static_cast<int64_t>(state.rangeMax) - std::max<int64_t>(state.page - 1, 0);
        // When the page is larger than the range, the end falls below the minimum: 0 to 4 with
        // page 10 gives -5, raised to 0, and the bar can't move.
        pSlider->setRange(state.rangeMin, static_cast<int>(std::max<int64_t>(last, state.rangeMin)));
        pSlider->setPageStep(std::max(state.page, 1));
    } else {
        // A trackbar's thumb can reach its maximum, so no page is taken off.
        pSlider->setRange(state.rangeMin, state.rangeMax);
        pSlider->setPageStep(std::max(state.page, 1));
        pSlider->setSingleStep(std::max(state.line, 1));
    }
    // Last, because Qt clamps the value to the range: a new position of 150 would stop at 100
    // while an old range of 0 to 100 still stood.
    pSlider->setValue(state.pos);
}

} // namespace

// Returns the widget for a control class, or null where there is none. A view from CreateItemView
// is returned at once, without the focus policy, the key filter and the m_controlViews entry that
// the other kinds get below.
QWidget* CQtBackend::CreateControlView(HWND hWnd, const std::wstring& className, DWORD style, QWidget* pParent)
{
    if (QWidget* pItemView = CreateItemView(hWnd, className, style, pParent))
        return pItemView;
    QWidget* pView = nullptr;
    if (className == WC_STATIC) {
        auto* pLabel = new QLabel(pParent);
        const DWORD type = style & SS_TYPEMASK;
        pLabel->setAlignment((type == SS_CENTER ? Qt::AlignHCenter : type == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft) |
                             Qt::AlignTop);
        pView = pLabel;
    } else if (className == WC_BUTTON) {
        pView = CreateButtonView(hWnd, style, pParent);
    } else if (className == WC_EDIT) {
        pView = CreateEditView(hWnd, style, pParent);
    } else if (className == WC_COMBOBOX) {
        pView = CreateComboView(hWnd, style, pParent);
    } else if (className == WC_LISTBOX) {
        pView = CreateListView(hWnd, style, pParent);
    } else if (className == TRACKBAR_CLASS) {
        auto* pSlider = new QSlider((style & TBS_VERT) != 0 ? Qt::Vertical : Qt::Horizontal, pParent);
        // The system's vertical trackbar has its minimum at the top.
        pSlider->setInvertedAppearance((style & TBS_VERT) != 0);
        // Goes with the flipped appearance: the Up key then steps towards the minimum, which is at
        // the top, so the thumb moves the way the key points.
        pSlider->setInvertedControls((style & TBS_VERT) != 0);
        ConnectSlider(hWnd, pSlider);
        pView = pSlider;
    } else if (className == PROGRESS_CLASS) {
        auto* pProgress = new QProgressBar(pParent);
        pProgress->setTextVisible(false);
        pView = pProgress;
    } else if (className == WC_SCROLLBAR) {
        auto* pBar = new QScrollBar((style & SBS_VERT) != 0 ? Qt::Vertical : Qt::Horizontal, pParent);
        ConnectSlider(hWnd, pBar);
        pView = pBar;
    } else if (className == MONTHCAL_CLASS || className == DATETIMEPICK_CLASS) {
        pView = CreateDateView(hWnd, className == MONTHCAL_CLASS, style, pParent);
    }
    if (pView == nullptr)
        return nullptr;
    // Without WS_TABSTOP the control still takes the focus by a click. This replaces the
    // StrongFocus the creators may have set; labels, group boxes and progress bars keep the policy
    // they have.
    if ((style & WS_TABSTOP) == 0 && qobject_cast<QLabel*>(pView) == nullptr && qobject_cast<QGroupBox*>(pView) == nullptr &&
        qobject_cast<QProgressBar*>(pView) == nullptr)
        pView->setFocusPolicy(Qt::ClickFocus);
    WatchKeys(hWnd, pView);
    // This entry is how UpdateControlView, ViewGeometry and ActOnControl find the widget.
    m_controlViews[hWnd] = pView;
    return pView;
}

QRect CQtBackend::ViewGeometry(HWND hWnd, const QRect& rect) const
{
    const auto it = m_controlViews.find(hWnd);
    if (it == m_controlViews.end())
        return rect;
    // A combo's height in the layer can include its dropped list, while the Qt widget is only the
    // closed box. A 120 by 200 rectangle with a hint of 24 becomes 120 by 24; a height of 18 stays
    // 18.
    if (auto* pCombo = qobject_cast<QComboBox*>(it->second))
        return QRect(rect.topLeft(), QSize(rect.width(), std::min(rect.height(), pCombo->sizeHint().height())));
    return rect;
}

// Copies the layer's state into the widget and never the other way. Does nothing when the control
// has no view or no state.
void CQtBackend::UpdateControlView(HWND hWnd)
{
    const auto it = m_controlViews.find(hWnd);
    const SControlState* pState = UiFindControlState(hWnd);
    if (it == m_controlViews.end() || pState == nullptr)
        return;
    QWidget* pWidget = it->second;
    // Held to the end of the function, since several of the setters below emit the same signals as
    // a person's change.
    const QSignalBlocker blocker(pWidget);
    pWidget->setEnabled(IsWindowEnabled(hWnd));
    switch (pState->kind) {
    case EControlKind::Static:
        if (auto* pLabel = qobject_cast<QLabel*>(pWidget)) {
            if (pState->imageType == IMAGE_ICON && pState->hImage != 0)
                pLabel->setPixmap(IconPixmap(pState->hImage));
            else
                pLabel->setText(StaticText(GetWindowText(hWnd)));
        }
        break;
    case EControlKind::Button:
        UpdateButton(hWnd, *pState, pWidget);
        break;
    case EControlKind::Edit:
        UpdateEdit(hWnd, *pState, pWidget);
        break;
    case EControlKind::ComboBox:
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget)) {
            // The line edit emits for itself and needs its own blocker. It is null in a combo that
            // can't be edited, which QSignalBlocker accepts.
            const QSignalBlocker blockEdit(pCombo->lineEdit());
            UpdateCombo(hWnd, *pState, pCombo);
        }
        break;
    case EControlKind::ListBox:
        if (auto* pList = qobject_cast<QListView*>(pWidget))
            UpdateList(hWnd, *pState, pList);
        break;
    case EControlKind::Trackbar:
    case EControlKind::ScrollBar:
        if (auto* pSlider = qobject_cast<QAbstractSlider*>(pWidget))
            UpdateSlider(*pState, pSlider, pState->kind == EControlKind::ScrollBar);
        break;
    case EControlKind::Progress:
        if (auto* pProgress = qobject_cast<QProgressBar*>(pWidget)) {
            // Keeps the maximum from falling below the minimum when the state's range is reversed.
            pProgress->setRange(pState->rangeMin, std::max(pState->rangeMin, pState->rangeMax));
            pProgress->setValue(pState->pos);
        }
        break;
    case EControlKind::MonthCalendar:
        if (auto* pCalendar = qobject_cast<QCalendarWidget*>(pWidget))
            pCalendar->setSelectedDate(ViewDate(pState->date));
        break;
    case EControlKind::DatePicker:
        if (auto* pPicker = qobject_cast<QDateTimeEdit*>(pWidget)) {
            const SYSTEMTIME& date = pState->date;
            pPicker->setDateTime(QDateTime(ViewDate(date), QTime(date.wHour, date.wMinute, date.wSecond)));
        }
        break;
    }
}

// Creates a window's edge scroll bars when first needed, then places them and fills them from
// GetScrollInfo. Their own handlers call it again after each scroll, so the bars show where the
// program has gone rather than where the person pushed them.
void CQtBackend::UpdateWindowBars(HWND hWnd)
{
    QWidget* pWidget = WidgetOf(hWnd);
    const DWORD style = static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE));
    if (pWidget == nullptr || (style & (WS_HSCROLL | WS_VSCROLL)) == 0)
        return;
    std::vector<QWidget*>& bars = m_windowBars[hWnd];
    if (bars.empty()) {
        // Both bars are made at once and in this order, because SB_HORZ is 0 and SB_VERT is 1 and
        // the loop below uses them as indexes into the vector.
        for (const int nBar : {SB_HORZ, SB_VERT}) {
            auto* pBar = new QScrollBar(nBar == SB_HORZ ? Qt::Horizontal : Qt::Vertical, pWidget);
            // A click on the bar must not take the focus from the control that has it.
            pBar->setFocusPolicy(Qt::NoFocus);
            // The program hears of it and moves the bar itself.
            QObject::connect(pBar, &QAbstractSlider::actionTriggered, pBar, [this, hWnd, nBar, pBar](int action) {
                if (action == QAbstractSlider::SliderNoAction)
                    return;
                const UINT uCode = ScrollCodeOf(action);
                UiWindowScrolledByUser(hWnd, nBar, uCode, pBar->sliderPosition());
                // A step or page is complete in itself, so its end follows at once; a drag ends
                // only in the release handler. IsWindow is asked again after each call, as the
                // program may destroy the window while it handles the scroll.
                if (uCode != SB_THUMBTRACK && IsWindow(hWnd))
                    UiWindowScrolledByUser(hWnd, nBar, SB_ENDSCROLL, 0);
                // Qt sets the value from the slider position after this handler, so putting the
                // program's position there now makes the bar settle on it. During a drag the
                // update passes the held bar by.
                if (IsWindow(hWnd))
                    UpdateWindowBars(hWnd);
            });
            // Qt has already marked the slider as up when this runs, so the update at the end
            // isn't skipped and the thumb moves to the program's position.
            QObject::connect(pBar, &QAbstractSlider::sliderReleased, pBar, [this, hWnd, nBar, pBar] {
                UiWindowScrolledByUser(hWnd, nBar, SB_THUMBPOSITION, pBar->sliderPosition());
                if (IsWindow(hWnd))
                    UiWindowScrolledByUser(hWnd, nBar, SB_ENDSCROLL, 0);
                if (IsWindow(hWnd))
                    UpdateWindowBars(hWnd);
            });
            bars.push_back(pBar);
        }
    }
    // The horizontal bar's height serves as the vertical bar's width too.
    const int thickness = bars[0]->sizeHint().height();
    const QRect area = pWidget->rect();
    for (const int nBar : {SB_HORZ, SB_VERT}) {
        auto* pBar = static_cast<QScrollBar*>(bars[static_cast<size_t>(nBar)]);
        const bool bShown = (style & (nBar == SB_HORZ ? WS_HSCROLL : WS_VSCROLL)) != 0;
        pBar->setVisible(bShown);
        // A hidden bar needs no values, and a held one must not be moved from under the pointer.
        if (!bShown || pBar->isSliderDown())
            continue;
        // With both bars shown, each stops short of the corner so that they don't overlap. In a
        // 300 by 200 window with thickness 14, the horizontal bar is 286 wide at y 186 and the
        // vertical one 186 high at x 286.
        if (nBar == SB_HORZ)
            pBar->setGeometry(0, area.height() - thickness, area.width() - ((style & WS_VSCROLL) != 0 ? thickness : 0), thickness);
        else
            pBar->setGeometry(area.width() - thickness, 0, thickness, area.height() - ((style & WS_HSCROLL) != 0 ? thickness : 0));
        SCROLLINFO info;
        info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        GetScrollInfo(hWnd, nBar, &info);
        const QSignalBlocker blocker(pBar);
        // The same reckoning as in UpdateSlider. nPage is unsigned, so it is widened before 1 is
        // taken off: a page of 0 then gives -1, raised to 0, and not a huge number.
        const int64_t last = static_cast<int64_t>(info.nMax) - std::max<int64_t>(static_cast<int64_t>(info.nPage) - 1, 0);
        pBar->setRange(info.nMin, static_cast<int>(std::max<int64_t>(last, info.nMin)));
        pBar->setPageStep(std::max<int>(static_cast<int>(info.nPage), 1));
        pBar->setValue(info.nPos);
    }
}
