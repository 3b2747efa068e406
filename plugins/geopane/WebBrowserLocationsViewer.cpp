/*
 * Shows devices, tracks and polygons on an HTML map page and keeps a copy of what the page must be
 * given once it runs. LoadPage waits until the viewer is open and has a parent window and a
 * centre, then builds the page from a resource and writes it to the browser. Download completes
 * mark the page loaded, hand it its services and arm a timer, whose tick replays the stored state
 * through HandleMapReady. After that succeeds, changes go to the page's script functions directly.
 * Close resets the page state but keeps devices and polygons.
 */
#include "plugins/geopane/WebBrowserLocationsViewer.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>

#include "core/text/UTF8.h"
#include "platform/ui/Resources.h"
#include "plugins/geopane/MapTable.h"

namespace {

// Serves as the reserved size and as the limit in FormatGeoPanePage, so a page has at most 32767
// units.
constexpr size_t kPageBufferUnits = 32768;
constexpr UINT kMapReadyRetryMilliseconds = 2000;
constexpr int kLogStatus = 1;
constexpr int kLogWarning = 2;

std::wstring Widen(const char* pBegin, const char* pEnd)
{
    return std::wstring(pBegin, pEnd);
}

} // namespace

// std::to_chars ignores the locale, so no grouping marks get into the script arguments. The
// longest value, -2147483648, takes 11 of the 16 characters.
std::wstring GeoPaneInteger(int32_t value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Widen(buffer, result.ptr);
}

// Writes six decimals with a point whatever the locale: 52.5 gives "52.500000". The largest double
// has 309 digits before the point, so with sign, point and decimals it needs 317 of the 400
// characters.
std::wstring GeoPaneCoordinate(double value)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return L"0.000000";
    return Widen(buffer, result.ptr);
}

// Understands just "%%", "%{name}" and up to two "%.6f"; any other use of '%' empties the page and
// returns false. Inserted texts go straight to the output and are not scanned again, so a '%' in
// them would do nothing. With 1.5 as first number, "(%.6f, 5%%)" gives "(1.500000, 5%)". nMaxUnits
// must be at least 1.
bool FormatGeoPanePage(const std::wstring& format, double dFirst, double dSecond, size_t nMaxUnits, std::wstring& page,
                       const GeoPaneNamedTexts& named)
{
    static constexpr std::wstring_view kConversion = L"%.6f";
    page.clear();
    const double numbers[] = {dFirst, dSecond};
    size_t nUsed = 0;
    for (size_t i = 0; i < format.size();) {
        if (format[i] != L'%') {
            page += format[i++];
            continue;
        }
        // compare stops at the end of the text, so a single '%' in last place matches no form and
        // ends in the failure branch.
        if (format.compare(i, 2, L"%%") == 0) {
            page += L'%';
            i += 2;
        } else if (format.compare(i, 2, L"%{") == 0) {
            // For "%{tilekey}" the brace is found at i + 9, which leaves 9 - 2 = 7 characters for
            // the name. A missing brace counts as an unknown name.
            const size_t nEnd = format.find(L'}', i);
            const auto found = nEnd == std::wstring::npos ? named.end() : std::find_if(named.begin(), named.end(), [&](const auto& entry) {
                return format.compare(i + 2, nEnd - i - 2, entry.first) == 0;
            });
            if (found == named.end()) {
                page.clear();
                return false;
            }
            page += found->second;
            i = nEnd + 1;
        } else if (format.compare(i, kConversion.size(), kConversion) == 0 && nUsed < 2) {
            page += GeoPaneCoordinate(numbers[nUsed++]);
            i += kConversion.size();
        } else {
            page.clear();
            return false;
        }
    }
    // Cuts a page that is too long instead of failing, leaving one unit of the limit unused.
    if (page.size() >= nMaxUnits)
        page.resize(nMaxUnits - 1);
    return true;
}

