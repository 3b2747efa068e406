#include "plugins/mediadeck/playback/DrawDib.h"

#include "platform/ui/Surface.h"

namespace {

// Every open handle is this one address: there is no state to keep.
char g_drawDibToken;

}  // namespace

HDRAWDIB DrawDibOpen()
{
    return reinterpret_cast<HDRAWDIB>(&g_drawDibToken);
}

bool DrawDibClose(HDRAWDIB hDD)
{
    return hDD != nullptr;
}

bool DrawDibBegin(HDRAWDIB hDD, HDC hDC, int, int, const BITMAPINFOHEADER* pHeader, int, int, UINT)
{
    return hDD != nullptr && hDC != nullptr && pHeader != nullptr;
}

bool DrawDibDraw(HDRAWDIB hDD, HDC hDC, int xDest, int yDest, int dxDest, int dyDest, const BITMAPINFOHEADER* pHeader,
                 const void* pBits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT)
{
    if (hDD == nullptr || hDC == nullptr || pHeader == nullptr || pBits == nullptr || dxDest <= 0 || dyDest <= 0)
        return false;
    // The header is the first member of BITMAPINFO; no colour table follows
    // for 24 and 32 bits.
    const auto* pInfo = reinterpret_cast<const BITMAPINFO*>(pHeader);
    if (dxDest == dxSrc && dyDest == dySrc) {
        const LONG rows = pHeader->biHeight < 0 ? -pHeader->biHeight : pHeader->biHeight;
        return SetDIBitsToDevice(hDC, xDest, yDest, static_cast<DWORD>(dxDest), static_cast<DWORD>(dyDest), xSrc, ySrc,
                                 0, static_cast<UINT>(rows), pBits, pInfo, DIB_RGB_COLORS) > 0;
    }
    return StretchDIBits(hDC, xDest, yDest, dxDest, dyDest, xSrc, ySrc, dxSrc, dySrc, pBits, pInfo, DIB_RGB_COLORS,
                         SRCCOPY) > 0;
}
