/*
 * Turns parameter sets or an ADTS header seen in media packets into the configuration bytes a
 * container needs. For H.264 each frame start is cut into units, changed sets are stored, and the
 * record is rebuilt once both are present. For AAC two bytes are computed from the ADTS header.
 * Both paths write the same record block, and readers get it only while the ready flag is set.
 */
#include "streams/StreamCodecHeader.h"

#include <cstring>

#include "core/text/FormatText.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/xml/SharedEnumerations.h"

namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
// The record's length fields are 16 bits wide.
constexpr int kMaxParameterSet = 65535;
// Profile, compatibility and level are bytes 1 to 3 of the SPS.
constexpr int kMinSps = 4;

}  // namespace

bool CStreamCodecHeader::HandlePacket(const SMediaPacket& record, SBinaryPacketFields* pPacket)
{
    // Readiness can change without a rebuild: after ClearReady, a frame start with unchanged sets
    // turns it on again, and that is reported as a change too.
    const bool bWasReady = m_bReady;
    bool bRebuilt = false;
    if (m_iCodec == CodecAAC)
        bRebuilt = ExtractAacHeader(record);
    else if (m_iCodec == CodecH264)
        bRebuilt = ExtractH264Header(record, pPacket);
    return bRebuilt || bWasReady != m_bReady;
}

bool CStreamCodecHeader::StoreUnit(CMemBlockPtr& stored, int& iStoredLength, const uint8_t* pUnit, int iLength)
{
    // A stored length of 0 never equals a unit of at least 1 byte, so after a new SPS even an
    // identical PPS counts as changed and the record is rebuilt.
    if (iStoredLength == iLength && std::memcmp(stored.GetData(), pUnit, static_cast<size_t>(iLength)) == 0)
        return false;
    if (!stored.Assign(pUnit, iLength))
        return false;
    iStoredLength = iLength;
    return true;
}

bool CStreamCodecHeader::HandleNalUnit(const uint8_t* pUnit, int iLength, SBinaryPacketFields* pPacket,
                                       bool& bChanged)
{
    if (iLength < 1)
        return false;
    // The type is the low five bits: 0x67 gives 7, 0x68 gives 8.
    const int iType = pUnit[0] & 0x1F;
    if (iType == kNalSps) {
        if (iLength < kMinSps || iLength > kMaxParameterSet)
            return false;
        if (StoreUnit(m_sps, m_iSpsLength, pUnit, iLength)) {
            // A new SPS waits for its own PPS.
            m_iPpsLength = 0;
            bChanged = true;
        }
    } else if (iType == kNalPps) {
        if (iLength > kMaxParameterSet)
            return false;
        if (StoreUnit(m_pps, m_iPpsLength, pUnit, iLength))
            bChanged = true;
    } else {
        return false;
    }
    if (pPacket != nullptr)
        pPacket->m_dwFlags |= MEDIA_FLAG_CODEC_CONFIG;
    return true;
}

bool CStreamCodecHeader::ExtractH264Header(const SMediaPacket& record, SBinaryPacketFields* pPacket)
{
    if ((record.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) == 0 || record.pPayload == nullptr || record.iPayloadLength < 1)
        return false;
    const uint8_t* p = record.pPayload;
    const int n = record.iPayloadLength;
    bool bChanged = false;
    // Units are split at 3-byte and 4-byte start codes alike; the leading
    // zero of a 4-byte one does not belong to the unit before it.
    int iUnit = 0;
    // For 00 00 00 01 67 the match comes at i = 1; the zero before it is trimmed, leaving an empty
    // unit that HandleNalUnit ignores, and the next unit starts at 4.
    for (int i = 0; i + 3 <= n;) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            ++i;
            continue;
        }
        int iEnd = i;
        if (iEnd > iUnit && p[iEnd - 1] == 0)
            --iEnd;
        HandleNalUnit(p + iUnit, iEnd - iUnit, pPacket, bChanged);
        i += 3;
        iUnit = i;
    }
    // The last unit has no start code after it and runs to the end of the payload.
    HandleNalUnit(p + iUnit, n - iUnit, pPacket, bChanged);

    const bool bHaveSets = m_iSpsLength > 0 && m_iPpsLength > 0;
    bool bBuilt = false;
    if (bHaveSets && bChanged)
        bBuilt = BuildAvcRecord();
    m_bReady = bHaveSets && m_iHeaderLength > 0;
    return bBuilt;
}