// The settings are read once, at construction; a later change in the registry reaches only viewers
// made after it.
CWebBrowserLocationsViewer::CWebBrowserLocationsViewer() : CWebBrowserLocationsViewer(BrowserHostFactory(&UiCreateBrowserHost))
{
    m_services = ReadGeoPaneMapServices();
}

// An address inside this module finds the module's own handle, so that BuildPage looks for the
// pages in the plug-in and not in the program.
CWebBrowserLocationsViewer::CWebBrowserLocationsViewer(const BrowserHostFactory& hostFactory)
    : m_hModule(GetModuleHandleFromAddress(reinterpret_cast<const void*>(&FormatGeoPanePage))),
      m_browser(hostFactory()),
      m_nPageKind(kGeoPaneMaps[0].nPageKind)
{
    m_browser.SetEventsHandler(this);
    m_page.reserve(kPageBufferUnits);
}

// Closes while the handler is still set, then detaches it, because m_browser is destroyed only
// after this body has ended.
CWebBrowserLocationsViewer::~CWebBrowserLocationsViewer()
{
    Close();
    m_browser.SetEventsHandler(nullptr);
}

void CWebBrowserLocationsViewer::Log(int iLevel, const char* szFormat, ...)
{
    if (!m_pLogger || m_pLogger->GetLogLevel() > iLevel)
        return;
    va_list args;
    va_start(args, szFormat);
    m_pLogger->LogFormatV(iLevel, szFormat, args);
    va_end(args);
}

bool CWebBrowserLocationsViewer::SelectMap(uint32_t nMapIndex)
{
    const SGeoPaneMap* pMap = FindGeoPaneMap(nMapIndex);
    // An unknown index leaves the current choice alone. m_nMapIndex thus stays within the table,
    // which OnDownloadComplete relies on when it indexes without a check.
    if (pMap == nullptr)
        return false;
    m_nMapIndex = nMapIndex;
    m_nPageKind = pMap->nPageKind;
    return true;
}

// The pointers refer to the strings in the arguments, which stay alive until InvokeScript has
// returned.
bool CWebBrowserLocationsViewer::PageCall(const wchar_t* wszName, const std::vector<std::wstring>& arguments)
{
    std::vector<const wchar_t*> texts;
    texts.reserve(arguments.size());
    for (const std::wstring& argument : arguments)
        texts.push_back(argument.c_str());
    return m_browser.InvokeScript(wszName, texts);
}

bool CWebBrowserLocationsViewer::SendLocation(const SDeviceEntry& entry, const SStoredLocation& location)
{
    const SDeviceLocation& record = location.record;
    // Having no valid position is not a failure: returning false would keep HandleMapReady from
    // ever completing for this device.
    if ((record.Flags & SDeviceLocation::PositionValid) == 0)
        return true;
    return PageCall(L"SetLocation", {GeoPaneInteger(record.DeviceID), entry.name, GeoPaneCoordinate(record.Latitude),
                                     GeoPaneCoordinate(record.Longitude), GeoPaneInteger(record.Index), location.label});
}

void CWebBrowserLocationsViewer::SetLocation(const SDeviceLocation* pLocation)
{
    if (pLocation == nullptr)
        return;
    // The first location becomes the centre if none was set, which is what allows the page to load
    // without a SetCenter call.
    if (!m_bCentreKnown) {
        m_dCentreLatitude = pLocation->Latitude;
        m_dCentreLongitude = pLocation->Longitude;
        m_bCentreKnown = true;
    }
    SDeviceEntry* pEntry = nullptr;
    // Device ID 0 can supply the centre but is never stored or sent.
    if (pLocation->DeviceID != 0) {
        pEntry = &m_devices[pLocation->DeviceID];
        pEntry->bHasLocation = true;
        SStoredLocation stored{*pLocation, pLocation->Label != nullptr ? pLocation->Label : L""};
        // The caller's text lives only during the call.
        stored.record.Label = nullptr;
        // A negative index marks a point outside the track: it replaces the latest location only.
        // The copy into the track must come before the move below.
        if (pLocation->Index >= 0)
            pEntry->track[pLocation->Index] = stored;
        pEntry->latest = std::move(stored);
    }
    m_bPageDirty = true;
    if (!CanLoad())
        return;
    if (!m_bPageLoaded)
        LoadPage();
    else if (m_bMapReady && pEntry != nullptr)
        SendLocation(*pEntry, pEntry->latest);
}

