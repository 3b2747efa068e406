#pragma once
// Thin wrappers over the file system calls that log their failures in one
// fixed wording, with the system's own message text: one line at level 3
// through the global logger when its level is at most 3. None throws; each
// returns its success.
//
// The separator written is '/'; wherever a separator is looked for, '\' is
// taken as one too. File times are FILETIME counts (100 ns since 1601 UTC).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The system's message for an error code (errno), cut at its first line
// end; empty when the system has no message for the code.
std::wstring GetWin32ErrorText(int iErrorCode);

// Path texts (no file-system access).
wchar_t GetPathSeparator();
bool IsPathSeparatorChar(wchar_t ch);
// Appends the separator unless the path is empty or ends with one.
void AddTrailingBackslash(std::wstring& path);
// The same in a terminated buffer that has room for one more character.
void AddTrailingBackslashBuffer(wchar_t* wszBuffer);
// Removes one final separator.
void RemoveTrailingSlash(std::wstring& path);
// The same in a terminated buffer; the length the text had before.
size_t RemoveTrailingSlashBuffer(wchar_t* wszBuffer);
// name gets the part after the last separator (all of it when there is
// none); path keeps the rest, that separator included.
void SplitFileName(std::wstring& path, std::wstring& name);
// The text from the last '.' on, when no separator follows that dot;
// else empty.
void GetFileExtension(const std::wstring& path, std::wstring& extension);
// False when the path starts with a separator, has two in a row or has a
// ".." component; true otherwise (also when empty).
bool HasNoParentReference(const std::wstring& relativePath);
// Not empty, no separator, not "." or "..".
bool IsPlainFileName(const std::wstring& name);

// The one way from a name that a peer, a web request or a file names to a
// disk path: '/' and '\' both separate; refused are NUL characters, empty,
// "." and ".." components, absolute paths, drive letters and ':' (streams
// and drive forms). One trailing separator is allowed. An empty name is
// refused unless bAllowEmpty, when it stands for the root itself. On success
// out is root + '/' + the components joined with '/', which stays under the
// root; on refusal out is cleared. An empty root refuses everything.
bool JoinPathUnderRoot(const std::wstring& root, const std::wstring& relativeName, std::wstring& out,
                       bool bAllowEmpty = false);

// The running program's folder, with its trailing separator; empty when
// unknown.
void GetModuleFolder(std::wstring& out);
// The running program's file name without its folder; empty when unknown.
void GetModuleFileNameOnly(std::wstring& out);
// The temporary folder ($TMPDIR, else /tmp) with its trailing separator.
void GetTempFolder(std::wstring& out);

// True when the path opens for reading and is not a folder; never logs.
bool FileExists(const std::wstring& path);
// 0 when the file cannot be opened (logged by CFileAccess).
int64_t GetFileSizeByName(const std::wstring& path);
bool DeleteFileLogged(const std::wstring& path);
bool RemoveDirectoryLogged(const std::wstring& path);
// Never replaces an existing target; a file moves across file systems by
// copy (with its times) and delete.
bool MoveFileLogged(const std::wstring& from, const std::wstring& to);
// One rename() that replaces an existing target in a single step, so a crash
// leaves either the old or the new file; both must be on one file system.
bool ReplaceFileLogged(const std::wstring& from, const std::wstring& to);
bool RenameFileInFolder(const std::wstring& folder, const std::wstring& oldName, const std::wstring& newName);
// True also when the folder exists already (not logged); an existing entry
// that is not a folder is a failure.
bool CreateDirectoryLogged(const std::wstring& path);
// Works for folders too. Null pointers are not filled.
bool GetFileTimes(const std::wstring& path, uint64_t* pCreation, uint64_t* pLastAccess, uint64_t* pLastWrite);
// Null pointers leave that time as it is. Fails without logging when the
// path cannot be opened.
bool SetFileTimes(const std::wstring& path, const uint64_t* pCreation, const uint64_t* pLastAccess,
                  const uint64_t* pLastWrite);
// Overwrites an existing target; the copy gets the source's three times.
// True whenever the copy itself worked.
bool CopyFileKeepTimes(const std::wstring& from, const std::wstring& to);
// The volume's size and the bytes free for the calling user.
bool GetDiskFreeSpace(const std::wstring& folder, uint64_t& totalBytes, uint64_t& freeBytes);

// Creates every missing folder of the path ('\' is taken as '/'); true when
// the whole path exists afterwards. Missing parents are no error: only a
// path that cannot be made logs, once, with the attempt that failed. Paths
// of 300 characters or more are tried once only.
bool CreateDirectoryPath(const std::wstring& path);
// Appends the names of the regular files (those with the archive attribute)
// of the folder whose names end with the suffix (matched without regard to
// ASCII case, as extensions are), in name order; the number appended, or -1
// when the folder cannot be listed or no entry at all matches.
int FindFiles(const std::wstring& folder, const std::wstring& suffix, std::vector<std::wstring>& names);
// Appends the names of the sub-folders that do not start with '.', in name
// order; the number appended, or -1 when the folder cannot be listed.
int FindFolders(const std::wstring& folder, std::vector<std::wstring>& names);
// Orders bare names of the folder by creation time, oldest first; names
// whose time cannot be read come first, in their earlier order.
void SortFilesByTime(std::vector<std::wstring>& names, const std::wstring& folder);
