/*
 * Reads, renames, deletes and unscrambles recording sets on disk, and finds which devices have
 * data in a tree of dated folders. The description file leads: it names the data extension,
 * without which the other members cannot be found, so it is loaded before a set is changed.
 * Rename, delete and decrypt then check that the names are plain and that no recorder has the set
 * open before they touch a file. The collecting methods walk year, month and day folders and
 * gather ids from logs, file names and set summaries into one set owned by the caller.
 */
#include "recording/RecordingSets.h"

#include <vector>

#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/AsciiText.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "recording/FileNameClassifiers.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingFileSet.h"
#include "recording/RecordingFilesInUse.h"
#include "records/console/DevicePermission.h"
#include "records/device/ChannelParameters.h"
#include "records/history/EventsHistory.h"
#include "records/history/LocationsHistory.h"
#include "records/messages/MonitorMessage.h"

namespace {

// Any size works, because the file position is passed along with each block.
constexpr int kDecryptBlock = 4096;

bool HasPrefix(const std::wstring& text, const wchar_t* wszPrefix)
{
    return text.rfind(wszPrefix, 0) == 0;
}

// The caller holds the document as well as its root: DecryptMediaFile changes an element of the
// tree and then saves the document.
bool LoadDescription(const std::wstring& path, CXMLDocument& document, CXMLElement& root)
{
    root = document.LoadFromFile(path);
    return root.IsValid();
}

bool ReadChildText(const CXMLElement& root, const wchar_t* wszName, std::wstring& value)
{
    CXMLElement child = root.FindChild(wszName);
    return child.IsValid() && child.GetText(value);
}

// The decimal number of text[begin, end); false when not all digits or out
// of int32 range.
bool ParseDecimal(const std::wstring& text, size_t begin, size_t end, int32_t& value)
{
    // An empty range would otherwise read as 0. This refuses a base name with nothing between two
    // separators, such as "08_05_09__1".
    if (begin >= end)
        return false;
    int64_t v = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        v = v * 10 + (text[i] - L'0');
        // Testing after each digit keeps v far below the int64 limit however long the text is.
        // "2147483647" passes and "2147483648" is refused, with value left untouched.
        if (v > INT32_MAX)
            return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

std::wstring FolderWithSeparator(const std::wstring& folder)
{
    std::wstring path(folder);
    AddTrailingBackslash(path);
    return path;
}

// The set's folder under the root; empty when refused.
bool ResolveSetFolder(const std::wstring& root, const std::wstring& directory, std::wstring& folder)
{
    if (!JoinPathUnderRoot(root, directory, folder, true))
        return false;
    // Callers append base names directly, so the folder has to end with its separator.
    AddTrailingBackslash(folder);
    return true;
}

// A data extension read from a description, usable beside the base name in
// its folder.
bool IsUsableExtension(const std::wstring& base, const std::wstring& extension)
{
    // The extension is file content that becomes part of a path, so the joined name is tested, not
    // the extension alone. The partial form is tested because the delete list builds it as well.
    return !extension.empty() && IsPlainFileName(base + extension) && IsPlainFileName(base + extension + L".partial");
}

bool IsInUse(IRecordingFilesInUse* pInUse, const std::wstring& path)
{
    // Without an object to ask, no set counts as open.
    return pInUse != nullptr && pInUse->IsFileOfOpenSet(path);
}

// The events and the locations log are handled independently: if one is absent or unreadable, the
// other still adds its ids.
void AddDevicesOfDay(const std::wstring& dayFolder, const SDateTime& date, std::set<int32_t>& devices)
{
    std::wstring eventsPath = FolderWithSeparator(dayFolder);
    CEventsHistory::AppendEventsLogFileName(date, 0, eventsPath);
    if (FileExists(eventsPath)) {
        CEventsHistory events;
        if (events.ReadEventsLogFile(eventsPath))
            events.CollectDeviceIds(devices);
    }
    std::wstring locationsPath = FolderWithSeparator(dayFolder);
    CLocationsHistory::AppendLocationsLogFileName(date, 0, locationsPath);
    if (FileExists(locationsPath)) {
        CLocationsHistory locations;
        if (locations.ReadLocationsLogFile(locationsPath))
            locations.CollectDeviceIds(devices);
    }
}

// The leading decimal number of a folder name ("03 March" is 3); -1 when it
// has none.
int32_t LeadingNumber(const std::wstring& name)
{
    size_t end = 0;
    // Nine digits fit an int32, so the parse below can fail only for a name that starts with no
    // digit.
    while (end < name.size() && name[end] >= L'0' && name[end] <= L'9' && end < 9)
        ++end;
    int32_t value = -1;
    return ParseDecimal(name, 0, end, value) ? value : -1;
}

int64_t DayKey(int32_t year, int32_t month, int32_t day)
{
    // Two decimal places each for month and day make keys sort like dates: 7 March 2024 is
    // 20240307. With day 0 the key compares whole months. The sum is done in int64 because a
    // folder name can hold any int32 as its year.
    return (static_cast<int64_t>(year) * 100 + month) * 100 + day;
}

}  // namespace

bool CMediaRecorder::GetMediaFileExtension(const std::wstring& basePath, std::wstring& extension)
{
    CXMLDocument document;
    CXMLElement root;
    if (!LoadDescription(basePath + kDescriptionExtension, document, root))
        return false;
    // The text is handed out as it stands in the description; rename and delete test it with
    // IsUsableExtension before building paths from it.
    return ReadChildText(root, L"cvn:MediaFileExtension", extension);
}

// Fills the summary from the description, the times of the index file and, if the device id is
// missing, the base name. It fails only when the description cannot be loaded or has no known
// media type; other missing values leave the result true.
bool CMediaRecorder::GetMediaFileSummary(const std::wstring& basePath, SMediaFileSummary& summary)
{
    CTraceScope trace("MRE::GMFS");
    const char* szState = "initial";
    // Tracing is given the address of a pointer, so the text needs a pointer variable of its own.
    // In the same way it follows szState, which is why the plain assignments below are enough to
    // mark progress.
    const wchar_t* wszBase = basePath.c_str();
    STraceVariable baseVariable;
    STraceVariable stateVariable;
    InitTraceVariable(&baseVariable, "wszBaseFilePath", &wszBase, TraceWideString);
    InitTraceVariable(&stateVariable, "szState", &szState, TraceString);
    AddTraceVariable(&trace, &baseVariable);
    AddTraceVariable(&trace, &stateVariable);

    summary.iMediaFileType = 0;
    summary.iDeviceID = 0;
    // Channel 0 is a real channel, so -1 stands for none.
    summary.iVideoChannel = -1;
    summary.iAudioChannel = -1;

    szState = "load mfd";
    CXMLDocument document;
    CXMLElement root;
    const std::wstring descriptionPath = basePath + kDescriptionExtension;
    if (!LoadDescription(descriptionPath, document, root)) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Invalid XML description file: %ls",
                              descriptionPath.c_str());
        return false;
    }
    szState = "parse mfd";
    std::wstring typeText;
    int32_t iType = 0;
    // The type is required, because the fallback at the end uses it to decide which channel the
    // number in the name belongs to.
    if (!ReadChildText(root, L"cvn:MediaFileType", typeText) || !FindMediaFileType(typeText.c_str(), iType)) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Missing valid media file type information");
        return false;
    }
    summary.iMediaFileType = iType;
    CXMLElement deviceElement = root.FindChild(L"cvn:DeviceID");
    if (deviceElement.IsValid())
        deviceElement.GetTextInt(summary.iDeviceID);
    // A bad id is only logged here: 0 may still be replaced from the base name below, while a
    // negative one stays as it is.
    if (summary.iDeviceID < 1)
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "Missing or invalid media file device ID: %d",
                              summary.iDeviceID);
    ReadChildText(root, L"cvn:StartingTime", summary.startTime);
    ReadChildText(root, L"cvn:MediaFileExtension", summary.extension);
    root.GetAttributeBool(L"cvn:LocalDevice", summary.bLocalDevice);

    szState = "check mif";
    uint64_t qwCreation = 0;
    uint64_t qwWrite = 0;
    // The index file's creation and last write times stand for the start and end of the recording.
    // The older index extension is tried only when the current one gives no times.
    bool bTimes = GetFileTimes(basePath + kIndexExtension, &qwCreation, nullptr, &qwWrite);
    if (!bTimes) {
        szState = "check index";
        bTimes = GetFileTimes(basePath + kLegacyIndexExtension, &qwCreation, nullptr, &qwWrite);
    }
    if (bTimes) {
        SDateTime end;
        end.Clear();
        bool bEnd = false;
        // Equal times give no length to measure, so just the end time is set, from the last write.
        if (qwCreation == qwWrite) {
            bEnd = FileTimeToLocalDateTime(qwWrite, end);
        } else {
            // File times count 100 ns steps, so ten million make a second: a difference of
            // 905,000,000 is 90 seconds, the fraction dropped.
            const int64_t llDuration = (static_cast<int64_t>(qwWrite) - static_cast<int64_t>(qwCreation)) / 10000000;
            SDateTime start;
            // Only 1 to 86399 seconds, less than a day, is believed. A copied index file can have
            // a creation time later than its last write, which gives a negative length. The end is
            // then taken from the last write.
            if (llDuration < 1 || llDuration > 86399 || !ParseDateTimeText(summary.startTime, start)) {
                // This branch is also taken when just the starting time cannot be parsed; the
                // measured length is still good then and is kept.
                summary.iDuration = llDuration < 1 || llDuration > 86399 ? 0 : static_cast<int32_t>(llDuration);
                bEnd = FileTimeToLocalDateTime(qwWrite, end);
            } else {
                summary.iDuration = static_cast<int32_t>(llDuration);
                // Counting from the described start keeps start, length and end in agreement:
                // 10:00:00 and 90 seconds end at 10:01:30, whatever the write time says.
                end.FromSeconds(start.ToSeconds() + llDuration);
                bEnd = true;
            }
        }
        if (bEnd)
            DateTimeToWString(end, summary.endTime);
    }

    szState = "read attributes";
    SAudioChannelParameters audio;
    // An index is taken over only when its channel is read from the description, so an absent
    // channel stays at -1.
    if (audio.ReadXML(root))
        summary.iAudioChannel = audio.Index;
    SVideoChannelParameters video;
    if (video.ReadXML(root))
        summary.iVideoChannel = video.Index;

    // Older values win: the name is consulted only when the description gave no id. Names built
    // from device and channel names contain letters as a rule and are then refused, leaving the id
    // at 0.
    if (summary.iDeviceID == 0) {
        std::wstring folder(basePath);
        std::wstring name;
        SplitFileName(folder, name);
        int32_t h, m, s, iDevice, iChannel;
        if (CMediaRecorder::GetMediaInfoFromBaseFileName(name, h, m, s, iDevice, iChannel)) {
            summary.iDeviceID = iDevice;
            if (iType == MediaFileAudio) {
                summary.iAudioChannel = iChannel;
            } else if (iType == MediaFileVideo) {
                summary.iVideoChannel = iChannel;
            } else if (iType == MediaFileMixed) {
                summary.iVideoChannel = iChannel;
                // The name carries a single number, which GetRecordingChannelNumber takes from the
                // video channel, so the audio channel is set to 0.
                summary.iAudioChannel = 0;
            }
        }
    }
    return true;
}

