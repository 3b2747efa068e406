// Text through cairo and fontconfig. Hinting and antialiasing are fixed
// here rather than taken from the machine's font settings, so that one
// build draws the same pixels everywhere.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/GdiObjects.h"

namespace {

// The options are built on the first call and shared by every later one; they are kept for the
// life of the process, so callers must not destroy them. UseFont hands them to measuring and
// drawing contexts alike, which is why a measured width matches the drawn one.
cairo_font_options_t* TextFontOptions()
{
    static cairo_font_options_t* const pOptions = [] {
        cairo_font_options_t* pMade = cairo_font_options_create();
        cairo_font_options_set_antialias(pMade, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(pMade, CAIRO_HINT_STYLE_SLIGHT);
        // With hinted metrics, advances and extents come out in whole pixels, which suits the
        // integer layout done below.
        cairo_font_options_set_hint_metrics(pMade, CAIRO_HINT_METRICS_ON);
        cairo_font_options_set_subpixel_order(pMade, CAIRO_SUBPIXEL_ORDER_DEFAULT);
        return pMade;
    }();
    return pOptions;
}

// A new cairo context knows nothing of the device's font, so this must run on each context before
// FontMetrics, TextWidth or ShowLine; otherwise they would work with cairo's default face and
// size.
void UseFont(cairo_t* pCairo, const HFONT__& font)
{
    cairo_select_font_face(pCairo, font.family.c_str(), font.bItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.bBold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(pCairo, font.size);
    cairo_set_font_options(pCairo, TextFontOptions());
}

// A cairo context for measuring only.
cairo_t* MeasuringCairo()
{
    // One pixel is enough, because nothing is drawn here; cairo only needs some surface to make a
    // context.
    cairo_surface_t* pSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* pCairo = cairo_create(pSurface);
    // The context holds its own reference to the surface, so ours can go now. The caller owns the
    // context and ends it with cairo_destroy.
    cairo_surface_destroy(pSurface);
    return pCairo;
}

// Whole pixels above and below the baseline. Height() is also the step from one line to the next
// in DrawText, with no extra leading between lines.
struct STextMetrics {
    int ascent = 0;
    int descent = 0;
    int Height() const { return ascent + descent; }
};

STextMetrics FontMetrics(cairo_t* pCairo)
{
    cairo_font_extents_t extents;
    cairo_font_extents(pCairo, &extents);
    return STextMetrics{static_cast<int>(std::lround(extents.ascent)), static_cast<int>(std::lround(extents.descent))};
}

// Takes the advance, not the box of the inked pixels, so that leading and trailing spaces count
// and an aligned or filled line has its full width. The context must already carry the font.
int TextWidth(cairo_t* pCairo, const std::string& utf8)
{
    if (utf8.empty())
        return 0;
    cairo_text_extents_t extents;
    cairo_text_extents(pCairo, utf8.c_str(), &extents);
    return static_cast<int>(std::lround(extents.x_advance));
}

// The name is taken by value because it is lowered in place. The match is by substring: "Courier
// New" becomes "courier new" and is found through "courier".
bool IsMonospaceFace(std::wstring face, BYTE pitchAndFamily)
{
    for (wchar_t& c : face)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    static const wchar_t* const kFixedFaces[] = {L"courier", L"consolas", L"lucida console", L"fixedsys", L"terminal", L"mono"};
    for (const wchar_t* wszFixed : kFixedFaces)
        if (face.find(wszFixed) != std::wstring::npos)
            return true;
    // The pitch and family bits decide only when no face is named: the low two bits hold the
    // pitch, the high four the family. A named face that matched nothing above stays proportional
    // whatever its bits say.
    return face.empty() && ((pitchAndFamily & 3) == FIXED_PITCH || (pitchAndFamily & 0xF0) == FF_MODERN);
}

// One line of text drawn with its left edge at x and its top at y.
void ShowLine(const SGdiTarget& target, cairo_t* pCairo, int x, int top, int width, const STextMetrics& metrics,
              const std::string& utf8)
{
    const SGdiState& state = *target.pState;
    // The background goes first, or it would cover the glyphs. It spans the advance width and the
    // full line height, not just the ink.
    if (state.bkMode == OPAQUE)
        GdiFillArgb(target, RECT{x, top, x + width, top + metrics.Height()}, ArgbOf(state.bkColour));
    if (utf8.empty())
        return;
    const uint32_t argb = ArgbOf(state.textColour);
    cairo_set_source_rgb(pCairo, (argb >> 16 & 0xFF) / 255.0, (argb >> 8 & 0xFF) / 255.0, (argb & 0xFF) / 255.0);
    // cairo places text by its baseline while callers give the top: with top 10 and ascent 12 the
    // baseline is at 22.
    cairo_move_to(pCairo, x, top + metrics.ascent);
    cairo_show_text(pCairo, utf8.c_str());
}

// The text without its mnemonic marks: "&&" is one '&', a single '&' goes.
std::wstring WithoutPrefixes(const std::wstring& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Steps over the mark and lets the line below append whatever follows, even another mark.
        // "&File" gives "File" and "A&&B" gives "A&B"; a mark at the very end has nothing after it
        // and is dropped.
        if (text[i] == L'&' && i + 1 < text.size())
            ++i;
        else if (text[i] == L'&')
            continue;
        out += text[i];
    }
    return out;
}

// There is at least one line, so empty text still measures one line high. "a\nb" gives two lines
// and "a\n" gives "a" and an empty one. With bSingle the breaks vanish without a space in their
// place: "a\nb" becomes "ab".
std::vector<std::wstring> SplitLines(const std::wstring& text, bool bSingle)
{
    std::vector<std::wstring> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r' || c == L'\n') {
            if (bSingle)
                continue;
            // A carriage return with its line feed is one break; without this skip it would leave
            // an empty line between.
            if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
            lines.emplace_back();
            continue;
        }
        lines.back() += c;
    }
    return lines;
}

