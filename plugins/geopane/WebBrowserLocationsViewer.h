#pragma once
// The map view GeoPane makes: it keeps the devices, their positions and
// numbered track points, and the polygons the host gives it, builds its map
// page centred on the first known position, and once the page reports the
// map ready replays everything into it; from then on each change is a call
// of a page script function. Before that, changes are only stored.
// Create it as AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/StickyHolder.h"
#include "core/log/TextLogger.h"
#include "platform/ui/Module.h"
#include "plugins/geopane/IBrowserEventsHandler.h"
#include "plugins/geopane/MapServiceSettings.h"
#include "plugins/geopane/SimpleBrowser.h"
#include "records/history/DeviceLocation.h"
#include "records/history/IGlobalLocationsViewer.h"

class CWebBrowserLocationsViewer : public IGlobalLocationsViewer, private IBrowserEventsHandler {
public:
    using BrowserHostFactory = std::function<std::unique_ptr<IBrowserHost>()>;

    enum EPageState : int32_t {
        PageIdle = 1,
        PageBuilding = 2,
        PageWritten = 3,
        PageLoaded = 4,
    };

    // The layer's host and the map services of the registry store by
    // default; the pages come from the module that holds this code, under
    // whatever file name it was loaded.
    CWebBrowserLocationsViewer();
    explicit CWebBrowserLocationsViewer(const BrowserHostFactory& hostFactory);
    ~CWebBrowserLocationsViewer() override;

    bool SelectMap(uint32_t nMapIndex) override;
    void SetLocation(const SDeviceLocation* pLocation) override;
    void SetDeviceName(int32_t nDeviceID, const wchar_t* wszName) override;
    void RemoveDevice(int32_t nDeviceID) override;
    void SetWindow(HWND hWndParent, int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void SetOptions(uint32_t dwOptions) override { m_dwOptions = dwOptions; }
    void SetName(const char* szName) override { m_name = szName != nullptr ? szName : ""; }
    void SetAppServices(const std::shared_ptr<CDispatchObject>& pAppServices) override { m_pAppServices = pAppServices; }
    void SetLogger(ITextLogger* pLogger) override { m_pLogger.Assign(pLogger); }
    bool Open() override;
    void Close() override;
    void RemoveAllDevices() override;
    void RemoveDeviceLocationIndex(int32_t nDeviceID, int32_t nLocationIndex) override;
    void ConnectPointsForAllDevices() override;
    void SetCenter(double dLatitude, double dLongitude) override;
    void SetMapID(int32_t nMapID) override { m_nMapID = nMapID; }
    int32_t GetMapID() override { return m_nMapID; }
    void SetPolygonColor(uint32_t nPolygon, int32_t nOpacity, int32_t nRed, int32_t nGreen, int32_t nBlue) override;
    void SetPolygonPole(uint32_t nPolygon, uint32_t nPole, double dLatitude, double dLongitude) override;
    void RemovePolygonPole(uint32_t nPolygon, int32_t nPole) override;
    void ClearPolygon(uint32_t nPolygon) override;
    void DeletePolygon(int32_t nPolygon) override;
    void ClearPolygons() override;
    void SetPolygonsViewMode(const wchar_t* wszMode) override;
    bool HandleMapReady() override;

    // For pages built from now on; entries that fail the check are left
    // out and logged.
    void SetTileService(const SGeoPaneTileService& service) { m_services.tiles = service; m_bPageDirty = true; }
    void SetMapServices(const SGeoPaneMapServices& services) { m_services = services; m_bPageDirty = true; }

    // For tests.
    EPageState PageState() const { return m_ePageState; }
    bool IsMapReady() const { return m_bMapReady; }
    int32_t DownloadCompleteCount() const { return m_nDownloadCompletes; }
    HWND BrowserWindow() const { return m_browser.Window(); }
    const std::wstring& PageText() const { return m_page; }

    // Stored polygons and poles beyond these are refused: the indexes
    // come from the host and grow the tables they name.
    static constexpr uint32_t kMaxPolygons = 4096;
    static constexpr uint32_t kMaxPoles = 65536;

private:
    struct SStoredLocation {
        SDeviceLocation record;
        std::wstring label;
    };
    struct SDeviceEntry {
        std::wstring name;
        bool bHasLocation = false;
        SStoredLocation latest;
        std::map<int32_t, SStoredLocation> track;
    };
    struct SPole {
        double dLatitude = 0;
        double dLongitude = 0;
    };
    struct SPolygon {
        uint32_t dwColor = 0;
        std::vector<SPole> poles;
    };

    void OnDocumentComplete() override { ++m_nDocumentCompletes; }
    void OnDownloadComplete() override;
    void OnDownloadBegin() override { ++m_nDownloadBegins; }
    void OnMapReadyTimeout() override;

    void LoadPage();
    bool BuildPage();
    bool SendLocation(const SDeviceEntry& entry, const SStoredLocation& location);
    bool PageCall(const wchar_t* wszName, const std::vector<std::wstring>& arguments);
    bool CanLoad() const { return m_ePageState == PageIdle || m_ePageState == PageLoaded; }
    void Log(int iLevel, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));

    HMODULE m_hModule = nullptr;
    std::string m_name;
    std::wstring m_polygonsViewMode;
    EPageState m_ePageState = PageIdle;
    std::map<int32_t, SDeviceEntry> m_devices;
    std::vector<SPolygon> m_polygons;
    RECT m_rect{};
    uint32_t m_nMapIndex = 0;
    int32_t m_nMapID = 0;
    uint32_t m_dwOptions = 0;
    HWND m_hWndParent = nullptr;
    int32_t m_nDownloadCompletes = 0;
    int32_t m_nDocumentCompletes = 0;
    int32_t m_nDownloadBegins = 0;
    bool m_bOpen = false;
    bool m_bRecreateBrowser = false;
    bool m_bPageDirty = true;
    bool m_bPageLoaded = false;
    bool m_bMapReady = false;
    bool m_bCentreKnown = false;
    double m_dCentreLatitude = 0;
    double m_dCentreLongitude = 0;
    SimpleBrowser m_browser;
    std::shared_ptr<CDispatchObject> m_pAppServices;
    CStickyPtr<ITextLogger> m_pLogger;
    int32_t m_nPageKind;
    std::wstring m_page;
    SGeoPaneMapServices m_services;
};

// The page resource as a format with the centre's two numbers: each "%.6f"
// takes the next number (C locale), "%%" is "%". False, with an empty
// result, for any other conversion or a missing number. "%{name}" takes the
// named text, which the caller has checked.
bool FormatGeoPanePage(const std::wstring& format, double dFirst, double dSecond, size_t nMaxUnits, std::wstring& page,
                       const GeoPaneNamedTexts& named = {});
// "%d" and "%.6f" in the C locale.
std::wstring GeoPaneInteger(int32_t value);
std::wstring GeoPaneCoordinate(double value);