// Reads back the numbers form made by MakeRecordingBaseName. "08_05_09_0042_1" gives 8, 5, 9,
// device 42 and channel index 0. The name must come without folder and extension, since a dot or a
// separator is refused.
bool CMediaRecorder::GetMediaInfoFromBaseFileName(const std::wstring& name, int32_t& iHour, int32_t& iMinute,
                                                  int32_t& iSecond, int32_t& iDeviceID, int32_t& iChannelIndex)
{
    std::vector<size_t> separators;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == L'_')
            separators.push_back(i);
        else if (name[i] < L'0' || name[i] > L'9')
            return false;
    }
    // Fixed places for the first three separators force two-digit time parts, while device and
    // channel may have any length. A "_2" added by FindFreeSetBaseName makes a fifth separator, so
    // such a name is refused.
    if (separators.size() != 4 || separators[0] != 2 || separators[1] != 5 || separators[2] != 8)
        return false;
    // Parsing goes into locals, so the caller's variables change only when all five numbers are
    // good.
    int32_t h = 0, m = 0, s = 0, device = 0, channel = 0;
    if (!ParseDecimal(name, 0, 2, h) || !ParseDecimal(name, 3, 5, m) || !ParseDecimal(name, 6, 8, s) ||
        !ParseDecimal(name, 9, separators[3], device) || !ParseDecimal(name, separators[3] + 1, name.size(), channel))
        return false;
    iHour = h;
    iMinute = m;
    iSecond = s;
    iDeviceID = device;
    // Names count channels from 1 and the program from 0; a 0 in the name becomes -1, no channel.
    iChannelIndex = channel - 1;
    return true;
}

