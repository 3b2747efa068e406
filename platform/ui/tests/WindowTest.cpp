/*
 * Checks the life of windows: creation and its refusal, the order of destruction, stale handles,
 * text and state, lookup, calls from another thread, and class registration. CUiTestWindows
 * registers a class and routes messages to lambdas, while CWindowJournal lists creation and
 * destruction messages of several windows in one sequence. The tests run on the thread that owns
 * the windows, apart from one that starts a second thread to send from.
 */
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ui/WindowThreadCheck.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// Records which window saw which message, as "name:message".
class CWindowJournal {
public:
    // The returned handler keeps a pointer to this journal and its own copy of the name. A
    // createAnswer of -1 makes the window refuse its creation.
    UiTestHandler Handler(const std::string& name, LRESULT createAnswer = 0)
    {
        return [this, name, createAnswer](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT* pResult) {
            if (uMsg == WM_CREATE || uMsg == WM_DESTROY || uMsg == WM_NCDESTROY)
                m_entries.push_back(name + ":" + (uMsg == WM_CREATE ? "create" : uMsg == WM_DESTROY ? "destroy" : "ncdestroy"));
            if (uMsg == WM_CREATE) {
                *pResult = createAnswer;
                // Answers WM_CREATE itself, so createAnswer is what the creating call gets to see.
                return true;
            }
            // The destruction messages must go on to the default path: the fixture forgets a
            // window's handler after WM_NCDESTROY only when the handler has not claimed it.
            return false;
        };
    }
    std::vector<std::string> m_entries;
};

} // namespace

TEST(UiWindow, CreationAnsweredWithMinusOneFailsAndDestroysTheWindow)
{
    CUiTestWindows windows;
    CWindowJournal journal;
    EXPECT_EQ(windows.Create(journal.Handler("refused", -1)), nullptr);
    // A refused window still gets both destruction messages, so a handler can release there
    // whatever it set up in WM_CREATE.
    EXPECT_EQ(journal.m_entries, (std::vector<std::string>{"refused:create", "refused:destroy", "refused:ncdestroy"}));
    EXPECT_EQ(FindWindow(CUiTestWindows::kClassName, nullptr), nullptr);
}

TEST(UiWindow, CreationPassesItsParametersToWmCreate)
{
    CUiTestWindows windows;
    CREATESTRUCT seen;
    HWND hWndParent = windows.Create(nullptr);
    const HWND hWnd = windows.Create(
        [&](HWND, UINT uMsg, WPARAM, LPARAM lParam, LRESULT*) {
            // Copies the structure, since lParam is only a pointer to it for the length of the
            // message.
            if (uMsg == WM_CREATE)
                seen = *reinterpret_cast<const CREATESTRUCT*>(lParam);
            return false;
        },
        hWndParent, WS_CHILD | WS_VISIBLE, L"child text", 5456);
    ASSERT_NE(hWnd, nullptr);
    EXPECT_EQ(seen.hwndParent, hWndParent);
    // For a child window the menu argument carries the control id, which GetDlgCtrlID and
    // GetDlgItem then use.
    EXPECT_EQ(seen.hMenu, 5456);
    EXPECT_EQ(seen.style, WS_CHILD | WS_VISIBLE);
    EXPECT_EQ(std::wstring(seen.lpszName), L"child text");
    EXPECT_EQ(GetDlgCtrlID(hWnd), 5456);
    EXPECT_EQ(GetDlgItem(hWndParent, 5456), hWnd);
    EXPECT_EQ(GetParent(hWnd), hWndParent);
}

TEST(UiWindow, DestructionReachesTheParentFirstThenTheChildrenAndOwnedPopupsGoFirst)
{
    CUiTestWindows windows;
    CWindowJournal journal;
    const HWND hWndFrame = windows.Create(journal.Handler("frame"));
    const HWND hWndChild = windows.Create(journal.Handler("child"), hWndFrame, WS_CHILD);
    const HWND hWndGrandchild = windows.Create(journal.Handler("grandchild"), hWndChild, WS_CHILD);
    const HWND hWndPopup = windows.Create(journal.Handler("popup"), hWndFrame, WS_POPUP);
    // With WS_POPUP the window passed as parent becomes the owner, not a parent.
    ASSERT_EQ(GetWindowOwner(hWndPopup), hWndFrame);
    // Drops the creation entries so that only the destruction is compared.
    journal.m_entries.clear();

    EXPECT_TRUE(DestroyWindow(hWndFrame));
    // The owned popup goes completely before the frame starts. Then "destroy" runs from the frame
    // down to the grandchild, and "ncdestroy" comes back from the grandchild up to the frame.
    EXPECT_EQ(journal.m_entries, (std::vector<std::string>{"popup:destroy", "popup:ncdestroy", "frame:destroy", "child:destroy",
                                                           "grandchild:destroy", "grandchild:ncdestroy", "child:ncdestroy",
                                                           "frame:ncdestroy"}));
    for (HWND hWnd : {hWndFrame, hWndChild, hWndGrandchild, hWndPopup})
        EXPECT_FALSE(IsWindow(hWnd));
}