void CWebBrowserLocationsViewer::SetDeviceName(int32_t nDeviceID, const wchar_t* wszName)
{
    if (nDeviceID == 0)
        return;
    // A name may come before the first location. The entry is then made without one, and
    // HandleMapReady skips it until a location arrives.
    SDeviceEntry& entry = m_devices[nDeviceID];
    entry.name = wszName != nullptr ? wszName : L"";
    m_bPageDirty = true;
    if (!entry.bHasLocation)
        return;
    if (!m_bPageLoaded)
        LoadPage();
    else
        SendLocation(entry, entry.latest);
}

void CWebBrowserLocationsViewer::RemoveDevice(int32_t nDeviceID)
{
    m_devices.erase(nDeviceID);
    m_bPageDirty = true;
    if (m_bMapReady)
        PageCall(L"RemoveDevice", {GeoPaneInteger(nDeviceID)});
}

void CWebBrowserLocationsViewer::SetWindow(HWND hWndParent, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    if (hWndParent == nullptr)
        return;
    m_rect = RECT{left, top, right, bottom};
    m_hWndParent = hWndParent;
    // Once the page is loaded a call only moves the browser. Before that, the browser is made anew
    // under the given parent.
    if (m_bPageLoaded) {
        m_browser.Move(m_rect);
        return;
    }
    m_bRecreateBrowser = true;
    m_bPageDirty = true;
    m_bPageLoaded = false;
    m_bMapReady = false;
    LoadPage();
}

// Returns true even when LoadPage still waits for a window or a centre; SetWindow, SetLocation and
// SetCenter each try the load again.
bool CWebBrowserLocationsViewer::Open()
{
    if (!m_bOpen) {
        m_bOpen = true;
        LoadPage();
    }
    return true;
}

// A later Open needs the parent window and a centre again, while the devices, polygons and view
// mode kept here are replayed to the new page.
void CWebBrowserLocationsViewer::Close()
{
    m_browser.Stop();
    m_browser.Destroy();
    m_bOpen = false;
    m_bPageLoaded = false;
    m_bMapReady = false;
    m_bCentreKnown = false;
    m_bPageDirty = true;
    m_hWndParent = nullptr;
    m_nDownloadCompletes = 0;
    m_nDocumentCompletes = 0;
    m_nDownloadBegins = 0;
    m_ePageState = PageIdle;
    // Held only while the host keeps the view open: neither may outlive
    // the host's own end through this viewer.
    m_pAppServices.reset();
    m_pLogger.ReleaseHeld();
}

void CWebBrowserLocationsViewer::RemoveAllDevices()
{
    m_devices.clear();
    m_bPageDirty = true;
    if (m_bMapReady)
        PageCall(L"RemoveAllDevices", {});
}

void CWebBrowserLocationsViewer::RemoveDeviceLocationIndex(int32_t nDeviceID, int32_t nLocationIndex)
{
    // Looks the device up with find, because operator[] would add an entry for an unknown ID.
    const auto it = m_devices.find(nDeviceID);
    if (it != m_devices.end())
        it->second.track.erase(nLocationIndex);
    if (m_bMapReady)
        PageCall(L"RemoveDeviceLocationIndex", {GeoPaneInteger(nDeviceID), GeoPaneInteger(nLocationIndex)});
}

void CWebBrowserLocationsViewer::ConnectPointsForAllDevices()
{
    if (m_bMapReady)
        PageCall(L"ConnectPointsForAllDevices", {});
}

