// Blits, stretches, device-independent bitmaps and icons.
#include <cairo.h>
#include <tmmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/GdiObjects.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"

namespace {

// Pixels to copy or stretch from, 32-bit premultiplied.
struct SBlitSource {
    // The pixels are borrowed: whoever fills this keeps the buffer alive until the copy or stretch
    // is done.
    const uint32_t* pPixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    // Counted in 32-bit words, not bytes. It may exceed width, which is how a part of a larger
    // surface is described without copying it.
    int32_t strideWords = 0;

    const uint32_t* Row(int32_t y) const { return pPixels + static_cast<size_t>(y) * static_cast<size_t>(strideWords); }
};

// 14 bits leave headroom in 32-bit sums: a byte times a full weight is at most 255 * 16384 =
// 4177920, and the second pass, whose inputs reach 32640, stays below 2^30.
constexpr int kWeightBits = 14;

// For each destination sample, the source samples it covers and their
// shares of it, in 1/2^14, summing to one.
struct SAreaTaps {
    // Entry i of first, count and start belongs to destination sample i; its weights are
    // weights[start] up to, but not including, weights[start + count].
    std::vector<int32_t> first;
    std::vector<int32_t> count;
    std::vector<int32_t> start;  // into weights
    std::vector<uint32_t> weights;
};

// Maps `from` source samples onto `to` destination samples along one axis; both must be positive.
// For 3 onto 2, sample 0 spans [0, 3) in units where a source sample is 2 wide: it takes 2 units
// of source 0 and 1 of source 1, giving weights 10922 and 5461. They add up to 16383, so the
// missing 1 goes to the first, making it 10923.
SAreaTaps AreaTaps(int32_t from, int32_t to)
{
    SAreaTaps taps;
    taps.first.resize(static_cast<size_t>(to));
    taps.count.resize(static_cast<size_t>(to));
    taps.start.resize(static_cast<size_t>(to));
    for (int32_t i = 0; i < to; ++i) {
        // Destination sample i spans [i*from, (i+1)*from) in units where a
        // source sample spans `to`.
        const int64_t begin = int64_t{i} * from;
        // Computed in 64 bits, as the product of two 32-bit sizes may not fit in 32.
        const int64_t end = begin + from;
        const int32_t j0 = static_cast<int32_t>(begin / to);
        // Rounds up so that a partly covered last sample is included; the cap at `from` keeps the
        // indices inside the source row.
        const int32_t j1 = static_cast<int32_t>(std::min<int64_t>((end + to - 1) / to, from));
        taps.first[static_cast<size_t>(i)] = j0;
        taps.start[static_cast<size_t>(i)] = static_cast<int32_t>(taps.weights.size());
        uint32_t sum = 0;
        size_t largest = taps.weights.size();
        uint32_t largestWeight = 0;
        for (int32_t j = j0; j < j1; ++j) {
            const int64_t overlap = std::min(end, int64_t{j + 1} * to) - std::max(begin, int64_t{j} * to);
            const uint32_t weight = static_cast<uint32_t>((overlap << kWeightBits) / from);
            // With equal shares the later one is chosen, since the test accepts ties.
            if (weight >= largestWeight) {
                largestWeight = weight;
                largest = taps.weights.size();
            }
            taps.weights.push_back(weight);
            sum += weight;
        }
        // What rounding lost goes to the largest share.
        if (largest < taps.weights.size())
            taps.weights[largest] += (1u << kWeightBits) - sum;
        taps.count[static_cast<size_t>(i)] = j1 - j0;
    }
    return taps;
}

// Area averaging (GDI's HALFTONE on true colour) in two passes; the
// premultiplied channels average as they are.
void AreaScale(const SBlitSource& source, uint32_t* pOut, int32_t outWidth, int32_t outHeight)
{
    // The column taps are shared by all rows and the row taps by all columns, so the weights are
    // worked out once per axis and not per pixel.
    const SAreaTaps columns = AreaTaps(source.width, outWidth);
    const SAreaTaps rows = AreaTaps(source.height, outHeight);
    const size_t rowValues = static_cast<size_t>(outWidth) * 4;
    // The horizontal pass keeps 7 more bits than a byte.
    std::vector<uint16_t> across(rowValues * static_cast<size_t>(source.height));
    // Each source row is narrowed or widened to outWidth first, which leaves an image of outWidth
    // by source.height for the vertical pass. The caller has to bound that size too, not just the
    // source's and the output's.
    for (int32_t y = 0; y < source.height; ++y) {
        const uint32_t* pIn = source.Row(y);
        uint16_t* pAcross = across.data() + rowValues * static_cast<size_t>(y);
        for (int32_t x = 0; x < outWidth; ++x) {
            const int32_t first = columns.first[static_cast<size_t>(x)];
            const int32_t count = columns.count[static_cast<size_t>(x)];
            const uint32_t* pWeights = columns.weights.data() + columns.start[static_cast<size_t>(x)];
            uint32_t b = 0, g = 0, r = 0, a = 0;
            for (int32_t k = 0; k < count; ++k) {
                const uint32_t pixel = pIn[first + k];
                const uint32_t w = pWeights[k];
                b += (pixel & 0xFF) * w;
                g += (pixel >> 8 & 0xFF) * w;
                r += (pixel >> 16 & 0xFF) * w;
                a += (pixel >> 24) * w;
            }
            // Dropping 7 of the 14 weight bits leaves each channel scaled by 128. A full 255
            // becomes 255 * 128 = 32640, which fits the 16-bit store; adding half a unit before
            // the shift rounds to nearest.
            constexpr int shift = kWeightBits - 7;
            pAcross[4 * x] = static_cast<uint16_t>((b + (1u << (shift - 1))) >> shift);
            pAcross[4 * x + 1] = static_cast<uint16_t>((g + (1u << (shift - 1))) >> shift);
            pAcross[4 * x + 2] = static_cast<uint16_t>((r + (1u << (shift - 1))) >> shift);
            pAcross[4 * x + 3] = static_cast<uint16_t>((a + (1u << (shift - 1))) >> shift);
        }
    }
    // One output row's running totals, four channels a pixel in the order b, g, r, a. Whole
    // intermediate rows are added at a time, so memory is read in order.
    std::vector<uint32_t> sums(rowValues);
    for (int32_t y = 0; y < outHeight; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int32_t first = rows.first[static_cast<size_t>(y)];
        const uint32_t* pWeights = rows.weights.data() + rows.start[static_cast<size_t>(y)];
        for (int32_t k = 0; k < rows.count[static_cast<size_t>(y)]; ++k) {
            const uint16_t* pAcross = across.data() + rowValues * static_cast<size_t>(first + k);
            const uint32_t w = pWeights[k];
            for (size_t i = 0; i < rowValues; ++i)
                sums[i] += pAcross[i] * w;
        }
        uint32_t* pRow = pOut + static_cast<size_t>(y) * static_cast<size_t>(outWidth);
        // Removes the 14 bits of the vertical weights and the 7 the horizontal pass kept: 32640 *
        // 16384 >> 21 is 255 again. This holds because each sample's weights sum to exactly 2^14.
        constexpr int shift = kWeightBits + 7;
        for (int32_t x = 0; x < outWidth; ++x) {
            const uint32_t* pSum = sums.data() + 4 * x;
            auto channel = [](uint32_t sum) { return std::min(255u, (sum + (1u << (shift - 1))) >> shift); };
            pRow[x] = channel(pSum[3]) << 24 | channel(pSum[2]) << 16 | channel(pSum[1]) << 8 | channel(pSum[0]);
        }
    }
}

// Takes for each output pixel the source pixel under its centre, using whole numbers only: index
// (2x + 1) * source / (2 * out). From 4 columns to 2 it picks 1 and 3; from 2 to 4 it picks 0, 0,
// 1, 1. The result is always less than the source size, so no clamp is needed.
void NearestScale(const SBlitSource& source, uint32_t* pOut, int32_t outWidth, int32_t outHeight)
{
    // The column choice is the same for every row, so it is worked out once.
    std::vector<int32_t> columns(static_cast<size_t>(outWidth));
    for (int32_t x = 0; x < outWidth; ++x)
        columns[static_cast<size_t>(x)] = static_cast<int32_t>((int64_t{x} * 2 + 1) * source.width / (int64_t{outWidth} * 2));
    for (int32_t y = 0; y < outHeight; ++y) {
        const uint32_t* pIn = source.Row(static_cast<int32_t>((int64_t{y} * 2 + 1) * source.height / (int64_t{outHeight} * 2)));
        uint32_t* pRow = pOut + static_cast<size_t>(y) * static_cast<size_t>(outWidth);
        for (int32_t x = 0; x < outWidth; ++x)
            pRow[x] = pIn[columns[static_cast<size_t>(x)]];
    }
}

// Copies the source's pixels to the target's rectangle at (x, y), within
// the clip; the source is not the target's own buffer.
void CopyInto(const SGdiTarget& target, int32_t x, int32_t y, const SBlitSource& source)
{
    // The clip rectangles lie inside the target's pixels, so cutting the copy to each of them also
    // keeps the writes inside the buffer.
    for (const RECT& r : target.clip) {
        const int32_t left = std::max(r.left, x);
        const int32_t right = std::min(r.right, x + source.width);
        if (left >= right)
            continue;
        // The offsets row - y and left - x lead back to the source. With x = -5 and a clip
        // starting at 0, copying begins at source column 5.
        for (int32_t row = std::max(r.top, y); row < std::min(r.bottom, y + source.height); ++row)
            std::memcpy(target.Row(row) + left, source.Row(row - y) + (left - x), static_cast<size_t>(right - left) * 4);
    }
}

// Refuses empty sizes as well as large ones. The parameters are 64-bit so that the product of two
// 32-bit sizes can't overflow before it is compared.
bool FitsImageBound(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width * height <= kUiImageMaximumPixels;
}

// The source rectangle (within the source) stretched into the destination
// one; negative sizes mirror.
bool StretchPixels(const SGdiTarget& target, int xDest, int yDest, int wDest, int hDest, const SBlitSource& source, int xSrc,
                   int ySrc, int wSrc, int hSrc, int mode)
{
    // Worked out before the signs are removed below. Two negative sizes on the same axis cancel
    // out, so only differing signs mirror.
    const bool bMirrorX = (wDest < 0) != (wSrc < 0);
    const bool bMirrorY = (hDest < 0) != (hSrc < 0);
    // A negative size extends left of or above the given point: xDest 50 with wDest -10 becomes 40
    // with 10. The four blocks bring each rectangle to its upper left corner and a positive size.
    if (wDest < 0) {
        xDest += wDest;
        wDest = -wDest;
    }
    if (hDest < 0) {
        yDest += hDest;
        hDest = -hDest;
    }
    if (wSrc < 0) {
        xSrc += wSrc;
        wSrc = -wSrc;
    }
    if (hSrc < 0) {
        ySrc += hSrc;
        hSrc = -hSrc;
    }
    // Checked before anything is allocated, since the buffers below hold the entire destination
    // and sometimes the entire source rectangle, whatever the clip leaves visible. Zero sizes fail
    // here too, so callers that treat them as success must return earlier.
    if (!FitsImageBound(wDest, hDest) || !FitsImageBound(wSrc, hSrc))
        return false;
    // Area averaging keeps a row of the destination's width per source row.
    if (mode == HALFTONE && !FitsImageBound(wDest, hSrc))
        return false;
    // Source pixels outside the source are black.
    std::vector<uint32_t> area;
    SBlitSource part;
    // A rectangle wholly inside the source is used in place, with the source's own stride.
    // Otherwise it is copied into a buffer prefilled with opaque black, so the scalers never read
    // outside the source.
    if (xSrc >= 0 && ySrc >= 0 && xSrc + wSrc <= source.width && ySrc + hSrc <= source.height) {
        part = SBlitSource{source.Row(ySrc) + xSrc, wSrc, hSrc, source.strideWords};
    } else {
        area.assign(static_cast<size_t>(wSrc) * static_cast<size_t>(hSrc), 0xFF000000u);
        for (int32_t y = std::max(0, ySrc); y < std::min(source.height, ySrc + hSrc); ++y)
            for (int32_t x = std::max(0, xSrc); x < std::min(source.width, xSrc + wSrc); ++x)
                area[static_cast<size_t>(y - ySrc) * static_cast<size_t>(wSrc) + static_cast<size_t>(x - xSrc)] = source.Row(y)[x];
        // The view points into `area`, which is declared outside this block so that it lives until
        // the scaling is done.
        part = SBlitSource{area.data(), wSrc, hSrc, wSrc};
    }
    std::vector<uint32_t> scaled(static_cast<size_t>(wDest) * static_cast<size_t>(hDest));
    // At equal sizes the pixels are copied as they are in either mode, so neither scaler runs.
    if (wDest == wSrc && hDest == hSrc) {
        for (int32_t y = 0; y < hSrc; ++y)
            std::memcpy(scaled.data() + static_cast<size_t>(y) * static_cast<size_t>(wDest), part.Row(y), static_cast<size_t>(wSrc) * 4);
    } else if (mode == HALFTONE) {
        AreaScale(part, scaled.data(), wDest, hDest);
    } else {
        NearestScale(part, scaled.data(), wDest, hDest);
    }
    // Mirroring is done on the scaled result, so the scalers need to handle only one direction.
    if (bMirrorX)
        for (int32_t y = 0; y < hDest; ++y)
            std::reverse(scaled.begin() + static_cast<ptrdiff_t>(y) * wDest, scaled.begin() + static_cast<ptrdiff_t>(y + 1) * wDest);
    // Rows are swapped in pairs from the outside in, so going only half way matters: a full loop
    // would swap them back. With 5 rows, 0 trades with 4 and 1 with 3, and row 2 stays.
    if (bMirrorY)
        for (int32_t y = 0; y < hDest / 2; ++y)
            std::swap_ranges(scaled.begin() + static_cast<ptrdiff_t>(y) * wDest, scaled.begin() + static_cast<ptrdiff_t>(y + 1) * wDest,
                             scaled.begin() + static_cast<ptrdiff_t>(hDest - 1 - y) * wDest);
    CopyInto(target, xDest, yDest, SBlitSource{scaled.data(), wDest, hDest, wDest});
    return true;
}

// Describes the context's surface without copying it; the view is good only as long as that
// surface is. Fails for a context that has no pixels.
bool SourceOf(HDC hSrc, SBlitSource* pSource)
{
    // This stride is in bytes, while SBlitSource counts words, hence the division by 4 below.
    SSurfacePixels pixels;
    if (!GetSurfacePixels(hSrc, &pixels) || pixels.pPixels == nullptr)
        return false;
    *pSource = SBlitSource{pixels.pPixels, pixels.width, pixels.height, pixels.stride / 4};
    return true;
}

// A DIB's layout, checked.
struct SDibLayout {
    // Valid only when ReadDibLayout returned true; a refused header may leave some of it filled
    // in.
    int32_t width = 0;
    int32_t height = 0;  // rows
    bool bBottomUp = true;
    int32_t bytesPerPixel = 0;
    // Bytes from one row to the next in memory, padding included.
    int32_t stride = 0;
};

// Accepts uncompressed 24 and 32-bit pictures only, and bounds their size, so that callers may
// allocate width * height pixels without checking again.
bool ReadDibLayout(const BITMAPINFO* pInfo, SDibLayout* pLayout)
{
    if (pInfo == nullptr)
        return false;
    const BITMAPINFOHEADER& header = pInfo->bmiHeader;
    // INT32_MIN has no positive counterpart in 32 bits, so it is refused before the height is
    // negated below. A header larger than BITMAPINFOHEADER is accepted, as only the common leading
    // fields are read.
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biCompression != BI_RGB ||
        (header.biBitCount != 24 && header.biBitCount != 32) || header.biWidth <= 0 || header.biHeight == 0 ||
        header.biHeight == INT32_MIN)
        return false;
    pLayout->width = header.biWidth;
    // The sign of the height gives only the row order: 100 and -100 both mean 100 rows, the first
    // stored bottom-up and the second top-down.
    pLayout->height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    pLayout->bBottomUp = header.biHeight > 0;
    pLayout->bytesPerPixel = header.biBitCount / 8;
    if (!FitsImageBound(pLayout->width, pLayout->height))
        return false;
    pLayout->stride = DibStride(pLayout->width, header.biBitCount);
    return true;
}

