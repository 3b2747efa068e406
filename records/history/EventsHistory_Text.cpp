// The text forms of an events log (file names and lines), the display texts
// of its entries and their ordering.
#include <algorithm>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/FormatText.h"
#include "core/text/UTF8.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/HasLastDeviceStatus.h"
#include "records/history/DatedHistoryFolder.h"
#include "records/history/EventsHistory.h"

namespace {

// Takes a list whose elements have a Name. An index outside the list gives null, which WithName
// turns into the bare number. The pointer refers into the list itself, so it must not be kept
// beyond the list's life or a change to it.
template <typename T>
const std::wstring* NameAt(const std::vector<T>& list, int32_t i)
{
    if (i < 0 || static_cast<size_t>(i) >= list.size())
        return nullptr;
    return &list[static_cast<size_t>(i)].Name;
}

// The number alone, or "name (number)" when the name is known.
std::wstring WithName(const std::wstring* pName, const std::wstring& number)
{
    // An empty name counts as unknown; otherwise channel 3 would show as " (3)".
    if (pName == nullptr || pName->empty())
        return number;
    return *pName + L" (" + number + L")";
}

bool IsIn(int32_t t, std::initializer_list<int32_t> types)
{
    return std::find(types.begin(), types.end(), t) != types.end();
}

// Both ends belong to the range: 2 to 7 takes in 2 and 7.
bool IsInRange(int32_t t, int32_t first, int32_t last)
{
    return t >= first && t <= last;
}

// Says whether entry a comes before entry b.
struct SEventsSortOrder {
    // A reference, not a copy: the list must stay locked and unchanged for as long as the sort
    // runs.
    const std::vector<SEventHistoryEntry>& entries;
    int key;
    int direction;

    // Both directions use a strict less-than with the operands swapped, so equal values give false
    // either way, as std::sort requires. Turning the ascending result round with a "not" would
    // break that. An unknown direction makes all entries equal.
    template <typename T>
    bool Ordered(const T& a, const T& b) const
    {
        if (direction == EVENTS_SORT_ASCENDING)
            return a < b;
        if (direction == EVENTS_SORT_DESCENDING)
            return b < a;
        return false;
    }

    // ia and ib are positions in the entry list and are not checked here; Sort makes sure of them
    // beforehand.
    bool Comp(int32_t ia, int32_t ib) const
    {
        const SEventHistoryEntry& a = entries[static_cast<size_t>(ia)];
        const SEventHistoryEntry& b = entries[static_cast<size_t>(ib)];
        switch (key) {
        case EVENTS_SORT_TIME:
            return Ordered(a.Time, b.Time);
        case EVENTS_SORT_DEVICE:
            return Ordered(a.Event.m_iDeviceID, b.Event.m_iDeviceID);
        case EVENTS_SORT_TYPE:
            return Ordered(static_cast<int32_t>(a.Event.m_eType), static_cast<int32_t>(b.Event.m_eType));
        case EVENTS_SORT_INDEX:
            return Ordered(a.Event.m_iIndex, b.Event.m_iIndex);
        case EVENTS_SORT_VALUE:
            // The name decides only between equal values: with value 5 for both, "a" comes before
            // "b" in ascending order.
            if (a.Event.m_llValue != b.Event.m_llValue)
                return Ordered(a.Event.m_llValue, b.Event.m_llValue);
            return Ordered(a.Event.m_name, b.Event.m_name);
        default:
            return false;
        }
    }
    bool operator()(int32_t ia, int32_t ib) const { return Comp(ia, ib); }
};

} // namespace

// Adds the bare name without a separator, so the path must already end in one. Device 0 on 5 March
// 2024 gives EventsLog_2024_03_05.txt; device 7 gives DeviceEvents_7.txt whatever the date.
void CEventsHistory::AppendEventsLogFileName(const SDateTime& date, int32_t iDeviceID, std::wstring& path)
{
    if (iDeviceID < 1)
        path += FormatWString(L"EventsLog_%04d_%02d_%02d.txt", date.year, date.month, date.day);
    else
        path += FormatWString(L"DeviceEvents_%d.txt", iDeviceID);
}

// The reverse of FormatLogLine. The entry is changed only once the date has been accepted, so a
// refused line leaves it as it was. Sequence is not set here; numbering is up to the caller.
bool CEventsHistory::ParseLogEntryFromTextLine(const char* pBytes, int iLength, SEventHistoryEntry& entry)
{
    CTraceScope scope("EH::PLEFTL");
    STraceVariable lengthVariable;
    InitTraceVariable(&lengthVariable, "iLength", &iLength, TraceInt32);
    AddTraceVariable(&scope, &lengthVariable);
    if (pBytes == nullptr || iLength < 20)
        return false;
    std::wstring text;
    UTF8ToWide(pBytes, static_cast<size_t>(iLength), text);
    SDateTime local{};
    // The length is tested again in characters because UTF-8 may use several bytes for one: 20
    // bytes with a two-byte letter make only 19 characters, and substr(20) below would throw.
    // Exactly 20 characters pass, with an empty event text.
    if (text.size() < 20 || !ParseDateTimeText(text, local) || !IsLineDateInRange(local))
        return false;
    uint64_t time = 0;
    if (!LocalDateTimeToFileTime(time, local))
        return false;
    // A broken event text still lists what was read of it.
    entry.Event.FromText(text.substr(20));
    entry.Time = time;
    return true;
}

