#pragma once
// Random bytes from the kernel for every value that protects something
// (keys, nonces, cookies, session and transaction ids, identifiers sent to
// peers). Never replaced by a deterministic source, not even in tests.
#include <cstddef>

// Fills the buffer; false only when the kernel has no random source.
bool PlatformGetRandomBytes(void* pBuffer, size_t size);
