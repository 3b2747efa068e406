#pragma once
// Image lists: images of one fixed size (32-bit premultiplied ARGB, with
// the mask turned into transparency), added from a bitmap strip, an icon
// or pixels, and drawn by list and tree views. Used on the GUI thread; a
// dead or foreign handle is refused. The drag image that tree views make
// for a drag lives here too.
#include <cstdint>
#include <vector>

#include "platform/ui/Gdi.h"

struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;

constexpr UINT ILC_MASK = 0x0001;
constexpr UINT ILC_COLOR32 = 0x0020;
constexpr UINT ILD_NORMAL = 0x0000;
constexpr UINT ILD_TRANSPARENT = 0x0001;

// Null for a size outside 1 to 256.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
bool ImageList_Destroy(HIMAGELIST himl);
int ImageList_GetImageCount(HIMAGELIST himl);
bool ImageList_GetIconSize(HIMAGELIST himl, int* pcx, int* pcy);
// A strip: the bitmap's width over the list's width images, from the left;
// white pixels of the mask are transparent. The first new index, or -1.
int ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask);
// An icon of the list's size (-1 appends); the index, or -1.
int ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hIcon);
inline int ImageList_AddIcon(HIMAGELIST himl, HICON hIcon)
{
    return ImageList_ReplaceIcon(himl, -1, hIcon);
}
bool ImageList_Replace(HIMAGELIST himl, int i, HBITMAP hbmImage, HBITMAP hbmMask);
// -1 removes them all; the later images move down.
bool ImageList_Remove(HIMAGELIST himl, int i);
bool ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT fStyle);
// A new icon with the image's pixels (the caller destroys it).
HICON ImageList_GetIcon(HIMAGELIST himl, int i, UINT flags);

// The layer's own: pixels of the list's size (premultiplied ARGB), appended.
int UiImageListAddPixels(HIMAGELIST himl, const uint32_t* pPixels);
// One image's pixels and a number that changes whenever the image does (a
// backend's picture of it is made once per number).
bool UiImageListPixels(HIMAGELIST himl, int i, std::vector<uint32_t>* pPixels, int32_t* pWidth, int32_t* pHeight,
                       uint64_t* pSerial);

// Dragging an image: begin with an image and the hot spot, enter a window,
// move, leave and end. Points are from the lock window's top left (null:
// the screen). One drag at a time.
bool ImageList_BeginDrag(HIMAGELIST himlTrack, int iTrack, int dxHotspot, int dyHotspot);
bool ImageList_DragEnter(HWND hWndLock, int x, int y);
bool ImageList_DragMove(int x, int y);
bool ImageList_DragLeave(HWND hWndLock);
void ImageList_EndDrag();

struct SUiDragImage {
    bool bDragging = false;
    bool bShown = false;
    HWND hWndLock = nullptr;
    POINT hotspot;
    POINT position;  // where the hot spot is, in the lock window's coordinates
    int32_t width = 0;
    int32_t height = 0;
};
SUiDragImage UiCurrentDragImage();
// The dragged image's pixels (width × height of the drag image).
bool UiDragImagePixels(std::vector<uint32_t>* pPixels);
