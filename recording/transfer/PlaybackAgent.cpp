/*
 * Plays a recording to remote monitors by reading frames from its files and sending them in paced
 * packets. The cycle is ReadNextFrame on the storage scheduler, SendNextPacket on the other one,
 * OnTransported for each packet sent, and AdvanceFrame, which chooses the delay before the next
 * read. m_mutex guards the playing state and m_fileLock the files; where both are held the mutex
 * is taken first. File reads in the cycle run without the mutex, so m_qwGeneration tells a
 * finished read whether its position is still wanted. Each queued task and each packet in flight
 * holds a reference to the agent.
 */
#include "recording/transfer/PlaybackAgent.h"

#include <algorithm>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/io/FileWrappers.h"
#include "core/text/ByteOrder.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "net/packets/BinaryPacketFields.h"
#include "recording/MediaIndexRecord.h"
#include "recording/RecordingFileSet.h"
#include "recording/transfer/RelayTransferServices.h"
#include "records/history/LocationsHistoryReaders.h"
#include "records/messages/MonitorMessage.h"
#include "records/messages/MonitorsChain.h"

namespace {

constexpr int64_t kRetryReadDelay = 1000000;
// Used when no monitor can take a packet or none can be allocated.
constexpr int64_t kRetrySendDelay = 100000;
constexpr int64_t kPacketDelay = 100;
// AdvanceFrame never asks for a shorter delay, even when playback is behind its plan.
constexpr uint64_t kMinimumReadDelay = 100;
// Also the wait for a frame whose length can't be worked out at all.
constexpr uint64_t kMaxFrameWait = 1000000;
// Waits stretched by a tiny speed stay finite.
constexpr double kMaxStretchedWait = 1e9;
// A recording may still be growing while it is played. ReadNextFrame looks at the file sizes again
// at this interval rather than on each frame.
constexpr int64_t kGrowthCheckInterval = 10000000;
// What a file may claim for one frame or the codec header; more is taken
// as not written yet.
constexpr uint64_t kMaxFrameBytes = 64ull << 20;

// Kinds other than video and audio go into the packet with their index value unchanged.
int32_t PacketKindOf(int32_t iRecordKind)
{
    if (iRecordKind == MEDIA_INDEX_KIND_VIDEO)
        return PLAYBACK_KIND_VIDEO;
    if (iRecordKind == MEDIA_INDEX_KIND_AUDIO)
        return PLAYBACK_KIND_AUDIO;
    return iRecordKind;
}

// The packets and GetNumberOfFrames have 32 bits for the count: 3000000000 becomes 2147483647 and
// a negative count 0.
int32_t ClampCount(int64_t llCount)
{
    return static_cast<int32_t>(std::clamp<int64_t>(llCount, 0, INT32_MAX));
}

}  // namespace

CPlaybackAgent::CPlaybackAgent()
    : m_readTask(this, &CPlaybackAgent::RunRead, &CPlaybackAgent::AbortRead),
      m_sendTask(this, &CPlaybackAgent::RunSend, &CPlaybackAgent::AbortSend),
      m_locationTask(this, &CPlaybackAgent::RunLocation, &CPlaybackAgent::AbortLocation),
      m_pLocations(std::make_unique<CLocationsHistoryReaders>())
{
    m_startingTime.Clear();
    m_endingTime.Clear();
}

CPlaybackAgent::~CPlaybackAgent()
{
    Close();
    if (m_pRelay != nullptr)
        m_pRelay->Release();
}

void CPlaybackAgent::SetRelayCore(IRelayTransferServices* pRelay)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The new one is counted before the old one is released, so setting the same relay again can't
    // drop its last reference.
    if (pRelay != nullptr)
        pRelay->AddRef();
    if (m_pRelay != nullptr)
        m_pRelay->Release();
    m_pRelay = pRelay;
    // Reads get the storage scheduler, so slow file access does not hold up the sends on the other
    // one. Without a relay both are null, and the Schedule methods then do nothing.
    m_pReadScheduler = pRelay != nullptr ? pRelay->GetStorageScheduler() : nullptr;
    m_pSendScheduler = pRelay != nullptr ? pRelay->GetScheduler() : nullptr;
}

// FillPacketRecords copies the index into the packet templates when a recording is opened, so it
// has to be set before Init to appear in the packets. The same holds for the device ID and the
// machine role.
void CPlaybackAgent::SetPlaybackIndex(int32_t iIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iPlaybackIndex = iIndex;
}

void CPlaybackAgent::SetDeviceID(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iDeviceID = iDeviceID;
}

// Kept as text only. OpenRecording parses it, and fails when it yields no monitor.
void CPlaybackAgent::SetMonitorsChain(const std::wstring& chain)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_chainText = chain;
}

void CPlaybackAgent::SetMachineRole(int32_t iRole)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iMachineRole = iRole;
}

void CPlaybackAgent::SetSendLocations(bool bSend)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_bSendLocations = bSend;
}

void CPlaybackAgent::SetMaxPacketDataSize(int32_t iSize)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // At least one byte, because with 0 SendOnePacket would take nothing off the frame and send it
    // without end.
    m_iMaxPacketDataSize = std::max<int32_t>(iSize, 1);
}

// Takes effect at the next opening, when ReadDescription turns the key into the bytes used for
// reading.
void CPlaybackAgent::SetEncryption(const SRecordingEncryption& encryption)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_encryption = encryption;
}

bool CPlaybackAgent::Init(const std::wstring& directory, const std::wstring& folder, const std::wstring& name)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return OpenRecording(directory, folder, name);
}

