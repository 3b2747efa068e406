/*
 * Stores a recording as a data file plus an index file and puts the blocks of two channels into
 * time order on the way. A block given to WriteInterleaved goes to OrderByTime, which may hold it
 * in m_pPending until the other channel catches up, and leaves through the virtual
 * WriteDataPacket, where a derived writer can store it with WriteMediaData and WriteIndexRecord.
 * Scrambling and index offsets both depend on m_qwDataPosition. Channels, parameters and the
 * signing choice must be set before Prepare; Prepare and Create come before the first block,
 * SetCurrentBlock before each block, and Close resets the state for the next set.
 */
#include "recording/writers/FileFormatStreamWriter.h"

#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/LogLevel.h"
#include "core/text/ByteOrder.h"
#include "core/text/FormatText.h"
#include "core/text/UTF8.h"
#include "recording/MediaIndexRecord.h"
#include "recording/RelayRecordingServices.h"
#include "recording/RecordingFileSet.h"
#include "records/xml/SharedEnumerations.h"
#include "security/signature/RecordingSignature.h"
#include "streams/MediaStreamKey.h"

CFileFormatStreamWriter::CFileFormatStreamWriter() : m_signingPassPhrase(kDefaultRecordingSigningPassPhrase) {}

CFileFormatStreamWriter::~CFileFormatStreamWriter()
{
    // A set still open is dropped unsigned.
    delete m_pDigest;
    if (m_pPending != nullptr)
        m_pPending->Release();
    if (m_pRelay != nullptr)
        m_pRelay->Release();
}

// An override must copy whatever it keeps: pData may point into the pending buffer, and that block
// is released as soon as this call returns.
void CFileFormatStreamWriter::WriteDataPacket(const uint8_t* /*pData*/, int /*iLength*/, int /*iKind*/,
                                              uint64_t /*qwTime*/, uint32_t /*dwFlags*/)
{
}

bool CFileFormatStreamWriter::Create(const std::wstring& path, const std::wstring& dataExtension,
                                     const std::wstring& indexExtension)
{
    m_basePath = path;
    // Scrambling and index offsets count from the first byte of the new data file.
    m_qwDataPosition = 0;
    if (!m_dataFile.Open(path + dataExtension, FILE_ACCESS_CREATE_ALWAYS, true))
        return false;
    if (!m_indexFile.Open(path + indexExtension, FILE_ACCESS_CREATE_ALWAYS, true))
        return false;
    m_indexPath = path + indexExtension;
    SMediaIndexRecord header;
    header.recordType = MEDIA_INDEX_TYPE_2;
    // A failed index header also makes the result false, although both files are open by then.
    return header.WriteHeader(m_indexFile);
}

void CFileFormatStreamWriter::SetStreamIds(uint32_t dwDeviceID, int32_t iAudioChannel, int32_t iVideoChannel)
{
    m_dwDeviceID = dwDeviceID;
    m_iAudioChannel = iAudioChannel;
    m_iVideoChannel = iVideoChannel;
    // A negative channel number means the set has no such stream; 0 is a valid channel.
    m_bHasAudio = iAudioChannel >= 0;
    m_bHasVideo = iVideoChannel >= 0;
    m_bHasBoth = m_bHasAudio && m_bHasVideo;
    // Only two channels need ordering, so a single-channel writer never allocates the buffer. Once
    // made it is kept for later sets, and m_bHasBoth decides whether it is used.
    if (m_bHasBoth && m_pPending == nullptr) {
        m_pPending = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        m_pPending->AddRef();
        m_pPending->SetBufferSize(kPendingBufferSize);
    }
}

void CFileFormatStreamWriter::SetRelayServices(IRelayRecordingServices* pRelay)
{
    // The new reference is taken before the old one is released, so setting the same object again
    // cannot drop its last reference in between.
    if (pRelay != nullptr)
        pRelay->AddRef();
    if (m_pRelay != nullptr)
        m_pRelay->Release();
    m_pRelay = pRelay;
}

