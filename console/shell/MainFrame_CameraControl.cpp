// The camera control pane's calls into the main frame. The preset dialogs
// are the settings dialogs' own; until the frame hosts them, the buttons
// that open them only leave a trace.
#include "console/shell/MainFrame.h"

#include "core/TraceScope.h"

void CMainFrame::ShowSpecialPresets(int32_t, int32_t)
{
    CTraceScope trace("MF::SSP");
}

void CMainFrame::RunDefaultCameraPreset(HWND, int32_t, int32_t)
{
    CTraceScope trace("MF::RDCP");
}