// Collects everything in local variables and stores it only when all checks have passed, so a bad
// description leaves the members of the recording before it unchanged. The extension, a valid
// starting time and a positive sum of bitrates are required; the device ID is not and defaults to
// 0.
bool CPlaybackAgent::ReadDescription(const std::wstring& path)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(path);
    if (!root.IsValid())
        return false;
    bool bLocal = false;
    root.GetAttributeBool(L"cvn:LocalDevice", bLocal);
    std::wstring extension;
    CXMLElement extensionElement = root.FindChild(L"cvn:MediaFileExtension");
    if (!extensionElement.IsValid() || !extensionElement.GetText(extension))
        return false;
    int32_t iDevice = 0;
    CXMLElement deviceElement = root.FindChild(L"cvn:DeviceID");
    if (deviceElement.IsValid())
        deviceElement.GetTextInt(iDevice);
    std::wstring startText;
    CXMLElement startElement = root.FindChild(L"cvn:StartingTime");
    SDateTime start;
    uint64_t qwStart = 0;
    if (!startElement.IsValid() || !startElement.GetText(startText) || !ParseDateTimeText(startText, start) ||
        !LocalDateTimeToFileTime(qwStart, start))
        return false;
    bool bEncrypted = false;
    CXMLElement encryption = root.FindChild(L"cvn:Encryption");
    if (encryption.IsValid())
        encryption.GetAttributeBool(L"cvn:Enable", bEncrypted);
    std::string key;
    if (bEncrypted) {
        // An encrypted recording can't be opened without an enabled, non-empty key. For a plain
        // one the key stays empty, and the reading code takes that as the sign to leave the bytes
        // as they are.
        if (!m_encryption.Enable)
            return false;
        WideToUTF8(m_encryption.Key.c_str(), m_encryption.Key.size(), key);
        if (key.empty())
            return false;
    }
    SAudioChannelParameters audio;
    SVideoChannelParameters video;
    const bool bAudio = audio.ReadXML(root);
    const bool bVideo = video.ReadXML(root);
    // A channel missing from the description leaves the earlier value in place, which still counts
    // in the sum below.
    int32_t iFrameRate = m_iFrameRate;
    int32_t iVideoBitrate = m_iVideoBitrate;
    int32_t iAudioBitrate = m_iAudioBitrate;
    if (bVideo) {
        iFrameRate = video.FrameRate;
        iVideoBitrate = video.Bitrate;
    }
    if (bAudio)
        iAudioBitrate = audio.Bitrate;
    const int64_t llSum = static_cast<int64_t>(iVideoBitrate) + iAudioBitrate;
    if (llSum <= 0)
        return false;

    m_bLocalDevice = bLocal;
    m_extension = extension;
    m_iRecordedDeviceID = iDevice;
    m_startingTime = start;
    m_qwStartingFileTime = qwStart;
    m_bEncrypted = bEncrypted;
    m_key = key;
    m_audioParameters = audio;
    m_videoParameters = video;
    m_bHasAudio = bAudio;
    m_bHasVideo = bVideo;
    m_iFrameRate = iFrameRate;
    m_iVideoBitrate = iVideoBitrate;
    m_iAudioBitrate = iAudioBitrate;
    m_llBitrateSum = llSum;
    // The lead is in microseconds and shrinks as the bitrate grows: a sum of 2000000 gives 131072,
    // while 128000 would give 2048000 and is cut to 1000000. The check above keeps the divisor
    // from being 0.
    m_qwLeadTime = std::min<uint64_t>(262144000000ull / static_cast<uint64_t>(llSum), 1000000);
    return true;
}

// Called with the mutex held, by Init and PlayNextMediaFile. It replaces the open recording and
// leaves the agent stopped at record 0, ready for Start. A closed agent can't be opened again.
bool CPlaybackAgent::OpenRecording(const std::wstring& directory, const std::wstring& folder,
                                   const std::wstring& name)
{
    if (m_iState == PLAYBACK_STATE_CLOSED || ParseMonitorsChain(m_chainText, m_chain) == 0 ||
        !IsPlainFileName(name))
        return false;
    std::wstring folderPath(folder);
    AddTrailingBackslash(folderPath);
    const std::wstring base = folderPath + name;
    // What a running read uses changes under the file lock.
    CMutualExclusionLock files(m_fileLock, kInfiniteWait);
    // The extension was read from the description, so the name is checked again with it before it
    // becomes part of a path.
    if (!ReadDescription(base + kDescriptionExtension) || !IsPlainFileName(name + m_extension))
        return false;
    m_directory = directory;
    m_folder = folderPath;
    m_name = name;
    // A read that started on the previous files finds the number changed and drops its result.
    ++m_qwGeneration;
    CloseFiles();
    std::wstring indexPath = base + kIndexExtension;
    int32_t iType = MEDIA_INDEX_TYPE_LEGACY;
    // Only what the set holds is opened: a failed open is logged as an error.
    if (FileExists(indexPath) && m_index.Open(indexPath, FILE_ACCESS_READ, true)) {
        // The first four bytes of this file name its record layout. The older file has no such
        // check and is taken as the legacy layout.
        uint8_t bytes[4];
        iType = m_index.ReadAt(0, bytes, 4) == 4 ? static_cast<int32_t>(ReadU32LE(bytes)) : 0;
        if (iType != MEDIA_INDEX_TYPE_LEGACY && iType != MEDIA_INDEX_TYPE_1 && iType != MEDIA_INDEX_TYPE_2)
            return false;  // a layout this side does not know
    } else {
        indexPath = base + kLegacyIndexExtension;
        if (!m_index.Open(indexPath, FILE_ACCESS_READ, true))
            return false;
    }
    m_iIndexType = iType;
    // Without times FindTime refuses to search, and frame waits come from the frame rate or the
    // bitrate.
    m_bHasTimes = iType >= MEDIA_INDEX_TYPE_1;
    // The ending time is not in the description as read here: it is taken from the index file's
    // last write and stays cleared when that can't be read.
    uint64_t qwWrite = 0;
    m_endingTime.Clear();
    if (GetFileTimes(indexPath, nullptr, nullptr, &qwWrite))
        FileTimeToLocalDateTime(qwWrite, m_endingTime);
    m_llRecordCount = GetMediaIndexRecordCount(iType, m_index.GetSize());

    m_header.clear();
    bool bHeaderFile = false;
    {
        // The recorder never writes one; a set has it only when it came so.
        const std::wstring headerPath = base + kCodecHeaderExtension;
        CFileAccess header;
        if (FileExists(headerPath) && header.Open(headerPath, FILE_ACCESS_READ, true)) {
            // Set even if the content turns out empty, too large or unreadable. The header then
            // stays empty, and the start of the data file is not used in its place.
            bHeaderFile = true;
            const int64_t llSize = header.GetSize();
            if (llSize > 0 && static_cast<uint64_t>(llSize) <= kMaxFrameBytes) {
                m_header.resize(static_cast<size_t>(llSize));
                if (header.ReadAt(0, m_header.data(), static_cast<int>(llSize)) != llSize)
                    m_header.clear();
            }
        }
    }

    if (!m_data.Open(base + m_extension, FILE_ACCESS_READ, true))
        return false;
    m_qwDataSize = static_cast<uint64_t>(std::max<int64_t>(m_data.GetSize(), 0));

    // With one record, or a last one that can't be read, this stays 0 and the duration below
    // becomes 0. A first record that can't be read makes the opening fail.
    m_qwLastRecordTime = 0;
    SRecord last;
    if (m_llRecordCount > 1 && ReadRecordAt(m_llRecordCount - 1, last))
        m_qwLastRecordTime = last.qwTime;
    SRecord first;
    if (!ReadRecordAt(0, first))
        return false;
    m_qwFirstRecordTime = first.qwTime;
    m_qwDuration = m_qwLastRecordTime > m_qwFirstRecordTime ? m_qwLastRecordTime - m_qwFirstRecordTime : 0;
    ApplyPosition(0, first);
    m_iFrameIndex = 0;

    m_pLocations->CloseAll();
    m_pLocations = std::make_unique<CLocationsHistoryReaders>();
    m_pLocations->Load(m_iRecordedDeviceID, m_folder);

    if (!bHeaderFile && first.qwOffset != 0) {
        // The container's own header lies before the first frame.
        bool bRead = false;
        // A first frame at offset 600 means that bytes 0 to 599 are the header. They are read only
        // if the data file already holds them all.
        if (first.qwOffset <= kMaxFrameBytes && first.qwOffset <= m_qwDataSize) {
            m_header.resize(static_cast<size_t>(first.qwOffset));
            bRead = m_data.ReadAt(0, m_header.data(), static_cast<int>(first.qwOffset)) ==
                    static_cast<int>(first.qwOffset);
            // The third argument is the place of the bytes in the file, 0 here and the frame's
            // offset in ReadNextFrame, so each part can be decoded by itself.
            if (bRead && !m_key.empty())
                ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(m_key.data()), m_key.size(), 0,
                                       m_header.data(), m_header.data(), m_header.size());
        }
        if (!bRead)
            m_header.clear();
    }
    files.Unlock();

    m_iState = PLAYBACK_STATE_STOPPED;
    m_bPositionChanged = true;
    m_bEndPending = false;
    m_growthWatch.Start();
    m_iPacketNumber = 0;
    m_iCommandIndex = 0;
    FillPacketRecords();
    return true;
}

