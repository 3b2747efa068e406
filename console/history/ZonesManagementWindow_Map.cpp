/*
 * Fills the map in the zones window with the device's fences and turns clicks on it into edits of
 * their boundaries. LoadDeviceZones replaces m_zones, drops a selection that no longer fits and
 * calls ShowZones, which makes the viewer if there is none, centres it and has the polygons drawn.
 * For clicks on the map and on poles, m_iMode decides between insert, delete and a plain report.
 * An edit changes m_zones first and then resends the poles from the changed index on.
 * m_iSelectedZone and m_iInsertPosition carry the place of the next insert between clicks.
 */
#include "console/history/ZonesManagementWindow.h"

#include <algorithm>

#include "console/common/IUserMonitor.h"
#include "console/history/ZoneDialogs.h"
#include "core/text/FormatText.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/history/DeviceLocation.h"
#include "records/history/IGlobalLocationsViewer.h"

// The zones map: made on first need for the zones purpose, a marker for
// the device, one polygon per zone at the zone's own index.

bool CZonesManagementWindow::MakeViewer()
{
    if (m_pMonitor == nullptr)
        return false;
    m_pViewer = m_pMonitor->CreateLocationsViewer(3);
    if (m_pViewer == nullptr)
        return false;
    m_pViewer->AddRef();
    m_pViewer->SetOptions(IGlobalLocationsViewer::MapClickNotifications);
    m_pViewer->SetDeviceName(m_iDeviceID, L"Current Location");
    m_pViewer->SetWindow(m_hWnd, m_client.left, m_client.top + kTitleHeight, m_client.right, m_client.bottom);
    return true;
}

void CZonesManagementWindow::ShowZones()
{
    // bMade is taken before MakeViewer fills m_pViewer, so Open runs once, after the first centre
    // is set. A failed MakeViewer leaves the pointer null, and the next call tries again.
    const bool bMade = m_pViewer == nullptr;
    if (bMade && !MakeViewer())
        return;
    // Mean of the poles' coordinates. The boundary must not be empty, as 0 / 0 would give NaN;
    // both callers check that first.
    auto average = [](const SGeoFence& zone, double& dLatitude, double& dLongitude) {
        dLatitude = 0;
        dLongitude = 0;
        for (const SGeoFenceVertex& pole : zone.Boundary) {
            dLatitude += pole.Latitude;
            dLongitude += pole.Longitude;
        }
        dLatitude /= static_cast<double>(zone.Boundary.size());
        dLongitude /= static_cast<double>(zone.Boundary.size());
    };
    double dLatitude = 0;
    double dLongitude = 0;
    if (m_iView == ViewSingle && IsZone(m_iSelectedZone) && !m_zones.GetAt(m_iSelectedZone)->Boundary.empty()) {
        average(*m_zones.GetAt(m_iSelectedZone), dLatitude, dLongitude);
    } else {
        // The centre is the mean of the zone means, so a zone with many poles weighs no more than
        // a small one: means of 10 and 20 degrees give 15, even with 100 poles against 4. Zones
        // without poles are left out of the count.
        int iWithPoles = 0;
        for (const SGeoFence& zone : m_zones.GetFences()) {
            if (zone.Boundary.empty())
                continue;
            double dZoneLatitude = 0;
            double dZoneLongitude = 0;
            average(zone, dZoneLatitude, dZoneLongitude);
            dLatitude += dZoneLatitude;
            dLongitude += dZoneLongitude;
            ++iWithPoles;
        }
        if (iWithPoles > 0) {
            dLatitude /= iWithPoles;
            dLongitude /= iWithPoles;
        } else if (m_pMonitor != nullptr) {
            m_pMonitor->GetDevicePositionOrDefault(m_iDeviceID, dLatitude, dLongitude);
        }
    }
    m_pViewer->SetCenter(dLatitude, dLongitude);
    if (bMade)
        m_pViewer->Open();
    DrawPolygons();
}

void CZonesManagementWindow::DrawPolygons()
{
    if (m_pViewer == nullptr)
        return;
    // Clearing first takes away polygons of zones that are gone or, in the single view, not
    // selected; DrawPolygon sets poles and removes none.
    m_pViewer->ClearPolygons();
    m_pViewer->SetPolygonsViewMode(m_iPolygonsViewMode == 0 ? L"outline" : L"area");
    if (m_iView == ViewSingle) {
        if (IsZone(m_iSelectedZone))
            DrawPolygon(m_iSelectedZone, 0);
        return;
    }
    for (int i = 0; i < m_zones.GetCount(); ++i)
        DrawPolygon(i, 0);
}

// Sends the zone's colour and its poles from iFromPole on; poles below that index are taken to be
// on the map already. After an insert at 2 into four poles, indexes 2, 3 and 4 are sent, because
// the old poles 2 and 3 moved up.
void CZonesManagementWindow::DrawPolygon(int iZone, int iFromPole)
{
    if (m_pViewer == nullptr || !IsZone(iZone))
        return;
    const SGeoFence& zone = *m_zones.GetAt(iZone);
    const COLORREF colour = static_cast<COLORREF>(zone.Color);
    m_pViewer->SetPolygonColor(static_cast<uint32_t>(iZone), 100, GetRValue(colour), GetGValue(colour),
                               GetBValue(colour));
    for (size_t j = static_cast<size_t>(std::max(iFromPole, 0)); j < zone.Boundary.size(); ++j)
        m_pViewer->SetPolygonPole(static_cast<uint32_t>(iZone), static_cast<uint32_t>(j), zone.Boundary[j].Latitude,
                                  zone.Boundary[j].Longitude);
}

