/*
 * Runs the zones window itself and the commands that change its zone list. Create passes the
 * object to WindowProc, which ties it to the window handle and hands messages to HandleMessage;
 * menu picks go on through OnCommand. m_zones is the working list and the viewer is told of
 * changes by the same zone index, so an edit changes the list first and then the viewer, if there
 * is one. The selection is an index too, -1 for none. SetUserMonitor and SetDevice belong before
 * Create, because the title is built there. The Close item, WM_CLOSE and the destructor all end in
 * OnClose.
 */
#include "console/history/ZonesManagementWindow.h"

#include "console/common/IUserMonitor.h"
#include "console/history/ZoneDialogs.h"
#include "console/settings/ListSelectionDlg.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/history/IGlobalLocationsViewer.h"

namespace zones_management_window {

constexpr const wchar_t* kClassName = L"CVNZonesManagement";
constexpr const wchar_t* kTitle = L"Zones Management";
// Gives the window its own taskbar button, which a window with an owner does not get by default.
constexpr DWORD kExAppWindow = 0x00040000;

// Built once, on the first call. The command IDs here must match the cases in OnCommand, and a
// null text with MF_SEPARATOR makes a dividing line.
const SMenuTemplate& Menu()
{
    using W = CZonesManagementWindow;
    static const SMenuTemplate menu = {
        W::kMenuID,
        {
            {L"General", 0, MF_STRING,
             {{L"Apply", W::kApplyCommand},
              {L"Save File", W::kSaveFileCommand},
              {L"Load File", W::kLoadFileCommand},
              {L"Apply to", W::kApplyToCommand},
              {L"Copy from", W::kCopyFromCommand},
              {L"Delete All", W::kDeleteAllCommand},
              {nullptr, 0, MF_SEPARATOR},
              {L"Close", W::kCloseCommand}}},
            {L"Zone", 0, MF_STRING,
             {{L"New", W::kNewZoneCommand},
              {L"Delete", W::kDeleteZoneCommand},
              {L"Properties", W::kPropertiesCommand},
              {L"Clear", W::kClearZoneCommand},
              {L"Select", W::kSelectZoneCommand}}},
            {L"View", 0, MF_STRING,
             {{L"Single", W::kViewSingleCommand},
              {L"All", W::kViewAllCommand},
              {nullptr, 0, MF_SEPARATOR},
              {L"Outline", W::kOutlineCommand},
              {L"Area", W::kAreaCommand}}},
            {L"Mode", 0, MF_STRING,
             {{L"Insert", W::kInsertModeCommand},
              {L"Delete", W::kDeleteModeCommand},
              {L"Test", W::kTestModeCommand}}},
        },
    };
    return menu;
}

// Lists just the items that carry a check mark. UpdateChecks sets their state, and the marks are
// brought up to date as a popup opens, on WM_INITMENUPOPUP.
std::vector<SUpdateUIEntry> UpdateMap()
{
    std::vector<SUpdateUIEntry> map;
    for (UINT uID : {CZonesManagementWindow::kViewSingleCommand, CZonesManagementWindow::kViewAllCommand,
                     CZonesManagementWindow::kOutlineCommand, CZonesManagementWindow::kAreaCommand,
                     CZonesManagementWindow::kInsertModeCommand, CZonesManagementWindow::kDeleteModeCommand,
                     CZonesManagementWindow::kTestModeCommand})
        map.push_back({uID, UPDUI_MENUPOPUP});
    return map;
}

}  // namespace zones_management_window

// COLORREF holds blue, green, red from the high byte down, so the first entry, 0x0000FF, is red
// and not blue. NewZone picks from here by the number of zones already in the list.
const COLORREF CZonesManagementWindow::kPalette[kPaletteSize] = {
    0x0000FF, 0x00FF00, 0xFF00FF, 0x00FFFF, 0xFFFF00, 0xFF00FF, 0x808080, 0x008080, 0x800080, 0x000000, 0x8080F0,
};

