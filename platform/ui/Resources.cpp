/*
 * Keeps a process-wide registry of the resources each loaded module brings, and turns them into
 * strings, icons, bitmaps, menus, accelerators and dialogs. Modules are keyed by load address:
 * registration works it out from an address inside the module, and lookups take the same value as
 * the HMODULE. Byte resources sit in registered tables that are searched in order, while C++
 * templates sit in a map by type and number. The loaders find their source under the registry's
 * lock and then decode or build after it is released; only string parsing runs while it is held.
 */
#include "platform/ui/Resources.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"

namespace {

// The number of a module's string table among its RT_STRING resources; no
// Windows string block has it.
constexpr uint32_t kStringTableNumber = 0;

// The arrays tables and counts run in parallel: counts[i] is the length of tables[i], so both must
// grow together. The objects map is keyed by type, then number. The strings map is a cache that
// holds good only while bStringsParsed is true.
struct SModuleResources {
    std::vector<const SUiResource*> tables;
    std::vector<size_t> counts;
    std::map<std::pair<uint32_t, uint32_t>, const void*> objects;
    bool bStringsParsed = false;
    std::map<uint32_t, std::wstring> strings;
};

// The lock covers the map and everything inside its entries, including the string cache that
// LoadString fills during what looks like a plain read.
struct SResourceRegistry {
    std::mutex lock;
    std::map<uintptr_t, SModuleResources> modules;
};

SResourceRegistry& Registry()
{
    // Never destroyed: modules unregister from their static destructors.
    static SResourceRegistry* pRegistry = new SResourceRegistry;
    return *pRegistry;
}

// Asks the dynamic loader which loaded object contains the address and takes that object's base as
// the module's key. Gives 0 for a null address or one in no loaded object, and the registering
// calls store nothing under 0.
uintptr_t ModuleOf(const void* pAnchor)
{
    Dl_info info{};
    if (pAnchor == nullptr || dladdr(pAnchor, &info) == 0)
        return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Appends one UTF-8 sequence as a code point; a broken one becomes U+FFFD.
size_t DecodeUtf8(const unsigned char* p, size_t n, std::wstring& out)
{
    const unsigned char c = p[0];
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. For
    // example 0xE2 >> 4 is 14, so three. A stray continuation byte such as 0x80 fits none and gets
    // 0. The caller must pass at least one byte.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || length > n) {
        out += L'\xFFFD';
        return 1;
    }
    // Keeps the payload bits of the lead byte; each following byte adds six. C3 A9 gives 3, then 3
    // << 6 | 0x29 = 0xE9.
    uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            out += L'\xFFFD';
            // Consumes only the bytes before the offending one, which is then decoded afresh: C3
            // 41 gives U+FFFD and then "A", so the letter is not lost.
            return i;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Four bytes can carry up to 0x1FFFFF, so values past the last Unicode code point are replaced
    // too.
    out += cp <= 0x10FFFF ? static_cast<wchar_t>(cp) : L'\xFFFD';
    return length;
}

// Lines "number text"; a line without a number is skipped.
void ParseStrings(const SUiResource& table, std::map<uint32_t, std::wstring>& strings)
{
    const unsigned char* p = table.pData;
    const unsigned char* const end = p + table.size;
    while (p < end) {
        const unsigned char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        const unsigned char* q = p;
        uint64_t number = 0;
        bool bDigits = false;
        // The bound is tested before each digit, so the 64-bit value cannot overflow however long
        // the digit run is. 4294967296 stops the loop and is then refused below as too big for a
        // key.
        while (q < lineEnd && *q >= '0' && *q <= '9' && number <= 0xFFFFFFFF) {
            number = number * 10 + (*q++ - '0');
            bDigits = true;
        }
        // Just one space or tab is the separator; further blanks belong to the text. A number
        // followed directly by the line's end is skipped, while a number and a blank give an empty
        // string.
        if (bDigits && number <= 0xFFFFFFFF && q < lineEnd && (*q == ' ' || *q == '\t')) {
            ++q;
            const unsigned char* textEnd = lineEnd;
            // Drops the carriage return of a CRLF line end so that it does not end up in the
            // string.
            if (textEnd > q && textEnd[-1] == '\r')
                --textEnd;
            std::wstring text;
            while (q < textEnd)
                q += DecodeUtf8(q, static_cast<size_t>(textEnd - q), text);
            // When a number occurs twice, the later line wins.
            strings[static_cast<uint32_t>(number)] = std::move(text);
        }
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

// The caller must hold the registry's lock. Tables are searched in the order of registration and
// the first match wins. The result points into the module's own table, not into the registry, so
// it can be used after the lock is released.
const SUiResource* FindLocked(SModuleResources& module, uint32_t number, uint32_t type)
{
    for (size_t t = 0; t < module.tables.size(); ++t) {
        for (size_t i = 0; i < module.counts[t]; ++i) {
            const SUiResource& r = module.tables[t][i];
            if (r.type == type && r.number == number)
                return &r;
        }
    }
    return nullptr;
}

// The picture of the module's resource, at the size asked for.
bool LoadPicture(HMODULE hModule, const wchar_t* wszName, uint32_t type, int cx, int cy, SUiImage* pImage)
{
    if (!IS_INTRESOURCE(wszName))
        return false;
    // The name's pointer value is itself the number. The lock is held only inside FindResource, so
    // decoding does not block other lookups.
    const SUiResource* pResource = FindResource(hModule, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wszName)), type);
    if (pResource == nullptr || !UiDecodeImageFromMemory(pResource->pData, pResource->size, pImage))
        return false;
    // Each side falls back on its own and proportions are not kept: 32 by 0 asked of a 64 by 48
    // picture gives 32 by 48.
    const int32_t width = cx > 0 ? cx : pImage->width;
    const int32_t height = cy > 0 ? cy : pImage->height;
    if (width == pImage->width && height == pImage->height)
        return true;
    // Multiplied in 64 bits, as two large sides would overflow 32, and checked before the pixel
    // buffer is allocated.
    if (static_cast<int64_t>(width) * height > kUiImageMaximumPixels)
        return false;
    SUiImage scaled;
    scaled.width = width;
    scaled.height = height;
    scaled.stride = width * 4;
    scaled.pixels.resize(static_cast<size_t>(scaled.stride) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        // Adding half the source height samples near the middle of each target row's span.
        // Shrinking 4 rows to 2 takes rows (0 + 2) / 2 = 1 and (4 + 2) / 2 = 3. Columns work the
        // same way.
        const int64_t sy = (static_cast<int64_t>(y) * pImage->height + pImage->height / 2) / height;
        const uint8_t* pRow = pImage->pixels.data() + static_cast<size_t>(std::min<int64_t>(sy, pImage->height - 1)) * pImage->stride;
        uint8_t* pOut = scaled.pixels.data() + static_cast<size_t>(y) * scaled.stride;
        for (int32_t x = 0; x < width; ++x) {
            const int64_t sx = std::min<int64_t>((static_cast<int64_t>(x) * pImage->width + pImage->width / 2) / width, pImage->width - 1);
            std::copy_n(pRow + sx * 4, 4, pOut + static_cast<size_t>(x) * 4);
        }
    }
    *pImage = std::move(scaled);
    return true;
}

// Repacks four-byte pixels into 32-bit words with alpha in the top byte and bytes 2, 1 and 0 below
// it, multiplying the colours by alpha. Rows are found by stride in the source but lie packed in
// the result. In the rounding, colour 255 at alpha 128 gives t = 32768, then (32768 + 128) >> 8 =
// 128.
HICON IconFromImage(const SUiImage& image)
{
    std::vector<uint32_t> pixels(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* pIn = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride);
        for (int32_t x = 0; x < image.width; ++x, pIn += 4) {
            const uint32_t a = pIn[3];
            // Premultiplied, rounded as cairo does.
            auto mul = [a](uint32_t c) { const uint32_t t = c * a + 0x80; return (t + (t >> 8)) >> 8; };
            pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] =
                a << 24 | mul(pIn[2]) << 16 | mul(pIn[1]) << 8 | mul(pIn[0]);
        }
    }
    return CreateIconFromPixels(image.width, image.height, pixels.data());
}

