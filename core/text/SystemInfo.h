#pragma once
// What the system asks about itself and the machine: the system version
// text, processors and memory, the running copies of the program, an
// identifier text of the system volume, shared libraries and Winsock
// start-up. Safe on any thread; only the volume identifier keeps a
// process-wide value.
#include <cstddef>
#include <cstdint>
#include <string>

// The row of the Windows version names ("2000" ... "10/Server 2016") for a
// major and minor version, or -1.
int FindOSVersionIndex(int major, int minor);
// The name of a row of that table; null outside it.
const char* GetOSVersionName(int index);

// "<system> <release> <machine>" of the running kernel ("Linux 6.1.0-18-amd64
// x86_64"), "unknown" when the kernel does not say; a trailing blank is
// removed. Returns the length, or -1 when the text was cut (as FormatText).
int GetOSVersionText(char* buffer, size_t size);
// The system is of the current generation (always true here).
bool IsVistaOrLater();
// 3 (the NT platform) when the system answers, else 0.
int GetPlatformKind();
// True for a 32-bit process on a 64-bit system.
bool IsWow64();

int GetProcessorCount();
// Bytes; 0 when the system does not say.
uint64_t GetTotalPhysicalMemory();

// 'XXXX-XXXX': the eight upper-case hexadecimal digits of the serial,
// most significant first, with "-" after the fourth.
std::string FormatVolumeSerial(uint32_t serial);
// The cached text when there is one; otherwise the text of the system
// volume's serial number (on Linux the machine id stands for it), which is
// then cached. False when neither exists.
bool GetVolumeIdText(std::string& out);
// A non-empty text replaces the cached value; the empty text removes it.
void SetCachedVolumeIdText(const std::string& text);
// False, with out cleared, when no value is cached.
bool GetCachedVolumeIdText(std::string& out);

// How many running processes (the caller included) were started from the
// caller's executable file; -1 when that cannot be found out.
int CountProcessInstances();

// Sockets need no start-up here: 0 (success).
int StartWinsock();
// The module of a shared library, or null.
void* LoadLibraryByPath(const wchar_t* wszPath);
void FreeLibraryIfLoaded(void* pModule);
void* GetLibraryProcAddress(void* pModule, const char* szName);

// A hook that has nothing to do on this system: false.
bool PlatformHookFalse();
