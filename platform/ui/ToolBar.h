#pragma once
// The frame's bars: the toolbar, the rebar and the command bar. Each keeps
// its state in the layer and paints itself, so it looks and answers the
// same on every backend.
#include <string>
#include <vector>

#include "platform/ui/Menu.h"
#include "platform/ui/WindowTypes.h"

inline constexpr const wchar_t* TOOLBARCLASSNAMEW = L"ToolbarWindow32";
inline constexpr const wchar_t* REBARCLASSNAMEW = L"ReBarWindow32";
inline constexpr const wchar_t* kCommandBarClassName = L"WTL_CommandBar";

// Registers the bars' classes once (window creation does it).
void RegisterFrameControlClasses();

// Toolbar messages.
constexpr UINT TB_ENABLEBUTTON = WM_USER + 1;
constexpr UINT TB_CHECKBUTTON = WM_USER + 2;
constexpr UINT TB_ISBUTTONENABLED = WM_USER + 9;
constexpr UINT TB_ISBUTTONCHECKED = WM_USER + 10;
constexpr UINT TB_BUTTONCOUNT = WM_USER + 24;
constexpr UINT TB_GETITEMRECT = WM_USER + 29;
constexpr UINT TB_COMMANDTOINDEX = WM_USER + 25;

// A toolbar resource: a strip of images (premultiplied ARGB, each image
// cx × cy, side by side) and the buttons' ids in order, 0 a separator.
// The n-th button that is not a separator shows the n-th image.
struct SToolBarTemplate {
    int iID = 0;
    int32_t cx = 16;
    int32_t cy = 15;
    std::vector<UINT> buttons;
    std::vector<uint32_t> strip;  // (images × cx) × cy pixels, rows without padding
};

// A button is its image and a 7-pixel border; a separator 8 pixels.
constexpr int32_t kToolBarButtonPadding = 7;
constexpr int32_t kToolBarSeparatorWidth = 8;
constexpr int32_t kToolBarMargin = 3;  // above and below the buttons

void UiRegisterToolBarTemplate(const SToolBarTemplate* pTemplate);
// A child toolbar (WS_CHILD | WS_VISIBLE added) with the resource's
// buttons; null for an id without a table.
HWND CreateSimpleToolBar(HWND hWndParent, int iResourceID, DWORD dwStyle, UINT uID);
// The bar's height for its images.
int32_t UiToolBarHeight(HWND hWndToolBar);

// Rebar bands.
constexpr UINT RB_DELETEBAND = WM_USER + 2;
constexpr UINT RB_GETBANDCOUNT = WM_USER + 12;
constexpr UINT RB_IDTOINDEX = WM_USER + 16;
constexpr UINT RB_GETBARHEIGHT = WM_USER + 27;
constexpr UINT RB_SHOWBAND = WM_USER + 35;
constexpr UINT RB_INSERTBANDW = WM_USER + 10;

constexpr UINT RBBIM_STYLE = 0x0001;
constexpr UINT RBBIM_CHILD = 0x0010;
constexpr UINT RBBIM_CHILDSIZE = 0x0020;
constexpr UINT RBBIM_ID = 0x0100;
constexpr UINT RBBS_BREAK = 0x0001;
constexpr UINT RBBS_HIDDEN = 0x0008;

struct REBARBANDINFO {
    UINT fMask = 0;
    UINT fStyle = 0;
    HWND hwndChild = nullptr;
    int32_t cyMinChild = 0;  // 0: the child's own height
    UINT wID = 0;
};

// The command bar: the menu given shown as a row of buttons; a click opens
// the popup under its button, and the chosen command reaches the frame.
bool UiCommandBarAttachMenu(HWND hWndCommandBar, HMENU hMenu);
HMENU UiCommandBarMenu(HWND hWndCommandBar);
// The button of the popup at the position, in the bar's client coordinates.
bool UiCommandBarButtonRect(HWND hWndCommandBar, int iPos, RECT* pRect);
constexpr int32_t kCommandBarHeight = 22;
