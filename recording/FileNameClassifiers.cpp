/*
 * Sorts the files of the storage folders by name alone, without opening them. The log and
 * transfers classifiers hand a prefix list to one shared matcher, which also reads the number
 * behind one chosen prefix, while diagnostic and snapshot names are tested by fixed lengths and
 * positions. IsRemovableFileName applies most of these tests to the last part of a path and drops
 * the numbers. No state is kept, and names are compared with regard to case.
 */
#include "recording/FileNameClassifiers.h"

#include <cstdint>
#include <cwchar>

#include "core/io/FileWrappers.h"

namespace {

bool StartsWith(const std::wstring& text, const wchar_t* wszPrefix)
{
    return text.rfind(wszPrefix, 0) == 0;
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix)
{
    // The length test must come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The decimal digits from the position on, saturated; 0 when there are none.
int32_t NumberAt(const std::wstring& text, size_t at)
{
    int64_t value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        value = value * 10 + (text[at] - L'0');
        // Tested after each digit, so the 64-bit value stays far from overflow however long the
        // digit run is.
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

bool IsDigitsAndUnderscores(const std::wstring& text)
{
    // Without this an empty text would pass the loop, and a name that begins with its dot would
    // count as a recording in IsRemovableFileName.
    if (text.empty())
        return false;
    for (const wchar_t c : text)
        if ((c < L'0' || c > L'9') && c != L'_')
            return false;
    return true;
}

// Prefixes in order; the first that begins the name wins. The number is read
// only after the per-device prefix (the last one of each list).
bool ClassifyByPrefixes(const std::wstring& name, const wchar_t* const* prefixes, int iCount,
                        const wchar_t* wszNumbered, int32_t& number)
{
    number = 0;
    for (int i = 0; i < iCount; ++i) {
        if (!StartsWith(name, prefixes[i]))
            continue;
        // Compared as text, not by place in the list: "DeviceLog_12_a" gives 12, while
        // "ServerLog12" matches with the number left at 0.
        if (wszNumbered != nullptr && std::wstring(prefixes[i]) == wszNumbered)
            number = NumberAt(name, std::wstring(wszNumbered).size());
        return true;
    }
    return false;
}

std::wstring BaseFileName(const std::wstring& path)
{
    std::wstring folder = path;
    std::wstring name;
    SplitFileName(folder, name);
    return name;
}

}  // namespace

bool ClassifyLocationsLogFileName(const std::wstring& name, int32_t& number)
{
    static const wchar_t* const prefixes[] = {L"LocationsLog_", L"ServerLocations", L"DeviceLocations_"};
    return ClassifyByPrefixes(name, prefixes, 3, L"DeviceLocations_", number);
}

bool ClassifyEventsLogFileName(const std::wstring& name, int32_t& number)
{
    static const wchar_t* const prefixes[] = {L"EventsLog_", L"ServerEvents", L"DeviceEvents_"};
    return ClassifyByPrefixes(name, prefixes, 3, L"DeviceEvents_", number);
}

bool ClassifyDebugLogFileName(const std::wstring& name, int32_t& number)
{
    static const wchar_t* const prefixes[] = {L"DebugLog_", L"ServerLog", L"DeviceLog_", L"Exception_"};
    return ClassifyByPrefixes(name, prefixes, 4, L"DeviceLog_", number);
}

bool ClassifyTransfersListFileName(const std::wstring& name, int32_t& number)
{
    static const wchar_t* const prefixes[] = {L"transfers_list_"};
    return ClassifyByPrefixes(name, prefixes, 1, L"transfers_list_", number);
}

bool IsDiagnosticFileName(const std::wstring& name)
{
    // "DIAG" and ".log" take 8 characters, so at least 2 more must stand between them.
    if (name.size() > 9 && StartsWith(name, L"DIAG") && EndsWith(name, L".log"))
        return true;
    if (name.size() == 18 && EndsWith(name, L".bin")) {
        bool bDigits = true;
        for (size_t i = 0; i < 14; ++i)
            bDigits = bDigits && name[i] >= L'0' && name[i] <= L'9';
        if (bDigits)
            return true;
    }
    return name.size() > 10 && StartsWith(name, L"dmlog_") && EndsWith(name, L".dml");
}

bool ClassifySnapshotFileName(const std::wstring& name, int32_t& number)
{
    number = 0;
    // Must precede the loop below, because this prefix contains "Image_".
    // "StillImage_12_30_45_7.jpg" would give 12 there; here the prefix (11) and "12_30_45_" (9)
    // are skipped, and position 20 gives 7.
    if (StartsWith(name, L"StillImage_")) {
        if (name.size() <= 20)
            return false;
        number = NumberAt(name, 20);
        return true;
    }
    for (const wchar_t* wszMark : {L"Motion_", L"Image_"}) {
        const size_t at = name.find(wszMark);
        if (at != std::wstring::npos) {
            number = NumberAt(name, at + std::wcslen(wszMark));
            return true;
        }
    }
    const size_t dot = name.rfind(L'.');
    const std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    // The length test also guards the fixed positions. "12_30_45_7_1" passes and gives 7, since
    // the number ends at the next underscore.
    if (stem.size() <= 9 || !IsDigitsAndUnderscores(stem) || stem[2] != L'_' || stem[5] != L'_' || stem[8] != L'_')
        return false;
    number = NumberAt(stem, 9);
    return true;
}

bool IsRemovableFileName(const std::wstring& path)
{
    const std::wstring name = BaseFileName(path);
    std::wstring extension;
    GetFileExtension(name, extension);
    if (extension.empty())
        return false;
    // Up to the first dot: ".mif.partial" and the like belong to the set.
    if (IsDigitsAndUnderscores(name.substr(0, name.find(L'.'))))
        return true;
    int32_t number = 0;
    return ClassifyLocationsLogFileName(name, number) || ClassifyEventsLogFileName(name, number) ||
           ClassifyDebugLogFileName(name, number) || IsDiagnosticFileName(name) ||
           StartsWith(name, L"transfers_list_");
}
