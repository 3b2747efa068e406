/*
 * Exercises the fake host inside a real parent window, with a listener that writes each event down
 * as a line of text. The tests configure the host, create its window, drive it and then compare
 * the listener's lines or the transcript with a full expected list, so both order and absence are
 * checked. Posted events reach the listener only when Pump runs the queue, and several tests look
 * at the lines before and after that.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/Automation.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/UiTestWindow.h"
#include "testing/browser/FakeBrowserHost.h"

namespace {

// A top-level parent and a host inside it; the windows and the queue go
// with the test.
class FakeBrowserHost : public ::testing::Test {
protected:
    // The fatal assertion stops the test here, so no test body runs without a parent window.
    void SetUp() override
    {
        m_hParent = m_windows.Create(nullptr);
        ASSERT_NE(m_hParent, nullptr);
    }
    // Also runs after tests that destroyed the host themselves, so Destroy has to bear being
    // called twice. It comes before the fixture's members go, while the parent still exists.
    void TearDown() override { m_host.Destroy(); }
    static int Pump() { return CUiTestWindows::Pump(); }

    CUiTestWindows m_windows;
    HWND m_hParent = nullptr;
    CFakeBrowserHost m_host;
};

// The least an automation object can be: only its identity matters, as the test compares pointers.
class CFakeHostPageObject final : public CDispatchObject {
public:
    CFakeHostPageObject() : CDispatchObject(nullptr, 0) {}

protected:
    HRESULT Call(const SDispatchMember&, uint16_t, const std::vector<VARIANT>&, VARIANT&) override { return S_OK; }
};

// Writes down each event it hears and whether the host was inside a call.
class CHeardBrowserEvents final : public IBrowserHostEvents {
public:
    std::vector<std::wstring> heard;
    bool bInsideHostCall = false;
    std::wstring cancelUrl;

    bool OnBeforeNavigate(const std::wstring& url) override
    {
        Note(L"BeforeNavigate " + url);
        // True is the cancel that makes Play stop and return false.
        return url == cancelUrl;
    }
    void OnDocumentComplete(const std::wstring& url) override { Note(L"DocumentComplete " + url); }
    void OnDownloadBegin() override { Note(L"DownloadBegin"); }
    void OnProgressChange(int32_t progress, int32_t progressMax) override
    {
        Note(L"Progress " + std::to_wstring(progress) + L"/" + std::to_wstring(progressMax));
    }
    // The test raises bInsideHostCall around Write, so a download complete delivered directly
    // instead of through the queue would leave a different line and fail the comparison.
    void OnDownloadComplete() override { Note(bInsideHostCall ? L"DownloadComplete inside the call" : L"DownloadComplete"); }
    void OnNavigateComplete(const std::wstring& url, bool bTopLevel) override
    {
        Note(std::wstring(bTopLevel ? L"NavigateComplete " : L"FrameNavigateComplete ") + url);
    }
    void OnStatusTextChange(const std::wstring& text) override { Note(L"Status " + text); }
    void OnTitleChange(const std::wstring& text) override { Note(L"Title " + text); }

private:
    void Note(const std::wstring& line) { heard.push_back(line); }
};

TEST_F(FakeBrowserHost, ScriptedFunctionsGetTheirTextsInOrderAndGiveTheirResult)
{
    std::vector<std::vector<std::wstring>> seen;
    m_host.ScriptFunction(L"SetLocation", [&](const std::vector<std::wstring>& arguments) {
        seen.push_back(arguments);
        return true;
    });
    m_host.ScriptFunction(L"SetCenter", false);
    // The name is already scripted, so the false result comes from the missing document alone; the
    // empty seen list shows that the function did not run.
    EXPECT_FALSE(m_host.InvokeScript(L"SetLocation", {L"1"})) << "no document before Create";
    EXPECT_TRUE(seen.empty());

    ASSERT_TRUE(m_host.Create(m_hParent, RECT{10, 20, 210, 120}, 555));
    // The null in third place has to arrive as an empty text, keeping "name" in fourth place.
    EXPECT_TRUE(m_host.InvokeScript(L"SetLocation", {L"1", L"2", nullptr, L"name"}));
    EXPECT_FALSE(m_host.InvokeScript(L"SetCenter", {L"45.000000", L"9.000000"}));
    // An undefined name gives the same false as a function scripted to fail; the transcript still
    // keeps the call, as the last checks show.
    EXPECT_FALSE(m_host.InvokeScript(L"RemoveDevice", {L"7"})) << "a name the page does not define";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::wstring>{L"1", L"2", L"", L"name"}));
    const auto centres = m_host.CallsOf(L"SetCenter");
    // One call, although SetLocation and RemoveDevice were invoked too: CallsOf picks by name.
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_EQ(centres[0], (std::vector<std::wstring>{L"45.000000", L"9.000000"}));
    ASSERT_FALSE(m_host.Transcript().empty());
    EXPECT_EQ(m_host.Transcript().back().operation, L"InvokeScript");
    EXPECT_EQ(m_host.Transcript().back().arguments, (std::vector<std::wstring>{L"RemoveDevice", L"7"}));
    EXPECT_FALSE(m_host.Transcript().back().bResult);
}

// The three map pages' loads: the download completes come from the queue,
// each after the event call that raised it has returned.
TEST_F(FakeBrowserHost, EachMapPagesLoadPlaysItsEventsWithPostedDownloadCompletes)
{
    for (const int nDownloads : {4, 2, 3}) {
        SCOPED_TRACE(nDownloads);
        CHeardBrowserEvents events;
        // The host keeps this raw pointer, so it is destroyed at the end of the round, while
        // events still exists.
        m_host.SetEvents(&events);
        m_host.SetLoadEvents(FakeMapPageLoad(nDownloads));
        ASSERT_TRUE(m_host.Create(m_hParent, RECT{0, 0, 200, 100}, 555));
        ASSERT_TRUE(m_host.Clear());
        events.bInsideHostCall = true;
        m_host.Write(L"<html></html>");
        events.bInsideHostCall = false;
        // Checked before the queue runs: the download completes have been posted but not heard.
        EXPECT_EQ(events.heard, (std::vector<std::wstring>{L"NavigateComplete about:blank", L"DocumentComplete about:blank"}));
        // The count of messages handled must be exactly the downloads, 4 in the first round, so a
        // stray message in the queue would fail here as well.
        EXPECT_EQ(Pump(), nDownloads);
        std::vector<std::wstring> expected{L"NavigateComplete about:blank", L"DocumentComplete about:blank"};
        // They come last although FakeMapPageLoad lists them before the document complete, because
        // posting delays them.
        expected.insert(expected.end(), static_cast<size_t>(nDownloads), L"DownloadComplete");
        EXPECT_EQ(events.heard, expected);
        m_host.Destroy();
    }
}

TEST_F(FakeBrowserHost, SequencesPlayEveryEventKindAndACancelStopsTheRest)
{
    CHeardBrowserEvents events;
    events.cancelUrl = L"https://refused.example/";
    m_host.SetEvents(&events);
    ASSERT_TRUE(m_host.Create(m_hParent, RECT{0, 0, 200, 100}, 555));
    // The first URL differs from cancelUrl, so nothing is cancelled and all six events are heard.
    EXPECT_TRUE(m_host.Play({{EFakeBrowserEvent::BeforeNavigate, L"file:///pages/osm.html"},
                             {EFakeBrowserEvent::DownloadBegin, L""},
                             {EFakeBrowserEvent::FrameNavigateComplete, L"file:///pages/frame.html"},
                             {EFakeBrowserEvent::ProgressChange, L"", 50, 100},
                             {EFakeBrowserEvent::StatusTextChange, L"Loading"},
                             {EFakeBrowserEvent::TitleChange, L"Map"}}));
    // The refused navigation is itself heard, but the document complete after it is not; that
    // makes seven lines in total.
    EXPECT_FALSE(m_host.Play({{EFakeBrowserEvent::BeforeNavigate, L"https://refused.example/"},
                              {EFakeBrowserEvent::DocumentComplete, L"https://refused.example/"}}));
    EXPECT_EQ(events.heard, (std::vector<std::wstring>{L"BeforeNavigate file:///pages/osm.html", L"DownloadBegin",
                                                       L"FrameNavigateComplete file:///pages/frame.html", L"Progress 50/100",
                                                       L"Status Loading", L"Title Map",
                                                       L"BeforeNavigate https://refused.example/"}));
}

TEST_F(FakeBrowserHost, TranscriptHoldsEveryCallAndQueuedDownloadCompletesGoWithTheWindow)
{
    CHeardBrowserEvents events;
    m_host.SetEvents(&events);
    m_host.SetLoadEvents(FakeMapPageLoad(2));
    m_host.SetDownloadsPerLoad(2);
    ASSERT_TRUE(m_host.Create(m_hParent, RECT{10, 20, 210, 120}, 555));
    EXPECT_EQ(GetParent(m_host.Window()), m_hParent);
    EXPECT_EQ(GetDlgItem(m_hParent, 555), m_host.Window());
    // Queues two download completes, which are deliberately left unpumped until the window is
    // gone.
    m_host.Write(L"<p>page</p>");
    EXPECT_EQ(m_host.Document(), L"<p>page</p>");
    m_host.Move(RECT{0, 0, 300, 200});
    RECT moved;
    ASSERT_TRUE(GetWindowRect(m_host.Window(), &moved));
    // GetWindowRect gives screen coordinates, so the width is taken as a difference, which the
    // parent's position does not affect.
    EXPECT_EQ(moved.right - moved.left, 300);
    const auto pObject = std::make_shared<CFakeHostPageObject>();
    // Needed for the true result below; the object would be kept without it.
    m_host.ScriptFunction(L"SetAppServices", true);
    EXPECT_TRUE(m_host.InvokeScriptWithObject(L"SetAppServices", pObject));
    EXPECT_EQ(m_host.PageObject(), pObject);
    m_host.Stop();
    m_host.Destroy();
    EXPECT_EQ(m_host.Window(), nullptr);
    // Gives any download complete still queued its chance to run; without this the count of 0
    // would prove nothing.
    Pump();
    EXPECT_EQ(std::count(events.heard.begin(), events.heard.end(), L"DownloadComplete"), 0)
        << "the window took its queued download completes with it";
    EXPECT_EQ(m_host.DownloadsPerLoad(), 2);

    std::vector<std::wstring> operations;
    for (const SFakeBrowserCall& call : m_host.Transcript())
        operations.push_back(call.operation);
    // Six entries: setting events, scripting functions and reading Window, Document or PageObject
    // leave no trace in the transcript.
    EXPECT_EQ(operations, (std::vector<std::wstring>{L"Create", L"Write", L"Move", L"InvokeScriptWithObject", L"Stop", L"Destroy"}));
    EXPECT_EQ(m_host.Transcript()[0].arguments, (std::vector<std::wstring>{L"10,20,210,120", L"555"}));
    // Only the name is recorded; the object passed along has to be checked through PageObject.
    EXPECT_EQ(m_host.Transcript()[3].arguments, (std::vector<std::wstring>{L"SetAppServices"}));
}

TEST_F(FakeBrowserHost, AHostWhoseCreateFailsHasNoWindowAndRunsNoFunction)
{
    m_host.FailCreate(true);
    // Scripted to succeed, so the false from InvokeScript can only come from there being no
    // document.
    m_host.ScriptFunction(L"f", true);
    EXPECT_FALSE(m_host.Create(m_hParent, RECT{0, 0, 10, 10}, 555));
    EXPECT_EQ(m_host.Window(), nullptr);
    EXPECT_FALSE(m_host.InvokeScript(L"f", {}));
    EXPECT_FALSE(m_host.Clear());
}

} // namespace
