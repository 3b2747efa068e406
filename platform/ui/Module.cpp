/*
 * Loads shared objects with dlopen and hands out their mapped base address as the handle, with a
 * process-wide table leading from that address back to the dlopen handle, the path and a load
 * count. Plain loads and private copies both end in OpenAndRecord; a private copy is first written
 * to a temporary folder made on demand. Lookup and release use the same table under its lock, and
 * the functions ending in Locked expect the caller to hold it. Modules are opened and closed
 * outside the lock, because their constructors and destructors may call back in here.
 */
#include "platform/ui/Module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/ui/Responder.h"

namespace {

// One entry stands for one mapped object, however often it is loaded: the first load fills it and
// the FreeLibrary that brings nCount to zero erases it.
struct SLoadedModule {
    // What dlopen returned. dlsym and dlclose need this value, not the base address that callers
    // hold.
    void* pHandle = nullptr;
    std::string path;
    int nCount = 0;
    bool bPrivateCopy = false;
};

struct SModuleTable {
    std::mutex lock;
    // Keyed by the mapped base address, the same number callers hold as HMODULE.
    std::map<uintptr_t, SLoadedModule> modules;
    // Empty while there is no folder.
    std::string privateFolder;
    // Copies made and not yet released, counted as soon as the file is written, before it is
    // loaded. The folder goes when this falls to zero.
    int nPrivateCopies = 0;
    pid_t owner = 0;  // the process that made the folder
    // Not reset when the folder is removed, so a number is not used twice in one process.
    uint64_t nNextCopy = 0;
    bool bCleanupRegistered = false;
};

SModuleTable& Modules()
{
    // Never destroyed: modules may be released from static destructors.
    static SModuleTable* pTable = new SModuleTable;
    return *pTable;
}

std::wstring WideFromBytes(const std::string& text)
{
    // Log lines only: bytes above ASCII show as themselves.
    return std::wstring(text.begin(), text.end());
}

// The dynamic section (l_ld) lies inside the mapped object, so dladdr on it gives the object's
// base. l_addr would not do: it is the load offset, which is 0 for a program linked at a fixed
// address. Returns 0 on failure.
uintptr_t BaseOfHandle(void* pHandle)
{
    link_map* pMap = nullptr;
    if (dlinfo(pHandle, RTLD_DI_LINKMAP, &pMap) != 0 || pMap == nullptr)
        return 0;
    Dl_info info{};
    if (dladdr(pMap->l_ld, &info) == 0)
        return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// dlopen with a null name gives the main program's handle. It is opened once and kept, so no
// dlclose has to balance it.
void* ProgramHandle()
{
    static void* pProgram = dlopen(nullptr, RTLD_NOW);
    return pProgram;
}

uintptr_t ProgramBase()
{
    static const uintptr_t base = ProgramHandle() != nullptr ? BaseOfHandle(ProgramHandle()) : 0;
    return base;
}

// The caller holds table.lock. Clearing the name at the end makes the next PrivateFolderLocked
// start a new folder.
void RemovePrivateFolderLocked(SModuleTable& table)
{
    // A forked child that exits leaves its parent's copies alone.
    if (table.privateFolder.empty() || table.owner != getpid())
        return;
    // Only copies of this process are in it; a copy still loaded at exit is
    // unlinked while mapped, which Linux allows.
    for (auto& [base, module] : table.modules) {
        if (module.bPrivateCopy)
            unlink(module.path.c_str());
    }
    rmdir(table.privateFolder.c_str());
    table.privateFolder.clear();
}

void RemovePrivateFolderAtExit()
{
    // Runs during exit, which works because the table is allocated once and not destroyed.
    SModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    RemovePrivateFolderLocked(table);
}

// The caller holds table.lock. Returns the existing folder or makes one; an empty string means
// failure and leaves the table unchanged.
std::string PrivateFolderLocked(SModuleTable& table)
{
    if (!table.privateFolder.empty())
        return table.privateFolder;
    std::string folder;
    if (!PlatformMakePrivateTempFolder("cvn-modules-", folder))
        return {};
    // lstat does not follow a symbolic link, so a link fails the directory test. The mask 077
    // covers the group and other bits: 0700 passes, 0750 leaves 050 and is refused.
    struct stat st {};
    // mkdtemp makes it 0700 and ours; anything else is not used.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        rmdir(folder.c_str());
        return {};
    }
    table.privateFolder = folder;
    table.owner = getpid();
    // The folder can be removed and made again many times, but the exit handler needs registering
    // once.
    if (!table.bCleanupRegistered) {
        table.bCleanupRegistered = true;
        std::atexit(RemovePrivateFolderAtExit);
    }
    return folder;
}

// Copies a regular file under a name that must not exist yet. pError must not be null here, unlike
// in the public functions.
bool CopyKeepingTimes(const std::string& from, const std::string& to, std::string* pError)
{
    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        *pError = from + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(source);
        *pError = from + ": not a regular file";
        return false;
    }
    // O_EXCL | O_NOFOLLOW: the name is new and ours, never a planted link.
    const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    if (target < 0) {
        *pError = to + ": " + std::strerror(errno);
        close(source);
        return false;
    }
    bool bOk = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(source, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            bOk = false;
            break;
        }
        // write may take fewer bytes than asked. If 65536 were read and 40000 written, the next
        // turn writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(target, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                bOk = false;
                break;
            }
            done += w;
        }
        if (!bOk)
            break;
    }
    if (bOk) {
        // The times are set after the last write, since a later write would move the modification
        // time again.
        uint64_t creation = 0, access = 0, write = 0;
        if (PlatformGetFileTimes(from.c_str(), &creation, &access, &write))
            PlatformSetFileTimes(target, &creation, &access, &write);  // the creation time may not keep
    } else {
        *pError = to + ": " + std::strerror(errno);
    }
    close(source);
    if (close(target) != 0)
        bOk = false;
    // A partial file must not stay: O_EXCL would make a later copy under the same name fail.
    if (!bOk)
        unlink(to.c_str());
    return bOk;
}

