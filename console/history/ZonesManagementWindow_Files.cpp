/*
 * Moves the zone list in and out of the window as one XML form. WriteZonesDocument serves both
 * SaveFile and Apply, so a file and a device command carry the same document, while ReadZonesFile
 * turns a file back into zones. ApplyTo repeats Apply for each chosen device. Loading and copying
 * change m_zones only when the new list has been obtained, then drop a selection that no longer
 * fits and redraw; neither sends anything to a device.
 */
#include "console/history/ZonesManagementWindow.h"

#include <map>

#include "console/common/IUserMonitor.h"
#include "console/settings/ListMultipleSelection.h"
#include "console/settings/ListSelectionDlg.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "platform/ui/Responder.h"
#include "platform/ui/SystemDialogs.h"
#include "records/messages/CaptureDeviceCommand.h"

// The zones in and out: .gfs files, the "Set Geo-fences" command, the
// fences of another device.

namespace zones_management_files {

// Pairs of label and pattern, each ended by a null. The list must end with two nulls: the last is
// written out and the literal adds the other.
constexpr wchar_t kFilter[] =
    L"GeoFences files (*.gfs)\0*.gfs\0XML Files (*.xml)\0*.xml\0All Files (*.*)\0*.*\0";
constexpr const wchar_t* kApplyToCaption = L"Apply fences to devices";
constexpr const wchar_t* kCopyCaption = L"Copy fences from device";

}  // namespace zones_management_files

// SyncXML works in both directions, writing with true and reading with false. This method is
// const, so it lets a copy do the writing.
void CZonesManagementWindow::WriteZonesDocument(CXMLDocument& document) const
{
    CXMLElement root = document.CreateRootElement(L"cvn:Fences", GetSystemXMLNamespaceURI());
    CGeoFencesList zones = m_zones;
    zones.SyncXML(root, true);
}

bool CZonesManagementWindow::ReadZonesFile(const std::wstring& path)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(path);
    std::wstring name;
    if (!root.IsValid() || !root.GetName(name) || name != L"cvn:Fences")
        return false;
    // Read into a separate list, so a file that fails halfway leaves the window's zones alone.
    CGeoFencesList zones;
    if (!zones.SyncXML(root, false))
        return false;
    m_zones = zones;
    // Comes before the redraw: with five zones before and two loaded, a selection of 4 would point
    // past the end.
    DropStaleSelection();
    ShowZones();
    return true;
}

void CZonesManagementWindow::SaveFile()
{
    // Zeroed because the dialog takes the buffer's content as the first suggested name before it
    // writes the chosen path there.
    wchar_t file[MAX_PATH] = {};
    OPENFILENAME save;
    save.hwndOwner = m_hWnd;
    save.lpstrFilter = zones_management_files::kFilter;
    save.lpstrFile = file;
    save.nMaxFile = MAX_PATH;
    // Added when the user types no extension, so "north" is saved as "north.gfs".
    save.lpstrDefExt = L"gfs";
    save.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    // False on Cancel as well as on an error, and both end quietly with nothing written.
    if (!GetSaveFileName(&save))
        return;
    CXMLDocument document;
    WriteZonesDocument(document);
    // The document saves through a temporary file renamed over the chosen one.
    const bool bSaved = document.SaveToFile(file);
    MessageBox(m_hWnd, bSaved ? L"Saved" : L"Save Failed", L"Save to file", MB_OK);
}

void CZonesManagementWindow::LoadFile()
{
    wchar_t file[MAX_PATH] = {};
    OPENFILENAME open;
    open.hwndOwner = m_hWnd;
    open.lpstrFilter = zones_management_files::kFilter;
    open.lpstrFile = file;
    open.nMaxFile = MAX_PATH;
    open.lpstrDefExt = L"gfs";
    // The dialog accepts only a file that exists, so a failure reported below is mostly about its
    // content.
    open.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    if (!GetOpenFileName(&open))
        return;
    const bool bLoaded = ReadZonesFile(file);
    MessageBox(m_hWnd, bLoaded ? L"Loaded" : L"Load Failed", L"Load from file", MB_OK);
}

