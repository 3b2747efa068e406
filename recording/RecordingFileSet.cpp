/*
 * Builds the file names of a recording set and lists which member files each set-wide operation
 * touches. A base name is made from the start time, device and channel, FindFreeSetBaseName turns
 * it into one not yet taken in the folder, and each file of the set is that base plus a suffix.
 * The data suffix depends on format and codec, so callers get it first and pass it to the
 * free-name search and the member list. The last two functions work on contents: the XOR of data
 * bytes and the writing of the signature text. Nothing is kept between calls.
 */
#include "recording/RecordingFileSet.h"

#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/text/FormatText.h"
#include "records/xml/SharedEnumerations.h"

// Rows stand in the order of the enum values, 0 to 5, and their number must equal
// g_nRecordingFormatNames.
const SEnumNameRow g_aRecordingFormatNames[g_nRecordingFormatNames] = {
    {RecordingFormatAny, L"Any"}, {RecordingFormatRaw, L"Raw"}, {RecordingFormatFLV, L"FLV"},
    {RecordingFormatAVI, L"AVI"}, {RecordingFormatMP4, L"MP4"}, {RecordingFormatWAV, L"WAV"},
};

namespace {

// One place is taken off before the comparison, so a name of 119 characters is kept and one of 120
// is not.
constexpr size_t kNamesBufferSize = 120;

// Appends to out and leaves what is already there, so a caller can build a name part by part.
void AppendFileNamePart(const std::wstring& name, std::wstring& out)
{
    for (const wchar_t ch : name) {
        // Spaces, dots and path separators all fall below 129 and are replaced, so a device name
        // cannot add a folder level: "Cam 1/A" becomes "Cam_1_A".
        const bool bKept = ch >= 129 || (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'Z') ||
                           (ch >= L'a' && ch <= L'z');
        out.push_back(bKept ? ch : L'_');
    }
}

}  // namespace

int32_t GetRecordingMediaFileType(bool bHasAudio, bool bHasVideo)
{
    // The two flags add up to the mixed type, 1 + 2 = 3; with neither channel the result is 0.
    return (bHasAudio ? MediaFileAudio : 0) + (bHasVideo ? MediaFileVideo : 0);
}

int32_t GetRecordingChannelNumber(int32_t iVideoChannel, int32_t iAudioChannel)
{
    // Video 0 with audio 3 gives 1; with both at -1 the result is 0, which is no channel.
    return iVideoChannel >= 0 ? iVideoChannel + 1 : iAudioChannel + 1;
}

std::wstring MakeRecordingBaseName(int32_t iHour, int32_t iMinute, int32_t iSecond, uint32_t dwDeviceID,
                                   int32_t iChannelNumber)
{
    // The width of 4 pads but does not cut: device 42 gives "08_05_09_0042_1", device 12345 keeps
    // its five digits. GetMediaInfoFromBaseFileName reads this layout back, so the two must change
    // together.
    return FormatWString(L"%02d_%02d_%02d_%04d_%d", iHour, iMinute, iSecond, static_cast<int>(dwDeviceID),
                         iChannelNumber);
}

std::wstring MakeRecordingBaseNameWithNames(int32_t iHour, int32_t iMinute, int32_t iSecond, uint32_t dwDeviceID,
                                            int32_t iChannelNumber, const std::wstring& deviceName,
                                            const std::wstring& channelName)
{
    std::wstring name = FormatWString(L"%02d_%02d_%02d_", iHour, iMinute, iSecond);
    AppendFileNamePart(deviceName.empty() ? FormatWString(L"%u", dwDeviceID) : deviceName, name);
    name.push_back(L'_');
    AppendFileNamePart(channelName.empty() ? FormatWString(L"%d", iChannelNumber) : channelName, name);
    // A name that is too long is replaced as a whole, not cut. The time part takes 9 characters
    // and the separator 1, so names of 60 and 49 just fit (119).
    if (name.size() > kNamesBufferSize - 1)
        return MakeRecordingBaseName(iHour, iMinute, iSecond, dwDeviceID, iChannelNumber);
    return name;
}

std::wstring MakeSectionBaseName(int32_t iHour, int32_t iMinute, int32_t iSecond, uint32_t dwDeviceID,
                                 int32_t iChannelNumber)
{
    // The letters of the prefix make GetMediaInfoFromBaseFileName refuse such a name.
    return L"Section_" + MakeRecordingBaseName(iHour, iMinute, iSecond, dwDeviceID, iChannelNumber);
}

