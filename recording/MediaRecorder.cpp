/*
 * Writes the packets of one device's video and audio channel into recording sets: a data file, an
 * index and an XML description with a common base name. HandleMediaPacket drives it: it takes over
 * a pending status, decides whether the open set must end, opens the next one when needed and
 * passes the payload on, video through the frame buffer and audio straight to the writer. The file
 * mutex covers the writer and the open set, while names and pending status have small mutexes of
 * their own, so name queries and status updates need not wait for file work. A failed opening
 * blocks further attempts until the configuration changes or a close is requested.
 */
#include "recording/MediaRecorder.h"

#include <climits>
#include <cstdio>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/io/FileWrappers.h"
#include "core/io/FrameAssemblyBuffer.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingFileSet.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/RawFileFormatWriter.h"
#include "recording/writers/WAVFileFormatWriter.h"
#include "records/xml/SharedEnumerations.h"
#include "streams/MediaStreamKey.h"

namespace {

wchar_t FoldPathChar(wchar_t c)
{
    if (c == L'\\')
        return L'/';
    // Only a to z are folded, so the result does not depend on the locale.
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// ASCII letters without regard to case, '\' equal to '/'.
bool SamePathNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldPathChar(a[i]) != FoldPathChar(b[i]))
            return false;
    return true;
}

// One '/' between components, none at the end.
std::wstring NormalizedFolder(const std::wstring& path)
{
    std::wstring out;
    for (const wchar_t c : path) {
        const bool bSeparator = IsPathSeparatorChar(c);
        if (bSeparator && !out.empty() && out.back() == L'/')
            continue;
        out.push_back(bSeparator ? L'/' : c);
    }
    // The size test keeps a lone "/" from becoming an empty path.
    while (out.size() > 1 && out.back() == L'/')
        out.pop_back();
    return out;
}

}  // namespace

// Returns null for a format without a writer, including RecordingFormatAny, which ChooseFormat
// replaces beforehand. The caller takes the reference, as UseWriterFor does.
CFileFormatStreamWriter* CreateFileFormatWriter(int32_t iFormat)
{
    switch (iFormat) {
    case RecordingFormatRaw:
        return new AutoDeleteThreadObjectImpl<CRawFileFormatWriter>();
    case RecordingFormatFLV:
        return new AutoDeleteThreadObjectImpl<CFLVFileFormatWriter>();
    case RecordingFormatAVI:
        return new AutoDeleteThreadObjectImpl<CAVIFileFormatWriter>();
    case RecordingFormatMP4:
        return new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>();
    case RecordingFormatWAV:
        return new AutoDeleteThreadObjectImpl<CWAVFileFormatWriter>();
    default:
        return nullptr;
    }
}

CMediaRecorder::CMediaRecorder(IRelayRecordingServices* pRelay, CMediaRecorderConfiguration* pConfiguration,
                               int32_t iDeviceID)
    : m_pRelay(pRelay), m_pConfiguration(pConfiguration), m_pLocalTime(&GetLocalDateTime), m_iDeviceID(iDeviceID)
{
}

CMediaRecorder::~CMediaRecorder()
{
    // The order matters: Close still uses both objects, and the frame buffer, which was given the
    // writer, goes before the writer's reference is released.
    Close();
    delete m_pFrameBuffer;
    if (m_pWriter != nullptr)
        m_pWriter->Release();
}

bool CMediaRecorder::AddReasons(uint32_t dwFlags)
{
    const uint32_t dwOld = m_dwReasons.fetch_or(dwFlags);
    // True when at least one bit is new: with 1 set, adding 3 gives true and adding 1 gives false.
    // The old value comes from the atomic step itself, so two threads adding the same bit cannot
    // both see it as new.
    return (dwOld | dwFlags) != dwOld;
}

bool CMediaRecorder::RemoveReasons(uint32_t dwFlags)
{
    // True when at least one of the given bits was set, even if other reasons remain.
    return (m_dwReasons.fetch_and(~dwFlags) & dwFlags) != 0;
}

