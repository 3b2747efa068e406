/*
 * Drives a real browser host through the fixture's m_pHost and checks what the program would
 * notice: return values, the order of the events in m_events, and the log. Most tests show
 * kScriptTestPage, call its functions by name, and read the outcome from the document title or
 * from a CWebTestServices object the page calls back. Engine events arrive while the test pumps,
 * so a check for something that must happen waits for it, and a check for something that must not
 * happen pumps for a while first. The last test needs no engine and checks the script text
 * encoding directly.
 */
#include <QtCore/QTimer>

#include "platform/ui/Automation.h"
#include "platform/ui/Responder.h"
#include "platform/ui/browser/BrowserScriptText.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"

namespace {

const VARTYPE kWebOneInt[] = {VT_I4};
const VARTYPE kWebOneText[] = {VT_BSTR};

// The ids and argument types here must stay in step with Call, which takes id 1 as GetDeviceName
// and any other as Note, and reads lVal or bstrVal without checking the type.
const SDispatchMember kWebTestMembers[] = {
    {L"GetDeviceName", 1, DISPATCH_METHOD, kWebOneInt, 1, VT_BSTR},
    {L"Note", 2, DISPATCH_METHOD, kWebOneText, 1, VT_EMPTY},
};

// The test's automation object: it writes down every call into a log that
// the test writes too.
class CWebTestServices final : public CDispatchObject {
public:
    // The log is held by reference, so it must outlive every call the page can make on this
    // object.
    explicit CWebTestServices(std::vector<std::wstring>& log)
        : CDispatchObject(kWebTestMembers, std::size(kWebTestMembers)), m_log(log)
    {
    }
    // Runs inside each Note, after it was written down.
    std::function<void()> onNote;

protected:
    HRESULT Call(const SDispatchMember& member, uint16_t, const std::vector<VARIANT>& args, VARIANT& result) override
    {
        if (member.id == 1) {
            m_log.push_back(L"GetDeviceName " + std::to_wstring(args[0].lVal));
            result = MakeVariant(L"Device " + std::to_wstring(args[0].lVal));
        } else {
            // The entry is written before onNote runs, so it is there even when onNote destroys
            // the host that made the call.
            m_log.push_back(L"Note " + args[0].bstrVal);
            if (onNote)
                onNote();
        }
        return S_OK;
    }

private:
    std::vector<std::wstring>& m_log;
};

// The functions show their work in the title or through appservices, which belongs to one document
// and must be set again after each new page. Pair adds the argument count, so a dropped argument
// shows. The async functions give a promise, and the tests rely on InvokeScript waiting for it:
// Hang gives one that never settles, Rejects one that fails.
const char kScriptTestPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
var appservices = null;
function SetAppServices(o) { appservices = o; }
function Pair(a, b) { document.title = a + ',' + b + ',' + arguments.length; }
function Throws() { document.title = 'threw'; throw new Error('on purpose'); }
async function Rejects() { throw new Error('on purpose'); }
async function Show(id) {
  var name = await appservices.GetDeviceName(Number(id));
  await appservices.Note('shown ' + name);
}
async function Echo(text) { await appservices.Note(text); }
async function CallsUnknown() { await appservices.NoSuchMethod(1); }
async function TitleThenWait() {
  document.title = 'during';
  await new Promise(function (resolve) { setTimeout(resolve, 300); });
}
function Go() { location.href = 'next.html'; }
function Hang() { return new Promise(function () {}); }
function Boxes() { alert('box'); document.title = confirm('sure?') + ',' + prompt('name?'); }
</script></head><body>script page</body></html>)";

// Shared by the tests of this file, so a test that reads it clears it before it sets the sink.
std::vector<std::wstring> g_webLogLines;

void CollectWebLog(void*, int iLevel, const std::wstring& line)
{
    // The level goes in front, so level 2 with the text "x" becomes "2 x" and one search can check
    // both.
    g_webLogLines.push_back(std::to_wstring(iLevel) + L" " + line);
}

class WebEngineHost : public BrowserHostTest {};