// Prepares the fields that stay the same from packet to packet. ReadNextFrame fills in kind,
// command index, frame index and time for each frame, and renews size and count when the recording
// has grown.
void CPlaybackAgent::FillPacketRecords()
{
    m_media = SPlaybackPacket();
    m_media.route.assign(m_chain.begin(), m_chain.end());
    m_media.media.dwDeviceID = static_cast<uint32_t>(m_iDeviceID);
    m_media.media.dwChannelIndex = static_cast<uint32_t>(m_iPlaybackIndex);
    m_media.media.dwTrailing[0] = static_cast<uint32_t>(m_iMachineRole);
    m_media.qwPlaybackValue3 = static_cast<uint32_t>(m_qwDataSize);
    m_media.dwPlaybackValue4 = static_cast<uint32_t>(ClampCount(m_llRecordCount));
    m_location = SPlaybackStatus();
    m_location.route = m_media.route;
    m_location.dwStatusValue1 = static_cast<uint32_t>(m_iPlaybackIndex);
    m_location.iDeliveryMode = m_iMachineRole;
}

// The caller holds the file lock. A record that is only partly there counts as unreadable, which
// ReadNextFrame takes as not written yet.
bool CPlaybackAgent::ReadRecordAt(int64_t llRecord, SRecord& record)
{
    if (llRecord < 0 || !m_index.IsOpen())
        return false;
    const int iSize = GetMediaIndexRecordSize(m_iIndexType);
    // Must hold the largest record size that GetMediaIndexRecordSize returns for an accepted type.
    uint8_t bytes[32];
    if (m_index.ReadAt(GetMediaIndexRecordOffset(m_iIndexType, llRecord), bytes, iSize) != iSize)
        return false;
    SMediaIndexRecord decoded;
    decoded.recordType = m_iIndexType;
    decoded.Decode(bytes);
    record.iKind = decoded.kind;
    record.qwTime = decoded.time;
    record.qwOffset = decoded.offset;
    return true;
}

// A frame runs from its own record's offset to the offset of the next record. Going to record 10
// therefore sets both the current and the next values from record 10 and makes 11 the one to read;
// the next read then shifts these values and sends the bytes between the two offsets.
void CPlaybackAgent::ApplyPosition(int64_t llRecord, const SRecord& record)
{
    m_iCurrentKind = record.iKind;
    m_iNextKind = record.iKind;
    // The first frame after a new position has the time of its own record.
    m_qwCurrentFrameTime = record.qwTime;
    m_qwNextRecordTime = record.qwTime;
    m_qwCurrentFrameOffset = record.qwOffset;
    m_qwNextRecordOffset = record.qwOffset;
    m_llNextRecord = llRecord + 1;
    m_iRemaining = 0;
    m_sendOffset = 0;
    m_dwFrameSize = 0;
    m_bEndPending = false;
}

void CPlaybackAgent::CloseFiles()
{
    m_index.Close();
    m_data.Close();
    if (m_pLocations != nullptr)
        m_pLocations->CloseAll();
}

// Finds a record by interpolation, assuming that records are spread evenly over time and
// correcting the bounds with each time it reads. Works in whole seconds from the first record; 0
// means record 0. The mutex is held throughout, unlike in SetPosition.
bool CPlaybackAgent::FindTime(int32_t iSeconds)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (iSeconds < 0 || !m_bHasTimes || m_iState == PLAYBACK_STATE_NEW || m_iState == PLAYBACK_STATE_CLOSED)
        return false;
    m_qwElapsed = 0;
    m_qwPlanned = 0;
    m_iPacketNumber = 0;

    CMutualExclusionLock files(m_fileLock, kInfiniteWait);
    int64_t guess = 0;
    const int64_t llRecords = m_llRecordCount;
    if (iSeconds != 0 && llRecords >= 2) {
        const int64_t first = static_cast<int64_t>(m_qwFirstRecordTime / 1000000);
        const int64_t last = static_cast<int64_t>(m_qwLastRecordTime / 1000000);
        const int64_t T = first + iSeconds;
        if (T > last)
            return false;
        // t_low < T <= t_high throughout, so no divisor is 0, and every
        // pass moves low or high inwards.
        int64_t low = 0;
        int64_t high = llRecords - 1;
        int64_t tLow = first;
        int64_t tHigh = last;
        auto interpolate = [&] {
            const double fraction = static_cast<double>(T - tLow) / static_cast<double>(tHigh - tLow);
            return static_cast<int64_t>(fraction * static_cast<double>(high - low)) + low;
        };
        // Example: seconds 5 to 25 over records 0 to 200 and T = 15 give guess 100. If record 100
        // has second 13, it becomes the low bound and the next guess is 100 + 2/12 of 100, cut to
        // 116. The search ends on an exact second or when the guess falls on a bound.
        guess = interpolate();
        while (low < guess && guess < high) {
            SRecord record;
            if (!ReadRecordAt(guess, record))
                return false;
            const int64_t t = static_cast<int64_t>(record.qwTime / 1000000);
            if (t == T)
                break;
            if (t < T) {
                low = guess;
                tLow = t;
            } else {
                high = guess;
                tHigh = t;
            }
            guess = interpolate();
        }
    }
    SRecord record;
    if (!ReadRecordAt(guess, record))
        return false;
    files.Unlock();

    // A new position like SetPosition's: what was under way is dropped.
    CancelTasks();
    ++m_qwGeneration;
    m_bPositionChanged = true;
    ApplyPosition(guess, record);
    m_iFrameIndex = static_cast<int32_t>(guess);
    // With a packet in flight the read is left to OnTransported, which sees m_bPositionChanged and
    // schedules it.
    if (!m_bSending)
        ScheduleRead(0, "read frame position changed");
    return true;
}

