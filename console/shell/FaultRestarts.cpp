/*
 * Carries the times of earlier restarts from one process to the next as comma-separated text.
 * Parsing drops what no longer counts, so the length of the parsed list alone decides whether
 * another restart is allowed.
 */
#include "console/shell/FaultRestarts.h"

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

std::vector<int64_t> ParseFaultRestarts(const std::string& text, int64_t now)
{
    std::vector<int64_t> recent;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        // Eighteen digits always fit in an int64_t, so the multiplication below cannot overflow.
        if (item.empty() || item.size() > 18)
            continue;
        int64_t value = 0;
        bool bDigits = true;
        for (char c : item) {
            if (c < '0' || c > '9') {
                bDigits = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        // The future test comes first, so the difference is not negative. With now at 1000, 401 is
        // 599 seconds old and stays, while 400 has reached 600 and is dropped.
        if (!bDigits || value > now || now - value >= kFaultRestartWindowSeconds)
            continue;
        recent.push_back(value);
    }
    std::sort(recent.begin(), recent.end());
    // Sorted oldest first, so the surplus is cut from the front.
    if (recent.size() > kMaxFaultRestarts)
        recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kMaxFaultRestarts));
    return recent;
}

std::string FormatFaultRestarts(const std::vector<int64_t>& restarts)
{
    std::string text;
    for (int64_t value : restarts) {
        if (!text.empty())
            text += ',';
        text += std::to_string(value);
    }
    return text;
}

bool MayRestartAfterFault(const std::vector<int64_t>& recent)
{
    return recent.size() < kMaxFaultRestarts;
}

int64_t FaultRestartClockSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

std::string TakeFaultRestartsFromEnvironment()
{
    const char* szValue = std::getenv(kFaultRestartsVariable);
    std::string text = szValue != nullptr ? szValue : "";
    unsetenv(kFaultRestartsVariable);
    return text;
}
