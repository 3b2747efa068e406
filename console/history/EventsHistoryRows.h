#pragma once
// The rows of an events list (the events window's and the main window's
// pane): each row keeps the sequence number of its entry, and all rows come
// from one generation of the history's list. The relay core's threads
// clear, trim and renumber that list at any time, so every use of a row
// looks its entry up again; a row whose entry is gone names nothing.
#include <cstddef>
#include <cstdint>

#include "platform/ui/WindowTypes.h"

class CEventsHistory;
class IUserMonitor;

class CEventsHistoryRows {
public:
    struct SColumn {
        const wchar_t* wszTitle;
        int iWidth;
    };
    enum class EAdd { Added, Missing, Stale };

    // Left-aligned, each inserted at its title's width + 15, then sized.
    static void InsertColumns(HWND hList, const SColumn* pColumns, size_t uiCount);

    void SetHistory(CEventsHistory* pHistory) { m_pHistory = pHistory; }
    CEventsHistory* GetHistory() const { return m_pHistory; }
    // Deletes every row and takes the history's current generation.
    void BeginFill(HWND hList);
    // False when the list changed since the rows were filled.
    bool IsCurrent() const;
    // Inserts entry i at the row with its texts (the comment as sub-item 5
    // when asked); Stale when the list changed meanwhile (nothing added).
    EAdd AddRecord(HWND hList, int32_t iIndex, int iRow, bool bWithComment);
    // The entry of a row now, or -1.
    int32_t FindEntryOfItem(HWND hList, int iItem) const;
    // The first selected row, or -1.
    static int GetSelectedItem(HWND hList);
    // A playback of the row under the message's pointer, at its entry's
    // local time; false (nothing asked) beside the rows or for a row whose
    // entry is gone.
    bool RequestPlaybackAtCursor(HWND hList, IUserMonitor* pMonitor) const;

private:
    CEventsHistory* m_pHistory = nullptr;
    uint64_t m_uiGeneration = 0;
};