// Only a stopped agent begins to play. In other states the command index is stored and the call
// still returns true.
bool CPlaybackAgent::Start(int32_t iCommandIndex, bool bResetBuffer)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iCommandIndex = iCommandIndex;
    if (m_iState != PLAYBACK_STATE_STOPPED)
        return true;
    m_iState = PLAYBACK_STATE_PLAYING;
    if (bResetBuffer) {
        m_qwElapsed = 0;
        m_qwPlanned = 0;
    } else if (m_bPauseWatchRunning) {
        m_pauseWatch.Stop();
        // The pause counts as elapsed time. AdvanceFrame then sees a smaller lead and reads on
        // with short delays until the planned time has caught up.
        m_qwElapsed += static_cast<uint64_t>(m_pauseWatch.GetElapsedMicroseconds());
    }
    m_bPauseWatchRunning = false;
    ScheduleRead(0, "read first frame");
    return true;
}

void CPlaybackAgent::Pause(int32_t iCommandIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    CancelTasks();
    m_iCommandIndex = iCommandIndex;
    if (m_iState == PLAYBACK_STATE_CLOSED)
        return;
    m_iState = PLAYBACK_STATE_STOPPED;
    m_pauseWatch.Start();
    m_bPauseWatchRunning = true;
}

// Goes back to record 0. The mutex is let go while the record is read, so other calls aren't held
// up by the file access.
void CPlaybackAgent::Stop(int32_t iCommandIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    CancelTasks();
    m_iCommandIndex = iCommandIndex;
    if (m_iState == PLAYBACK_STATE_CLOSED || m_iState == PLAYBACK_STATE_NEW)
        return;
    m_bPositionChanged = true;
    m_iState = PLAYBACK_STATE_STOPPED;
    m_iFrameIndex = 0;
    // Meanwhile OnTransported schedules nothing, since the position is not settled yet.
    m_bReading = true;
    m_bEndPending = false;
    m_iRemaining = 0;
    const uint64_t qwGeneration = ++m_qwGeneration;
    lock.Unlock();

    SRecord record;
    CMutualExclusionLock files(m_fileLock, kInfiniteWait);
    const bool bRead = ReadRecordAt(0, record);
    files.Unlock();

    lock.Relock(kInfiniteWait);
    // m_bReading stays set here, because the later call is the one that clears it.
    if (qwGeneration != m_qwGeneration)
        return;  // a later position replaced this one
    if (bRead)
        ApplyPosition(0, record);
    m_bReading = false;
}

// Same pattern as Stop, but playback goes on from the new record if it was playing. An index that
// is negative or past the last complete record gives false and keeps the stored record position.
// The pacing clocks restart only with bResetBuffer.
bool CPlaybackAgent::SetPosition(int32_t iCommandIndex, int32_t iFrameIndex, bool bResetBuffer)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_iState == PLAYBACK_STATE_CLOSED || m_iState == PLAYBACK_STATE_NEW)
        return false;
    CancelTasks();
    m_iCommandIndex = iCommandIndex;
    m_bPositionChanged = true;
    m_bReading = true;
    m_iPacketNumber = 0;
    m_bEndPending = false;
    m_iRemaining = 0;
    const uint64_t qwGeneration = ++m_qwGeneration;
    lock.Unlock();

    SRecord record;
    CMutualExclusionLock files(m_fileLock, kInfiniteWait);
    const bool bRead = ReadRecordAt(iFrameIndex, record);
    files.Unlock();

    lock.Relock(kInfiniteWait);
    if (qwGeneration != m_qwGeneration)
        return bRead;
    if (bRead) {
        if (bResetBuffer) {
            m_qwElapsed = 0;
            m_qwPlanned = 0;
        }
        ApplyPosition(iFrameIndex, record);
        m_iFrameIndex = iFrameIndex;
    }
    m_bReading = false;
    if (bRead && !m_bSending)
        ScheduleRead(0, "read frame position changed");
    return bRead;
}

// Used only for recordings whose records have no times. With 0 or less, the wait comes from the
// bitrate instead.
bool CPlaybackAgent::SetFrameRate(int32_t iFramesPerSecond)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iFrameRate = iFramesPerSecond;
    return true;
}

bool CPlaybackAgent::SetSpeed(double dSpeed)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Written as a negation so that a NaN is refused too. The speed divides the waits, so it must
    // stay above 0.
    if (!(dSpeed > 0))
        return false;
    m_dSpeed = dSpeed;
    return true;
}

int CPlaybackAgent::ResendPackets(int32_t, int32_t)
{
    return 0;
}

// Looks through the descriptions in the same folder for the recording that starts next after this
// one, from the same device and with the same channels. If the current one started at 10:00 and
// others at 09:00, 11:00 and 12:00, the one from 11:00 is played.
bool CPlaybackAgent::PlayNextMediaFile(int32_t iCommandIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_iState == PLAYBACK_STATE_CLOSED || m_iState == PLAYBACK_STATE_NEW)
        return false;
    CancelTasks();
    std::vector<std::wstring> names;
    FindFiles(m_folder, kDescriptionExtension, names);
    // -1 stands for a missing channel, so a recording with video only matches another with video
    // only.
    const int32_t iVideo = m_bHasVideo ? m_videoParameters.Index : -1;
    const int32_t iAudio = m_bHasAudio ? m_audioParameters.Index : -1;
    std::wstring best;
    SDateTime bestTime{};
    for (const std::wstring& file : names) {
        if (file.size() < 4)
            continue;
        // The four characters cut off are the description's extension; the size check above keeps
        // the subtraction from wrapping.
        const std::wstring name = file.substr(0, file.size() - 4);
        if (name == m_name)
            continue;
        CXMLDocument document;
        CXMLElement root = document.LoadFromFile(m_folder + file);
        if (!root.IsValid())
            continue;
        bool bLocal = false;
        root.GetAttributeBool(L"cvn:LocalDevice", bLocal);
        int32_t iDevice = 0;
        CXMLElement deviceElement = root.FindChild(L"cvn:DeviceID");
        if (deviceElement.IsValid())
            deviceElement.GetTextInt(iDevice);
        SVideoChannelParameters video;
        SAudioChannelParameters audio;
        const int32_t iOtherVideo = video.ReadXML(root) ? video.Index : -1;
        const int32_t iOtherAudio = audio.ReadXML(root) ? audio.Index : -1;
        std::wstring startText;
        SDateTime start;
        CXMLElement startElement = root.FindChild(L"cvn:StartingTime");
        if (bLocal != m_bLocalDevice || iDevice != m_iRecordedDeviceID || iOtherVideo != iVideo ||
            iOtherAudio != iAudio || !startElement.IsValid() || !startElement.GetText(startText) ||
            !ParseDateTimeText(startText, start) || !m_startingTime.IsEarlier(start))
            continue;
        // The earliest wins; of equal times the one listed later.
        if (best.empty() || !bestTime.IsEarlier(start)) {
            best = name;
            bestTime = start;
        }
    }
    if (best.empty() || !OpenRecording(m_directory, m_folder, best))
        return false;
    m_iFrameIndex = 0;
    // Sent before Start, so the announcement of the new recording goes out ahead of the first
    // frame being scheduled.
    if (m_pRelay != nullptr) {
        SMonitorMessage message;
        BuildInitialization(message);
        m_pRelay->DistributeMonitorMessage(message, kMonitorMessageRoute);
    }
    // Start takes the mutex itself. OpenRecording has left the state stopped, which Start needs in
    // order to begin.
    lock.Unlock();
    Start(iCommandIndex, true);
    return true;
}

