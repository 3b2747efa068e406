#pragma once
// Keeps the recording volume between its marks: when the free space falls
// to the low mark, recording and log files go, oldest dated folders first,
// across the recordings root, its device folders and a separate downloads
// root, until the free space reaches the high mark. Also deletes a folder
// tree on request. Symbolic links are deleted as files and never followed.
// Files of an open recording set, and the file the open-file holder keeps
// (the daily debug log of the day), are never deleted.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CMediaRecorderConfiguration;
class IOpenFileHolder;
class IRecordingFilesInUse;
class IXMLLogger;

class IMultiPathOrderHandler {
public:
    virtual void OnEnterDirectory(const std::wstring& path, bool& bStop, int32_t iGeneration, bool& bDescend) = 0;
    virtual void OnLeaveDirectory(const std::wstring& path, bool& bStop) = 0;
    virtual void OnFile(const std::wstring& path, bool& bStop) = 0;

protected:
    ~IMultiPathOrderHandler() = default;
};

// A depth-first walk over several roots at once: folders of the same name
// and depth under different roots are listed together, so "2014" under each
// root comes before any "2015". Folders are listed only when their turn
// comes; the stack survives between runs.
class CMultiPathWalker {
public:
    explicit CMultiPathWalker(IMultiPathOrderHandler* pHandler) : m_pHandler(pHandler) {}

    bool IsEmpty() const { return m_stack.empty(); }
    // Pushes the roots and lists them together.
    void Start(const std::vector<std::wstring>& roots, bool& bStop);
    // One entry; false when the stack is empty.
    bool Step(bool& bStop);

    // Real sub-folders (not links, names not starting with '.') and every
    // other entry, each in name order; false when the folder cannot be read.
    static bool ListFolder(const std::wstring& folder, std::vector<std::wstring>& files,
                           std::vector<std::wstring>& folders);

private:
    enum EKind { kFile = 1, kUnlistedFolder = 2, kListedFolder = 3 };
    struct SEntry {
        int kind;
        int32_t generation;
        std::wstring folder;
        std::wstring name;  // empty for a root
        std::wstring Path() const;
    };
    // The topmost iCount entries, unlisted folders, listed together.
    void ListGroup(size_t count, bool& bStop);

    IMultiPathOrderHandler* m_pHandler;
    std::vector<SEntry> m_stack;
    int32_t m_iGeneration = 0;
};

class COldFilesRemover : private IMultiPathOrderHandler {
public:
    // Stands in for GetDiskFreeSpace in tests.
    using DiskQuery = bool (*)(const std::wstring& folder, uint64_t& total, uint64_t& free);

    COldFilesRemover();
    COldFilesRemover(const COldFilesRemover&) = delete;
    COldFilesRemover& operator=(const COldFilesRemover&) = delete;

    void SetConfiguration(CMediaRecorderConfiguration* pConfiguration) { m_pConfiguration = pConfiguration; }
    // The logger is the owner's; no reference is kept.
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetFilesInUse(IRecordingFilesInUse* pFilesInUse) { m_pFilesInUse = pFilesInUse; }
    // Not counted: the owner clears it before the holder goes. A run may
    // take it on another thread at any time.
    void SetOpenFileHolder(IOpenFileHolder* pHolder) { m_pOpenFileHolder.store(pHolder); }
    IOpenFileHolder* GetOpenFileHolder() const { return m_pOpenFileHolder.load(); }
    void SetDiskQuery(DiskQuery pQuery);

    // One clean-up run: true when one is going on already, when nothing was
    // needed or when something was deleted.
    bool RemoveOldFiles();
    // The folder (relative to the storage source's root; empty for all
    // below it) with everything below it; the count deleted, 1 when a run
    // is going on, 0 without configuration or for a folder outside the root.
    int RemoveAllFiles(const std::wstring& folder, int32_t iStorageSource);

    // Low mark total x 0.05; high mark total x 0.1 without a split
    // threshold, else low + split, or total x 0.7 when that reaches the
    // total.
    static void ComputeMarks(uint64_t qwTotal, int64_t llSplit, uint64_t& qwLow, uint64_t& qwHigh);

    int GetFilesDeleted() const { return m_iFilesDeleted; }
    int GetFoldersDeleted() const { return m_iFoldersDeleted; }
    uint64_t GetHighMark() const { return m_qwHighMark; }

private:
    void OnEnterDirectory(const std::wstring& path, bool& bStop, int32_t iGeneration, bool& bDescend) override;
    void OnLeaveDirectory(const std::wstring& path, bool& bStop) override;
    void OnFile(const std::wstring& path, bool& bStop) override;

    bool BeginRun();
    void EndRun();
    bool IsInUse(const std::wstring& path);
    void LogPath(int iLevel, const wchar_t* wszText, const std::wstring& path);
    std::vector<std::wstring> CollectRoots();

    std::mutex m_mutex;  // guards the running flag only
    bool m_bRunning = false;
    CMultiPathWalker m_walker;
    CMediaRecorderConfiguration* m_pConfiguration = nullptr;
    IXMLLogger* m_pLogger = nullptr;
    IRecordingFilesInUse* m_pFilesInUse = nullptr;
    std::atomic<IOpenFileHolder*> m_pOpenFileHolder{nullptr};
    DiskQuery m_pDiskQuery;
    bool m_bUseNamesInFiles = false;
    std::wstring m_root;
    int m_iFilesDeleted = 0;
    int m_iFoldersDeleted = 0;
    uint64_t m_qwTotalBytes = 0;
    uint64_t m_qwFreeBytes = 0;
    uint64_t m_qwHighMark = 0;
};