// Cut at the end with "..." until the line fits.
std::wstring Ellipsised(cairo_t* pCairo, std::wstring line, int width)
{
    // Text that fits is returned untouched, so the dots appear only when something was cut.
    if (TextWidth(pCairo, GdiUtf8(line.c_str(), static_cast<int>(line.size()))) <= width)
        return line;
    // Each round drops one character and measures again with the dots included. When nothing is
    // left the dots are returned even if they are wider than the box, and the caller's clip has to
    // deal with them.
    while (!line.empty()) {
        line.pop_back();
        const std::wstring candidate = line + L"...";
        if (TextWidth(pCairo, GdiUtf8(candidate.c_str(), static_cast<int>(candidate.size()))) <= width)
            return candidate;
    }
    return L"...";
}

} // namespace

HFONT CreateFontIndirect(const LOGFONT* pLogFont)
{
    if (pLogFont == nullptr)
        return nullptr;
    auto* pFont = new HFONT__();
    // The search stops at the end of the array, so a name that fills it without a terminator is
    // still read within bounds.
    std::wstring face(pLogFont->lfFaceName, std::find(pLogFont->lfFaceName, pLogFont->lfFaceName + LF_FACESIZE, L'\0'));
    // Every request ends in one of two families, chosen by pitch alone; the face name survives
    // only as that choice.
    pFont->family = IsMonospaceFace(face, pLogFont->lfPitchAndFamily) ? "DejaVu Sans Mono" : "DejaVu Sans";
    // cairo's simple font selection has just normal and bold, so the weight scale is split here:
    // 400 and 500 are normal, 600 and 700 bold.
    pFont->bBold = pLogFont->lfWeight >= 600;
    pFont->bItalic = pLogFont->lfItalic != 0;
    // A negative height is the em; a positive one the cell, ascent and
    // descent together; none is the dialog font's.
    const int height = std::clamp(pLogFont->lfHeight, -2000, 2000);
    // The clamp above bounds the size at 2000 and keeps the negation from overflowing for the
    // lowest int.
    if (height < 0) {
        pFont->size = -height;
    } else if (height > 0) {
        // The ratio of cell to em depends on the face, so it is measured at a trial size of 100
        // and scaled. If the cell is 116 there, a height of 29 gives 29 * 100 / 116 = 25. Family,
        // weight and slant must be set before this, as UseFont reads them.
        cairo_t* pCairo = MeasuringCairo();
        pFont->size = 100;
        UseFont(pCairo, *pFont);
        cairo_font_extents_t extents;
        cairo_font_extents(pCairo, &extents);
        cairo_destroy(pCairo);
        const double cell = extents.ascent + extents.descent;
        // A tiny height is held at size 1, since rounding could otherwise give 0. Without a usable
        // cell the height itself is the size.
        pFont->size = cell > 0 ? std::max(1.0, std::round(height * 100 / cell)) : height;
    }
    GdiRegister(pFont);
    return pFont;
}