TEST(UiWindow, ADestroyedHandleNeverBecomesValidAgain)
{
    CUiTestWindows windows;
    const HWND hWndOld = windows.Create(nullptr);
    ASSERT_TRUE(DestroyWindow(hWndOld));
    std::vector<HWND> later;
    // Repeated creation and destruction gives a freed handle value many chances to come up again.
    for (int i = 0; i < 50; ++i) {
        later.push_back(windows.Create(nullptr));
        ASSERT_NE(later.back(), hWndOld);
        EXPECT_FALSE(IsWindow(hWndOld));
        DestroyWindow(later.back());
    }
    int iDeleted = 0;
    // The post fails because the window is gone, but the cleanup function must still run, exactly
    // once, or whatever lParam owned would leak.
    EXPECT_FALSE(PostMessage(hWndOld, WM_USER, 0, reinterpret_cast<LPARAM>(&iDeleted), [](LPARAM lParam) {
        ++*reinterpret_cast<int*>(lParam);
    }));
    EXPECT_EQ(iDeleted, 1);
    EXPECT_EQ(SendMessage(hWndOld, WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(hWndOld));
}

TEST(UiWindow, TextRectanglesShowEnableAndStyleState)
{
    CUiTestWindows windows;
    std::vector<UINT> notices;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg == WM_MOVE || uMsg == WM_SIZE || uMsg == WM_SHOWWINDOW || uMsg == WM_ENABLE)
            notices.push_back(uMsg);
        return false;
    });
    EXPECT_TRUE(SetWindowText(hWnd, L"Corvane Monitor"));
    EXPECT_EQ(GetWindowText(hWnd), L"Corvane Monitor");
    wchar_t small[5];
    // The size of 5 includes the terminator, so 4 characters are copied and 4 is returned.
    EXPECT_EQ(SendMessage(hWnd, WM_GETTEXT, 5, reinterpret_cast<LPARAM>(small)), 4);
    EXPECT_EQ(std::wstring(small), L"Corv");

    RECT rect;
    ASSERT_TRUE(GetWindowRect(hWnd, &rect));
    EXPECT_EQ(rect.left, 10);
    // The top at 20 plus the height of 200.
    EXPECT_EQ(rect.bottom, 220);
    EXPECT_TRUE(MoveWindow(hWnd, 100, 50, 790, 610, false));
    ASSERT_TRUE(GetClientRect(hWnd, &rect));
    // The client area is as large as the whole window, with nothing taken off for a frame.
    EXPECT_EQ(rect.right, 790);
    EXPECT_EQ(rect.bottom, 610);

    EXPECT_FALSE(IsWindowVisible(hWnd));
    // ShowWindow returns whether the window was visible before, hence false and then true.
    EXPECT_FALSE(ShowWindow(hWnd, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(hWnd));
    EXPECT_TRUE(ShowWindow(hWnd, SW_SHOW));  // no change, no notice
    // EnableWindow returns whether the window was disabled before. The state itself is kept as the
    // WS_DISABLED style bit.
    EXPECT_FALSE(EnableWindow(hWnd, false));
    EXPECT_FALSE(IsWindowEnabled(hWnd));
    EXPECT_NE(GetWindowLongPtr(hWnd, GWL_STYLE) & WS_DISABLED, 0);
    // MoveWindow changed both place and size and so sent one notice for each; the second
    // ShowWindow added none.
    EXPECT_EQ(notices, (std::vector<UINT>{WM_MOVE, WM_SIZE, WM_SHOWWINDOW, WM_ENABLE}));

    // Returns the value replaced, which starts at 0.
    EXPECT_EQ(SetWindowLongPtr(hWnd, GWLP_USERDATA, 77), 0);
    EXPECT_EQ(GetWindowLongPtr(hWnd, GWLP_USERDATA), 77);
}

