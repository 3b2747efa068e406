#pragma once
// The shell's services: opening documents with the desktop's program,
// starting programs, the known folders, the command line split as Windows
// splits it, and the calls that have nothing to do here (COM's start, the
// keep-awake request) but succeed. Paths are the system's bytes (UTF-8).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ComTypes.h"

// "open": the file (relative ones under the folder) goes to xdg-open as one
// argument, when xdg-open is on PATH and a display is there; else the open
// is only logged. "runas": the program runs directly with the parameters
// (no elevation exists); a program without '/' is looked up on PATH, and a
// relative one with '/' under the folder. Nothing passes through a shell.
// False for a start that failed, an unknown verb, or an open without a
// desktop. Starts go through PlatformGetProcessLauncher().
bool ShellExecute(const std::string& verb, const std::string& file, const std::vector<std::string>& parameters,
                  const std::string& folder);

// The first executable of the name along PATH; empty when there is none.
std::string PlatformFindProgramOnPath(const std::string& name);

enum class EKnownFolder { Desktop, Documents, Downloads, Music, Pictures, Videos, RoamingAppData, LocalAppData, Profile };
// The XDG user folder ($XDG_DOCUMENTS_DIR and the like when set to an
// absolute path, else ~/Documents and so on), the data folder for the
// application-data folders, the home folder for the profile. No trailing '/'.
// False when no home folder is known.
bool SHGetKnownFolderPath(EKnownFolder folder, std::string& path);
// $TMPDIR (when absolute) or /tmp, with its trailing '/'.
std::string GetTempPath();

// Splits a command line by the rules of CommandLineToArgvW: the program name
// ends at the first blank, or is quoted without escapes; after it, blanks
// (space, tab) separate arguments outside quotes, 2n backslashes before a
// quote give n backslashes and the quote opens or closes, 2n+1 give n and a
// literal quote, other backslashes stay, and "" inside quotes gives a quote
// and closes the quoted part. An empty line gives the program's path alone.
std::vector<std::wstring> CommandLineToArgvW(const std::wstring& commandLine);

// The user's login name, from the password database (getpwuid_r), else
// $USER; empty when neither knows it.
std::string GetUserName();

// COM needs no start here.
HRESULT CoInitialize(void* pReserved);
void CoUninitialize();
// Keep-awake flags; nothing keeps the machine awake here, and the call
// returns the flags of the previous call as Windows does.
constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
constexpr uint32_t ES_CONTINUOUS = 0x80000000;
uint32_t SetThreadExecutionState(uint32_t flags);