// Tries the four kinds of log name in turn and takes the first match, giving the file type along
// with the permission needed to see it. When none matches, the outputs are left unchanged.
bool ClassifyTextLogFileName(const std::wstring& name, int32_t& iType, int32_t& iDeviceFeature,
                             int32_t& iDeviceID)
{
    int32_t number = 0;
    if (ClassifyLocationsLogFileName(name, number)) {
        iType = MediaFileLocationsLog;
        iDeviceFeature = DevicePermissionViewLocation;
    } else if (ClassifyEventsLogFileName(name, number)) {
        iType = MediaFileEventsLog;
        iDeviceFeature = DevicePermissionViewEvents;
    } else if (ClassifyDebugLogFileName(name, number)) {
        iType = MediaFileDebugLog;
        iDeviceFeature = DevicePermissionViewLog;
    } else if (ClassifyTransfersListFileName(name, number)) {
        iType = MediaFileTransfersList;
        iDeviceFeature = DevicePermissionViewFileTransfers;
    } else {
        return false;
    }
    iDeviceID = number;
    return true;
}

// Tells which device a stored file belongs to and which permission covers it. Text logs and
// snapshots are judged by name alone, anything else by the description beside it.
bool CMediaRecorder::ClassifyStorageFile(const std::wstring& path, int32_t& iDeviceID, int32_t& iDeviceFeature)
{
    std::wstring folder(path);
    std::wstring name;
    SplitFileName(folder, name);
    std::wstring extension;
    GetFileExtension(path, extension);
    int32_t number = 0;
    if (extension == L".txt") {
        int32_t iType = 0;
        return ClassifyTextLogFileName(name, iType, iDeviceFeature, iDeviceID);
    }
    if (extension == L".jpg") {
        if (!ClassifySnapshotFileName(name, number))
            return false;
        iDeviceFeature = DevicePermissionWatchVideo;
        iDeviceID = number;
        return true;
    }
    CXMLDocument document;
    CXMLElement root;
    // The extension is swapped for that of the description, so the data, index and signature files
    // of a set all lead to the same one.
    if (!LoadDescription(path.substr(0, path.size() - extension.size()) + kDescriptionExtension, document, root))
        return false;
    // A description without a device id still succeeds, with id 0.
    int32_t iDevice = 0;
    CXMLElement deviceElement = root.FindChild(L"cvn:DeviceID");
    if (deviceElement.IsValid())
        deviceElement.GetTextInt(iDevice);
    iDeviceFeature = DevicePermissionPlayback;
    iDeviceID = iDevice;
    return true;
}

