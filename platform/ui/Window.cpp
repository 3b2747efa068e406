/*
 * Registers window classes, creates and destroys windows, and carries messages to their
 * procedures. CreateWindowEx copies the class's procedure into a record in the window table;
 * SendMessage calls it directly, while PostMessage goes through the queue of the window's thread.
 * DestroyWindow makes two passes over the tree, WM_DESTROY from the top down and then WM_NCDESTROY
 * from the leaves up. A procedure may itself destroy windows, so a record has to be looked up
 * again after a message was sent. The class registry is shared by all threads under its mutex.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <cwctype>
#include <memory>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/WindowSurface.h"
#include "platform/ui/WindowTable.h"

namespace {

struct SWindowClassEntry {
    std::wstring name;
    WNDPROC proc;
    UINT style;
    uint16_t atom;
};

struct SClassRegistry {
    CPlatformMutex mutex;
    std::vector<SWindowClassEntry> classes;
    uint16_t nextAtom = 0xC000;
};

SClassRegistry& Classes()
{
    // Never freed, so that code still running while the program's static objects are destroyed
    // finds the registry.
    static auto* pRegistry = new SClassRegistry();
    return *pRegistry;
}

bool SameClassName(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    // Equal only when both names end together: "Edit" against "EDITOR" stops at 4, where the
    // second name still has a letter.
    return i == a.size() && b[i] == L'\0';
}

// Copies the entry out under the lock, so the caller's copy stays good when another thread
// unregisters the class.
bool FindClass(const wchar_t* wszClassName, SWindowClassEntry* pEntry)
{
    // Stays outside the lock, because RegisterClass takes the same mutex.
    RegisterBuiltInControlClasses();
    SClassRegistry& registry = Classes();
    bool bFound = false;
    registry.mutex.Lock();
    for (const SWindowClassEntry& entry : registry.classes) {
        if (SameClassName(entry.name, wszClassName)) {
            *pEntry = entry;
            bFound = true;
            break;
        }
    }
    registry.mutex.Unlock();
    return bFound;
}

void Unlink(HWND hWnd, const SWindowRecord& record)
{
    if (record.hWndParent == nullptr)
        return;
    if (SWindowRecord* pParent = window_table::FindOwn(record.hWndParent))
        std::erase(pParent->children, hWnd);
}

// Windows whose owner is the given one, on the calling thread.
std::vector<HWND> OwnedWindows(HWND hWndOwner)
{
    std::vector<HWND> owned;
    for (HWND hWnd : window_table::TopLevelWindows()) {
        const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
        if (pRecord != nullptr && pRecord->hWndOwner == hWndOwner)
            owned.push_back(hWnd);
    }
    return owned;
}

void SendDestroy(HWND hWnd)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    // Set before the message goes out, so that a handler calling DestroyWindow on this window
    // returns at once and doesn't start a second destruction.
    pRecord->bDestroying = true;
    pRecord->style &= ~WS_VISIBLE;
    SendMessage(hWnd, WM_DESTROY, 0, 0);
    // The handler may have destroyed children itself.
    pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    // A copy, because a handler that destroys a child erases it from the record's own list during
    // the loop.
    const std::vector<HWND> children = pRecord->children;
    for (HWND hWndChild : children)
        SendDestroy(hWndChild);
}

// The second pass, children first: for a parent P with a child C, WM_DESTROY goes to P and then C,
// WM_NCDESTROY to C and then P. A parent's record thus outlives those of its children.
void RetireTree(HWND hWnd)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    const std::vector<HWND> children = pRecord->children;
    for (HWND hWndChild : children)
        RetireTree(hWndChild);
    SendMessage(hWnd, WM_NCDESTROY, 0, 0);
    pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    // All of this needs the handle and its record, so Retire, which ends them, comes last.
    UiForgetWindowState(hWnd);
    UiForgetWindowMenu(hWnd);
    UiBackendForThisThread().WindowDestroyed(hWnd);
    if (pRecord->pQueue)
        pRecord->pQueue->KillTimersOf(hWnd);
    window_table::Retire(hWnd);
}

} // namespace

uint16_t RegisterClass(const WNDCLASS* pClass)
{
    if (pClass == nullptr || pClass->lpfnWndProc == nullptr || pClass->lpszClassName == nullptr ||
        *pClass->lpszClassName == L'\0')
        return 0;
    SClassRegistry& registry = Classes();
    uint16_t atom = 0;
    registry.mutex.Lock();
    bool bTaken = false;
    for (const SWindowClassEntry& entry : registry.classes)
        bTaken = bTaken || SameClassName(entry.name, pClass->lpszClassName);
    // After 0xFFFF the 16-bit counter wraps to 0, which also means failure, and registering stops
    // for good. That allows 16384 classes over the program's life, as unregistering gives no atom
    // back.
    if (!bTaken && registry.nextAtom != 0) {
        atom = registry.nextAtom++;
        registry.classes.push_back({pClass->lpszClassName, pClass->lpfnWndProc, pClass->style, atom});
    }
    registry.mutex.Unlock();
    return atom;
}

// Windows of the class live on, since their records hold their own copy of the procedure. False
// when no class has the name.
bool UnregisterClass(const wchar_t* wszClassName)
{
    if (wszClassName == nullptr)
        return false;
    SClassRegistry& registry = Classes();
    registry.mutex.Lock();
    const size_t removed =
        std::erase_if(registry.classes, [&](const SWindowClassEntry& entry) { return SameClassName(entry.name, wszClassName); });
    registry.mutex.Unlock();
    return removed > 0;
}

HWND CreateWindowEx(DWORD dwExStyle, const wchar_t* wszClassName, const wchar_t* wszWindowName, DWORD dwStyle, int32_t x,
                    int32_t y, int32_t nWidth, int32_t nHeight, HWND hWndParent, intptr_t hMenu, void* lpParam)
{
    SWindowClassEntry windowClass;
    if (wszClassName == nullptr || !FindClass(wszClassName, &windowClass))
        return nullptr;
    const bool bChild = (dwStyle & WS_CHILD) != 0;
    if (bChild && window_table::FindOwn(hWndParent) == nullptr)
        return nullptr;  // a child needs a live parent of this thread
    // An owner, unlike a parent, may belong to another thread; it only has to be alive.
    if (!bChild && hWndParent != nullptr && !IsWindow(hWndParent))
        return nullptr;
    // The default in x also replaces the y given, and the default width also replaces the height:
    // a default width with a height of 100 gives 640 x 480.
    if (x == CW_USEDEFAULT) {
        x = 0;
        y = 0;
    }
    if (nWidth == CW_USEDEFAULT) {
        nWidth = 640;
        nHeight = 480;
    }
    nWidth = std::max(nWidth, 0);
    nHeight = std::max(nHeight, 0);

    SWindowRecord initial;
    initial.pQueue = UiCurrentThreadQueue(true);
    initial.pSurface = std::make_shared<CWindowSurface>(nWidth, nHeight);
    initial.className = windowClass.name;
    initial.text = wszWindowName != nullptr ? wszWindowName : L"";
    // One argument serves two roles: the parent of a child, or the owner of any other window. A
    // record never has both.
    initial.hWndParent = bChild ? hWndParent : nullptr;
    initial.hWndOwner = bChild ? nullptr : hWndParent;
    initial.proc = windowClass.proc;
    initial.rect = RECT{x, y, x + nWidth, y + nHeight};
    initial.style = dwStyle;
    initial.exStyle = dwExStyle;
    initial.id = bChild ? hMenu : 0;
    HWND hWnd = nullptr;
    if (window_table::Allocate(std::move(initial), &hWnd) == nullptr)
        return nullptr;
    // Linked before WM_CREATE, so the handler already finds the window among its parent's
    // children, and a refusal can unlink it through DestroyWindow.
    if (bChild)
        window_table::FindOwn(hWndParent)->children.push_back(hWnd);
    UiBackendForThisThread().WindowCreated(hWnd);

    // Lives on the stack and points to the caller's strings, so a WM_CREATE handler must copy what
    // it wants to keep.
    CREATESTRUCT create;
    create.lpCreateParams = lpParam;
    create.hwndParent = hWndParent;
    create.hMenu = hMenu;
    create.cx = nWidth;
    create.cy = nHeight;
    create.x = x;
    create.y = y;
    create.style = dwStyle;
    create.lpszName = wszWindowName;
    create.lpszClass = wszClassName;
    create.dwExStyle = dwExStyle;
    if (SendMessage(hWnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hWnd);
        return nullptr;
    }
    // The handler may have destroyed the window and still given an answer other than -1.
    if (!IsWindow(hWnd))
        return nullptr;
    // Comes after WM_CREATE, so a window that was refused is never shown.
    if ((dwStyle & WS_VISIBLE) != 0)
        UiBackendForThisThread().WindowShown(hWnd);
    return hWnd;
}

bool DestroyWindow(HWND hWnd)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return false;
    if (pRecord->bDestroying)
        return true;  // already on its way (a handler called it again)
    // Goes through a list taken beforehand, since each destruction changes the table. A handle
    // that died before its turn just gives false.
    for (HWND hWndOwned : OwnedWindows(hWnd))
        DestroyWindow(hWndOwned);
    SendDestroy(hWnd);
    pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return true;
    // Only the top of the tree is taken out of its parent's list; the windows below go together
    // with their parents' records.
    Unlink(hWnd, *pRecord);
    RetireTree(hWnd);
    return true;
}

bool IsWindow(HWND hWnd)
{
    SWindowLink link;
    return hWnd != nullptr && window_table::Link(hWnd, &link);
}

uint32_t GetWindowThreadId(HWND hWnd)
{
    SWindowLink link;
    return window_table::Link(hWnd, &link) ? link.dwThreadID : 0;
}

LRESULT SendMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return 0;
    // Runs at once, ahead of anything queued. The record may be gone when the procedure returns,
    // so it isn't touched afterwards.
    return pRecord->proc(hWnd, uMsg, wParam, lParam);
}

bool PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, PayloadDeleter deleter)
{
    if (hWnd == nullptr)
        return PostThreadMessage(PlatformGetCurrentThreadId(), uMsg, wParam, lParam, deleter);
    MSG msg;
    msg.hwnd = hWnd;
    msg.message = uMsg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.deleter = deleter;
    SWindowLink link;
    if (window_table::Link(hWnd, &link) && link.pQueue && link.pQueue->Post(msg))
        return true;
    // The queue didn't take the message, so the payload is released here. The caller therefore
    // gives up lParam whatever the result, if it passed a deleter.
    if (deleter != nullptr)
        deleter(lParam);
    return false;
}
