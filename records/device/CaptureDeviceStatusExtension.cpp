/*
 * Keeps a device's named ports and temperatures, battery, time, connection and storage state, and
 * moves it to and from XML. SyncXML handles both directions, so WriteXML and ReadXML share one
 * description of the format. Between full records, ApplyMonitorMessage and ApplyDeviceEvent sort
 * single changes by type and store them, mostly through the Set and Remove methods. The three
 * lists go through the same name-based templates, where a position from a message is tried first
 * and the name settles which entry is meant. Nothing here takes a lock, so callers must keep
 * concurrent use apart.
 */
#include "records/device/CaptureDeviceStatusExtension.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/device/IndexedEntries.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "records/xml/RecordListSync.h"

// Each row pairs a code with the text that stands for it in XML, so changing a text changes the
// format for readers and writers alike. The array size comes from the header: a new state needs
// g_nChargingStateNames raised too, since an extra row would not compile and a missing one would
// leave a zeroed row.
const SEnumNameRow g_aChargingStateNames[g_nChargingStateNames] = {
    {ChargingStateUnknown, L"Unknown"},
    {ChargingStateNotCharging, L"Not Charging"},
    {ChargingStateCharging, L"Charging"},
    {ChargingStateFull, L"Full"},
};

namespace {

// One UTF-16 code unit sequence at a time: a code point above U+FFFF sorts
// by its surrogates, as the names are ordered on the devices.
void AppendUTF16Units(wchar_t c, uint32_t units[2], int& count)
{
    const uint32_t cp = static_cast<uint32_t>(c);
    // Only a 32-bit wchar_t can get here; where wchar_t has 16 bits the string already holds
    // surrogates and each unit passes through unchanged. For example U+1F600 leaves 0xF600 after
    // the subtraction, giving 0xD83D and 0xDE00.
    if (cp > 0xFFFF && cp <= 0x10FFFF) {
        units[0] = 0xD800 + ((cp - 0x10000) >> 10);
        units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
        count = 2;
    } else {
        units[0] = cp;
        count = 1;
    }
}

// Ordinal comparison of UTF-16 code units; a prefix compares less.
int CompareOrdinalUTF16(const std::wstring& a, const std::wstring& b)
{
    size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        // Equal characters give equal units, so only the first difference needs converting, and
        // that difference always decides the result inside the loop. U+1F600 against U+FF5E
        // compares 0xD83D with 0xFF5E and sorts first, although its code point is higher.
        if (a[i] == b[i])
            continue;
        uint32_t ua[2], ub[2];
        int na = 0, nb = 0;
        AppendUTF16Units(a[i], ua, na);
        AppendUTF16Units(b[i], ub, nb);
        for (int k = 0; k < na && k < nb; ++k)
            if (ua[k] != ub[k])
                return ua[k] < ub[k] ? -1 : 1;
        // Reached when a lone high surrogate meets a character whose pair starts with that same
        // unit: the single unit is then a prefix and sorts first.
        if (na != nb)
            return na < nb ? -1 : 1;
    }
    // Here one string is a prefix of the other or both are equal, so the lengths alone settle the
    // order.
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Linear scan for the first exact, case-sensitive match. It does not rely on the list being
// sorted, because inserting at a hinted position can break the name order.
template <typename TItem>
int32_t FindByName(const std::vector<TItem>& items, const std::wstring& name)
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].Name == name)
            return static_cast<int32_t>(i);
    return -1;
}