void CMediaRecorder::SetProtocolManagement(IRelayRecordingServices* pRelay)
{
    // OpenSet and WriteDescription use the relay under this mutex, so it cannot change in the
    // middle of an opening.
    CMutualExclusionLock lock(m_fileMutex, kInfiniteWait);
    m_pRelay.Assign(pRelay);
}

void CMediaRecorder::SetLocalTimeSource(LocalTimeSource pSource)
{
    // Null selects the default source, so the pointer can be called without a test.
    m_pLocalTime.store(pSource != nullptr ? pSource : &GetLocalDateTime);
}

bool CMediaRecorder::IsRecordingChannel(const SMediaStreamKey& key) const
{
    if (key.iDeviceID != m_iDeviceID.load())
        return false;
    const int32_t iChannel = key.iChannelType == 1 ? m_iVideoChannel.load()
                             : key.iChannelType == 2 ? m_iAudioChannel.load()
                                                     : -1;
    // The first test keeps an unassigned channel (-1) from matching a key whose index is also -1.
    return iChannel >= 0 && key.iChannelIndex == iChannel;
}

bool CMediaRecorder::IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) const
{
    std::lock_guard<std::mutex> guard(m_namesMutex);
    // SetNames leaves this name empty while no set is open.
    if (m_dataFileName.empty())
        return false;
    // Only the data and index files count here, not the description. File names must match
    // exactly, while the folder is compared without regard to case.
    return (fileName == m_dataFileName || fileName == m_indexFileName) &&
           SamePathNoCase(relativeFolder, m_relativeFolder);
}

bool CMediaRecorder::IsFileOfOpenSet(const std::wstring& path) const
{
    std::wstring folder = path;
    std::wstring name;
    SplitFileName(folder, name);
    // Cutting at the first dot covers all files of a set, also those with a double extension:
    // "12_30_45_7.mif.partial" gives "12_30_45_7".
    const std::wstring base = name.substr(0, name.find(L'.'));
    std::lock_guard<std::mutex> guard(m_namesMutex);
    return !m_baseName.empty() && base == m_baseName && NormalizedFolder(folder) == NormalizedFolder(m_folder);
}

std::wstring CMediaRecorder::GetOpenPath() const
{
    std::lock_guard<std::mutex> guard(m_namesMutex);
    return m_basePath;
}

void CMediaRecorder::SetNames(const std::wstring& folder, const std::wstring& relative, const std::wstring& base,
                              const std::wstring& extension)
{
    // All names change under one lock, so a reader does not see the folder of one set with the
    // file name of another. An empty base stands for no open set.
    std::lock_guard<std::mutex> guard(m_namesMutex);
    m_folder = folder;
    m_relativeFolder = relative;
    m_baseName = base;
    m_extension = extension;
    if (base.empty()) {
        m_basePath.clear();
        m_dataFileName.clear();
        m_indexFileName.clear();
    } else {
        m_basePath = folder;
        AddTrailingBackslash(m_basePath);
        m_basePath += base;
        m_dataFileName = base + extension;
        m_indexFileName = base + kIndexExtension;
    }
}

bool CMediaRecorder::IsSetOpen() const
{
    // Takes no lock; the callers hold the file mutex.
    return m_pWriter != nullptr && m_pWriter->IsOpen();
}

bool CMediaRecorder::Flush()
{
    CMutualExclusionLock lock(m_fileMutex, kInfiniteWait);
    // With no open set there is nothing to flush, which counts as success.
    return !IsSetOpen() || m_pWriter->Flush();
}

// The caller must hold the file mutex. The names are cleared after the writer has closed, so
// IsWritingFile still reports the files while they are being finished. The writer object stays for
// the next set of the same format.
void CMediaRecorder::CloseFilesLocked()
{
    if (m_pWriter != nullptr)
        m_pWriter->Close();
    m_bCloseRequested.store(false);
    SetNames(std::wstring(), std::wstring(), std::wstring(), std::wstring());
}

// Ends the set but keeps the state of a partly assembled frame, which Close resets as well.
void CMediaRecorder::CloseFiles()
{
    CMutualExclusionLock lock(m_fileMutex, kInfiniteWait);
    CloseFilesLocked();
}

