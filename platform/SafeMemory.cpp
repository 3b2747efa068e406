/*
 * Reads the process's own memory through process_vm_readv, so a bad address comes back as a failed
 * call instead of a fault. PlatformSafeCopy makes the one system call, and the range check and the
 * string copy are loops over it. An answer holds only for the moment of the call, since another
 * thread may unmap the range right after.
 */
#include "platform/SafeMemory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr size_t kPageSize = 4096;  // the smallest page size; chunks never straddle one

// Gives 1 to 4096, never 0, so the string copy's loop keeps moving: an address ending in 0xff0
// gives 16, a page start gives 4096.
size_t BytesToPageEnd(const void* pAddress)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(pAddress);
    return kPageSize - (address & (kPageSize - 1));
}

} // namespace

bool PlatformSafeCopy(void* pDestination, const void* pSource, size_t size)
{
    if (size == 0)
        return true;
    if (pSource == nullptr)
        return false;
    iovec local{pDestination, size};
    iovec remote{const_cast<void*>(pSource), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool PlatformIsReadable(const void* pAddress, size_t size)
{
    unsigned char scratch[256];
    const unsigned char* p = static_cast<const unsigned char*>(pAddress);
    while (size > 0) {
        const size_t chunk = size < sizeof(scratch) ? size : sizeof(scratch);
        if (!PlatformSafeCopy(scratch, p, chunk))
            return false;
        p += chunk;
        size -= chunk;
    }
    return true;
}

long PlatformSafeCopyString(char* pDestination, const char* pSource, size_t capacity, bool* pbCut)
{
    *pbCut = false;
    size_t copied = 0;
    while (copied < capacity) {
        // A partial copy fails as a whole, so a chunk never crosses a page.
        size_t chunk = BytesToPageEnd(pSource + copied);
        if (chunk > capacity - copied)
            chunk = capacity - copied;
        if (chunk > 64)
            chunk = 64;
        // Bytes after the NUL may be copied too, but a result of capacity or a cut leaves no NUL
        // in the destination.
        if (!PlatformSafeCopy(pDestination + copied, pSource + copied, chunk)) {
            if (copied == 0)
                return -1;
            *pbCut = true;
            return static_cast<long>(copied);
        }
        for (size_t i = 0; i < chunk; ++i) {
            if (pDestination[copied + i] == '\0')
                return static_cast<long>(copied + i);
        }
        copied += chunk;
    }
    return static_cast<long>(capacity);
}
