#pragma once
// Wide path texts to the system's bytes and back. The system takes UTF-8:
// code points become their own sequences (four bytes above U+FFFF; a
// surrogate pair is joined first), so a name on disk and its wide text map
// one to one.
#include <cstddef>
#include <cstdint>
#include <string>

// False (out cleared, errno EINVAL) for a text with a NUL character or a
// value that is no code point: passed on, a NUL would cut the path and name
// another file.
bool WideToNativePath(const std::wstring& path, std::string& out);
// False (out cleared) for bytes that are not exactly UTF-8.
bool NativeToWidePath(const char* bytes, size_t length, std::wstring& out);