void CMediaRecorder::Close()
{
    CMutualExclusionLock lock(m_fileMutex, kInfiniteWait);
    CloseFilesLocked();
    if (m_pFrameBuffer != nullptr)
        m_pFrameBuffer->EndOfStream();
    m_llAssembling = 0;
    m_dwFrameFlags = 0;
    m_iLastPacketSerial = 2147483647;
}

void CMediaRecorder::HandleConfigurationChange()
{
    CMutualExclusionLock lock(m_fileMutex, kInfiniteWait);
    CloseFilesLocked();
    // Lifts the block left by a failed opening, so the next matching packet tries again with the
    // new settings.
    m_bCreateFailed.store(false);
}

void CMediaRecorder::SetOffline()
{
    m_bOnline.store(false);
    Close();
}

// Only stores a copy, so the calling thread does not wait for file work; ApplyPendingStatus takes
// it over at the next packet. Of several updates in between, the last one counts.
void CMediaRecorder::HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status)
{
    if (status.DeviceID != m_iDeviceID.load())
        return;
    std::lock_guard<std::mutex> guard(m_statusMutex);
    m_pendingStatus = status;
    m_bStatusPending.store(true);
}

// The selector that the video lookups in the device status take: 1 for a local device whose
// channel does not use a single encoder, otherwise 0. Reads m_deviceStatus, so the file mutex must
// be held.
int32_t CMediaRecorder::VideoParameterDestination() const
{
    const int32_t iVideo = m_iVideoChannel.load();
    return m_bLocalDevice.load() && !m_deviceStatus.VideoChannelUsesSingleEncoder(iVideo) ? 1 : 0;
}

void CMediaRecorder::ApplyPendingStatus()
{
    // A cheap test for the usual case, as this runs for every packet. The flag is cleared under
    // the mutex together with the copy, so an update arriving later sets it again and is not lost.
    if (!m_bStatusPending.load())
        return;
    {
        std::lock_guard<std::mutex> guard(m_statusMutex);
        m_bStatusPending.store(false);
        // Without a writer no set has been opened yet, and OpenSet fetches the status itself.
        if (m_pWriter == nullptr)
            return;
        m_deviceStatus = m_pendingStatus;
    }
    // The open set keeps the parameters it was written with; the next set
    // takes the new ones from the status at its open.
    const int32_t iVideo = m_iVideoChannel.load();
    const int32_t iAudio = m_iAudioChannel.load();
    if (iVideo >= 0) {
        int32_t iWidth = 0;
        int32_t iHeight = 0;
        if (m_deviceStatus.GetVideoChannelImageSize(iVideo, VideoParameterDestination(), iWidth, iHeight) &&
            (iWidth != m_videoParameters.Width || iHeight != m_videoParameters.Height)) {
            // A change from 640x480 to 1280x720 ends the set at its next split point. The stored
            // parameters follow at once, so a repeated status with the same size does not ask for
            // another close.
            m_bCloseRequested.store(true);
            m_deviceStatus.GetVideoChannelParameters(iVideo, VideoParameterDestination(), m_videoParameters);
        }
    }
    if (iAudio >= 0) {
        const int32_t iRate = m_deviceStatus.GetAudioChannelSampleRate(iAudio);
        const int32_t iChannels = m_deviceStatus.GetAudioChannelNumberOfChannels(iAudio);
        if (iRate != m_audioParameters.SampleRate || iChannels != m_audioParameters.NumberOfChannels) {
            m_bCloseRequested.store(true);
            m_deviceStatus.GetAudioChannelParameters(iAudio, m_audioParameters);
        }
    }
}