// The caller holds the mutex. It is also sent again while a recording grows, so it describes the
// state known at the moment of the call.
void CPlaybackAgent::BuildInitialization(SMonitorMessage& message)
{
    message.m_eType = MonitorMessagePlaybackInitialization;
    message.m_iDeviceID = m_iDeviceID;
    message.m_monitorsChain = m_chainText;
    message.m_iIndex = m_iPlaybackIndex;
    message.m_directory = m_directory;
    message.m_name = m_name;
    // The size is given in records, not bytes.
    message.m_llSize = m_llRecordCount;
    message.m_mediaFileExtension = m_extension;
    message.SetAttachedData(m_header.empty() ? nullptr : m_header.data(), static_cast<int32_t>(m_header.size()));
    DateTimeToWString(m_startingTime, message.m_startingTime);
    DateTimeToWString(m_endingTime, message.m_endingTime);
    // Whole seconds, cut off: 65400000 microseconds give 65.
    message.m_iNumberOfSeconds =
        m_qwLastRecordTime > m_qwFirstRecordTime ? static_cast<int32_t>(m_qwDuration / 1000000) : 0;
    message.m_iStorageHostType = m_iMachineRole;
    message.m_iStorageSource = 0;
    message.m_audioChannelParameters = m_audioParameters;
    message.m_videoChannelParameters = m_videoParameters;
}

void CPlaybackAgent::SendPlaybackInitialization()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_pRelay == nullptr || m_iState == PLAYBACK_STATE_NEW)
        return;
    SMonitorMessage message;
    BuildInitialization(message);
    m_pRelay->DistributeMonitorMessage(message, kMonitorMessageRoute);
}

// Final: no method leads out of the closed state. Calling it again is harmless, and the destructor
// does so.
void CPlaybackAgent::Close()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    CancelTasks();
    m_iState = PLAYBACK_STATE_CLOSED;
    m_bPositionChanged = true;
    m_bEndPending = false;
    ++m_qwGeneration;
    // Let go before waiting for the file lock, which a running read may hold for a while. That
    // read then finds the generation changed and ends without scheduling anything.
    lock.Unlock();
    CMutualExclusionLock files(m_fileLock, kInfiniteWait);
    CloseFiles();
}

int32_t CPlaybackAgent::GetState()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iState;
}

void CPlaybackAgent::SetCommandIndex(int32_t iCommandIndex)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iCommandIndex = iCommandIndex;
}

int32_t CPlaybackAgent::GetCommandIndex()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iCommandIndex;
}

int32_t CPlaybackAgent::GetFrameRate()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iFrameRate;
}

int32_t CPlaybackAgent::GetDeviceID()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iDeviceID;
}

int32_t CPlaybackAgent::GetRecordedDeviceID()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iRecordedDeviceID;
}

int32_t CPlaybackAgent::GetFrameIndex()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iFrameIndex;
}

int32_t CPlaybackAgent::GetPlaybackIndex()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_iPlaybackIndex;
}

int32_t CPlaybackAgent::GetNumberOfFrames()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return ClampCount(m_llRecordCount);
}

double CPlaybackAgent::GetSpeed()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_dSpeed;
}

std::wstring CPlaybackAgent::GetName()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_name;
}

// All values are copied under one lock, so they belong to the same moment and can be compared with
// each other.
SPlaybackPacing CPlaybackAgent::GetPacing()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    SPlaybackPacing pacing;
    pacing.qwLeadTime = m_qwLeadTime;
    pacing.qwElapsed = m_qwElapsed;
    pacing.qwPlanned = m_qwPlanned;
    pacing.qwLongestFrame = m_qwLongestFrame;
    pacing.qwLastFrameWait = m_qwLastFrameWait;
    return pacing;
}

// Returns in microseconds how long the frame lasts. With record times it is their difference
// divided by the speed: 40000 apart at speed 2 gives 20000. A gap above one second counts as
// exactly one second whatever the speed.
uint64_t CPlaybackAgent::GetFrameWaitTime(int32_t iKind, uint64_t qwFrameTime, uint64_t qwNextTime)
{
    if (m_bHasTimes) {
        if (qwNextTime <= qwFrameTime)
            return 0;
        const uint64_t qwDifference = qwNextTime - qwFrameTime;
        if (qwDifference > kMaxFrameWait)
            return kMaxFrameWait;
        // The limit is applied before the cast, since a double too large for 64 bits has no
        // defined conversion.
        return static_cast<uint64_t>(std::min(static_cast<double>(qwDifference) / m_dSpeed, kMaxStretchedWait));
    }
    const bool bVideo = iKind == MEDIA_INDEX_KIND_VIDEO || iKind == PLAYBACK_KIND_VIDEO;
    const bool bAudio = iKind == MEDIA_INDEX_KIND_AUDIO || iKind == PLAYBACK_KIND_AUDIO;
    // 25 frames per second give 40000. The speed is not applied to these estimated waits.
    if (bVideo && m_iFrameRate > 0)
        return 1000000 / static_cast<uint64_t>(m_iFrameRate);
    // The frame's size in bits over the bitrate: 1000 bytes of audio at 64000 give 125000
    // microseconds.
    const int64_t llBitrate = bVideo ? m_iVideoBitrate : bAudio ? m_iAudioBitrate : 0;
    if ((bVideo || bAudio) && llBitrate > 0)
        return static_cast<uint64_t>(m_dwFrameSize) * 8000000ull / static_cast<uint64_t>(llBitrate);
    return kMaxFrameWait;
}

