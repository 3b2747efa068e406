#pragma once
// The NAL units of an H.264 block in Annex B form: a whole access unit, often
// SPS, PPS and SEI before the slice, with 3- or 4-byte start codes.
#include <cstdint>
#include <vector>

enum : int {
    H264_NAL_IDR = 5,
    H264_NAL_SPS = 7,
    H264_NAL_PPS = 8,
    H264_NAL_AUD = 9,
};

struct SH264Unit {
    const uint8_t* pData;  // the unit's header byte onwards
    int iLength;
    int Type() const { return pData[0] & 0x1F; }
};

// Splits at every 00 00 01 (a zero before it belongs to the start code) and
// drops the zero bytes that end a unit; bytes before the first start code
// are left out. A block without any start code is one unit, whole.
void SplitH264Units(const uint8_t* pData, int iLength, std::vector<SH264Unit>& units);

// Units that the stream's codec record carries (SPS, PPS) and delimiters are
// left out of the media tags and samples.
inline bool IsH264UnitCarriedElsewhere(const SH264Unit& unit)
{
    const int t = unit.Type();
    return t == H264_NAL_SPS || t == H264_NAL_PPS || t == H264_NAL_AUD;
}

// The units not carried elsewhere, each after its 4-byte big-endian length
// (out is replaced); empty when none is left.
void BuildLengthPrefixedUnits(const std::vector<SH264Unit>& units, std::vector<uint8_t>& out);
