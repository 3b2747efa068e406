#pragma once
// Watches the media packets of one path of a stream and keeps the codec
// configuration that MP4-style containers carry: the AVC decoder
// configuration record for H.264 (from the Annex B parameter sets at frame
// starts), the two-byte AudioSpecificConfig for AAC (from an ADTS header).
// No lock: it runs under its stream's lock.
#include <cstdint>

#include "core/io/MediaPacket.h"
#include "core/io/MemBlockPtr.h"

struct SBinaryPacketFields;

class CStreamCodecHeader {
public:
    CStreamCodecHeader() = default;
    CStreamCodecHeader(const CStreamCodecHeader&) = delete;
    CStreamCodecHeader& operator=(const CStreamCodecHeader&) = delete;

    // A code of the codec table; only AAC (5) and H264 (7) are acted on.
    void SetCodec(int iCodec) { m_iCodec = iCodec; }
    int GetCodec() const { return m_iCodec; }

    // Examines one packet; the binary packet, when given, is marked as
    // carrying codec configuration when it holds a parameter set. True when
    // what readers see changed: the header was rebuilt or ready turned off.
    bool HandlePacket(const SMediaPacket& record, SBinaryPacketFields* pPacket);
    // True when a new AVC record was built.
    bool ExtractH264Header(const SMediaPacket& record, SBinaryPacketFields* pPacket);
    // True when the AudioSpecificConfig was taken.
    bool ExtractAacHeader(const SMediaPacket& record);

    // The header's length when ready (copied into the block), else 0.
    int CopyHeader(CMemBlockPtr& block) const;
    int PeekHeader(const uint8_t*& pHeader) const;
    void ClearReady() { m_bReady = false; }
    bool IsReady() const { return m_bReady; }

    // "<name>-Encoder: HReady=.. HSize=.. MP4HSize=..; "; the characters
    // written, -1 when it does not fit.
    int WriteStatus(const wchar_t* wszName, char* pBuffer, int iSize) const;

private:
    // Returns whether the stored unit changed.
    static bool StoreUnit(CMemBlockPtr& stored, int& iStoredLength, const uint8_t* pUnit, int iLength);
    bool HandleNalUnit(const uint8_t* pUnit, int iLength, SBinaryPacketFields* pPacket, bool& bChanged);
    bool BuildAvcRecord();

    int m_iCodec = 0;
    CMemBlockPtr m_sps;
    int m_iSpsLength = 0;
    CMemBlockPtr m_pps;
    int m_iPpsLength = 0;
    CMemBlockPtr m_record;
    int m_iHeaderLength = 0;
    int m_iHSize = 0;  // shown in the status text, always 0
    bool m_bReady = false;
};