// Sends the zones as they stand in the window, saved or not. An empty list is sent too, as a
// document with just its root. No result comes back to the user from here.
void CZonesManagementWindow::Apply(int32_t iDeviceID)
{
    if (m_pMonitor == nullptr)
        return;
    CXMLDocument document;
    WriteZonesDocument(document);
    // Declared ahead of the command that points into it, so it is also destroyed after it. The
    // size passed below counts UTF-8 bytes, without the closing null.
    std::string text;
    document.ToUTF8Text(text);
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetGeoFences;
    command.m_iDeviceID = iDeviceID;
    command.SetMachineRole(1);
    // The text lives until the command is sent: the call sends at once.
    command.SetAttachedData(reinterpret_cast<uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    m_pMonitor->SendCommand(command);
}

std::wstring CZonesManagementWindow::DeviceText(int32_t iDeviceID, const std::wstring& name) const
{
    return !name.empty() ? name : L"Device " + std::to_wstring(iDeviceID);
}

// With no monitor the device list stays empty, so that case ends in the same message as having no
// devices. Apply is then reached only with a monitor set.
void CZonesManagementWindow::ApplyTo()
{
    std::vector<std::pair<int32_t, std::wstring>> devices;
    if (m_pMonitor != nullptr)
        m_pMonitor->GetDevicesList(devices);
    if (devices.empty()) {
        MessageBox(m_hWnd, L"No devices found.", zones_management_files::kApplyToCaption, MB_OK);
        return;
    }
    CListMultipleSelection dialog;
    for (const auto& [iID, name] : devices)
        dialog.AddItem(iID, DeviceText(iID, name));
    if (dialog.DoModal(m_hWnd) != IDOK)
        return;
    if (dialog.selected.empty()) {
        MessageBox(m_hWnd, L"No devices selected.", zones_management_files::kApplyToCaption, MB_OK);
        return;
    }
    for (int32_t iID : dialog.selected)  // ascending
        Apply(iID);
}

void CZonesManagementWindow::CopyFrom()
{
    std::vector<std::pair<int32_t, std::wstring>> devices;
    if (m_pMonitor != nullptr)
        m_pMonitor->GetDevicesList(devices);
    std::map<int32_t, CGeoFencesList> sources;
    CListSelectionDlg dialog;
    for (const auto& [iID, name] : devices) {
        CGeoFencesList fences;
        // The pointer needs no test here: without a monitor there are no devices to loop over, and
        // the empty sources end the method below. Devices with no fences are left out of the
        // choice.
        if (!m_pMonitor->GetLastDeviceGeoFences(iID, fences) || fences.GetCount() == 0)
            continue;
        sources[iID] = fences;
        dialog.AddItem(iID, DeviceText(iID, name));
    }
    if (sources.empty()) {
        MessageBox(m_hWnd, L"No devices with geofences found.", zones_management_files::kCopyCaption, MB_OK);
        return;
    }
    // Offers the device picked last time in this window; -1 until there has been one.
    dialog.selected = m_iLastCopySource;
    if (dialog.DoModal(m_hWnd) != IDOK)
        return;
    m_iLastCopySource = dialog.selected;
    CGeoFencesList fences;
    // Asked for again after the dialog, so the copy is what the monitor holds now and not what it
    // held when the choice was built.
    const bool bCopied = m_pMonitor->GetLastDeviceGeoFences(dialog.selected, fences);
    if (bCopied) {
        m_zones = fences;
        // Done before the message box, which handles messages while it is open: a repaint of the
        // strip in that time must not meet an old selection.
        DropStaleSelection();
    }
    MessageBox(m_hWnd, bCopied ? L"Fences copied" : L"Fences copy failure", zones_management_files::kCopyCaption,
               MB_OK);
    if (bCopied)
        ShowZones();
}
