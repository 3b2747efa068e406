#pragma once
// The main window's events pane: a report list of the relay core's live
// events, newest on top, sorted by a header click (the same one again
// reverses), whose last header ("Clear") empties the live history. A
// double click replays the event's device from the event's time. The main
// window owns the list control and forwards its notifications.
#include <cstdint>

#include "console/history/EventsHistoryRows.h"
#include "platform/ui/WindowTypes.h"

class CEventsHistory;
class CMessagingProtocolManagement;
class IUserMonitor;

class CEventsHistoryView {
public:
    static constexpr int kListID = 2122;
    static constexpr int kClearColumn = 5;

    void SetList(HWND hList) { m_hList = hList; }
    HWND GetList() const { return m_hList; }
    void SetEventsHistory(CEventsHistory* pHistory) { m_rows.SetHistory(pHistory); }
    void SetRelayCore(CMessagingProtocolManagement* pRelay) { m_pRelay = pRelay; }
    void SetUserMonitor(IUserMonitor* pMonitor) { m_pMonitor = pMonitor; }

    void InitColumns();
    // One row at the given row; false when the entry does not exist. A
    // history that changed since the rows were filled is shown again whole.
    bool AddEventRecord(int32_t iIndex, int iRow);
    // Every entry at the top, in history order; the count.
    int32_t AddAllEvents();
    // True when the live history was cleared (the "Clear" header).
    bool OnColumnClick(int iColumn);
    void OnItemDoubleClick();

    int GetSortKey() const { return m_iSortKey; }
    int GetSortDirection() const { return m_iSortDirection; }

private:
    void SortBy(int iKey);
    void RefillSorted();

    HWND m_hList = nullptr;
    CMessagingProtocolManagement* m_pRelay = nullptr;
    IUserMonitor* m_pMonitor = nullptr;
    int m_iSortKey = 1;
    int m_iSortDirection = 2;
    CEventsHistoryRows m_rows;
};
