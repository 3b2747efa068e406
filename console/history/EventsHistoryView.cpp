/*
 * Fills the events pane's list from the live history through m_rows, which ties the rows to one
 * generation of that history. Both fills, in history order and sorted, begin with BeginFill and
 * then add entry by entry; when the history changes under them they start over, for a limited
 * number of attempts. A header click either sorts or clears, and a double click asks for a
 * playback of the row under the pointer.
 */
#include "console/history/EventsHistoryView.h"

#include <iterator>
#include <vector>

#include "core/TraceScope.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Window.h"
#include "records/history/EventsHistory.h"

namespace events_history_view {

constexpr CEventsHistoryRows::SColumn kColumns[] = {
    {L"Time", 150}, {L"Device", 150}, {L"Type", 200}, {L"Index", 80}, {L"Value", 80}, {L"Clear", 50},
};

// Bounds the refills: if the history changes during all eight attempts, the list is left empty
// instead of keeping the caller in the loop.
constexpr int kFillAttempts = 8;

}  // namespace events_history_view

void CEventsHistoryView::InitColumns()
{
    CEventsHistoryRows::InsertColumns(m_hList, events_history_view::kColumns,
                                      std::size(events_history_view::kColumns));
}

bool CEventsHistoryView::AddEventRecord(int32_t iIndex, int iRow)
{
    CTraceScope scope("EHV::AER");
    if (m_hList == nullptr)
        return false;
    // Rows of an older list would name other entries: start afresh.
    if (!m_rows.IsCurrent()) {
        // The refill shows the whole history and ignores iRow; the result then only tells whether
        // the index still lies within the history.
        AddAllEvents();
        return m_rows.GetHistory() != nullptr && iIndex < m_rows.GetHistory()->GetCount();
    }
    switch (m_rows.AddRecord(m_hList, iIndex, iRow, false)) {
    case CEventsHistoryRows::EAdd::Added:
        return true;
    case CEventsHistoryRows::EAdd::Stale:
        AddAllEvents();
        return m_rows.GetHistory() != nullptr && iIndex < m_rows.GetHistory()->GetCount();
    default:
        return false;
    }
}

int32_t CEventsHistoryView::AddAllEvents()
{
    CEventsHistory* pHistory = m_rows.GetHistory();
    if (m_hList == nullptr || pHistory == nullptr)
        return 0;
    int32_t iCount = 0;
    for (int iAttempt = 0; iAttempt < events_history_view::kFillAttempts; ++iAttempt) {
        m_rows.BeginFill(m_hList);
        iCount = pHistory->GetCount();
        bool bFilled = true;
        // Each entry goes in at row 0 and pushes the earlier ones down, so entries 0, 1, 2 end up
        // as 2, 1, 0. A Missing entry is passed over; only Stale ends the pass.
        for (int32_t i = 0; i < iCount && bFilled; ++i)
            bFilled = m_rows.AddRecord(m_hList, i, 0, false) != CEventsHistoryRows::EAdd::Stale;
        if (bFilled)
            return iCount;
    }
    m_rows.BeginFill(m_hList);
    return 0;
}

bool CEventsHistoryView::OnColumnClick(int iColumn)
{
    if (iColumn >= 0 && iColumn < kClearColumn) {
        // Sort keys count from 1: column 0 sorts by key 1, column 4 by key 5.
        SortBy(iColumn + 1);
        return false;
    }
    if (iColumn != kClearColumn || m_rows.GetHistory() == nullptr)
        return false;
    m_rows.GetHistory()->Clear();
    m_rows.BeginFill(m_hList);
    return true;
}

void CEventsHistoryView::OnItemDoubleClick()
{
    m_rows.RequestPlaybackAtCursor(m_hList, m_pMonitor);
}

void CEventsHistoryView::SortBy(int iKey)
{
    m_iSortKey = iKey;
    // Flips on each call, also when the key is a new one.
    m_iSortDirection = m_iSortDirection == EVENTS_SORT_ASCENDING ? EVENTS_SORT_DESCENDING : EVENTS_SORT_ASCENDING;
    RefillSorted();
}

void CEventsHistoryView::RefillSorted()
{
    CEventsHistory* pHistory = m_rows.GetHistory();
    if (m_hList == nullptr || pHistory == nullptr)
        return;
    for (int iAttempt = 0; iAttempt < events_history_view::kFillAttempts; ++iAttempt) {
        m_rows.BeginFill(m_hList);
        std::vector<int32_t> order;
        // Yields entry indices in display order: with 4, 0, 2, entry 4 goes to row 0.
        pHistory->Sort(m_iSortKey, m_iSortDirection, order);
        bool bFilled = true;
        for (size_t k = 0; k < order.size() && bFilled; ++k)
            bFilled = m_rows.AddRecord(m_hList, order[k], static_cast<int>(k), false) !=
                      CEventsHistoryRows::EAdd::Stale;
        if (bFilled)
            return;
    }
    m_rows.BeginFill(m_hList);
}
