#pragma once
// The map pages' files in the engine tests' page folder, as the build puts
// them beside the program.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/ui/browser/tests/WebEngineTestSupport.h"
#include "platform/ui/tests/PicturePixels.h"

// False when the build has no OpenLayers (tools/install-deps brings it).
inline bool CopyOpenLayersToPageFolder()
{
    if (!std::filesystem::exists(GEOPANE_OL_DIR "/ol.js"))
        return false;
    const std::filesystem::path folder = std::filesystem::path(BrowserTestPageFolder()) / "ol";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const char* szName : {"ol.js", "ol.css", "marker.png"})
        if (!std::filesystem::copy_file(std::filesystem::path(GEOPANE_OL_DIR) / szName, folder / szName,
                                        std::filesystem::copy_options::overwrite_existing, error))
            return false;
    return true;
}

// The script the Google and Bing pages share.
inline bool CopyPageScriptToPageFolder()
{
    std::error_code error;
    return std::filesystem::copy_file(GEOPANE_PAGES_DIR "/mappage.js", std::filesystem::path(BrowserTestPageFolder()) / "mappage.js",
                                      std::filesystem::copy_options::overwrite_existing, error);
}

// Without OpenLayers a test fails in CI and is skipped elsewhere.
#define GEOPANE_NEED_OPENLAYERS()                                                                  \
    do {                                                                                           \
        if (!CopyOpenLayersToPageFolder()) {                                                       \
            if (getenv("CI") != nullptr)                                                           \
                FAIL() << "OpenLayers is not in " GEOPANE_OL_DIR ": tools/install-deps puts it there"; \
            GTEST_SKIP() << "OpenLayers is not in " GEOPANE_OL_DIR ": run tools/install-deps";     \
        }                                                                                          \
    } while (false)

// A loopback tile host's reply to a tile request: a 256 by 256 PNG of one
// colour.
inline std::string PngTileReply(const SRgb& colour)
{
    const std::string path = "/tmp/corvane-map-tile-" + std::to_string(getpid()) + ".png";
    std::string png;
    if (UiEncodeImage(FilledPicture(256, 256, colour), path)) {
        std::ifstream in(path, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png.size()) +
           "\r\nConnection: close\r\n\r\n" + png;
}
