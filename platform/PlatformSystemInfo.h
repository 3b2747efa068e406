#pragma once
// What the system is told about itself on Linux: the kernel (uname), the
// processors and memory (sysinfo), the machine id that stands for the
// system volume's serial number, the processes (/proc), shared libraries
// (dlopen), sleeping and the system log.
#include <sys/utsname.h>

#include <cstddef>
#include <cstdint>
#include <string>

// uname; false when it fails.
bool PlatformGetKernelName(struct utsname* pName);
// True for a 32-bit process on a 64-bit kernel.
bool PlatformIs32BitProcessOn64BitKernel();

// Processors online (at least 1).
int PlatformGetProcessorCount();
// Bytes of physical memory; 0 when the system does not say.
uint64_t PlatformGetTotalPhysicalMemory();

// The 32-bit number that stands for the system volume's serial number: the
// first eight hexadecimal digits of /etc/machine-id (or of the D-Bus copy).
bool PlatformGetVolumeSerial(uint32_t* pSerial);
// The number in a machine-id text: its first eight characters, which must
// be hexadecimal digits.
bool PlatformParseMachineId(const char* text, size_t length, uint32_t* pSerial);

// The path of the running program's executable; false when unreadable.
bool PlatformGetOwnExecutablePath(std::string& path);
// How many running processes were started from that executable; processes
// whose executable cannot be read are not counted. -1 when the process list
// cannot be read.
int PlatformCountProcessesOfExecutable(const std::string& path);

// dlopen (RTLD_NOW, local symbols), dlclose, dlsym.
void* PlatformLoadLibrary(const char* szPath);
void PlatformFreeLibrary(void* pModule);
void* PlatformGetProcAddress(void* pModule, const char* szName);

// Sleeps the whole time, also when signals interrupt it; 0 yields.
void PlatformSleepMilliseconds(uint32_t dwMilliseconds);
void PlatformYieldThread();

// One error line in the system log (syslog, under the program's name), for
// what happens before the program's own log is open.
void PlatformLogToSystemLog(const char* szText);
