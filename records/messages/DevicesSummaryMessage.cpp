/*
 * Maps the devices summary to and from XML with one set of routines for both directions, where
 * bWrite tells whether a member goes into the element or is taken from it. Writing creates the
 * root element and reading uses the given one; both then meet in the message's SyncXML, which
 * walks the device list, and each device walks its channel and port lists through the same
 * container helper. Element names are thus stated once for writer and reader.
 */
#include "records/messages/DevicesSummaryMessage.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"

const SEnumNameRow g_aSummaryChargingStateNames[g_nSummaryChargingStateNames] = {
    {0, L"Unknown"},
    {1, L"Not Charging"},
    {2, L"Charging"},
    {3, L"Full"},
};

namespace {

// Works for an item type that has a SyncXML(element, bWrite) member; the lambda only forwards to
// it.
template <typename TItem>
void SyncSummaryContainer(CXMLElement& element, const wchar_t* wszContainer, const wchar_t* wszItem, bool bWrite,
                          std::vector<TItem>& items)
{
    SyncItemContainer(element, wszContainer, wszItem, bWrite, items,
                      [](CXMLElement& item, bool bItemWrite, TItem& entry) { entry.SyncXML(item, bItemWrite); });
}

}  // namespace

void SSummaryChannel::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, Index);
    SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, Name);
    SerializeBoolChild(element, L"cvn:Streaming", wszURI, bWrite, Streaming);
    // The test for unknown applies to writing only. A fresh entry starts as unknown, so without
    // the !bWrite part a reader would never look for the attribute.
    if (!bWrite || SignalState != SignalStateUnknown)
        SerializeEnumAttribute(element, L"cvn:SignalState", wszURI, bWrite, SignalState, g_aSignalStateNames,
                               g_nSignalStateNames);
}

void SSummaryInputPort::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, Index);
    SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, Name);
    SerializeIntChild(element, L"cvn:Value", wszURI, bWrite, Value);
    SerializeIntChild(element, L"cvn:DefaultValue", wszURI, bWrite, DefaultValue);
}

void SSummaryOutputPort::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, Index);
    SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, Name);
    SerializeIntChild(element, L"cvn:Value", wszURI, bWrite, Value);
}

// Goes through a default-constructed value, so a new member with an initialiser in the struct
// needs no line here.
void SCaptureDeviceSummary::Reset()
{
    *this = SCaptureDeviceSummary();
}

void SCaptureDeviceSummary::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, DeviceID);
    SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, Name);
    SyncSummaryContainer(element, L"cvn:VideoChannels", L"cvn:VideoChannel", bWrite, VideoChannels);
    SyncSummaryContainer(element, L"cvn:AudioChannels", L"cvn:AudioChannel", bWrite, AudioChannels);
    SyncSummaryContainer(element, L"cvn:InputPorts", L"cvn:InputPort", bWrite, InputPorts);
    SyncSummaryContainer(element, L"cvn:OutputPorts", L"cvn:OutputPort", bWrite, OutputPorts);
    // Without a valid battery element both battery members keep their values, which are -1.0 and 0
    // in a fresh entry.
    CXMLElement battery = SyncGroupElement(element, L"cvn:Battery", wszURI, bWrite);
    if (!battery.IsValid())
        return;
    // NaN is not "0 or more" either, so it is never written.
    if (!bWrite || PartialPower >= 0.0)
        SerializeDoubleAttribute(battery, L"cvn:PartialPower", wszURI, bWrite, PartialPower);
    // State 0 is left out when writing, as it equals the default of the entry a reader fills.
    if (!bWrite || ChargingState != 0)
        SerializeEnumAttribute(battery, L"cvn:ChargingState", wszURI, bWrite, ChargingState, g_aSummaryChargingStateNames,
                               g_nSummaryChargingStateNames);
}

bool SDevicesSummaryMessage::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:DevicesSummary", GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

bool SDevicesSummaryMessage::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

int32_t SDevicesSummaryMessage::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t SDevicesSummaryMessage::GetKind()
{
    return XMLRecordDevicesSummaryMessage;
}

// True says only that the element was valid; nothing that happens inside the device items is
// reported.
bool SDevicesSummaryMessage::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    SyncSummaryContainer(element, L"cvn:CaptureDevices", L"cvn:CaptureDevice", bWrite, m_devices);
    return true;
}
