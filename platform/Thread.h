#pragma once
// Threads on pthreads. A started thread is joinable until its handle is
// closed (detached) or joined; nothing joins behind the caller's back.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct SPlatformThreadHandle {
    pthread_t thread{};
    uint32_t dwThreadID = 0;  // the kernel's id of the thread
    bool bValid = false;
};

// The thread's body; its result becomes the thread's exit code.
using PlatformThreadEntry = int (*)(void* pArgument);

// The kernel's id of the calling thread (what reports and lock owners show).
uint32_t PlatformGetCurrentThreadId();

// Starts a thread with at least the given stack size (raised to what the
// system and the sanitizer build need). Returns 0 and fills the handle, whose
// thread id is known when this returns; else the error code (errno values).
int PlatformStartThread(size_t stackSize, PlatformThreadEntry entry, void* pArgument, SPlatformThreadHandle* pHandle);

// Detaches the thread; the handle is invalid afterwards.
void PlatformCloseThreadHandle(SPlatformThreadHandle* pHandle);

// Waits for the thread to end and gives its exit code; the handle is invalid
// afterwards. False for an invalid handle or the calling thread's own one.
bool PlatformJoinThread(SPlatformThreadHandle* pHandle, int* piExitCode);

// The OS keeps 15 bytes of a thread name; longer names are cut there, at a
// character boundary.
void PlatformSetCurrentThreadName(const char* szName);

// Windows-style priorities (-15 idle, -2 to 2, 15 time critical) as nice
// values of the thread. Raising needs a capability; false without it.
bool PlatformSetThreadPriority(const SPlatformThreadHandle* pHandle, int iPriority);

// Tests make thread starts fail with the given error code; 0 restores.
void PlatformFailThreadStartsForTesting(int iError);
