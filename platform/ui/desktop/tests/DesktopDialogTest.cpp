/*
 * Runs the shared dialog tables on the Qt backend and checks what the widgets really show.
 * CQtViews finds the widget behind a control handle and reads its state, and the DesktopDialog
 * fixture starts the backend and hands that reader to the tables. Further tests grab a dialog as a
 * picture, to probe its pixels or read it with tesseract, and one drives a window's own scroll
 * bar. Before each grab the layer is pumped and then Qt is run, so that the picture shows the
 * state just set.
 */
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractSlider>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/ui/desktop/QtBackend.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "platform/ui/tests/DialogTableRuns.h"

namespace {

using namespace dialog_tables;

// Reads the controls back from their Qt widgets.
class CQtViews final : public IDialogViewReader {
public:
    bool HasViews() const override { return true; }
    std::wstring Text(HWND hCtl) override
    {
        // A null widget passes through each cast as null and ends at the failure below.
        QWidget* pWidget = Widget(hCtl);
        if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget))
            return pEdit->text().toStdWString();
        // Qt separates lines with a bare line feed, while the system's edit texts use CR LF, so
        // the text is converted before it is compared.
        if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget))
            return pEdit->toPlainText().replace(QStringLiteral("\n"), QStringLiteral("\r\n")).toStdWString();
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget))
            return pCombo->currentText().toStdWString();
        if (auto* pLabel = qobject_cast<QLabel*>(pWidget))
            return pLabel->text().toStdWString();
        if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget))
            return pButton->text().toStdWString();
        if (auto* pGroup = qobject_cast<QGroupBox*>(pWidget))
            return pGroup->title().toStdWString();
        ADD_FAILURE() << "no text view";
        return {};
    }
    int32_t Index(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget))
            return pCombo->currentIndex();
        if (auto* pList = qobject_cast<QListView*>(pWidget)) {
            const QModelIndexList rows = pList->selectionModel()->selectedRows();
            // No selection is -1, as with a combo box's currentIndex. With several rows selected
            // this gives the first that Qt lists, which need not be the topmost.
            return rows.isEmpty() ? -1 : rows.front().row();
        }
        ADD_FAILURE() << "no index view";
        // ADD_FAILURE does not leave the function, so a value is still needed; -2 cannot be
        // mistaken for an index or for no selection.
        return -2;
    }
    int32_t Count(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget))
            return pCombo->count();
        if (auto* pList = qobject_cast<QListView*>(pWidget))
            return pList->model()->rowCount();
        // Sets a control of the wrong kind apart from an empty list, which counts 0.
        return -1;
    }
    std::wstring ItemText(HWND hCtl, int32_t index) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget))
            return pCombo->itemText(index).toStdWString();
        if (auto* pList = qobject_cast<QListView*>(pWidget))
            return pList->model()->index(index, 0).data().toString().toStdWString();
        return {};
    }
    std::vector<int32_t> Selection(HWND hCtl) override
    {
        std::vector<int32_t> rows;
        if (auto* pList = qobject_cast<QListView*>(Widget(hCtl)))
            for (const QModelIndex& index : pList->selectionModel()->selectedRows())
                rows.push_back(index.row());
        // Qt promises no order for selected rows, so they are sorted to compare with a fixed list.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    int32_t Value(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        // Covers sliders and scroll bars alike, since both derive from QAbstractSlider. A progress
        // bar does not and needs its own cast.
        if (auto* pSlider = qobject_cast<QAbstractSlider*>(pWidget))
            return pSlider->value();
        if (auto* pProgress = qobject_cast<QProgressBar*>(pWidget))
            return pProgress->value();
        return -1;
    }
    int32_t Minimum(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pSlider = qobject_cast<QAbstractSlider*>(pWidget))
            return pSlider->minimum();
        if (auto* pProgress = qobject_cast<QProgressBar*>(pWidget))
            return pProgress->minimum();
        return -1;
    }
    int32_t Maximum(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pSlider = qobject_cast<QAbstractSlider*>(pWidget))
            return pSlider->maximum();
        if (auto* pProgress = qobject_cast<QProgressBar*>(pWidget))
            return pProgress->maximum();
        return -1;
    }
    UINT Checked(HWND hCtl) override
    {
        auto* pButton = qobject_cast<QAbstractButton*>(Widget(hCtl));
        // A widget that is no button also reads as unchecked.
        return pButton != nullptr && pButton->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    }
    SYSTEMTIME Date(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        // Stays invalid when the control is neither kind, and its year, month and day are then all
        // 0.
        QDate date;
        if (auto* pCalendar = qobject_cast<QCalendarWidget*>(pWidget))
            date = pCalendar->selectedDate();
        if (auto* pPicker = qobject_cast<QDateTimeEdit*>(pWidget))
            date = pPicker->date();
        return Day(static_cast<WORD>(date.year()), static_cast<WORD>(date.month()), static_cast<WORD>(date.day()));
    }
    bool ReadOnly(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget))
            return pEdit->isReadOnly();
        if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget))
            return pEdit->isReadOnly();
        return false;
    }
    bool HasFocus(HWND hCtl) override
    {
        // The window's focus widget (what has the keys once it is active).
        QWidget* pWidget = Widget(hCtl);
        if (pWidget == nullptr)
            return false;
        // Focus given to a widget with a proxy lands on the end of the proxy chain, so that end is
        // what has to be compared.
        QWidget* pTarget = pWidget;
        while (pTarget->focusProxy() != nullptr)
            pTarget = pTarget->focusProxy();
        // The window remembers its focus widget even while inactive; hasFocus() would be false in
        // a window that never becomes active.
        return pWidget->window()->focusWidget() == pTarget;
    }