bool CStreamCodecHeader::BuildAvcRecord()
{
    const int s = m_iSpsLength;
    const int p = m_iPpsLength;
    // The 11 bytes are 8 before the SPS, the PPS count and its two length bytes. With s = 10 and p
    // = 4 the PPS starts at 21 and the record has 25 bytes.
    uint8_t* r = static_cast<uint8_t*>(m_record.Reserve(s + p + 11));
    if (r == nullptr)
        return false;
    const uint8_t* sps = m_sps.GetData();
    r[0] = 1;
    r[1] = sps[1];
    r[2] = sps[2];
    r[3] = sps[3];
    r[4] = 0xFF;  // NAL lengths of 4 bytes
    r[5] = 0xE1;  // one SPS
    r[6] = static_cast<uint8_t>(s >> 8);
    r[7] = static_cast<uint8_t>(s);
    std::memcpy(r + 8, sps, static_cast<size_t>(s));
    r[8 + s] = 1;  // one PPS
    r[9 + s] = static_cast<uint8_t>(p >> 8);
    r[10 + s] = static_cast<uint8_t>(p);
    std::memcpy(r + 11 + s, m_pps.GetData(), static_cast<size_t>(p));
    m_iHeaderLength = s + p + 11;
    return true;
}

bool CStreamCodecHeader::ExtractAacHeader(const SMediaPacket& record)
{
    const uint8_t* p = record.pPayload;
    if (p == nullptr || record.iPayloadLength <= 3 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
        return false;
    // Once ready, a header is taken again only from a packet with index 0.
    if (record.dwPacketIndex != 0 && m_bReady)
        return false;
    const int iProfile = p[2] >> 6;
    const int iFrequency = (p[2] >> 2) & 0x0F;
    const int iChannels = ((p[2] & 0x01) << 2) | (p[3] >> 6);
    uint8_t* r = static_cast<uint8_t*>(m_record.Reserve(2));
    if (r == nullptr)
        return false;
    // FF F1 50 80 gives profile 1, frequency index 4 and 2 channels, hence the bytes 12 10.
    r[0] = static_cast<uint8_t>(((iProfile + 1) << 3) | (iFrequency >> 1));
    r[1] = static_cast<uint8_t>(((iFrequency & 1) << 7) | (iChannels << 3));
    m_iHeaderLength = 2;
    m_bReady = true;
    return true;
}

int CStreamCodecHeader::CopyHeader(CMemBlockPtr& block) const
{
    if (!m_bReady || !block.Assign(m_record.GetData(), m_iHeaderLength))
        return 0;
    return m_iHeaderLength;
}

// The pointer leads into this object's own record, which a later rebuild overwrites; when not
// ready, pHeader is left untouched.
int CStreamCodecHeader::PeekHeader(const uint8_t*& pHeader) const
{
    if (!m_bReady)
        return 0;
    pHeader = m_record.GetData();
    return m_iHeaderLength;
}

int CStreamCodecHeader::WriteStatus(const wchar_t* wszName, char* pBuffer, int iSize) const
{
    if (pBuffer == nullptr || iSize <= 0)
        return -1;
    return FormatText(pBuffer, static_cast<size_t>(iSize), "%ls-Encoder: HReady=%d HSize=%d MP4HSize=%d; ",
                      wszName != nullptr ? wszName : L"", m_bReady ? 1 : 0, m_iHSize, m_iHeaderLength);
}
