// The camera control pane's calls into the main frame: its preset dialogs.
#include "console/shell/MainFrame.h"

#include "console/settings/DefaultCameraPresetDlg.h"
#include "console/settings/SpecialPresetsDlg.h"
#include "core/TraceScope.h"

void CMainFrame::ShowSpecialPresets(int32_t iDeviceID, int32_t iEngine)
{
    CTraceScope trace("MF::SSP");
    // Made on first use and then kept, so later calls open the same dialog object with another
    // device and engine.
    if (!m_pSpecialPresets)
        m_pSpecialPresets = std::make_shared<CSpecialPresetsDlg>(this);
    m_pSpecialPresets->Open(GetMainWindow(), iDeviceID, iEngine);
}

void CMainFrame::RunDefaultCameraPreset(HWND hWndParent, int32_t iDeviceID, int32_t iEngine)
{
    CTraceScope trace("MF::RDCP");
    // The dialog can live on the stack because DoModal returns only after it has ended.
    CDefaultCameraPresetDlg dialog(this, iDeviceID, iEngine);
    dialog.DoModal(hWndParent);
}
