/*
 * Deletes old recordings in one walk that can stretch over several runs, and deletes a requested
 * folder tree with a separate walk. RemoveOldFiles reads the configuration and the free space,
 * then steps CMultiPathWalker, which calls back into OnEnterDirectory, OnFile and
 * OnLeaveDirectory, where the choosing and deleting happens. OnFile measures the free space after
 * each deletion and ends the run through bStop; what is left on the walker's stack waits for the
 * next run. RemoveOldFiles and RemoveAllFiles share the running flag and the deletion counters, so
 * on one object only one of them works at a time. Both need the configuration set first.
 */
#include "recording/OldFilesRemover.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/io/FileWrappers.h"
#include "core/io/NativePath.h"
#include "core/io/OpenFileHolder.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "recording/FileNameClassifiers.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingFileSet.h"
#include "recording/RecordingFilesInUse.h"

namespace {

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    AddTrailingBackslash(path);
    return path + name;
}

void StripTrailingSeparators(std::wstring& path)
{
    // One character is always kept, so "/" stays "/" while "/rec//" becomes "/rec".
    while (path.size() > 1 && IsPathSeparatorChar(path.back()))
        path.pop_back();
}

bool IsDeviceFolderName(const std::wstring& name)
{
    // The prefix has seven characters, so a length of eight demands at least one more after the
    // space: "Device 1" matches, "Device " alone does not.
    return name.size() >= 8 && name.rfind(L"Device ", 0) == 0;
}

