#pragma once
// Reading memory that may not be mapped any more (other threads' stacks,
// stale pointers) without faulting: the kernel copies it for us and reports
// failure instead of raising a fault.
#include <cstddef>

// Copies size bytes from pSource; false (the destination then undefined) when
// any byte of the range cannot be read.
bool PlatformSafeCopy(void* pDestination, const void* pSource, size_t size);

// True when every byte of the range can be read; true for an empty range.
bool PlatformIsReadable(const void* pAddress, size_t size);

// Copies bytes up to and including the first NUL, at most capacity bytes.
// Returns the number of bytes copied before the NUL, or capacity when none
// was found in that room, or -1 when the first byte cannot be read; *pbCut
// tells whether the copy ended at an unreadable byte.
long PlatformSafeCopyString(char* pDestination, const char* pSource, size_t capacity, bool* pbCut);