TEST_F(WebEngineHost, CreateGivesADocumentAndWriteGivesDocumentCompleteThenOnePostedDownloadComplete)
{
    ASSERT_TRUE(m_pHost->Create(m_hParent, RECT{20, 10, 420, 310}, 555));
    ASSERT_NE(m_pHost->Window(), nullptr);
    EXPECT_EQ(GetDlgItem(m_hParent, 555), m_pHost->Window());
    EXPECT_TRUE(m_events.heard.empty()) << "the host's own empty document is not told";
    m_pHost->Write(L"<html><head><title>First</title></head><body>page</body></html>");
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_events.IndexOf(L"DownloadComplete") < m_events.heard.size(); }));
    // The extra time lets a wrongly repeated DownloadComplete arrive before the events are
    // counted.
    PumpBrowserFor(300);
    const size_t iBegin = m_events.IndexOf(L"DownloadBegin");
    const size_t iNavigate = m_events.IndexOf(L"NavigateComplete ");
    const size_t iDocument = m_events.IndexOf(L"DocumentComplete ");
    const size_t iDownload = m_events.IndexOf(L"DownloadComplete");
    // IndexOf gives the size of the list when nothing matches. With iDocument below the size, the
    // two comparisons that follow also prove that the earlier events were heard.
    ASSERT_LT(iDocument, m_events.heard.size());
    EXPECT_LT(iBegin, iNavigate);
    EXPECT_LT(iNavigate, iDocument);
    EXPECT_LT(iDocument, iDownload);
    EXPECT_EQ(m_events.Count(L"DownloadComplete"), 1u) << "one per load, from the layer's queue";
    EXPECT_EQ(m_events.Count(L"DownloadComplete outside the queue"), 0u);
    EXPECT_TRUE(m_events.Heard(L"Title First"));
    const std::string folder = "file://" + BrowserTestPageFolder() + "/";
    // Widening byte by byte keeps the path right as long as it is ASCII.
    const std::wstring base(folder.begin(), folder.end());
    EXPECT_TRUE(m_events.Heard(L"NavigateComplete " + base)) << "a written page is at the page folder";
    EXPECT_TRUE(m_events.Heard(L"DocumentComplete " + base));
    EXPECT_EQ(m_events.IndexOf(L"BeforeNavigate"), m_events.heard.size()) << "writing is no navigation";
    EXPECT_EQ(m_pHost->DownloadsPerLoad(), 1);

    // The window was created 420 - 20 = 400 wide, so a width of 300 shows that the move took
    // effect.
    m_pHost->Move(RECT{0, 0, 300, 200});
    RECT rect;
    ASSERT_TRUE(GetWindowRect(m_pHost->Window(), &rect));
    EXPECT_EQ(rect.right - rect.left, 300);
    ASSERT_TRUE(m_pHost->Clear());
    EXPECT_FALSE(m_pHost->InvokeScript(L"Pair", {L"1", L"2"})) << "the new document has none of the page's functions";
    m_pHost->Destroy();
    EXPECT_EQ(m_pHost->Window(), nullptr);
    EXPECT_EQ(GetDlgItem(m_hParent, 555), nullptr);
}

TEST_F(WebEngineHost, ScriptCallsGiveTheTextsInOrderAndTellWhetherTheFunctionRan)
{
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    EXPECT_TRUE(m_pHost->InvokeScript(L"Pair", {L"1", L"2"}));
    EXPECT_TRUE(WaitForTitle(L"1,2,2")) << "the first text is the first parameter";
    // Pair joins an empty text, "x" and the count 2, which makes ",x,2".
    EXPECT_TRUE(m_pHost->InvokeScript(L"Pair", {nullptr, L"x"}));
    EXPECT_TRUE(WaitForTitle(L",x,2")) << "a null text is empty";

    // Names that the page does not define as its own function run nothing.
    for (const wchar_t* wszName : {L"Missing", L"alert", L"appservices", L"Pair(); Throws", L"__proto__"})
        EXPECT_FALSE(m_pHost->InvokeScript(wszName, {L"1", L"2"})) << std::string(wszName, wszName + wcslen(wszName));
    // The page's boxes are answered at once, as nobody is there.
    EXPECT_TRUE(m_pHost->InvokeScript(L"Boxes", {}));
    // A dismissed confirm gives false and a dismissed prompt gives null, and Boxes joins the two.
    EXPECT_TRUE(WaitForTitle(L"false,null"));
    // Throws changes the title before it throws, so false here means that the function did not
    // finish normally, not that it did not start.
    EXPECT_FALSE(m_pHost->InvokeScript(L"Throws", {}));
    EXPECT_FALSE(m_pHost->InvokeScript(L"Rejects", {}));
    ASSERT_TRUE(WaitForTitle(L"threw"));
    PumpBrowserFor(200);
    // Had the name "Pair(); Throws" been run as code above, it would have set this title too, and
    // Boxes would have changed it in between, giving a count of 2.
    EXPECT_EQ(m_events.Count(L"Title threw"), 1u) << "only Throws changed the title";
}