void CMediaRecorder::ChooseFormat(const SMediaRecorderSettings& settings, int32_t& iFormat,
                                  std::wstring& extension) const
{
    const int32_t iVideo = m_iVideoChannel.load();
    const int32_t iAudio = m_iAudioChannel.load();
    const int32_t iAudioCodec = iAudio >= 0 ? m_deviceStatus.GetAudioChannelCodec(iAudio) : -1;
    const int32_t iVideoCodec =
        iVideo >= 0 ? m_deviceStatus.GetVideoChannelCodec(iVideo, VideoParameterDestination()) : -1;
    // Each combination of channels has its own setting, and formats that do not suit it are
    // replaced. With neither channel this branch runs too, and OpenSet gives up afterwards.
    if (iVideo < 0) {
        iFormat = settings.AudioFileFormat;
        if (iFormat == RecordingFormatAny || iFormat == RecordingFormatWAV)
            iFormat = RecordingFormatRaw;
        // Comes after the replacement above, so a WAV setting stays WAV for PCM and becomes raw
        // for other codecs.
        if (iFormat == RecordingFormatRaw && iAudioCodec == CodecPCM)
            iFormat = RecordingFormatWAV;
    } else if (iAudio < 0) {
        iFormat = settings.VideoFileFormat;
        if (iFormat == RecordingFormatAny || iFormat == RecordingFormatWAV)
            iFormat = RecordingFormatRaw;
    } else {
        // Raw and WAV are not used for two streams: raw becomes FLV, and WAV becomes AVI.
        iFormat = settings.AudioVideoFileFormat;
        if (iFormat == RecordingFormatAny || iFormat == RecordingFormatRaw)
            iFormat = RecordingFormatFLV;
        else if (iFormat == RecordingFormatWAV)
            iFormat = RecordingFormatAVI;
    }
    extension = GetRecordingDataExtension(iFormat, iVideoCodec, iAudioCodec);
}

bool CMediaRecorder::UseWriterFor(int32_t iFormat)
{
    // A changed format setting gets a writer of its own: the old one would
    // write, say, FLV bytes into a ".mp4" file.
    if (m_pWriter != nullptr && m_iWriterFormat == iFormat)
        return true;
    CFileFormatStreamWriter* pWriter = CreateFileFormatWriter(iFormat);
    // The new writer is made before the old one is touched, so on failure the old one stays
    // usable.
    if (pWriter == nullptr)
        return false;
    pWriter->AddRef();
    if (m_pFrameBuffer == nullptr)
        m_pFrameBuffer = new CFrameAssemblyBuffer();
    // The frame buffer is switched over before the old writer is released, so it does not keep a
    // pointer to a released object.
    m_pFrameBuffer->SetWriter(pWriter);
    if (m_pWriter != nullptr)
        m_pWriter->Release();
    m_pWriter = pWriter;
    m_iWriterFormat = iFormat;
    return true;
}

// Besides saving the XML file it loads the stream parameters from the device status into the
// members and hands them to the writer. OpenSet must therefore call it before Prepare and
// WriteFileHeader. ApplyPendingStatus later compares new statuses with the same members.
bool CMediaRecorder::WriteDescription(const std::wstring& path, const std::wstring& extension,
                                      const SRecordingEncryption& encryption)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    const int32_t iDevice = m_iDeviceID.load();
    const int32_t iVideo = m_iVideoChannel.load();
    const int32_t iAudio = m_iAudioChannel.load();
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:MediaFileDescription", wszURI);
    if (!root.IsValid())
        return false;
    root.AppendChild(L"cvn:MediaFileExtension", wszURI).SetText(extension);
    root.AppendChild(L"cvn:DeviceID", wszURI).SetTextInt(iDevice);
    SDateTime now;
    m_pLocalTime.load()(now);
    std::wstring start;
    root.AppendChild(L"cvn:StartingTime", wszURI).SetText(DateTimeToWString(now, start));
    root.SetAttributeBool(L"cvn:LocalDevice", wszURI, m_pRelay->IsLocalDevice(iDevice));
    // Encryption without a key is not announced. The element holds just the enable mark, not the
    // key.
    if (encryption.Enable && !encryption.Key.empty())
        root.AppendChild(L"cvn:Encryption", wszURI).SetAttributeBool(L"cvn:Enable", wszURI, true);
    if (iAudio >= 0) {
        if (!m_deviceStatus.GetAudioChannelParameters(iAudio, m_audioParameters))
            return false;
        m_audioParameters.WriteXML(root);
    }
    if (iVideo >= 0) {
        if (!m_deviceStatus.GetVideoChannelParameters(iVideo, VideoParameterDestination(), m_videoParameters))
            return false;
        // In this mode the rotation comes from the device rules and replaces the one in the
        // status.
        if (m_deviceConfiguration.VideoRotation == VideoRotationViewerOnly)
            m_videoParameters.Rotation = m_deviceRules.GetVideoChannelRotation(iVideo);
        m_videoParameters.WriteXML(root);
    }
    const wchar_t* wszType =
        FindEnumName(g_aMediaFileTypeNames, g_nMediaFileTypeNames, GetRecordingMediaFileType(iAudio >= 0, iVideo >= 0));
    root.AppendChild(L"cvn:MediaFileType", wszURI).SetText(wszType != nullptr ? wszType : L"");
    m_pWriter->SetParameters(m_videoParameters, m_audioParameters);
    return document.SaveToFile(path + kDescriptionExtension);
}