// The memory row of picture row `row` (counted from the first in memory)
// among the rows the bits hold; null outside them.
const uint8_t* DibRow(const uint8_t* pBits, const SDibLayout& layout, int64_t row, int64_t startScan, int64_t lines)
{
    // The bits start at row startScan, not at row 0. With startScan 10 and 4 lines, row 12 lies
    // two strides in, while rows 9 and 14 give null.
    if (row < 0 || row >= layout.height || row < startScan || row >= startScan + lines)
        return nullptr;
    return pBits + static_cast<size_t>(row - startScan) * static_cast<size_t>(layout.stride);
}

// Four 24-bit pixels per byte shuffle; the loads stay inside the row, since
// each takes 16 of the bytes from a pixel with at least six left.
__attribute__((target("ssse3"))) int32_t ConvertBgrWithShuffles(const uint8_t* pIn, uint32_t* pOut, int32_t count)
{
    // Each -1 makes the shuffle write a zero byte, which the OR with `alpha` then turns into 255.
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int32_t x = 0;
    // Six pixels are 18 bytes, enough for a 16-byte load, whereas five would be only 15. For a
    // count of 10 it converts at 0 and 4 and returns 8, leaving two pixels to the caller.
    for (; x + 6 <= count; x += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + static_cast<size_t>(x) * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + x), _mm_or_si128(_mm_shuffle_epi8(bytes, order), alpha));
    }
    return x;
}