// True only for a real folder: a link to one is a file here.
bool IsRealFolder(const std::wstring& path)
{
    std::string native;
    struct stat info {};
    return WideToNativePath(path, native) && lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::wstring CMultiPathWalker::SEntry::Path() const
{
    // A root entry holds its whole path in folder and has no name.
    return name.empty() ? folder : JoinPath(folder, name);
}

bool CMultiPathWalker::ListFolder(const std::wstring& folder, std::vector<std::wstring>& files,
                                  std::vector<std::wstring>& folders)
{
    std::string native;
    if (!WideToNativePath(folder, native))
        return false;
    DIR* pDir = opendir(native.c_str());
    if (pDir == nullptr)
        return false;
    while (const struct dirent* pEntry = readdir(pDir)) {
        const std::string name = pEntry->d_name;
        if (name == "." || name == "..")
            continue;
        // lstat, not the listing's type: a link is never taken for a folder.
        struct stat info {};
        // An entry that cannot be examined, or whose name cannot be converted below, is left out
        // of both lists, so callers never see it.
        if (lstat((native + "/" + name).c_str(), &info) != 0)
            continue;
        std::wstring wide;
        if (!NativeToWidePath(name.data(), name.size(), wide))
            continue;
        if (S_ISDIR(info.st_mode)) {
            // Folders starting with a dot go into neither list and are therefore not entered or
            // deleted; files starting with a dot are listed like others.
            if (name[0] != '.')
                folders.push_back(wide);
        } else {
            files.push_back(wide);
        }
    }
    closedir(pDir);
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    return true;
}

void CMultiPathWalker::Start(const std::vector<std::wstring>& roots, bool& bStop)
{
    m_stack.clear();
    // Restarting the count gives the roots generation 0 and the folders directly below them
    // generation 2, which OnEnterDirectory relies on.
    m_iGeneration = 0;
    for (const std::wstring& root : roots)
        m_stack.push_back({kUnlistedFolder, 0, root, std::wstring()});
    ListGroup(m_stack.size(), bStop);
}

bool CMultiPathWalker::Step(bool& bStop)
{
    if (m_stack.empty())
        return false;
    SEntry& top = m_stack.back();
    if (top.kind == kFile) {
        // The path is copied before the pop, because top refers into the stack and is gone
        // afterwards. Popping before the callback also means that an entry is handled once per
        // walk, even when its deletion fails.
        const std::wstring path = top.Path();
        m_stack.pop_back();
        m_pHandler->OnFile(path, bStop);
    } else if (top.kind == kListedFolder) {
        // A listed folder comes back to the top only after everything pushed above it has been
        // handled, so this is the moment its contents are done with.
        const std::wstring path = top.Path();
        const bool bRoot = top.name.empty();
        m_stack.pop_back();
        // The roots are the configured storage folders: they stay.
        if (!bRoot)
            m_pHandler->OnLeaveDirectory(path, bStop);
    } else {
        // The same dated folder under the other roots lies right below.
        size_t count = 1;
        // Counts the entries from the top down that match in kind, generation and name. With
        // "2015", "2014", "2014" on the stack, the last on top, the count becomes 2 and "2015"
        // waits.
        while (count < m_stack.size()) {
            const SEntry& below = m_stack[m_stack.size() - 1 - count];
            if (below.kind != kUnlistedFolder || below.generation != top.generation || below.name != top.name)
                break;
            ++count;
        }
        ListGroup(count, bStop);
    }
    return true;
}

void CMultiPathWalker::ListGroup(size_t count, bool& bStop)
{
    // Each listing gets two fresh numbers, one for its files and one for its folders: 1 and 2 for
    // the roots, then 3 and 4, and so on. A folder "01" found under "2014" thus never joins a
    // group with an "01" found under "2015".
    const int32_t iFiles = m_iGeneration + 1;
    const int32_t iFolders = m_iGeneration + 2;
    m_iGeneration += 2;
    std::vector<SEntry> files;
    std::vector<SEntry> folders;
    for (size_t i = m_stack.size() - count; i < m_stack.size() && !bStop; ++i) {
        // The reference stays valid because new entries are gathered in the local vectors and
        // reach the stack only after the loop.
        SEntry& entry = m_stack[i];
        bool bDescend = true;
        const std::wstring path = entry.Path();
        m_pHandler->OnEnterDirectory(path, bStop, entry.generation, bDescend);
        // The entry stays on the stack below its children, so it is left after them. A folder the
        // handler declines is marked as well: it is left later without its contents having been
        // pushed.
        entry.kind = kListedFolder;
        if (!bDescend)
            continue;
        std::vector<std::wstring> fileNames;
        std::vector<std::wstring> folderNames;
        ListFolder(path, fileNames, folderNames);
        for (const std::wstring& name : fileNames)
            files.push_back({kFile, iFiles, path, name});
        for (const std::wstring& name : folderNames)
            folders.push_back({kUnlistedFolder, iFolders, path, name});
    }
    // Descending, so the smallest name is on top: oldest dated folder first,
    // and a folder's sub-folders before its files.
    auto descending = [](const SEntry& a, const SEntry& b) { return a.name > b.name; };
    // Sorting the files of the whole group together mixes the roots by name. The stable sort keeps
    // equal names in stack order, so the one from the topmost folder is handled first.
    std::stable_sort(files.begin(), files.end(), descending);
    std::stable_sort(folders.begin(), folders.end(), descending);
    m_stack.insert(m_stack.end(), files.begin(), files.end());
    m_stack.insert(m_stack.end(), folders.begin(), folders.end());
}

COldFilesRemover::COldFilesRemover() : m_walker(this), m_pDiskQuery(&GetDiskFreeSpace) {}

void COldFilesRemover::SetDiskQuery(DiskQuery pQuery)
{
    // Null brings back the real disk query, so the pointer can be called without a test.
    m_pDiskQuery = pQuery != nullptr ? pQuery : &GetDiskFreeSpace;
}

void COldFilesRemover::ComputeMarks(uint64_t qwTotal, int64_t llSplit, uint64_t& qwLow, uint64_t& qwHigh)
{
    const double dTotal = static_cast<double>(qwTotal);
    // For a total of 1000 the low mark is 50. Without a split threshold the high mark is 100; a
    // threshold of 200 gives 250, and one of 960 would give 1010, beyond the total, so 700 is
    // used.
    qwLow = static_cast<uint64_t>(dTotal * 0.05);
    if (llSplit <= 0) {
        qwHigh = static_cast<uint64_t>(dTotal * 0.1);
        return;
    }
    qwHigh = qwLow + static_cast<uint64_t>(llSplit);
    if (qwHigh >= qwTotal)
        qwHigh = static_cast<uint64_t>(dTotal * 0.7);
}

bool COldFilesRemover::BeginRun()
{
    // The mutex is held only to test and set the flag, not for the run, so a second caller is
    // turned away at once instead of waiting. Each successful call must be paired with EndRun.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bRunning)
        return false;
    m_bRunning = true;
    return true;
}

void COldFilesRemover::EndRun()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRunning = false;
}

