#pragma once
// The process entry of OpsDesk: the process-wide services, the one-copy
// check, the main frame inside the message loop, and after the loop the
// restart of a faulted console (capped) or the clean-up.
#include <string>
#include <vector>

// The other-copy dialog and its answers.
constexpr int kOtherInstanceDialogID = 310;
constexpr int kOtherInstanceIgnore = 1020;
constexpr int kOtherInstanceClose = 1051;
// The exit code of a copy that ended because another one runs and there is
// no display to ask on; not the fault code 1, so nothing starts it again.
constexpr int kOtherInstanceExitCode = 3;
// The exit code of a command line that names an option it cannot take.
constexpr int kBadCommandLineExitCode = 2;
// The dialog's "Ignore" given in advance, so that a copy without a display
// (its own session, home and ports) can run beside another one.
constexpr char kOtherInstanceOption[] = "--other-instance=";
constexpr char kOtherInstanceIgnoreValue[] = "ignore";

struct SOpsDeskCommandLine {
    bool bHeadless = false;
    // The first argument was exactly "NoElevation": the copy may not ask
    // for elevation again (there is none to ask for here).
    bool bElevationForbidden = false;
    // "--other-instance=ignore": run beside another copy without asking.
    bool bIgnoreOtherInstances = false;
    // An "--other-instance=" with any other value, as given; the program
    // does not start.
    std::string badOption;
    // What the session loading reads: the session file first.
    std::vector<std::string> arguments;
};

// "--headless" and "--other-instance=..." are taken off first; then an
// argv[1] of "NoElevation".
SOpsDeskCommandLine ParseOpsDeskCommandLine(int argc, char** argv);

// The program; returns the exit code (a restart does not return).
int OpsDeskMain(int argc, char** argv);
