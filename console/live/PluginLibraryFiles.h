#pragma once
// The steps the three plug-in lists share: the files of one kind in a
// folder, a record's path and display name, loading its module, and the
// lookup by display name.
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "platform/ui/Module.h"

// The longest path or name a record holds, in UTF-16 units.
inline constexpr size_t kPluginTextLimit = 259;

// What a record's load gives.
enum EPluginLoadResult {
    kPluginLoaded = 0,
    kPluginModuleNotLoaded = 1,
    kPluginExportMissing = 2,
};

struct SPluginLibraryFile {
    std::wstring path;  // the folder followed by the file name
    std::wstring name;  // the file name cut at its last '.'
    HMODULE hModule = nullptr;

    // Fills path and name and loads the module. kPluginModuleNotLoaded also
    // for a path longer than the records hold, which no load is tried for.
    int LoadModule(const std::wstring& folder, const std::wstring& fileName);
    // LoadModule, then the export the kind requires into *ppEntry: missing,
    // the module is freed again (kPluginExportMissing).
    int LoadRequiring(const std::wstring& folder, const std::wstring& fileName, const char* szExport, void** ppEntry);
    // The module's export, or null.
    void* Export(const char* szName) const;
    // Replaces the name by a library's own text; longer texts are cut.
    void TakeLibraryName(const wchar_t* wszName);
    void FreeModule();
    // Calls the library's Destroy, when it has one, and frees the module.
    template <class TPfnDestroy>
    void DestroyAndFree()
    {
        if (hModule == nullptr)
            return;
        if (auto pfnDestroy = reinterpret_cast<TPfnDestroy>(Export("Destroy")))
            pfnDestroy();
        FreeModule();
    }
};

// The program folder, with its trailing separator; empty when unknown.
std::wstring GetPluginFolder();
// The regular files of the folder with the extension (of any case), in the
// listing's order; none for an empty folder text.
std::vector<std::wstring> ListPluginFiles(const std::wstring& folder, const wchar_t* wszExtension);
// The text's length in UTF-16 units.
size_t Utf16Length(const std::wstring& text);
// The same text with the folder's trailing separator.
std::wstring PluginFolderPath(const std::wstring& folder);

// The records of one plug-in kind (TRecord::kExtension), in loading order.
// Filled once by the constructor and left as they are until unloaded, so
// pointers to records stay valid; the destructor unloads them.
template <class TRecord>
class CPluginLibraryList {
public:
    // Scans the program folder.
    CPluginLibraryList() : CPluginLibraryList(GetPluginFolder()) {}
    explicit CPluginLibraryList(const std::wstring& folder) { ScanFolder(folder); }
    ~CPluginLibraryList() { UnloadAll(); }
    CPluginLibraryList(const CPluginLibraryList&) = delete;
    CPluginLibraryList& operator=(const CPluginLibraryList&) = delete;

    // Loads every file of the kind; a file that does not load is dropped
    // without a word. The number of records appended.
    int ScanFolder(const std::wstring& folder)
    {
        CTraceScope trace(TRecord::kScanTraceTag);
        const std::wstring base = PluginFolderPath(folder);
        int iLoaded = 0;
        for (const std::wstring& fileName : ListPluginFiles(base, TRecord::kExtension)) {
            TRecord library;
            if (library.Load(base, fileName) == kPluginLoaded) {
                m_libraries.push_back(std::move(library));
                ++iLoaded;
            }
        }
        return iLoaded;
    }
    int GetCount() const { return static_cast<int>(m_libraries.size()); }
    // Null for an index outside the list.
    const TRecord* Get(int iIndex) const
    {
        if (iIndex < 0 || iIndex >= GetCount())
            return nullptr;
        return &m_libraries[static_cast<size_t>(iIndex)];
    }
    // Index of the first record whose name is exactly the text, else -1.
    int FindByName(const std::wstring& name) const
    {
        for (size_t i = 0; i < m_libraries.size(); ++i)
            if (m_libraries[i].name == name)
                return static_cast<int>(i);
        return -1;
    }
    // Unloads the records in list order and empties the list.
    void UnloadAll()
    {
        for (TRecord& library : m_libraries)
            library.Unload();
        m_libraries.clear();
    }

protected:
    std::vector<TRecord> m_libraries;
};