CZonesManagementWindow::CZonesManagementWindow() : m_updateUI(zones_management_window::UpdateMap()) {}

// Both members are tested because the window can go without OnClose: when its owner is destroyed,
// the system destroys it with no WM_CLOSE, and the viewer is then still held.
CZonesManagementWindow::~CZonesManagementWindow()
{
    // The viewer's reference goes with the window, as on a close.
    if (m_hWnd != nullptr || m_pViewer != nullptr)
        OnClose();
}

// Drops the selection but leaves m_zones as it is; LoadDeviceZones is what replaces the zones. The
// title of a window that already exists does not change either.
void CZonesManagementWindow::SetDevice(int32_t iDeviceID)
{
    m_iDeviceID = iDeviceID;
    m_iSelectedZone = -1;
}

HWND CZonesManagementWindow::Create(HWND hWndOwner)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CZonesManagementWindow::WindowProc;
    windowClass.lpszClassName = zones_management_window::kClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    // Loaded before the window is made, because OnCreate attaches it while CreateWindowEx is still
    // running.
    if (m_hMenu == nullptr)
        m_hMenu = LoadMenuIndirect(zones_management_window::Menu());
    std::wstring title = zones_management_window::kTitle;
    std::wstring name;
    // A device with a known name, say "Van 3", gives "Van 3 - Zones Management"; with no monitor
    // or no name the plain title stays.
    if (m_pMonitor != nullptr && m_pMonitor->GetLastDeviceName(m_iDeviceID, name) && !name.empty())
        title = name + L" - " + title;
    return CreateWindowEx(zones_management_window::kExAppWindow, zones_management_window::kClassName, title.c_str(),
                          WS_POPUP | WS_OVERLAPPEDWINDOW, 100, 100, 400, 500, hWndOwner, 0, this);
}

// The object's address travels in the create parameters and is kept in the window's user data from
// WM_CREATE on. Messages that come earlier, such as WM_NCCREATE, find no object and get the
// default handling.
LRESULT CZonesManagementWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CZonesManagementWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CZonesManagementWindow*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        // Set here because CreateWindowEx has not returned yet and OnCreate already needs the
        // handle.
        pWindow->m_hWnd = hWnd;
    }
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // The last message a window gets. Clearing both links here means that the object may outlive
    // the window, and that OnClose will not destroy a handle that is already gone.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pWindow->m_hWnd = nullptr;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    LRESULT lResult = 0;
    if (pWindow->HandleMessage(uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// True means the message is done and lResult is the answer; false sends it on to DefWindowProc.
// The zero set first also lets WM_CREATE succeed, where -1 would stop the window being made.
bool CZonesManagementWindow::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM /*lParam*/, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return true;
    case WM_SIZE:
        OnSize(wParam);
        return true;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (HDC hDC = BeginPaint(m_hWnd, &paint)) {
            OnPaint(hDC);
            EndPaint(m_hWnd, &paint);
        }
        return true;
    }
    case WM_INITMENUPOPUP:
        m_updateUI.UIUpdateMenuPopup(reinterpret_cast<HMENU>(wParam));
        return true;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam));
        return true;
    // Must return true: the default handling of WM_CLOSE would call DestroyWindow on a window
    // OnClose has just destroyed.
    case WM_CLOSE:
        OnClose();
        return true;
    // The system destroys a menu still attached to a dying window, so without the detach
    // DestroyMenu below would act on a menu that is about to be destroyed again.
    case WM_DESTROY:
        // The menu is ours: the bar lets go of it first.
        SetMenu(m_hWnd, nullptr);
        if (m_hMenu != nullptr)
            DestroyMenu(m_hMenu);
        // Null makes a later Create load a new menu.
        m_hMenu = nullptr;
        return true;
    default:
        return false;
    }
}

void CZonesManagementWindow::OnCreate()
{
    if (m_hMenu != nullptr)
        SetMenu(m_hWnd, m_hMenu);
    m_updateUI.UISetFrame(m_hWnd);
    UpdateChecks();
}

