#pragma once
// The media player plug-ins (".mpl") of a folder: one record per library in
// loading order. A record makes the players of the windows that show video,
// and its decoder entry serves the console's audio decoders.
#include <string>
#include <vector>

#include "console/live/PluginLibraryFiles.h"
#include "core/io/MediaPlayerExports.h"

class IMediaStreamPlayer;

struct SMediaPlayerLibrary : SPluginLibraryFile {
    static constexpr const wchar_t* kExtension = L".mpl";
    static constexpr const char* kScanTraceTag = "MPL::SF";

    // Never null in a listed record.
    PFN_CreateMediaStreamPlayer pfnCreatePlayer = nullptr;
    // Null when the library has no decoders.
    PFN_CreateAudioDecoder pfnCreateAudioDecoder = nullptr;
    // False: one module hosts one player, so each player gets a copy.
    bool bSupportsMultiplePlayers = true;

    int Load(const std::wstring& folder, const std::wstring& fileName);
    // Destroy when exported, then the module goes.
    void Unload() { DestroyAndFree<PFN_Destroy>(); }
    // A new player with the count its factory gave it, or null.
    IMediaStreamPlayer* CreatePlayer() const;
};

// Every player of a library that hosts several players must be released
// before the list unloads it.
class CMediaPlayerLibraries : public CPluginLibraryList<SMediaPlayerLibrary> {
public:
    using CPluginLibraryList::CPluginLibraryList;
};
