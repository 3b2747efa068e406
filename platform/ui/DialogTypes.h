/*
 * Supplies the vocabulary that a dialog procedure and its controls use to talk to each other.
 * Small values travel inside wParam, packed by MAKEWPARAM and split again by LOWORD and HIWORD;
 * larger ones travel as records such as NMHDR, DRAWITEMSTRUCT and SCROLLINFO, whose address goes
 * in lParam. Message numbers from WM_USER up and the low style bits have a meaning per window
 * class, so several constants here are equal on purpose and must be read together with the class
 * of the window concerned.
 */
#pragma once
// The numbers and records of dialogs and their controls, the system's own
// values, so that code written against them keeps its tables as they stand.
#include <cstdint>

#include "platform/SystemTime.h"
#include "platform/ui/WindowTypes.h"

using DLGPROC = INT_PTR (*)(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Both halves are cut to 16 bits, so an oversized low part can't spill into the high one. A
// notification packs the control's ID low and the code high: MAKEWPARAM(5, EN_CHANGE) gives
// 0x03000005. The shift is done on an unsigned 32-bit value, so a high half of 0x8000 or more does
// not turn negative.
inline WPARAM MAKEWPARAM(uint32_t low, uint32_t high)
{
    return static_cast<WPARAM>((static_cast<uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}
// The result is zero-extended: a packed -1 comes back as 65535, so a signed coordinate has to be
// cast to a 16-bit signed type by the caller.
inline uint32_t LOWORD(uintptr_t value)
{
    return static_cast<uint32_t>(value & 0xFFFF);
}
// Takes bits 16 to 31 and drops those above, so a 64-bit value gives the same answer as its lower
// 32 bits. From 0x03000005 it gets 0x0300, which is EN_CHANGE.
inline uint32_t HIWORD(uintptr_t value)
{
    return static_cast<uint32_t>((value >> 16) & 0xFFFF);
}

// The common head of WM_NOTIFY records. A receiver looks at code and hwndFrom first and then casts
// the pointer to the larger record, which works just as long as NMHDR stays the first member
// there.
struct NMHDR {
    HWND hwndFrom = nullptr;
    UINT_PTR idFrom = 0;
    // Unsigned, while the common controls number their notifications below zero; compare it with
    // the MCN_ and DTN_ constants, which are already converted, and not with a bare negative
    // number.
    UINT code = 0;
};


struct NMSELCHANGE {
    NMHDR nmhdr;
    SYSTEMTIME stSelStart;
    SYSTEMTIME stSelEnd;
};

// st holds a date when dwFlags is GDT_VALID; with GDT_NONE the picker has no date and st is not to
// be read.
struct NMDATETIMECHANGE {
    NMHDR nmhdr;
    DWORD dwFlags = 0;
    SYSTEMTIME st;
};

struct DRAWITEMSTRUCT {
    UINT CtlType = 0;
    UINT CtlID = 0;
    UINT itemID = 0;
    // itemAction says why drawing is asked for (ODA_ bits) and itemState how the item looks now
    // (ODS_ bits). The two sets overlap in value, 4 being ODA_FOCUS in one and ODS_DISABLED in the
    // other, so they must not be mixed.
    UINT itemAction = 0;
    UINT itemState = 0;
    HWND hwndItem = nullptr;
    HDC hDC = nullptr;
    RECT rcItem;
    uintptr_t itemData = 0;
};

// fMask chooses which of the fields below it take part in a call, so one that sets the position
// alone leaves range and page as they were.
struct SCROLLINFO {
    // Filled in by default, since the system's interface recognises the record by its size.
    UINT cbSize = sizeof(SCROLLINFO);
    UINT fMask = 0;
    int32_t nMin = 0;
    int32_t nMax = 0;
    // The page shortens the travel of the position: by the system's rule the last one is nMax -
    // nPage + 1, so a range of 0 to 99 with a page of 10 scrolls to 90 at most.
    UINT nPage = 0;
    int32_t nPos = 0;
    int32_t nTrackPos = 0;
};

// Messages.
constexpr UINT WM_NEXTDLGCTL = 0x0028;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
// The same number as TBM_GETPOS, as DM_SETDEFID is the same as TBM_GETRANGEMIN and PBM_SETRANGE.
// Sent to a window of the wrong class, such a message is taken for another one.
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
// Stands in the high word of the DM_GETDEFID answer when the dialog has a default button, whose ID
// is then in the low word; it tells a real ID from an answer of 0.
constexpr WPARAM DC_HASDEFID = 0x534B;

// Window and dialog styles.
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
// On a top-level window the system reads this bit as the minimize box and the next one as the
// maximize box; they mean group and tab stop on controls.
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_CENTER = 0x0800;

// WM_GETDLGCODE answers.
constexpr LRESULT DLGC_WANTARROWS = 0x0001;
// These answers are bits and a control may combine them, so test each with & and not with ==.
constexpr LRESULT DLGC_WANTTAB = 0x0002;
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT DLGC_HASSETSEL = 0x0008;
constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
constexpr LRESULT DLGC_RADIOBUTTON = 0x0040;
constexpr LRESULT DLGC_WANTCHARS = 0x0080;
constexpr LRESULT DLGC_STATIC = 0x0100;
constexpr LRESULT DLGC_BUTTON = 0x2000;

// Control classes.
inline constexpr const wchar_t* WC_DIALOG = L"#32770";
inline constexpr const wchar_t* WC_BUTTON = L"Button";
inline constexpr const wchar_t* WC_STATIC = L"Static";
inline constexpr const wchar_t* WC_EDIT = L"Edit";
inline constexpr const wchar_t* WC_COMBOBOX = L"ComboBox";
inline constexpr const wchar_t* WC_LISTBOX = L"ListBox";
inline constexpr const wchar_t* WC_SCROLLBAR = L"ScrollBar";
inline constexpr const wchar_t* TRACKBAR_CLASS = L"msctls_trackbar32";
inline constexpr const wchar_t* PROGRESS_CLASS = L"msctls_progress32";
inline constexpr const wchar_t* MONTHCAL_CLASS = L"SysMonthCal32";
inline constexpr const wchar_t* DATETIMEPICK_CLASS = L"SysDateTimePick32";

// Statics.
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_ICON = 0x0003;
constexpr DWORD SS_BITMAP = 0x000E;
// The static types are numbers and not bits: SS_ICON (3) contains both SS_CENTER and SS_RIGHT.
// Mask first and then compare, as in 0x0103 & SS_TYPEMASK == 3, an icon that also has SS_NOTIFY.
constexpr DWORD SS_TYPEMASK = 0x001F;
constexpr DWORD SS_NOTIFY = 0x0100;
constexpr UINT STM_SETICON = 0x0170;
constexpr UINT STM_GETICON = 0x0171;
constexpr UINT STM_SETIMAGE = 0x0172;
constexpr UINT STM_GETIMAGE = 0x0173;
constexpr WPARAM IMAGE_BITMAP = 0;
constexpr WPARAM IMAGE_ICON = 1;

// Buttons.
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_CHECKBOX = 0x0002;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
constexpr DWORD BS_RADIOBUTTON = 0x0004;
constexpr DWORD BS_3STATE = 0x0005;
constexpr DWORD BS_AUTO3STATE = 0x0006;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD BS_OWNERDRAW = 0x000B;
// Button types are numbers too: BS_AUTORADIOBUTTON (9) contains the bit of BS_DEFPUSHBUTTON. A
// style of 0x0089 masks to 9, an automatic radio button, with BS_BITMAP left outside the mask.
constexpr DWORD BS_TYPEMASK = 0x000F;
constexpr DWORD BS_ICON = 0x0040;
constexpr DWORD BS_BITMAP = 0x0080;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;
constexpr UINT BM_SETSTYLE = 0x00F4;
constexpr UINT BM_CLICK = 0x00F5;
constexpr UINT BM_GETIMAGE = 0x00F6;
constexpr UINT BM_SETIMAGE = 0x00F7;
constexpr UINT BST_UNCHECKED = 0x0000;
constexpr UINT BST_CHECKED = 0x0001;
constexpr UINT BST_INDETERMINATE = 0x0002;
// From here on the values are bits that BM_GETSTATE adds to the check state, so a pressed and
// checked button gives 5; the three values above exclude one another.
constexpr UINT BST_PUSHED = 0x0004;
constexpr UINT BST_FOCUS = 0x0008;
constexpr UINT BN_CLICKED = 0;

// Owner drawing.
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 0x0001;
constexpr UINT ODA_SELECT = 0x0002;
constexpr UINT ODA_FOCUS = 0x0004;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_FOCUS = 0x0010;

// Edits.
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;
constexpr DWORD ES_NUMBER = 0x2000;
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_GETLINECOUNT = 0x00BA;
constexpr UINT EM_REPLACESEL = 0x00C2;
constexpr UINT EM_LIMITTEXT = 0x00C5;
// A second name for the same number, so a switch can have a case for just one of them.
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr UINT EN_UPDATE = 0x0400;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT EN_MAXTEXT = 0x0501;

// Combo boxes.
constexpr DWORD CBS_SIMPLE = 0x0001;
constexpr DWORD CBS_DROPDOWN = 0x0002;
// Equals CBS_SIMPLE | CBS_DROPDOWN, so testing one of those bits also matches a drop-down list;
// compare the two lowest bits as a whole.
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
constexpr DWORD CBS_SORT = 0x0100;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
// Negative in a signed result: check for it before converting an index or a length to an unsigned
// type. Item data of -1 can't be told from this failure.
constexpr LRESULT CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_EDITCHANGE = 5;
constexpr UINT CBN_EDITUPDATE = 6;

// List boxes.
constexpr DWORD LBS_NOTIFY = 0x0001;
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_MULTIPLESEL = 0x0008;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;
constexpr DWORD LBS_EXTENDEDSEL = 0x0800;
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETSEL = 0x0185;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETSEL = 0x0187;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_SELECTSTRING = 0x018C;
constexpr UINT LB_FINDSTRING = 0x018F;
constexpr UINT LB_GETSELCOUNT = 0x0190;
constexpr UINT LB_GETSELITEMS = 0x0191;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr UINT LB_GETCARETINDEX = 0x019F;
constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;
constexpr LRESULT LB_ERR = -1;
constexpr UINT LBN_SELCHANGE = 1;
constexpr UINT LBN_DBLCLK = 2;

// Trackbars.
constexpr DWORD TBS_HORZ = 0x0000;
constexpr DWORD TBS_VERT = 0x0002;
constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;
// Carries both ends as 16-bit halves of lParam; a range beyond that needs TBM_SETRANGEMIN and
// TBM_SETRANGEMAX.
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
constexpr UINT TBM_SETPAGESIZE = WM_USER + 21;
constexpr UINT TBM_GETPAGESIZE = WM_USER + 22;
constexpr UINT TBM_SETLINESIZE = WM_USER + 23;
constexpr UINT TBM_GETLINESIZE = WM_USER + 24;
// These nine codes equal the SB_ codes from SB_LINEUP to SB_ENDSCROLL, so one WM_HSCROLL or
// WM_VSCROLL handler can serve trackbars and scroll bars alike.
constexpr UINT TB_LINEUP = 0;
constexpr UINT TB_LINEDOWN = 1;
constexpr UINT TB_PAGEUP = 2;
constexpr UINT TB_PAGEDOWN = 3;
constexpr UINT TB_THUMBPOSITION = 4;
constexpr UINT TB_THUMBTRACK = 5;
constexpr UINT TB_TOP = 6;
constexpr UINT TB_BOTTOM = 7;
constexpr UINT TB_ENDTRACK = 8;

// Progress bars.
struct PBRANGE {
    int32_t iLow = 0;
    int32_t iHigh = 0;
};
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
// Takes the two ends in wParam and lParam, where PBM_SETRANGE squeezes them into the 16-bit halves
// of lParam.
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;

// Scroll bars: the control and a window's own.
constexpr DWORD SBS_HORZ = 0x0000;
constexpr DWORD SBS_VERT = 0x0001;
constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr int SB_CTL = 2;
constexpr UINT SB_LINEUP = 0;
// The horizontal names repeat the vertical numbers; a switch on the code can list one name of each
// pair.
constexpr UINT SB_LINELEFT = 0;
constexpr UINT SB_LINEDOWN = 1;
constexpr UINT SB_LINERIGHT = 1;
constexpr UINT SB_PAGEUP = 2;
constexpr UINT SB_PAGELEFT = 2;
constexpr UINT SB_PAGEDOWN = 3;
constexpr UINT SB_PAGERIGHT = 3;
constexpr UINT SB_THUMBPOSITION = 4;
constexpr UINT SB_THUMBTRACK = 5;
constexpr UINT SB_TOP = 6;
constexpr UINT SB_BOTTOM = 7;
constexpr UINT SB_ENDSCROLL = 8;
constexpr UINT SIF_RANGE = 0x0001;
constexpr UINT SIF_PAGE = 0x0002;
constexpr UINT SIF_POS = 0x0004;
constexpr UINT SIF_DISABLENOSCROLL = 0x0008;
constexpr UINT SIF_TRACKPOS = 0x0010;
// Comes to 0x17: SIF_DISABLENOSCROLL is left out because it asks for a behaviour and selects no
// field.
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
constexpr UINT SBM_SETPOS = 0x00E0;
constexpr UINT SBM_GETPOS = 0x00E1;
constexpr UINT SBM_SETRANGE = 0x00E2;
constexpr UINT SBM_GETRANGE = 0x00E3;
constexpr UINT SBM_SETSCROLLINFO = 0x00E9;
constexpr UINT SBM_GETSCROLLINFO = 0x00EA;

// Month calendars and date pickers.
constexpr UINT MCM_GETCURSEL = 0x1001;
constexpr UINT MCM_SETCURSEL = 0x1002;
constexpr UINT MCM_GETMINREQRECT = 0x1009;
constexpr UINT MCM_SETTODAY = 0x100C;
constexpr UINT MCM_GETTODAY = 0x100D;
// The conversion wraps modulo 2^32, giving 0xFFFFFD13, the form in which the code arrives in
// NMHDR.
constexpr UINT MCN_SELCHANGE = static_cast<UINT>(-749);
constexpr UINT MCN_SELECT = static_cast<UINT>(-746);
constexpr UINT DTM_GETSYSTEMTIME = 0x1001;
constexpr UINT DTM_SETSYSTEMTIME = 0x1002;
constexpr DWORD DTS_SHORTDATEFORMAT = 0x0000;
constexpr DWORD DTS_UPDOWN = 0x0001;
constexpr DWORD DTS_SHOWNONE = 0x0002;
constexpr DWORD DTS_LONGDATEFORMAT = 0x0004;
// Includes the DTS_UPDOWN bit, so a time picker also passes a test for that style; recognise the
// time format by (style & 9) == 9.
constexpr DWORD DTS_TIMEFORMAT = 0x0009;
constexpr LRESULT GDT_ERROR = -1;
// Success with a date is 0 here, so a result must be compared with GDT_VALID and not tested for
// being nonzero.
constexpr DWORD GDT_VALID = 0;
constexpr DWORD GDT_NONE = 1;
constexpr UINT DTN_DATETIMECHANGE = static_cast<UINT>(-759);