// The entry that the hint or the name selects, inserting a defaulted one
// when no entry has the name; -1 for an empty name.
template <typename TItem>
int32_t FindOrInsertByName(std::vector<TItem>& items, int32_t hint, const std::wstring& name, bool& inserted)
{
    inserted = false;
    if (name.empty())
        return -1;
    // The hint counts only if the entry there already has the name. This saves the scan in the
    // usual case and, if two entries share a name, lets the hint choose between them.
    if (IsValidIndex(hint, items.size()) && items[static_cast<size_t>(hint)].Name == name)
        return hint;
    // An entry found elsewhere stays where it is; the hint never moves it. Searching before
    // inserting is what keeps a wrong hint from creating a second entry of the same name.
    const int32_t found = FindByName(items, name);
    if (found >= 0)
        return found;
    // A new entry goes in front of the one at a valid hint, otherwise in front of the first name
    // that sorts after it, or at the end. With A and C in the list and hint -1, B lands at 1 and D
    // at 2; with hint 0, B lands at 0 and the list is no longer sorted.
    size_t position = items.size();
    if (IsValidIndex(hint, items.size())) {
        position = static_cast<size_t>(hint);
    } else {
        for (size_t i = 0; i < items.size(); ++i) {
            if (CompareOrdinalUTF16(items[i].Name, name) > 0) {
                position = i;
                break;
            }
        }
    }
    TItem item{};
    item.Name = name;
    // Entries from this position on move up by one, so indices and references taken before the
    // call may no longer fit.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    inserted = true;
    return static_cast<int32_t>(position);
}

// Removes at most one entry and gives its former index. The hint is used only when its entry bears
// the name, so an outdated position cannot delete a different port or sensor; later entries move
// down by one.
template <typename TItem>
int32_t RemoveByName(std::vector<TItem>& items, int32_t hint, const std::wstring& name)
{
    if (name.empty())
        return -1;
    int32_t index = -1;
    if (IsValidIndex(hint, items.size()) && items[static_cast<size_t>(hint)].Name == name)
        index = hint;
    else
        index = FindByName(items, name);
    if (index < 0)
        return -1;
    items.erase(items.begin() + index);
    return index;
}

// Called for each list item in both directions, so the attribute names used for reading and
// writing cannot drift apart.
void SyncDynamicInputPort(CXMLElement& element, bool bWrite, SDynamicInputPort& port)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, port.Name);
    SerializeIntAttribute(element, L"cvn:Value", wszURI, bWrite, port.Value);
    SerializeIntAttribute(element, L"cvn:DefaultValue", wszURI, bWrite, port.DefaultValue);
}

void SyncDynamicOutputPort(CXMLElement& element, bool bWrite, SDynamicOutputPort& port)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, port.Name);
    SerializeIntAttribute(element, L"cvn:Value", wszURI, bWrite, port.Value);
}

// PreviousValue is left out, so a record read back from XML can compare unequal to the one that
// was written.
void SyncTemperature(CXMLElement& element, bool bWrite, STemperatureReading& reading)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, reading.Name);
    SerializeIntAttribute(element, L"cvn:Value", wszURI, bWrite, reading.Value);
}

} // namespace

CCaptureDeviceStatusExtension::CCaptureDeviceStatusExtension()
{
    Reset();
}

void CCaptureDeviceStatusExtension::Reset()
{
    DeviceID = 0;
    ConnectionType = NetworkInterfaceUnknown;
    DynamicInputPorts.clear();
    DynamicOutputPorts.clear();
    Temperatures.clear();
}

// Nothing is appended when the parent is invalid. Otherwise the new child is filled by SyncXML,
// whose result also covers a failed append.
bool CCaptureDeviceStatusExtension::WriteXML(CXMLElement& parent)
{
    if (!parent.IsValid())
        return false;
    CXMLElement element = parent.AppendChild(L"cvn:CaptureDeviceStatusExtension", GetSystemXMLNamespaceURI());
    return SyncXML(element, true);
}

// Expects the extension's own element, not its parent, because SyncXML takes the attributes and
// groups directly from it.
bool CCaptureDeviceStatusExtension::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

int32_t CCaptureDeviceStatusExtension::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t CCaptureDeviceStatusExtension::GetKind()
{
    return XMLRecordCaptureDeviceStatusExtension;
}