private:
    static QWidget* Widget(HWND hCtl)
    {
        // Null when this thread's backend is not the Qt one; the expectation below then reports
        // it.
        auto* pBackend = dynamic_cast<CQtBackend*>(&UiBackendForThisThread());
        QWidget* pWidget = pBackend != nullptr ? pBackend->WidgetOf(hCtl) : nullptr;
        // An EXPECT, because the ASSERT forms cannot be used in a function that returns a value.
        // Callers therefore have to cope with null.
        EXPECT_NE(pWidget, nullptr) << "control " << GetDlgCtrlID(hCtl) << " has no widget";
        return pWidget;
    }
};

class DesktopDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown is still called.
        if (!StartDesktopForTest())
            GTEST_SKIP() << "no desktop backend";
    }
    void TearDown() override
    {
        // Works off what a test left queued, so that the next one does not meet it. The layer goes
        // first, as its messages can give Qt more to do.
        UiTestPump();
        LetQtRun();
    }
    CQtViews m_views;
};

TEST_F(DesktopDialog, Behaviour)
{
    RunDialogBehaviourTable(m_views);
    RunModelessDialog(m_views);
}

TEST_F(DesktopDialog, Buttons)
{
    RunButtonTable(m_views);
}

TEST_F(DesktopDialog, Edits)
{
    RunEditTable(m_views);
}

TEST_F(DesktopDialog, Combos)
{
    RunComboTable(m_views);
}

TEST_F(DesktopDialog, Lists)
{
    RunListTable(m_views);
}

TEST_F(DesktopDialog, Ranges)
{
    RunRangeTable(m_views);
}

TEST_F(DesktopDialog, Dates)
{
    RunDateTable(m_views);
}

TEST_F(DesktopDialog, Transcript)
{
    RunTranscript(m_views);
}

} // namespace