// Opens the next set in steps that build on each other: device data, folder, format, free base
// name, files, description, header. The caller holds the file mutex and has no set open. A failure
// after the files were created closes the writer again, and the names are published only at the
// end, so queries do not report a half-opened set.
bool CMediaRecorder::OpenSet()
{
    // Every failure below leaves create failed set; the collection turns
    // the -1 into storage handling.
    m_bCreateFailed.store(true);
    SDateTime now;
    m_pLocalTime.load()(now);
    if (!now.IsValid())
        return false;
    const int32_t iDevice = m_iDeviceID.load();
    if (m_pRelay.Get() == nullptr || m_pConfiguration == nullptr ||
        !m_pRelay->GetDeviceConfiguration(iDevice, m_deviceConfiguration) ||
        !m_pRelay->GetDeviceStatus(iDevice, m_deviceStatus))
        return false;
    m_pRelay->GetDeviceRules(iDevice, m_deviceRules);

    std::wstring relative;
    std::wstring folder;
    if (!m_pConfiguration->GetDatedFolderCreate(StorageFolderRecording, now, static_cast<uint32_t>(iDevice), relative,
                                                folder))
        return false;
    // One copy serves the whole opening, so format, naming, encryption and split limits come from
    // the same settings.
    const SMediaRecorderSettings settings = m_pConfiguration->GetSettings();
    int32_t iFormat = 0;
    std::wstring extension;
    ChooseFormat(settings, iFormat, extension);
    const int32_t iVideo = m_iVideoChannel.load();
    const int32_t iAudio = m_iAudioChannel.load();
    if (iVideo < 0 && iAudio < 0)
        return false;
    const int32_t iChannelNumber = GetRecordingChannelNumber(iVideo, iAudio);

    std::wstring name;
    if (settings.UseNamesInFiles) {
        std::wstring channelName;
        // The video channel's name is preferred; the audio name serves when there is no video
        // channel or its name cannot be had.
        if (!(iVideo >= 0 && m_deviceStatus.GetVideoChannelName(iVideo, channelName)) && iAudio >= 0)
            m_deviceStatus.GetAudioChannelName(iAudio, channelName);
        name = MakeRecordingBaseNameWithNames(now.hour, now.minute, now.second, static_cast<uint32_t>(iDevice),
                                              iChannelNumber, m_deviceStatus.Name, channelName);
    } else {
        name = MakeRecordingBaseName(now.hour, now.minute, now.second, static_cast<uint32_t>(iDevice),
                                     iChannelNumber);
    }
    std::wstring folderPath = folder;
    AddTrailingBackslash(folderPath);
    std::wstring base;
    // From here on the base name found is used, as the wanted name may be taken.
    if (!FindFreeSetBaseName(folder, name, extension, base))
        return false;
    const std::wstring path = folderPath + base;

    if (!UseWriterFor(iFormat) || !m_pWriter->Create(path, extension, kIndexExtension))
        return false;
    m_pWriter->SetFormat(iFormat);
    m_pWriter->SetRelayServices(m_pRelay.Get());
    m_pWriter->SetStreamIds(static_cast<uint32_t>(iDevice), iAudio, iVideo);
    m_pWriter->SetSign(settings.SignFiles);
    m_pWriter->SetEncryption(settings.Encryption.Enable, settings.Encryption.Key);
    // The count starts again with each set, and a value of 0 also keeps the size limit from ending
    // a set that is still empty.
    m_qwBytesWritten = 0;
    m_iChannelCount = (iVideo >= 0 ? 1 : 0) + (iAudio >= 0 ? 1 : 0);
    m_llSizeSplit = settings.FileSizeSplitThreshold;
    m_iTimeSplit = settings.FileTimeSplitThreshold;
    if (!WriteDescription(path, extension, settings.Encryption)) {
        m_pWriter->Close();
        return false;
    }
    // Parameters, signing and encryption are all set by now, before the header is written.
    m_pWriter->Prepare();
    if (!m_pWriter->WriteFileHeader()) {
        m_pWriter->Close();
        return false;
    }
    SetNames(folder, relative, base, extension);
    m_iFormat.store(iFormat);
    m_bCreateFailed.store(false);
    return true;
}