TEST_F(WebEngineHost, AnAwaitedAppServicesCallRunsBeforeTheInvokeReturns)
{
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    std::vector<std::wstring> log;
    auto pServices = std::make_shared<CWebTestServices>(log);
    ASSERT_TRUE(m_pHost->InvokeScriptWithObject(L"SetAppServices", pServices));
    log.push_back(L"invoke starts");
    EXPECT_TRUE(m_pHost->InvokeScript(L"Show", {L"5"}));
    log.push_back(L"invoke ended");
    // Both calls stand between the two marks, in the order in which Show awaits them. So the
    // object is served while InvokeScript is still waiting, and the name returned by the first
    // call reaches the second.
    EXPECT_EQ(log, (std::vector<std::wstring>{L"invoke starts", L"GetDeviceName 5", L"Note shown Device 5", L"invoke ended"}));
    // An unknown method of the object rejects, and so fails the call.
    EXPECT_FALSE(m_pHost->InvokeScript(L"CallsUnknown", {}));
}

// The program may close a map view from inside a call the page made.
TEST_F(WebEngineHost, AHostDestroyedOrDeletedInsideItsOwnScriptCallGivesFalse)
{
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    std::vector<std::wstring> log;
    auto pServices = std::make_shared<CWebTestServices>(log);
    ASSERT_TRUE(m_pHost->InvokeScriptWithObject(L"SetAppServices", pServices));
    // Echo awaits Note, so the host loses its window while its own InvokeScript is still on the
    // stack. The call must come back with false instead of waiting for an answer from a page that
    // is gone.
    pServices->onNote = [&] { m_pHost->Destroy(); };
    EXPECT_FALSE(m_pHost->InvokeScript(L"Echo", {L"destroyed"}));
    EXPECT_EQ(m_pHost->Window(), nullptr);
    EXPECT_EQ(log, (std::vector<std::wstring>{L"Note destroyed"}));

    // Events of the first page must not be taken for those of the second.
    m_events.heard.clear();
    ASSERT_TRUE(ShowPage(kScriptTestPage)) << "a destroyed host is created again";
    ASSERT_TRUE(m_pHost->InvokeScriptWithObject(L"SetAppServices", pServices));
    pServices->onNote = [&] { m_pHost.reset(); };
    // m_pHost becomes null while the call runs, so the call goes through a plain pointer, which
    // must not be used once InvokeScript has returned.
    IBrowserHost* pHost = m_pHost.get();
    EXPECT_FALSE(pHost->InvokeScript(L"Echo", {L"deleted"}));
    EXPECT_EQ(m_pHost, nullptr);
    // Gives engine events still under way for the deleted host the chance to run while the test
    // can notice them.
    PumpBrowserFor(300);
    EXPECT_EQ(log.back(), L"Note deleted");
}

TEST_F(WebEngineHost, HostileTextsArriveUnchangedAndRunNothing)
{
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    std::vector<std::wstring> log;
    ASSERT_TRUE(m_pHost->InvokeScriptWithObject(L"SetAppServices", std::make_shared<CWebTestServices>(log)));
    // The texts try to end a string literal, a script element, a source line, a JSON array or a
    // template literal, and to be read as markup. The last one adds characters outside ASCII, one
    // of them beyond 16 bits, and control characters.
    const std::wstring texts[] = {
        L"it's \"quoted\"",
        L"back\\slash\\",
        L"</script><script>document.title='pwned'</script>",
        L"line\u2028separator\u2029paragraph",
        L"<b>markup</b> &amp; <img src=x onerror=\"document.title='pwned'\">",
        L"\"]);document.title='pwned';([\"",
        L"${document.title='pwned'}",
        L"caf\u00E9 \U0001F600 tab\tnew\nline",
    };
    // Echo hands its argument back through Note, so the comparison covers the way into the page
    // and the way out again. Clearing the log first makes each comparison demand exactly one call.
    for (const std::wstring& text : texts) {
        log.clear();
        EXPECT_TRUE(m_pHost->InvokeScript(L"Echo", {text.c_str()}));
        EXPECT_EQ(log, (std::vector<std::wstring>{L"Note " + text}));
    }
    PumpBrowserFor(200);
    EXPECT_FALSE(m_events.Heard(L"Title pwned"));
}