bool FindFreeSetBaseName(const std::wstring& folder, const std::wstring& name, const std::wstring& extension,
                         std::wstring& base)
{
    std::wstring folderPath = folder;
    AddTrailingBackslash(folderPath);
    auto taken = [&](const std::wstring& candidate) {
        const std::wstring path = folderPath + candidate;
        // A set of another format under the same name has a different data extension, but its
        // description or index still marks the name as taken.
        return FileExists(path + kDescriptionExtension) || FileExists(path + extension) ||
               FileExists(path + kIndexExtension);
    };
    base = name;
    // The plain name is tried first, then "_2" up to "_1000". On failure base is left holding the
    // last name tried, which is taken.
    for (int i = 2; taken(base); ++i) {
        if (i > kMaxSetNameSuffix)
            return false;
        base = name + L"_" + std::to_wstring(i);
    }
    return true;
}

std::wstring GetRecordingDataExtension(int32_t iFormat, int32_t iVideoCodec, int32_t iAudioCodec)
{
    switch (iFormat) {
    case RecordingFormatFLV:
        return L".flv";
    case RecordingFormatAVI:
        return L".avi";
    case RecordingFormatMP4:
        return L".mp4";
    case RecordingFormatWAV:
        return kWaveExtension;
    default:
        break;
    }
    // Reached by the raw and any formats: PCM sound without video gets the wave extension instead
    // of its codec name.
    if (iVideoCodec < 0 && iAudioCodec == CodecPCM)
        return kWaveExtension;
    const wchar_t* wszName = FindCodecName(iVideoCodec >= 0 ? iVideoCodec : iAudioCodec);
    return std::wstring(L".") + (wszName != nullptr ? wszName : L"");
}

int GetRecordingSetMembers(int32_t iOperation, const std::wstring& dataExtension, std::wstring* pSuffixes,
                           int iCapacity)
{
    // Nine is the length of the longest list, the one for delete; a longer list needs a larger
    // array here and in the callers.
    std::wstring members[9];
    int n = 0;
    switch (iOperation) {
    case RecordingSetRename:
        // When the data extension is itself ".WAV" it stands in this list twice, and callers have
        // to cope with the second entry.
        for (const std::wstring& s : {std::wstring(kDescriptionExtension), std::wstring(kLegacyIndexExtension),
                                      std::wstring(kIndexExtension), dataExtension, std::wstring(kCodecHeaderExtension),
                                      std::wstring(kSignatureExtension), std::wstring(kWaveExtension)})
            members[n++] = s;
        break;
    case RecordingSetDelete:
        // The list for delete also names the partial forms of index and data, which the other two
        // operations leave alone.
        for (const std::wstring& s :
             {std::wstring(kDescriptionExtension), std::wstring(kLegacyIndexExtension), std::wstring(kIndexExtension),
              std::wstring(kIndexExtension) + kPartialSuffix, dataExtension, dataExtension + kPartialSuffix,
              std::wstring(kCodecHeaderExtension), std::wstring(kSignatureExtension), std::wstring(kWaveExtension)})
            members[n++] = s;
        break;
    case RecordingSetCopyForExport:
        for (const std::wstring& s : {std::wstring(kDescriptionExtension), std::wstring(kIndexExtension),
                                      std::wstring(kSignatureExtension), dataExtension})
            members[n++] = s;
        break;
    default:
        return 0;
    }
    // A smaller capacity cuts off the end of the list without an error.
    const int iCount = n < iCapacity ? n : iCapacity;
    for (int i = 0; i < iCount; ++i)
        pSuffixes[i] = members[i];
    return iCount;
}

void ScrambleRecordingBytes(const uint8_t* pKey, size_t keyLength, uint64_t position, const uint8_t* pIn,
                            uint8_t* pOut, size_t size)
{
    // Returns before the modulo below, which would divide by zero for an empty key.
    if (keyLength == 0) {
        if (pIn != pOut)
            for (size_t i = 0; i < size; ++i)
                pOut[i] = pIn[i];
        return;
    }
    // The key phase comes from the absolute file position, so data may be passed in blocks of any
    // size: with a 5-byte key, position 4096 starts at key byte 1. A second pass with the same key
    // and position restores the input.
    size_t k = static_cast<size_t>(position % keyLength);
    for (size_t i = 0; i < size; ++i) {
        pOut[i] = static_cast<uint8_t>(pIn[i] ^ pKey[k]);
        if (++k == keyLength)
            k = 0;
    }
}

bool WriteRecordingSignatureFile(const std::wstring& path, const std::string& signature)
{
    // A short write counts as a failure too.
    return WriteBufferToFile(path, signature.data(), static_cast<int>(signature.size())) ==
           static_cast<int>(signature.size());
}
