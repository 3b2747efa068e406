#pragma once
// Measures how much stack a function uses: it runs on a thread whose stack
// is `size` bytes of memory painted beforehand, and the result is the bytes
// from the top down to the deepest one written (thread start and the C
// library's thread block included). SIZE_MAX when the thread cannot start.
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>

inline size_t MeasuredStackUse(size_t size, const std::function<void()>& function)
{
    void* pStack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pStack == MAP_FAILED)
        return SIZE_MAX;
    std::memset(pStack, 0xA5, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, pStack, size);
    struct SCall {
        const std::function<void()>* pFunction;
    } call{&function};
    pthread_t thread;
    size_t used = SIZE_MAX;
    if (pthread_create(
            &thread, &attributes,
            [](void* pArgument) -> void* {
                (*static_cast<SCall*>(pArgument)->pFunction)();
                return nullptr;
            },
            &call) == 0) {
        pthread_join(thread, nullptr);
        const unsigned char* pBytes = static_cast<const unsigned char*>(pStack);
        size_t untouched = 0;
        while (untouched < size && pBytes[untouched] == 0xA5)
            ++untouched;
        used = size - untouched;
    }
    pthread_attr_destroy(&attributes);
    munmap(pStack, size);
    return used;
}