// Must be asked before ConvertBgrWithShuffles is called: that function alone is built for SSSE3,
// and its instructions would fault on a processor without it. The answer is kept after the first
// call.
bool HasByteShuffles()
{
    static const bool bHas = __builtin_cpu_supports("ssse3");
    return bHas;
}

// Turns `count` stored pixels into opaque ARGB. For 24 bits, up to three stages each take over
// where the last one stopped, so x and pIn have to advance together. The fourth byte of a 32-bit
// pixel is ignored and alpha is set to 255.
void ConvertDibRow(const uint8_t* pIn, int32_t bytesPerPixel, uint32_t* pOut, int32_t count)
{
    if (bytesPerPixel == 3) {
        int32_t x = 0;
        if (HasByteShuffles()) {
            x = ConvertBgrWithShuffles(pIn, pOut, count);
            pIn += static_cast<size_t>(x) * 3;
        }
        // Four pixels from three little-endian words at a time.
        static_assert(std::endian::native == std::endian::little);
        // Twelve bytes hold four pixels, and memcpy reads them without needing aligned input. The
        // first word holds pixel 0 and the blue of pixel 1; the second has the green and red of
        // pixel 1 and the blue and green of pixel 2; the third has the red of pixel 2 and pixel 3.
        // A neighbour's byte that lands in the top eight bits is overwritten by the alpha OR.
        for (; x + 4 <= count; x += 4, pIn += 12) {
            uint32_t words[3];
            std::memcpy(words, pIn, sizeof(words));
            pOut[x] = words[0] | 0xFF000000u;
            pOut[x + 1] = words[0] >> 24 | words[1] << 8 | 0xFF000000u;
            pOut[x + 2] = words[1] >> 16 | words[2] << 16 | 0xFF000000u;
            pOut[x + 3] = words[2] >> 8 | 0xFF000000u;
        }
        // The last pixels are read byte by byte, as a word load could run past the end of the row.
        for (; x < count; ++x, pIn += 3)
            pOut[x] = 0xFF000000u | uint32_t{pIn[2]} << 16 | uint32_t{pIn[1]} << 8 | pIn[0];
    } else {
        for (int32_t x = 0; x < count; ++x, pIn += 4)
            pOut[x] = 0xFF000000u | uint32_t{pIn[2]} << 16 | uint32_t{pIn[1]} << 8 | pIn[0];
    }
}

} // namespace

