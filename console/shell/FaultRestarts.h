#pragma once
// The restarts after faults are capped: at most 3 within 10 minutes. Their
// times (seconds on the boot clock, which goes on across exec) travel in one
// environment variable from a faulted process to the copy it execs; every
// process takes the variable out of its environment at start, so nothing it
// starts sees it.
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char kFaultRestartsVariable[] = "OPSDESK_FAULT_RESTARTS";
constexpr size_t kMaxFaultRestarts = 3;
constexpr int64_t kFaultRestartWindowSeconds = 600;

// The restarts of the last 10 minutes before now, oldest first; entries
// that are not plain decimal numbers, lie in the future or are older are
// dropped, and at most the newest kMaxFaultRestarts are kept.
std::vector<int64_t> ParseFaultRestarts(const std::string& text, int64_t now);
std::string FormatFaultRestarts(const std::vector<int64_t>& restarts);
// True while another restart is allowed.
bool MayRestartAfterFault(const std::vector<int64_t>& recent);

int64_t FaultRestartClockSeconds();
// Reads the variable and removes it from this process's environment.
std::string TakeFaultRestartsFromEnvironment();