// The caller holds the mutex, under which the queued flags are cleared together with the removal.
// A read that is already running isn't undone here; it checks the generation and the state once it
// has the mutex again.
void CPlaybackAgent::CancelTasks()
{
    if (m_pReadScheduler != nullptr)
        m_pReadScheduler->RemoveTask1(&m_readTask, nullptr);
    if (m_pSendScheduler != nullptr) {
        m_pSendScheduler->RemoveTask1(&m_sendTask, nullptr);
        m_pSendScheduler->RemoveTask1(&m_locationTask, nullptr);
    }
    m_bReadQueued = false;
    m_bSendQueued = false;
    m_bLocationQueued = false;
}

// Queues at most one read, and only while playing, so callers need not check either. The wait
// watch measures how long the read really waits in the queue.
void CPlaybackAgent::ScheduleRead(int64_t llDelay, const char* szName)
{
    if (m_iState != PLAYBACK_STATE_PLAYING || m_bReadQueued || m_pReadScheduler == nullptr)
        return;
    m_waitWatch.Start();
    m_bReadQueued = true;
    // Counted before the task is handed over, as it may run at once on another thread. Either
    // RunRead or AbortRead gives the reference back.
    AddRef();
    m_pReadScheduler->Schedule(llDelay, szName, &m_readTask, nullptr, nullptr, 0, 0);
}

// Doesn't ask for the playing state, because the end packet is sent, and if need be tried again,
// after the agent has stopped.
void CPlaybackAgent::ScheduleSend(int64_t llDelay, const char* szName)
{
    if (m_bSendQueued || m_pSendScheduler == nullptr)
        return;
    m_bSendQueued = true;
    AddRef();
    m_pSendScheduler->Schedule(llDelay, szName, &m_sendTask, nullptr, nullptr, 0, 0);
}

void CPlaybackAgent::ScheduleLocation()
{
    if (m_bLocationQueued || m_pSendScheduler == nullptr)
        return;
    m_bLocationQueued = true;
    AddRef();
    m_pSendScheduler->Schedule(0, "send location playback packet", &m_locationTask, nullptr, nullptr, 0, 0);
}

// The reference is released last and outside ReadNextFrame, whose lock is gone by then. It may be
// the last one, after which no member may be touched.
void CPlaybackAgent::RunRead(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    ReadNextFrame();
    Release();
}

void CPlaybackAgent::RunSend(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    SendNextPacket();
    Release();
}

void CPlaybackAgent::RunLocation(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    SendLocation();
    Release();
}