void CWebBrowserLocationsViewer::SetCenter(double dLatitude, double dLongitude)
{
    m_dCentreLatitude = dLatitude;
    m_dCentreLongitude = dLongitude;
    m_bCentreKnown = true;
    // The centre is written into the page's text, so a page built earlier no longer fits.
    m_bPageDirty = true;
    if (!CanLoad())
        return;
    if (!m_bPageLoaded)
        LoadPage();
    else if (m_bMapReady)
        PageCall(L"SetCenter", {GeoPaneCoordinate(dLatitude), GeoPaneCoordinate(dLongitude)});
}

// Like the other polygon calls, it goes to the page when the map is ready and into m_polygons
// otherwise, for HandleMapReady to replay.
void CWebBrowserLocationsViewer::SetPolygonColor(uint32_t nPolygon, int32_t nOpacity, int32_t nRed, int32_t nGreen, int32_t nBlue)
{
    if (m_bMapReady) {
        PageCall(L"SetPolygonColor", {GeoPaneInteger(static_cast<int32_t>(nPolygon)), GeoPaneInteger(nOpacity), GeoPaneInteger(nRed),
                                      GeoPaneInteger(nGreen), GeoPaneInteger(nBlue)});
        return;
    }
    // Checked before the resize, since the index decides how much is allocated: index 5 on an
    // empty list makes six polygons.
    if (nPolygon >= kMaxPolygons)
        return;
    if (m_polygons.size() <= nPolygon)
        m_polygons.resize(nPolygon + 1);
    // Packs opacity, blue, green and red from the highest byte to the lowest: opacity 128, red
    // 255, green 0 and blue 16 give 0x801000FF. The masks keep a value above 255 from spilling
    // into its neighbour.
    m_polygons[nPolygon].dwColor = (static_cast<uint32_t>(nOpacity) & 0xFF) << 24 | (static_cast<uint32_t>(nBlue) & 0xFF) << 16 |
                                   (static_cast<uint32_t>(nGreen) & 0xFF) << 8 | (static_cast<uint32_t>(nRed) & 0xFF);
}

void CWebBrowserLocationsViewer::SetPolygonPole(uint32_t nPolygon, uint32_t nPole, double dLatitude, double dLongitude)
{
    if (m_bMapReady) {
        PageCall(L"SetPolygonPole", {GeoPaneInteger(static_cast<int32_t>(nPolygon)), GeoPaneInteger(static_cast<int32_t>(nPole)),
                                     GeoPaneCoordinate(dLatitude), GeoPaneCoordinate(dLongitude)});
        return;
    }
    // Both limits are tested before either list grows, so a refused pole leaves no new polygon
    // behind.
    if (nPolygon >= kMaxPolygons || nPole >= kMaxPoles)
        return;
    if (m_polygons.size() <= nPolygon)
        m_polygons.resize(nPolygon + 1);
    std::vector<SPole>& poles = m_polygons[nPolygon].poles;
    if (poles.size() <= nPole)
        poles.resize(nPole + 1);
    poles[nPole] = SPole{dLatitude, dLongitude};
}

void CWebBrowserLocationsViewer::RemovePolygonPole(uint32_t nPolygon, int32_t nPole)
{
    if (m_bMapReady) {
        PageCall(L"RemovePolygonPole", {GeoPaneInteger(static_cast<int32_t>(nPolygon)), GeoPaneInteger(nPole)});
        return;
    }
    if (nPolygon >= m_polygons.size() || nPole < 0)
        return;
    std::vector<SPole>& poles = m_polygons[nPolygon].poles;
    // The poles after the removed one move down by one index.
    if (static_cast<size_t>(nPole) < poles.size())
        poles.erase(poles.begin() + nPole);
}

void CWebBrowserLocationsViewer::ClearPolygon(uint32_t nPolygon)
{
    if (m_bMapReady) {
        PageCall(L"ClearPolygon", {GeoPaneInteger(static_cast<int32_t>(nPolygon))});
        return;
    }
    // Only the poles go. The polygon keeps its place and colour, so the indices of the others stay
    // as they are.
    if (nPolygon < m_polygons.size())
        m_polygons[nPolygon].poles.clear();
}

