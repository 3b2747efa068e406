#pragma once
// Fatal handling: one report at a time in the process-wide report buffer,
// sent to the exceptions log and to standard error; then the process ends
// with exit code 1.

constexpr int kReportBufferSize = 4096;

// Writes the report of the given length where it belongs and ends the
// process.
[[noreturn]] void HandleFatalReport(int iLength);