std::vector<std::wstring> COldFilesRemover::CollectRoots()
{
    std::vector<std::wstring> roots;
    // Adds a root and the device folders directly below it as further roots, so that their dated
    // folders are walked side by side with those of the main root.
    auto addWithDevices = [&roots](std::wstring root) {
        StripTrailingSeparators(root);
        if (root.empty())
            return;
        roots.push_back(root);
        std::vector<std::wstring> files;
        std::vector<std::wstring> folders;
        CMultiPathWalker::ListFolder(root, files, folders);
        for (const std::wstring& name : folders)
            if (IsDeviceFolderName(name))
                roots.push_back(JoinPath(root, name));
    };
    addWithDevices(m_root);
    if (m_pConfiguration->HasSeparateDownloadsFolder())
        addWithDevices(m_pConfiguration->GetFolder(StorageFolderDownloads));
    return roots;
}

bool COldFilesRemover::RemoveOldFiles()
{
    if (m_pConfiguration == nullptr)
        return false;
    if (!BeginRun())
        return true;
    bool bResult = false;
    m_root = m_pConfiguration->GetFolder(StorageFolderRecording);
    m_bUseNamesInFiles = m_pConfiguration->GetSettings().UseNamesInFiles;
    if (!m_root.empty() && m_pDiskQuery(m_root, m_qwTotalBytes, m_qwFreeBytes) && m_qwTotalBytes != 0) {
        uint64_t qwLow = 0;
        ComputeMarks(m_qwTotalBytes, m_pConfiguration->GetSettings().FileSizeSplitThreshold, qwLow, m_qwHighMark);
        // Equal marks occur when the total is so small that both round down to 0; there is then no
        // range to clean up to.
        if (qwLow >= m_qwHighMark) {
            bResult = false;
        } else if (m_qwFreeBytes > qwLow) {
            bResult = true;
        } else {
            // The counters run on over the object's life and RemoveAllFiles adds to them too, so
            // progress is judged against their values at the start of this run.
            const int iFiles = m_iFilesDeleted;
            const int iFolders = m_iFoldersDeleted;
            bool bStop = false;
            // A walk that was stopped goes on from its stack. Files added since to folders already
            // listed are seen only once the stack has run empty and a new walk starts.
            if (m_walker.IsEmpty())
                m_walker.Start(CollectRoots(), bStop);
            while (!bStop && m_walker.Step(bStop)) {
            }
            bResult = m_iFilesDeleted != iFiles || m_iFoldersDeleted != iFolders;
        }
    }
    EndRun();
    return bResult;
}

bool COldFilesRemover::IsInUse(const std::wstring& path)
{
    if (m_pFilesInUse != nullptr && m_pFilesInUse->IsFileOfOpenSet(path))
        return true;
    // Loaded once, so the null test and the call use the same pointer even if the owner clears the
    // member in between.
    IOpenFileHolder* pHolder = m_pOpenFileHolder.load();
    return pHolder != nullptr && pHolder->HoldsFile(path);
}

void COldFilesRemover::LogPath(int iLevel, const wchar_t* wszText, const std::wstring& path)
{
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    CXMLLogMessage message(wszText);
    message.AddWideStringParameter(L"Name", path);
    message.Log(m_pLogger, iLevel);
}

void COldFilesRemover::OnEnterDirectory(const std::wstring& path, bool&, int32_t iGeneration, bool& bDescend)
{
    // Device folders are roots of their own.
    std::wstring folder = path;
    std::wstring name;
    SplitFileName(folder, name);
    // Generation 2 means directly below a root. A device folder there is not entered, as
    // CollectRoots made it a root; entered as a root it has generation 0, and a folder so named
    // deeper down is walked normally.
    bDescend = !(iGeneration == 2 && IsDeviceFolderName(name));
}

