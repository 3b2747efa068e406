#pragma once
// Names and member files of one recording file set: base names, data
// extensions, the format and file-type tables, the scrambling of data files
// and the signature file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "records/messages/MonitorMessage.h"
#include "records/xml/RecordSync.h"

enum ERecordingFormat : int32_t {
    RecordingFormatAny = 0,
    RecordingFormatRaw = 1,
    RecordingFormatFLV = 2,
    RecordingFormatAVI = 3,
    RecordingFormatMP4 = 4,
    RecordingFormatWAV = 5,
};
constexpr int32_t g_nRecordingFormatNames = 6;
extern const SEnumNameRow g_aRecordingFormatNames[g_nRecordingFormatNames];

// The media file types table is records/messages/MonitorMessage.h's.

// Storage sources of the dated folders.
enum EStorageFolderKind : int32_t {
    StorageFolderRecording = 1,
    StorageFolderSoftwareUpdate = 2,
    StorageFolderDownloads = 3,
};

// Audio only 1, video only 2, both 3.
int32_t GetRecordingMediaFileType(bool bHasAudio, bool bHasVideo);
// The video channel index + 1 when there is a video channel, else the audio
// channel index + 1.
int32_t GetRecordingChannelNumber(int32_t iVideoChannel, int32_t iAudioChannel);

// "hh_mm_ss_dddd_c".
std::wstring MakeRecordingBaseName(int32_t iHour, int32_t iMinute, int32_t iSecond, uint32_t dwDeviceID,
                                   int32_t iChannelNumber);
// "hh_mm_ss_<device name>_<channel name>": characters below 129 other than
// ASCII letters and digits become '_'; an empty device name is the device id,
// an empty channel name the channel number. Falls back to the numbers form
// when the result is empty or longer than 119 characters.
std::wstring MakeRecordingBaseNameWithNames(int32_t iHour, int32_t iMinute, int32_t iSecond, uint32_t dwDeviceID,
                                            int32_t iChannelNumber, const std::wstring& deviceName,
                                            const std::wstring& channelName);
// "Section_hh_mm_ss_dddd_c".
std::wstring MakeSectionBaseName(int32_t iHour, int32_t iMinute, int32_t iSecond, uint32_t dwDeviceID,
                                 int32_t iChannelNumber);

// A set is never opened over another: a name already taken in the folder
// (any of description, data or index) gets "_2", "_3" and so on, which stays
// digits and '_'. False when every suffix up to kMaxSetNameSuffix is taken.
constexpr int kMaxSetNameSuffix = 1000;
bool FindFreeSetBaseName(const std::wstring& folder, const std::wstring& name, const std::wstring& extension,
                         std::wstring& base);

// The data file's extension with its dot. Raw: the codec name of the video
// channel (else the audio channel), "." alone for a code with no name; a raw
// audio set of PCM and the WAV format: ".WAV"; FLV, AVI, MP4: ".flv",
// ".avi", ".mp4". Codec -1 means no channel.
std::wstring GetRecordingDataExtension(int32_t iFormat, int32_t iVideoCodec, int32_t iAudioCodec);

constexpr const wchar_t* kDescriptionExtension = L".mfd";
constexpr const wchar_t* kIndexExtension = L".mif";
constexpr const wchar_t* kLegacyIndexExtension = L".index";
constexpr const wchar_t* kCodecHeaderExtension = L".header";
constexpr const wchar_t* kSignatureExtension = L".sig";
constexpr const wchar_t* kWaveExtension = L".WAV";
constexpr const wchar_t* kPartialSuffix = L".partial";
constexpr const wchar_t* kDecryptSuffix = L".decrypt";

// What a set-wide operation touches, in order; X is the data extension.
enum ERecordingSetOperation : int32_t {
    RecordingSetRename = 0,
    RecordingSetDelete = 1,
    RecordingSetCopyForExport = 2,
};
// The suffixes to append to the base name, in the operation's order.
int GetRecordingSetMembers(int32_t iOperation, const std::wstring& dataExtension, std::wstring* pSuffixes,
                           int iCapacity);

// Scrambling of data files: the byte at file position n is XOR-ed with key
// byte n mod L. A plain repeating key, so it keeps files from casual reading
// only: it protects nothing. In place is allowed (pIn == pOut).
void ScrambleRecordingBytes(const uint8_t* pKey, size_t keyLength, uint64_t position, const uint8_t* pIn,
                            uint8_t* pOut, size_t size);

// Writes the signature text whole, with no line end; false on failure.
bool WriteRecordingSignatureFile(const std::wstring& path, const std::string& signature);
