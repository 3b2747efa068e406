// The plug-in libraries the frame chose: the media player library whose
// players the video windows show, the map viewer library with its map.
#include "console/live/LocationsViewerLibraries.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "core/TraceScope.h"

// Looks the index up on each call, so the answer follows m_iCurrentPlayerLibrary; null when there
// is no library list.
const SMediaPlayerLibrary* CMainFrame::GetCurrentPlayerLibrary() const
{
    return m_pMediaPlayers != nullptr ? m_pMediaPlayers->Get(m_iCurrentPlayerLibrary) : nullptr;
}

const SLocationsViewerLibrary* CMainFrame::GetCurrentLocationsViewerLibrary() const
{
    return m_pLocationsViewers != nullptr ? m_pLocationsViewers->Get(m_iCurrentLocationsViewerLibrary) : nullptr;
}

void CMainFrame::SelectLocationsViewerLibrary(int iIndex)
{
    m_iCurrentLocationsViewerLibrary = iIndex;
    const SLocationsViewerLibrary* pLibrary = GetCurrentLocationsViewerLibrary();
    // A map index counts within one library's names, so a new library starts over at 0, or at -1
    // when it has no maps or was not found.
    m_iCurrentMap = pLibrary != nullptr && !pLibrary->mapNames.empty() ? 0 : -1;
}

// Turns the names in the settings into indexes; a library name that is not found keeps the current
// choice. Call it only once m_pLocalSettings is set.
void CMainFrame::ApplyPluginLibrarySettings()
{
    CTraceScope trace("MF::APLS");
    if (m_pMediaPlayers != nullptr) {
        const int iPlayer = m_pMediaPlayers->FindByName(m_pLocalSettings->VideoPlayerLibraryName);
        if (iPlayer >= 0)
            m_iCurrentPlayerLibrary = iPlayer;
    }
    if (m_pLocationsViewers != nullptr) {
        const int iViewer = m_pLocationsViewers->FindByName(m_pLocalSettings->LocationViewersLibraryName);
        if (iViewer >= 0)
            SelectLocationsViewerLibrary(iViewer);
        if (const SLocationsViewerLibrary* pLibrary = GetCurrentLocationsViewerLibrary()) {
            // Runs after the viewer is selected, since that resets the map. With maps A, B, C and
            // B in the settings, the index goes from 0 to 1; an unknown name leaves it alone.
            for (size_t i = 0; i < pLibrary->mapNames.size(); ++i) {
                if (pLibrary->mapNames[i] == m_pLocalSettings->MapName) {
                    m_iCurrentMap = static_cast<int>(i);
                    break;
                }
            }
        }
    }
}
