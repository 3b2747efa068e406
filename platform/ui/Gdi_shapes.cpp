// Shapes. Rectangles, one-pixel lines and points are set pixel by pixel, as
// GDI sets them; curves, polygons and wide pens go through cairo without
// antialiasing, on pixel centres.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Gdi.h"
#include "platform/ui/GdiObjects.h"

namespace {

// Lets callers give the corners in any order. Right and bottom remain exclusive edges after the
// swap.
RECT Normalised(int left, int top, int right, int bottom)
{
    return RECT{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

// cairo expects components that are not premultiplied. Pen and brush colours are opaque, so both
// forms are the same and no division by alpha is needed.
void SetCairoColour(cairo_t* pCairo, uint32_t argb)
{
    cairo_set_source_rgba(pCairo, (argb >> 16 & 0xFF) / 255.0, (argb >> 8 & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          (argb >> 24) / 255.0);
}

// A null pen is a real object with a flag, not a null pointer, so the context must have a pen
// selected when this is asked; the same goes for HasBrush.
bool HasPen(const SGdiState& state)
{
    return !state.pen->bNull;
}

bool HasBrush(const SGdiState& state)
{
    return !state.brush->bNull;
}

// A frame of a width inside the outer rectangle.
void FillFrame(const SGdiTarget& target, const RECT& outer, int width, uint32_t argb)
{
    // Limits each side to half the box, rounded up, so that a thick frame fills a small box
    // without leaving it. In a box 5 wide, a width of 4 becomes 3, and the two sides meet in the
    // middle column.
    const int wx = std::min(width, (outer.right - outer.left + 1) / 2);
    const int wy = std::min(width, (outer.bottom - outer.top + 1) / 2);
    GdiFillArgb(target, RECT{outer.left, outer.top, outer.right, outer.top + wy}, argb);
    GdiFillArgb(target, RECT{outer.left, outer.bottom - wy, outer.right, outer.bottom}, argb);
    // The side bars start below the top bar and end above the bottom one, so the corners belong to
    // the horizontal bars.
    GdiFillArgb(target, RECT{outer.left, outer.top + wy, outer.left + wx, outer.bottom - wy}, argb);
    GdiFillArgb(target, RECT{outer.right - wx, outer.top + wy, outer.right, outer.bottom - wy}, argb);
}

// The path of the curve through pixel centres, filled and stroked.
template <typename MakePath>
void DrawCurve(const SGdiTarget& target, MakePath makePath, bool bClosed)
{
    // makePath must leave the transformation as it found it, since the pen's width is measured in
    // the units in force when the path is stroked.
    const SGdiState& state = *target.pState;
    cairo_t* pCairo = GdiCairo(target);
    makePath(pCairo);
    if (bClosed && HasBrush(state)) {
        SetCairoColour(pCairo, GdiBrushArgb(state));
        // A plain fill would discard the path, which the stroke still needs. Filling first puts
        // the outline on top of the interior.
        cairo_fill_preserve(pCairo);
    }
    if (HasPen(state)) {
        SetCairoColour(pCairo, GdiPenArgb(state));
        cairo_set_line_width(pCairo, state.pen->width);
        cairo_set_line_cap(pCairo, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(pCairo, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(pCairo);
    }
    cairo_destroy(pCairo);
}

void EllipsePath(cairo_t* pCairo, double cx, double cy, double rx, double ry)
{
    // A box one pixel wide or high has a radius of 0 here. Scaling by zero would put the cairo
    // context into an error state, in which it ignores all further drawing.
    if (rx <= 0 || ry <= 0) {
        cairo_move_to(pCairo, cx, cy);
        cairo_line_to(pCairo, cx, cy);
        return;
    }
    // The unit circle is stretched into the ellipse by the transformation. The restore undoes that
    // scale but keeps the path, so the pen isn't stretched along with the curve.
    cairo_save(pCairo);
    cairo_translate(pCairo, cx, cy);
    cairo_scale(pCairo, rx, ry);
    cairo_new_sub_path(pCairo);
    cairo_arc(pCairo, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(pCairo);
    cairo_restore(pCairo);
}

// The pen's centre line inset by half of it, so that a pen of one pixel
// stays inside the shape's box and a wider one is centred on its edge.
struct SCurveBox {
    double left;
    double top;
    double right;
    double bottom;
};

SCurveBox CurveBox(const RECT& box, const SGdiState& state)
{
    (void)state;
    // The inset is half a pixel whatever the pen's width. A box from 10 to 20 gives 10.5 to 19.5,
    // the centres of its first and last pixels, as the right edge is exclusive.
    return SCurveBox{box.left + 0.5, box.top + 0.5, box.right - 0.5, box.bottom - 0.5};
}

} // namespace

// Uses the given brush and not the selected one. A null brush paints nothing but still returns 1;
// a dead handle or one of another kind returns 0.
int FillRect(HDC hDC, const RECT* pRect, HBRUSH hBrush)
{
    SGdiTarget target;
    if (pRect == nullptr || !GdiBeginDraw(hDC, &target))
        return 0;
    // The reference taken here is released on every return path by CGdiRef, so the brush can't be
    // freed while it is in use.
    CGdiRef<HBRUSH__> brush(static_cast<HBRUSH__*>(GdiAcquire(static_cast<SGdiObject*>(hBrush))));
    if (!brush || brush->kind != EGdiKind::Brush)
        return 0;
    // The stock DC brush has no fixed colour: it takes the one set in the context at the time of
    // drawing.
    if (!brush->bNull)
        GdiFillArgb(target, *pRect, brush->bDcColour ? ArgbOf(target.pState->dcBrushColour) : brush->argb);
    return 1;
}

int FrameRect(HDC hDC, const RECT* pRect, HBRUSH hBrush)
{
    SGdiTarget target;
    if (pRect == nullptr || !GdiBeginDraw(hDC, &target))
        return 0;
    CGdiRef<HBRUSH__> brush(static_cast<HBRUSH__*>(GdiAcquire(static_cast<SGdiObject*>(hBrush))));
    if (!brush || brush->kind != EGdiKind::Brush)
        return 0;
    // FillFrame expects a box that isn't empty, so an empty or reversed rectangle is skipped and
    // reported as success.
    if (!brush->bNull && pRect->left < pRect->right && pRect->top < pRect->bottom)
        FillFrame(target, *pRect, 1, brush->bDcColour ? ArgbOf(target.pState->dcBrushColour) : brush->argb);
    return 1;
}

bool InvertRect(HDC hDC, const RECT* pRect)
{
    SGdiTarget target;
    if (pRect == nullptr || !GdiBeginDraw(hDC, &target))
        return false;
    // This depends on the clip rectangles being disjoint: a pixel lying in two of them would be
    // inverted twice and so stay unchanged.
    for (const RECT& r : target.clip) {
        const int32_t left = std::max(r.left, pRect->left);
        const int32_t right = std::min(r.right, pRect->right);
        for (int32_t y = std::max(r.top, pRect->top); y < std::min(r.bottom, pRect->bottom); ++y)
            for (int32_t x = left; x < right; ++x)
                target.Row(y)[x] = (target.Row(y)[x] ^ 0x00FFFFFFu) | 0xFF000000u;
    }
    return true;
}

// Fills the interior and then draws the frame, without cairo. An empty box with a pen draws no
// frame but still succeeds.
bool Rectangle(HDC hDC, int left, int top, int right, int bottom)
{
    SGdiTarget target;
    if (!GdiBeginDraw(hDC, &target))
        return false;
    const SGdiState& state = *target.pState;
    const RECT box = Normalised(left, top, right, bottom);
    if (!HasPen(state)) {
        // Without a pen GDI fills one pixel less each way.
        if (HasBrush(state))
            GdiFillArgb(target, RECT{box.left, box.top, box.right - 1, box.bottom - 1}, GdiBrushArgb(state));
        return true;
    }
    const int width = state.pen->width;
    // Centres the pen on the box's border pixels. For a box from 10 to 20 and a width of 3,
    // `before` is 1 and the outer frame runs from 9 to 21, so the sides cover 9 to 11 and 18 to 20
    // and the brush gets 12 to 17. A width of 1 leaves the box as it is.
    const int before = (width - 1) / 2;
    const RECT outer{box.left - before, box.top - before, box.right - before + width - 1, box.bottom - before + width - 1};
    if (HasBrush(state))
        GdiFillArgb(target, RECT{outer.left + width, outer.top + width, outer.right - width, outer.bottom - width},
                    GdiBrushArgb(state));
    if (outer.left < outer.right && outer.top < outer.bottom)
        FillFrame(target, outer, width, GdiPenArgb(state));
    return true;
}

// Passes centre and radii to EllipsePath: a box from 10 to 20 has its centre at 15 and a radius of
// 4.5. An empty box succeeds without drawing.
bool Ellipse(HDC hDC, int left, int top, int right, int bottom)
{
    SGdiTarget target;
    if (!GdiBeginDraw(hDC, &target))
        return false;
    const RECT rect = Normalised(left, top, right, bottom);
    if (rect.right - rect.left < 1 || rect.bottom - rect.top < 1)
        return true;
    const SCurveBox box = CurveBox(rect, *target.pState);
    DrawCurve(
        target,
        [&](cairo_t* pCairo) {
            EllipsePath(pCairo, (box.left + box.right) / 2, (box.top + box.bottom) / 2, (box.right - box.left) / 2,
                        (box.bottom - box.top) / 2);
        },
        true);
    return true;
}

bool RoundRect(HDC hDC, int left, int top, int right, int bottom, int width, int height)
{
    SGdiTarget target;
    if (!GdiBeginDraw(hDC, &target))
        return false;
    const RECT rect = Normalised(left, top, right, bottom);
    if (rect.right - rect.left < 1 || rect.bottom - rect.top < 1)
        return true;
    const SCurveBox box = CurveBox(rect, *target.pState);
    // The given width and height are those of the whole corner ellipse, hence the halving. The
    // limit of half the box keeps opposite corners from overlapping, and it can't be negative
    // because empty boxes have already returned.
    const double rx = std::clamp(std::abs(width) / 2.0, 0.0, (box.right - box.left) / 2);
    const double ry = std::clamp(std::abs(height) / 2.0, 0.0, (box.bottom - box.top) / 2);
    DrawCurve(
        target,
        [&](cairo_t* pCairo) {
            cairo_new_sub_path(pCairo);
            if (rx <= 0 || ry <= 0) {
                cairo_rectangle(pCairo, box.left, box.top, box.right - box.left, box.bottom - box.top);
                return;
            }
            // Centre and starting angle of each corner, clockwise from the upper right, as y grows
            // downwards. The order matters: cairo_arc draws a straight line from the end of the
            // previous arc to the start of the next, which makes the right, bottom and left edges.
            // Closing the path adds the top one.
            const double corners[4][3] = {{box.right - rx, box.top + ry, -M_PI / 2},
                                          {box.right - rx, box.bottom - ry, 0},
                                          {box.left + rx, box.bottom - ry, M_PI / 2},
                                          {box.left + rx, box.top + ry, M_PI}};
            for (const auto& corner : corners) {
                cairo_save(pCairo);
                cairo_translate(pCairo, corner[0], corner[1]);
                cairo_scale(pCairo, rx, ry);
                cairo_arc(pCairo, 0, 0, 1, corner[2], corner[2] + M_PI / 2);
                cairo_restore(pCairo);
            }
            cairo_close_path(pCairo);
        },
        true);
    return true;
}

// Works through GdiState and not GdiBeginDraw, so the position can be set even in a context
// without pixels.
bool MoveToEx(HDC hDC, int x, int y, POINT* pOld)
{
    SGdiState* pState = GdiState(hDC);
    if (pState == nullptr)
        return false;
    if (pOld != nullptr)
        *pOld = pState->position;
    pState->position = POINT{x, y};
    return true;
}

namespace {

// The segments through the points; the last point is left out.
void DrawLines(const SGdiTarget& target, const POINT* pPoints, int count, bool bClosed)
{
    const SGdiState& state = *target.pState;
    if (!HasPen(state) || count < 2)
        return;
    // Each thin segment omits its end pixel, which is where the next one starts, so no joint is
    // drawn twice. When closed, the extra segment begins at the last point, which is thus drawn as
    // well.
    if (state.pen->width <= 1) {
        for (int i = 1; i < count; ++i)
            GdiThinLine(target, pPoints[i - 1], pPoints[i], GdiPenArgb(state));
        if (bClosed)
            GdiThinLine(target, pPoints[count - 1], pPoints[0], GdiPenArgb(state));
        return;
    }
    cairo_t* pCairo = GdiCairo(target);
    // Adding 0.5 moves the points from pixel corners to pixel centres.
    cairo_move_to(pCairo, pPoints[0].x + 0.5, pPoints[0].y + 0.5);
    for (int i = 1; i < count; ++i)
        cairo_line_to(pCairo, pPoints[i].x + 0.5, pPoints[i].y + 0.5);
    if (bClosed)
        cairo_close_path(pCairo);
    SetCairoColour(pCairo, GdiPenArgb(state));
    cairo_set_line_width(pCairo, state.pen->width);
    // The round caps reach half the pen's width beyond both ends of an open line.
    cairo_set_line_cap(pCairo, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(pCairo, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(pCairo);
    cairo_destroy(pCairo);
}

} // namespace

// Draws from the current position, which then moves to the end point even if a null pen drew
// nothing.
bool LineTo(HDC hDC, int x, int y)
{
    SGdiTarget target;
    if (!GdiBeginDraw(hDC, &target))
        return false;
    const POINT points[2] = {target.pState->position, POINT{x, y}};
    DrawLines(target, points, 2, false);
    target.pState->position = points[1];
    return true;
}

// Neither uses nor changes the current position, unlike LineTo.
bool Polyline(HDC hDC, const POINT* pPoints, int count)
{
    SGdiTarget target;
    if (pPoints == nullptr || count < 2 || !GdiBeginDraw(hDC, &target))
        return false;
    DrawLines(target, pPoints, count, false);
    return true;
}

// The interior is filled first and the outline drawn over it. Two points are accepted: they
// enclose nothing, so only the outline shows.
bool Polygon(HDC hDC, const POINT* pPoints, int count)
{
    SGdiTarget target;
    if (pPoints == nullptr || count < 2 || !GdiBeginDraw(hDC, &target))
        return false;
    const SGdiState& state = *target.pState;
    if (HasBrush(state)) {
        // GDI's alternate filling: the even-odd rule.
        cairo_t* pCairo = GdiCairo(target);
        // Areas the outline encloses twice stay empty, such as the middle of a five-pointed star
        // drawn in one stroke.
        cairo_set_fill_rule(pCairo, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_move_to(pCairo, pPoints[0].x + 0.5, pPoints[0].y + 0.5);
        for (int i = 1; i < count; ++i)
            cairo_line_to(pCairo, pPoints[i].x + 0.5, pPoints[i].y + 0.5);
        cairo_close_path(pCairo);
        SetCairoColour(pCairo, GdiBrushArgb(state));
        cairo_fill(pCairo);
        cairo_destroy(pCairo);
    }
    DrawLines(target, pPoints, count, true);
    return true;
}

// Returns the colour without its top byte, or CLR_INVALID if the point can't be set.
COLORREF SetPixel(HDC hDC, int x, int y, COLORREF color)
{
    SGdiTarget target;
    if (!GdiBeginDraw(hDC, &target) || !target.Inside(x, y))
        return CLR_INVALID;
    target.Row(y)[x] = ArgbOf(color);
    return color & 0xFFFFFF;
}

COLORREF GetPixel(HDC hDC, int x, int y)
{
    SGdiTarget target;
    if (!GdiBeginDraw(hDC, &target) || !target.Inside(x, y))
        return CLR_INVALID;
    const uint32_t argb = target.Row(y)[x];
    // COLORREF keeps red in the lowest byte while the pixel has blue there, so the channels are
    // picked out and put back in the other order, without alpha.
    return RGB(static_cast<BYTE>(argb >> 16), static_cast<BYTE>(argb >> 8), static_cast<BYTE>(argb));
}