// Moves the members one by one. The result is true only when the description, the data and at
// least one index were moved.
bool CMediaRecorder::RenameMediaFiles(const std::wstring& root, const std::wstring& directory,
                                      const std::wstring& oldBase, const std::wstring& newBase,
                                      IRecordingFilesInUse* pInUse)
{
    std::wstring folder;
    if (!ResolveSetFolder(root, directory, folder) || !IsPlainFileName(oldBase) || !IsPlainFileName(newBase))
        return false;
    std::wstring extension;
    // The extension has to be read before the loop, which moves the description first. It is
    // tested with both base names, because each forms its own set of paths.
    if (!CMediaRecorder::GetMediaFileExtension(folder + oldBase, extension) || !IsUsableExtension(oldBase, extension) ||
        !IsUsableExtension(newBase, extension))
        return false;
    // An open set is matched by folder and base name, so asking for the description covers all its
    // members.
    if (IsInUse(pInUse, folder + oldBase + kDescriptionExtension))
        return false;
    std::wstring suffixes[9];
    const int iCount = GetRecordingSetMembers(RecordingSetRename, extension, suffixes, 9);
    bool bDescription = false, bIndex = false, bData = false;
    for (int i = 0; i < iCount; ++i) {
        const std::wstring& suffix = suffixes[i];
        const std::wstring from = folder + oldBase + suffix;
        // Description and data are tried even when absent, so that a set lacking either is
        // reported as failed.
        if (!FileExists(from) && suffix != kDescriptionExtension && suffix != extension)
            continue;  // members a set need not have
        // A failed move does not end the loop; the remaining members are still tried.
        const bool bMoved = MoveFileLogged(from, folder + newBase + suffix);
        // With ".WAV" as the data extension the list names that file twice. The second move finds
        // nothing, and the "or" keeps the first success.
        if (suffix == kDescriptionExtension)
            bDescription = bMoved;
        else if (suffix == kIndexExtension || suffix == kLegacyIndexExtension)
            bIndex = bIndex || bMoved;
        else if (suffix == extension)
            bData = bData || bMoved;
    }
    return bDescription && bIndex && bData;
}

