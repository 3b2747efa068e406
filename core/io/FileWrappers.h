#pragma once
// Thin wrappers over the file system calls that log their failures in one
// fixed wording, with the system's own message text.
#include <string>

// The system's message for an error code (errno), cut at its first line
// end; empty when the system has no message for the code.
std::wstring GetWin32ErrorText(int iErrorCode);
