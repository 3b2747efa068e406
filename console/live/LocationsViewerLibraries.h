#pragma once
// The map viewer plug-ins (".gpv") of a folder: one record per library in
// loading order, each with the names of the maps it offers.
#include <cstdint>
#include <string>
#include <vector>

#include "console/live/PluginLibraryFiles.h"

class IGlobalLocationsViewer;

using PFNCreateGlobalLocationsViewer = IGlobalLocationsViewer* (*)();
using PFNGetLocationsViewerLibraryName = const wchar_t* (*)();
using PFNGetMapName = const wchar_t* (*)(uint32_t);
using PFNLocationsViewerInit = int (*)();
using PFNLocationsViewerDestroy = void (*)();

struct SLocationsViewerLibrary : SPluginLibraryFile {
    static constexpr const wchar_t* kExtension = L".gpv";
    static constexpr const char* kScanTraceTag = "LVL::SF";

    std::vector<std::wstring> mapNames;
    // Never null in a listed record.
    PFNCreateGlobalLocationsViewer pfnCreateViewer = nullptr;

    int Load(const std::wstring& folder, const std::wstring& fileName);
    // Destroy when exported, then the module goes.
    void Unload() { DestroyAndFree<PFNLocationsViewerDestroy>(); }
};

class CLocationsViewerLibraries : public CPluginLibraryList<SLocationsViewerLibrary> {
public:
    using CPluginLibraryList::CPluginLibraryList;
};
