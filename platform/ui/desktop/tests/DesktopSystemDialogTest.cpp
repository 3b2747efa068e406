/*
 * Opens the system dialogs through the layer's calls and answers them as a person would, with keys
 * and clicks on the Qt widgets. Those calls block, so each test first queues an action with
 * ActOnNextDialog; the action runs in the dialog's own event loop and has to close it. Each test
 * then compares what the call returned, or wrote into its structure, with what the action did. The
 * fixture marks a person as present for the length of a test.
 */
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QColorDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>

#include <functional>

#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "platform/ui/tests/SystemDialogTables.h"

namespace {

using namespace system_dialog_tables;

// A person who acts on the next modal dialog of the type once it is open.
template <typename TDialog>
void ActOnNextDialog(std::function<void(TDialog*)> act, bool* pActed)
{
    // A zero timer fires only when an event loop runs, here the one inside the blocking dialog
    // call that follows. The action is copied into the lambda, but pActed and whatever the action
    // captures by reference must outlive that call.
    QTimer::singleShot(0, [act, pActed] {
        auto* pDialog = qobject_cast<TDialog*>(QApplication::activeModalWidget());
        if (pDialog == nullptr) {
            ADD_FAILURE() << "no dialog open";
            return;
        }
        *pActed = true;
        act(pDialog);
    });
}

// gtest calls TearDown even after a skip in SetUp, so the person setting is put back in either
// case.
class DesktopSystemDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!StartDesktopForTest())
            GTEST_SKIP() << "no desktop backend";
        UiSetPersonPresentForTests(1);
    }
    void TearDown() override { UiSetPersonPresentForTests(-1); }
};

TEST_F(DesktopSystemDialog, BoxesGiveTheirDefaultButtonOnEnter)
{
    for (const SBoxRow& row : BoxDefaults())
        for (UINT uDefault = 0; uDefault < 4; ++uDefault) {
            // The default button's index sits in bits 8 and up of the box type: index 2 gives
            // 0x200, which is MB_DEFBUTTON3. The trace names the button set and index of a failing
            // pair.
            SCOPED_TRACE(std::to_string(row.uSet) + " default " + std::to_string(uDefault));
            bool bActed = false;
            ActOnNextDialog<QMessageBox>([](QMessageBox* pBox) { QTest::keyClick(pBox, Qt::Key_Return); }, &bActed);
            EXPECT_EQ(MessageBox(nullptr, L"text", L"caption", row.uSet | MB_ICONWARNING | (uDefault << 8)), row.answers[uDefault]);
            EXPECT_TRUE(bActed);
        }
}

TEST_F(DesktopSystemDialog, SaveDialogTakesATypedNameAndEnter)
{
    CDialogTempFolder folder;
    SSaveImage save(folder.Path());
    bool bActed = false;
    ActOnNextDialog<QFileDialog>(
        [](QFileDialog* pDialog) {
            // The line edit looked up below belongs to Qt's own dialog, so a native one would
            // leave nothing to type into.
            EXPECT_TRUE(pDialog->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_EQ(pDialog->nameFilters().size(), 5);
            EXPECT_EQ(pDialog->selectedNameFilter().toStdString(), "JPEG files (*.jpg)");
            auto* pName = pDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // An ASSERT in a lambda leaves only the lambda, not the test.
            ASSERT_NE(pName, nullptr);
            pName->clear();
            QTest::keyClicks(pName, QStringLiteral("shot"));
            QTest::keyClick(pName, Qt::Key_Return);
        },
        &bActed);
    ASSERT_TRUE(GetSaveFileName(&save.open));
    EXPECT_TRUE(bActed);
    // Only "shot" was typed; the extension comes from the selected JPEG filter.
    EXPECT_EQ(save.Path(), folder.Path() + "/shot.jpg");

    // The file is there now: the layer's question, answered No, is Cancel.
    folder.Touch("shot.jpg");
    SSaveImage again(folder.Path());
    bActed = false;
    bool bAsked = false;
    ActOnNextDialog<QFileDialog>(
        [&bAsked](QFileDialog* pDialog) {
            auto* pName = pDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(pName, nullptr);
            pName->clear();
            QTest::keyClicks(pName, QStringLiteral("shot"));
            // The question opens once the dialog has closed.
            ActOnNextDialog<QMessageBox>(
                [](QMessageBox* pBox) {
                    EXPECT_NE(pBox->text().toStdString().find("already exists"), std::string::npos);
                    pBox->button(QMessageBox::No)->click();
                },
                &bAsked);
            // Return closes the file dialog and brings up the question, so the action for the
            // question has to be queued before this key.
            QTest::keyClick(pName, Qt::Key_Return);
        },
        &bActed);
    EXPECT_FALSE(GetSaveFileName(&again.open));
    EXPECT_TRUE(bActed);
    EXPECT_TRUE(bAsked);
}

TEST_F(DesktopSystemDialog, ColourDialogCustomColoursRoundTrip)
{
    // Every slot gets a different red and blue, so slots in the wrong order or swapped channels
    // are noticed. The largest red is 150, which still fits a byte.
    COLORREF custom[16];
    for (int i = 0; i < 16; ++i)
        custom[i] = RGB(static_cast<BYTE>(i * 10), 0x20, static_cast<BYTE>(0xFF - i));
    CHOOSECOLOR choose;
    choose.lpCustColors = custom;
    choose.rgbResult = RGB(0xFF, 0, 0);
    choose.Flags = CC_RGBINIT | CC_FULLOPEN;
    bool bActed = false;
    ActOnNextDialog<QColorDialog>(
        [](QColorDialog* pDialog) {
            for (int i = 0; i < 16; ++i) {
                const QColor colour = QColorDialog::customColor(i);
                EXPECT_EQ(colour.red(), i * 10) << i;
                EXPECT_EQ(colour.green(), 0x20) << i;
                EXPECT_EQ(colour.blue(), 0xFF - i) << i;
            }
            EXPECT_EQ(pDialog->currentColor(), QColor(0xFF, 0, 0)) << "red from the low byte";
            // Changes a single slot, so the test can tell an updated entry from the untouched one
            // beside it.
            QColorDialog::setCustomColor(5, QColor(1, 2, 3));
            pDialog->setCurrentColor(QColor(0x12, 0x34, 0x56));
            pDialog->accept();
        },
        &bActed);
    ASSERT_TRUE(ChooseColor(&choose));
    EXPECT_TRUE(bActed);
    // A COLORREF keeps red in its low byte, so red 0x12, green 0x34 and blue 0x56 read back as
    // 0x563412. In the same way the custom colour 1, 2, 3 becomes 0x030201.
    EXPECT_EQ(choose.rgbResult, 0x563412u);
    EXPECT_EQ(custom[5], 0x030201u);
    EXPECT_EQ(custom[6], RGB(60, 0x20, 0xFF - 6));
}

TEST_F(DesktopSystemDialog, WaitCursorOverridesForTheScope)
{
    {
        // The inner block ends the object's life, and the wait cursor has to be gone after that.
        CWaitCursor wait;
        LetQtRun();
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    LetQtRun();
    EXPECT_TRUE(QGuiApplication::overrideCursor() == nullptr || QGuiApplication::overrideCursor()->shape() != Qt::WaitCursor);
}

} // namespace