HMODULE OpenAndRecord(const std::string& path, bool bPrivateCopy, std::string* pError)
{
    // Clears an older error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    void* pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr) {
        const char* szError = dlerror();
        const std::string error = szError != nullptr ? szError : path + ": cannot be loaded";
        if (pError != nullptr)
            *pError = error;
        UiLog(1, L"LoadLibrary failed: " + WideFromBytes(error));
        return nullptr;
    }
    const uintptr_t base = BaseOfHandle(pHandle);
    if (base == 0) {
        dlclose(pHandle);
        if (pError != nullptr)
            *pError = path + ": no base address";
        return nullptr;
    }
    // Taken only after dlopen has returned. The mutex is not recursive, so a module constructor
    // that loads another module would deadlock if it were held earlier.
    SModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    SLoadedModule& module = table.modules[base];
    // dlopen of an object already mapped gives the same base, so a second load finds this entry
    // and only raises the count from 1 to 2. The first load's path stays.
    if (module.nCount == 0) {
        module.pHandle = pHandle;
        module.path = path;
        module.bPrivateCopy = bPrivateCopy;
    }
    ++module.nCount;  // dlopen counts too: one dlclose per FreeLibrary
    return reinterpret_cast<HMODULE>(base);
}

}  // namespace

HMODULE LoadLibrary(const std::string& path, std::string* pError)
{
    return OpenAndRecord(path, false, pError);
}

namespace {

// A slash or a dot name would lead the copy out of the private folder.
bool IsPlainCopyName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An empty copy name numbers the copy.
HMODULE LoadCopy(const std::string& path, const std::string& copyName, std::string* pError, bool* pCopied)
{
    std::string error;
    std::string copy;
    int iCopyErrno = 0;
    {
        // Held through the whole copy, so that a release on another thread cannot remove the
        // folder while the file is being written.
        SModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        const std::string folder = PrivateFolderLocked(table);
        if (folder.empty()) {
            iCopyErrno = errno;
            error = "no private temporary folder: " + std::string(std::strerror(errno));
        } else if (!copyName.empty() && !IsPlainCopyName(copyName)) {
            iCopyErrno = EINVAL;
            error = copyName + ": not a plain file name";
        } else {
            const size_t slash = path.rfind('/');
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            // With no name given, copying /opt/app/plug.so as the third numbered copy gives
            // 3-plug.so in the folder, so copies of one file do not collide.
            copy = folder + '/' + (copyName.empty() ? std::to_string(++table.nNextCopy) + '-' + name : copyName);
            if (CopyKeepingTimes(path, copy, &error)) {
                // Counted before the load. Otherwise another thread's FreeLibrary could bring the
                // count to zero and drop the folder between here and OpenAndRecord.
                ++table.nPrivateCopies;
            } else {
                iCopyErrno = errno;
                copy.clear();
            }
        }
        // A folder made just for this failed copy is not left behind.
        if (copy.empty() && table.nPrivateCopies == 0)
            RemovePrivateFolderLocked(table);
    }
    // Set before the load is tried, so a null result with true here means that the copy was made
    // but could not be loaded.
    if (pCopied != nullptr)
        *pCopied = !copy.empty();
    if (copy.empty()) {
        if (pError != nullptr)
            *pError = error;
        UiLog(1, L"LoadLibrary of a private copy failed: " + WideFromBytes(error));
        // Restored last, because the clean-up and the logging above may have changed errno.
        errno = iCopyErrno;
        return nullptr;
    }
    HMODULE hModule = OpenAndRecord(copy, true, pError);
    if (hModule == nullptr) {
        // No table entry owns the file after a failed load, so FreeLibrary would not delete it;
        // the file and its count are undone here.
        SModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        unlink(copy.c_str());
        if (--table.nPrivateCopies == 0)
            RemovePrivateFolderLocked(table);
    }
    return hModule;
}

}  // namespace