// The aborts only drop the task's reference: the flags belong to whoever
// removed the task, under the mutex.
void CPlaybackAgent::AbortRead(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CPlaybackAgent::AbortSend(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CPlaybackAgent::AbortLocation(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

// Runs in three parts: it copies the position under the mutex, reads the files under the file lock
// alone, and stores the result under the mutex if the position still holds. Nothing of the
// position moves before that last part, so a retry starts from the same place.
void CPlaybackAgent::ReadNextFrame()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_bReadQueued = false;
    if (m_iState != PLAYBACK_STATE_PLAYING)
        return;
    m_waitWatch.Stop();
    m_qwElapsed += static_cast<uint64_t>(m_waitWatch.GetElapsedMicroseconds());
    // The position copied below is the newest, so the change is now taken care of. One made during
    // the read sets the flag again.
    m_bPositionChanged = false;
    m_bReading = true;
    m_frameWatch.Start();
    const int64_t llRecord = m_llNextRecord;
    const uint64_t qwFrameOffset = m_qwCurrentFrameOffset;
    const uint64_t qwGeneration = m_qwGeneration;
    const bool bCheckGrowth = m_growthWatch.HasElapsed(kGrowthCheckInterval);
    if (bCheckGrowth)
        m_growthWatch.Start();
    lock.Unlock();

    // The files, without the mutex: record n and the frame before it, both
    // at their absolute places, so a retry reads the same ones again.
    EReadResult result = ReadDone;
    SRecord record;
    uint32_t dwSize = 0;
    // -1 means that growth was not checked this time.
    int64_t llGrownCount = -1;
    uint64_t qwGrownData = 0;
    bool bGrownLast = false;
    uint64_t qwGrownLast = 0;
    {
        CMutualExclusionLock files(m_fileLock, kInfiniteWait);
        if (!m_index.IsOpen() || !m_data.IsOpen()) {
            result = ReadClosed;
        } else if (!ReadRecordAt(llRecord, record)) {
            result = ReadIndexShort;
        } else if (record.qwOffset < qwFrameOffset) {
            result = ReadBackwards;
        } else {
            // A frame at 1000 with the next record at 5000 has 4000 bytes. If the data file ends
            // at 4500, the index is ahead of the data and the read is tried again later. A size of
            // 0 is allowed; nothing is sent for it.
            const uint64_t qwSize = record.qwOffset - qwFrameOffset;
            const int64_t llDataSize = m_data.GetSize();
            if (qwSize > kMaxFrameBytes || llDataSize < 0 || record.qwOffset > static_cast<uint64_t>(llDataSize)) {
                result = ReadFrameShort;
            } else {
                dwSize = static_cast<uint32_t>(qwSize);
                m_readBuffer.resize(dwSize);
                if (dwSize != 0 &&
                    m_data.ReadAt(static_cast<int64_t>(qwFrameOffset), m_readBuffer.data(), static_cast<int>(dwSize)) !=
                        static_cast<int>(dwSize))
                    result = ReadFrameShort;
                else if (dwSize != 0 && !m_key.empty())
                    ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(m_key.data()), m_key.size(),
                                           qwFrameOffset, m_readBuffer.data(), m_readBuffer.data(), dwSize);
            }
        }
        if (bCheckGrowth && result != ReadClosed) {
            llGrownCount = GetMediaIndexRecordCount(m_iIndexType, m_index.GetSize());
            qwGrownData = static_cast<uint64_t>(std::max<int64_t>(m_data.GetSize(), 0));
            SRecord last;
            if (m_bHasTimes && llGrownCount > 0 && ReadRecordAt(llGrownCount - 1, last)) {
                bGrownLast = true;
                qwGrownLast = last.qwTime;
            }
        }
    }

    lock.Relock(kInfiniteWait);
    // Growth is taken over only if the same recording and position are still in use. The number of
    // records and the data size then go into the packet template as well.
    if (llGrownCount >= 0 && llGrownCount != m_llRecordCount && qwGeneration == m_qwGeneration) {
        m_llRecordCount = llGrownCount;
        m_qwDataSize = qwGrownData;
        m_media.qwPlaybackValue3 = static_cast<uint32_t>(qwGrownData);
        m_media.dwPlaybackValue4 = static_cast<uint32_t>(ClampCount(llGrownCount));
        if (bGrownLast) {
            m_qwLastRecordTime = qwGrownLast;
            // With a longer duration known, a new initialization tells the receivers. Without
            // record times no duration can be worked out and none is sent.
            if (m_qwLastRecordTime > m_qwFirstRecordTime) {
                m_qwDuration = m_qwLastRecordTime - m_qwFirstRecordTime;
                if (m_pRelay != nullptr) {
                    SMonitorMessage message;
                    BuildInitialization(message);
                    m_pRelay->DistributeMonitorMessage(message, kMonitorMessageRoute);
                }
            }
        }
    }
    if (qwGeneration != m_qwGeneration || m_iState != PLAYBACK_STATE_PLAYING || result == ReadClosed) {
        // Repositioned, paused or closed meanwhile: the next read takes
        // this record again.
        if (qwGeneration == m_qwGeneration)
            m_bReading = false;
        return;
    }
    // All three cases mean that the recorder may not have finished writing. The agent stays in the
    // playing state and asks again after a second.
    switch (result) {
    case ReadIndexShort:
        m_bReading = false;
        ScheduleRead(kRetryReadDelay, "re-read next frame (1)");
        return;
    case ReadBackwards:
        m_bReading = false;
        ScheduleRead(kRetryReadDelay, "re-read next frame (2)");
        return;
    case ReadFrameShort:
        m_bReading = false;
        ScheduleRead(kRetryReadDelay, "re-read next frame (3)");
        return;
    default:
        break;
    }
    // The record read last time describes the frame now loaded; the one just read gives that
    // frame's end and the next frame's time. m_iCurrentKind is moved on by AdvanceFrame instead.
    m_qwCurrentFrameTime = m_qwNextRecordTime;
    m_qwNextRecordTime = record.qwTime;
    m_qwNextRecordOffset = record.qwOffset;
    m_iNextKind = record.iKind;
    m_llNextRecord = llRecord + 1;
    m_dwFrameSize = dwSize;
    {
        // m_readBuffer belongs to the file lock, so the swap needs it besides the mutex. Swapping
        // hands over the frame without copying and keeps the old memory for the next read.
        CMutualExclusionLock files(m_fileLock, kInfiniteWait);
        m_frame.swap(m_readBuffer);
    }
    m_iRemaining = static_cast<int32_t>(dwSize);
    m_sendOffset = 0;
    m_media.media.iMediaType = PacketKindOf(m_iCurrentKind);
    m_media.dwPlaybackValue2 = static_cast<uint32_t>(m_iCommandIndex);
    m_media.dwPlaybackValue1 = static_cast<uint32_t>(m_iFrameIndex);
    m_media.media.qwTimestamp = m_qwCurrentFrameTime;
    m_location.dwStatusValue2 = static_cast<uint32_t>(m_iCommandIndex);
    // A location goes out ahead of the frame. The frame's first packet is then scheduled once the
    // location packet has completed.
    if (m_bSendLocations && SendLocationIfDue())
        return;
    m_bReading = false;
    ScheduleSend(kPacketDelay, "send playback packet");
}

// Called with the mutex held. Returns true when it has queued a location packet, and then the
// caller must not schedule the frame itself.
bool CPlaybackAgent::SendLocationIfDue()
{
    // Cleared before the location is queued, otherwise OnTransported would not go on with the
    // frame afterwards.
    m_bReading = false;
    const uint64_t qwPlayed =
        m_qwCurrentFrameTime > m_qwFirstRecordTime ? m_qwCurrentFrameTime - m_qwFirstRecordTime : 0;
    SDeviceLocation location;
    bool bDue = false;
    {
        CMutualExclusionLock files(m_fileLock, kInfiniteWait);
        // File times count in units of 100 nanoseconds, so the microseconds played are multiplied
        // by 10: two seconds add 20000000 to the recording's starting time.
        bDue = m_pLocations != nullptr &&
               m_pLocations->FindNextLocation(m_qwStartingFileTime + 10 * qwPlayed, location);
    }
    if (!bDue)
        return false;
    SLocationRecord& target = m_location.location;
    target = SLocationRecord();
    target.dwDeviceID = static_cast<uint32_t>(m_iDeviceID);
    target.dwFlags = location.Flags;
    target.dLatitude = location.Latitude;
    target.dLongitude = location.Longitude;
    target.dHeight = location.Height;
    target.qwLocationTime = static_cast<uint64_t>(location.TimeStamp);
    ScheduleLocation();
    return true;
}

// Does one step for each call: the end packet if one is pending, the move to the next frame if
// this one is used up, or else the next piece of the frame. Only one packet is in flight at a
// time; its completion schedules the next call.
void CPlaybackAgent::SendNextPacket()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_bSendQueued = false;
    if (m_pRelay == nullptr || m_iState == PLAYBACK_STATE_CLOSED || m_bSending)
        return;
    if (m_bEndPending) {
        SendOnePacket(true);
        return;
    }
    if (m_iRemaining == 0) {
        AdvanceFrame();
        return;
    }
    // Nothing has been taken off the frame yet, so the same piece is tried again later.
    if (!m_pRelay->IsMonitorAvailableForPlayback(m_chain.data(), static_cast<int>(m_chain.size()))) {
        ScheduleSend(kRetrySendDelay, "try to send playback packet");
        return;
    }
    SendOnePacket(false);
}

