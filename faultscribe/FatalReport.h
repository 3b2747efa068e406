#pragma once
// Fatal handling: one report at a time in the process-wide report buffer,
// written to a new report file, standard error and the exceptions log; then
// the report dialog, and the end of the process with exit code 1, or a quit
// posted to the main thread.

constexpr int kReportBufferSize = 4096;

// Handles the report of the given length in the report buffer. Returns (the
// result of posting the quit) only when the report dialog is on, the
// calling thread is not the main thread and the quit was posted to the main
// thread; otherwise the process ends at once with exit code 1.
int HandleFatalReport(int iLength);