// The name is either the base name of a set or the full name of a single file, and the description
// decides which.
bool CMediaRecorder::DeleteMediaFiles(const std::wstring& root, const std::wstring& directory, const std::wstring& name,
                                      IRecordingFilesInUse* pInUse)
{
    std::wstring folder;
    if (!ResolveSetFolder(root, directory, folder) || !IsPlainFileName(name))
        return false;
    const std::wstring path = folder + name;
    std::wstring extension;
    // A log such as "DeviceEvents_42.txt" has no "DeviceEvents_42.txt.mfd" beside it, so it falls
    // through to the single delete at the end.
    if (CMediaRecorder::GetMediaFileExtension(path, extension) && IsUsableExtension(name, extension)) {
        if (IsInUse(pInUse, path + kDescriptionExtension))
            return false;
        std::wstring suffixes[9];
        const int iCount = GetRecordingSetMembers(RecordingSetDelete, extension, suffixes, 9);
        bool bDescription = false;
        for (int i = 0; i < iCount; ++i) {
            const std::wstring member = path + suffixes[i];
            // The description is tried without this test, since its deletion alone decides the
            // result. A ".WAV" listed twice is skipped the second time, being gone already.
            if (suffixes[i] != kDescriptionExtension && !FileExists(member))
                continue;  // members a set need not have
            const bool bDeleted = DeleteFileLogged(member);
            if (suffixes[i] == kDescriptionExtension)
                bDescription = bDeleted;
        }
        return bDescription;
    }
    // The single file can itself be a member of an open set, so its own path is asked for.
    if (IsInUse(pInUse, path))
        return false;
    return DeleteFileLogged(path);
}

