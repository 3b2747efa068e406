/*
 * Answers the events window and the find dialog from the relay, its recording configuration and
 * its connections. Without a relay the queries give null or false. Recording searches are numbered
 * here: preparing one resets the results target, if there is one, and hands out the next number.
 */
#include "console/shell/MainFrame.h"

#include "console/history/IRecordingResultsTarget.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "recording/MediaRecorderConfiguration.h"
#include "relay/MessagingProtocolManagement.h"

// The events window and pane.

CEventsHistory* CMainFrame::GetLiveEventsHistory()
{
    return m_pRelay != nullptr ? m_pRelay->GetLiveEventsHistory() : nullptr;
}

bool CMainFrame::HasSelectedMapViewer()
{
    // The frame keeps no live-locations map viewer selection yet.
    return false;
}

bool CMainFrame::GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location)
{
    return m_pRelay != nullptr && m_pRelay->GetDeviceLocation(iDeviceID, location);
}

void CMainFrame::ShowLiveLocationFrame(int32_t, HWND)
{
    // The live location frames come with the frame's map viewers.
}

// The find dialog.

int32_t CMainFrame::PrepareRecordingsSearch(int32_t iDeviceID, const std::wstring& dayFolder)
{
    if (m_pRecordingResults != nullptr) {
        // Old results are cleared before the search is marked pending, so they cannot pass for
        // results of the new filter.
        m_pRecordingResults->SetSearchFilter(iDeviceID, dayFolder);
        m_pRecordingResults->ClearResults();
        m_pRecordingResults->SetSearchPending(true);
    }
    // Counts up even without a results target. With the counter at 4 the caller gets 5, and 5
    // stays stored as the latest search.
    return ++m_iSearchCounter;
}

bool CMainFrame::HasSeparateDownloadsFolder()
{
    CMediaRecorderConfiguration* pConfiguration = m_pRelay != nullptr ? m_pRelay->GetRecordingConfiguration() : nullptr;
    return pConfiguration != nullptr && pConfiguration->HasSeparateDownloadsFolder();
}

bool CMainFrame::ServerHasDownloadsFolder(int32_t iConnectionID)
{
    if (m_pRelay == nullptr)
        return false;
    // Filled by the lookup and kept in scope until the peer's flag has been read through pContext.
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext = m_pRelay->FindConnectionContextById(iConnectionID, holder);
    return pContext != nullptr && pContext->PeerNode().m_bDownloadsFolder.load();
}
