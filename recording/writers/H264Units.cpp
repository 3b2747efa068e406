/*
 * Cuts an Annex B block into NAL units and rebuilds them with length prefixes for container
 * formats. SplitH264Units copies nothing: its units point into the caller's block, which must stay
 * alive until BuildLengthPrefixedUnits has copied them.
 */
#include "recording/writers/H264Units.h"

#include "core/text/ByteOrder.h"

namespace {

// The position after the next 00 00 01 at or after iFrom, or -1.
int NextUnitStart(const uint8_t* p, int n, int iFrom)
{
    for (int i = iFrom; i + 2 < n; ++i) {
        // A byte above 1 cannot be part of 00 00 01, so the search jumps past it: 2 here and 1
        // from the loop.
        if (p[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i + 3;
    }
    return -1;
}

void AddUnit(const uint8_t* p, int iStart, int iEnd, std::vector<SH264Unit>& units)
{
    while (iEnd > iStart && p[iEnd - 1] == 0)
        --iEnd;
    // Empty units are never stored, so Type() can read the first byte.
    if (iEnd > iStart)
        units.push_back({p + iStart, iEnd - iStart});
}

}  // namespace

void SplitH264Units(const uint8_t* pData, int iLength, std::vector<SH264Unit>& units)
{
    units.clear();
    if (pData == nullptr || iLength <= 0)
        return;
    int iStart = NextUnitStart(pData, iLength, 0);
    if (iStart < 0) {
        units.push_back({pData, iLength});
        return;
    }
    while (iStart >= 0) {
        const int iNext = NextUnitStart(pData, iLength, iStart);
        // The unit ends where the next start code's 00 00 01 begins.
        AddUnit(pData, iStart, iNext < 0 ? iLength : iNext - 3, units);
        iStart = iNext;
    }
}

void BuildLengthPrefixedUnits(const std::vector<SH264Unit>& units, std::vector<uint8_t>& out)
{
    out.clear();
    for (const SH264Unit& unit : units) {
        if (IsH264UnitCarriedElsewhere(unit))
            continue;
        uint8_t length[4];
        // A 5-byte unit gets the prefix 00 00 00 05; the prefix does not count itself.
        WriteU32BE(static_cast<uint32_t>(unit.iLength), length);
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), unit.pData, unit.pData + unit.iLength);
    }
}