void CZonesManagementWindow::SelectZone(int iZone)
{
    // Leaving early for the same zone keeps the insert position, which the code below would move
    // to the zone's end.
    if (iZone == m_iSelectedZone)
        return;
    m_iSelectedZone = iZone;
    if (m_iView == ViewSingle)
        ShowZones();
    m_iInsertPosition = IsZone(iZone) ? static_cast<int>(m_zones.GetAt(iZone)->Boundary.size()) : 0;
    RepaintTitleStrip();
}

void CZonesManagementWindow::DropStaleSelection()
{
    if (m_iSelectedZone == -1 || IsZone(m_iSelectedZone))
        return;
    m_iSelectedZone = -1;
    m_iInsertPosition = 0;
    RepaintTitleStrip();
}

void CZonesManagementWindow::RepaintTitleStrip()
{
    if (m_hWnd != nullptr)
        InvalidateRect(m_hWnd, &m_titleStrip, false);
}

void CZonesManagementWindow::LoadDeviceZones()
{
    CGeoFencesList fences;
    if (m_pMonitor != nullptr)
        m_pMonitor->GetLastDeviceGeoFences(m_iDeviceID, fences);
    m_zones = fences;
    DropStaleSelection();
    ShowZones();
}

void CZonesManagementWindow::OnDeviceLocation(const SDeviceLocation& location)
{
    if (m_pViewer != nullptr)
        m_pViewer->SetLocation(&location);
}

void CZonesManagementWindow::OnMapClicked(double dLatitude, double dLongitude)
{
    switch (m_iMode) {
    case ModeInsert: {
        if (!IsZone(m_iSelectedZone)) {
            MessageBox(m_hWnd, L"Invalid zone", L"Insert Pole", MB_OK);
            return;
        }
        std::vector<SGeoFenceVertex>& poles = m_zones.GetAt(m_iSelectedZone)->Boundary;
        // The position can lie past the end when a reload brought fewer poles, so it is clamped: 6
        // with four poles becomes 4, an append, and the next click goes in at 5.
        const size_t at = std::min(static_cast<size_t>(std::max(m_iInsertPosition, 0)), poles.size());
        SGeoFenceVertex pole;
        pole.Latitude = dLatitude;
        pole.Longitude = dLongitude;
        poles.insert(poles.begin() + static_cast<std::ptrdiff_t>(at), pole);
        m_iInsertPosition = static_cast<int>(at) + 1;
        DrawPolygon(m_iSelectedZone, static_cast<int>(at));
        return;
    }
    case ModeDelete:
        MessageBox(m_hWnd, FormatWString(L"You clicked on lat %.6f long %.6f", dLatitude, dLongitude).c_str(),
                   L"Map Click", MB_OK);
        return;
    default:
        CHitTestReportDlg::ShowPointReport(m_hWnd, m_zones, dLatitude, dLongitude);
        return;
    }
}

// The page's numbers are shown counted from 1, whatever they are.
int CZonesManagementWindow::OneBased(int32_t iIndex)
{
    // Adding as unsigned avoids signed overflow for an index the page sends: -1 gives 0, and
    // 2147483647 wraps to a negative number.
    return static_cast<int>(static_cast<uint32_t>(iIndex) + 1u);
}

void CZonesManagementWindow::OnPolygonPoleClicked(int32_t iZone, int32_t iPole)
{
    switch (m_iMode) {
    case ModeInsert: {
        if (!IsZone(iZone))
            return;
        // A pole the zone does not have leaves the next pole at its end.
        const size_t poles = m_zones.GetAt(iZone)->Boundary.size();
        m_iInsertPosition = iPole >= 0 && static_cast<size_t>(iPole) < poles ? iPole + 1 : static_cast<int>(poles);
        SelectZone(iZone);
        return;
    }
    case ModeDelete: {
        if (!IsZone(iZone))
            return;
        std::vector<SGeoFenceVertex>& poles = m_zones.GetAt(iZone)->Boundary;
        if (iPole < 0 || static_cast<size_t>(iPole) >= poles.size())
            return;
        poles.erase(poles.begin() + iPole);
        if (m_pViewer != nullptr)
            m_pViewer->RemovePolygonPole(static_cast<uint32_t>(iZone), iPole);
        DrawPolygon(iZone, iPole);
        // Keeps the insert position between the same two poles: with 3, deleting pole 1 gives 2,
        // while deleting pole 3 leaves 3.
        if (iZone == m_iSelectedZone && iPole < m_iInsertPosition)
            --m_iInsertPosition;
        return;
    }
    default:
        MessageBox(m_hWnd, FormatWString(L"You clicked on polygon %d pole %d", OneBased(iZone), OneBased(iPole)).c_str(),
                   L"Pole Click", MB_OK);
        return;
    }
}

void CZonesManagementWindow::OnPolygonClicked(int32_t iZone)
{
    // SelectZone takes any number, so an index the page sends is checked here.
    if (IsZone(iZone))
        SelectZone(iZone);
}
