#pragma once
// SIGTERM and SIGINT close the main window the normal way. main() blocks
// them before any thread exists (threads inherit the mask), so they stay
// pending until the GUI loop reads them from a signalfd beside its queue.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

// Blocks both signals in the calling thread and opens the descriptor.
bool UiBlockTerminationSignals();
// On the GUI thread: its loop reads the signals from now on; the first one
// posts WM_CLOSE to the window, later ones change nothing. A signal that
// came earlier is handled once the loop runs. False without the blocked
// signals.
bool UiCloseOnTerminationSignal(HWND hWndMain);

// For the loop: the descriptor when the calling thread reads the signals,
// else -1; and the reading itself.
int UiTerminationSignalDescriptorForThisThread();
void UiHandleTerminationSignals();
