/*
 * Fills a list view from an events history and leads from a row back to its entry. Each row keeps
 * its entry's sequence number in lParam, and m_uiGeneration says which state of the history's list
 * the rows stand for. BeginFill must run before AddRecord, which reports Stale once the generation
 * has moved on. FindEntryOfItem uses both values to get an entry's index, and
 * RequestPlaybackAtCursor builds on it to hand a device and time to the monitor.
 */
#include "console/history/EventsHistoryRows.h"

#include <string>

#include "console/common/IUserMonitor.h"
#include "core/text/DateTime.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Window.h"
#include "records/history/EventsHistory.h"

void CEventsHistoryRows::InsertColumns(HWND hList, const SColumn* pColumns, size_t uiCount)
{
    for (size_t i = 0; i < uiCount; ++i) {
        const std::wstring title = pColumns[i].wszTitle;
        const int iTitleWidth = static_cast<int>(
            SendMessage(hList, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(title.c_str())));
        LVCOLUMN column;
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.cx = iTitleWidth + 15;
        column.pszText = const_cast<wchar_t*>(title.c_str());
        column.iSubItem = static_cast<int>(i);
        SendMessage(hList, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
        // Replaces the title-based width given at insertion with the table's own.
        SendMessage(hList, LVM_SETCOLUMNWIDTH, i, pColumns[i].iWidth);
    }
}

void CEventsHistoryRows::BeginFill(HWND hList)
{
    SendMessage(hList, LVM_DELETEALLITEMS, 0, 0);
    // Noted before any entry is read, so a change in the middle of a fill shows up in IsCurrent.
    m_uiGeneration = m_pHistory != nullptr ? m_pHistory->GetListGeneration() : 0;
}

bool CEventsHistoryRows::IsCurrent() const
{
    // Without a history there is nothing the rows could differ from, so they count as current.
    return m_pHistory == nullptr || m_pHistory->GetListGeneration() == m_uiGeneration;
}

CEventsHistoryRows::EAdd CEventsHistoryRows::AddRecord(HWND hList, int32_t iIndex, int iRow, bool bWithComment)
{
    if (m_pHistory == nullptr)
        return EAdd::Missing;
    int32_t sequence = 0;
    std::wstring timeText, typeText, deviceText, sourceText, valueText, comment;
    const bool bFound = m_pHistory->GetEventEntryTexts(iIndex, sequence, timeText, typeText, deviceText, sourceText,
                                                        valueText, comment);
    // The generation only rises: the same one after the read means the
    // entry was read from the list the rows stand for.
    if (!IsCurrent())
        return EAdd::Stale;
    // Tested after the generation: an entry not found in a changed list calls for a new fill, not
    // for skipping it.
    if (!bFound)
        return EAdd::Missing;
    LVITEM item;
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = iRow;
    item.pszText = const_cast<wchar_t*>(timeText.c_str());
    // The row number cannot name the entry, because each insertion at the top moves the older rows
    // down.
    item.lParam = static_cast<LPARAM>(sequence);
    const int iItem = static_cast<int>(SendMessage(hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (iItem < 0)
        return EAdd::Missing;
    // The time is already in column 0, so text i goes to column i + 1: the device to 1, the
    // comment to 5. Without the comment only the first four are written.
    const std::wstring* texts[] = {&deviceText, &typeText, &sourceText, &valueText, &comment};
    const int iCells = bWithComment ? 5 : 4;
    for (int i = 0; i < iCells; ++i) {
        LVITEM cell;
        cell.mask = LVIF_TEXT;
        cell.iItem = iItem;
        cell.iSubItem = i + 1;
        cell.pszText = const_cast<wchar_t*>(texts[i]->c_str());
        SendMessage(hList, LVM_SETITEMTEXTW, static_cast<WPARAM>(iItem), reinterpret_cast<LPARAM>(&cell));
    }
    return EAdd::Added;
}

int32_t CEventsHistoryRows::FindEntryOfItem(HWND hList, int iItem) const
{
    if (m_pHistory == nullptr || iItem < 0)
        return -1;
    LVITEM item;
    item.mask = LVIF_PARAM;
    item.iItem = iItem;
    if (SendMessage(hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) == 0)
        return -1;
    // The generation goes along because the sequence was taken from that state of the list;
    // callers treat a negative index as not found.
    return m_pHistory->FindIndexBySequence(m_uiGeneration, static_cast<int32_t>(item.lParam));
}

int CEventsHistoryRows::GetSelectedItem(HWND hList)
{
    // Starting at -1 searches from the first row; the result is -1 when none is selected.
    return static_cast<int>(SendMessage(hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

bool CEventsHistoryRows::RequestPlaybackAtCursor(HWND hList, IUserMonitor* pMonitor) const
{
    if (pMonitor == nullptr || m_pHistory == nullptr)
        return false;
    // The cursor position belongs to the message being handled and is in screen coordinates, so it
    // is converted before the hit test.
    const DWORD pos = GetMessagePos();
    LVHITTESTINFO hit;
    hit.pt = POINT{GET_X_MESSAGEPOS(pos), GET_Y_MESSAGEPOS(pos)};
    ScreenToClient(hList, &hit.pt);
    const int iItem = static_cast<int>(SendMessage(hList, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // A double-click on the empty part of the list hits no item and plays nothing.
    if (iItem < 0 || (hit.flags & LVHT_ONITEM) == 0)
        return false;
    const int32_t iIndex = FindEntryOfItem(hList, iItem);
    int32_t sequence = 0;
    uint64_t time = 0;
    SCaptureDeviceEvent event;
    if (iIndex < 0 || !m_pHistory->GetEventEntry(iIndex, sequence, time, event))
        return false;
    // Another list may have come between the lookup and the read.
    if (!IsCurrent())
        return false;
    SDateTime local{};
    local.Clear();
    // The entry holds a file time, but the playback request takes local time as text.
    if (!FileTimeToLocalDateTime(time, local))
        return false;
    std::wstring timeText;
    DateTimeToWString(local, timeText);
    pMonitor->RequestAbstractMediaPlayback(event.m_iDeviceID, timeText, 0, -1, -1);
    return true;
}
