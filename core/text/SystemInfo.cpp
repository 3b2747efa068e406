#include "core/text/SystemInfo.h"

#include <cstring>
#include <optional>

#include "core/text/FormatText.h"
#include "platform/Mutex.h"
#include "platform/PlatformSystemInfo.h"

namespace {

struct SOSVersion {
    int major;
    int minor;
    const char* szName;
};

constexpr SOSVersion kOSVersions[] = {
    {5, 0, "2000"},
    {5, 1, "XP"},
    {5, 2, "Server 2003"},
    {6, 0, "Vista/Server 2008"},
    {6, 1, "7/Server 2008 R2"},
    {6, 2, "8/Server 2012"},
    {6, 3, "8.1/Server 2012 R2"},
    {10, 0, "10/Server 2016"},
};
constexpr int kOSVersionCount = sizeof(kOSVersions) / sizeof(kOSVersions[0]);

struct SVolumeIdCache {
    CPlatformMutex mutex;
    std::optional<std::string> text;
};

SVolumeIdCache& VolumeIdCache()
{
    static SVolumeIdCache* const s_pCache = new SVolumeIdCache();
    return *s_pCache;
}

// File names are UTF-8 of the code points (not of UTF-16 units).
std::string PathToNative(const wchar_t* wszPath)
{
    std::string path;
    for (; *wszPath != L'\0'; ++wszPath) {
        const uint32_t c = static_cast<uint32_t>(*wszPath);
        if (c < 0x80) {
            path += static_cast<char>(c);
        } else if (c < 0x800) {
            path += static_cast<char>(0xC0 | (c >> 6));
            path += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            path += static_cast<char>(0xE0 | (c >> 12));
            path += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            path += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            path += static_cast<char>(0xF0 | (c >> 18));
            path += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            path += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            path += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return path;
}

} // namespace

int FindOSVersionIndex(int major, int minor)
{
    for (int i = 0; i < kOSVersionCount; ++i) {
        if (kOSVersions[i].major == major && kOSVersions[i].minor == minor)
            return i;
    }
    return -1;
}

const char* GetOSVersionName(int index)
{
    return index >= 0 && index < kOSVersionCount ? kOSVersions[index].szName : nullptr;
}

int GetOSVersionText(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return -1;
    struct utsname name {};
    if (!PlatformGetKernelName(&name))
        return FormatText(buffer, size, "unknown");
    int length = FormatText(buffer, size, "%s %s %s", name.sysname, name.release, name.machine);
    const size_t end = length >= 0 ? static_cast<size_t>(length) : strnlen(buffer, size);
    if (end > 0 && buffer[end - 1] == ' ') {
        buffer[end - 1] = '\0';
        if (length > 0)
            --length;
    }
    return length;
}

bool IsVistaOrLater()
{
    return true;
}

int GetPlatformKind()
{
    struct utsname name {};
    return PlatformGetKernelName(&name) ? 3 : 0;
}

bool IsWow64()
{
    return PlatformIs32BitProcessOn64BitKernel();
}

int GetProcessorCount()
{
    return PlatformGetProcessorCount();
}

uint64_t GetTotalPhysicalMemory()
{
    return PlatformGetTotalPhysicalMemory();
}

std::string FormatVolumeSerial(uint32_t serial)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(9, '-');
    for (int i = 0; i < 8; ++i)
        text[static_cast<size_t>(i < 4 ? i : i + 1)] = kDigits[(serial >> (28 - 4 * i)) & 0xF];
    return text;
}

bool GetVolumeIdText(std::string& out)
{
    SVolumeIdCache& cache = VolumeIdCache();
    cache.mutex.Lock();
    bool bFound = cache.text.has_value();
    if (!bFound) {
        uint32_t serial = 0;
        if (PlatformGetVolumeSerial(&serial)) {
            cache.text = FormatVolumeSerial(serial);
            bFound = true;
        }
    }
    if (bFound)
        out = *cache.text;
    cache.mutex.Unlock();
    return bFound;
}

void SetCachedVolumeIdText(const std::string& text)
{
    SVolumeIdCache& cache = VolumeIdCache();
    cache.mutex.Lock();
    if (text.empty())
        cache.text.reset();
    else
        cache.text = text;
    cache.mutex.Unlock();
}

bool GetCachedVolumeIdText(std::string& out)
{
    SVolumeIdCache& cache = VolumeIdCache();
    cache.mutex.Lock();
    const bool bFound = cache.text.has_value();
    if (bFound)
        out = *cache.text;
    else
        out.clear();
    cache.mutex.Unlock();
    return bFound;
}

int CountProcessInstances()
{
    std::string path;
    if (!PlatformGetOwnExecutablePath(path))
        return -1;
    return PlatformCountProcessesOfExecutable(path);
}

int StartWinsock()
{
    return 0;
}

void* LoadLibraryByPath(const wchar_t* wszPath)
{
    if (wszPath == nullptr)
        return nullptr;
    return PlatformLoadLibrary(PathToNative(wszPath).c_str());
}

void FreeLibraryIfLoaded(void* pModule)
{
    PlatformFreeLibrary(pModule);
}

void* GetLibraryProcAddress(void* pModule, const char* szName)
{
    return PlatformGetProcAddress(pModule, szName);
}

bool PlatformHookFalse()
{
    return false;
}
