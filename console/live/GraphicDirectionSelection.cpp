/*
 * Draws a round pad with four arrows and turns a mouse press on it into an angle and a speed.
 * WindowProc ties the object to its window at WM_CREATE, hands presses to OnLButtonDown and unties
 * the two at WM_NCDESTROY. PressToMove does the geometry without needing a window. A press it
 * accepts is reported once through the callback and shown as a red dot until the button is
 * released.
 */
#include "console/live/GraphicDirectionSelection.h"

#include <algorithm>
#include <cmath>

#include "console/live/I2DMoveCallback.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace direction_pad {

constexpr double kPi = 3.14159265358979323846;

// A shape drawn with a one-pixel solid pen and a solid brush.
void FilledEllipse(HDC hDC, int left, int top, int right, int bottom, COLORREF brushColour, COLORREF penColour)
{
    const HBRUSH hBrush = CreateSolidBrush(brushColour);
    const HPEN hPen = CreatePen(PS_SOLID, 1, penColour);
    const HGDIOBJ hOldBrush = SelectObject(hDC, hBrush);
    const HGDIOBJ hOldPen = SelectObject(hDC, hPen);
    Ellipse(hDC, left, top, right, bottom);
    // The old pen and brush go back before the deletes, since a selected GDI object must not be
    // deleted.
    SelectObject(hDC, hOldPen);
    SelectObject(hDC, hOldBrush);
    DeleteObject(hPen);
    DeleteObject(hBrush);
}

// Points are x, y fractions of the client area, so the arrows grow with the window. Both head
// strokes end at shaftTo, the tip.
struct SArrow {
    double shaftFrom[2], shaftTo[2], headA[2], headB[2];
};

// Up, down, left and right, with y growing downwards.
constexpr SArrow kArrows[] = {
    {{0.5, 0.3}, {0.5, 0.1}, {0.45, 0.15}, {0.55, 0.15}},
    {{0.5, 0.7}, {0.5, 0.9}, {0.45, 0.85}, {0.55, 0.85}},
    {{0.3, 0.5}, {0.1, 0.5}, {0.15, 0.45}, {0.15, 0.55}},
    {{0.7, 0.5}, {0.9, 0.5}, {0.85, 0.45}, {0.85, 0.55}},
};

}  // namespace direction_pad

CGraphicDirectionSelection::~CGraphicDirectionSelection()
{
    // Null if the window is already gone, for instance with its parent, because WM_NCDESTROY
    // clears it. DestroyWindow only works on the thread that created the window.
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

HWND CGraphicDirectionSelection::Create(HWND hWndParent, const RECT& rect)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CGraphicDirectionSelection::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier pad: fine
    // The last argument reaches WindowProc as lpCreateParams, which is how it finds this object.
    return CreateWindowEx(0, kClassName, L"", WS_CHILD | WS_VISIBLE, rect.left, rect.top, rect.right - rect.left,
                          rect.bottom - rect.top, hWndParent, 0, this);
}

LRESULT CGraphicDirectionSelection::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pPad = reinterpret_cast<CGraphicDirectionSelection*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages that arrive before WM_CREATE find no object and get the default handling. m_hWnd is
    // set here, before CreateWindowEx has returned.
    if (pPad == nullptr && uMsg == WM_CREATE) {
        pPad = static_cast<CGraphicDirectionSelection*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pPad));
        pPad->m_hWnd = hWnd;
    }
    if (pPad == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    // The last message of a window. Clearing both links keeps later code from using a dead handle
    // and the destructor from destroying the window twice.
    case WM_NCDESTROY:
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pPad->m_hWnd = nullptr;
        pPad->m_bPressed = false;
        break;
    case WM_LBUTTONDOWN:
        pPad->OnLButtonDown(lParam);
        return 0;
    case WM_LBUTTONUP:
        pPad->m_bPressed = false;
        InvalidateRect(hWnd, nullptr, false);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (HDC hDC = BeginPaint(hWnd, &paint)) {
            pPad->OnPaint(hDC);
            EndPaint(hWnd, &paint);
        }
        return 0;
    }
    default:
        break;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// Takes the press relative to the centre, with dy positive upwards. Presses nearer than a tenth of
