/*
 * Reads the map service entries from the registry and turns them into the two forms that need
 * them: named texts for the pages and a host list for the browser engine. Reading only narrows the
 * texts and judges nothing. GeoPanePageTexts and GeoPaneAllowedHosts both apply CheckedBase to the
 * hosts, so a base refused for the page is missing from the engine's list as well. No state is
 * kept between calls.
 */
#include "plugins/geopane/MapServiceSettings.h"

#include <algorithm>
#include <cctype>

#include "platform/RegistryStore.h"

const wchar_t kGeoPaneSettingsKey[] = L"Software\\CVN\\Maps";

namespace geopane_settings {

std::string Narrow(const std::wstring& text)
{
    // Every accepted form is ASCII; anything wider fails its check.
    std::string narrow;
    for (const wchar_t c : text)
        narrow += c > 0 && c < 0x80 ? static_cast<char>(c) : '\x7f';
    return narrow;
}

// Copies character by character, which is right for ASCII only; the callers pass texts that have
// passed their check.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A missing value and one of another type both come back as empty text, which later counts as not
// set.
std::string ReadText(HKEY hKey, const wchar_t* wszName)
{
    SRegistryValue value;
    if (RegQueryValueEx(hKey, wszName, &value) != ERROR_SUCCESS || value.type != REG_SZ)
        return std::string();
    return Narrow(value.text);
}

// The scheme's length when the base is "scheme://name[:port]" with one of
// the schemes, else 0.
size_t CheckedBase(const std::string& host, bool bHttpAllowed)
{
    const size_t nScheme = host.rfind("https://", 0) == 0 ? 8 : bHttpAllowed && host.rfind("http://", 0) == 0 ? 7 : 0;
    if (nScheme == 0)
        return 0;
    size_t i = nScheme;
    while (i < host.size() && (std::isalnum(static_cast<unsigned char>(host[i])) || host[i] == '.' || host[i] == '-'))
        ++i;
    if (i == nScheme)
        return 0;
    if (i < host.size() && host[i] == ':') {
        const size_t nPortStart = ++i;
        while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i])))
            ++i;
        // A colon needs one to five digits after it.
        if (i == nPortStart || i - nPortStart > 5)
            return 0;
    }
    // Anything left over, such as a path, a space or a quote, refuses the base.
    return i == host.size() ? nScheme : 0;
}

bool AllOf(const std::string& text, size_t nLength, bool (*pfnTaken)(char))
{
    return text.size() == nLength && std::all_of(text.begin(), text.end(), pfnTaken);
}

std::wstring JsonStrings(const std::vector<std::string>& texts)
{
    std::wstring list = L"[";
    for (const std::string& text : texts)
        list += (list.size() > 1 ? L", \"" : L"\"") + Widen(text) + L"\"";
    return list + L"]";
}

} // namespace geopane_settings

using namespace geopane_settings;

SGeoPaneMapServices ReadGeoPaneMapServices()
{
    SGeoPaneMapServices services;
    HKEY hKey = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, kGeoPaneSettingsKey, KEY_READ, &hKey) != ERROR_SUCCESS)
        return services;
    SRegistryValue hosts;
    // Takes a list of texts or one single text; an empty single text adds no host.
    if (RegQueryValueEx(hKey, L"TileHosts", &hosts) == ERROR_SUCCESS) {
        if (hosts.type == REG_MULTI_SZ)
            for (const std::wstring& host : hosts.texts)
                services.tiles.hosts.push_back(Narrow(host));
        else if (hosts.type == REG_SZ && !hosts.text.empty())
            services.tiles.hosts.push_back(Narrow(hosts.text));
    }
    services.tiles.key = ReadText(hKey, L"TileKey");
    services.googleHost = ReadText(hKey, L"GoogleMapsHost");
    services.bingHost = ReadText(hKey, L"BingMapsHost");
    services.bingKey = ReadText(hKey, L"BingMapsKey");
    RegCloseKey(hKey);
    return services;
}

bool IsGeoPaneTileHost(const std::string& host)
{
    return CheckedBase(host, true) != 0;
}

bool IsGeoPaneLibraryHost(const std::string& host)
{
    return CheckedBase(host, false) != 0;
}

bool IsGeoPaneTileKey(const std::string& key)
{
    return AllOf(key, 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsGeoPaneBingKey(const std::string& key)
{
    return AllOf(key, 64, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; });
}

GeoPaneNamedTexts GeoPanePageTexts(const SGeoPaneMapServices& services, std::vector<std::string>& refusals)
{
    std::vector<std::string> tileHosts;
    for (const std::string& host : services.tiles.hosts) {
        if (IsGeoPaneTileHost(host))
            tileHosts.push_back(host);
        else
            refusals.emplace_back("Tile host refused: only http(s)://host[:port] is taken.");
    }
    // An empty value means not set and is passed over silently; only a value that is present and
    // wrong adds a refusal.
    const auto checked = [&](const std::string& value, bool (*pfnCheck)(const std::string&), const char* szRefusal) {
        if (pfnCheck(value))
            return Widen(value);
        if (!value.empty())
            refusals.emplace_back(szRefusal);
        return std::wstring();
    };
    // All five names are returned even when their text is empty, because FormatGeoPanePage gives
    // up on a name it cannot find.
    return {
        {L"tilehosts", JsonStrings(tileHosts)},
        {L"tilekey", checked(services.tiles.key, &IsGeoPaneTileKey,
                             "Tile service key refused: 32 lower-case hexadecimal digits are taken.")},
        {L"googlehost", checked(services.googleHost, &IsGeoPaneLibraryHost,
                                "Google Maps library host refused: only https://host[:port] is taken.")},
        {L"binghost", checked(services.bingHost, &IsGeoPaneLibraryHost,
                              "Bing Maps library host refused: only https://host[:port] is taken.")},
        {L"bingkey", checked(services.bingKey, &IsGeoPaneBingKey,
                             "Bing Maps key refused: 64 letters, digits, '_' or '-' are taken.")},
    };
}

std::vector<std::string> GeoPaneAllowedHosts(const SGeoPaneMapServices& services)
{
    std::vector<std::string> allowed;
    const auto add = [&](const std::string& base, bool bHttpAllowed) {
        const size_t nScheme = CheckedBase(base, bHttpAllowed);
        if (nScheme == 0)
            return;
        std::string host = base.substr(nScheme);
        if (host.find(':') == std::string::npos)
            host += nScheme == 8 ? ":443" : ":80";
        if (std::find(allowed.begin(), allowed.end(), host) == allowed.end())
            allowed.push_back(host);
    };
    for (const std::string& host : services.tiles.hosts)
        add(host, true);
    add(services.googleHost, false);
    add(services.bingHost, false);
    return allowed;
}
