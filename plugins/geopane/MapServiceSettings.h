#pragma once
// Where GeoPane's pages get their map services: the OpenStreetMap page's
// tile hosts and tile key, and the script library hosts of the Google and
// Bing pages with Bing's credentials key. All are empty by default, so that
// no page reaches any outside host. They live in the registry store, which
// the program and its plug-ins share: the program names the same hosts to
// the browser engine, the pages carry them.
#include <string>
#include <utility>
#include <vector>

// "http(s)://host[:port]" bases, and the tile service's key (32 lower-case
// hexadecimal digits).
struct SGeoPaneTileService {
    std::vector<std::string> hosts;
    std::string key;
};

struct SGeoPaneMapServices {
    SGeoPaneTileService tiles;
    // "https://host[:port]": the libraries run with the automation object.
    std::string googleHost;
    std::string bingHost;
    // 64 of [A-Za-z0-9_-].
    std::string bingKey;
};

// HKEY_CURRENT_USER\Software\CVN\Maps, values "TileHosts" (several texts),
// "TileKey", "GoogleMapsHost", "BingMapsHost" and "BingMapsKey". Missing
// values are empty; the entries are not checked here.
extern const wchar_t kGeoPaneSettingsKey[];
SGeoPaneMapServices ReadGeoPaneMapServices();

// The forms the pages may carry: each lands inside a page's script.
bool IsGeoPaneTileHost(const std::string& host);
bool IsGeoPaneLibraryHost(const std::string& host);
bool IsGeoPaneTileKey(const std::string& key);
bool IsGeoPaneBingKey(const std::string& key);

// The page's named texts (tilehosts, tilekey, googlehost, binghost,
// bingkey) from the entries that pass their check; each refused one is
// left out and named in the refusals, without its value.
using GeoPaneNamedTexts = std::vector<std::pair<std::wstring, std::wstring>>;
GeoPaneNamedTexts GeoPanePageTexts(const SGeoPaneMapServices& services, std::vector<std::string>& refusals);

// What the browser engine lets the pages reach: "host:port" of every
// checked entry (the scheme's port where none is given).
std::vector<std::string> GeoPaneAllowedHosts(const SGeoPaneMapServices& services);