void CZonesManagementWindow::OnSize(WPARAM sizeType)
{
    // A minimized window has no useful client area, so the last layout is kept until it is
    // restored.
    if (sizeType == SIZE_MINIMIZED)
        return;
    GetClientRect(m_hWnd, &m_client);
    m_titleStrip = {0, 0, m_client.right - m_client.left, kTitleHeight};
    // The map gets what is left under the strip. With a client area of 400 by 300, the strip
    // covers y 0 to 20 and the viewer 20 to 300.
    if (m_pViewer != nullptr)
        m_pViewer->SetWindow(m_hWnd, m_client.left, m_client.top + kTitleHeight, m_client.right, m_client.bottom);
    RepaintTitleStrip();
}

void CZonesManagementWindow::OnPaint(HDC hDC)
{
    const SGeoFence* pZone = IsZone(m_iSelectedZone) ? m_zones.GetAt(m_iSelectedZone) : nullptr;
    // The mask keeps the three colour bytes and clears the top one, which in a COLORREF is not
    // part of an RGB value. With no zone selected the strip is black.
    const COLORREF colour = pZone != nullptr ? static_cast<COLORREF>(pZone->Color) & 0xFFFFFF : 0;
    const HGDIOBJ hOldBrush = SelectObject(hDC, GetStockObject(DC_BRUSH));
    const COLORREF oldBrushColour = SetDCBrushColor(hDC, colour);
    Rectangle(hDC, m_titleStrip.left, m_titleStrip.top, m_titleStrip.right, m_titleStrip.bottom);
    SetDCBrushColor(hDC, oldBrushColour);
    SelectObject(hDC, hOldBrush);
    // Flipping all 24 bits gives the text the opposite colour: on red, 0x0000FF, it is 0xFFFF00,
    // and on the black empty strip it is white.
    const COLORREF oldText = SetTextColor(hDC, colour ^ 0xFFFFFF);
    const COLORREF oldBack = SetBkColor(hDC, colour);
    const std::wstring text = pZone != nullptr ? pZone->Name : L"No zone selected";
    RECT strip = m_titleStrip;
    DrawText(hDC, text.c_str(), -1, &strip, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SetBkColor(hDC, oldBack);
    SetTextColor(hDC, oldText);
}

// May be called again, or with only a viewer or only a window left, as each part is skipped once
// its pointer or handle is null.
void CZonesManagementWindow::OnClose()
{
    if (m_pViewer != nullptr) {
        IGlobalLocationsViewer* pViewer = m_pViewer;
        // Cleared before the calls below, so that anything they set off in this window already
        // sees no viewer.
        m_pViewer = nullptr;
        pViewer->Close();
        if (m_pMonitor != nullptr)
            m_pMonitor->ReleaseLocationsViewer(pViewer);
        // Our reference goes last, which keeps the viewer alive through Close and the monitor's
        // release.
        pViewer->Release();
    }
    // DestroyWindow sends WM_DESTROY and WM_NCDESTROY before it returns, so the menu is freed and
    // m_hWnd is null by then.
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

void CZonesManagementWindow::OnCommand(UINT uID)
{
    switch (uID) {
    case kApplyCommand: Apply(m_iDeviceID); break;
    case kSaveFileCommand: SaveFile(); break;
    case kLoadFileCommand: LoadFile(); break;
    case kApplyToCommand: ApplyTo(); break;
    case kCopyFromCommand: CopyFrom(); break;
    case kDeleteAllCommand: DeleteAllZones(); break;
    case kCloseCommand: OnClose(); break;
    case kNewZoneCommand: NewZone(); break;
    case kDeleteZoneCommand: DeleteZone(); break;
    case kPropertiesCommand: EditZoneProperties(); break;
    case kClearZoneCommand: ClearZone(); break;
    case kSelectZoneCommand: ChooseZone(); break;
    case kViewSingleCommand: SetView(ViewSingle); break;
    case kViewAllCommand: SetView(ViewAll); break;
    case kOutlineCommand: SetPolygonsViewMode(0); break;
    case kAreaCommand: SetPolygonsViewMode(1); break;
    case kInsertModeCommand: SetMode(ModeInsert); break;
    case kDeleteModeCommand: SetMode(ModeDelete); break;
    case kTestModeCommand: SetMode(ModeTest); break;
    default: break;
    }
}

// Works out each mark from the state members, so it has to run after they change. It may run
// before there is a window; the marks are then only recorded.
void CZonesManagementWindow::UpdateChecks()
{
    m_updateUI.UISetCheck(kViewSingleCommand, m_iView == ViewSingle);
    m_updateUI.UISetCheck(kViewAllCommand, m_iView == ViewAll);
    m_updateUI.UISetCheck(kOutlineCommand, m_iPolygonsViewMode == 0);
    m_updateUI.UISetCheck(kAreaCommand, m_iPolygonsViewMode == 1);
    m_updateUI.UISetCheck(kInsertModeCommand, m_iMode == ModeInsert);
    m_updateUI.UISetCheck(kDeleteModeCommand, m_iMode == ModeDelete);
    m_updateUI.UISetCheck(kTestModeCommand, m_iMode == ModeTest);
    if (m_hWnd != nullptr)
        m_updateUI.UIUpdateMenuBar();
}

void CZonesManagementWindow::SetView(int iView)
{
    if (iView == m_iView)
        return;
    m_iView = iView;
    UpdateChecks();
    ShowZones();
}

// The viewer is sent a word rather than the number, and the zones are not redrawn from here.
// Without a viewer the choice is just remembered.
void CZonesManagementWindow::SetPolygonsViewMode(int iMode)
{
    if (iMode == m_iPolygonsViewMode)
        return;
    m_iPolygonsViewMode = iMode;
    UpdateChecks();
    if (m_pViewer != nullptr)
        m_pViewer->SetPolygonsViewMode(iMode == 0 ? L"outline" : L"area");
}

void CZonesManagementWindow::SetMode(int iMode)
{
    if (iMode == m_iMode)
        return;
    m_iMode = iMode;
    UpdateChecks();
}

// The English word is set first, so there is a usable text even with no monitor or no language
// table.
std::wstring CZonesManagementWindow::ZoneText() const
{
    std::wstring text = L"Zone";
    if (m_pMonitor != nullptr && m_pMonitor->GetLanguageTexts() != nullptr)
        m_pMonitor->GetLanguageTexts()->Translate(L"ZONE", text);
    return text;
}

void CZonesManagementWindow::NewZone()
{
    SGeoFence zone;
    // Taken before the zone is added, so it is also the new zone's index below. With 12 zones the
    // new one is named "Zone 13" and takes palette entry 12 % 11 = 1.
    const int32_t iCount = m_zones.GetCount();
    zone.Name = ZoneText() + L" " + std::to_wstring(iCount + 1);
    zone.Color = static_cast<int32_t>(kPalette[iCount % kPaletteSize]);
    CZonePropertiesDlg dialog(m_iDeviceID, m_pMonitor, zone);
    if (dialog.DoModal(m_hWnd) != IDOK)
        return;
    // The zone must be in the list before it is drawn and selected, since both go by its index.
    // Cancel has returned by now with the list untouched.
    m_zones.Add(dialog.GetZone());
    SetMode(ModeInsert);
    DrawPolygon(iCount, 0);
    SelectZone(iCount);
}

void CZonesManagementWindow::DeleteZone()
{
    if (!IsZone(m_iSelectedZone)) {
        MessageBox(m_hWnd, L"Invalid zone", L"Delete Zone", MB_OK);
        return;
    }
    if (MessageBox(m_hWnd, L"Are you sure?", L"Delete zone", MB_YESNO) != IDYES)
        return;
    const int iZone = m_iSelectedZone;
    // The list is rebuilt without the zone, so later zones move down by one.
    CGeoFencesList kept;
    for (int i = 0; i < m_zones.GetCount(); ++i)
        if (i != iZone)
            kept.Add(*m_zones.GetAt(i));
    m_zones = kept;
    if (m_pViewer != nullptr)
        m_pViewer->DeletePolygon(iZone);
    // If the last zone went, its index is now past the end and the one before is selected:
    // deleting index 2 of three selects 1, and deleting the sole zone selects none. Otherwise the
    // same index now means the next zone, and the strip needs its new name and colour.
    if (!IsZone(m_iSelectedZone))
        SelectZone(m_zones.GetCount() > 0 ? iZone - 1 : -1);
    else
        RepaintTitleStrip();
}

void CZonesManagementWindow::EditZoneProperties()
{
    if (!IsZone(m_iSelectedZone)) {
        MessageBox(m_hWnd, L"Invalid zone", L"Zone Properties", MB_OK);
        return;
    }
    // The dialog edits its own copy, so the list changes only on OK. After Cancel the lines below
    // just send the unchanged colour again.
    CZonePropertiesDlg dialog(m_iDeviceID, m_pMonitor, *m_zones.GetAt(m_iSelectedZone));
    if (dialog.DoModal(m_hWnd) == IDOK)
        *m_zones.GetAt(m_iSelectedZone) = dialog.GetZone();
    const COLORREF colour = static_cast<COLORREF>(m_zones.GetAt(m_iSelectedZone)->Color);
    if (m_pViewer != nullptr)
        m_pViewer->SetPolygonColor(static_cast<uint32_t>(m_iSelectedZone), 100, GetRValue(colour), GetGValue(colour),
                                   GetBValue(colour));
    RepaintTitleStrip();
}

void CZonesManagementWindow::ClearZone()
{
    if (!IsZone(m_iSelectedZone)) {
        MessageBox(m_hWnd, L"Invalid zone", L"Clear Zone", MB_OK);
        return;
    }
    if (MessageBox(m_hWnd, L"Are you sure?", L"Clear zone", MB_YESNO) != IDYES)
        return;
    // Only the corners go. The zone keeps its name, colour and place in the list, so no other
    // index moves, and insertion starts again from corner 0.
    m_zones.GetAt(m_iSelectedZone)->Boundary.clear();
    if (m_pViewer != nullptr)
        m_pViewer->ClearPolygon(static_cast<uint32_t>(m_iSelectedZone));
    m_iInsertPosition = 0;
    SetMode(ModeInsert);
}

void CZonesManagementWindow::ChooseZone()
{
    if (m_zones.GetCount() == 0) {
        MessageBox(m_hWnd, L"No zones defined.", L"Select Zone", MB_OK);
        return;
    }
    CListSelectionDlg dialog;
    for (int i = 0; i < m_zones.GetCount(); ++i) {
        const std::wstring& name = m_zones.GetAt(i)->Name;
        // The item's ID is the zone's index, while the text for an unnamed zone counts from one:
        // index 2 shows as "Zone 3".
        dialog.AddItem(i, !name.empty() ? name : ZoneText() + L" " + std::to_wstring(i + 1));
    }
    dialog.selected = m_iSelectedZone;
    // The check also turns down -1, which is what the dialog starts with when no zone is selected.
    if (dialog.DoModal(m_hWnd) == IDOK && IsZone(dialog.selected))
        SelectZone(dialog.selected);
}

void CZonesManagementWindow::DeleteAllZones()
{
    if (MessageBox(m_hWnd, L"Are you sure?", L"Delete all zones", MB_YESNO) != IDYES)
        return;
    m_zones.Clear();
    if (m_pViewer != nullptr)
        m_pViewer->ClearPolygons();
    if (m_iSelectedZone == -1)
        return;
    // Reset before ShowZones, which must not find an index into the emptied list.
    m_iSelectedZone = -1;
    if (m_iView == ViewSingle)
        ShowZones();
    m_iInsertPosition = 0;
    RepaintTitleStrip();
}