const SDialogTemplate* DialogByName(HMODULE hModule, const wchar_t* wszTemplate)
{
    if (!IS_INTRESOURCE(wszTemplate))
        return nullptr;
    return LoadDialogTemplate(hModule, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wszTemplate)));
}

}  // namespace

// May be called several times for one module; tables add up. An anchor that names no module, or a
// null table, is ignored.
void UiRegisterModuleResources(const void* pAnchor, const SUiResource* pTable, size_t nCount)
{
    const uintptr_t module = ModuleOf(pAnchor);
    if (module == 0 || pTable == nullptr)
        return;
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    SModuleResources& entry = registry.modules[module];
    entry.tables.push_back(pTable);
    entry.counts.push_back(nCount);
    // Makes the next LoadString parse again, since a string table may have arrived after an
    // earlier call found none.
    entry.bStringsParsed = false;
}

void UiRegisterResourceObject(const void* pAnchor, uint32_t type, uint32_t number, const void* pObject)
{
    const uintptr_t module = ModuleOf(pAnchor);
    if (module == 0)
        return;
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Registering the same type and number again replaces the earlier pointer.
    registry.modules[module].objects[{type, number}] = pObject;
}

void UiUnregisterResourceObject(const void* pAnchor, uint32_t type, uint32_t number)
{
    const uintptr_t module = ModuleOf(pAnchor);
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // The module's entry may already be gone, since UiUnregisterModuleResources drops its objects
    // too; then there is nothing left to do.
    const auto it = registry.modules.find(module);
    if (it == registry.modules.end())
        return;
    it->second.objects.erase({type, number});
    // The entry goes with its last content. The tables must be checked as well, or removing the
    // last template would also drop byte resources still registered.
    if (it->second.objects.empty() && it->second.tables.empty())
        registry.modules.erase(it);
}

