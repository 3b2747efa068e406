/*
 * Stands in for the map viewer and turns each viewer call into one text line, so a test can
 * compare the whole sequence of calls with expected strings. The overrides format their arguments
 * through the Number overloads and hand them to Record, which joins them and appends the line to
 * the public list. Nothing is drawn and no map state is kept, so the return values are fixed or
 * set by the test. The list has no lock, while the reference count is atomic.
 */
#pragma once
// A map viewer for tests that keeps each call as one line of text
// ("SetPolygonColor 0 100 1 2 3"), with locations as "SetLocation <device>
// <index> <label> <latitude> <longitude>". GUI-thread calls only, as the
// real one; the count may move on any thread.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records/history/DeviceLocation.h"
#include "records/history/IGlobalLocationsViewer.h"

class CRecordingLocationsViewer final : public IGlobalLocationsViewer {
public:
    // The lines in call order. A test may read or clear the list directly, on the thread that
    // makes the calls.
    std::vector<std::string> calls;
    // What Open returns. Set it to false to play a viewer that fails to open; the call is recorded
    // either way.
    bool bOpenResult = true;

    int AddRef() override { return ++m_iRefs; }
    // Reaching zero deletes nothing: the test owns the object and can check through GetRefs that
    // its users gave back their references.
    int Release() override { return --m_iRefs; }
    int GetRefs() const { return m_iRefs.load(); }

    // The comma operator records first and then yields the fixed result; Open, GetMapID and
    // HandleMapReady use the same form.
    bool SelectMap(uint32_t nMapIndex) override { return Record("SelectMap", {Number(nMapIndex)}), true; }
    void SetLocation(const SDeviceLocation* pLocation) override
    {
        // A null label is recorded like an empty one, as ''. The quotes keep an empty or spaced
        // label visible in the line, as in "SetLocation 5 0 'Front door' 52.5 13.4". Characters
        // are narrowed one by one, so expected texts should keep to ASCII.
        const std::wstring label = pLocation->Label != nullptr ? pLocation->Label : L"";
        Record("SetLocation", {Number(pLocation->DeviceID), Number(pLocation->Index),
                               "'" + std::string(label.begin(), label.end()) + "'", Number(pLocation->Latitude),
                               Number(pLocation->Longitude)});
    }
    void SetDeviceName(int32_t nDeviceID, const wchar_t* wszName) override
    {
        const std::wstring name = wszName != nullptr ? wszName : L"";
        Record("SetDeviceName", {Number(nDeviceID), "'" + std::string(name.begin(), name.end()) + "'"});
    }
    void RemoveDevice(int32_t nDeviceID) override { Record("RemoveDevice", {Number(nDeviceID)}); }
    void SetWindow(HWND hWndParent, int32_t left, int32_t top, int32_t right, int32_t bottom) override
    {
        // Only whether there is a parent window is recorded, since a handle's value would differ
        // from run to run.
        Record("SetWindow", {hWndParent != nullptr ? "hwnd" : "null", Number(left), Number(top), Number(right),
                             Number(bottom)});
    }
    void SetOptions(uint32_t dwOptions) override { Record("SetOptions", {Number(dwOptions)}); }
    // The name goes in without quotes, so a null or empty one leaves "SetName " with a trailing
    // space.
    void SetName(const char* szName) override { Record("SetName", {szName != nullptr ? szName : ""}); }
    void SetAppServices(const std::shared_ptr<CDispatchObject>&) override { Record("SetAppServices", {}); }
    void SetLogger(ITextLogger*) override { Record("SetLogger", {}); }
    bool Open() override { return Record("Open", {}), bOpenResult; }
    void Close() override { Record("Close", {}); }
    void RemoveAllDevices() override { Record("RemoveAllDevices", {}); }
    void RemoveDeviceLocationIndex(int32_t nDeviceID, int32_t nLocationIndex) override
    {
        Record("RemoveDeviceLocationIndex", {Number(nDeviceID), Number(nLocationIndex)});
    }
    void ConnectPointsForAllDevices() override { Record("ConnectPointsForAllDevices", {}); }
    void SetCenter(double dLatitude, double dLongitude) override
    {
        Record("SetCenter", {Number(dLatitude), Number(dLongitude)});
    }
    void SetMapID(int32_t nMapID) override { Record("SetMapID", {Number(nMapID)}); }
    // The answer is 0 whatever SetMapID was given; the recorder does not remember the ID.
    int32_t GetMapID() override { return Record("GetMapID", {}), 0; }
    void SetPolygonColor(uint32_t nPolygon, int32_t nOpacity, int32_t nRed, int32_t nGreen, int32_t nBlue) override
    {
        Record("SetPolygonColor", {Number(nPolygon), Number(nOpacity), Number(nRed), Number(nGreen), Number(nBlue)});
    }
    void SetPolygonPole(uint32_t nPolygon, uint32_t nPole, double dLatitude, double dLongitude) override
    {
        Record("SetPolygonPole", {Number(nPolygon), Number(nPole), Number(dLatitude), Number(dLongitude)});
    }
    void RemovePolygonPole(uint32_t nPolygon, int32_t nPole) override
    {
        // The pole is signed here, unlike in SetPolygonPole, so a negative index shows up as such:
        // "RemovePolygonPole 0 -1".
        Record("RemovePolygonPole", {Number(nPolygon), Number(nPole)});
    }
    void ClearPolygon(uint32_t nPolygon) override { Record("ClearPolygon", {Number(nPolygon)}); }
    void DeletePolygon(int32_t nPolygon) override { Record("DeletePolygon", {Number(nPolygon)}); }
    void ClearPolygons() override { Record("ClearPolygons", {}); }
    void SetPolygonsViewMode(const wchar_t* wszMode) override
    {
        const std::wstring mode = wszMode != nullptr ? wszMode : L"";
        Record("SetPolygonsViewMode", {std::string(mode.begin(), mode.end())});
    }
    bool HandleMapReady() override { return Record("HandleMapReady", {}), true; }

private:
    static std::string Number(double d)
    {
        // %g keeps six significant digits and drops trailing zeros: 52.5 stays "52.5", 100.0
        // becomes "100" and 52.123456 becomes "52.1235". Expected coordinates must be written in
        // that rounded form.
        char sz[32];
        std::snprintf(sz, sizeof sz, "%g", d);
        return sz;
    }
    // One overload per integer type keeps calls unambiguous and spares integers the rounding of
    // the double version.
    static std::string Number(int64_t i) { return std::to_string(i); }
    static std::string Number(int32_t i) { return std::to_string(i); }
    static std::string Number(uint32_t i) { return std::to_string(i); }
    void Record(const char* szName, const std::vector<std::string>& arguments)
    {
        // Each argument is preceded by one space, so a call without arguments is the bare name and
        // SetMapID(4) gives "SetMapID 4".
        std::string line = szName;
        for (const std::string& argument : arguments)
            line += " " + argument;
        calls.push_back(line);
    }

    std::atomic<int> m_iRefs{0};
};
