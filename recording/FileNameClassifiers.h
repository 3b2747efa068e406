#pragma once
// What the files of the storage folders are, from their names alone:
// recordings, snapshots, logs, transfer lists, diagnostic files, and the
// number (device identifier) some names carry.
#include <cstdint>
#include <string>

// Each is true when a prefix of its list begins the name; number gets the
// decimal number after a per-device prefix, else 0.
bool ClassifyLocationsLogFileName(const std::wstring& name, int32_t& number);
bool ClassifyEventsLogFileName(const std::wstring& name, int32_t& number);
bool ClassifyDebugLogFileName(const std::wstring& name, int32_t& number);
bool ClassifyTransfersListFileName(const std::wstring& name, int32_t& number);
// "DIAG*.log", 14 digits + ".bin", "dmlog_*.dml".
bool IsDiagnosticFileName(const std::wstring& name);
// A still image, a motion or image snapshot, or a recording base name; the
// number is the device identifier field.
bool ClassifySnapshotFileName(const std::wstring& name, int32_t& number);
// A recording set member (digits and '_' before the first dot) or a log,
// diagnostic or transfers list file; never a name without an extension.
bool IsRemovableFileName(const std::wstring& path);