// Takes the path of any member of the set. The plain data goes to a temporary file that then
// replaces the original, and last the description is marked as no longer scrambled.
bool CMediaRecorder::DecryptMediaFile(const std::wstring& path, const std::wstring& key, IRecordingFilesInUse* pInUse)
{
    std::wstring extension;
    GetFileExtension(path, extension);
    const std::wstring base = path.substr(0, path.size() - extension.size());
    std::wstring folder(base);
    std::wstring baseName;
    SplitFileName(folder, baseName);
    // A description given in other letter case, such as ".MFD", is used under the path it came
    // with.
    const std::wstring descriptionPath =
        CompareNoCaseW(extension.c_str(), kDescriptionExtension) == 0 ? path : base + kDescriptionExtension;

    CXMLDocument document;
    CXMLElement root;
    if (!LoadDescription(descriptionPath, document, root))
        return false;
    CXMLElement encryption = root.FindChild(L"cvn:Encryption");
    bool bEnabled = false;
    // A set that is not scrambled is a success with nothing to do, even without a key, which is
    // why the key is tested afterwards.
    if (!encryption.IsValid() || !encryption.GetAttributeBool(L"cvn:Enable", bEnabled) || !bEnabled)
        return true;
    if (key.empty())
        return false;
    std::wstring dataExtension;
    if (!ReadChildText(root, L"cvn:MediaFileExtension", dataExtension) || !IsPlainFileName(baseName) ||
        !IsUsableExtension(baseName, dataExtension) || !IsPlainFileName(baseName + dataExtension + kDecryptSuffix))
        return false;
    if (IsInUse(pInUse, descriptionPath))
        return false;

    const std::wstring dataPath = base + dataExtension;
    const std::wstring temporaryPath = dataPath + kDecryptSuffix;
    std::string keyBytes;
    // The key works as its UTF-8 bytes, so a character outside ASCII counts as two or more key
    // bytes.
    WideToUTF8(key.c_str(), key.size(), keyBytes);
    // With no key bytes ScrambleRecordingBytes would copy the data unchanged, and the description
    // would then wrongly call it plain.
    if (keyBytes.empty())
        return false;

    bool bComplete = false;
    {
        // Both file objects live in this inner block, so they are gone before the files are
        // replaced or deleted by path.
        CFileAccess data;
        CFileAccess temporary;
        if (!data.Open(dataPath, FILE_ACCESS_READ, true))
            return false;
        if (!temporary.Open(temporaryPath, FILE_ACCESS_CREATE_ALWAYS, false))
            return false;
        const int64_t llSize = data.GetSize();
        std::vector<uint8_t> block(kDecryptBlock);
        uint64_t qwPosition = 0;
        bool bFailed = false;
        for (;;) {
            const int iRead = data.Read(block.data(), kDecryptBlock);
            if (iRead < 0) {
                bFailed = true;
                break;
            }
            if (iRead == 0)
                break;
            // qwPosition counts the bytes of all earlier blocks, so the key runs on across block
            // borders even when a read returns less than a full block.
            ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(keyBytes.data()), keyBytes.size(), qwPosition,
                                   block.data(), block.data(), static_cast<size_t>(iRead));
            if (temporary.Write(block.data(), iRead) != iRead) {
                bFailed = true;
                break;
            }
            qwPosition += static_cast<uint64_t>(iRead);
        }
        // The whole file must have come through, and be on the disk before
        // it replaces the original.
        bComplete = !bFailed && static_cast<int64_t>(qwPosition) == llSize && temporary.Flush();
    }
    // The replace is attempted only after a complete copy. In either failure the temporary file is
    // removed and the description keeps its scrambled mark.
    if (!bComplete || !ReplaceFileLogged(temporaryPath, dataPath)) {
        DeleteFileLogged(temporaryPath);
        return false;
    }
    // Cleared only after the data was replaced; doing it earlier would leave scrambled data
    // described as plain if the copy failed.
    encryption.SetAttributeBool(L"cvn:Enable", GetSystemXMLNamespaceURI(), false);
    return document.SaveToFile(descriptionPath);
}

