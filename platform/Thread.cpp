/*
 * Wraps pthreads: starting, joining, detaching, naming and prioritising threads, with the kernel's
 * id cached per thread. A start passes a block on the starter's stack to the new thread and waits
 * on a semaphore until that thread has copied it and written back its id. The exit code travels as
 * the pthread result pointer and is turned back into an int by the join. Closing or joining resets
 * the handle, and an invalid handle is tolerated by both.
 */
#include "platform/Thread.h"

#include <semaphore.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// 0 means not asked yet; no thread has the kernel id 0.
thread_local uint32_t t_dwCachedThreadID = 0;
std::atomic<int> g_iFailThreadStarts{0};

#ifdef CORVANE_SANITIZER_BUILD
// The sanitizers' interceptors and shadow frames need far more than the
// system's stacks.
constexpr size_t kMinimumStackSize = 4 * 1024 * 1024;
#else
constexpr size_t kMinimumStackSize = 64 * 1024;
#endif

// Runs in the child after a fork. The surviving thread has inherited the parent's cached id but
// has a new one of its own, so the next call must ask the kernel again.
void ResetCachedThreadID()
{
    t_dwCachedThreadID = 0;
}

struct SStartBlock {
    PlatformThreadEntry entry;
    void* pArgument;
    uint32_t dwThreadID;
    sem_t started;
};

void* ThreadTrampoline(void* pRaw)
{
    SStartBlock* pBlock = static_cast<SStartBlock*>(pRaw);
    // Entry and argument are copied to locals first, because the block may be gone as soon as the
    // semaphore is posted.
    const PlatformThreadEntry entry = pBlock->entry;
    void* pArgument = pBlock->pArgument;
    pBlock->dwThreadID = PlatformGetCurrentThreadId();
    // The block lives on the starter's stack: no access after this post.
    sem_post(&pBlock->started);
    return reinterpret_cast<void*>(static_cast<intptr_t>(entry(pArgument)));
}

size_t RoundedStackSize(size_t stackSize)
{
    size_t size = stackSize < kMinimumStackSize ? kMinimumStackSize : stackSize;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
        size = PTHREAD_STACK_MIN;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pageSize = page > 0 ? static_cast<size_t>(page) : 4096;
    // Rounds up to whole pages. With 4096-byte pages, 65537 becomes 69632, which is 17 pages.
    return (size + pageSize - 1) / pageSize * pageSize;
}

// Higher priorities give lower nice values: 2 gives -10, 0 gives 0, -2 gives 10. Values between
// the named steps are clamped, so 5 also gives -10.
int NiceValueOf(int iPriority)
{
    if (iPriority <= -15)
        return 19;
    if (iPriority >= 15)
        return -20;
    if (iPriority < -2)
        iPriority = -2;
    if (iPriority > 2)
        iPriority = 2;
    return -5 * iPriority;
}

} // namespace

uint32_t PlatformGetCurrentThreadId()
{
    if (t_dwCachedThreadID == 0) {
        // The static makes the registration happen once per process, at the first id query.
        static const bool bAtForkRegistered = pthread_atfork(nullptr, nullptr, ResetCachedThreadID) == 0;
        (void)bAtForkRegistered;
        t_dwCachedThreadID = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_dwCachedThreadID;
}

int PlatformStartThread(size_t stackSize, PlatformThreadEntry entry, void* pArgument, SPlatformThreadHandle* pHandle)
{
    *pHandle = SPlatformThreadHandle{};
    if (const int iFail = g_iFailThreadStarts.load(std::memory_order_relaxed))
        return iFail;

    pthread_attr_t attr;
    int iError = pthread_attr_init(&attr);
    if (iError != 0)
        return iError;
    iError = pthread_attr_setstacksize(&attr, RoundedStackSize(stackSize));
    if (iError == 0) {
        SStartBlock block{entry, pArgument, 0, {}};
        if (sem_init(&block.started, 0, 0) != 0) {
            iError = errno;
        } else {
            iError = pthread_create(&pHandle->thread, &attr, ThreadTrampoline, &block);
            if (iError == 0) {
                // A signal can interrupt the wait. Returning before the post would destroy the
                // block while the new thread still uses it.
                while (sem_wait(&block.started) != 0 && errno == EINTR) {
                }
                pHandle->dwThreadID = block.dwThreadID;
                pHandle->bValid = true;
            }
            sem_destroy(&block.started);
        }
    }
    pthread_attr_destroy(&attr);
    return iError;
}

void PlatformCloseThreadHandle(SPlatformThreadHandle* pHandle)
{
    if (pHandle->bValid)
        pthread_detach(pHandle->thread);
    *pHandle = SPlatformThreadHandle{};
}

bool PlatformJoinThread(SPlatformThreadHandle* pHandle, int* piExitCode)
{
    // A thread joining itself would never finish, so that case is refused.
    if (!pHandle->bValid || pthread_equal(pHandle->thread, pthread_self()))
        return false;
    void* pResult = nullptr;
    if (pthread_join(pHandle->thread, &pResult) != 0)
        return false;
    *pHandle = SPlatformThreadHandle{};
    // PTHREAD_CANCELED is no exit code of the entry, so a cancelled thread is reported as -1.
    if (piExitCode != nullptr)
        *piExitCode = pResult == PTHREAD_CANCELED ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(pResult));
    return true;
}

void PlatformSetCurrentThreadName(const char* szName)
{
    if (szName == nullptr)
        return;
    char name[16];
    size_t length = strnlen(szName, sizeof(name));
    if (length >= sizeof(name)) {
        // If the first byte cut off continues a character, the cut moves back to that character's
        // lead byte and drops it too. Fourteen letters followed by a two-byte character keep just
        // the fourteen letters.
        length = sizeof(name) - 1;
        // Do not leave half a UTF-8 sequence at the end.
        while (length > 0 && (static_cast<unsigned char>(szName[length]) & 0xC0) == 0x80)
            --length;
    }
    memcpy(name, szName, length);
    name[length] = '\0';
    pthread_setname_np(pthread_self(), name);
}

bool PlatformSetThreadPriority(const SPlatformThreadHandle* pHandle, int iPriority)
{
    if (!pHandle->bValid)
        return false;
    // On Linux PRIO_PROCESS with a thread id changes that one thread, not the whole process.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pHandle->dwThreadID), NiceValueOf(iPriority)) == 0;
}

void PlatformFailThreadStartsForTesting(int iError)
{
    g_iFailThreadStarts.store(iError, std::memory_order_relaxed);
}
