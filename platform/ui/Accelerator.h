#pragma once
// Accelerator tables and the keyboard state that they read. A table entry
// is a virtual key with its modifiers and a command id; TranslateAccelerator
// in a message filter turns a key press that matches into WM_COMMAND with
// code 1 to the window given.
#include <vector>

#include "platform/ui/WindowTypes.h"

struct HACCEL__;
using HACCEL = HACCEL__*;

// ACCEL's flags.
constexpr uint8_t FVIRTKEY = 0x01;
constexpr uint8_t FSHIFT = 0x04;
constexpr uint8_t FCONTROL = 0x08;
constexpr uint8_t FALT = 0x10;

struct ACCEL {
    uint8_t fVirt = FVIRTKEY;
    uint16_t key = 0;  // a virtual key
    uint16_t cmd = 0;
};

struct SAcceleratorTemplate {
    int iID = 0;
    std::vector<ACCEL> entries;
};

// A module's tables by number: LoadAccelerators(module, number) in Resources.h.
HACCEL CreateAcceleratorTable(const ACCEL* pEntries, int count);
bool DestroyAcceleratorTable(HACCEL hAccel);

// True when the message was a key press of the table (WM_COMMAND was sent).
bool TranslateAccelerator(HWND hWnd, HACCEL hAccel, MSG* pMsg);

// The calling thread's keyboard as its taken messages left it: the high
// bit (a negative answer) while the key is down. VK_CONTROL, VK_SHIFT,
// VK_MENU and the others.
int16_t GetKeyState(int nVirtKey);
// The layer's own: GetMessage and PeekMessage note each key message taken.
void UiNoteKeyMessage(const MSG& msg);