HMODULE LoadLibraryPrivateCopy(const std::string& path, std::string* pError)
{
    return LoadCopy(path, std::string(), pError, nullptr);
}

HMODULE LoadLibraryPrivateCopyAs(const std::string& path, const std::string& copyName, std::string* pError,
                                 bool* pCopied)
{
    // LoadCopy would take an empty name as a request for a numbered copy, so it is refused here.
    if (copyName.empty()) {
        if (pCopied != nullptr)
            *pCopied = false;
        errno = EINVAL;
        return nullptr;
    }
    return LoadCopy(path, copyName, pError, pCopied);
}

void* GetProcAddress(HMODULE hModule, const char* szName)
{
    if (szName == nullptr)
        return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(hModule);
    void* pHandle = nullptr;
    // Null and the program's own base are not in the table; both search through the program's
    // handle.
    if (base == 0 || base == ProgramBase()) {
        pHandle = ProgramHandle();
    } else {
        SModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        const auto it = table.modules.find(base);
        if (it != table.modules.end())
            pHandle = it->second.pHandle;
    }
    return pHandle != nullptr ? dlsym(pHandle, szName) : nullptr;
}

// Undoes one load. With nCount 2 the first call leaves the entry at 1 and the second erases it,
// while dlclose runs once in each call. False for a handle not in the table, the program's own
// included.
bool FreeLibrary(HMODULE hModule)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(hModule);
    void* pHandle = nullptr;
    std::string removePath;
    {
        SModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        const auto it = table.modules.find(base);
        if (it == table.modules.end())
            return false;
        pHandle = it->second.pHandle;
        if (--it->second.nCount == 0) {
            if (it->second.bPrivateCopy)
                removePath = it->second.path;
            table.modules.erase(it);
        }
        if (!removePath.empty()) {
            // The file is unlinked while the module is still mapped; the mapping stays valid until
            // dlclose below.
            unlink(removePath.c_str());
            if (--table.nPrivateCopies == 0)
                RemovePrivateFolderLocked(table);
        }
    }
    // Outside the lock: the module's destructors may use this table.
    return dlclose(pHandle) == 0;
}

HMODULE GetModuleHandle(const char* szName)
{
    if (szName == nullptr)
        return reinterpret_cast<HMODULE>(ProgramBase());
    const std::string name = szName;
    SModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    // Searched in order of base address, so of several modules with one file name the lowest base
    // wins. A numbered copy answers to its numbered name, such as 1-plug.so.
    for (const auto& [base, module] : table.modules) {
        const size_t slash = module.path.rfind('/');
        const std::string fileName = slash == std::string::npos ? module.path : module.path.substr(slash + 1);
        if (module.path == name || fileName == name)
            return reinterpret_cast<HMODULE>(base);
    }
    return nullptr;
}

HMODULE GetModuleHandleFromAddress(const void* pAddress)
{
    // dli_fbase is the same number that BaseOfHandle puts in the table, so the result can be used
    // as a key there.
    Dl_info info{};
    if (pAddress == nullptr || dladdr(pAddress, &info) == 0)
        return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

std::string GetModuleFileName(HMODULE hModule)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(hModule);
    if (base == 0 || base == ProgramBase()) {
        std::string path;
        return PlatformGetProgramPath(path) ? path : std::string();
    }
    {
        SModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        const auto it = table.modules.find(base);
        if (it != table.modules.end())
            return it->second.path;
    }
    // A library the program links: its name as the loader has it.
    Dl_info info{};
    // The base must match exactly: an address in the middle of a module is not a handle and gives
    // an empty name.
    if (dladdr(reinterpret_cast<const void*>(base), &info) != 0 && info.dli_fname != nullptr &&
        reinterpret_cast<uintptr_t>(info.dli_fbase) == base)
        return info.dli_fname;
    return {};
}

// Shares the folder with the private copies, so files put here live under the same removal rules.
std::string UiMakePrivateTempFolder()
{
    SModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    return PrivateFolderLocked(table);
}