// Until a video packet with the split-point flag has been seen, every packet will do; otherwise
// audio alone, or video without such marks, could not be split by size or time. Once one was seen,
// only marked video packets count, and audio waits for them.
bool CMediaRecorder::IsSplitPoint(const SMediaPacket& packet) const
{
    if ((m_dwSeenFlags & MEDIA_FLAG_SPLIT_POINT) == 0)
        return true;
    return packet.iMediaType == 1 && (packet.dwFlags & MEDIA_FLAG_SPLIT_POINT) != 0;
}

// Returns -1 when a set cannot be opened or written, otherwise the growth of the data file in
// bytes, which is 0 for packets that are skipped or only buffered.
int CMediaRecorder::HandleMediaPacket(const SMediaPacket& packet)
{
    CMutualExclusionLock lock(m_fileMutex, kInfiniteWait);
    ApplyPendingStatus();
    // After a failed opening the packets are dropped quietly, so the failure is reported once and
    // not per packet. A requested close lets them through to another attempt.
    if (m_bCreateFailed.load() && !m_bCloseRequested.load())
        return 0;
    if (static_cast<int32_t>(packet.dwDeviceID) != m_iDeviceID.load())
        return 0;
    const bool bVideo = packet.iMediaType == 1;
    const int32_t iChannel = bVideo ? m_iVideoChannel.load() : packet.iMediaType == 2 ? m_iAudioChannel.load() : -1;
    if (iChannel < 0 || static_cast<int32_t>(packet.dwChannelIndex) != iChannel)
        return 0;
    if (bVideo)
        m_dwSeenFlags |= packet.dwFlags;
    // Fragments held in the frame buffer are not in the file yet, so they are added to the size
    // still to come. For fragments of 1000, 1000 and 500 bytes the third gives 2000 + 500 = 2500.
    // A first fragment starts again from 0.
    const int64_t llAssembling = bVideo && (packet.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) == 0 ? m_llAssembling : 0;
    const int64_t llIncoming = llAssembling + packet.iPayloadLength;

    bool bSplit = m_bCloseRequested.load();
    // With a limit of 1000000 and 999000 bytes written, 2500 incoming bytes make 1001500, so a
    // split is wanted.
    if (!bSplit && m_llSizeSplit > 0 && m_qwBytesWritten > 0)
        bSplit = static_cast<int64_t>(m_qwBytesWritten) + llIncoming > m_llSizeSplit;
    // The last test keeps the unsigned subtraction below from wrapping for a packet older than the
    // start. Whole seconds are compared: with a limit of 60, a packet at 60.9 seconds still gives
    // 60 and stays, and one at 61 seconds asks for a split.
    if (!bSplit && m_iTimeSplit >= 1 && m_pWriter != nullptr && m_pWriter->GetStartTime() != 0 &&
        packet.qwTimestamp > m_pWriter->GetStartTime())
        bSplit = (packet.qwTimestamp - m_pWriter->GetStartTime()) / 1000000 > static_cast<uint64_t>(m_iTimeSplit);
    // Containers with 32-bit sizes: split early at a split point while there
    // is room for the wait, and at once when the packet would not fit.
    bool bHard = false;
    if (IsSetOpen()) {
        const uint64_t qwRoom = m_pWriter->GetRoomLeft();
        // The writer reports this value when its format sets no limit.
        if (qwRoom != UINT64_MAX) {
            const uint64_t qwIncoming = static_cast<uint64_t>(llIncoming);
            bHard = qwIncoming >= qwRoom;
            bSplit = bSplit || qwRoom < CFileFormatStreamWriter::kSoftSplitMargin + qwIncoming;
        }
    }
    // A split that is only wanted waits: the conditions are worked out again for each packet until
    // a split point arrives. A hard one closes at once, even within a frame.
    if (bHard || (bSplit && IsSplitPoint(packet)))
        CloseFilesLocked();
    // The packet that ended the old set goes on into the new one, so a split-point frame becomes
    // its beginning.
    if (!IsSetOpen() && !OpenSet())
        return -1;

    bool bTaken = false;
    if (bVideo) {
        if (packet.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT)
            m_dwFrameFlags = 0;
        // The frame reaches the writer with its last fragment: it gets the
        // marks of all of them.
        m_dwFrameFlags |= packet.dwFlags & (MEDIA_FLAG_KEY_FRAME | MEDIA_FLAG_CODEC_CONFIG);
        // Must come before AddFragment, which can pass the finished frame to the writer within the
        // call.
        m_pWriter->SetCurrentBlock(1, packet.qwTimestamp, packet.dwFlags | m_dwFrameFlags);
        bTaken = m_pFrameBuffer->AddFragment(packet);
        if (bTaken)
            m_llAssembling = (packet.dwFlags & MEDIA_FLAG_LAST_FRAGMENT) ? 0 : llIncoming;
    } else {
        m_pWriter->SetCurrentBlock(2, packet.qwTimestamp, packet.dwFlags);
        bTaken = packet.iPayloadLength > 0 && m_pWriter->Write(packet.pPayload, packet.iPayloadLength) > 0;
    }
    // The frame buffer's result tells whether a fragment was taken, so write errors are asked for
    // separately. The set is closed but opening is not blocked, so the next packet tries a new
    // set.
    if (m_pWriter->GetWriteErrors() > 0) {
        CloseFilesLocked();
        return -1;
    }
    if (!bTaken)
        return 0;
    m_bFrameWritten.store(true);
    m_iLastPacketSerial = static_cast<int32_t>(packet.dwPacketIndex);
    const uint64_t qwPosition = m_pWriter->GetDataPosition();
    if (qwPosition == m_qwBytesWritten)
        return 0;
    // Video growth shows up when a frame is written, so one fragment can account for a whole
    // frame. The difference is signed, and a position that moved back counts as 0.
    const int64_t llGrowth = static_cast<int64_t>(qwPosition) - static_cast<int64_t>(m_qwBytesWritten);
    m_qwBytesWritten = qwPosition;
    return llGrowth > 0 ? static_cast<int>(llGrowth > INT_MAX ? INT_MAX : llGrowth) : 0;
}

int CMediaRecorder::FormatState(char* buffer, int iSize)
{
    if (buffer == nullptr || iSize <= 0)
        return 0;
    int n = std::snprintf(buffer, static_cast<size_t>(iSize),
                          "Recorder dev=%d vid=%d aud=%d online=%d create-failed=%d rec1=%d closef=%d\r\n",
                          m_iDeviceID.load(), m_iVideoChannel.load(), m_iAudioChannel.load(), m_bOnline.load() ? 1 : 0,
                          m_bCreateFailed.load() ? 1 : 0, m_bFrameWritten.load() ? 1 : 0,
                          m_bCloseRequested.load() ? 1 : 0);
    // snprintf returns the length the full text would need. Text that was cut counts as 0, which
    // keeps buffer + n and iSize - n valid for the writer's part.
    if (n < 0 || n >= iSize)
        n = 0;
    // The writer's text only when no file work is going on: a state report
    // never waits for a close.
    if (m_fileMutex.Lock(0)) {
        if (m_pWriter != nullptr)
            n += m_pWriter->FormatState(buffer + n, iSize - n);
        m_fileMutex.Unlock();
    }
    return n;
}