// The one description of the XML form, for both directions. It fails only for an invalid element;
// a group that is absent on reading does not make the call fail.
bool CCaptureDeviceStatusExtension::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, DeviceID);

    CXMLElement inputs = SyncGroupElement(element, L"cvn:DynamicInputPorts", wszURI, bWrite);
    SerializeItemList(inputs, L"cvn:InputPort", wszURI, bWrite, DynamicInputPorts, SyncDynamicInputPort);
    CXMLElement outputs = SyncGroupElement(element, L"cvn:DynamicOutputPorts", wszURI, bWrite);
    SerializeItemList(outputs, L"cvn:OutputPort", wszURI, bWrite, DynamicOutputPorts, SyncDynamicOutputPort);

    CXMLElement battery = SyncGroupElement(element, L"cvn:Battery", wszURI, bWrite);
    // An invalid group element skips its values, so on reading they keep what they held before.
    // The GPS, time, connection and storage groups follow the same rule.
    if (battery.IsValid()) {
        SerializeDoubleAttribute(battery, L"cvn:PartialPower", wszURI, bWrite, Battery.PartialPower);
        SerializeEnumAttribute(battery, L"cvn:ChargingState", wszURI, bWrite, Battery.ChargingState,
                               g_aChargingStateNames, g_nChargingStateNames);
    }

    CXMLElement temperatures = SyncGroupElement(element, L"cvn:Temperatures", wszURI, bWrite);
    SerializeItemList(temperatures, L"cvn:Temperature", wszURI, bWrite, Temperatures, SyncTemperature);

    CXMLElement gps = SyncGroupElement(element, L"cvn:GPS", wszURI, bWrite);
    if (gps.IsValid())
        SerializeBoolAttribute(gps, L"cvn:HasGlobalTime", wszURI, bWrite, HasGlobalTime);

    CXMLElement time = SyncGroupElement(element, L"cvn:Time", wszURI, bWrite);
    if (time.IsValid()) {
        if (bWrite) {
            // Old children go first, so that writing into an element that already has one leaves a
            // single pair, or none when no pair is known.
            time.RemoveChildrenByName(L"cvn:TimestampSync");
            if (Time.HasTimestampSync) {
                CXMLElement sync = time.AppendChild(L"cvn:TimestampSync", wszURI);
                SerializeInt64Attribute(sync, L"cvn:NTPTime", wszURI, true, Time.NTPTime);
                SerializeInt64Attribute(sync, L"cvn:Timestamp", wszURI, true, Time.Timestamp);
            }
        } else {
            // On reading, the presence of the child is itself the flag. Without it the two numbers
            // are left alone, but GetTimestampSync no longer hands them out.
            CXMLElement sync = time.FindChild(L"cvn:TimestampSync");
            Time.HasTimestampSync = sync.IsValid();
            if (sync.IsValid()) {
                SerializeInt64Attribute(sync, L"cvn:NTPTime", wszURI, false, Time.NTPTime);
                SerializeInt64Attribute(sync, L"cvn:Timestamp", wszURI, false, Time.Timestamp);
            }
        }
        SerializeInt64Attribute(time, L"cvn:Online", wszURI, bWrite, Time.Online);
    }

    CXMLElement connection = SyncGroupElement(element, L"cvn:Connection", wszURI, bWrite);
    if (connection.IsValid())
        SerializeEnumAttribute(connection, L"cvn:Type", wszURI, bWrite, ConnectionType, g_aNetworkInterfaceTypeNames,
                               g_nNetworkInterfaceTypeNames);

    CXMLElement storage = SyncGroupElement(element, L"cvn:Storage", wszURI, bWrite);
    if (storage.IsValid()) {
        SerializeInt64Attribute(storage, L"cvn:Size", wszURI, bWrite, Storage.Size);
        SerializeEnumAttribute(storage, L"cvn:FunctionalState", wszURI, bWrite, Storage.FunctionalState,
                               g_aStorageFunctionalStateNames, g_nStorageFunctionalStateNames);
    }
    return true;
}

int32_t CCaptureDeviceStatusExtension::FindDynamicInputPort(const std::wstring& name) const
{
    return FindByName(DynamicInputPorts, name);
}

