#pragma once
// Shared objects loaded at run time: plug-ins found by their extension in
// the program folder, bound by the names of their exports. A module handle
// is the address the module is mapped at, as on Windows, so that code inside
// a module finds its own handle (and its resources) from any of its
// addresses. Paths are the system's bytes (UTF-8).
#include <cstdint>
#include <string>

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

// dlopen with RTLD_NOW | RTLD_LOCAL. Null on failure, with dlerror()'s text
// in *pError when given. Each load counts; FreeLibrary undoes one.
HMODULE LoadLibrary(const std::string& path, std::string* pError = nullptr);
// Loads a private copy of the file: it is copied (with its times) into the
// process's private folder, which only this user can write, and that copy is
// loaded. Every call gives a copy of its own, so two copies of one file
// keep separate static state. The copy is deleted when it is released.
HMODULE LoadLibraryPrivateCopy(const std::string& path, std::string* pError = nullptr);
// The same with the copy's file name given (a plain name, never replaced:
// an existing copy of that name fails the call). *pCopied tells whether the
// copy was made, errno holding the cause when it was not.
HMODULE LoadLibraryPrivateCopyAs(const std::string& path, const std::string& copyName, std::string* pError,
                                 bool* pCopied);
// Null for an unknown name, or a handle this layer did not load (but the
// program's own, null or GetModuleHandle(nullptr), which sees its exports).
void* GetProcAddress(HMODULE hModule, const char* szName);
bool FreeLibrary(HMODULE hModule);

// The program's handle for null; else the handle of a module already loaded
// (by its file name or full path), or null. The count is not raised.
HMODULE GetModuleHandle(const char* szName);
// The module that holds the address (a function or a variable of it);
// null when no loaded object holds it.
HMODULE GetModuleHandleFromAddress(const void* pAddress);
// The full path the module was loaded from (the private copy's path for a
// copy); empty for an unknown handle.
std::string GetModuleFileName(HMODULE hModule);

// The process's private temporary folder (mode 0700, from mkdtemp under
// TMPDIR), made on first use; empty when it cannot be made. It and its files
// are removed when the last private copy is released, and at exit.
std::string UiMakePrivateTempFolder();
