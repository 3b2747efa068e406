/*
 * Stores a heading from any thread and paints it as a dial in the window. SetAngle publishes the
 * values through atomics and posts an invalidate message, and OnPaint later reads them, formats
 * the text and draws the circle and needle using DialOf.
 */
#include "console/live/AngleViewer.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "platform/ui/Window.h"

namespace angle_viewer {

constexpr double kPi = 3.141592653589793;
constexpr wchar_t kDegreeSign = 176;

} // namespace angle_viewer

void CAngleViewer::SetAngle(double dRadians)
{
    // The load and the store are two steps, so the previous angle is exact only while one thread
    // at a time calls SetAngle.
    m_dPreviousAngle.store(m_dAngle.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_dAngle.store(dRadians, std::memory_order_release);
    // Stored after the angle: a painter that sees the flag set also sees a stored angle, not the
    // initial 0.
    m_bHasAngle.store(true, std::memory_order_release);
    if (const HWND hWnd = GetHandle())
        PostMessage(hWnd, WM_VISUAL_PLAYER_INVALIDATE, 0, 0);
}

std::wstring CAngleViewer::FormatAngleText(double dRadians)
{
    // An angle of -pi/2 gives d = -90, shown with 270 in brackets. Positive angles are not
    // wrapped: 3 pi shows as 540.0.
    const double d = dRadians * 180 / angle_viewer::kPi;
    wchar_t text[64];
    if (d >= 0)
        std::swprintf(text, 64, L"%.1f%lc", d, static_cast<wint_t>(angle_viewer::kDegreeSign));
    else
        std::swprintf(text, 64, L"%.1f%lc (%.1f%lc)", d, static_cast<wint_t>(angle_viewer::kDegreeSign), d + 360,
                      static_cast<wint_t>(angle_viewer::kDegreeSign));
    return text;
}

CAngleViewer::SDial CAngleViewer::DialOf(const RECT& client)
{
    // The top 30 pixels are kept for the text. A client of 200 by 230 gives D = 200, the centre
    // (100, 130) and a radius of 100.
    const int top = client.top + 30;
    const int D = std::min(client.right - client.left, client.bottom - top);
    return SDial{client.left + (client.right - client.left) / 2, top + (client.bottom - top) / 2, D / 2};
}

void CAngleViewer::OnPaint(HDC hDC)
{
    RECT client;
    GetClientRect(GetHandle(), &client);
    FillRect(hDC, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SetTextColor(hDC, RGB(255, 255, 255));
    SetBkColor(hDC, RGB(0, 0, 0));
    SetBkMode(hDC, OPAQUE);
    SetTextAlign(hDC, TA_CENTER | TA_TOP);
    const int L = client.left, T = client.top, R = client.right, B = client.bottom;
    // One reading: the packet thread may store a newer angle meanwhile.
    const bool bHasAngle = HasAngle();
    const double dAngle = GetAngle();
    if (!bHasAngle) {
        static constexpr wchar_t kNoAngle[] = L"No angle";
        TextOut(hDC, (R + L - 30) / 2, (B + T - 10) / 2, kNoAngle, static_cast<int>(std::wcslen(kNoAngle)));
        return;
    }
    const std::wstring text = FormatAngleText(dAngle);
    TextOut(hDC, (L + R) / 2, T + 10, text.c_str(), static_cast<int>(text.size()));

    const SDial dial = DialOf(client);
    const int cx = dial.cx, cy = dial.cy, r = dial.r;
    HPEN hYellow = CreatePen(PS_SOLID, 1, RGB(255, 255, 0));
    HGDIOBJ hOldPen = SelectObject(hDC, hYellow);
    if (2 * r >= 4) {
        // The four quarter arcs step by step from the vertical diameter to
        // the horizontal one.
        int iPreviousHeight = r;
        // Draws one segment of a quarter arc four times, mirrored by the two signs.
        auto arcStep = [&](int x0, int y0, int x1, int y1) {
            for (const int sx : {1, -1})
                for (const int sy : {1, -1}) {
                    MoveToEx(hDC, cx + sx * x0, cy + sy * y0, nullptr);
                    LineTo(hDC, cx + sx * x1, cy + sy * y1);
                }
        };
        int f = 1;
        for (; f < r; ++f) {
            // The height comes from the circle's equation, cut to whole pixels: with r = 5, the
            // steps f = 1 to 4 give 4, 4, 4 and 3.
            const int iHeight = static_cast<int>(std::sqrt(static_cast<double>(r) * r - static_cast<double>(f) * f));
            arcStep(f - 1, iPreviousHeight, f, iHeight);
            iPreviousHeight = iHeight;
        }
        // The loop ends with f equal to r, so this last segment joins each arc to the horizontal
        // diameter at (r, 0).
        arcStep(f - 1, iPreviousHeight, r, 0);
    }
    HPEN hGreen = CreatePen(PS_SOLID, 1, RGB(0, 255, 0));
    SelectObject(hDC, hGreen);
    MoveToEx(hDC, cx, cy, nullptr);
    // Screen y grows downwards, hence the minus before the cosine. With r = 100, an angle of pi/2
    // puts the tip 80 pixels right of the centre.
    LineTo(hDC, cx + static_cast<int>(0.8 * r * std::sin(dAngle)), cy - static_cast<int>(0.8 * r * std::cos(dAngle)));
    // GDI does not delete a pen that is still selected, so the old one goes back first.
    SelectObject(hDC, hOldPen);
    DeleteObject(hYellow);
    DeleteObject(hGreen);
}