// the radius or beyond nine tenths give false and leave the outputs unset.
bool CGraphicDirectionSelection::PressToMove(int dx, int dy, int iRadius, int* piAngle, int* piSpeed)
{
    if (iRadius <= 0)
        return false;
    // The distance as a share of the radius becomes the speed in percent. For dx 30, dy 40 and
    // radius 100 it is 0.5, so speed 50 and angle 36; a press straight to the left gives 270.
    const double r = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) / iRadius;
    if (r < 0.1 || r > 0.9)
        return false;
    // Clockwise from straight up, truncated to whole degrees.
    int iAngle = (360 - static_cast<int>(std::atan2(static_cast<double>(dx), static_cast<double>(dy)) * -180.0 /
                                         direction_pad::kPi)) % 360;
    // Near an axis the press snaps to it; 359 becomes 360, left as it is.
    const int m = iAngle % 90;
    // Remainders up to 15 go down to the axis and those from 75 go up: 100 becomes 90, and 170
    // becomes 180.
    if (m <= 15)
        iAngle -= m;
    else if (m > 74)
        iAngle += 90 - m;
    *piAngle = iAngle;
    *piSpeed = static_cast<int>(r * 100);
    return true;
}

void CGraphicDirectionSelection::OnLButtonDown(LPARAM lParam)
{
    // The coordinates are signed 16-bit; without the cast a negative one would turn into a large
    // positive one.
    m_iLastX = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam)));
    m_iLastY = static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam)));
    if (m_pCallback == nullptr)
        return;
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int w = client.right - client.left;
    const int h = client.bottom - client.top;
    const int dx = m_iLastX - w / 2 - client.left;
    // Screen y grows downwards, so the subtraction is turned round to make up positive.
    const int dy = client.top + h / 2 - m_iLastY;
    int iAngle = 0;
    int iSpeed = 0;
    // The smaller side gives the radius, so in an oblong pad only the circle that fits inside
    // reacts, although the ellipse fills the window.
    if (!PressToMove(dx, dy, std::min(w, h) / 2, &iAngle, &iSpeed))
        return;
    m_bPressed = true;
    InvalidateRect(m_hWnd, nullptr, false);
    // Move comes last, when the pressed state is set and the repaint is requested.
    m_pCallback->Move(iAngle, iSpeed);
}

void CGraphicDirectionSelection::OnPaint(HDC hDC)
{
    using namespace direction_pad;
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int W = client.right - client.left;
    const int H = client.bottom - client.top;
    const auto X = [&](double f) { return client.left + static_cast<int>(f * W); };
    const auto Y = [&](double f) { return client.top + static_cast<int>(f * H); };
    FilledEllipse(hDC, client.left, client.top, client.right, client.bottom, RGB(200, 200, 0), RGB(200, 0, 0));
    const int levels[] = {180, 160, 140};
    // Painted from the outside in, each smaller and darker ellipse covering the middle of the one
    // before.
    for (int i = 0; i < 3; ++i) {
        const double f = 0.1 * (i + 1);
        const COLORREF colour = RGB(static_cast<BYTE>(levels[i]), static_cast<BYTE>(levels[i]), 0);
        FilledEllipse(hDC, X(f), Y(f), X(1 - f), Y(1 - f), colour, colour);
    }
    // In a square pad this centre reaches 0.2 of the radius, so its outer part still counts as a
    // press; PressToMove refuses only below 0.1.
    FilledEllipse(hDC, X(0.4), Y(0.4), X(0.6), Y(0.6), RGB(0, 0, 200), RGB(0, 200, 0));

    const HPEN hBlack = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
    const HGDIOBJ hOldPen = SelectObject(hDC, hBlack);
    for (const SArrow& arrow : kArrows) {
        MoveToEx(hDC, X(arrow.shaftFrom[0]), Y(arrow.shaftFrom[1]), nullptr);
        LineTo(hDC, X(arrow.shaftTo[0]), Y(arrow.shaftTo[1]));
        MoveToEx(hDC, X(arrow.headA[0]), Y(arrow.headA[1]), nullptr);
        LineTo(hDC, X(arrow.shaftTo[0]), Y(arrow.shaftTo[1]));
        MoveToEx(hDC, X(arrow.headB[0]), Y(arrow.headB[1]), nullptr);
        LineTo(hDC, X(arrow.shaftTo[0]), Y(arrow.shaftTo[1]));
    }
    SelectObject(hDC, hOldPen);
    DeleteObject(hBlack);

    // Drawn last so that the dot lies on top of the arrows, centred on the stored press position.
    if (m_bPressed) {
        const HBRUSH hRed = CreateSolidBrush(RGB(200, 0, 0));
        const HPEN hPen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
        const HGDIOBJ hOldBrush = SelectObject(hDC, hRed);
        const HGDIOBJ hOld = SelectObject(hDC, hPen);
        Ellipse(hDC, m_iLastX - 5, m_iLastY - 5, m_iLastX + 5, m_iLastY + 5);
        SelectObject(hDC, hOld);
        SelectObject(hDC, hOldBrush);
        DeleteObject(hPen);
        DeleteObject(hRed);
    }
}