void UiUnregisterModuleResources(const void* pAnchor)
{
    const uintptr_t module = ModuleOf(pAnchor);
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.modules.erase(module);
}

// The handle must equal the module's load address as ModuleOf finds it.
const SUiResource* FindResource(HMODULE hModule, uint32_t number, uint32_t type)
{
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.modules.find(reinterpret_cast<uintptr_t>(hModule));
    return it != registry.modules.end() ? FindLocked(it->second, number, type) : nullptr;
}

// Takes type before number, the reverse of FindResource; both are uint32_t, so the compiler will
// not catch a swap.
const void* UiFindResourceObject(HMODULE hModule, uint32_t type, uint32_t number)
{
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.modules.find(reinterpret_cast<uintptr_t>(hModule));
    if (it == registry.modules.end())
        return nullptr;
    const auto object = it->second.objects.find({type, number});
    return object != it->second.objects.end() ? object->second : nullptr;
}

// Parses the module's string table on the first call and answers from the cache afterwards. A
// result of 0 can mean an unknown module, an unknown number or a string that is empty.
int LoadString(HMODULE hModule, uint32_t number, std::wstring& text)
{
    text.clear();
    SResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.modules.find(reinterpret_cast<uintptr_t>(hModule));
    if (it == registry.modules.end())
        return 0;
    SModuleResources& module = it->second;
    if (!module.bStringsParsed) {
        module.strings.clear();
        if (const SUiResource* pTable = FindLocked(module, kStringTableNumber, RT_STRING))
            ParseStrings(*pTable, module.strings);
        // Set even when no table was found, so that a module without strings is not searched again
        // on each call.
        module.bStringsParsed = true;
    }
    const auto found = module.strings.find(number);
    if (found == module.strings.end())
        return 0;
    // Copied while the lock is held, because a later parse clears the map.
    text = found->second;
    return static_cast<int>(text.size());
}

