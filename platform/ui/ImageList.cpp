// Image lists and the drag image.
#include "platform/ui/ImageList.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ui/GdiObjects.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"

// The public handle is this object's address, and Lists() owns the object. Every entry in images
// holds exactly width * height pixels, row by row without padding; readers index or copy by that
// size, so any new way of adding an image has to keep to it.
struct HIMAGELIST__ {
    int32_t width = 0;
    int32_t height = 0;
    UINT flags = 0;
    struct SImage {
        std::vector<uint32_t> pixels;
        // Taken afresh whenever the image is added or replaced. It moves with the pixels when a
        // removal shifts the indexes, so it names the content and not the position.
        uint64_t serial = 0;
    };
    std::vector<SImage> images;
};

namespace {

// The largest image list: more would only be a program's fault.
constexpr size_t kMaximumImages = 65536;

// Allocated once and not freed, so that the lock still exists if an image list is touched while
// static objects are being destroyed at exit. Lists() does the same for the table.
std::mutex& ListsMutex()
{
    static auto* pMutex = new std::mutex();
    return *pMutex;
}

// Each list is stored under its own address, so taking an entry out of the table is what ends both
// the handle and the ownership.
std::unordered_map<HIMAGELIST, std::unique_ptr<HIMAGELIST__>>& Lists()
{
    static auto* pLists = new std::unordered_map<HIMAGELIST, std::unique_ptr<HIMAGELIST__>>();
    return *pLists;
}

// One counter serves all lists, so images in two lists do not share a number. It is increased
// before it is returned: the first number is 1, and 0 can stand for no image.
uint64_t NextSerial()
{
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

// The list of a live handle; image lists are used on the GUI thread, the
// lock only keeps the table whole.
HIMAGELIST__* Live(HIMAGELIST himl)
{
    // The handle is looked up by value and not dereferenced, so null or a destroyed list's address
    // simply is not found. The lock ends on return: the pointer stays good only while nobody
    // destroys the list.
    std::lock_guard<std::mutex> lock(ListsMutex());
    return Lists().count(himl) != 0 ? himl : nullptr;
}

struct SBitmapPixels {
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
};

// Copies the bitmap out, so that cutting it up afterwards does not depend on the GDI object. A
// handle of another kind is refused, and only that path releases the object by hand; otherwise the
// reference is left to CGdiRef.
bool ReadBitmap(HBITMAP hBitmap, SBitmapPixels* pOut)
{
    SGdiObject* pObject = GdiAcquire(hBitmap);
    if (pObject == nullptr)
        return false;
    CGdiRef<HBITMAP__> bitmap(pObject->kind == EGdiKind::Bitmap ? static_cast<HBITMAP__*>(pObject) : nullptr);
    if (!bitmap) {
        GdiRelease(pObject);
        return false;
    }
    pOut->pixels = bitmap->pixels;
    pOut->width = bitmap->width;
    pOut->height = bitmap->height;
    // CutImage computes its offsets from width and height alone, so a pixel buffer of any other
    // size has to be refused here.
    return pOut->pixels.size() == static_cast<size_t>(pOut->width) * static_cast<size_t>(pOut->height);
}

// The image at column x of a strip; white mask pixels are transparent.
std::vector<uint32_t> CutImage(const HIMAGELIST__& list, const SBitmapPixels& strip, const SBitmapPixels* pMask, int32_t x0)
{
    // Starting from zero leaves every part of the image that the strip does not cover fully
    // transparent.
    std::vector<uint32_t> image(static_cast<size_t>(list.width) * static_cast<size_t>(list.height), 0);
    for (int32_t y = 0; y < list.height && y < strip.height; ++y) {
        for (int32_t x = 0; x < list.width && x0 + x < strip.width; ++x) {
            // For a strip 48 wide cut into images 16 wide, pixel (2, 3) of the second image (x0 =
            // 16) is read from 3 * 48 + 18 = 162 and written to 3 * 16 + 2 = 50.
            const size_t from = static_cast<size_t>(y) * static_cast<size_t>(strip.width) + static_cast<size_t>(x0 + x);
            uint32_t pixel = strip.pixels[from];
            // Any colour bit that is set makes the pixel transparent, not just pure white; the
            // mask's top byte is ignored. Where the mask is smaller than the strip, the pixels
            // beyond it are kept as they are.
            if (pMask != nullptr && y < pMask->height && x0 + x < pMask->width &&
                (pMask->pixels[static_cast<size_t>(y) * static_cast<size_t>(pMask->width) + static_cast<size_t>(x0 + x)] &
                 0x00FFFFFFu) != 0)
                pixel = 0;
            image[static_cast<size_t>(y) * static_cast<size_t>(list.width) + static_cast<size_t>(x)] = pixel;
        }
    }
    return image;
}

// The pixels are a copy of the list's image, so changing or destroying the list during a drag does
// not affect what is dragged.
struct SDragState {
    SUiDragImage shown;
    std::vector<uint32_t> pixels;
};

SDragState& Drag()
{
    // Each thread has its own drag, so the calls of one drag must all come from the same thread.
    static thread_local SDragState drag;
    return drag;
}

} // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int)
{
    // The lower bound also protects ImageList_Add, which divides by the list's width.
    if (cx < 1 || cy < 1 || cx > 256 || cy > 256)
        return nullptr;
    auto pList = std::make_unique<HIMAGELIST__>();
    pList->width = cx;
    pList->height = cy;
    pList->flags = flags;
    // Taken before the move, which leaves pList null.
    HIMAGELIST himl = pList.get();
    std::lock_guard<std::mutex> lock(ListsMutex());
    Lists().emplace(himl, std::move(pList));
    return himl;
}

bool ImageList_Destroy(HIMAGELIST himl)
{
    // Declared outside the locked block, so that the list and its pixels are freed after the mutex
    // is released.
    std::unique_ptr<HIMAGELIST__> pList;
    {
        std::lock_guard<std::mutex> lock(ListsMutex());
        const auto it = Lists().find(himl);
        if (it == Lists().end())
            return false;
        pList = std::move(it->second);
        Lists().erase(it);
    }
    return true;
}

int ImageList_GetImageCount(HIMAGELIST himl)
{
    const HIMAGELIST__* pList = Live(himl);
    return pList != nullptr ? static_cast<int>(pList->images.size()) : 0;
}

bool ImageList_GetIconSize(HIMAGELIST himl, int* pcx, int* pcy)
{
    const HIMAGELIST__* pList = Live(himl);
    if (pList == nullptr || pcx == nullptr || pcy == nullptr)
        return false;
    *pcx = pList->width;
    *pcy = pList->height;
    return true;
}

int ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask)
{
    HIMAGELIST__* pList = Live(himl);
    SBitmapPixels strip;
    SBitmapPixels mask;
    if (pList == nullptr || !ReadBitmap(hbmImage, &strip) || strip.width < pList->width)
        return -1;
    // A mask that cannot be read counts as no mask, and the images are still added.
    const bool bMask = hbmMask != nullptr && ReadBitmap(hbmMask, &mask);
    // Whole images only: a strip 50 wide with images 16 wide gives 3, and the last 2 columns are
    // dropped. The width check above makes this at least 1.
    const int count = strip.width / pList->width;
    // Checked for the whole strip before the first image is added, so a strip that does not fit
    // adds nothing.
    if (pList->images.size() + static_cast<size_t>(count) > kMaximumImages)
        return -1;
    const int first = static_cast<int>(pList->images.size());
    for (int i = 0; i < count; ++i)
        pList->images.push_back({CutImage(*pList, strip, bMask ? &mask : nullptr, i * pList->width), NextSerial()});
    return first;
}

int ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hIcon)
{
    HIMAGELIST__* pList = Live(himl);
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
    if (pList == nullptr || !GetIconPixels(hIcon, &width, &height, &pixels))
        return -1;
    // The icon is treated as a strip with one image. Nothing is scaled: a larger icon is cropped
    // to its top left, a smaller one is padded with transparent pixels.
    SBitmapPixels icon{std::move(pixels), width, height};
    std::vector<uint32_t> image = CutImage(*pList, icon, nullptr, 0);
    if (i == -1) {
        if (pList->images.size() >= kMaximumImages)
            return -1;
        pList->images.push_back({std::move(image), NextSerial()});
        return static_cast<int>(pList->images.size()) - 1;
    }
    if (i < 0 || static_cast<size_t>(i) >= pList->images.size())
        return -1;
    pList->images[static_cast<size_t>(i)] = {std::move(image), NextSerial()};
    return i;
}

bool ImageList_Replace(HIMAGELIST himl, int i, HBITMAP hbmImage, HBITMAP hbmMask)
{
    HIMAGELIST__* pList = Live(himl);
    SBitmapPixels strip;
    SBitmapPixels mask;
    if (pList == nullptr || i < 0 || static_cast<size_t>(i) >= pList->images.size() || !ReadBitmap(hbmImage, &strip))
        return false;
    const bool bMask = hbmMask != nullptr && ReadBitmap(hbmMask, &mask);
    // Only the leftmost image of the bitmap is used, however wide it is. The new serial tells
    // holders of the old picture that it is out of date.
    pList->images[static_cast<size_t>(i)] = {CutImage(*pList, strip, bMask ? &mask : nullptr, 0), NextSerial()};
    return true;
}

bool ImageList_Remove(HIMAGELIST himl, int i)
{
    HIMAGELIST__* pList = Live(himl);
    if (pList == nullptr)
        return false;
    if (i == -1) {
        pList->images.clear();
        return true;
    }
    if (i < 0 || static_cast<size_t>(i) >= pList->images.size())
        return false;
    // Removing index 1 turns the old index 2 into 1, so several removals by index should run from
    // the highest down. The images that move keep their serials.
    pList->images.erase(pList->images.begin() + i);
    return true;
}