// The line is assigned only at the end, so it keeps its old content when false is returned.
bool CEventsHistory::FormatLogLine(const SEventHistoryEntry& entry, std::string& line)
{
    SDateTime local{};
    if (!FileTimeToLocalDateTime(entry.Time, local) || !local.IsValid())
        return false;
    SCaptureDeviceEvent event = entry.Event;
    std::wstring text;
    if (!event.ToText(text))
        return false;
    std::wstring wide;
    DateTimeToWString(local, wide);
    // This blank belongs to the 20 characters that ParseLogEntryFromTextLine skips before the
    // event text; changing the width of this prefix would make written lines unreadable to it.
    wide += L' ';
    wide += text;
    wide += L"\r\n";
    line = MakeUTF8String(wide);
    return true;
}

// Only the indices move, never the entries: times 30, 10, 20 in ascending order give 1, 2, 0. The
// result holds list positions, which go stale once entries are removed.
void CEventsHistory::Sort(int eskKey, int esdDirection, std::vector<int32_t>& indices)
{
    // The relay core's threads extend the live list meanwhile.
    CMutualExclusionLock lock(*this, kInfiniteWait);
    if (indices.size() != m_entries.size()) {
        indices.resize(m_entries.size());
        for (size_t i = 0; i < indices.size(); ++i)
            indices[i] = static_cast<int32_t>(i);
    } else {
        // An index list of the right length but with stray values is
        // started afresh rather than read out of bounds.
        for (int32_t i : indices) {
            // One stray value discards the whole order passed in. After the refill every index is
            // valid, so the check can stop.
            if (!IsIndexValid(i)) {
                for (size_t j = 0; j < indices.size(); ++j)
                    indices[j] = static_cast<int32_t>(j);
                break;
            }
        }
    }
    // std::sort is not stable: entries with equal keys may come out in any order, whatever order
    // was passed in.
    std::sort(indices.begin(), indices.end(), SEventsSortOrder{m_entries, eskKey, esdDirection});
}

// A position outside the list gives false, just like an entry that is no alarm.
bool CEventsHistory::IsEntryAlarm(int32_t iIndex)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    return IsIndexValid(iIndex) && IsAlarmEventType(m_entries[static_cast<size_t>(iIndex)].Event.m_eType);
}

// iIndex is the position in the list, while sequence returns the entry's own number. The event is
// copied under the lock, so the caller can use it after the list changes. On false the outputs are
// untouched.
bool CEventsHistory::GetEventEntry(int32_t iIndex, int32_t& sequence, uint64_t& time, SCaptureDeviceEvent& event)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    if (!IsIndexValid(iIndex))
        return false;
    const SEventHistoryEntry& entry = m_entries[static_cast<size_t>(iIndex)];
    sequence = entry.Sequence;
    time = entry.Time;
    event = entry.Event;
    return true;
}

bool CEventsHistory::GetEventComment(int32_t iIndex, int32_t& sequence, std::wstring& comment)
{
    CMutualExclusionLock lock(*this, kInfiniteWait);
    if (!IsIndexValid(iIndex))
        return false;
    sequence = m_entries[static_cast<size_t>(iIndex)].Sequence;
    comment = m_entries[static_cast<size_t>(iIndex)].Event.m_comment;
    return true;
}

// Works on a copy of the entry, so the texts agree with each other even if the list changes
// meanwhile. Some types leave valueText alone, so a caller reusing one string for several rows
// must clear it first.
bool CEventsHistory::GetEventEntryTexts(int32_t iHistoryIndex, int32_t& sequence, std::wstring& timeText,
                                        std::wstring& typeText, std::wstring& deviceText, std::wstring& sourceText,
                                        std::wstring& valueText, std::wstring& comment)
{
    SEventHistoryEntry entry;
    {
        CMutualExclusionLock lock(*this, kInfiniteWait);
        if (!IsIndexValid(iHistoryIndex))
            return false;
        entry = m_entries[static_cast<size_t>(iHistoryIndex)];
    }
    // The status source is asked without the list held: it may take locks of
    // its own.
    sequence = entry.Sequence;
    SDateTime local{};
    local.Clear();
    FileTimeToLocalDateTime(entry.Time, local);
    DateTimeToWString(local, timeText);
    const wchar_t* wszType = entry.Event.GetTypeName();
    typeText = wszType != nullptr ? wszType : L"Unknown";
    CCaptureDeviceStatus status;
    // Without a source, or when it has no status for the device, the device shows as its number
    // and the description gets bStatusKnown false.
    const bool bKnown =
        m_pLastStatusSource != nullptr && m_pLastStatusSource->GetLastDeviceStatus(entry.Event.m_iDeviceID, status);
    if (bKnown && !status.Name.empty())
        deviceText = status.Name;
    else
        deviceText = FormatWString(L"%d", entry.Event.m_iDeviceID);
    comment = entry.Event.m_comment;
    GetEventDescription(entry.Event, status, bKnown, m_pLastStatusSource, sourceText, valueText);
    return true;
}

