// The text forms of a locations log: file names, location texts and lines.
#include <cerrno>
#include <climits>
#include <cwchar>
#include <wchar.h>

#include "core/TraceScope.h"
#include "core/text/FormatText.h"
#include "core/text/TextLocale.h"
#include "core/text/UTF8.h"
#include "records/history/DatedHistoryFolder.h"
#include "records/history/LocationsHistory.h"

namespace {

// Keys are searched for anywhere in the text, so the fields may come in any order.
// FormatLocationText spells the same keys in its format strings; change both together.
constexpr wchar_t kDeviceIDKey[] = L"cvn:DeviceID=";
constexpr wchar_t kLatitudeKey[] = L"cvn:Latitude=";
constexpr wchar_t kLongitudeKey[] = L"cvn:Longitude=";
constexpr wchar_t kHeightKey[] = L"cvn:Height=";
constexpr wchar_t kGlobalDateKey[] = L"cvn:GlobalDate=";
constexpr wchar_t kGlobalTimeKey[] = L"cvn:GlobalTime=";

// Where the value after the key starts, or npos.
size_t FindValue(const std::wstring& text, const wchar_t* wszKey)
{
    const size_t at = text.find(wszKey);
    return at == std::wstring::npos ? at : at + std::wcslen(wszKey);
}

// Reading stops at the first character that cannot belong to the number, such as the space before
// the next key; a value without a number reads as 0. The locale is passed in so that the process
// locale does not decide the decimal separator.
double ReadDouble(const std::wstring& text, size_t at)
{
    return wcstod_l(text.c_str() + at, nullptr, GetTextLocale());
}

// n digits by position; false when the text is too short or one of them
// is not a digit (a value built from other characters could be anything).
bool ReadDigits(const std::wstring& text, size_t at, int n, int* pValues, int iFields)
{
    if (at + static_cast<size_t>(n) > text.size())
        return false;
    for (int i = 0; i < n; ++i)
        if (text[at + i] < L'0' || text[at + i] > L'9')
            return false;
    // Fields of four (year) or two digits, left to right.
    size_t pos = at;
    for (int f = 0; f < iFields; ++f) {
        // Eight digits are a date and six a time: "20240315" gives 2024, 3, 15 and "123456" gives
        // 12, 34, 56.
        const int width = (n == 8 && f == 0) ? 4 : 2;
        int value = 0;
        for (int i = 0; i < width; ++i)
            value = value * 10 + (text[pos++] - L'0');
        pValues[f] = value;
    }
    return true;
}

} // namespace

void CLocationsHistory::AppendLocationsLogFileName(const SDateTime& date, int32_t iDeviceID, std::wstring& path)
{
    // The name is appended, so path must already hold the folder with its separator.
    if (iDeviceID < 1)
        path += FormatWString(L"LocationsLog_%04d_%02d_%02d.txt", date.year, date.month, date.day);
    else
        path += FormatWString(L"DeviceLocations_%d.txt", iDeviceID);
}

