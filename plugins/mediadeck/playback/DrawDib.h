#pragma once
// The Video for Windows drawing calls as the player uses them, over the
// layer's blits. The handle holds nothing: drawing at the source's size is
// SetDIBitsToDevice into the context, at another size StretchDIBits.
#include <cstdint>

#include "platform/ui/Gdi.h"

struct HDRAWDIB__;
using HDRAWDIB = HDRAWDIB__*;

constexpr UINT DDF_SAME_HDC = 0x0004;
constexpr UINT DDF_SAME_DRAW = 0x0008;

HDRAWDIB DrawDibOpen();
bool DrawDibClose(HDRAWDIB hDD);
bool DrawDibBegin(HDRAWDIB hDD, HDC hDC, int dxDest, int dyDest, const BITMAPINFOHEADER* pHeader, int dxSrc,
                  int dySrc, UINT uFlags);
bool DrawDibDraw(HDRAWDIB hDD, HDC hDC, int xDest, int yDest, int dxDest, int dyDest, const BITMAPINFOHEADER* pHeader,
                 const void* pBits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT uFlags);
