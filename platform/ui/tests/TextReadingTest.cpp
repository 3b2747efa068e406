/*
 * Draws short texts through the GDI layer, saves them as PNG files and has the tesseract program
 * read them back, so lettering that cannot be recognised fails the test. ReadBack does the whole
 * trip for one font and one text; the test calls it with a normal and a bold font.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/ui/Gdi.h"
#include "platform/ui/Image.h"
#include "testing/RunTool.h"

namespace {

// The text drawn black on white in the font, read back by tesseract.
std::string ReadBack(HFONT hFont, const wchar_t* wszText, const std::string& path)
{
    HDC hDC = CreateCompatibleDC(nullptr);
    HBITMAP hBitmap = CreateCompatibleBitmap(hDC, 400, 60);
    SelectObject(hDC, hBitmap);
    const RECT all{0, 0, 400, 60};
    FillRect(hDC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HGDIOBJ hOld = SelectObject(hDC, hFont);
    TextOut(hDC, 20, 15, wszText, static_cast<int>(std::wstring(wszText).size()));
    // Puts the old font back, so the caller's font is free to be deleted.
    SelectObject(hDC, hOld);
    DeleteDC(hDC);
    SUiImage image;
    const bool bSaved = UiImageFromBitmap(hBitmap, &image) && UiEncodeImage(image, path);
    DeleteObject(hBitmap);
    // An empty string matches neither expected text, so a failed save fails the caller's
    // comparison.
    if (!bSaved)
        return std::string();
    // Page mode 7 treats the image as a single line of text.
    std::string text = RunTool("tesseract '" + path + "' stdout --psm 7 2>/dev/null", "").output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\f'))
        text.pop_back();
    return text;
}

} // namespace

TEST(Interop_tesseract, ReadsTheTimeInTheDefaultFontAtTwiceItsSizeAndABoldLabel)
{
    REQUIRE_TOOL("tesseract");
    char folder[] = "/tmp/corvane-ocr-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The default font is 11 pixels to the em; twice that here.
    HFONT hLarge = CreateFont(-22, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, L"MS Shell Dlg");
    EXPECT_EQ(ReadBack(hLarge, L"2012/05/01 10:00:00", std::string(folder) + "/time.png"), "2012/05/01 10:00:00");
    DeleteObject(hLarge);
    // A negative height sets the em size, not the height of the character cell.
    HFONT hBold = CreateFont(-22, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, L"MS Shell Dlg");
    EXPECT_EQ(ReadBack(hBold, L"Car 12", std::string(folder) + "/bold.png"), "Car 12");
    DeleteObject(hBold);
    std::filesystem::remove_all(folder);
}