void CLocationsHistory::FormatLocationText(const SDeviceLocation& location, std::wstring& text)
{
    text = FormatWString(L"cvn:DeviceID=%d cvn:Latitude=%3.6f cvn:Longitude=%3.6f", location.DeviceID,
                         location.Latitude, location.Longitude);
    if ((location.Flags & SDeviceLocation::HeightValid) != 0)
        text += FormatWString(L" cvn:Height=%g", location.Height);
    if ((location.Flags & SDeviceLocation::GlobalTimeValid) == 0)
        return;
    const uint32_t t = location.GlobalTime;
    // A small value is a time of day without a date: 45296 is written as 123456. From the limit up
    // it counts seconds as SDateTime does, and the date is written too.
    if (t < kGlobalTimeOfDayLimit) {
        text += FormatWString(L" cvn:GlobalTime=%02d%02d%02d", static_cast<int>(t / 3600 % 24),
                              static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
        return;
    }
    SDateTime utc{};
    utc.FromSeconds(static_cast<int64_t>(t));
    text += FormatWString(L" cvn:GlobalDate=%04d%02d%02d cvn:GlobalTime=%02d%02d%02d", utc.year, utc.month, utc.day,
                          utc.hour, utc.minute, utc.second);
}

// Device ID, latitude and longitude are required; height and global time are optional and marked
// by their flags. The location is filled in as the parsing goes, so after false it may be partly
// overwritten.
bool CLocationsHistory::ParseLocationText(const std::wstring& text, SDeviceLocation& location)
{
    CTraceScope scope("LH::PLT");
    location.Flags = SDeviceLocation::PositionValid;
    location.Index = -1;
    location.Label = nullptr;

    const size_t idAt = FindValue(text, kDeviceIDKey);
    if (idAt == std::wstring::npos)
        return false;
    errno = 0;
    long id = std::wcstol(text.c_str() + idAt, nullptr, 10);
    // Where long is 64 bits wide, wcstol can return more than the field holds; clamping keeps the
    // cast from wrapping to another device's ID.
    if (id > INT32_MAX)
        id = INT32_MAX;
    else if (id < INT32_MIN)
        id = INT32_MIN;
    location.DeviceID = static_cast<int32_t>(id);

    const size_t latitudeAt = FindValue(text, kLatitudeKey);
    if (latitudeAt == std::wstring::npos)
        return false;
    location.Latitude = ReadDouble(text, latitudeAt);
    const size_t longitudeAt = FindValue(text, kLongitudeKey);
    if (longitudeAt == std::wstring::npos)
        return false;
    location.Longitude = ReadDouble(text, longitudeAt);

    const size_t heightAt = FindValue(text, kHeightKey);
    if (heightAt != std::wstring::npos) {
        location.Height = ReadDouble(text, heightAt);
        location.Flags |= SDeviceLocation::HeightValid;
    } else {
        location.Height = 0.0;
    }

    int date[3] = {0, 0, 0};
    const size_t dateAt = FindValue(text, kGlobalDateKey);
    // A malformed date counts as absent, which leaves the time to be stored as a plain time of
    // day.
    const bool bDate = dateAt != std::wstring::npos && ReadDigits(text, dateAt, 8, date, 3);

    location.GlobalTime = 0;
    int time[3] = {0, 0, 0};
    const size_t timeAt = FindValue(text, kGlobalTimeKey);
    // Without a readable time a date alone is dropped, and the location is still good, only
    // without GlobalTimeValid.
    if (timeAt == std::wstring::npos || !ReadDigits(text, timeAt, 6, time, 3))
        return true;
    const int64_t secondsOfDay = static_cast<int64_t>(time[0]) * 3600 + time[1] * 60 + time[2];
    if (bDate) {
        SDateTime utc{};
        utc.year = date[0];
        utc.month = date[1];
        utc.day = date[2];
        const int64_t seconds = utc.ToSeconds() + secondsOfDay;
        // A date the field cannot hold is no global time at all.
        if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX))
            return true;
        location.GlobalTime = static_cast<uint32_t>(seconds);
    } else {
        location.GlobalTime = static_cast<uint32_t>(secondsOfDay);
    }
    location.Flags |= SDeviceLocation::GlobalTimeValid;
    return true;
}

bool CLocationsHistory::ParseLocationLine(const char* pBytes, int iLength, SLocationHistoryEntry& entry)
{
    // The first 20 characters are the local date and time with the space after it; the location
    // text follows.
    if (pBytes == nullptr || iLength < 20)
        return false;
    std::wstring text;
    UTF8ToWide(pBytes, static_cast<size_t>(iLength), text);
    SDateTime local{};
    // The length is checked again in characters because multi-byte UTF-8 gives fewer characters
    // than bytes, and substr(20) throws on a shorter text.
    if (text.size() < 20 || !ParseDateTimeText(text, local) || !IsLineDateInRange(local))
        return false;
    SDeviceLocation location;
    if (!ParseLocationText(text.substr(20), location))
        return false;
    uint64_t time = 0;
    // Time 0 is refused because FindByTime takes a first entry with that time as not read yet.
    if (!LocalDateTimeToFileTime(time, local) || time == 0)
        return false;
    // Written only once the whole line has parsed, so a failed call leaves the caller's entry as
    // it was.
    entry.Time = time;
    entry.Location = location;
    return true;
}

// The counterpart of ParseLocationLine. On false the line is left untouched.
bool CLocationsHistory::FormatLocationLine(const SLocationHistoryEntry& entry, std::string& line)
{
    SDateTime local{};
    if (!FileTimeToLocalDateTime(entry.Time, local) || !local.IsValid())
        return false;
    std::wstring text;
    FormatLocationText(entry.Location, text);
    std::wstring wide;
    DateTimeToWString(local, wide);
    wide += L' ';
    wide += text;
    // The search cursor finds line ends by this pair; a last line without it counts as still being
    // written and stays unread.
    wide += L"\r\n";
    line = MakeUTF8String(wide);
    return true;
}