// Returns the mode that was in force, or 0 when the context or the mode is refused. The mode is
// kept in the context and read by StretchBlt and StretchDIBits.
int SetStretchBltMode(HDC hDC, int iMode)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr || iMode < BLACKONWHITE || iMode > HALFTONE)
        return 0;
    return std::exchange(pState->stretchMode, iMode);
}

// Copies without scaling, and supports SRCCOPY only. Parts of the rectangle outside the source
// leave the destination as it was, whereas StretchBlt paints them black.
bool BitBlt(HDC hDC, int x, int y, int cx, int cy, HDC hSrc, int x1, int y1, DWORD rop)
{
    SGdiTarget target;
    SBlitSource source;
    if (rop != SRCCOPY || !GdiBeginDraw(hDC, &target) || !SourceOf(hSrc, &source))
        return false;
    // Negative sizes draw nothing here and still count as success; they don't mirror as they do in
    // StretchBlt.
    if (cx <= 0 || cy <= 0)
        return true;
    // Only what the source has is copied.
    const int32_t left = std::max(x1, 0);
    const int32_t top = std::max(y1, 0);
    // The sums are made in 64 bits so that a large x1 + cx can't wrap before it is cut to the
    // source.
    const int32_t right = std::min<int64_t>(int64_t{x1} + cx, source.width);
    const int32_t bottom = std::min<int64_t>(int64_t{y1} + cy, source.height);
    if (left >= right || top >= bottom)
        return true;
    std::vector<uint32_t> copy;
    SBlitSource part{source.Row(top) + left, right - left, bottom - top, source.strideWords};
    // CopyInto uses memcpy, which must not be given overlapping ranges, and rows written early
    // could be read again later as source. Only the part to be copied is saved.
    if (source.pPixels == target.pPixels) {
        // From a context onto itself: the source as it was before.
        copy.resize(static_cast<size_t>(part.width) * static_cast<size_t>(part.height));
        for (int32_t row = 0; row < part.height; ++row)
            std::memcpy(copy.data() + static_cast<size_t>(row) * static_cast<size_t>(part.width), part.Row(row),
                        static_cast<size_t>(part.width) * 4);
        part = SBlitSource{copy.data(), part.width, part.height, part.width};
    }
    // What was cut off the source's left and top shifts the destination by as much: with x1 = -3
    // the copy starts at source column 0 and lands at x + 3.
    CopyInto(target, x + (left - x1), y + (top - y1), part);
    return true;
}

