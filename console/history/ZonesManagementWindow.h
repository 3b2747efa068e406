#pragma once
// "<device> - Zones Management": one device's zones drawn as polygons on a
// map viewer, edited by clicks on the map, on polygons and on their poles
// (by the mode: Insert, Delete, Test), kept in .gfs files, copied from
// another device and sent to devices as "Set Geo-fences". The strip above
// the map names the selected zone in its colour. GUI thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/FrameLayout.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Menu.h"
#include "platform/ui/WindowTypes.h"
#include "records/device/GeoFencesList.h"

class CXMLDocument;
class IGlobalLocationsViewer;
class IUserMonitor;
struct SDeviceLocation;

class CZonesManagementWindow {
public:
    static constexpr int kMenuID = 332;
    enum : UINT {
        kApplyCommand = 32958,
        kSaveFileCommand = 32978,
        kLoadFileCommand = 32979,
        kApplyToCommand = 32973,
        kCopyFromCommand = 32974,
        kDeleteAllCommand = 32983,
        kCloseCommand = 32972,
        kNewZoneCommand = 32962,
        kDeleteZoneCommand = 32963,
        kPropertiesCommand = 32964,
        kClearZoneCommand = 32965,
        kSelectZoneCommand = 32980,
        kViewSingleCommand = 32966,
        kViewAllCommand = 32967,
        kOutlineCommand = 32981,
        kAreaCommand = 32982,
        kInsertModeCommand = 32968,
        kDeleteModeCommand = 32969,
        kTestModeCommand = 32970,
    };
    enum EView : int { ViewSingle = 0, ViewAll = 1 };
    enum EMode : int { ModeInsert = 0, ModeDelete = 1, ModeTest = 2 };
    static constexpr int kTitleHeight = 20;
    static constexpr int kPaletteSize = 11;
    static const COLORREF kPalette[kPaletteSize];

    CZonesManagementWindow();
    ~CZonesManagementWindow();
    CZonesManagementWindow(const CZonesManagementWindow&) = delete;
    CZonesManagementWindow& operator=(const CZonesManagementWindow&) = delete;

    // What the main frame calls.
    void SetUserMonitor(IUserMonitor* pMonitor) { m_pMonitor = pMonitor; }
    void SetDevice(int32_t iDeviceID);
    HWND Create(HWND hWndOwner);
    // The device's geofences replace the zones; then the map.
    void LoadDeviceZones();
    void OnDeviceLocation(const SDeviceLocation& location);
    void OnMapClicked(double dLatitude, double dLongitude);
    void OnPolygonPoleClicked(int32_t iZone, int32_t iPole);
    void OnPolygonClicked(int32_t iZone);

    HWND GetHwnd() const { return m_hWnd; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    int GetSelectedZone() const { return m_iSelectedZone; }
    int GetInsertPosition() const { return m_iInsertPosition; }
    int GetView() const { return m_iView; }
    int GetPolygonsViewMode() const { return m_iPolygonsViewMode; }
    int GetMode() const { return m_iMode; }
    const CGeoFencesList& GetZones() const { return m_zones; }
    IGlobalLocationsViewer* GetViewer() const { return m_pViewer; }
    RECT GetTitleStrip() const { return m_titleStrip; }

    // The zones as a cvn:Fences document in the system's namespace.
    void WriteZonesDocument(CXMLDocument& document) const;
    // False, with the zones kept, unless the file holds a cvn:Fences root.
    bool ReadZonesFile(const std::wstring& path);

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    void OnCreate();
    void OnSize(WPARAM sizeType);
    void OnPaint(HDC hDC);
    void OnClose();
    void OnCommand(UINT uID);

    // The map (ZonesManagementWindow_Map.cpp).
    bool MakeViewer();
    void ShowZones();
    void DrawPolygons();
    void DrawPolygon(int iZone, int iFromPole);
    void SelectZone(int iZone);
    bool IsZone(int iZone) const { return iZone >= 0 && iZone < m_zones.GetCount(); }
    // After the zones were replaced: a selection past them goes.
    void DropStaleSelection();
    void RepaintTitleStrip();
    static int OneBased(int32_t iIndex);

    // Commands.
    void NewZone();
    void DeleteZone();
    void EditZoneProperties();
    void ClearZone();
    void ChooseZone();
    void DeleteAllZones();
    void SetView(int iView);
    void SetPolygonsViewMode(int iMode);
    void SetMode(int iMode);
    void UpdateChecks();
    std::wstring ZoneText() const;

    // Files and devices (ZonesManagementWindow_Files.cpp).
    void SaveFile();
    void LoadFile();
    void Apply(int32_t iDeviceID);
    void ApplyTo();
    void CopyFrom();
    std::wstring DeviceText(int32_t iDeviceID, const std::wstring& name) const;

    IUserMonitor* m_pMonitor = nullptr;
    int32_t m_iDeviceID = 0;
    int m_iSelectedZone = -1;
    int m_iInsertPosition = 0;
    int32_t m_iLastCopySource = -1;
    CGeoFencesList m_zones;
    RECT m_client{};
    RECT m_titleStrip{};
    int m_iView = ViewAll;
    int m_iPolygonsViewMode = 1;
    int m_iMode = ModeTest;
    IGlobalLocationsViewer* m_pViewer = nullptr;  // one reference
    HMENU m_hMenu = nullptr;
    HWND m_hWnd = nullptr;
    CUpdateUI m_updateUI;
};