namespace {

QRect ControlPlace(HWND hCtl)
{
    RECT rect;
    GetWindowRect(hCtl, &rect);
    // A RECT's right edge is exclusive, so the difference is the width: 10 to 110 gives 100, and
    // QRect::right() is then 109. The tests use the result directly as a place in the grabbed
    // picture.
    return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// A dialog with one control of each kind, grabbed off screen.
class DesktopDialogShot : public DesktopDialog {
protected:
    void SetUp() override
    {
        DesktopDialog::SetUp();
        // The skip in the base class returns only from its own SetUp, so this one has to look for
        // it and stop too.
        if (IsSkipped())
            return;
        // A fixed day keeps the date controls, and so the picture, the same whenever the test
        // runs.
        const SYSTEMTIME today = Day(2026, 12, 19);
        UiSetTodayForTests(&today);
        m_pSink = std::make_unique<CSinkDialog>();
        const HWND hDlg = m_pSink->Dialog();
        SetDlgItemText(hDlg, kEdit, L"Camera 7");
        SetDlgItemText(hDlg, kMultiEdit, L"Export started\r\nExport finished");
        for (const wchar_t* wszItem : {L"Normal", L"Double", L"Half"})
            m_pSink->Send(kListCombo, CB_ADDSTRING, 0, Text(wszItem));
        // Indices count from zero, so this selects "Double".
        m_pSink->Send(kListCombo, CB_SETCURSEL, 1);
        for (const wchar_t* wszItem : {L"North gate", L"Yard", L"Dock"})
            m_pSink->Send(kList, LB_ADDSTRING, 0, Text(wszItem));
        m_pSink->Send(kList, LB_SETCURSEL, 0);
        CheckDlgButton(hDlg, kCheck, BST_CHECKED);
        CheckRadioButton(hDlg, kRadio1, kRadio3, kRadio2);
        m_pSink->Send(kTrackbar, TBM_SETPOS, 1, 30);
        // The pixel test expects this 40 as a filled share of 0.40, so the two must change
        // together.
        m_pSink->Send(kProgress, PBM_SETPOS, 40);
        m_pSink->Pump();
        UiTestPump(hDlg);
        LetQtRun();
        m_path = std::string(getenv("XDG_RUNTIME_DIR") != nullptr ? getenv("XDG_RUNTIME_DIR") : "/tmp") + "/dialog-shot.png";
        // A failed assertion ends SetUp and keeps the test body from probing an empty picture.
        ASSERT_TRUE(UiTestGrab(hDlg, m_path));
        ASSERT_TRUE(m_shot.load(QString::fromStdString(m_path)));
        m_shot = m_shot.convertToFormat(QImage::Format_ARGB32);
        // When the variable is set, a copy is saved under its path; TearDown removes only the
        // original.
        if (const char* szKeep = getenv("CORVANE_KEEP_DIALOG_SHOT"))
            m_shot.save(QString::fromUtf8(szKeep));
    }
    void TearDown() override
    {
        // The dialog goes before the base class pumps, so that whatever its end queues is still
        // handled. After a skip the pointer is null and the path empty, and both calls cope with
        // that.
        m_pSink.reset();
        UiSetTodayForTests(nullptr);
        std::remove(m_path.c_str());
        DesktopDialog::TearDown();
    }

    std::unique_ptr<CSinkDialog> m_pSink;
    std::string m_path;
    QImage m_shot;
};

TEST_F(DesktopDialogShot, ProbesFindTheOwnerDrawnFillAndTheProgressShare)
{
    const QRect button = ControlPlace(m_pSink->Item(kColorButton));
    // The centre and a point two pixels in from the corner together show that the fill reaches
    // across the button and not only its middle.
    EXPECT_EQ(m_shot.pixel(button.center()), kColorButtonFill);
    EXPECT_EQ(m_shot.pixel(button.left() + 2, button.top() + 2), kColorButtonFill);

    // The filled part: the highlight's blue along the bar's middle row.
    const QRect bar = ControlPlace(m_pSink->Item(kProgress));
    const int y = bar.center().y();
    int filledRight = -1;
    for (int x = bar.left(); x <= bar.right(); ++x) {
        const QColor colour(m_shot.pixel(x, y));
        // In a grey or white track red and blue are about equal, so a lead of more than 40 marks
        // the fill. The last such pixel is kept, which gives its right end.
        if (colour.blue() > colour.red() + 40)
            filledRight = x;
    }
    // Still -1 if no pixel matched, which would otherwise show up only as a puzzling distance.
    ASSERT_GE(filledRight, bar.left()) << "no fill found";
    // A bar at 10 with width 200 should be filled up to 10 + 80 = 90. The last filled pixel would
    // be 89, hence the + 1 below; the tolerance of two pixels allows for a frame.
    const double expectedRight = bar.left() + bar.width() * 0.40;
    EXPECT_NEAR(filledRight + 1, expectedRight, 2.0);
}

} // namespace

TEST(Interop_tesseract, ReadsTheDialogsButtonAndLabelTexts)
{
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    if (!StartDesktopForTest())
        GTEST_SKIP() << "no desktop backend";
    CSinkDialog sink;
    SetDlgItemText(sink.Dialog(), kLabel, L"Name:");
    UiTestPump(sink.Dialog());
    LetQtRun();
    const char* szFolder = getenv("XDG_RUNTIME_DIR");
    const std::string path = std::string(szFolder != nullptr ? szFolder : "/tmp") + "/dialog-ocr.png";
    ASSERT_TRUE(UiTestGrab(sink.Dialog(), path));
    QImage shot(QString::fromStdString(path));
    ASSERT_FALSE(shot.isNull());
    // Enlarged, as tesseract reads small screen text best.
    shot.scaled(shot.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
    // The dash sends the recognised text to standard output, and the tool's own messages are
    // discarded so they cannot match a word.
    const std::string text = RunTool("tesseract " + path + " - 2>/dev/null", "").output;
    // Each word is sought on its own, so the order in which tesseract reads the controls does not
    // matter.
    for (const char* szWord : {"OK", "Cancel", "Name", "Enabled", "Slow", "Fast"})
        EXPECT_NE(text.find(szWord), std::string::npos) << szWord << " not in: " << text;
    std::remove(path.c_str());
}

namespace {

// Global because a window procedure is a plain function and cannot capture the test's vector. It
// points at a local of the test, so it must be null again before that ends.
std::vector<std::wstring>* g_pWindowBarReports = nullptr;

LRESULT WindowBarsProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Writes each scroll message as axis, code, position and lParam: "V 5 55 0" is a vertical
    // SB_THUMBTRACK at 55. An lParam of 0 marks the window's own bar, as a scroll bar control
    // would send its handle.
    if ((uMsg == WM_HSCROLL || uMsg == WM_VSCROLL) && g_pWindowBarReports != nullptr)
        g_pWindowBarReports->push_back(std::wstring(uMsg == WM_HSCROLL ? L"H " : L"V ") + std::to_wstring(LOWORD(wParam)) + L" " +
                                       std::to_wstring(HIWORD(wParam)) + L" " + std::to_wstring(lParam));
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

} // namespace

TEST_F(DesktopDialog, AWindowsOwnScrollBarsShowItsInfoAndReportAPersonsScrolling)
{
    std::vector<std::wstring> reports;
    g_pWindowBarReports = &reports;
    WNDCLASS barsClass;
    barsClass.lpfnWndProc = &WindowBarsProc;
    barsClass.lpszClassName = L"CorvaneWindowBars";
    RegisterClass(&barsClass);
    const HWND hWnd = CreateWindowEx(0, L"CorvaneWindowBars", L"Bars", WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_VISIBLE, 10, 10,
                                     300, 200, nullptr, 0, nullptr);
    SCROLLINFO info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMax = 99;
    info.nPage = 10;
    info.nPos = 20;
    EXPECT_EQ(SetScrollInfo(hWnd, SB_VERT, &info, true), 20);
    auto* pBackend = dynamic_cast<CQtBackend*>(&UiBackendForThisThread());
    ASSERT_NE(pBackend, nullptr);
    QScrollBar* pVertical = nullptr;
    for (QScrollBar* pBar : pBackend->WidgetOf(hWnd)->findChildren<QScrollBar*>())
        if (pBar->orientation() == Qt::Vertical)
            pVertical = pBar;
    ASSERT_NE(pVertical, nullptr);
    EXPECT_TRUE(pVertical->isVisibleTo(pBackend->WidgetOf(hWnd)));
    EXPECT_EQ(pVertical->value(), 20);
    // The system's range includes the page and Qt's does not, so the last position is 99 - 10 + 1
    // = 90.
    EXPECT_EQ(pVertical->maximum(), 90);
    EXPECT_EQ(pVertical->pageStep(), 10);
    // A person's step: the program hears it and has not moved the bar.
    pVertical->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // Code 1 is SB_LINEDOWN and 8 is SB_ENDSCROLL. The value stays at 20 because moving the bar is
    // the program's part, and this procedure only records.
    EXPECT_EQ(reports, (std::vector<std::wstring>{L"V 1 0 0", L"V 8 0 0"}));
    EXPECT_EQ(pVertical->value(), 20);
    // A drag in three steps: take hold, move to 55, let go.
    pVertical->setSliderDown(true);
    pVertical->setSliderPosition(55);
    pVertical->setSliderDown(false);
    info.fMask = SIF_TRACKPOS;
    ASSERT_TRUE(GetScrollInfo(hWnd, SB_VERT, &info));
    EXPECT_EQ(info.nTrackPos, 55);
    // Two reports from the step and three from the drag.
    EXPECT_EQ(reports.size(), 5u);
    // EXPECT_EQ goes on after a mismatch, so the size is tested again before the elements are
    // read.
    if (reports.size() == 5u) {
        // Code 5 is SB_THUMBTRACK, sent while dragging, and 4 is SB_THUMBPOSITION, sent on letting
        // go.
        EXPECT_EQ(reports[2], L"V 5 55 0");
        EXPECT_EQ(reports[3], L"V 4 55 0");
    }
    g_pWindowBarReports = nullptr;
    DestroyWindow(hWnd);
}