bool CFileFormatStreamWriter::FetchStreamHeaders()
{
    // Only AAC and H.264 carry a codec header; other channels write without.
    const bool bAudioNeeds = m_bHasAudio && m_audioParameters.CompressionAlgorithm == CodecAAC;
    const bool bVideoNeeds = m_bHasVideo && m_videoParameters.CompressionAlgorithm == CodecH264;
    // A header already fetched is not asked for again, so this can be called repeatedly until the
    // relay has both. Close sets the sizes to 0, which makes the next set fetch afresh.
    if ((bAudioNeeds && m_iAudioHeaderSize < 1) || (bVideoNeeds && m_iVideoHeaderSize < 1)) {
        if (m_pRelay == nullptr)
            return false;
        const int iHeader = m_pRelay->IsLocalDevice(static_cast<int32_t>(m_dwDeviceID)) ? 1 : 0;
        if (bAudioNeeds && m_iAudioHeaderSize < 1) {
            const SMediaStreamKey key{static_cast<int32_t>(m_dwDeviceID), MEDIA_INDEX_KIND_AUDIO, m_iAudioChannel};
            const int n = m_pRelay->GetGuestCodecHeader(key, iHeader, m_audioHeader, m_bAudioHeaderMissing);
            // Zero and negative results both become 0, the one value that means "not there yet" in
            // the checks here.
            m_iAudioHeaderSize = n > 0 ? n : 0;
        }
        if (bVideoNeeds && m_iVideoHeaderSize < 1) {
            const SMediaStreamKey key{static_cast<int32_t>(m_dwDeviceID), MEDIA_INDEX_KIND_VIDEO, m_iVideoChannel};
            const int n = m_pRelay->GetGuestCodecHeader(key, iHeader, m_videoHeader, m_bVideoHeaderMissing);
            m_iVideoHeaderSize = n > 0 ? n : 0;
        }
    }
    return !(bAudioNeeds && m_iAudioHeaderSize < 1) && !(bVideoNeeds && m_iVideoHeaderSize < 1);
}

void CFileFormatStreamWriter::SetEncryption(bool bEnable, const std::wstring& key)
{
    // Enabling with an empty key turns scrambling off. Bytes already in the file are not
    // rewritten, so a key has to be in place before the first write of a set.
    if (bEnable && !key.empty()) {
        m_key = MakeUTF8String(key);
        m_bScramble = !m_key.empty();
    } else {
        m_key.clear();
        m_bScramble = false;
    }
}

void CFileFormatStreamWriter::SetParameters(const SVideoChannelParameters& video, const SAudioChannelParameters& audio)
{
    m_videoParameters = video;
    m_audioParameters = audio;
}

// Close clears the frame times and gives up the digest, so this has to run again for each set.
// Bytes written before it are not part of the digest.
void CFileFormatStreamWriter::Prepare()
{
    // An AAC frame holds 1024 samples, so its duration in microseconds is 1024 * 1000000 / rate:
    // 48000 Hz gives 21333, with the fraction cut off.
    if (m_bHasAudio && m_audioParameters.SampleRate > 0)
        m_iAudioFrameTime = static_cast<int>(1'024'000'000LL / m_audioParameters.SampleRate);
    if (m_bHasVideo && m_videoParameters.FrameRate > 0)
        m_iVideoFrameTime = 1'000'000 / m_videoParameters.FrameRate;
    if (m_bSign && m_pDigest == nullptr)
        m_pDigest = CreateRecordingHash();
}

void CFileFormatStreamWriter::SetCurrentBlock(int iKind, uint64_t qwTime, uint32_t dwFlags)
{
    m_iCurrentKind = iKind;
    m_qwCurrentTime = qwTime;
    m_dwCurrentFlags = dwFlags;
}

bool CFileFormatStreamWriter::Flush()
{
    // Both flushes run before the results are combined; joining the calls with && would skip the
    // index whenever the data file failed.
    const bool bData = m_dataFile.Flush();
    const bool bIndex = m_indexFile.Flush();
    return bData && bIndex;
}

int CFileFormatStreamWriter::FormatState(char* buffer, int iSize)
{
    if (buffer == nullptr || iSize <= 0)
        return 0;
    const int n = FormatText(buffer, static_cast<size_t>(iSize),
                             "FFSW dev=%d vid=%d aud=%d wrterrs=%d wroteHds=%d mp4VHsize=%d mp4AHsize=%d\r\n"
                             "     invid=%d inaud=%d outvid=%d outaud=%d pendingch=%d\r\n",
                             static_cast<int>(m_dwDeviceID), m_iVideoChannel, m_iAudioChannel, m_iWriteErrors,
                             m_bHeadersWritten ? 1 : 0, m_iVideoHeaderSize, m_iAudioHeaderSize, m_iVideoIn,
                             m_iAudioIn, m_iVideoOut, m_iAudioOut, m_iPendingKind);
    // Text that was cut short is discarded whole, so a caller gets either the full state or an
    // empty string.
    if (n < 0 || n >= iSize) {
        buffer[0] = 0;
        return 0;
    }
    int total = n;
    if (m_pPending != nullptr) {
        // The buffer's status is optional: if it adds nothing, the terminator is put back at total
        // and the first part still counts.
        const int m = m_pPending->WriteStatus(buffer + total, iSize - total, "Pending");
        if (m > 0)
            total += m;
        else
            buffer[total] = 0;
    }
    return total;
}

int CFileFormatStreamWriter::WriteMediaData(const void* pData, int iLength)
{
    if (iLength <= 0)
        return 0;
    // The digest takes the plain bytes, before scrambling, so it does not depend on the key.
    if (m_pDigest != nullptr)
        UpdateRecordingHash(m_pDigest, pData, static_cast<size_t>(iLength));
    const void* pOut = pData;
    if (m_bScramble) {
        // Scrambling goes into a separate buffer because pData belongs to the caller and must stay
        // unchanged.
        uint8_t* pBuffer = static_cast<uint8_t*>(m_scrambleBuffer.Reserve(iLength));
        if (pBuffer == nullptr) {
            ++m_iWriteErrors;
            return 0;
        }
        // The position in the file is an input of the scrambling, so a rewrite after SeekData
        // matches what ReadMediaData will undo at that place.
        ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(m_key.data()), m_key.size(), m_qwDataPosition,
                               static_cast<const uint8_t*>(pData), pBuffer, static_cast<size_t>(iLength));
        pOut = pBuffer;
    }
    // A closed data file counts as 0 bytes written and so ends up in m_iWriteErrors below.
    const int iWritten = m_dataFile.IsOpen() ? m_dataFile.Write(pOut, iLength) : 0;
    if (iWritten > 0)
        m_qwDataPosition += static_cast<uint64_t>(iWritten);
    if (iWritten < iLength) {
        ++m_iWriteErrors;
        // Keep the key in step with the file after a short write.
        if (m_dataFile.IsOpen())
            m_qwDataPosition = static_cast<uint64_t>(m_dataFile.Tell());
    }
    return iWritten > 0 ? iWritten : 0;
}

