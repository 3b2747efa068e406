#pragma once
// File-system services that Linux gives otherwise than Windows: file times
// (a creation time kept in an extended attribute where it was set, else the
// birth time, else the change time), the archive attribute (every regular
// file has it), the program's path and the standard folders. Paths are the
// system's bytes (UTF-8). Failures leave errno set.
#include <cstdint>
#include <string>

// Attribute bits with their Windows values.
constexpr uint32_t kPlatformFileAttributeDirectory = 0x10;
constexpr uint32_t kPlatformFileAttributeArchive = 0x20;

// Follows symbolic links. Folders get the directory bit, regular files the
// archive bit, anything else neither.
bool PlatformGetFileAttributes(const char* szPath, uint32_t* pAttributes);

// FILETIME counts (100 ns since 1601-01-01 UTC); null pointers are skipped.
// Works on folders too.
bool PlatformGetFileTimes(const char* szPath, uint64_t* pCreation, uint64_t* pLastAccess, uint64_t* pLastWrite);
// Sets the times of an open file; a null pointer leaves that time. The
// creation time goes to the extended attribute "user.cvn.created"; false
// (errno ENOTSUP or the like) when the file system keeps no such attribute,
// after the other two were set.
bool PlatformSetFileTimes(int fd, const uint64_t* pCreation, const uint64_t* pLastAccess, const uint64_t* pLastWrite);

// Seconds and nanoseconds since 1970 to a FILETIME count (0 before 1601),
// and back.
uint64_t PlatformUnixTimeToFileTime(int64_t seconds, uint32_t nanoseconds);
void PlatformFileTimeToUnixTime(uint64_t fileTime, int64_t* pSeconds, uint32_t* pNanoseconds);

// The running executable's full path; false when it cannot be read.
bool PlatformGetProgramPath(std::string& path);
// $TMPDIR when it is an absolute path, else "/tmp"; no trailing '/'.
std::string PlatformGetTempFolder();
// The application-data folder: $XDG_DATA_HOME when absolute, else
// ~/.local/share; no trailing '/'. Empty when no home folder is known.
std::string PlatformGetAppDataFolder();
// The settings folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string PlatformGetSettingsFolder();
// A new folder of mode 0700 under the temporary folder, its name starting
// with the prefix; false when it cannot be made.
bool PlatformMakePrivateTempFolder(const char* szPrefix, std::string& path);
