#pragma once
// The base of the recording format writers: the set's data and index files,
// one index record per block, scrambling and the signing digest of the data,
// the start time, the channels' parameters and codec headers, the
// interleaving of two channels into time order, and closing with the end
// record and the signature. No lock: one thread at a time uses a writer.
#include <cstdint>
#include <memory>
#include <string>

#include "core/io/FileAccess.h"
#include "core/io/MemBlockPtr.h"
#include "core/io/StreamWriter.h"
#include "records/device/ChannelParameters.h"

class CSafeStreamBuffer;
class IRelayRecordingServices;
struct SRecordingHash;

class CFileFormatStreamWriter : public IStreamWriter {
public:
    static constexpr int kPendingBufferSize = 1048576;
    static constexpr int kPendingRecordHead = 16;
    // Containers with 32-bit size fields: once less room than this is left
    // the recorder splits at the next split point, so the wait for a key
    // frame normally fits.
    static constexpr uint64_t kSoftSplitMargin = uint64_t{256} << 20;

    CFileFormatStreamWriter();
    ~CFileFormatStreamWriter() override;
    CFileFormatStreamWriter(const CFileFormatStreamWriter&) = delete;
    CFileFormatStreamWriter& operator=(const CFileFormatStreamWriter&) = delete;

    // One block of the current kind, time and flags.
    int Write(const void* pData, int iLength) override = 0;
    void EndOfStream() override { Close(); }
    // One block in time order; the base writes nothing.
    virtual void WriteDataPacket(const uint8_t* pData, int iLength, int iKind, uint64_t qwTime, uint32_t dwFlags);
    virtual bool WriteFileHeader() = 0;
    // End record, index and data closed, signature; the writer is then ready
    // for the next set.
    virtual void Close();

    // Opens path + data extension and path + index extension and writes the
    // index header; false when either cannot be opened.
    bool Create(const std::wstring& path, const std::wstring& dataExtension, const std::wstring& indexExtension);
    void SetStreamIds(uint32_t dwDeviceID, int32_t iAudioChannel, int32_t iVideoChannel);
    // The source of the codec headers; the writer keeps a reference.
    void SetRelayServices(IRelayRecordingServices* pRelay);
    // Scrambling with the UTF-8 of the key; off for an empty key.
    void SetEncryption(bool bEnable, const std::wstring& key);
    // The pass phrase that signs sets; a setting whose default is the
    // system's own.
    void SetSigningPassPhrase(const std::string& passPhrase) { m_signingPassPhrase = passPhrase; }
    void SetSign(bool bSign) { m_bSign = bSign; }
    void SetFormat(int32_t iFormat) { m_iFormat = iFormat; }
    void SetParameters(const SVideoChannelParameters& video, const SAudioChannelParameters& audio);
    // Frame times and the digest of the set.
    void Prepare();
    // Set before each block.
    void SetCurrentBlock(int iKind, uint64_t qwTime, uint32_t dwFlags);

    bool IsOpen() const { return m_dataFile.IsOpen(); }
    // Data file, then index file, to the disk.
    bool Flush();
    uint64_t GetDataPosition() const { return m_qwDataPosition; }
    int GetWriteErrors() const { return m_iWriteErrors; }
    int GetBlocks() const { return m_iBlocks; }
    uint64_t GetStartTime() const { return m_qwStartTime; }
    const std::wstring& GetBasePath() const { return m_basePath; }
    // The state line (and the pending buffer's); the characters written, or
    // 0 when it does not fit.
    int FormatState(char* buffer, int iSize);
    // Bytes of blocks that still fit before a size field of the container
    // would overflow; UINT64_MAX when nothing limits it. A block that does
    // not fit is refused; the recorder splits before it.
    virtual uint64_t GetRoomLeft() const { return UINT64_MAX; }
    // The digest the last closed set was signed over; false when none was.
    // Rewritten headers enter it twice, so only the writer knows it.
    bool GetSignedDigest(uint8_t digest[20]) const;

protected:
    // Digest, scrambling, data file; the count written.
    int WriteMediaData(const void* pData, int iLength);
    // Reads at the data position and unscrambles.
    int ReadMediaData(void* pBuffer, int iLength);
    bool SeekData(uint64_t qwPosition);
    // time = capture time - start time, offset = data position + delta.
    bool WriteIndexRecord(int iKind, uint32_t dwPacketFlags, int64_t llOffsetDelta, uint64_t qwTime, uint32_t dwSize);
    // Audio blocks walked as ADTS frames, each put in time order; video
    // blocks put in time order whole. The block's length (0 for none).
    int WriteInterleaved(const void* pData, int iLength);
    // One block of the current kind, time and flags in time order.
    void OrderByTime(const uint8_t* pData, int iLength);
    // Every pending record, in order, regardless of time.
    void FlushPendingPackets();
    // The end record at the current time and data position; the index file
    // is closed. The base close does it when a writer has not.
    void CloseIndexWithEndRecord();
    // The codec headers of the channels whose codec has one (AAC, H.264),
    // from the relay; false while a needed one is missing.
    bool FetchStreamHeaders();
    const std::wstring& GetIndexPath() const { return m_indexPath; }

    uint32_t m_dwDeviceID = 0;
    int32_t m_iAudioChannel = -1;
    int32_t m_iVideoChannel = -1;
    bool m_bHasAudio = false;
    bool m_bHasVideo = false;
    bool m_bHasBoth = false;
    int32_t m_iFormat = 0;
    int m_iCurrentKind = 0;
    int m_iPendingKind = 0;
    uint64_t m_qwCurrentTime = 0;
    uint64_t m_qwStartTime = 0;
    uint32_t m_dwCurrentFlags = 0;
    SVideoChannelParameters m_videoParameters;
    SAudioChannelParameters m_audioParameters;
    CMemBlockPtr m_audioHeader;
    CMemBlockPtr m_videoHeader;
    int m_iAudioHeaderSize = 0;
    int m_iVideoHeaderSize = 0;
    bool m_bAudioHeaderMissing = true;
    bool m_bVideoHeaderMissing = true;
    int m_iBlocks = 0;
    int m_iVideoIn = 0;
    int m_iVideoOut = 0;
    int m_iAudioIn = 0;
    int m_iAudioOut = 0;
    int m_iAudioFrameTime = 0;
    int m_iVideoFrameTime = 0;
    bool m_bHeadersWritten = false;
    int m_iWriteErrors = 0;

private:
    bool AppendPending(const uint8_t* pData, int iLength);
    // Writes pending records while their time is not later than the limit
    // (all when bAll); true when the buffer ran empty.
    bool WritePendingUpTo(uint64_t qwLimit, bool bAll, const char* szWhere);
    void ResetAfterClose();

    CFileAccess m_dataFile;
    CFileAccess m_indexFile;
    uint64_t m_qwDataPosition = 0;
    std::string m_key;
    bool m_bScramble = false;
    bool m_bSign = false;
    std::string m_signingPassPhrase;
    SRecordingHash* m_pDigest = nullptr;
    uint8_t m_signedDigest[20] = {};
    bool m_bSignedDigest = false;
    CMemBlockPtr m_scrambleBuffer;
    std::wstring m_basePath;
    std::wstring m_indexPath;
    CSafeStreamBuffer* m_pPending = nullptr;  // one reference
    IRelayRecordingServices* m_pRelay = nullptr;  // one reference
};