// Reading starts where the file stands, and unscrambling relies on m_qwDataPosition being that
// same place; SeekData moves both together.
int CFileFormatStreamWriter::ReadMediaData(void* pBuffer, int iLength)
{
    if (!m_dataFile.IsOpen() || iLength <= 0)
        return 0;
    const int iRead = m_dataFile.Read(pBuffer, iLength);
    if (iRead <= 0)
        return 0;
    if (m_bScramble)
        ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(m_key.data()), m_key.size(), m_qwDataPosition,
                               static_cast<uint8_t*>(pBuffer), static_cast<uint8_t*>(pBuffer),
                               static_cast<size_t>(iRead));
    m_qwDataPosition += static_cast<uint64_t>(iRead);
    return iRead;
}

bool CFileFormatStreamWriter::SeekData(uint64_t qwPosition)
{
    // The position changes only after the file has moved, so a failed seek leaves the two in step.
    if (!m_dataFile.Seek(static_cast<int64_t>(qwPosition)))
        return false;
    m_qwDataPosition = qwPosition;
    return true;
}

bool CFileFormatStreamWriter::WriteIndexRecord(int iKind, uint32_t dwPacketFlags, int64_t llOffsetDelta,
                                               uint64_t qwTime, uint32_t dwSize)
{
    if (!m_indexFile.IsOpen())
        return false;
    SMediaIndexRecord record;
    record.recordType = MEDIA_INDEX_TYPE_2;
    record.kind = static_cast<uint8_t>(iKind);
    // A block stamped before the start would wrap to an absurd time.
    record.time = qwTime > m_qwStartTime ? qwTime - m_qwStartTime : 0;
    // The delta lets a block be indexed after it was written: with the data position at 1500 and a
    // delta of -500, the record points to 1000.
    record.offset = static_cast<uint64_t>(static_cast<int64_t>(m_qwDataPosition) + llOffsetDelta);
    record.size = dwSize;
    record.flags = MediaIndexFlagsFromPacketFlags(dwPacketFlags);
    return record.Write(m_indexFile);
}

