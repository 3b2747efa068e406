/*
 * Exercises message boxes and the file, folder and colour dialogs, both with nobody to answer and
 * with a scripted responder in the person's place. A scripted test queues its answer before the
 * call, then compares the return value, the caller's buffers and, in places, the recorded request.
 * When a dialog leads to a message box, the box needs an answer of its own in the script. The
 * extension rule and the wait cursor are checked without any dialog.
 */
#include <gtest/gtest.h>

#include "platform/ui/tests/SystemDialogTables.h"

namespace {

using namespace system_dialog_tables;

TEST(SystemDialogs, BoxesGiveTheirDefaultButtonWithNobodyThere)
{
    for (const SBoxRow& row : BoxDefaults())
        for (UINT uDefault = 0; uDefault < 4; ++uDefault) {
            SCOPED_TRACE(std::to_string(row.uSet) + " default " + std::to_string(uDefault));
            // The default button sits in bits 8 and up of the style: uDefault 1 becomes 0x100,
            // MB_DEFBUTTON2, which for MB_YESNO gives IDNO.
            EXPECT_EQ(MessageBox(nullptr, L"text", L"caption", row.uSet | MB_ICONQUESTION | (uDefault << 8)), row.answers[uDefault]);
        }
}

TEST(SystemDialogs, DefaultExtensionOnlyForANameWithoutOne)
{
    struct SRow {
        const wchar_t* wszPath;
        const wchar_t* wszExtension;
        const char* szExpected;
    };
    // Only a dot after the last slash counts as an extension, so dir.x/name still gets one. A dot
    // leading the default extension is not doubled, and a path ending in a slash has no name to
    // extend.
    const SRow rows[] = {
        {L"/tmp/shot", L"jpg", "/tmp/shot.jpg"},
        {L"/tmp/a.b", L"jpg", "/tmp/a.b"},
        {L"/tmp/dir.x/name", L"jpg", "/tmp/dir.x/name.jpg"},
        {L"shot", L".png", "shot.png"},
        {L"shot", L"", "shot"},
        {L"/tmp/", L"jpg", "/tmp/"},
    };
    for (const SRow& row : rows)
        EXPECT_EQ(Narrow(UiApplyDefaultExtension(row.wszPath, row.wszExtension)), row.szExpected) << Narrow(row.wszPath);
}

TEST(SystemDialogs, ResponderTranscriptOfTheSaveImageDialog)
{
    CDialogTempFolder folder;
    CSystemDialogResponder responder;
    responder.ExpectSystemDialog({true, L"shot"});
    SSaveImage save(folder.Path());
    ASSERT_TRUE(GetSaveFileName(&save.open));
    // The person typed just "shot": the initial folder is put in front and the default extension
    // behind.
    EXPECT_EQ(save.Path(), folder.Path() + "/shot.jpg");
    // Filter indexes count from 1, so this is the JPEG pair.
    EXPECT_EQ(save.open.nFilterIndex, 1u);
    ASSERT_EQ(responder.Requests().size(), 1u);
    // The caption is the dialog's default, as SSaveImage sets none. Flags 6 is OFN_HIDEREADONLY
    // (4) plus OFN_OVERWRITEPROMPT (2). The path after OK is the scripted answer, before folder
    // and extension are added.
    EXPECT_EQ(Narrow(responder.Requests()[0]),
              "save \"Save As\" [JPEG files (*.jpg)|*.jpg] [Bitmap files (*.bmp)|*.bmp] [Portable Network Graphics files (*.png)|*.png] "
              "[GIF files (*.gif)|*.gif] [All Files (*.*)|*.*] ext=jpg flags=6 -> OK shot");
    EXPECT_EQ(Narrow(responder.RequestsAsked()[0].initialFolder), folder.Path());

    // An existing file gets its question: No is Cancel, Yes keeps the name.
    folder.Touch("shot.jpg");
    // The answer is "shot" but the question names shot.jpg, so the extension has to be added
    // before the look for an existing file.
    responder.ExpectSystemDialog({true, L"shot"}).ExpectBox(L"Confirm Save As", L"shot.jpg already exists.\nDo you want to replace it?", IDNO);
    SSaveImage again(folder.Path());
    EXPECT_FALSE(GetSaveFileName(&again.open));
    responder.ExpectSystemDialog({true, L"shot.jpg"}).ExpectBox(L"Confirm Save As", L"", IDYES);
    SSaveImage yes(folder.Path());
    EXPECT_TRUE(GetSaveFileName(&yes.open));
    EXPECT_EQ(yes.Path(), folder.Path() + "/shot.jpg");
    // Without the flag nobody is asked; a name with its own extension keeps it.
    responder.ExpectSystemDialog({true, L"shot.png"});
    SSaveImage plain(folder.Path());
    plain.open.Flags = OFN_HIDEREADONLY;
    EXPECT_TRUE(GetSaveFileName(&plain.open));
    EXPECT_EQ(plain.Path(), folder.Path() + "/shot.png");
    // Cancel, and a path longer than the buffer.
    responder.ExpectSystemDialog({false, L""});
    SSaveImage cancelled(folder.Path());
    EXPECT_FALSE(GetSaveFileName(&cancelled.open));
    // 300 characters already exceed the 260 of MAX_PATH before the folder is added; the call must
    // fail rather than hand back a cut path.
    responder.ExpectSystemDialog({true, std::wstring(300, L'x')});
    SSaveImage tooLong(folder.Path());
    EXPECT_FALSE(GetSaveFileName(&tooLong.open));
}

TEST(SystemDialogs, OpenChecksThatTheFileAndFolderExist)
{
    CDialogTempFolder folder;
    folder.Touch("there.txt");
    CSystemDialogResponder responder;
    wchar_t file[MAX_PATH] = L"";
    const std::wstring initial = Wide(folder.Path());
    OPENFILENAME open;
    open.lpstrFilter = L"Text (*.txt)\0*.txt\0";
    open.lpstrFile = file;
    open.nMaxFile = MAX_PATH;
    open.lpstrInitialDir = initial.c_str();
    open.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    responder.ExpectSystemDialog({true, L"there.txt"});
    EXPECT_TRUE(GetOpenFileName(&open));
    EXPECT_EQ(Narrow(file), folder.Path() + "/there.txt");
    // One dialog answer is queued for this call. After the box is dismissed the call returns false
    // instead of asking again, since a second request would be reported as unexpected.
    responder.ExpectSystemDialog({true, L"missing.txt"}).ExpectBox(L"Open", L"missing.txt\nFile not found.\nCheck the file name and try again.", IDOK);
    EXPECT_FALSE(GetOpenFileName(&open));
    // Here the folder is missing as well as the file.
    responder.ExpectSystemDialog({true, L"/nowhere/at/all.txt"}).ExpectBox(L"Open", L"", IDOK);
    EXPECT_FALSE(GetOpenFileName(&open));
}

TEST(SystemDialogs, NobodyThereGivesCancel)
{
    // No responder exists in this test. The buffer starts with a name to show that a cancelled
    // dialog leaves it as it was; the colour below is checked the same way.
    wchar_t file[MAX_PATH] = L"name";
    OPENFILENAME save;
    save.lpstrFile = file;
    save.nMaxFile = MAX_PATH;
    EXPECT_FALSE(GetSaveFileName(&save));
    EXPECT_EQ(Narrow(file), "name");
    BROWSEINFO browse;
    EXPECT_EQ(SHBrowseForFolder(&browse), nullptr);
    COLORREF custom[16] = {};
    CHOOSECOLOR choose;
    choose.lpCustColors = custom;
    choose.rgbResult = 0x123456;
    EXPECT_FALSE(ChooseColor(&choose));
    EXPECT_EQ(choose.rgbResult, 0x123456u);
}

TEST(SystemDialogs, FolderAndColourAnswers)
{
    CDialogTempFolder folder;
    CSystemDialogResponder responder;
    responder.ExpectSystemDialog({true, Wide(folder.Path())});
    BROWSEINFO browse;
    browse.lpszTitle = L"Select the folder";
    // The returned item list belongs to the caller: it is turned into a path, then released with
    // ILFree.
    const PIDLIST_ABSOLUTE pidl = SHBrowseForFolder(&browse);
    ASSERT_NE(pidl, nullptr);
    wchar_t path[MAX_PATH] = {};
    EXPECT_TRUE(SHGetPathFromIDList(pidl, path));
    EXPECT_EQ(Narrow(path), folder.Path());
    ILFree(pidl);

    COLORREF custom[16];
    // Red is the low byte, so slot i holds the plain value i and a change to one slot stands out.
    for (int i = 0; i < 16; ++i)
        custom[i] = RGB(static_cast<BYTE>(i), 0, 0);
    // By position: OK, no path, red as the chosen colour, and custom slot 4 changed to blue.
    responder.ExpectSystemDialog({true, L"", RGB(0xFF, 0, 0), 4, RGB(0, 0, 0xFF)});
    CHOOSECOLOR choose;
    choose.lpCustColors = custom;
    choose.rgbResult = 0x00FF00;
    choose.Flags = CC_RGBINIT | CC_FULLOPEN;
    ASSERT_TRUE(ChooseColor(&choose));
    EXPECT_EQ(choose.rgbResult, 0x0000FFu) << "red is the low byte";
    EXPECT_EQ(custom[4], 0xFF0000u);
    // The neighbour of the changed slot keeps its own value, 5.
    EXPECT_EQ(custom[5], 0x000005u);
    // Index 1, because the folder dialog was request 0. The copy predates the answer, so it still
    // holds the initial green and the old value 4 in slot 4.
    EXPECT_EQ(responder.RequestsAsked()[1].colour, 0x00FF00u);
    EXPECT_EQ(responder.RequestsAsked()[1].customColours[4], 0x000004u);
}

TEST(SystemDialogs, WaitCursorForTheScope)
{
    const HCURSOR hArrow = LoadCursor(nullptr, IDC_ARROW);
    const HCURSOR hWait = LoadCursor(nullptr, IDC_WAIT);
    SetCursor(hArrow);
    {
        CWaitCursor wait;
        // SetCursor returns the cursor it replaces, so setting the wait cursor again reads the
        // current one without changing it. The check after the scope shows that the arrow came
        // back.
        EXPECT_EQ(SetCursor(hWait), hWait);
    }
    EXPECT_EQ(SetCursor(hArrow), hArrow);
}

} // namespace
