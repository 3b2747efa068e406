#pragma once
// The dated report file: <root>/<year>/<MM Month>/<day>/Exception_hh_mm_ss.txt,
// the root being the report root folder or <application data>/CVN/Crash
// Reports/<application name>. Built for fault handlers: static buffers, no
// allocation, only system calls that a signal handler may make. A report
// never replaces an older one: a second report in the same second gets
// "_2" (and so on) after its time.

// Writes the report's bytes as they are into a new report file; false when
// no file could be made. Failures are kept for LogReportFileFailures.
bool WriteReportFile(const char* data, int length);

// The path of the last report file for the system calls (UTF-8); empty when
// the last WriteReportFile made none.
const char* GetReportFilePath();

// Logs the folder and file failures of the last WriteReportFile to the
// exceptions log at level 3 (this allocates: call it after the file).
void LogReportFileFailures();
