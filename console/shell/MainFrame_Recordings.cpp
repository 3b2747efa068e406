#include "console/shell/MainFrame.h"
#include "records/messages/MonitorMessage.h"

// The recordings windows' rows. The main window does not create those
// windows yet, so nothing calls these so far.

void CMainFrame::StartPlayback(const SMediaFileEntry&, bool, int32_t, const std::wstring&, int32_t, int32_t) {}

void CMainFrame::ShowRecordingsListItemMenu(HWND, int, int, int) {}

void CMainFrame::HandleRecordingsListItemSelected(HWND, int) {}

void CMainFrame::HandleRecordingsListUnselect(HWND) {}

void CMainFrame::ShowRecordingResultsItemMenu(HWND, int, int, int) {}

void CMainFrame::HandleRecordingResultsItemSelected(HWND, int) {}

void CMainFrame::HandleRecordingResultsUnselect(HWND) {}