// Adds the ids found directly in one folder. The result counts files that gave an id, not
// different ids: two logs of device 42 count as 2.
int CMediaRecorder::CollectDeviceIdsFromFolder(const std::wstring& folder, std::set<int32_t>& devices)
{
    int iFound = 0;
    const std::wstring prefix = FolderWithSeparator(folder);
    std::vector<std::wstring> names;
    FindFiles(folder, L".txt", names);
    for (const std::wstring& name : names) {
        int32_t number = 0;
        size_t at = 0;
        // The offsets are the prefix lengths, 16 and 13, and must follow any change of the texts.
        // In "DeviceEvents_42.txt" the digits run from 13 to 15 and give 42.
        if (HasPrefix(name, L"DeviceLocations_"))
            at = 16;
        else if (HasPrefix(name, L"DeviceEvents_"))
            at = 13;
        else
            continue;
        size_t end = at;
        while (end < name.size() && name[end] >= L'0' && name[end] <= L'9')
            ++end;
        if (ParseDecimal(name, at, end, number) && number > 0) {
            devices.insert(number);
            ++iFound;
        }
    }
    names.clear();
    FindFiles(folder, kDescriptionExtension, names);
    for (const std::wstring& name : names) {
        // A new summary for each file keeps values of the previous one from showing through.
        SMediaFileSummary summary;
        // The four characters of ".mfd" are cut off because GetMediaFileSummary appends the
        // extension itself.
        if (CMediaRecorder::GetMediaFileSummary(prefix + name.substr(0, name.size() - 4), summary) && summary.iDeviceID > 0) {
            devices.insert(summary.iDeviceID);
            ++iFound;
        }
    }
    return iFound;
}

// Walks year, month and day folders and takes those within the period, both end days included. At
// level 0 it also enters device folders, which hold the same tree one step down.
void CMediaRecorder::CollectDeviceIdsForPeriod(const std::wstring& root, const SDateTime& first, const SDateTime& last,
                                               int iLevel, std::set<int32_t>& devices)
{
    std::vector<std::wstring> years;
    if (FindFolders(root, years) < 0)
        return;
    const std::wstring rootPath = FolderWithSeparator(root);
    for (const std::wstring& yearName : years) {
        // The prefix has 7 characters, so at least one more must follow. Passing level 2 keeps the
        // walk from entering device folders inside a device folder.
        if (iLevel == 0 && yearName.size() >= 8 && HasPrefix(yearName, L"Device ")) {
            CMediaRecorder::CollectDeviceIdsForPeriod(rootPath + yearName, first, last, 2, devices);
            continue;
        }
        int32_t year = -1;
        // The whole name must be a number, so folders that are not years drop out here.
        if (!ParseDecimal(yearName, 0, yearName.size(), year) || year < first.year || year > last.year)
            continue;
        std::vector<std::wstring> months;
        FindFolders(rootPath + yearName, months);
        for (const std::wstring& monthName : months) {
            // Month folders may carry text after the number, unlike years and days.
            const int32_t month = LeadingNumber(monthName);
            // The year is part of the comparison, so periods across New Year work: for November
            // 2023 to February 2024, December gives 20231200, between 20231100 and 20240200.
            if (month < 0 || DayKey(year, month, 0) < DayKey(first.year, first.month, 0) ||
                DayKey(year, month, 0) > DayKey(last.year, last.month, 0))
                continue;
            const std::wstring monthPath = rootPath + yearName + L"/" + monthName;
            std::vector<std::wstring> days;
            FindFolders(monthPath, days);
            for (const std::wstring& dayName : days) {
                int32_t day = -1;
                if (!ParseDecimal(dayName, 0, dayName.size(), day))
                    continue;
                const int64_t key = DayKey(year, month, day);
                // For 30 January to 2 February 2024, the key 20240131 is inside and 20240203 is
                // not.
                if (key < DayKey(first.year, first.month, first.day) || key > DayKey(last.year, last.month, last.day))
                    continue;
                const std::wstring dayPath = monthPath + L"/" + dayName;
                SDateTime date;
                // Cleared first, so that only year, month and day are set when the log file names
                // are made.
                date.Clear();
                date.year = year;
                date.month = month;
                date.day = day;
                // Ids from these logs do not count as a find below: the early return depends on
                // the number of files that CollectDeviceIdsFromFolder reports.
                AddDevicesOfDay(dayPath, date, devices);
                // Everything under a device folder belongs to one device.
                if (CMediaRecorder::CollectDeviceIdsFromFolder(dayPath, devices) > 0 && iLevel == 2)
                    return;
            }
        }
    }
}
