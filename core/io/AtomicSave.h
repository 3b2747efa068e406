#pragma once
// Whole-file saves (settings, records) that never leave a half-written
// file: the content goes to a new temporary file in the same folder, which
// is flushed to the disk and then renamed over the old file. A reader sees
// the old content or the new one. The saved file keeps the permission bits
// of the file it replaces, unless a mode is given: the temporary file is
// then made with exactly that mode, so the saved file has it from the
// start. Failures are logged like the file wrappers', leave the old file as
// it was and leave their cause in errno.
#include <cstddef>
#include <functional>
#include <string>

#include "core/io/FileWriter.h"

constexpr int kKeepFileMode = -1;

// writeContent writes the whole content and returns false to abandon the
// save.
bool SaveFileAtomically(const std::wstring& path, const std::function<bool(IFileWriter&)>& writeContent,
                        int iFileMode = kKeepFileMode);
bool SaveBufferAtomically(const std::wstring& path, const void* pData, size_t size);