void CWebBrowserLocationsViewer::DeletePolygon(int32_t nPolygon)
{
    if (m_bMapReady) {
        PageCall(L"DeletePolygon", {GeoPaneInteger(nPolygon)});
        return;
    }
    // Erasing moves the later polygons down by one index, unlike ClearPolygon.
    if (nPolygon >= 0 && static_cast<size_t>(nPolygon) < m_polygons.size())
        m_polygons.erase(m_polygons.begin() + nPolygon);
}

void CWebBrowserLocationsViewer::ClearPolygons()
{
    if (m_bMapReady) {
        PageCall(L"ClearPolygons", {});
        return;
    }
    m_polygons.clear();
}

// A null mode is taken as empty text, and HandleMapReady does not send an empty one.
void CWebBrowserLocationsViewer::SetPolygonsViewMode(const wchar_t* wszMode)
{
    const std::wstring mode = wszMode != nullptr ? wszMode : L"";
    if (m_bMapReady) {
        PageCall(L"SetPolygonsViewMode", {mode});
        return;
    }
    m_polygonsViewMode = mode;
}

// Replays options, devices and polygons to the page. Each call stands to the left of "&& bOk", so
// one failure does not keep the remaining calls from being made. The map counts as ready only if
// all succeeded; otherwise changes go on being stored and the next timer tick replays everything.
bool CWebBrowserLocationsViewer::HandleMapReady()
{
    bool bOk = true;
    if ((m_dwOptions & MapClickNotifications) != 0)
        bOk = PageCall(L"EnableMapClickNotifications", {});
    if ((m_dwOptions & AutoCenter) != 0)
        bOk = PageCall(L"EnableAutoCenter", {}) && bOk;
    for (const auto& [nDeviceID, entry] : m_devices) {
        if (!entry.bHasLocation)
            continue;
        bOk = SendLocation(entry, entry.latest) && bOk;
        for (const auto& [nIndex, point] : entry.track)
            bOk = SendLocation(entry, point) && bOk;
    }
    if (!m_polygonsViewMode.empty())
        bOk = PageCall(L"SetPolygonsViewMode", {m_polygonsViewMode}) && bOk;
    for (size_t i = 0; i < m_polygons.size(); ++i) {
        const SPolygon& polygon = m_polygons[i];
        const std::wstring index = GeoPaneInteger(static_cast<int32_t>(i));
        const uint32_t dwColor = polygon.dwColor;
        // Unpacks in the order the script function takes, opacity, red, green, blue: 0x801000FF is
        // sent as 128, 255, 0, 16.
        bOk = PageCall(L"SetPolygonColor", {index, GeoPaneInteger(static_cast<int32_t>(dwColor >> 24)),
                                            GeoPaneInteger(static_cast<int32_t>(dwColor & 0xFF)),
                                            GeoPaneInteger(static_cast<int32_t>((dwColor >> 8) & 0xFF)),
                                            GeoPaneInteger(static_cast<int32_t>((dwColor >> 16) & 0xFF))}) &&
              bOk;
        for (size_t j = 0; j < polygon.poles.size(); ++j)
            bOk = PageCall(L"SetPolygonPole", {index, GeoPaneInteger(static_cast<int32_t>(j)), GeoPaneCoordinate(polygon.poles[j].dLatitude),
                                               GeoPaneCoordinate(polygon.poles[j].dLongitude)}) &&
                  bOk;
    }
    m_bMapReady = bOk;
    return bOk;
}