int32_t CCaptureDeviceStatusExtension::FindDynamicOutputPort(const std::wstring& name) const
{
    return FindByName(DynamicOutputPorts, name);
}

int32_t CCaptureDeviceStatusExtension::FindTemperature(const std::wstring& name) const
{
    return FindByName(Temperatures, name);
}

// A port counts while its value differs from its default. Values and defaults of 1/0, 0/0 and
// -1/-1 give a count of 1, so a port still holding both initial values of -1 is not counted.
int32_t CCaptureDeviceStatusExtension::CountChangedDynamicInputPorts() const
{
    int32_t count = 0;
    for (const SDynamicInputPort& port : DynamicInputPorts)
        if (port.Value != port.DefaultValue)
            ++count;
    return count;
}

// An index outside the list returns false and leaves all three out-arguments untouched.
bool CCaptureDeviceStatusExtension::GetTemperature(int32_t i, std::wstring& name, int32_t& value,
                                                   int32_t& previousValue) const
{
    if (!IsValidIndex(i, Temperatures.size()))
        return false;
    const STemperatureReading& reading = Temperatures[static_cast<size_t>(i)];
    name = reading.Name;
    value = reading.Value;
    previousValue = reading.PreviousValue;
    return true;
}

int32_t CCaptureDeviceStatusExtension::SetDynamicInputPort(int32_t index, const std::wstring& name, int32_t value,
                                                           int32_t defaultValue, bool& changed)
{
    bool inserted = false;
    const int32_t i = FindOrInsertByName(DynamicInputPorts, index, name, inserted);
    if (i < 0)
        return -1;
    // Insertion needs its own check: a new port starts with -1 for both values, so a definition
    // carrying -1 and -1 would pass the comparison below as no change.
    if (inserted)
        changed = true;
    SDynamicInputPort& port = DynamicInputPorts[static_cast<size_t>(i)];
    if (port.Value != value || port.DefaultValue != defaultValue)
        changed = true;
    port.Value = value;
    port.DefaultValue = defaultValue;
    return i;
}

int32_t CCaptureDeviceStatusExtension::SetDynamicOutputPort(int32_t index, const std::wstring& name, int32_t value)
{
    bool inserted = false;
    const int32_t i = FindOrInsertByName(DynamicOutputPorts, index, name, inserted);
    if (i < 0)
        return -1;
    DynamicOutputPorts[static_cast<size_t>(i)].Value = value;
    return i;
}

// Each accepted reading shifts the current value into PreviousValue, even when it repeats.
// Readings of 20, 25 and 25 for a new sensor give previous values of 0, 20 and 25, and the last
// one does not set the change flag. With an empty name previousValue is not written.
int32_t CCaptureDeviceStatusExtension::SetTemperature(int32_t index, const std::wstring& name, int32_t value,
                                                      bool& changed, int32_t& previousValue)
{
    bool inserted = false;
    const int32_t i = FindOrInsertByName(Temperatures, index, name, inserted);
    if (i < 0)
        return -1;
    if (inserted)
        changed = true;
    STemperatureReading& reading = Temperatures[static_cast<size_t>(i)];
    // Both copies must be taken before the new value is stored, or the previous reading would be
    // lost.
    reading.PreviousValue = reading.Value;
    previousValue = reading.Value;
    if (value != reading.Value)
        changed = true;
    reading.Value = value;
    return i;
}

int32_t CCaptureDeviceStatusExtension::RemoveDynamicInputPort(int32_t index, const std::wstring& name)
{
    return RemoveByName(DynamicInputPorts, index, name);
}

int32_t CCaptureDeviceStatusExtension::RemoveDynamicOutputPort(int32_t index, const std::wstring& name)
{
    return RemoveByName(DynamicOutputPorts, index, name);
}

int32_t CCaptureDeviceStatusExtension::RemoveTemperature(int32_t index, const std::wstring& name)
{
    return RemoveByName(Temperatures, index, name);
}

