#pragma once
// A map viewer object of a map viewer plug-in, which the console's windows
// and the programs that show maps share. Counted; every operation runs on
// the GUI thread on which the plug-in was initialised, but AddRef and
// Release, which any thread may call.
#include <cstdint>
#include <memory>

#include "core/Sticky.h"
#include "platform/ui/WindowTypes.h"

class CDispatchObject;
class ITextLogger;
struct SDeviceLocation;

class IGlobalLocationsViewer : public virtual ISticky {
public:
    // Options bits.
    enum : uint32_t {
        MapClickNotifications = 0x1,
        AutoCenter = 0x2,
    };

    // False for an unknown map, which keeps the current one; the choice
    // takes effect at the next page build.
    virtual bool SelectMap(uint32_t nMapIndex) = 0;
    // The record is copied; its label need not outlive the call.
    virtual void SetLocation(const SDeviceLocation* pLocation) = 0;
    virtual void SetDeviceName(int32_t nDeviceID, const wchar_t* wszName) = 0;
    virtual void RemoveDevice(int32_t nDeviceID) = 0;
    // The rectangle is in the parent's client coordinates.
    virtual void SetWindow(HWND hWndParent, int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
    virtual void SetOptions(uint32_t dwOptions) = 0;
    virtual void SetName(const char* szName) = 0;
    // Both are held with a reference until Close or the end of the viewer.
    virtual void SetAppServices(const std::shared_ptr<CDispatchObject>& pAppServices) = 0;
    virtual void SetLogger(ITextLogger* pLogger) = 0;
    virtual bool Open() = 0;
    // Devices, polygons, options, map and ids are kept for a later Open.
    virtual void Close() = 0;
    virtual void RemoveAllDevices() = 0;
    virtual void RemoveDeviceLocationIndex(int32_t nDeviceID, int32_t nLocationIndex) = 0;
    virtual void ConnectPointsForAllDevices() = 0;
    virtual void SetCenter(double dLatitude, double dLongitude) = 0;
    virtual void SetMapID(int32_t nMapID) = 0;
    virtual int32_t GetMapID() = 0;
    virtual void SetPolygonColor(uint32_t nPolygon, int32_t nOpacity, int32_t nRed, int32_t nGreen, int32_t nBlue) = 0;
    virtual void SetPolygonPole(uint32_t nPolygon, uint32_t nPole, double dLatitude, double dLongitude) = 0;
    virtual void RemovePolygonPole(uint32_t nPolygon, int32_t nPole) = 0;
    virtual void ClearPolygon(uint32_t nPolygon) = 0;
    virtual void DeletePolygon(int32_t nPolygon) = 0;
    virtual void ClearPolygons() = 0;
    // "area" or "outline".
    virtual void SetPolygonsViewMode(const wchar_t* wszMode) = 0;
    // The page reported MapReady with this viewer's map id: the stored
    // devices and polygons go into the page; false when a call failed.
    virtual bool HandleMapReady() = 0;

protected:
    ~IGlobalLocationsViewer() override = default;
};