bool StretchBlt(HDC hDC, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc, int wSrc, int hSrc,
                DWORD rop)
{
    SGdiTarget target;
    SBlitSource source;
    if (rop != SRCCOPY || !GdiBeginDraw(hDC, &target) || !SourceOf(hdcSrc, &source))
        return false;
    // StretchPixels refuses empty sizes, so they are answered here, as success.
    if (wDest == 0 || hDest == 0 || wSrc == 0 || hSrc == 0)
        return true;
    std::vector<uint32_t> copy;
    // The full surface is saved, not just the rectangle, so the source coordinates and their signs
    // can be passed on unchanged.
    if (source.pPixels == target.pPixels) {
        copy.resize(static_cast<size_t>(source.width) * static_cast<size_t>(source.height));
        for (int32_t row = 0; row < source.height; ++row)
            std::memcpy(copy.data() + static_cast<size_t>(row) * static_cast<size_t>(source.width), source.Row(row),
                        static_cast<size_t>(source.width) * 4);
        source = SBlitSource{copy.data(), source.width, source.height, source.width};
    }
    return StretchPixels(target, xDest, yDest, wDest, hDest, source, xSrc, ySrc, wSrc, hSrc, target.pState->stretchMode);
}

// Draws unscaled from a picture of which the caller may hold only a band: cLines rows starting at
// uStartScan. Rows outside the band are skipped, so a picture can be drawn by several calls with
// the same rectangle and successive bands. Returns the number of rows the band holds within the
// picture, even if the clip hid them, and 0 on failure.
int SetDIBitsToDevice(HDC hDC, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc, UINT uStartScan, UINT cLines,
                      const void* pBits, const BITMAPINFO* pInfo, UINT uColorUse)
{
    SGdiTarget target;
    SDibLayout layout;
    if (pBits == nullptr || uColorUse != DIB_RGB_COLORS || !ReadDibLayout(pInfo, &layout) || !GdiBeginDraw(hDC, &target))
        return 0;
    const auto* pBytes = static_cast<const uint8_t*>(pBits);
    // A band that starts past the picture's end counts as zero lines, and one that runs over it is
    // cut: height 100 with uStartScan 90 and cLines 20 gives 10.
    const int64_t lines = std::min<int64_t>(cLines, std::max<int64_t>(0, int64_t{layout.height} - uStartScan));
    const int64_t width = std::min<int64_t>(w, layout.width);
    const int64_t height = std::min<int64_t>(h, layout.height);
    for (const RECT& r : target.clip) {
        // Columns of the destination whose source column lies in the picture.
        const int64_t left = std::max<int64_t>({r.left, xDest, int64_t{xDest} - xSrc});
        // Destination column X shows source column X - xDest + xSrc, which has to stay below the
        // picture's width. With xDest 10, xSrc 5 and a picture 20 wide, drawing ends at column 25
        // even if w asks for 20 columns.
        const int64_t right = std::min<int64_t>({r.right, int64_t{xDest} + width, int64_t{xDest} - xSrc + layout.width});
        if (left >= right)
            continue;
        for (int64_t row = std::max<int64_t>(r.top, yDest); row < std::min<int64_t>(r.bottom, int64_t{yDest} + height); ++row) {
            const int64_t dy = row - yDest;
            // A bottom-up picture's rectangle starts at its lower left.
            const int64_t source = layout.bBottomUp ? int64_t{ySrc} + height - 1 - dy : int64_t{ySrc} + dy;
            const uint8_t* pRow = DibRow(pBytes, layout, source, uStartScan, lines);
            if (pRow == nullptr)
                continue;
            // Converts straight into the target row. The limits on left and right above keep both
            // the read and the write in range.
            ConvertDibRow(pRow + static_cast<size_t>(left - xDest + xSrc) * static_cast<size_t>(layout.bytesPerPixel),
                          layout.bytesPerPixel, target.Row(static_cast<int32_t>(row)) + left, static_cast<int32_t>(right - left));
        }
    }
    return static_cast<int>(lines);
}