// The return value is the block's length even when a broken ADTS rest was dropped, so it does not
// tell how much was stored.
int CFileFormatStreamWriter::WriteInterleaved(const void* pBlock, int iLength)
{
    const uint8_t* pData = static_cast<const uint8_t*>(pBlock);
    if (pData == nullptr || iLength < 0)
        return 0;
    if (m_iCurrentKind == MEDIA_INDEX_KIND_VIDEO) {
        OrderByTime(pData, iLength);
        return iLength;
    }
    // Blocks that are neither video nor audio are accepted and ignored.
    if (m_iCurrentKind != MEDIA_INDEX_KIND_AUDIO || iLength < 1)
        return iLength;
    if (m_audioParameters.CompressionAlgorithm == CodecPCM) {
        // Samples, never ADTS, though their bytes may look like a header.
        OrderByTime(pData, iLength);
        return iLength;
    }
    int iPos = 0;
    while (iPos < iLength) {
        const uint8_t* p = pData + iPos;
        const int iRemaining = iLength - iPos;
        if (iRemaining > 3 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0) {
            // The length field needs the first 7 bytes; a shorter rest is
            // no whole frame.
            if (iRemaining < 7)
                break;
            // The ADTS frame length is 13 bits spread over three bytes and includes the header.
            // For p[3]=0x80, p[4]=0x2E, p[5]=0x7F it is 0 + 368 + 3 = 371.
            const int iFrame = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
            // The lowest bit of the second byte is set when there is no CRC; with a CRC the header
            // is two bytes longer.
            const int iHeader = (p[1] & 1) ? 7 : 9;
            // A length below the header size is rejected, which also keeps a zero length from
            // looping forever; a frame reaching past the block is dropped with the rest.
            if (iFrame < iHeader || iFrame > iRemaining)
                break;
            OrderByTime(p, iFrame);
            // Frames in one block share one capture time, so each later one is moved on by a frame
            // time: at 48000 Hz a block at 0 gives 0, 21333, 42666. SetCurrentBlock replaces the
            // advanced time for the next block.
            m_qwCurrentTime += static_cast<uint64_t>(m_iAudioFrameTime);
            iPos += iFrame;
        } else {
            // Without a sync word the rest is passed on whole, as one packet.
            OrderByTime(p, iRemaining);
            break;
        }
    }
    return iLength;
}

bool CFileFormatStreamWriter::WritePendingUpTo(uint64_t qwLimit, bool bAll, const char* szWhere)
{
    for (;;) {
        int iReadable = 0;
        uint8_t* p = static_cast<uint8_t*>(m_pPending->PeekBlockToRead(&iReadable));
        if (p == nullptr || iReadable < kPendingRecordHead)
            return true;
        const uint64_t qwTime = ReadU64LE(p);
        // A held record with the same time as the current block still goes out, so on a tie the
        // held channel comes first.
        if (!bAll && qwTime > m_qwCurrentTime && qwTime > qwLimit)
            return false;
        const uint32_t dwLength = ReadU32LE(p + 8);
        const uint32_t dwFlags = ReadU32LE(p + 12);
        if (dwLength > static_cast<uint32_t>(iReadable - kPendingRecordHead)) {
            if (g_pGlobalLogger != nullptr)
                g_pGlobalLogger->LogFormat(LOG_LEVEL_ERROR,
                                           "Invalid data size in format recorder pending buffer (%s): %d > %d", szWhere,
                                           static_cast<int>(dwLength), iReadable - kPendingRecordHead);
            // With a bad length the start of the next record is unknown, so everything held is
            // discarded and the buffer is reported as empty.
            m_pPending->Reset();
            return true;
        }
        WriteDataPacket(p + kPendingRecordHead, static_cast<int>(dwLength), m_iPendingKind, qwTime, dwFlags);
        // Released only after the packet is written, because WriteDataPacket reads straight from
        // this block.
        m_pPending->ReleaseReadBlock(p, kPendingRecordHead + static_cast<int>(dwLength));
    }
}

bool CFileFormatStreamWriter::AppendPending(const uint8_t* pData, int iLength)
{
    const int iSize = kPendingRecordHead + iLength;
    uint8_t* p = iLength >= 0 && iLength <= kPendingBufferSize
                     ? static_cast<uint8_t*>(m_pPending->AllocateBlockResizeIfNeeded(iSize, kPendingBufferSize))
                     : nullptr;
    if (p == nullptr)
        return false;
    // The 16-byte record head is time (8 bytes), length (4) and flags (4), little-endian, as
    // WritePendingUpTo reads it. The kind is not stored; m_iPendingKind holds it for the whole
    // buffer.
    WriteU64LE(m_qwCurrentTime, p);
    WriteU32LE(static_cast<uint32_t>(iLength), p + 8);
    WriteU32LE(m_dwCurrentFlags, p + 12);
    memcpy(p + kPendingRecordHead, pData, static_cast<size_t>(iLength));
    return m_pPending->CommitWriteBlockAll(p, iSize);
}

