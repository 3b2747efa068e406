/*
 * Fills a buffer from getrandom, going round again after a signal or a short read; on false, part
 * of it may already be filled.
 */
#include "platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>

bool PlatformGetRandomBytes(void* pBuffer, size_t size)
{
    unsigned char* p = static_cast<unsigned char*>(pBuffer);
    while (size > 0) {
        const ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}
