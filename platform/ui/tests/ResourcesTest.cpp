/*
 * Checks that the test program and a loaded fixture module each find their own resources, even
 * where both use the same type and number. Strings, menus, accelerators, icons, bitmaps, HTML
 * pages and dialogs are asked for through a module handle, and pictures are also decoded straight
 * from memory. The tables defined here are registered by static objects or by hand inside the
 * first test; the module's own arrive with LoadLibrary and go with FreeLibrary, so a test that
 * needs them loads the module first. TakeIcon and TakeBitmap turn a handle into plain pixels and
 * free it, so the expectations hold no handles.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ui/Image.h"
#include "platform/ui/Module.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/ScriptedResponder.h"

namespace {

// Menu 100 of the test program and of the module, and the program's
// accelerators 100; the module has none.
const SMenuTemplate kProgramMenu{100, {{L"&File", 0, MF_STRING, {{L"E&xit", 57665}}}}};
// Its first item differs from the program menu's, so a lookup in the wrong module shows in the
// text.
const SMenuTemplate kModuleMenu{100, {{L"&View", 0, MF_STRING, {{L"&Status Bar", 59393}}}}};
const SAcceleratorTemplate kProgramAccelerators{100, {{FVIRTKEY | FCONTROL, 'Q', 57665}}};
// Stands below its table because objects of one source file are constructed in the order of their
// definition.
const CUiAcceleratorResource kProgramAcceleratorsResource(100, kProgramAccelerators);

std::wstring FirstItemText(HMENU hMenu)
{
    // By position, since an item that opens a popup has no command number to ask by.
    return GetMenuString(hMenu, 0, MF_BYPOSITION);
}

// The test program's dialog 100; the fixture module has its own 100.
const SDialogTemplate kProgramDialog{
    101, L"Programm", 0, 0, 120, 60, WS_POPUP | WS_CAPTION,
    {{WC_STATIC, 1003, L"Nur im Programm", 7, 7, 100, 8, 0, 0}, {WC_BUTTON, IDOK, L"OK", 7, 30, 50, 14, BS_DEFPUSHBUTTON, 0}}};
// Two numbers meet here: 100 is the one a caller loads by, while the template's own iID, 101, is
// what a responder gets to see.
const CUiDialogResource kProgramDialogResource(100, kProgramDialog);

// One pixel of a picture as 0xAARRGGBB (straight alpha).
uint32_t ImagePixel(const SUiImage& image, int x, int y)
{
    // Rows are stride bytes apart, and the casts come before the products so that these are
    // computed in size_t.
    const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.stride) + static_cast<size_t>(x) * 4;
    // The bytes lie as blue, green, red, alpha: 00 00 FF FF in memory gives 0xFFFF0000, opaque
    // red.
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// The sizes stay -1 when no icon was loaded, so a failed load shows up in the size check.
struct SLoadedIcon {
    int32_t width = -1;
    int32_t height = -1;
    std::vector<uint32_t> pixels;  // premultiplied
};

// The icon's size and pixels; the icon is destroyed.
SLoadedIcon TakeIcon(HICON hIcon)
{
    SLoadedIcon icon;
    if (hIcon != nullptr) {
        // The pixels go into the vector first; after DestroyIcon the handle must not be used.
        GetIconPixels(hIcon, &icon.width, &icon.height, &icon.pixels);
        DestroyIcon(hIcon);
    }
    return icon;
}

// The bitmap's picture; the bitmap is deleted.
SUiImage TakeBitmap(HANDLE hBitmap)
{
    SUiImage image;
    // A null handle gives the image as constructed, which then fails the caller's check of its
    // width.
    if (hBitmap != nullptr) {
        UiImageFromBitmap(static_cast<HBITMAP>(hBitmap), &image);
        DeleteObject(static_cast<HBITMAP>(hBitmap));
    }
    return image;
}

// Width and height from a PNG's IHDR chunk; -1 when it is no PNG.
std::pair<int, int> PngSize(const SUiResource* pResource)
{
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes are 8 of signature, 4 of chunk length, 4 of chunk type and 4 each for width and
    // height. The size is tested before memcmp, so a short resource is not read past its end.
    if (pResource == nullptr || pResource->size < 24 || std::memcmp(pResource->pData, kSignature, 8) != 0)
        return {-1, -1};
    // PNG stores numbers with the highest byte first: 00 00 00 30 gives 48.
    auto be32 = [&](size_t at) {
        const unsigned char* p = pResource->pData + at;
        return static_cast<int>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    };
    return {be32(16), be32(20)};
}

// Null gives an empty text, so a missing page fails the caller's search instead of crashing it.
// The length comes from the resource, which needs no terminator.
std::string Text(const SUiResource* pResource)
{
    return pResource != nullptr ? std::string(reinterpret_cast<const char*>(pResource->pData), pResource->size) : "";
}

}  // namespace

TEST(UiResources, EachModuleFindsItsOwnResourcesByNumberWhenNumbersCollide)
{
    HMODULE hProgram = GetModuleHandle(nullptr);
    HMODULE hModule = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hModule, nullptr);
    // The first argument is an address that names the owner; the table lies in the program itself,
    // so the program owns it.
    UiRegisterResourceObject(&kProgramMenu, RT_MENU, 100, &kProgramMenu);
    // Registered on the module's behalf: any address inside it names it.
    const void* pInModule = GetProcAddress(hModule, "FixtureAdd");
    UiRegisterResourceObject(pInModule, RT_MENU, 100, &kModuleMenu);

    // An empty wszText stands for a number that is not found: LoadString then has to return 0 and
    // empty the text.
    struct SStringCase {
        HMODULE hModule;
        uint32_t number;
        const wchar_t* wszText;
    };
    // 57345 exists in both modules with different texts. The rows with an empty text ask one
    // module for a number only the other has, or pass a null handle, which does not stand for the
    // program here.
    const SStringCase strings[] = {
        {hProgram, 57345, L"Ready"},
        {hModule, 57345, L"Bereit"},
        {hProgram, 61446, L"Caf\u00E9 \u2192 \U0001F4E1"},
        {hModule, 57346, L"Nur im Modul"},
        {hProgram, 57346, L""},
        {hModule, 61446, L""},
        {nullptr, 57345, L""},
    };
    for (const SStringCase& c : strings) {
        // Filled beforehand, so that a failed lookup is seen to clear it.
        std::wstring text = L"old";
        EXPECT_EQ(LoadString(c.hModule, c.number, text), static_cast<int>(std::wcslen(c.wszText))) << c.number;
        EXPECT_EQ(text, c.wszText) << c.number;
    }

    EXPECT_EQ(PngSize(FindResource(hProgram, 128, RT_GROUP_ICON)), std::make_pair(32, 32));
    EXPECT_EQ(PngSize(FindResource(hModule, 128, RT_GROUP_ICON)), std::make_pair(16, 16));
    // The toolbar strip: three 16x15 buttons side by side.
    EXPECT_EQ(PngSize(FindResource(hProgram, 130, RT_BITMAP)), std::make_pair(48, 15));
    EXPECT_EQ(PngSize(FindResource(hModule, 130, RT_BITMAP)), std::make_pair(16, 15));
    EXPECT_EQ(FindResource(hProgram, 128, RT_BITMAP), nullptr) << "the type is part of the key";
    EXPECT_NE(Text(FindResource(hProgram, 200, RT_HTML)).find("program page"), std::string::npos);
    EXPECT_NE(Text(FindResource(hModule, 200, RT_HTML)).find("module page"), std::string::npos);

    // Addresses are compared: the loader returns the registered table itself, not a copy.
    EXPECT_EQ(LoadMenuTemplate(hProgram, 100), &kProgramMenu);
    EXPECT_EQ(LoadMenuTemplate(hModule, 100), &kModuleMenu);
    for (const auto& [hFrom, wszFirst] : {std::pair{hProgram, L"&File"}, std::pair{hModule, L"&View"}}) {
        HMENU hMenu = LoadMenu(hFrom, MAKEINTRESOURCE(100));
        ASSERT_NE(hMenu, nullptr);
        EXPECT_EQ(FirstItemText(hMenu), wszFirst);
        DestroyMenu(hMenu);
    }
    // MAKEINTRESOURCE hides a small number in the pointer. A real string is a name, even if it
    // consists of digits.
    EXPECT_EQ(LoadMenu(hProgram, L"100"), nullptr) << "a name that is a text is no resource";
    HACCEL hAccel = LoadAccelerators(hProgram, MAKEINTRESOURCE(100));
    EXPECT_NE(hAccel, nullptr);
    DestroyAcceleratorTable(hAccel);
    EXPECT_EQ(LoadAccelerators(hModule, MAKEINTRESOURCE(100)), nullptr);
    EXPECT_EQ(LoadDialogTemplate(hProgram, 100), &kProgramDialog);
    ASSERT_NE(LoadDialogTemplate(hModule, 100), nullptr);
    // 200 is the iID in the module's template; the program's dialog of the same number carries
    // 101.
    EXPECT_EQ(LoadDialogTemplate(hModule, 100)->iID, 200);

    // Unloading takes the module's resources along; a new load brings them back.
    ASSERT_TRUE(FreeLibrary(hModule));
    // The old handle now serves only as a key, and must find nothing of what was unloaded, while
    // the program's strings stay.
    EXPECT_EQ(FindResource(hModule, 200, RT_HTML), nullptr);
    EXPECT_EQ(LoadString(hModule, 57345), L"");
    EXPECT_EQ(LoadString(hProgram, 57345), L"Ready");
    HMODULE hAgain = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hAgain, nullptr);
    EXPECT_EQ(LoadString(hAgain, 57345), L"Bereit");
    // Menu 100 was tied to the module by this test and not by code inside it, so a new load does
    // not repeat the registration.
    EXPECT_EQ(LoadMenu(hAgain, MAKEINTRESOURCE(100)), nullptr) << "a C++ table goes with its module";
    EXPECT_NE(LoadDialogTemplate(hAgain, 100), nullptr) << "the module's static registration comes back with it";
    FreeLibrary(hAgain);
}

// Icons and bitmaps come through the picture decoder, from the module named.
TEST(UiResources, IconsAndBitmapsLoadByNumberFromTheirOwnModule)
{
    HMODULE hProgram = GetModuleHandle(nullptr);
    HMODULE hModule = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hModule, nullptr);

    // The program's icon: opaque blue above, half-transparent green below.
    SLoadedIcon icon = TakeIcon(LoadIcon(hProgram, MAKEINTRESOURCE(128)));
    // These must be ASSERTs: the indexes below rely on 32 rows of 32 pixels.
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    EXPECT_EQ(icon.pixels[0], 0xFF2040C0u);
    // Index 31 * 32 + 31 is the last pixel. Full green at alpha 0x80 is stored as 255 * 128 / 255
    // = 128, hence 0x80 in the green byte too.
    EXPECT_EQ(icon.pixels[31 * 32 + 31], 0x80008000u) << "premultiplied";
    icon = TakeIcon(LoadIcon(hModule, MAKEINTRESOURCE(128)));
    ASSERT_EQ(icon.width, 16);
    EXPECT_EQ(icon.pixels[8 * 16 + 8], 0xFFFF00FFu);
    // The 32x32 picture is scaled to the size asked for. The corners lie far from the border
    // between the halves, so they keep their exact colours.
    icon = TakeIcon(static_cast<HICON>(LoadImage(hProgram, MAKEINTRESOURCE(128), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR)));
    ASSERT_EQ(icon.width, 16);
    ASSERT_EQ(icon.height, 16);
    EXPECT_EQ(icon.pixels[0], 0xFF2040C0u);
    // The first pixel of the bottom row.
    EXPECT_EQ(icon.pixels[15 * 16], 0x80008000u);
    // Zero sizes mean the system's icon size with LR_DEFAULTSIZE, and the picture's own size
    // without it, as the two calls show with the same 16x16 icon.
    icon = TakeIcon(static_cast<HICON>(LoadImage(hModule, MAKEINTRESOURCE(128), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE)));
    EXPECT_EQ(icon.width, 32) << "the default icon size";
    EXPECT_EQ(TakeIcon(static_cast<HICON>(LoadImage(hModule, MAKEINTRESOURCE(128), IMAGE_ICON, 0, 0, 0))).width, 16);

    // The strip: red, green and blue buttons, each with one white pixel at
    // (button + 1, 7) of its own.
    const SUiImage strip = TakeBitmap(LoadImage(hProgram, MAKEINTRESOURCE(130), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    ASSERT_EQ(strip.width, 48);
    ASSERT_EQ(strip.height, 15);
    const uint32_t kButtons[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    // For button 1 the corners are x = 16 and x = 31, the white pixel is at x = 18, and x = 19
    // must be green again. The differing mark position reveals swapped buttons or a shifted row.
    for (int button = 0; button < 3; ++button) {
        SCOPED_TRACE(button);
        EXPECT_EQ(ImagePixel(strip, button * 16, 0), kButtons[button]);
        EXPECT_EQ(ImagePixel(strip, button * 16 + 15, 14), kButtons[button]);
        EXPECT_EQ(ImagePixel(strip, button * 16 + button + 1, 7), 0xFFFFFFFFu);
        EXPECT_EQ(ImagePixel(strip, button * 16 + (button + 2) % 16, 7), kButtons[button]);
    }
    const SUiImage grey = TakeBitmap(LoadImage(hModule, MAKEINTRESOURCE(130), IMAGE_BITMAP, 0, 0, 0));
    ASSERT_EQ(grey.width, 16);
    EXPECT_EQ(ImagePixel(grey, 3, 3), 0xFF808080u);

    // Nothing for a number the module lacks, the other type, a text name.
    EXPECT_EQ(LoadIcon(hModule, MAKEINTRESOURCE(129)), nullptr);
    // 128 exists, but as an icon only.
    EXPECT_EQ(LoadImage(hProgram, MAKEINTRESOURCE(128), IMAGE_BITMAP, 0, 0, 0), nullptr);
    EXPECT_EQ(LoadIcon(hProgram, L"ICON128"), nullptr);
    // An HTML page is no picture.
    EXPECT_EQ(LoadImage(hProgram, MAKEINTRESOURCE(200), IMAGE_BITMAP, 0, 0, 0), nullptr);
    FreeLibrary(hModule);
}

// The same resources from bytes in memory as from the file.
TEST(UiResources, PicturesDecodeFromMemoryAsFromTheirFile)
{
    const SUiResource* pStrip = FindResource(GetModuleHandle(nullptr), 130, RT_BITMAP);
    ASSERT_NE(pStrip, nullptr);
    SUiImage image;
    // Decoded from the registered bytes without going through a bitmap handle.
    ASSERT_TRUE(UiDecodeImageFromMemory(pStrip->pData, pStrip->size, &image));
    EXPECT_EQ(image.width, 48);
    EXPECT_EQ(ImagePixel(image, 1, 7), 0xFFFFFFFFu);
    // A picture larger than one read of the decoder's buffer.
    SUiImage noise;
    // 300 pixels of 4 bytes make the stride of 1200.
    noise.width = noise.height = 300;
    noise.stride = 1200;
    noise.pixels.resize(1200 * 300);
    // A fixed seed gives the same bytes on each run. The top byte is taken because the low bits of
    // such a generator repeat after a few steps, and a regular pattern would compress well and
    // make the file small.
    uint32_t seed = 12345;
    for (uint8_t& byte : noise.pixels) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    // The process number keeps test runs at the same time from writing to one file.
    const std::string path = ::testing::TempDir() + "resources_noise_" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(UiEncodeImage(noise, path));
    SUiImage fromFile;
    ASSERT_TRUE(UiDecodeImage(path, &fromFile));
    std::string bytes;
    // If the file can't be opened, bytes stays empty and the size check below fails.
    if (FILE* pFile = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0;)
            bytes.append(buffer, n);
        std::fclose(pFile);
    }
    // Removed before the next ASSERT, so that a failure there leaves no file behind.
    std::remove(path.c_str());
    // Makes sure the picture really is large; a small one would not test reading in several steps.
    ASSERT_GT(bytes.size(), size_t{64 * 1024});
    SUiImage fromMemory;
    ASSERT_TRUE(UiDecodeImageFromMemory(bytes.data(), bytes.size(), &fromMemory));
    EXPECT_EQ(fromMemory.width, 300);
    // Compared with the file's decoding and not with noise, so that only the two ways of reading
    // are measured, not the encoder.
    EXPECT_TRUE(fromMemory.pixels == fromFile.pixels);
    // A cut-off picture and bytes of no picture fail.
    EXPECT_FALSE(UiDecodeImageFromMemory(pStrip->pData, 40, &image));
    const char kText[] = "<html>no picture</html>";
    EXPECT_FALSE(UiDecodeImageFromMemory(kText, sizeof kText, &image));
    EXPECT_FALSE(UiDecodeImageFromMemory(nullptr, 0, &image));
}

// A dialog by number opens with the controls of the named module's template.
TEST(UiResources, DialogsByNumberOpenFromTheirOwnModule)
{
    HMODULE hProgram = GetModuleHandle(nullptr);
    HMODULE hModule = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hModule, nullptr);
    // Counts the dialogs built, through the int whose address comes in lParam. The calls below
    // that pass 0 must therefore fail before WM_INITDIALOG is sent.
    struct SProc {
        static INT_PTR Proc(HWND, UINT uMsg, WPARAM, LPARAM lParam)
        {
            if (uMsg == WM_INITDIALOG)
                ++*reinterpret_cast<int*>(lParam);
            return 0;
        }
    };
    int nBuilt = 0;
    std::wstring programText;
    std::wstring moduleText;
    bool bModuleHasEdit = false;
    {
        // The block ends the responder's life before the modeless dialog below, and its destructor
        // reports a dialog that never ran.
        CScriptedResponder responder;
        // The script expects the template's iID (101, 200), although both dialogs are opened by
        // number 100.
        responder.ExpectDialogRun(101, [&](HWND hDlg) {
            // Texts are read before EndDialog, while the controls exist, and kept in variables
            // outside the block for the checks.
            programText = GetDlgItemText(hDlg, 1003);
            EndDialog(hDlg, 5);
        });
        responder.ExpectDialogRun(200, [&](HWND hDlg) {
            moduleText = GetDlgItemText(hDlg, 2001);
            bModuleHasEdit = GetClassName(GetDlgItem(hDlg, 2002)) == WC_EDIT;
            EndDialog(hDlg, 6);
        });
        // The result is the value the driver passed to EndDialog.
        EXPECT_EQ(DialogBoxParam(hProgram, MAKEINTRESOURCE(100), nullptr, &SProc::Proc, reinterpret_cast<LPARAM>(&nBuilt)), 5);
        EXPECT_EQ(DialogBoxParam(hModule, MAKEINTRESOURCE(100), nullptr, &SProc::Proc, reinterpret_cast<LPARAM>(&nBuilt)), 6);
    }
    EXPECT_EQ(nBuilt, 2);
    EXPECT_EQ(programText, L"Nur im Programm");
    EXPECT_EQ(moduleText, L"Nur im Modul");
    EXPECT_TRUE(bModuleHasEdit);

    // A modeless dialog needs no responder and stays until DestroyWindow.
    const HWND hDlg = CreateDialogParam(hModule, MAKEINTRESOURCE(100), nullptr, &SProc::Proc, reinterpret_cast<LPARAM>(&nBuilt));
    ASSERT_NE(hDlg, nullptr);
    EXPECT_EQ(GetDlgItemText(hDlg, 2001), L"Nur im Modul");
    // Control 1003 is in the program's template only.
    EXPECT_EQ(GetDlgItem(hDlg, 1003), nullptr);
    DestroyWindow(hDlg);

    // DialogBoxParam reports failure as -1, CreateDialogParam as null.
    EXPECT_EQ(DialogBoxParam(hModule, MAKEINTRESOURCE(101), nullptr, &SProc::Proc, 0), -1);
    EXPECT_EQ(CreateDialogParam(hProgram, L"DIALOG100", nullptr, &SProc::Proc, 0), nullptr);
    ASSERT_TRUE(FreeLibrary(hModule));
    EXPECT_EQ(DialogBoxParam(hModule, MAKEINTRESOURCE(100), nullptr, &SProc::Proc, 0), -1);
    // Two modal dialogs and one modeless; the failed calls added nothing.
    EXPECT_EQ(nBuilt, 3);
}