// Needs the bits of the complete picture, unlike SetDIBitsToDevice. Returns the picture's height
// on success, also when an empty rectangle leaves nothing to draw, and 0 on failure.
int StretchDIBits(HDC hDC, int xDest, int yDest, int wDest, int hDest, int xSrc, int ySrc, int wSrc, int hSrc,
                  const void* pBits, const BITMAPINFO* pInfo, UINT uUsage, DWORD rop)
{
    SGdiTarget target;
    SDibLayout layout;
    if (pBits == nullptr || rop != SRCCOPY || uUsage != DIB_RGB_COLORS || !ReadDibLayout(pInfo, &layout) ||
        !GdiBeginDraw(hDC, &target))
        return 0;
    // Only the destination's sizes may be negative here, and they mirror the picture.
    if (wSrc < 0 || hSrc < 0)
        return 0;
    if (wDest == 0 || hDest == 0 || wSrc == 0 || hSrc == 0)
        return layout.height;
    // The whole picture top-down, then the common stretch.
    std::vector<uint32_t> picture(static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height));
    const auto* pBytes = static_cast<const uint8_t*>(pBits);
    for (int32_t y = 0; y < layout.height; ++y) {
        // Turns the stored order into top-down: in a bottom-up picture of 100 rows, the top row is
        // stored as number 99.
        const int32_t memoryRow = layout.bBottomUp ? layout.height - 1 - y : y;
        ConvertDibRow(pBytes + static_cast<size_t>(memoryRow) * static_cast<size_t>(layout.stride), layout.bytesPerPixel,
                      picture.data() + static_cast<size_t>(y) * static_cast<size_t>(layout.width), layout.width);
    }
    // A bottom-up picture's source rectangle is counted from its lower left.
    const int64_t top = layout.bBottomUp ? int64_t{layout.height} - ySrc - hSrc : int64_t{ySrc};
    const SBlitSource source{picture.data(), layout.width, layout.height, layout.width};
    // Keeps the narrowing to int below from changing the value, since `top` was worked out in 64
    // bits. With 100 rows, ySrc 10 and hSrc 30 it is 60.
    if (top < INT32_MIN / 2 || top > INT32_MAX / 2)
        return 0;
    if (!StretchPixels(target, xDest, yDest, wDest, hDest, source, xSrc, static_cast<int>(top), wSrc, hSrc, target.pState->stretchMode))
        return 0;
    return layout.height;
}