// pPixels carries no length: it must point to at least width * height values of the list's size,
// which are copied.
int UiImageListAddPixels(HIMAGELIST himl, const uint32_t* pPixels)
{
    HIMAGELIST__* pList = Live(himl);
    if (pList == nullptr || pPixels == nullptr || pList->images.size() >= kMaximumImages)
        return -1;
    pList->images.push_back(
        {std::vector<uint32_t>(pPixels, pPixels + static_cast<size_t>(pList->width) * static_cast<size_t>(pList->height)),
         NextSerial()});
    return static_cast<int>(pList->images.size()) - 1;
}

// Each output may be null when it is not wanted, and none is written when the result is false.
bool UiImageListPixels(HIMAGELIST himl, int i, std::vector<uint32_t>* pPixels, int32_t* pWidth, int32_t* pHeight,
                       uint64_t* pSerial)
{
    const HIMAGELIST__* pList = Live(himl);
    if (pList == nullptr || i < 0 || static_cast<size_t>(i) >= pList->images.size())
        return false;
    if (pPixels != nullptr)
        *pPixels = pList->images[static_cast<size_t>(i)].pixels;
    if (pWidth != nullptr)
        *pWidth = pList->width;
    if (pHeight != nullptr)
        *pHeight = pList->height;
    if (pSerial != nullptr)
        *pSerial = pList->images[static_cast<size_t>(i)].serial;
    return true;
}

// Draws by way of a temporary icon made and destroyed in each call. The style argument is ignored.
bool ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT)
{
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    if (!UiImageListPixels(himl, i, &pixels, &width, &height, nullptr))
        return false;
    const HICON hIcon = CreateIconFromPixels(width, height, pixels.data());
    const bool bDrawn = DrawIconEx(hdcDst, x, y, hIcon, 0, 0, 0, nullptr, DI_NORMAL);
    DestroyIcon(hIcon);
    return bDrawn;
}

HICON ImageList_GetIcon(HIMAGELIST himl, int i, UINT)
{
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    if (!UiImageListPixels(himl, i, &pixels, &width, &height, nullptr))
        return nullptr;
    return CreateIconFromPixels(width, height, pixels.data());
}

// A second drag is refused until ImageList_EndDrag. The image is not shown yet: bShown stays false
// until ImageList_DragEnter gives it a window and a position.
bool ImageList_BeginDrag(HIMAGELIST himlTrack, int iTrack, int dxHotspot, int dyHotspot)
{
    SDragState& drag = Drag();
    if (drag.shown.bDragging)
        return false;
    int32_t width = 0;
    int32_t height = 0;
    if (!UiImageListPixels(himlTrack, iTrack, &drag.pixels, &width, &height, nullptr))
        return false;
    drag.shown = SUiDragImage();
    drag.shown.bDragging = true;
    drag.shown.hotspot = POINT{dxHotspot, dyHotspot};
    drag.shown.width = width;
    drag.shown.height = height;
    // The call carries no data, so the drag state has to be complete before it is made; the other
    // drag functions keep the same order.
    UiBackendForThisThread().DragImageChanged();
    return true;
}

bool ImageList_DragEnter(HWND hWndLock, int x, int y)
{
    SDragState& drag = Drag();
    if (!drag.shown.bDragging || (hWndLock != nullptr && !IsWindow(hWndLock)))
        return false;
    drag.shown.hWndLock = hWndLock;
    drag.shown.bShown = true;
    drag.shown.position = POINT{x, y};
    UiBackendForThisThread().DragImageChanged();
    return true;
}

bool ImageList_DragMove(int x, int y)
{
    SDragState& drag = Drag();
    if (!drag.shown.bDragging)
        return false;
    drag.shown.position = POINT{x, y};
    UiBackendForThisThread().DragImageChanged();
    return true;
}

// Only hides the image. The drag and its pixels remain, so ImageList_DragEnter can show it again,
// perhaps over another window. The window argument is ignored.
bool ImageList_DragLeave(HWND)
{
    SDragState& drag = Drag();
    drag.shown.bShown = false;
    UiBackendForThisThread().DragImageChanged();
    return drag.shown.bDragging;
}

void ImageList_EndDrag()
{
    // Replacing the whole state drops the copied pixels and clears bDragging, which lets the next
    // drag begin.
    Drag() = SDragState();
    UiBackendForThisThread().DragImageChanged();
}

// Also succeeds while the image is hidden, since it asks for a drag and not for bShown. Without a
// drag the output is left alone.
bool UiDragImagePixels(std::vector<uint32_t>* pPixels)
{
    const SDragState& drag = Drag();
    if (!drag.shown.bDragging)
        return false;
    *pPixels = drag.pixels;
    return true;
}

SUiDragImage UiCurrentDragImage()
{
    return Drag().shown;
}
