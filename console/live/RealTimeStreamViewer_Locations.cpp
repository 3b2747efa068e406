// The viewer's map kind: one device's or all devices' locations, names and
// geofences on a map viewer. GUI thread.
#include "console/live/RealTimeStreamViewer.h"

#include "console/common/IUserMonitor.h"
#include "console/live/VisualPlayerWindow.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/FormatText.h"
#include "records/device/GeoFencesList.h"
#include "records/history/IGlobalLocationsViewer.h"

namespace {

constexpr int kLiveLocationsPurpose = 1;
constexpr int kMinutesPerDay = 1440;

// The name with the local time of day of a location that has a global time.
std::wstring LocationLabel(const std::wstring& deviceName, const SDeviceLocation& location, int iTimeZoneOffset)
{
    if ((location.Flags & SDeviceLocation::GlobalTimeValid) == 0)
        return deviceName;
    // The minutes of the day in global time less the zone offset, so a positive offset means a
    // local clock behind global time. Adding two days keeps the value positive before the last
    // remainder: 01:00 with an offset of 300 gives 60 - 300 + 2880 = 2640, which wraps to 1200, or
    // 20:00. The offset counts whole minutes, so the seconds come straight from the global time.
    const int64_t llSeconds = location.GlobalTime;
    const int64_t llMinutes =
        ((llSeconds % 86400) / 60 - iTimeZoneOffset % kMinutesPerDay + 2 * kMinutesPerDay) % kMinutesPerDay;
    wchar_t wszTime[16];
    FormatTextW(wszTime, std::size(wszTime), L"%02d:%02d:%02d", static_cast<int>(llMinutes / 60),
                static_cast<int>(llMinutes % 60), static_cast<int>(llSeconds % 60));
    return deviceName + L" " + wszTime;
}

} // namespace

// The map is drawn in the picture window, so that window is placed before the map is set up. The
// source and state must also be set first, because InitLocationViewer reads them for the name, the
// centre and the choice to open the map. Its result is not checked here; HandleDeviceLocation
// tries again while there is no map viewer.
void CRealTimeStreamViewer::StartLocationViewer(int32_t iDeviceID, bool bOnline, int iKeepValue)
{
    CTraceScope trace("RTSV::SLV");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    StopVideoStream();
    DestroyNumericWindows();
    PlacePictureWindow();
    m_iKeepValue = iKeepValue;
    m_iDeviceID = iDeviceID;
    m_iChannel = 0;
    m_iKind = KindLocations;
    m_iState = bOnline ? StateUnknownLocation : StateDisconnected;
    InitLocationViewer();
}

// Makes the map viewer if there is none, then sets its name, window, fences and centre anew, so a
// repeated start reuses it. Device 0 stands for all devices and gets no name.
bool CRealTimeStreamViewer::InitLocationViewer()
{
    CTraceScope trace("RTSV::ILV");
    if (m_pMainFrame == nullptr)
        return false;
    if (m_pMapViewer == nullptr) {
        IGlobalLocationsViewer* pViewer = m_pMainFrame->CreateLocationsViewer(kLiveLocationsPurpose);
        if (pViewer == nullptr)
            return false;
        // This reference is the slot's own and is held until ReleaseLocationsViewer drops it.
        pViewer->AddRef();
        m_pMapViewer = pViewer;
        m_iLocationCounter = 0;
    }
    m_pMapViewer->SetOptions(IGlobalLocationsViewer::AutoCenter);
    if (m_iDeviceID != 0)
        m_pMapViewer->SetDeviceName(m_iDeviceID, m_deviceName.c_str());
    GivePictureRectToMap();
    const SLiveViewSettings settings = m_pMainFrame->GetLiveViewSettings();
    if (settings.bDisplayZones)
        DrawGeoFences();
    double dLatitude = 0;
    double dLongitude = 0;
    if (m_pMainFrame->GetDevicePositionOrDefault(m_iDeviceID, dLatitude, dLongitude)) {
        m_pMapViewer->SetCenter(dLatitude, dLongitude);
        // A disconnected device's map is centred but left closed; the first location that arrives
        // opens it.
        if (m_iState != StateDisconnected)
            m_pMapViewer->Open();
    }
    return true;
}

void CRealTimeStreamViewer::GivePictureRectToMap()
{
    const HWND hPicture = GetPictureWindow();
    // The target is the picture window's own coordinates, so the map starts at 0, 0 and takes just
    // the size from the screen rectangle.
    if (m_pMapViewer != nullptr && hPicture != nullptr)
        m_pMapViewer->SetWindow(hPicture, 0, 0, m_pictureRect.right - m_pictureRect.left,
                                m_pictureRect.bottom - m_pictureRect.top);
}