// Packs its arguments into a LOGFONT and leaves the work to CreateFontIndirect, which picks the
// font from height, weight, italic, pitch and family, and face name.
HFONT CreateFont(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic, DWORD bUnderline,
                 DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision, DWORD iQuality,
                 DWORD iPitchAndFamily, const wchar_t* wszFaceName)
{
    LOGFONT logFont;
    logFont.lfHeight = cHeight;
    logFont.lfWidth = cWidth;
    logFont.lfEscapement = cEscapement;
    logFont.lfOrientation = cOrientation;
    logFont.lfWeight = cWeight;
    logFont.lfItalic = static_cast<BYTE>(bItalic != 0);
    logFont.lfUnderline = static_cast<BYTE>(bUnderline != 0);
    logFont.lfStrikeOut = static_cast<BYTE>(bStrikeOut != 0);
    logFont.lfCharSet = static_cast<BYTE>(iCharSet);
    logFont.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
    logFont.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
    logFont.lfQuality = static_cast<BYTE>(iQuality);
    logFont.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
    // A longer name is cut at LF_FACESIZE - 1 characters instead of running past the field.
    if (wszFaceName != nullptr)
        for (int i = 0; i < LF_FACESIZE - 1 && wszFaceName[i] != L'\0'; ++i)
            logFont.lfFaceName[i] = wszFaceName[i];
    return CreateFontIndirect(&logFont);
}

// Returns the colour it replaces, so a caller can put it back afterwards. The top byte is masked
// off before storing.
COLORREF SetTextColor(HDC hDC, COLORREF color)
{
    SGdiState* pState = GdiState(hDC);
    return pState == nullptr ? CLR_INVALID : std::exchange(pState->textColour, color & 0xFFFFFF);
}

COLORREF SetBkColor(HDC hDC, COLORREF color)
{
    // The stored colour shows only while the mode is OPAQUE, when ShowLine fills the box behind
    // each line.
    SGdiState* pState = GdiState(hDC);
    return pState == nullptr ? CLR_INVALID : std::exchange(pState->bkColour, color & 0xFFFFFF);
}

// Returns the previous mode; 0 means failure, and then the state is unchanged. Refusing other
// values lets ShowLine test for OPAQUE alone.
int SetBkMode(HDC hDC, int iMode)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr || (iMode != OPAQUE && iMode != TRANSPARENT))
        return 0;
    return std::exchange(pState->bkMode, iMode);
}

// The flags are stored unchecked and read by TextOut. DrawText takes its alignment from its own
// format argument instead.
UINT SetTextAlign(HDC hDC, UINT uAlign)
{
    SGdiState* pState = GdiState(hDC);
    return pState == nullptr ? GDI_ERROR : std::exchange(pState->textAlign, uAlign);
}

bool GetTextExtentPoint32(HDC hDC, const wchar_t* wszText, int count, SIZE* pSize)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr || pSize == nullptr || (wszText == nullptr && count != 0))
        return false;
    // Measures on a scratch context with the same font and options as TextOut, so the two agree
    // without touching the device's pixels. The height is the font's line height, even for empty
    // text.
    cairo_t* pCairo = MeasuringCairo();
    UseFont(pCairo, *pState->font);
    pSize->cx = TextWidth(pCairo, GdiUtf8(wszText, count));
    pSize->cy = FontMetrics(pCairo).Height();
    cairo_destroy(pCairo);
    return true;
}

bool TextOut(HDC hDC, int x, int y, const wchar_t* wszText, int count)
{
    SGdiTarget target;
    if ((wszText == nullptr && count != 0) || count < 0 || !GdiBeginDraw(hDC, &target))
        return false;
    // Nothing is visible, which counts as success, not as an error.
    if (target.clip.empty())
        return true;
    const SGdiState& state = *target.pState;
    const std::string utf8 = GdiUtf8(wszText, count);
    cairo_t* pCairo = GdiCairo(target);
    UseFont(pCairo, *state.font);
    const STextMetrics metrics = FontMetrics(pCairo);
    const int width = TextWidth(pCairo, utf8);
    int left = x;
    // The horizontal flags share bits: right is 2 and centre 6, so the whole field is compared;
    // testing the bit of right alone would also catch centred text. With x 100 and width 31
    // centred text starts at 85.
    if ((state.textAlign & TA_CENTER) == TA_CENTER)
        left = x - width / 2;
    else if ((state.textAlign & TA_CENTER) == TA_RIGHT)
        left = x - width;
    int top = y;
    // The vertical flags overlap in the same way. With y 50, ascent 12 and height 15, the top is
    // 38 for baseline and 35 for bottom alignment.
    if ((state.textAlign & TA_BASELINE) == TA_BASELINE)
        top = y - metrics.ascent;
    else if ((state.textAlign & TA_BASELINE) == TA_BOTTOM)
        top = y - metrics.Height();
    ShowLine(target, pCairo, left, top, width, metrics, utf8);
    cairo_destroy(pCairo);
    return true;
}