void CWebBrowserLocationsViewer::OnDownloadComplete()
{
    ++m_nDownloadCompletes;
    Log(kLogStatus, "Map ID %d index %d download complete: %d", m_nMapID, static_cast<int>(m_nMapIndex), m_nDownloadCompletes);
    // Only a complete that follows the writing of the page marks it loaded; one that arrives while
    // the browser is being created finds another state.
    if (m_ePageState == PageWritten) {
        m_ePageState = PageLoaded;
        m_bPageLoaded = true;
    }
    // The table's figure is what one engine gives; another engine may give
    // fewer per load, and the timer must still be armed.
    const int32_t nArmAt = std::max(1, std::min(kGeoPaneMaps[m_nMapIndex].nExpectedDownloads, m_browser.DownloadsPerLoad()));
    // With 4 in the table, an engine that gives 1 per load arms at 1, one that gives 6 arms at 4,
    // and a figure of 0 is raised to 1. Completes past that number are only counted.
    if (m_nDownloadCompletes > nArmAt)
        return;
    // The page gets its services object and map ID once, ahead of the timer that leads to the
    // replay.
    if (m_nDownloadCompletes == 1) {
        if (!m_browser.InvokeScriptWithObject(m_pAppServices))
            return;
        PageCall(L"SetMapID", {GeoPaneInteger(m_nMapID)});
    }
    if (m_nDownloadCompletes == nArmAt && !m_bMapReady)
        m_browser.StartTimer(kMapReadyTimerId, kMapReadyRetryMilliseconds);
}

// The timer is not stopped here, so it ticks again every two seconds: a failed replay is tried
// again, and after a successful one the first test ends the call.
void CWebBrowserLocationsViewer::OnMapReadyTimeout()
{
    if (m_bMapReady)
        return;
    Log(kLogWarning, "Map ID %d map ready timeout.", m_nMapID);
    HandleMapReady();
}

bool CWebBrowserLocationsViewer::BuildPage()
{
    // Only an unknown page kind returns false. A missing resource returns true with an empty page,
    // which LoadPage then writes.
    const uint32_t nResource = GeoPanePageResource(m_nPageKind);
    if (nResource == 0)
        return false;
    m_page.clear();
    const SUiResource* pResource = FindResource(m_hModule, nResource, RT_HTML);
    if (pResource == nullptr)
        return true;
    std::wstring format;
    UTF8ToWide(reinterpret_cast<const char*>(pResource->pData), pResource->size, format);
    // The OpenStreetMap page builds its centre as (longitude, latitude).
    const bool bLongitudeFirst = m_nPageKind == 3;
    // Only checked texts go into the page: each lands inside a script.
    std::vector<std::string> refusals;
    const GeoPaneNamedTexts named = GeoPanePageTexts(m_services, refusals);
    for (const std::string& refusal : refusals)
        Log(kLogWarning, "%s", refusal.c_str());
    // The result needs no test, because a failed format leaves m_page empty. For kind 3 with
    // latitude 52 and longitude 13, the first number written is 13.000000.
    FormatGeoPanePage(format, bLongitudeFirst ? m_dCentreLongitude : m_dCentreLatitude,
                      bLongitudeFirst ? m_dCentreLatitude : m_dCentreLongitude, kPageBufferUnits, m_page, named);
    return true;
}

void CWebBrowserLocationsViewer::LoadPage()
{
    // Callers may supply the parts in whatever order: each one calls here, and the load happens
    // with the call that completes them.
    if (!m_bOpen || m_hWndParent == nullptr || !m_bCentreKnown || !CanLoad())
        return;
    // A page that is still up to date is written again without being rebuilt.
    if (m_bPageDirty) {
        if (!BuildPage())
            return;
        m_bPageDirty = false;
    }
    // Set before the browser is created and cleared, so that completes from the empty document are
    // not taken for the page's own.
    m_ePageState = PageBuilding;
    if (m_bRecreateBrowser || !m_browser.IsCreated()) {
        m_browser.Destroy();
        // On failure the state stays building: no further load until Close.
        if (!m_browser.Create(m_hWndParent, m_rect))
            return;
        m_bRecreateBrowser = false;
    }
    m_browser.Clear();
    // Has to come before Write, so that a complete caused by the writing finds this state and
    // marks the page loaded.
    m_ePageState = PageWritten;
    m_browser.Write(m_page);
}
