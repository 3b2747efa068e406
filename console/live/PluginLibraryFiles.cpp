/*
 * Turns a file of a plug-in folder into a record with a path, a display name and a loaded module.
 * CPluginLibraryList lists the files here and has each record load itself. A record has no
 * destructor that frees its module: that takes FreeModule or DestroyAndFree, and a copy shares the
 * same handle.
 */
#include "console/live/PluginLibraryFiles.h"

#include "core/io/FileWrappers.h"
#include "core/io/NativePath.h"

int SPluginLibraryFile::LoadModule(const std::wstring& folder, const std::wstring& fileName)
{
    name = fileName;
    // "codec.v2.dll" becomes "codec.v2"; a name without a dot stays whole.
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.resize(dot);
    path = folder + fileName;
    hModule = nullptr;
    std::string native;
    if (Utf16Length(path) > kPluginTextLimit || !WideToNativePath(path, native))
        return kPluginModuleNotLoaded;
    hModule = LoadLibrary(native);
    return hModule != nullptr ? kPluginLoaded : kPluginModuleNotLoaded;
}

int SPluginLibraryFile::LoadRequiring(const std::wstring& folder, const std::wstring& fileName, const char* szExport,
                                      void** ppEntry)
{
    *ppEntry = nullptr;
    if (LoadModule(folder, fileName) != kPluginLoaded)
        return kPluginModuleNotLoaded;
    *ppEntry = Export(szExport);
    if (*ppEntry == nullptr) {
        // A failed record is dropped by the list, so nobody would free the module later.
        FreeModule();
        return kPluginExportMissing;
    }
    return kPluginLoaded;
}

void* SPluginLibraryFile::Export(const char* szName) const
{
    return hModule != nullptr ? GetProcAddress(hModule, szName) : nullptr;
}

void SPluginLibraryFile::TakeLibraryName(const wchar_t* wszName)
{
    if (wszName == nullptr)
        return;
    std::wstring text;
    for (size_t units = 0; *wszName != L'\0'; ++wszName) {
        // Where wchar_t has 32 bits, a character above 0xFFFF counts as two units. At 258 units
        // such a character would make 260, so the text ends before it.
        units += static_cast<uint32_t>(*wszName) > 0xFFFF ? 2 : 1;
        if (units > kPluginTextLimit)
            break;
        text += *wszName;
    }
    name = text;
}

void SPluginLibraryFile::FreeModule()
{
    if (hModule != nullptr)
        FreeLibrary(hModule);
    // Cleared, so a second FreeModule does nothing and Export gives null.
    hModule = nullptr;
}

std::wstring GetPluginFolder()
{
    std::wstring folder;
    GetModuleFolder(folder);
    return folder;
}

std::vector<std::wstring> ListPluginFiles(const std::wstring& folder, const wchar_t* wszExtension)
{
    std::vector<std::wstring> names;
    // An unknown program folder would list the working folder instead.
    if (!folder.empty())
        FindFiles(folder, wszExtension, names);
    return names;
}

size_t Utf16Length(const std::wstring& text)
{
    size_t units = 0;
    for (wchar_t ch : text)
        units += static_cast<uint32_t>(ch) > 0xFFFF ? 2 : 1;
    return units;
}

std::wstring PluginFolderPath(const std::wstring& folder)
{
    std::wstring path = folder;
    AddTrailingBackslash(path);
    return path;
}