TEST_F(WebEngineHost, EventsRaisedDuringAScriptCallReachTheHandlerAfterItReturned)
{
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    // While this is set, the recorder marks an event as heard inside the call. TitleThenWait
    // changes the title at once and then waits 300 ms, so the title event falls due while
    // InvokeScript is still waiting.
    m_events.bInsideHostCall = true;
    EXPECT_TRUE(m_pHost->InvokeScript(L"TitleThenWait", {}));
    m_events.bInsideHostCall = false;
    EXPECT_FALSE(m_events.Heard(L"Title during inside the call"));
    EXPECT_TRUE(PumpBrowserUntil([&] { return m_events.Heard(L"Title during"); }));
}

TEST_F(WebEngineHost, APagesOwnNavigationIsToldFirstAndACancelKeepsThePage)
{
    // The target must exist, or its missing title would say nothing about the cancel.
    WriteBrowserTestFile(BrowserTestPageFolder() + "/next.html", "<title>Next</title><body>next</body>");
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    const std::string next = "file://" + BrowserTestPageFolder() + "/next.html";
    const std::wstring nextUrl(next.begin(), next.end());
    m_events.bCancelNavigation = true;
    // Go succeeds even though the navigation is refused: it merely starts the navigation, and the
    // handler is asked separately.
    EXPECT_TRUE(m_pHost->InvokeScript(L"Go", {}));
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_events.Heard(L"BeforeNavigate " + nextUrl); }));
    // A navigation that went on in spite of the cancel would have shown its title by then.
    PumpBrowserFor(500);
    EXPECT_FALSE(m_events.Heard(L"Title Next"));
    EXPECT_TRUE(m_pHost->InvokeScript(L"Pair", {L"still", L"here"})) << "the page stayed";

    m_events.bCancelNavigation = false;
    EXPECT_TRUE(m_pHost->InvokeScript(L"Go", {}));
    ASSERT_TRUE(WaitForTitle(L"Next"));
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_events.Heard(L"DocumentComplete " + nextUrl); }));
    EXPECT_TRUE(m_events.Heard(L"NavigateComplete " + nextUrl));
}

LRESULT PostCountingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
std::vector<std::string> g_webPostsSeen;

