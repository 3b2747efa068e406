/*
 * Keeps a small ring of recent locations per device and answers from it with the newest position,
 * a speed or an XML summary. SetDeviceLocation finds or creates the device's ring, and Add
 * overwrites the oldest slot once all are taken. One lock covers the map and its rings; the ring
 * methods take none themselves and rely on the map's methods to hold it. The summary copies the
 * newest locations under that lock and builds the XML from the copies.
 */
#include "records/history/LastDeviceLocations.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/DateTime.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/IMessagingConnectionContext.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/DeviceStatusSource.h"
#include "records/xml/RecordSync.h"

namespace {

constexpr int64_t kSpeedWindowMicroseconds = 4000000;

// Steps through the slots in a circle: with five slots, 3 gives 4 and 4 gives 0. The initial -1
// gives 0, so the first Add needs no case of its own.
int32_t NextSlot(int32_t iSlot)
{
    return iSlot + 1 >= kDeviceLocationRingSlots ? 0 : iSlot + 1;
}

// "%.6f" in the C locale whatever the process locale says.
std::wstring FixedSixDigits(double value)
{
    // Ample for coordinates, so 48.2 becomes 48.200000; a value too long for it, such as 1e100,
    // makes to_chars report an error and the result is an empty text.
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return std::wstring();
    return std::wstring(buffer, result.ptr);
}

std::wstring AsciiToWide(const char* szText)
{
    std::wstring text;
    for (; *szText != 0; ++szText)
        text.push_back(static_cast<wchar_t>(*szText));
    return text;
}

void SetTextAttribute(CXMLElement& element, const wchar_t* wszName, std::wstring value)
{
    SerializeStringAttribute(element, wszName, GetSystemXMLNamespaceURI(), true, value);
}

void WriteLocationElement(CXMLElement& parent, const SDeviceLocation& location, const CCaptureDeviceStatus& status)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement element = parent.AppendChild(L"cvn:DeviceLocation", wszURI);
    if (!element.IsValid())
        return;
    int32_t iDeviceID = location.DeviceID;
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, true, iDeviceID);
    if (!status.Name.empty())
        SetTextAttribute(element, L"cvn:Name", status.Name);
    if (!status.IMEI.empty())
        SetTextAttribute(element, L"cvn:IMEI", status.IMEI);
    if ((location.Flags & SDeviceLocation::PositionValid) != 0) {
        SetTextAttribute(element, L"cvn:Latitude", FixedSixDigits(location.Latitude));
        SetTextAttribute(element, L"cvn:Longitude", FixedSixDigits(location.Longitude));
    }
    if ((location.Flags & SDeviceLocation::HeightValid) != 0) {
        double height = location.Height;
        SerializeDoubleAttribute(element, L"cvn:Height", wszURI, true, height);
    }
    // Values below the limit are a bare time of day, from which no calendar date can be made, so
    // neither attribute is written for them. Larger ones count seconds since 1970 in UTC:
    // 1700000000 gives 2023/11/14 and 22:13:20.
    if ((location.Flags & SDeviceLocation::GlobalTimeValid) != 0 && location.GlobalTime >= kGlobalTimeOfDayLimit) {
        const time_t seconds = static_cast<time_t>(location.GlobalTime);
        struct tm parts {};
        if (gmtime_r(&seconds, &parts) != nullptr) {
            char buffer[32];
            std::snprintf(buffer, sizeof(buffer), "%04d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
            SetTextAttribute(element, L"cvn:GlobalDate", AsciiToWide(buffer));
            std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
            SetTextAttribute(element, L"cvn:GlobalTime", AsciiToWide(buffer));
        }
    }
}

}  // namespace

void SDeviceLocationRing::Add(const SDeviceLocation& location)
{
    // The index moves first and the entry goes where it then points. The first Add fills slot 0
    // and makes it the oldest as well; the sixth comes back to slot 0, finds that it is the oldest
    // and moves oldest on to 1.
    last = NextSlot(last);
    // Stopping at the maximum avoids signed overflow and keeps count from coming back to 1, which
    // GetNewest takes for a first location.
    if (count < INT32_MAX)
        ++count;
    SDeviceLocation& slot = slots[last];
    slot = location;
    // The label belongs to the caller's call only; a kept copy would point
    // at freed text later.
    slot.Label = nullptr;
    // GetSpeed compares time stamps in microseconds, so a location without one gets the time of
    // its arrival.
    if ((slot.Flags & SDeviceLocation::TimeStampValid) == 0)
        slot.TimeStamp = static_cast<int64_t>(GetSystemTimeMicroseconds());
    if (oldest == -1)
        oldest = last;
    else if (oldest == last)
        oldest = NextSlot(oldest);
}