void CRealTimeStreamViewer::DrawGeoFences()
{
    CTraceScope trace("RTSV::DGF");
    if (m_pMapViewer == nullptr)
        return;
    CGeoFencesList fences;
    m_pMainFrame->GetLastDeviceGeoFences(m_iDeviceID, fences);
    // Polygons are numbered by their place in the list, so without clearing, a list that became
    // shorter would leave its old last fences on the map.
    m_pMapViewer->ClearPolygons();
    for (int32_t i = 0; i < fences.GetCount(); ++i) {
        const SGeoFence& fence = *fences.GetAt(i);
        const COLORREF color = fence.Color;
        // A COLORREF keeps red in its lowest byte: 0x0000FF80 gives red 128, green 255 and blue 0.
        m_pMapViewer->SetPolygonColor(static_cast<uint32_t>(i), 100, color & 0xFF, (color >> 8) & 0xFF,
                                      (color >> 16) & 0xFF);
        for (size_t j = 0; j < fence.Boundary.size(); ++j)
            m_pMapViewer->SetPolygonPole(static_cast<uint32_t>(i), static_cast<uint32_t>(j), fence.Boundary[j].Latitude,
                                         fence.Boundary[j].Longitude);
    }
}

void CRealTimeStreamViewer::HandleDeviceLocation(const SDeviceLocation& location)
{
    if (m_iKind != KindLocations || (m_iDeviceID != 0 && location.DeviceID != m_iDeviceID))
        return;
    if (m_pMapViewer == nullptr)
        InitLocationViewer();
    // Must be read before the state becomes StateLocation below; it decides whether the map is
    // opened and the slot redrawn.
    const bool bFirst = m_iState == StateUnknownLocation || m_iState == StateDisconnected;
    if (m_pMapViewer != nullptr) {
        const SLiveViewSettings settings = m_pMainFrame->GetLiveViewSettings();
        if (!settings.bTrackLocationsLive) {
            m_pMapViewer->SetLocation(&location);
        } else if (m_pLastLocation != nullptr &&
                   DistanceBetweenLocations(m_pLastLocation.get(), &location) <= settings.iMinimalPlottingDistance) {
            // A short move is shown but leaves m_pLastLocation alone, so the distance is measured
            // from the last plotted point and small steps add up. With a minimum of 10, steps of 4
            // in a straight line are plotted at the third, at 12.
            m_pMapViewer->SetLocation(&location);
        } else {
            const bool bReplaced = m_pLastLocation != nullptr;
            m_pLastLocation = std::make_unique<SDeviceLocation>(location);
            m_pLastLocation->Index = ++m_iLocationCounter;
            const std::wstring label = LocationLabel(m_deviceName, location, m_pMainFrame->GetTimeZoneOffset());
            m_pLastLocation->Label = label.c_str();
            m_pMapViewer->SetLocation(m_pLastLocation.get());
            m_pLastLocation->Label = nullptr;  // the text goes with this call
            // The first plotted point has no earlier one to be joined to.
            if (bReplaced)
                m_pMapViewer->ConnectPointsForAllDevices();
        }
        if (bFirst)
            m_pMapViewer->Open();
    }
    m_iState = StateLocation;
    if (bFirst)
        m_pMainFrame->RedrawSlot(m_iSlotIndex);
}

void CRealTimeStreamViewer::SetDeviceName(int32_t iDeviceID, const std::wstring& name)
{
    if (iDeviceID != m_iDeviceID)
        return;
    // Kept whatever the kind, since InitLocationViewer and the location labels read it later.
    m_deviceName = name;
    if (m_iKind == KindLocations && m_pMapViewer != nullptr)
        m_pMapViewer->SetDeviceName(iDeviceID, m_deviceName.c_str());
}

void CRealTimeStreamViewer::RefreshGeoFences(int32_t iDeviceID)
{
    if (m_iKind == KindLocations && m_iDeviceID == iDeviceID && m_pMainFrame != nullptr &&
        m_pMainFrame->GetLiveViewSettings().bDisplayZones)
        DrawGeoFences();
}

void CRealTimeStreamViewer::ReleaseLocationsViewer()
{
    // The member is cleared first, so nothing called from here on finds a viewer being closed. The
    // slot's own reference goes last, after the main frame has taken its part back. Dropping the
    // last location keeps a later map from measuring its first point against this one.
    if (IGlobalLocationsViewer* pViewer = std::exchange(m_pMapViewer, nullptr)) {
        pViewer->Close();
        if (m_pMainFrame != nullptr)
            m_pMainFrame->ReleaseLocationsViewer(pViewer);
        pViewer->Release();
        m_deviceName.clear();
        m_pLastLocation.reset();
    }
}
