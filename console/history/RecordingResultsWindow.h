#pragma once
// "Search Recording Results": one device's recordings of one day, merged
// from every storage that answers the search. Each answer replaces only the
// rows of its own storage and folder; closing the window ends the search.
#include <cstdint>
#include <string>

#include "console/history/IRecordingResultsTarget.h"
#include "console/history/RecordingsWindow.h"

class CRecordingResultsWindow final : public CRecordingsWindow, public IRecordingResultsTarget {
public:
    CRecordingResultsWindow();

    // The entries added.
    int SetMediaFiles(const SMonitorMessage& message);
    // False outside the rows; the entry's DeviceID is the host's.
    bool GetEntry(int iIndex, SMediaFileEntry& entry, bool& bRemote, int32_t& iHostType, int32_t& iSource,
                  std::wstring& directory) const;
    // The rows of a host that went away; how many.
    int RemoveObsoleteItems(int32_t iHostType, int32_t iHostDeviceID);
    void ClearResults() override;

    // What the find dialog's search sets through the main window.
    void SetDeviceFilter(int32_t iDeviceID) { m_iDeviceFilter = iDeviceID; }
    int32_t GetDeviceFilter() const { return m_iDeviceFilter; }
    void SetSearchText(const std::wstring& text) { m_searchText = text; }
    const std::wstring& GetSearchText() const { return m_searchText; }
    // Both at once, as the main frame's search start gives them.
    void SetSearchFilter(int32_t iDeviceID, const std::wstring& text) override
    {
        m_iDeviceFilter = iDeviceID;
        m_searchText = text;
    }
    void SetSearchPending(bool bPending) override { m_bSearchPending = bPending; }
    bool IsSearchPending() const { return m_bSearchPending; }

private:
    std::wstring MakeTitle() const override;
    int32_t RecordingDeviceOf(const SRecordingRow&) const override { return m_iDeviceFilter; }
    void OnClose() override;

    int32_t m_iDeviceFilter = 0;
    std::wstring m_searchText;
    bool m_bSearchPending = false;
};
