#pragma once
// The media player plug-ins (".mpl") of a folder: one record per library in
// loading order. A record makes the players of the windows that show video,
// and its decoder entry serves the console's audio decoders.
#include <string>
#include <vector>

#include "console/live/PluginLibraryFiles.h"
#include "core/io/MediaPlayerExports.h"

class IMediaStreamPlayer;

inline constexpr wchar_t kMediaPlayerExtension[] = L".mpl";

struct SMediaPlayerLibrary : SPluginLibraryFile {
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

class CMediaPlayerLibraries : public CPluginLibraryList<SMediaPlayerLibrary> {
public:
    // Scans the program folder.
    CMediaPlayerLibraries();
    explicit CMediaPlayerLibraries(const std::wstring& folder);
    ~CMediaPlayerLibraries();
    CMediaPlayerLibraries(const CMediaPlayerLibraries&) = delete;
    CMediaPlayerLibraries& operator=(const CMediaPlayerLibraries&) = delete;

    // The number of libraries loaded.
    int ScanFolder(const std::wstring& folder);
};
