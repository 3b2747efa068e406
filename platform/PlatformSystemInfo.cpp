#include "platform/PlatformSystemInfo.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The target of a /proc link; false when it cannot be read.
bool ReadLink(const char* szLink, std::string& target)
{
    char buffer[4096];
    const ssize_t length = readlink(szLink, buffer, sizeof(buffer));
    // readlink cuts a long target without saying so; a result that fills the buffer may be cut and
    // is refused.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer))
        return false;
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

bool IsProcessId(const char* szName)
{
    // Without this test an empty name would pass the loop and count as a number.
    if (*szName == '\0')
        return false;
    for (; *szName != '\0'; ++szName) {
        if (*szName < '0' || *szName > '9')
            return false;
    }
    return true;
}

} // namespace

bool PlatformGetKernelName(struct utsname* pName)
{
    return uname(pName) == 0;
}

bool PlatformIs32BitProcessOn64BitKernel()
{
    if (sizeof(void*) != 4)
        return false;
    struct utsname name {};
    if (uname(&name) != 0)
        return false;
    // Machine names such as x86_64 and aarch64 carry the 64.
    return strstr(name.machine, "64") != nullptr;
}

int PlatformGetProcessorCount()
{
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

uint64_t PlatformGetTotalPhysicalMemory()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return 0;
    // totalram counts units of mem_unit bytes; a unit of 0 is taken as single bytes.
    const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    return static_cast<uint64_t>(info.totalram) * unit;
}

bool PlatformParseMachineId(const char* text, size_t length, uint32_t* pSerial)
{
    if (text == nullptr || length < 8)
        return false;
    uint32_t serial = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int value = HexValue(text[i]);
        if (value < 0)
            return false;
        // Each digit moves the earlier ones up by four bits, so the first ends on top: "12ab34cd"
        // gives 0x12AB34CD.
        serial = (serial << 4) | static_cast<uint32_t>(value);
    }
    *pSerial = serial;
    return true;
}

bool PlatformGetVolumeSerial(uint32_t* pSerial)
{
    // The second file is tried when the first is missing, and also when its text does not start
    // with eight hexadecimal digits.
    for (const char* szFile : kMachineIdFiles) {
        const int fd = open(szFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[64];
        const ssize_t length = read(fd, text, sizeof(text));
        close(fd);
        if (length > 0 && PlatformParseMachineId(text, static_cast<size_t>(length), pSerial))
            return true;
    }
    return false;
}

bool PlatformGetOwnExecutablePath(std::string& path)
{
    return ReadLink("/proc/self/exe", path);
}

int PlatformCountProcessesOfExecutable(const std::string& path)
{
    DIR* pFolder = opendir("/proc");
    if (pFolder == nullptr)
        return -1;
    int count = 0;
    std::string executable;
    while (const dirent* pEntry = readdir(pFolder)) {
        if (!IsProcessId(pEntry->d_name))
            continue;
        const std::string link = std::string("/proc/") + pEntry->d_name + "/exe";
        // A process may end between readdir and this read; its link is then unreadable and it is
        // passed over. The calling process is counted too when path is its own executable.
        if (ReadLink(link.c_str(), executable) && executable == path)
            ++count;
    }
    closedir(pFolder);
    return count;
}

void* PlatformLoadLibrary(const char* szPath)
{
    // RTLD_NOW makes unresolved symbols fail the load here, not a later call.
    return szPath != nullptr ? dlopen(szPath, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

void PlatformFreeLibrary(void* pModule)
{
    if (pModule != nullptr)
        dlclose(pModule);
}

void* PlatformGetProcAddress(void* pModule, const char* szName)
{
    if (pModule == nullptr || szName == nullptr)
        return nullptr;
    return dlsym(pModule, szName);
}

void PlatformSleepMilliseconds(uint32_t dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // nanosleep stores the time still to go in its second argument, so each new try after a signal
    // sleeps the rest and not the whole time again.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void PlatformYieldThread()
{
    sched_yield();
}

void PlatformLogToSystemLog(const char* szText)
{
    // With no identity given, syslog names the program by its own name.
    syslog(LOG_USER | LOG_ERR, "%s", szText);
}
