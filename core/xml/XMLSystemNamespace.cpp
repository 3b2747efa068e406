#include "core/xml/XMLSystemNamespace.h"

#include <atomic>
#include <forward_list>

#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"

namespace {

constexpr const wchar_t* kDefaultURI = L"urn:corvane:cvn";

std::atomic<const wchar_t*> g_wszURI{kDefaultURI};

} // namespace

const wchar_t* GetSystemXMLNamespaceURI()
{
    return g_wszURI.load(std::memory_order_acquire);
}

void SetSystemXMLNamespaceURI(const std::wstring& uri)
{
    // Every value stays for the life of the process: the setting changes at
    // most a few times, and readers may still hold an earlier one.
    static CMutualExclusion s_mutex;
    static std::forward_list<std::wstring> s_values;
    CMutualExclusionLock lock(s_mutex, kInfiniteWait);
    s_values.push_front(uri);
    g_wszURI.store(s_values.front().c_str(), std::memory_order_release);
}