// Writes down the order in which the layer delivers posted messages and a timer; other messages
// get the default handling.
LRESULT PostCountingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg >= WM_USER + 10 && uMsg <= WM_USER + 12) {
        g_webPostsSeen.push_back("post " + std::to_string(uMsg - WM_USER));
        return 0;
    }
    if (uMsg == WM_TIMER) {
        g_webPostsSeen.push_back("timer");
        // The timer repeats until it is killed, and further "timer" entries would break the
        // comparison of the whole list.
        KillTimer(hWnd, wParam);
        return 0;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

TEST_F(WebEngineHost, AFunctionThatNeverEndsGivesFalseAfterTheBoundAndQueuedPostsThenFollowInOrder)
{
    ASSERT_TRUE(ShowPage(kScriptTestPage));
    SWebEngineBrowserSettings settings = BrowserTestSettings();
    settings.scriptCallTimeoutMs = 1500;
    // Registering again changes the bound for the host that already exists, as it applies to later
    // calls.
    RegisterWebEngineBrowserHost(settings);
    const HWND hCounter = CreateTestWindow(&PostCountingProc, L"CorvaneBrowserPostCounter", L"", 0, 0, 10, 10);
    ASSERT_NE(hCounter, nullptr);
    g_webPostsSeen.clear();
    g_webLogLines.clear();
    UiSetLogSink(&CollectWebLog, nullptr);
    // Two posts are waiting and a 1 ms timer is soon due when the call starts, and a third post
    // arrives after 200 ms, well within the 1500 ms bound. If the wait ran the layer's queue, the
    // list would not be empty on return.
    ASSERT_TRUE(PostMessage(hCounter, WM_USER + 10, 0, 0));
    ASSERT_TRUE(PostMessage(hCounter, WM_USER + 11, 0, 0));
    SetTimer(hCounter, 1, 1);
    // Posted while the call waits, from Qt's own loop.
    QTimer::singleShot(200, [hCounter] { PostMessage(hCounter, WM_USER + 12, 0, 0); });
    EXPECT_FALSE(m_pHost->InvokeScript(L"Hang", {}));
    EXPECT_TRUE(g_webPostsSeen.empty()) << "no layer message ran inside the call: " << g_webPostsSeen.size();
    UiSetLogSink(nullptr, nullptr);
    ASSERT_EQ(g_webLogLines.size(), 1u);
    EXPECT_NE(g_webLogLines[0].find(L"2 The page's script function Hang did not finish within 1500 ms"), std::wstring::npos);
    ASSERT_TRUE(PumpBrowserUntil([] { return g_webPostsSeen.size() >= 4; }));
    // The third post comes after the two queued before the call. The timer fell due long before
    // but comes last, as a timer message gives way to posted messages.
    EXPECT_EQ(g_webPostsSeen, (std::vector<std::string>{"post 10", "post 11", "post 12", "timer"}));
    // The page still answers later calls.
    EXPECT_TRUE(m_pHost->InvokeScript(L"Pair", {L"after", L"hang"}));
    DestroyWindow(hCounter);
}

TEST_F(WebEngineHost, CreateFailsWhenNoEmptyDocumentComesInTime)
{
    SWebEngineBrowserSettings settings = BrowserTestSettings();
    // A bound of 0 ms has passed before the engine can deliver the document, which forces the
    // failure without a broken engine.
    settings.emptyDocumentTimeoutMs = 0;
    RegisterWebEngineBrowserHost(settings);
    g_webLogLines.clear();
    UiSetLogSink(&CollectWebLog, nullptr);
    EXPECT_FALSE(m_pHost->Create(m_hParent, RECT{0, 0, 100, 100}, 555));
    UiSetLogSink(nullptr, nullptr);
    // A failed Create must leave no half-made window behind, neither in the host nor under the id
    // in the parent.
    EXPECT_EQ(m_pHost->Window(), nullptr);
    EXPECT_EQ(GetDlgItem(m_hParent, 555), nullptr);
    ASSERT_EQ(g_webLogLines.size(), 1u);
    EXPECT_NE(g_webLogLines[0].find(L"no empty document"), std::wstring::npos);
}

TEST(BrowserScriptText, TextsBecomeAsciiJsonThatEndsNoStringLineOrScript)
{
    EXPECT_EQ(BrowserJsonString(L"plain"), "\"plain\"");
    EXPECT_EQ(BrowserJsonString(L"a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(BrowserJsonString(L"</script>"), "\"\\u003c/script\\u003e\"");
    // Both separators end a line in older JavaScript, and the ampersand could start a character
    // reference in markup, so they are escaped like the control characters.
    EXPECT_EQ(BrowserJsonString(L"\u2028\u2029\n\x01&"), "\"\\u2028\\u2029\\n\\u0001\\u0026\"");
    // 0x1F600 - 0x10000 is 0xF600. Its upper ten bits, 0x3D, give d83d and its lower ten, 0x200,
    // give de00.
    EXPECT_EQ(BrowserJsonString(L"\U0001F600"), "\"\\ud83d\\ude00\"");
    // 0x110000 is one past the last Unicode code point, so it becomes the replacement character.
    // The test needs a wchar_t wider than 16 bits.
    EXPECT_EQ(BrowserJsonString(std::wstring(1, static_cast<wchar_t>(0x110000))), "\"\\ufffd\"");
    EXPECT_EQ(BrowserJsonTextArray({L"1", nullptr, L"\u00E9"}), "[\"1\",\"\",\"\\u00e9\"]");
    EXPECT_EQ(BrowserJsonTextArray({}), "[]");
}

} // namespace