// The buffer holds packets of one kind at a time. With audio held at 100 and 120, video at 110
// sends out audio 100 and then goes out itself, while audio 120 stays. Video at 130 then sends out
// audio 120, finds the buffer empty and is held in its turn.
void CFileFormatStreamWriter::OrderByTime(const uint8_t* pData, int iLength)
{
    if (!m_bHasBoth || m_pPending == nullptr) {
        WriteDataPacket(pData, iLength, m_iCurrentKind, m_qwCurrentTime, m_dwCurrentFlags);
        return;
    }
    if (m_iPendingKind != 0 && m_iPendingKind != m_iCurrentKind) {
        if (!WritePendingUpTo(m_qwCurrentTime, false, "delay")) {
            // Held packets later than this block remain: it goes first.
            WriteDataPacket(pData, iLength, m_iCurrentKind, m_qwCurrentTime, m_dwCurrentFlags);
            return;
        }
        // The kind may change only once the buffer is empty, or held packets would be written as
        // the wrong kind.
        m_iPendingKind = 0;
    }
    if (AppendPending(pData, iLength)) {
        m_iPendingKind = m_iCurrentKind;
        return;
    }
    if (g_pGlobalLogger != nullptr)
        g_pGlobalLogger->LogFormat(LOG_LEVEL_WARNING, "Recorder failed to allocate %d bytes for pending packet of channel %S",
                                   kPendingRecordHead + iLength,
                                   m_iCurrentKind == MEDIA_INDEX_KIND_VIDEO ? L"Video" : L"Audio");
    // No room to hold it back: what is held goes out first, in order, then
    // the block, so nothing is lost and only the interleaving suffers.
    if (m_iPendingKind != 0)
        WritePendingUpTo(0, true, "flush");
    m_iPendingKind = 0;
    WriteDataPacket(pData, iLength, m_iCurrentKind, m_qwCurrentTime, m_dwCurrentFlags);
}

// Close does not call this and its reset discards what is still held, so a derived writer has to
// call it before the base Close to keep the last packets.
void CFileFormatStreamWriter::FlushPendingPackets()
{
    if (!m_bHasBoth || m_pPending == nullptr || m_iPendingKind == 0)
        return;
    WritePendingUpTo(0, true, "flush");
    m_iPendingKind = 0;
}

// The end record takes the data position at the time of the call, so a writer that seeks back to
// rewrite headers has to call this first. The open check keeps a second call from adding another
// end record.
void CFileFormatStreamWriter::CloseIndexWithEndRecord()
{
    if (m_indexFile.IsOpen()) {
        WriteIndexRecord(MEDIA_INDEX_KIND_END, 0, 0, m_qwCurrentTime, 0);
        m_indexFile.Close();
    }
}

void CFileFormatStreamWriter::Close()
{
    m_iCurrentKind = MEDIA_INDEX_KIND_END;
    CloseIndexWithEndRecord();
    m_dataFile.Close();
    if (m_pDigest != nullptr) {
        SRecordingHash* pDigest = m_pDigest;
        // Cleared before signing, so neither the destructor nor a later write touches this pointer
        // again.
        m_pDigest = nullptr;
        // The copy is taken before signing, so the digest can still be finished and read from it
        // afterwards.
        SRecordingHash finished = *pDigest;
        std::string signature;
        m_bSignedDigest = false;
        if (SignRecordingHash(pDigest, m_signingPassPhrase.c_str(), signature) && !m_basePath.empty()) {
            WriteRecordingSignatureFile(m_basePath + kSignatureExtension, signature);
            m_bSignedDigest = finished.Finish();
            finished.GetDigest(m_signedDigest);
        }
    }
    ResetAfterClose();
}

bool CFileFormatStreamWriter::GetSignedDigest(uint8_t digest[20]) const
{
    if (m_bSignedDigest)
        std::memcpy(digest, m_signedDigest, sizeof(m_signedDigest));
    return m_bSignedDigest;
}

// Channels, parameters, key, pass phrase and relay stay set for the next set, and the signed
// digest stays readable through GetSignedDigest.
void CFileFormatStreamWriter::ResetAfterClose()
{
    m_iCurrentKind = 0;
    m_iPendingKind = 0;
    m_bHeadersWritten = false;
    m_qwCurrentTime = 0;
    m_qwStartTime = 0;
    m_dwCurrentFlags = 0;
    m_iBlocks = 0;
    m_iAudioFrameTime = 0;
    m_iVideoFrameTime = 0;
    m_iVideoIn = m_iVideoOut = m_iAudioIn = m_iAudioOut = 0;
    m_iAudioHeaderSize = m_iVideoHeaderSize = 0;
    m_iWriteErrors = 0;
    m_qwDataPosition = 0;
    m_basePath.clear();
    m_indexPath.clear();
    if (m_pPending != nullptr)
        m_pPending->Reset();
}