std::wstring LoadString(HMODULE hModule, uint32_t number)
{
    std::wstring text;
    LoadString(hModule, number, text);
    return text;
}

// The cast relies on what was registered: the registry keeps bare pointers, so an object stored
// under RT_DIALOG must really be an SDialogTemplate. The menu and accelerator loaders below rely
// on their types in the same way.
const SDialogTemplate* LoadDialogTemplate(HMODULE hModule, uint32_t number)
{
    return static_cast<const SDialogTemplate*>(UiFindResourceObject(hModule, RT_DIALOG, number));
}

const SMenuTemplate* LoadMenuTemplate(HMODULE hModule, uint32_t number)
{
    return static_cast<const SMenuTemplate*>(UiFindResourceObject(hModule, RT_MENU, number));
}

const SAcceleratorTemplate* LoadAcceleratorTemplate(HMODULE hModule, uint32_t number)
{
    return static_cast<const SAcceleratorTemplate*>(UiFindResourceObject(hModule, RT_ACCELERATOR, number));
}

HMENU LoadMenu(HMODULE hModule, const wchar_t* wszName)
{
    if (!IS_INTRESOURCE(wszName))
        return nullptr;
    const SMenuTemplate* pMenu = LoadMenuTemplate(hModule, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wszName)));
    return pMenu != nullptr ? LoadMenuIndirect(*pMenu) : nullptr;
}

HACCEL LoadAccelerators(HMODULE hModule, const wchar_t* wszName)
{
    if (!IS_INTRESOURCE(wszName))
        return nullptr;
    const SAcceleratorTemplate* pTable =
        LoadAcceleratorTemplate(hModule, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wszName)));
    return pTable != nullptr ? CreateAcceleratorTable(pTable->entries.data(), static_cast<int>(pTable->entries.size()))
                             : nullptr;
}

INT_PTR DialogBoxParam(HMODULE hModule, const wchar_t* wszTemplate, HWND hWndOwner, DLGPROC pProc, LPARAM lInitParam)
{
    const SDialogTemplate* pDialog = DialogByName(hModule, wszTemplate);
    // Calls the overload that takes the template itself; this is not recursion.
    return pDialog != nullptr ? DialogBoxParam(*pDialog, hWndOwner, pProc, lInitParam) : -1;
}

HWND CreateDialogParam(HMODULE hModule, const wchar_t* wszTemplate, HWND hWndParent, DLGPROC pProc, LPARAM lInitParam)
{
    const SDialogTemplate* pDialog = DialogByName(hModule, wszTemplate);
    return pDialog != nullptr ? CreateDialogParam(*pDialog, hWndParent, pProc, lInitParam) : nullptr;
}

HICON LoadIcon(HMODULE hModule, const wchar_t* wszName)
{
    SUiImage image;
    return LoadPicture(hModule, wszName, RT_GROUP_ICON, 0, 0, &image) ? IconFromImage(image) : nullptr;
}

HANDLE LoadImage(HMODULE hModule, const wchar_t* wszName, UINT uType, int cx, int cy, UINT fuLoad)
{
    // The system's default icon size.
    constexpr int kDefaultIconSide = 32;
    SUiImage image;
    if (uType == IMAGE_ICON) {
        // Only a side left at 0 becomes 32, so 16 by 0 gives 16 by 32. The flag has no effect on
        // bitmaps.
        if ((fuLoad & LR_DEFAULTSIZE) != 0) {
            cx = cx == 0 ? kDefaultIconSide : cx;
            cy = cy == 0 ? kDefaultIconSide : cy;
        }
        return LoadPicture(hModule, wszName, RT_GROUP_ICON, cx, cy, &image) ? IconFromImage(image) : nullptr;
    }
    if (uType == IMAGE_BITMAP)
        return LoadPicture(hModule, wszName, RT_BITMAP, cx, cy, &image) ? UiCreateBitmapFromImage(image) : nullptr;
    return nullptr;
}