// Two separate choices by event type: the first finds the source text, the second the value text.
// Only type 10 uses the status for its value.
void CEventsHistory::GetEventDescription(const SCaptureDeviceEvent& event, const CCaptureDeviceStatus& status,
                                         bool bStatusKnown, IHasLastDeviceStatus* pSource, std::wstring& sourceText,
                                         std::wstring& valueText)
{
    const int32_t t = static_cast<int32_t>(event.m_eType);
    const int32_t i = event.m_iIndex;
    // Indices count from 0 but are shown from 1. The sum is made in 64 bits so that the largest
    // index, 2147483647, does not overflow.
    const std::wstring number = FormatWString(L"%lld", static_cast<long long>(i) + 1);
    sourceText = number;
    // With an unknown status the number stays for every type, even for those whose source is
    // otherwise blank or the event's name.
    if (bStatusKnown) {
        // Index 2 with the name "Gate" gives "Gate (3)"; without a name it gives "3".
        if (IsInRange(t, 2, 7) || IsIn(t, {9, 11})) {
            sourceText = WithName(NameAt(status.AudioChannels, i), number);
        } else if (IsIn(t, {10}) || IsInRange(t, 66, 72) || IsInRange(t, 75, 79)) {
            sourceText = WithName(NameAt(status.VideoChannels, i), number);
        } else if (IsInRange(t, 12, 19)) {
            sourceText = WithName(NameAt(status.AudioOutChannels, i), number);
        } else if (IsIn(t, {35, 36})) {
            sourceText = WithName(NameAt(status.InputPorts, i), number);
        } else if (IsIn(t, {80, 81})) {
            sourceText = WithName(NameAt(status.OutputPorts, i), number);
        } else if (IsInRange(t, 52, 55)) {
            sourceText = WithName(NameAt(status.SerialPorts, i), number);
        } else if (IsIn(t, {83, 84})) {
            std::wstring fence;
            // Fence names come from the source rather than the status; if the lookup fails, the
            // number set above stays.
            if (pSource != nullptr && pSource->GetLastDeviceFenceName(event.m_iDeviceID, i, fence))
                sourceText = WithName(&fence, number);
        } else if (IsInRange(t, 42, 47)) {
            sourceText = event.m_name;
        } else if (IsIn(t, {8, 39, 48, 65, 73, 74, 82})) {
            // the number stays
        } else {
            // Types not listed above have no source to show, type 1 for example.
            sourceText.clear();
        }
    }

    const int64_t v = event.m_llValue;
    if (IsIn(t, {1, 33, 34, 50, 75}) || IsInRange(t, 57, 63)) {
        valueText = v != 0 ? L"Yes" : L"No";
    } else if (IsIn(t, {3, 13, 49, 52, 66, 76})) {
        valueText = v != 0 ? L"Enable" : L"Disable";
    } else if (IsIn(t, {5, 15, 53, 68})) {
        valueText = v != 0 ? L"Open" : L"Close";
    } else if (IsIn(t, {4, 14, 23, 24, 35, 48, 51, 54, 67, 73, 80, 85}) || IsInRange(t, 29, 31)) {
        valueText = event.m_name;
    } else if (t == 10) {
        // The low 32 bits of the value are the audio channel, counted from 0, while the event's
        // index is the video channel. Adding 1 in 64 bits keeps 4294967295 from wrapping to 0.
        const uint32_t dwChannel = static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
        const std::wstring channelNumber = FormatWString(L"%llu", static_cast<unsigned long long>(dwChannel) + 1);
        const std::wstring* pName =
            dwChannel < status.AudioChannels.size() ? &status.AudioChannels[dwChannel].Name : nullptr;
        valueText = bStatusKnown ? WithName(pName, channelNumber) : channelNumber;
    } else if (IsIn(t, {20, 22})) {
        // The real value is a fraction: 0.256 shows as 25.6%.
        valueText = FormatWString(L"%.1f%%", event.m_dRealValue * 100.0);
    } else if (t == 28) {
        SDateTime date{};
        date.FromSeconds(v);
        DateTimeToWString(date, valueText);
    } else if (IsIn(t, {6, 11, 16, 19, 21, 25, 26, 27, 32, 37, 38, 39, 40, 43, 45, 65, 69, 77, 83, 84})) {
        // left as the caller passed it
    } else {
        // A type that no branch names, such as one added later, shows its plain number.
        valueText = FormatWString(L"%lld", static_cast<long long>(v));
    }
}
