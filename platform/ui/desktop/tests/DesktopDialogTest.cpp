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
        QWidget* pWidget = Widget(hCtl);
        if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget))
            return pEdit->text().toStdWString();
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
            return rows.isEmpty() ? -1 : rows.front().row();
        }
        ADD_FAILURE() << "no index view";
        return -2;
    }
    int32_t Count(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
        if (auto* pCombo = qobject_cast<QComboBox*>(pWidget))
            return pCombo->count();
        if (auto* pList = qobject_cast<QListView*>(pWidget))
            return pList->model()->rowCount();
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
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    int32_t Value(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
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
        return pButton != nullptr && pButton->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    }
    SYSTEMTIME Date(HWND hCtl) override
    {
        QWidget* pWidget = Widget(hCtl);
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
        QWidget* pTarget = pWidget;
        while (pTarget->focusProxy() != nullptr)
            pTarget = pTarget->focusProxy();
        return pWidget->window()->focusWidget() == pTarget;
    }

private:
    static QWidget* Widget(HWND hCtl)
    {
        auto* pBackend = dynamic_cast<CQtBackend*>(&UiBackendForThisThread());
        QWidget* pWidget = pBackend != nullptr ? pBackend->WidgetOf(hCtl) : nullptr;
        EXPECT_NE(pWidget, nullptr) << "control " << GetDlgCtrlID(hCtl) << " has no widget";
        return pWidget;
    }
};

class DesktopDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!StartDesktopForTest())
            GTEST_SKIP() << "no desktop backend";
    }
    void TearDown() override
    {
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
