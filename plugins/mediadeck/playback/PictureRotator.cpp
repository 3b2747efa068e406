#include "plugins/mediadeck/playback/PictureRotator.h"

#include <climits>
#include <cstring>

#include "core/TraceScope.h"
#include "plugins/mediadeck/playback/PictureGeometry.h"

namespace {

// One plane of rows x columns samples turned q quarter turns clockwise.
void RotatePlane(const uint8_t* pSource, int sourceLine, int32_t columns, int32_t rows, uint8_t* pDest, int destLine,
                 int32_t q)
{
    switch (q) {
    case 1:
        // Source row r becomes destination column rows - 1 - r.
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* pRow = pSource + static_cast<size_t>(r) * sourceLine;
            uint8_t* pColumn = pDest + (rows - 1 - r);
            for (int32_t c = 0; c < columns; ++c)
                pColumn[static_cast<size_t>(c) * destLine] = pRow[c];
        }
        break;
    case 2:
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* pRow = pSource + static_cast<size_t>(r) * sourceLine;
            uint8_t* pOut = pDest + static_cast<size_t>(rows - 1 - r) * destLine + (columns - 1);
            for (int32_t c = 0; c < columns; ++c)
                *(pOut - c) = pRow[c];
        }
        break;
    case 3:
        // Source row r becomes destination column r, read bottom to top.
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* pRow = pSource + static_cast<size_t>(r) * sourceLine;
            uint8_t* pColumn = pDest + r;
            for (int32_t c = 0; c < columns; ++c)
                pColumn[static_cast<size_t>(columns - 1 - c) * destLine] = pRow[c];
        }
        break;
    default:
        break;
    }
}

// The scaler's vector paths want rows that start on 32 bytes.
int AlignedLine(int32_t samples)
{
    return (samples + 31) & ~31;
}

}  // namespace

bool CPictureRotator::RotateYUV420P(uint8_t* apPlanes[3], int aLineSizes[3], int32_t width, int32_t height,
                                    int32_t iQuarterTurns)
{
    CTraceScope trace("MDK::RotYUV420P");
    const int32_t q = NormalizeQuarterTurns(iQuarterTurns);
    if (q == 0 || width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return false;
    const int32_t chromaWidth = (width + 1) >> 1;
    const int32_t chromaHeight = (height + 1) >> 1;
    const int32_t planeColumns[3] = {width, chromaWidth, chromaWidth};
    const int32_t planeRows[3] = {height, chromaHeight, chromaHeight};
    for (int i = 0; i < 3; ++i) {
        if (apPlanes[i] == nullptr || aLineSizes[i] < planeColumns[i])
            return false;
    }
    // Turned by one or three quarters, rows become columns and are packed
    // at the source's row count; half a turn keeps each plane's line size.
    int destLines[3];
    int64_t offsets[3];
    int64_t total = 0;
    for (int i = 0; i < 3; ++i) {
        destLines[i] = q == 2 ? aLineSizes[i] : AlignedLine(planeRows[i]);
        const int64_t destRows = q == 2 ? planeRows[i] : planeColumns[i];
        offsets[i] = total;
        total += int64_t{destLines[i]} * destRows;
    }
    if (total > INT_MAX)
        return false;
    auto* pBlock = static_cast<uint8_t*>(m_scratch.Reserve(static_cast<int>(total)));
    if (pBlock == nullptr)
        return false;
    for (int i = 0; i < 3; ++i) {
        uint8_t* pDest = pBlock + offsets[i];
        RotatePlane(apPlanes[i], aLineSizes[i], planeColumns[i], planeRows[i], pDest, destLines[i], q);
        apPlanes[i] = pDest;
        aLineSizes[i] = destLines[i];
    }
    return true;
}