// Prepares the text, splits it into lines and measures them, then either reports the size
// (DT_CALCRECT) or draws. Returns a height in pixels, or 0 when it cannot start.
int DrawText(HDC hDC, const wchar_t* wszText, int count, RECT* pRect, UINT uFormat)
{
    SGdiTarget target;
    if (wszText == nullptr || pRect == nullptr || !GdiBeginDraw(hDC, &target))
        return 0;
    const SGdiState& state = *target.pState;
    // A negative count means the text ends at its terminator.
    std::wstring text = count < 0 ? std::wstring(wszText) : std::wstring(wszText, static_cast<size_t>(count));
    if ((uFormat & DT_NOPREFIX) == 0)
        text = WithoutPrefixes(text);
    const bool bSingle = (uFormat & DT_SINGLELINE) != 0;
    std::vector<std::wstring> lines = SplitLines(text, bSingle);

    // When nothing will be drawn a measuring context is enough; the measurements are the same on
    // both.
    cairo_t* pCairo = (uFormat & DT_CALCRECT) != 0 || target.clip.empty() ? MeasuringCairo() : GdiCairo(target);
    UseFont(pCairo, *state.font);
    const STextMetrics metrics = FontMetrics(pCairo);
    const int lineHeight = metrics.Height();
    const int totalHeight = lineHeight * static_cast<int>(lines.size());
    const int boxWidth = pRect->right - pRect->left;
    // Not done when calculating, because there the box is the result and its old width must not
    // cut the text.
    if ((uFormat & DT_END_ELLIPSIS) != 0 && (uFormat & DT_CALCRECT) == 0)
        for (std::wstring& line : lines)
            line = Ellipsised(pCairo, line, boxWidth);

    std::vector<std::string> utf8Lines;
    std::vector<int> widths;
    int widest = 0;
    for (const std::wstring& line : lines) {
        utf8Lines.push_back(GdiUtf8(line.c_str(), static_cast<int>(line.size())));
        widths.push_back(TextWidth(pCairo, utf8Lines.back()));
        widest = std::max(widest, widths.back());
    }
    // Left and top stay, right and bottom move. For a box at (10, 5) and two lines of height 15,
    // the wider 50, right becomes 60, bottom 35, and 30 is returned.
    if ((uFormat & DT_CALCRECT) != 0) {
        cairo_destroy(pCairo);
        pRect->right = pRect->left + widest;
        pRect->bottom = pRect->top + totalHeight;
        return totalHeight;
    }

    int top = pRect->top;
    // Vertical placement applies to single lines only; several lines start at the top. In a box
    // from 10 to 40 a line of height 16 starts at 17 when centred and at 24 at the bottom.
    if (bSingle && (uFormat & DT_VCENTER) != 0)
        top = pRect->top + (pRect->bottom - pRect->top - lineHeight) / 2;
    else if (bSingle && (uFormat & DT_BOTTOM) != 0)
        top = pRect->bottom - lineHeight;
    if (!target.clip.empty()) {
        SGdiTarget clipped = target;
        // The narrowed clip goes into a copy of the target, which ShowLine also uses for the
        // background fill, so box and glyphs are cut alike. The context is made anew from that
        // copy and needs its font again; the metrics taken earlier still hold.
        if ((uFormat & DT_NOCLIP) == 0) {
            GdiIntersectRects(clipped.clip, *pRect);
            cairo_reset_clip(pCairo);
            cairo_destroy(pCairo);
            pCairo = GdiCairo(clipped);
            UseFont(pCairo, *state.font);
        }
        for (size_t i = 0; i < utf8Lines.size(); ++i) {
            // Each line is aligned by its own width. One wider than the box gets a negative offset
            // when centred and sticks out on both sides: (50 - 80) / 2 is -15.
            int left = pRect->left;
            if ((uFormat & DT_CENTER) != 0)
                left = pRect->left + (boxWidth - widths[i]) / 2;
            else if ((uFormat & DT_RIGHT) != 0)
                left = pRect->right - widths[i];
            ShowLine(clipped, pCairo, left, top + lineHeight * static_cast<int>(i), widths[i], metrics, utf8Lines[i]);
        }
    }
    cairo_destroy(pCairo);
    // For a placed line the result runs from the top of the box to the bottom of the text: a line
    // of height 16 at 17 in a box starting at 10 gives 23.
    if (bSingle && (uFormat & (DT_VCENTER | DT_BOTTOM)) != 0)
        return top - pRect->top + lineHeight;
    return totalHeight;
}
