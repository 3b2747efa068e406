/*
 * Keeps a device's fences in step with its XML record and its zone events, and answers from them
 * whether an alarm is on. One set of Sync functions serves both directions, chosen by bWrite:
 * SyncXML hands each fence to SyncFence, which passes corners to SyncVertex and the two actions to
 * SyncAction. ApplyZoneEvent changes only the Inside flags, and IsAlarmActive works its answer out
 * from them at each call.
 */
#include "records/device/GeoFencesList.h"

#include <charconv>

#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"

namespace {

void SyncVertex(CXMLElement& element, bool bWrite, SGeoFenceVertex& vertex)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeCoordinateAttribute(element, L"cvn:Latitude", wszURI, bWrite, vertex.Latitude);
    SerializeCoordinateAttribute(element, L"cvn:Longitude", wszURI, bWrite, vertex.Longitude);
}

// When the group element is not valid, the action keeps the values it had; for a
// default-constructed fence these are port -1 and no alarm.
void SyncAction(CXMLElement& fence, const wchar_t* wszName, bool bWrite, SFenceAlarmAction& action)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement element = SyncGroupElement(fence, wszName, wszURI, bWrite);
    if (!element.IsValid())
        return;
    // The output port is written also when its index is -1 (none).
    CXMLElement port = SyncGroupElement(element, L"cvn:OutputPort", wszURI, bWrite);
    if (port.IsValid()) {
        SerializeIntAttribute(port, L"cvn:Index", wszURI, bWrite, action.OutputPortIndex);
        SerializeIntAttribute(port, L"cvn:Value", wszURI, bWrite, action.OutputPortValue);
    }
    SerializeBoolAttribute(element, L"cvn:SMS", wszURI, bWrite, action.SMS);
    SerializeBoolAttribute(element, L"cvn:Alarm", wszURI, bWrite, action.Alarm);
}

void SyncFence(CXMLElement& element, bool bWrite, SGeoFence& fence)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, fence.Name);
    SerializeIntAttribute(element, L"cvn:Color", wszURI, bWrite, fence.Color);
    SerializeBoolAttribute(element, L"cvn:Inside", wszURI, bWrite, fence.Inside);
    // A missing boundary reads as no vertices (the empty handle reads an
    // empty list).
    CXMLElement boundary = SyncGroupElement(element, L"cvn:Boundary", wszURI, bWrite);
    SerializeItemList(boundary, L"cvn:Vertex", wszURI, bWrite, fence.Boundary, SyncVertex);
    SyncAction(element, L"cvn:Entry", bWrite, fence.Entry);
    SyncAction(element, L"cvn:Exit", bWrite, fence.Exit);
}

} // namespace

bool SerializeCoordinateAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                                  double& value)
{
    if (!bWrite)
        return element.GetAttributeDouble(wszName, value);
    if (!element.IsValid())
        return false;
    // The shortest form that reads back to the same double takes at most 24 characters, as in
    // -2.2250738585072014e-308, so 32 are enough. to_chars adds no terminator; result.ptr marks
    // the end. It also ignores the locale, so the decimal sign stays a point.
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
    if (result.ec != std::errc())
        return false;
    element.SetAttribute(wszName, wszURI, std::wstring(text, result.ptr));
    return true;
}

bool CGeoFencesList::SyncXML(CXMLElement& container, bool bWrite)
{
    // Only writing stops here. Reading from an invalid container goes on, so that the list is
    // emptied before the answer is false.
    if (bWrite && !container.IsValid())
        return false;
    SerializeItemList(container, L"cvn:Fence", GetSystemXMLNamespaceURI(), bWrite, m_fences, SyncFence);
    return container.IsValid();
}

const SGeoFence* CGeoFencesList::GetAt(int32_t i) const
{
    // The negative test must come before the cast, which would turn -1 into a huge index. The
    // pointer returned holds only until fences are added, cleared or read anew.
    if (i < 0 || i >= GetCount())
        return nullptr;
    return &m_fences[static_cast<size_t>(i)];
}

SGeoFence* CGeoFencesList::GetAt(int32_t i)
{
    if (i < 0 || i >= GetCount())
        return nullptr;
    return &m_fences[static_cast<size_t>(i)];
}

bool CGeoFencesList::GetFenceName(int32_t i, std::wstring& name) const
{
    const SGeoFence* pFence = GetAt(i);
    if (pFence == nullptr)
        return false;
    name = pFence->Name;
    return true;
}

bool CGeoFencesList::ApplyZoneEvent(const SCaptureDeviceEvent& event)
{
    bool bInside;
    if (event.m_eType == CaptureDeviceEventZoneEntry)
        bInside = true;
    else if (event.m_eType == CaptureDeviceEventZoneExit)
        bInside = false;
    else
        return false;
    SGeoFence* pFence = GetAt(event.m_iIndex);
    if (pFence == nullptr)
        return true;
    // A repeated event is no change: of two Zone Entry events in a row for one fence, the first
    // answers true and the second false.
    if (pFence->Inside == bInside)
        return false;
    pFence->Inside = bInside;
    return true;
}

bool CGeoFencesList::IsAlarmActive() const
{
    for (const SGeoFence& fence : m_fences) {
        // Inside picks which action counts. A fence that starts outside with Exit.Alarm set is
        // therefore active before any event has arrived.
        if (fence.Inside ? fence.Entry.Alarm : fence.Exit.Alarm)
            return true;
    }
    return false;
}
