#pragma once
// The ordered fences of one device. A fence's position in the list is the
// index that the device's zone events name it by.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"
#include "records/device/GeoFence.h"

struct SCaptureDeviceEvent;

class CGeoFencesList {
public:
    // One cvn:Fence per fence inside the container, which its user owns
    // (a cvn:Fences root, for instance). Writing replaces the container's
    // cvn:Fence children; reading empties the list first.
    bool SyncXML(CXMLElement& container, bool bWrite);

    void Clear() { m_fences.clear(); }
    void Add(const SGeoFence& fence) { m_fences.push_back(fence); }
    int32_t GetCount() const { return static_cast<int32_t>(m_fences.size()); }
    // Null when i is out of range.
    const SGeoFence* GetAt(int32_t i) const;
    SGeoFence* GetAt(int32_t i);
    const std::vector<SGeoFence>& GetFences() const { return m_fences; }

    // False when i is negative or not below the count.
    bool GetFenceName(int32_t i, std::wstring& name) const;
    // "Zone Entry" and "Zone Exit" set Inside of the fence the event's index
    // names; true when the list changed. An index out of range changes
    // nothing and answers true; other event types answer false.
    bool ApplyZoneEvent(const SCaptureDeviceEvent& event);
    // Some fence is Inside with Entry.Alarm set, or outside with Exit.Alarm.
    bool IsAlarmActive() const;

    bool operator==(const CGeoFencesList&) const = default;

private:
    std::vector<SGeoFence> m_fences;
};

// Fence coordinates are written in the shortest form that reads back to the
// same double ("%g" would lose up to about 55 m); reading takes that form
// and the "%g" form alike.
bool SerializeCoordinateAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                                  double& value);