TEST(UiWindow, ChildIsVisibleOnlyWithItsParent)
{
    CUiTestWindows windows;
    const HWND hWndParent = windows.Create(nullptr);
    const HWND hWndChild = windows.Create(nullptr, hWndParent, WS_CHILD | WS_VISIBLE);
    // The child has WS_VISIBLE, but its parent is still hidden.
    EXPECT_FALSE(IsWindowVisible(hWndChild));
    ShowWindow(hWndParent, SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(hWndChild));
}

TEST(UiWindow, FindWindowLooksAtTopLevelTextsOnly)
{
    CUiTestWindows windows;
    const HWND hWndFirst = windows.Create(nullptr, nullptr, WS_OVERLAPPEDWINDOW, L"Corvane Monitor");
    windows.Create(nullptr, hWndFirst, WS_CHILD, L"Inner");
    const HWND hWndSecond = windows.Create(nullptr, nullptr, WS_OVERLAPPEDWINDOW, L"Corvane Monitor");
    // Two windows carry this text; the one created first is found.
    EXPECT_EQ(FindWindow(nullptr, L"Corvane Monitor"), hWndFirst);
    // Class names are compared without regard to case. When both a class and a text are given,
    // both must match, so OtherClass below finds nothing.
    EXPECT_EQ(FindWindow(L"corvanetestwindow", L"Corvane Monitor"), hWndFirst);
    EXPECT_EQ(FindWindow(nullptr, L"Inner"), nullptr);
    EXPECT_EQ(FindWindow(L"OtherClass", L"Corvane Monitor"), nullptr);
    DestroyWindow(hWndFirst);
    EXPECT_EQ(FindWindow(nullptr, L"Corvane Monitor"), hWndSecond);
}

TEST(UiWindow, SendMessageFromAnotherThreadDoesNotCallTheWindow)
{
    CUiTestWindows windows;
    int iCalls = 0;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT* pResult) {
        if (uMsg != WM_USER + 7)
            return false;
        ++iCalls;
        *pResult = 5;
        return true;
    });
    // Starts at -1, so a 0 afterwards shows that the refused call really returned 0.
    LRESULT fromOther = -1;
    // The refusal as builds without the thread check give it; debug builds
    // report the call (WindowThreadCheckTest).
    const bool bChecked = UiSetWindowThreadChecks(false);
    // Joined at once, so the result can be read without a race. The earlier check setting is put
    // back only after the thread has ended.
    std::thread([&] { fromOther = SendMessage(hWnd, WM_USER + 7, 0, 0); }).join();
    UiSetWindowThreadChecks(bChecked);
    EXPECT_EQ(fromOther, 0);
    EXPECT_EQ(iCalls, 0);
    // The same message from the owning thread does reach the handler and brings back its 5.
    EXPECT_EQ(SendMessage(hWnd, WM_USER + 7, 0, 0), 5);
    EXPECT_EQ(iCalls, 1);
}

TEST(UiWindow, ClassRegistryRefusesDuplicatesAndUnknownClasses)
{
    // Its constructor registers CorvaneTestWindow, the name that the next registration repeats in
    // capitals.
    CUiTestWindows windows;
    WNDCLASS again;
    again.lpfnWndProc = &DefWindowProc;
    again.lpszClassName = L"CORVANETESTWINDOW";
    // Zero is the failure value: a name differing only in case counts as a duplicate.
    EXPECT_EQ(RegisterClass(&again), 0);
    EXPECT_EQ(CreateWindowEx(0, L"NoSuchClass", L"", 0, 0, 0, 10, 10, nullptr, 0, nullptr), nullptr);
    WNDCLASS own;
    own.lpfnWndProc = &DefWindowProc;
    own.lpszClassName = L"CorvaneTestOwnClass";
    EXPECT_NE(RegisterClass(&own), 0);
    EXPECT_TRUE(UnregisterClass(L"CorvaneTestOwnClass"));
    // Once unregistered, the class is as unknown as one that was never there.
    EXPECT_EQ(CreateWindowEx(0, L"CorvaneTestOwnClass", L"", 0, 0, 0, 10, 10, nullptr, 0, nullptr), nullptr);
}