void COldFilesRemover::OnLeaveDirectory(const std::wstring& path, bool&)
{
    if (RemoveDirectoryLogged(path)) {
        ++m_iFoldersDeleted;
        LogPath(LOG_LEVEL_STATUS, L"Old file remover deleted directory", path);
    } else {
        LogPath(LOG_LEVEL_WARNING, L"Old file remover failed to delete directory", path);
    }
}

void COldFilesRemover::OnFile(const std::wstring& path, bool& bStop)
{
    // Without the UseNamesInFiles setting only names the classifier accepts are deleted; with it,
    // the name is not checked.
    if (!m_bUseNamesInFiles && !IsRemovableFileName(path))
        return;
    // A member of a set being recorded, or the day's debug log, counts as a
    // failed deletion: removing it would lose what it holds and free nothing.
    if (IsInUse(path) || !DeleteFileLogged(path)) {
        LogPath(LOG_LEVEL_WARNING, L"Old file remover failed to delete file", path);
        return;
    }
    ++m_iFilesDeleted;
    LogPath(LOG_LEVEL_STATUS, L"Old file remover deleted file", path);
    // A failed query also ends the run, since without a reading nothing would tell when to stop
    // deleting.
    if (!m_pDiskQuery(m_root, m_qwTotalBytes, m_qwFreeBytes) || m_qwFreeBytes >= m_qwHighMark)
        bStop = true;
}

int COldFilesRemover::RemoveAllFiles(const std::wstring& folder, int32_t iStorageSource)
{
    if (m_pConfiguration == nullptr)
        return 0;
    if (!BeginRun())
        return 1;
    std::wstring base = m_pConfiguration->GetFolder(iStorageSource);
    StripTrailingSeparators(base);
    // The folder comes from a command: only a path under the base is taken.
    std::wstring target;
    int iDeleted = 0;
    if (!base.empty() && JoinPathUnderRoot(base, folder, target, true)) {
        StripTrailingSeparators(target);
        struct SItem {
            std::wstring path;
            bool bFolder;
            bool bListed;
        };
        // A local stack leaves the pending walk of RemoveOldFiles untouched.
        std::vector<SItem> stack;
        auto pushChildren = [&stack](const std::wstring& path) {
            std::vector<std::wstring> files;
            std::vector<std::wstring> folders;
            CMultiPathWalker::ListFolder(path, files, folders);
            for (const std::wstring& name : files)
                stack.push_back({JoinPath(path, name), false, false});
            for (const std::wstring& name : folders)
                stack.push_back({JoinPath(path, name), true, false});
        };
        // For an empty folder name only the children are pushed, so the base folder itself stays.
        // Otherwise the target is deleted too, as a file if it is a link.
        if (folder.empty())
            pushChildren(target);
        else
            stack.push_back({target, IsRealFolder(target), false});
        while (!stack.empty()) {
            SItem& item = stack.back();
            if (item.bFolder && !item.bListed) {
                // Each folder is met twice: first it is marked and its children go on top, then,
                // with them gone, it is deleted. For a folder holding one file, the file goes
                // first and the count ends at 2.
                item.bListed = true;
                // The path is copied because pushing children can move the stack's storage and
                // leave item dangling.
                const std::wstring path = item.path;
                pushChildren(path);
                continue;
            }
            const SItem done = item;
            stack.pop_back();
            if (done.bFolder) {
                const bool bOk = RemoveDirectoryLogged(done.path);
                LogPath(bOk ? LOG_LEVEL_STATUS : LOG_LEVEL_WARNING,
                        bOk ? L"Deleted directory" : L"Failed to delete directory", done.path);
                iDeleted += bOk ? 1 : 0;
                m_iFoldersDeleted += bOk ? 1 : 0;
            } else {
                // No name check applies here, unlike in OnFile: whatever is not in use is deleted.
                // A failure is logged and the loop carries on with the rest.
                const bool bOk = !IsInUse(done.path) && DeleteFileLogged(done.path);
                LogPath(bOk ? LOG_LEVEL_STATUS : LOG_LEVEL_WARNING, bOk ? L"Deleted file" : L"Failed to delete file",
                        done.path);
                iDeleted += bOk ? 1 : 0;
                m_iFilesDeleted += bOk ? 1 : 0;
            }
        }
    }
    EndRun();
    return iDeleted;
}
