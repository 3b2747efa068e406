#include "messaging/web/PendingSetCookie.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
std::map<int32_t, std::string> g_pending;

}  // namespace

void SetPendingSetCookie(int32_t iSerialId, const std::string& value)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    if (value.empty())
        g_pending.erase(iSerialId);
    else
        g_pending[iSerialId] = value;
}

std::string TakePendingSetCookie(int32_t iSerialId)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    const auto found = g_pending.find(iSerialId);
    if (found == g_pending.end())
        return std::string();
    std::string value = std::move(found->second);
    g_pending.erase(found);
    return value;
}

void AddSetCookieLine(std::string& header, const std::string& value)
{
    const size_t end = header.rfind("\r\n\r\n");
    if (value.empty() || end == std::string::npos)
        return;
    header.insert(end + 2, "Set-Cookie: " + value + "\r\n");
}