// Draws the icon through cairo, scaled to cx by cy; a size of zero or less means the icon's own.
// The last three parameters are ignored.
bool DrawIconEx(HDC hDC, int x, int y, HICON hIcon, int cx, int cy, UINT, HBRUSH, UINT)
{
    SGdiTarget target;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
    if (!GetIconPixels(hIcon, &width, &height, &pixels) || width <= 0 || height <= 0 || !GdiBeginDraw(hDC, &target))
        return false;
    if (cx <= 0)
        cx = width;
    if (cy <= 0)
        cy = height;
    // The surface uses the memory of `pixels` without copying it, so the vector must stay
    // unchanged and alive until the surface is destroyed.
    cairo_surface_t* pIcon = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_t* pCairo = GdiCairo(target);
    // Translation comes before scaling so that x and y stay in target pixels. Both must precede
    // setting the source, because cairo ties a source to the transformation in force at that
    // moment.
    cairo_translate(pCairo, x, y);
    cairo_scale(pCairo, static_cast<double>(cx) / width, static_cast<double>(cy) / height);
    cairo_set_source_surface(pCairo, pIcon, 0, 0);
    // At the icon's own size each pixel maps to exactly one, so no filtering is wanted; any other
    // size is smoothed.
    cairo_pattern_set_filter(cairo_get_source(pCairo), cx == width && cy == height ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_paint(pCairo);
    cairo_destroy(pCairo);
    cairo_surface_destroy(pIcon);
    return true;
}