// Called and returns with the mutex held; releases it around the relay
// core's send so that a send completion can run meanwhile.
void CPlaybackAgent::SendOnePacket(bool bEnd)
{
    SPlaybackPacket record = m_media;
    std::vector<uint8_t> payload;
    int32_t n = 0;
    if (bEnd) {
        record.media.iMediaType = PLAYBACK_KIND_END;
        record.media.dwFlags = 3;
    } else {
        n = std::min(m_iRemaining, m_iMaxPacketDataSize);
        // Flag 1 marks the first piece of a frame and flag 2 the last. A frame of 2500 bytes with
        // a maximum of 1000 goes out as 1000 with 1, 1000 with 0 and 500 with 2; a frame that fits
        // into one packet has 3.
        record.media.dwFlags = (m_iRemaining == static_cast<int32_t>(m_dwFrameSize) ? 1u : 0u) |
                               (n == m_iRemaining ? 2u : 0u);
        // The frame buffer may be refilled while the mutex is released.
        payload.assign(m_frame.begin() + static_cast<std::ptrdiff_t>(m_sendOffset),
                       m_frame.begin() + static_cast<std::ptrdiff_t>(m_sendOffset) + n);
    }
    record.media.pPayload = payload.empty() ? nullptr : payload.data();
    record.media.iPayloadLength = n;
    record.media.dwPacketIndex = static_cast<uint32_t>(m_iPacketNumber);

    SBinaryPacketFields* pPacket = m_pRelay->AllocateBinaryPacket(61);
    if (pPacket == nullptr) {
        // No counter has moved, and m_bEndPending is still set for an end packet, so the next
        // SendNextPacket repeats exactly this one.
        ScheduleSend(kRetrySendDelay, "try to send playback packet");
        return;
    }
    pPacket->m_pCompletionHandler = this;
    ++m_iPacketNumber;
    if (bEnd) {
        m_bEndPending = false;
    } else {
        // Moved on before the mutex is released, since a completion arriving during the send may
        // already lead to the next piece.
        m_iRemaining -= n;
        m_sendOffset += static_cast<size_t>(n);
    }
    m_bSending = true;
    // For the packet in flight. OnTransported releases it, or the end of this method does when the
    // relay has left bRelease true.
    AddRef();
    IRelayTransferServices* pRelay = m_pRelay;
    // The mutex must be held just once here, so that this single call really frees it.
    m_mutex.Unlock();
    bool bRelease = true;
    pRelay->SendPlaybackPacket(record, pPacket, bRelease);
    m_mutex.Lock(kInfiniteWait);
    if (bRelease)
        TakeBackUnsentPacket(pPacket);
    // A new position set during the send needs a read. If one is already queued, ScheduleRead does
    // nothing.
    if (m_bPositionChanged && !bEnd)
        ScheduleRead(0, "send frame position changed");
    if (bRelease)
        Release();  // the caller's task still holds one
}

// A packet taken by no connection: counted as sent.
void CPlaybackAgent::TakeBackUnsentPacket(SBinaryPacketFields* pPacket)
{
    m_bSending = false;
    // Cleared first, so that giving the packet back can't bring a completion to this agent. No
    // OnTransported follows, so the next send is scheduled here.
    pPacket->m_pCompletionHandler = nullptr;
    pPacket->GiveBack();
    if (m_iState == PLAYBACK_STATE_PLAYING && !m_bPositionChanged)
        ScheduleSend(kPacketDelay, "send playback packet");
}

// Called with the mutex held when the current frame has been sent completely. It works out the
// frame's length, moves to the next frame and sets the delay before reading it.
void CPlaybackAgent::AdvanceFrame()
{
    const uint64_t W = GetFrameWaitTime(m_iCurrentKind, m_qwCurrentFrameTime, m_qwNextRecordTime);
    m_qwLastFrameWait = W;
    ++m_iFrameIndex;
    m_iCurrentKind = m_iNextKind;
    if (m_iCurrentKind == MEDIA_INDEX_KIND_END) {
        // Stopped first, so that nothing follows the end packet.
        m_iState = PLAYBACK_STATE_STOPPED;
        // Stays set until a packet has been allocated, so a failed attempt is repeated.
        m_bEndPending = true;
        m_media.dwPlaybackValue1 = static_cast<uint32_t>(m_iFrameIndex);
        m_media.media.qwTimestamp = m_qwNextRecordTime;
        SendOnePacket(true);
        return;
    }
    // The next frame begins where this one ended. It is moved only now, after the frame has been
    // sent.
    m_qwCurrentFrameOffset = m_qwNextRecordOffset;
    m_frameWatch.Stop();
    const uint64_t A = static_cast<uint64_t>(m_frameWatch.GetElapsedMicroseconds());
    m_qwElapsed += A;
    m_qwLongestFrame = std::max(m_qwLongestFrame, A);
    m_qwPlanned += W;
    // Planned time P is compared with elapsed time E, the longest frame handling M and the lead L.
    // With L 100000, M 20000 and E 500000, P 700000 gives a delay of 80000. P 600000 is inside the
    // lead and gives an eighth of 80000, 10000. P 510000 is behind and gives the minimum of 100.
    const uint64_t L = m_qwLeadTime;
    const uint64_t M = m_qwLongestFrame;
    const uint64_t E = m_qwElapsed;
    const uint64_t P = m_qwPlanned;
    uint64_t qwDelay = kMinimumReadDelay;
    if (L + M + E < P)
        qwDelay = P - L - M - E;
    else if (M + E < P)
        qwDelay = (P - M - E) / 8;
    qwDelay = std::max(qwDelay, kMinimumReadDelay);
    ScheduleRead(static_cast<int64_t>(qwDelay), "advance frame");
}

// Sends the location prepared by SendLocationIfDue, with the same rules for references and
// bRelease as SendOnePacket.
void CPlaybackAgent::SendLocation()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_bLocationQueued = false;
    if (m_pRelay == nullptr || m_iState == PLAYBACK_STATE_CLOSED)
        return;
    // One packet at a time holds for locations too, so the task queues itself again until the one
    // in flight is done.
    if (m_bSending) {
        ScheduleLocation();
        return;
    }
    SBinaryPacketFields* pPacket = m_pRelay->AllocateBinaryPacket(32);
    if (pPacket == nullptr) {
        // The location is given up here and the frame that waited behind it goes on, so playback
        // doesn't stall.
        ScheduleSend(kRetrySendDelay, "try to send playback packet");
        return;
    }
    const SPlaybackStatus record = m_location;
    pPacket->m_pCompletionHandler = this;
    m_bSending = true;
    AddRef();
    IRelayTransferServices* pRelay = m_pRelay;
    lock.Unlock();
    bool bRelease = true;
    pRelay->SendPlaybackStatus(record, pPacket, bRelease);
    lock.Relock(kInfiniteWait);
    if (bRelease)
        TakeBackUnsentPacket(pPacket);
    if (m_bPositionChanged)
        ScheduleRead(0, "send frame position changed");
    lock.Unlock();
    if (bRelease)
        Release();
}

// Called for each packet the relay accepted. The result is not looked at, so a packet that failed
// is not sent again and playback goes on.
bool CPlaybackAgent::OnTransported(const void*, int, int)
{
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_bSending = false;
        // While a read or a change of position is under way, that method schedules what comes
        // next. Otherwise a changed position needs a read first, and only an unchanged one goes on
        // with the current frame.
        if (!m_bReading) {
            if (m_bPositionChanged)
                ScheduleRead(0, "read frame modified position");
            else if (m_iState == PLAYBACK_STATE_PLAYING)
                ScheduleSend(kPacketDelay, "send playback packet");
        }
    }
    Release();  // the reference of the packet in flight
    return true;
}
