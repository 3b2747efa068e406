#pragma once
// The desktop backend on Qt 6 Widgets. A program that may show windows
// registers it in main, before the layer chooses its backend; nothing
// outside this folder sees Qt.
void RegisterDesktopBackend();
// Lets Qt deliver what is pending on this thread without waiting (tests
// and grabs that must see a paint through before they read it).
void DesktopRunPendingEvents();
