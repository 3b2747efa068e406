/*
 * Keeps accelerator tables and turns matching key presses into WM_COMMAND messages.
 * UiNoteKeyMessage records which keys are down, and TranslateAccelerator and GetKeyState read that
 * record, so a modifier's message must be noted before the key it modifies is translated.
 */
#include "platform/ui/Accelerator.h"

#include <bitset>
#include <unordered_map>

#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

namespace {

struct SAcceleratorStore {
    // Starts at 1 because the number becomes the handle, and 0 would be the null that reports
    // failure.
    uintptr_t next = 1;
    std::unordered_map<uintptr_t, std::vector<ACCEL>> tables;
    std::bitset<256> keysDown;
};

SAcceleratorStore& AcceleratorStore()
{
    // Per thread, so a handle has meaning just on the thread that created it.
    static thread_local SAcceleratorStore store;
    return store;
}

bool KeyIsDown(UINT uVirtualKey)
{
    return uVirtualKey < 256 && AcceleratorStore().keysDown.test(uVirtualKey);
}

} // namespace

HACCEL CreateAcceleratorTable(const ACCEL* pEntries, int count)
{
    if (pEntries == nullptr || count <= 0)
        return nullptr;
    SAcceleratorStore& store = AcceleratorStore();
    const uintptr_t key = store.next++;
    store.tables[key].assign(pEntries, pEntries + count);
    return reinterpret_cast<HACCEL>(key);
}

bool DestroyAcceleratorTable(HACCEL hAccel)
{
    return AcceleratorStore().tables.erase(reinterpret_cast<uintptr_t>(hAccel)) != 0;
}

bool TranslateAccelerator(HWND hWnd, HACCEL hAccel, MSG* pMsg)
{
    if (pMsg == nullptr || !IsWindow(hWnd) || (pMsg->message != WM_KEYDOWN && pMsg->message != WM_SYSKEYDOWN))
        return false;
    auto it = AcceleratorStore().tables.find(reinterpret_cast<uintptr_t>(hAccel));
    if (it == AcceleratorStore().tables.end())
        return false;
    const bool bShift = KeyIsDown(VK_SHIFT);
    const bool bControl = KeyIsDown(VK_CONTROL);
    // Alt comes with the message itself (WM_SYSKEYDOWN's context bit).
    const bool bAlt = KeyIsDown(VK_MENU) || (pMsg->lParam & (LPARAM{1} << 29)) != 0;
    for (const ACCEL& entry : it->second) {
        if ((entry.fVirt & FVIRTKEY) == 0 || entry.key != pMsg->wParam)
            continue;
        // Modifiers must match exactly: an entry for Ctrl+S doesn't fire on Ctrl+Shift+S.
        if (((entry.fVirt & FSHIFT) != 0) != bShift || ((entry.fVirt & FCONTROL) != 0) != bControl ||
            ((entry.fVirt & FALT) != 0) != bAlt)
            continue;
        // The high word 1 marks an accelerator as the source. The handler may destroy this table,
        // so entry isn't touched after the call.
        SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
        return true;
    }
    return false;
}

int16_t GetKeyState(int nVirtKey)
{
    return nVirtKey >= 0 && KeyIsDown(static_cast<UINT>(nVirtKey)) ? static_cast<int16_t>(0x8000 | 1) : 0;
}

void UiNoteKeyMessage(const MSG& msg)
{
    // Keeps the index inside the bitset, whose set and reset throw beyond it.
    if (msg.wParam >= 256)
        return;
    if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN)
        AcceleratorStore().keysDown.set(msg.wParam);
    else if (msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP)
        AcceleratorStore().keysDown.reset(msg.wParam);
}