bool SDeviceLocationRing::GetNewest(SDeviceLocation& location) const
{
    if (last < 0)
        return false;
    location = slots[last];
    if (count == 1)
        location.Flags |= SDeviceLocation::FirstLocation;
    return true;
}

bool SDeviceLocationRing::GetSpeed(double& speed) const
{
    if (oldest == -1 || oldest == last)
        return false;
    const SDeviceLocation& newest = slots[last];
    // Runs forward from the oldest entry, so the first one inside the window normally gives the
    // longest usable span. Entries stamped later than the newest are passed over, and so is one
    // exactly 4 s older, because the test is >=.
    for (int32_t i = oldest; i != last; i = NextSlot(i)) {
        const SDeviceLocation& older = slots[i];
        if (older.TimeStamp > newest.TimeStamp)
            continue;
        // Unsigned difference: time stamps far apart must not overflow.
        const uint64_t elapsed = static_cast<uint64_t>(newest.TimeStamp) - static_cast<uint64_t>(older.TimeStamp);
        if (elapsed >= static_cast<uint64_t>(kSpeedWindowMicroseconds))
            continue;
        const double distance = DistanceBetweenLocations(&newest, &older);
        const double seconds = static_cast<double>(elapsed) * 0.000001;
        if (seconds > 0.0001) {
            // Metres per second times 3.6 is km/h: 50 m in 2 s gives 50 * 3.6 / 2 = 90.
            speed = distance * 3.6 / seconds;
            return true;
        }
        // A span of 0.1 ms or less ends the search instead of dividing by almost nothing; later
        // entries are not tried.
        return false;
    }
    return false;
}

CDeviceLocationsMap::~CDeviceLocationsMap()
{
    Clear();
}

void CDeviceLocationsMap::SetDeviceLocation(const SDeviceLocation& location, bool& bNew)
{
    CTraceScope scope("DLM::SDL");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // For an unknown device operator[] inserts an empty pointer, which is how bNew is found. It
    // must be filled before the lock is released, as the lookups follow the pointer without a
    // test.
    std::unique_ptr<SDeviceLocationRing>& ring = m_rings[location.DeviceID];
    bNew = ring == nullptr;
    if (bNew)
        ring = std::make_unique<SDeviceLocationRing>();
    ring->Add(location);
}

bool CDeviceLocationsMap::GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_rings.find(iDeviceID);
    return it != m_rings.end() && it->second->GetNewest(location);
}

bool CDeviceLocationsMap::GetDeviceSpeed(int32_t iDeviceID, double& speed)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_rings.find(iDeviceID);
    return it != m_rings.end() && it->second->GetSpeed(speed);
}

void CDeviceLocationsMap::WriteLocationsSummary(IDeviceStatusSource* pRelayCore,
                                                IMessagingConnectionContext* pContext,
                                                const CAccessPermissionTables& accessTables, CXMLElement& parent)
{
    // The newest locations are taken under the lock; the access tests and
    // status lookups run after it, since they take the relay core's and the
    // connection's own locks, which may be held by a thread that is about
    // to store a location here.
    std::vector<SDeviceLocation> newest;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        newest.reserve(m_rings.size());
        for (const auto& [iDeviceID, ring] : m_rings) {
            SDeviceLocation location;
            if (ring->GetNewest(location))
                newest.push_back(location);
        }
    }

    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement summary = parent.AppendChild(L"cvn:LocationsSummary", wszURI);
    CXMLElement locations = summary.AppendChild(L"cvn:DeviceLocations", wszURI);
    if (!locations.IsValid())
        return;
    for (const SDeviceLocation& location : newest) {
        const bool bAccess = pContext != nullptr
                                 ? pContext->HasDeviceAccess(location.DeviceID, AccessLevelPassive)
                                 : accessTables.IsDeviceDefaultAccessSufficient(location.DeviceID, AccessLevelPassive);
        if (!bAccess)
            continue;
        CCaptureDeviceStatus status;
        if (pRelayCore == nullptr || !pRelayCore->GetDeviceStatus(location.DeviceID, status))
            continue;
        WriteLocationElement(locations, location, status);
    }
}

// The whole ring goes, so the next location from this device counts as new again and GetNewest
// marks it as the first.
void CDeviceLocationsMap::RemoveDevice(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_rings.erase(iDeviceID);
}

void CDeviceLocationsMap::Clear()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_rings.clear();
}