// Routes a message by its type. Input port definitions and temperature readings return the flag
// their setters raise, which is why it starts out false here; the other handled types return true
// without comparing old and new. Unhandled types change nothing and return false.
bool CCaptureDeviceStatusExtension::ApplyMonitorMessage(const SMonitorMessage& message)
{
    bool changed = false;
    int32_t previous = 0;
    switch (message.m_eType) {
    case MonitorMessageDynamicInputPortDefinition:
        SetDynamicInputPort(message.m_iIndex, message.m_name, message.m_iValue, message.m_iDefaultValue, changed);
        return changed;
    case MonitorMessageDynamicOutputPortDefinition:
        SetDynamicOutputPort(message.m_iIndex, message.m_name, message.m_iValue);
        return true;
    case MonitorMessageDynamicInputPortRemoved:
        RemoveDynamicInputPort(message.m_iIndex, message.m_name);
        return true;
    case MonitorMessageDynamicOutputPortRemoved:
        RemoveDynamicOutputPort(message.m_iIndex, message.m_name);
        return true;
    case MonitorMessageDynamicTemperatureReading:
        SetTemperature(message.m_iIndex, message.m_name, message.m_iValue, changed, previous);
        return changed;
    case MonitorMessageDynamicTemperatureReadingRemoved:
        RemoveTemperature(message.m_iIndex, message.m_name);
        return true;
    case MonitorMessageDeviceTimestampSync:
        // Both arguments are 64-bit integers, so swapping them would compile; the timestamp comes
        // first and the NTP time second.
        SetTimestampSync(message.m_llTimestamp, message.m_llNTPTime);
        return true;
    case MonitorMessageDeviceStorageConditions:
        Storage.Size = message.m_llSize;
        Storage.FunctionalState = message.m_iFunctionalState;
        return true;
    default:
        return false;
    }
}

// Both handled events carry their state in the same 64-bit value: stored as it is for
// availability, and taken as true when nonzero for global time. The result tells whether the
// stored state differs from before.
bool CCaptureDeviceStatusExtension::ApplyDeviceEvent(const SCaptureDeviceEvent& event)
{
    switch (event.m_eType) {
    case CaptureDeviceEventLimitedDeviceAvailability:
        return SetOnline(event.m_llValue);
    case CaptureDeviceEventGlobalTimeSupport:
        return SetHasGlobalTime(event.m_llValue != 0);
    default:
        return false;
    }
}

bool CCaptureDeviceStatusExtension::SetHasGlobalTime(bool flag)
{
    const bool changed = HasGlobalTime != flag;
    HasGlobalTime = flag;
    return changed;
}

// The flag marks the pair as known, so that a real pair of zeros can be told from one that was
// never set.
void CCaptureDeviceStatusExtension::SetTimestampSync(int64_t timestamp, int64_t ntpTime)
{
    Time.Timestamp = timestamp;
    Time.NTPTime = ntpTime;
    Time.HasTimestampSync = true;
}

// Returns false and leaves both out-arguments alone until a pair has been set or read.
bool CCaptureDeviceStatusExtension::GetTimestampSync(int64_t& timestamp, int64_t& ntpTime) const
{
    if (!Time.HasTimestampSync)
        return false;
    timestamp = Time.Timestamp;
    ntpTime = Time.NTPTime;
    return true;
}

bool CCaptureDeviceStatusExtension::SetOnline(int64_t value)
{
    const bool changed = Time.Online != value;
    Time.Online = value;
    return changed;
}

// Lists compare entry by entry in order, so the same ports in a different order make two records
// unequal. Temperatures also compare their previous readings. The members are listed by hand, so a
// new one must be added here to take part.
bool CCaptureDeviceStatusExtension::operator==(const CCaptureDeviceStatusExtension& other) const
{
    return DeviceID == other.DeviceID && Battery == other.Battery && DynamicInputPorts == other.DynamicInputPorts &&
           DynamicOutputPorts == other.DynamicOutputPorts && Temperatures == other.Temperatures &&
           HasGlobalTime == other.HasGlobalTime && Time == other.Time && ConnectionType == other.ConnectionType &&
           Storage == other.Storage;
}
