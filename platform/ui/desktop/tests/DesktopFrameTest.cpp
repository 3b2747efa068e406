#include <gtest/gtest.h>

#include <QtWidgets/QMenu>
#include <QtTest/QTest>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QTabBar>

#include "platform/ui/desktop/QtBackend.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "platform/ui/tests/FrameTables.h"

namespace {

using namespace frame_tables;

CQtBackend& FrameBackend()
{
    return static_cast<CQtBackend&>(UiBackendForThisThread());
}

// Reads the frame's menu bar back from its QMenuBar; a popup's items as
// they are when it opens.
class CQtFrameViews final : public IFrameViewReader {
public:
    bool HasViews() const override { return true; }
    std::vector<std::wstring> BarTitles(HWND hWnd) override
    {
        std::vector<std::wstring> titles;
        if (QMenuBar* pBar = Bar(hWnd))
            for (QAction* pAction : pBar->actions())
                titles.push_back(pAction->text().toStdWString());
        return titles;
    }
    std::vector<SShownItem> BarPopup(HWND hWnd, int iPos) override
    {
        std::vector<SShownItem> shown;
        QMenuBar* pBar = Bar(hWnd);
        if (pBar == nullptr || iPos >= pBar->actions().size() || pBar->actions()[iPos]->menu() == nullptr)
            return shown;
        QMenu* pMenu = pBar->actions()[iPos]->menu();
        emit pMenu->aboutToShow();
        for (QAction* pAction : pMenu->actions())
            shown.push_back({pAction->text().toStdWString(), pAction->isEnabled(), pAction->isChecked()});
        return shown;
    }

    bool ClickTab(HWND hWndTab, int index) override
    {
        auto* pTabs = qobject_cast<QTabBar*>(FrameBackend().WidgetOf(hWndTab));
        if (pTabs == nullptr || index >= pTabs->count())
            return false;
        QTest::mouseClick(pTabs, Qt::LeftButton, {}, pTabs->tabRect(index).center());
        return true;
    }
    int ShownTab(HWND hWndTab) override
    {
        auto* pTabs = qobject_cast<QTabBar*>(FrameBackend().WidgetOf(hWndTab));
        return pTabs != nullptr ? pTabs->currentIndex() : -2;
    }

private:
    static QMenuBar* Bar(HWND hWnd)
    {
        QWidget* pWidget = FrameBackend().WidgetOf(hWnd);
        return pWidget != nullptr ? pWidget->findChild<QMenuBar*>() : nullptr;
    }
};

class DesktopFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!StartDesktopForTest())
            GTEST_SKIP() << "no desktop backend";
    }
};

TEST_F(DesktopFrame, MenuTable)
{
    CQtFrameViews views;
    RunMenuTable(views);
}

TEST_F(DesktopFrame, AcceleratorTable)
{
    RunAcceleratorTable();
}

TEST_F(DesktopFrame, MenuBarChoiceArrivesThroughTheQueue)
{
    CUiTestWindows windows;
    SHeard heard;
    const HWND hFrame = windows.Create(Recorder(&heard));
    ShowWindow(hFrame, SW_SHOW);
    UiRegisterMenuTemplate(&PlaybackMenu());
    SetMenu(hFrame, LoadMenu(228));
    QMenuBar* pBar = FrameBackend().WidgetOf(hFrame)->findChild<QMenuBar*>();
    ASSERT_NE(pBar, nullptr);
    EXPECT_EQ(pBar->height(), kMenuBarHeight);
    QMenu* pFile = pBar->actions()[0]->menu();
    ASSERT_NE(pFile, nullptr);
    emit pFile->aboutToShow();
    pFile->actions()[3]->trigger();
    EXPECT_TRUE(heard.lines.size() == 1 && heard.lines[0] == "INITMENUPOPUP") << "nothing but the popup's notice yet";
    CUiTestWindows::Pump();
    ASSERT_EQ(heard.lines.size(), 2u);
    EXPECT_EQ(heard.lines[1], "COMMAND 57602 0");
}

} // namespace

namespace {

TEST_F(DesktopFrame, UpdateUIAppliesOnIdle)
{
    RunUpdateUITable();
}

TEST_F(DesktopFrame, LayoutTable)
{
    RunLayoutTable();
}

} // namespace

namespace {

TEST_F(DesktopFrame, SplitterTable)
{
    RunSplitterTable();
}

} // namespace

namespace {

TEST_F(DesktopFrame, PropertySheetTable)
{
    CQtFrameViews views;
    RunPropertySheetTable(views);
}

} // namespace
