#pragma once
// What the recordings list and the recording results windows share: a
// top-level frame with a horizontal splitter, the rows in a nine-column
// report list view above and the visual audio file player below, the
// operator's multi-key column order kept in a settings file, audio played in
// place (and the next recording of the same device and channels after it),
// and everything else handed to the main window. The two windows differ in
// their kind's parameters (columns 3 and 4, sort names, file name, title)
// and in how received lists become rows. Everything runs on the GUI thread
// but the player's end-of-playback call, which only posts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/history/RecordingsSortOrder.h"
#include "console/live/IPlaybackEventsHandler.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/FrameLayout.h"
#include "platform/ui/WindowTypes.h"
#include "records/messages/MonitorMessage.h"

class CVisualAudioFilePlayerWindow;
class IUserMonitor;

// One row: the recording and the storage that holds it.
struct SRecordingRow {
    SMediaFileEntry entry;  // its DeviceID is the recording device
    int32_t iHostType = 0;
    int32_t iSource = 0;
    int32_t iHostDeviceID = 0;  // the device, the server connection or 0 for this console
    std::wstring directory;
    // Not on this machine: downloaded before it is opened.
    bool IsRemote() const { return iHostDeviceID > 0; }
};

struct SRecordingsColumn {
    const wchar_t* wszHeader;  // the default text
    const wchar_t* wszKey;     // its translation's key
    int iWidth;
    const wchar_t* wszSortName;
};

// What tells the two windows apart.
struct SRecordingsWindowKind {
    const wchar_t* wszClassName;
    const wchar_t* wszTitle;
    RECT rect;
    const wchar_t* wszSettingsFile;
    SRecordingsColumn columns[recordings_order::kColumns];
    // Columns 3 and 4 show the host and category (else the device's name and
    // id); the main window hears of rows through the results' calls.
    bool bResults;
    const char* szRefillTag;
};

class CRecordingsWindow : public IPlaybackEventsHandler {
public:
    static constexpr int kListViewID = 6543;
    static constexpr UINT kPlayNextMessage = WM_USER + 1;
    static constexpr int kIconID = 223;
    // The top pane's share when both panes show.
    static constexpr int kListPanePercent = 60;

    CRecordingsWindow(const CRecordingsWindow&) = delete;
    CRecordingsWindow& operator=(const CRecordingsWindow&) = delete;

    // Not owned; set by the main window right after construction.
    void SetUserMonitor(IUserMonitor* pMonitor) { m_pMonitor = pMonitor; }
    // Hidden, an owned popup with its own task-bar entry.
    HWND Create(HWND hWndOwner);
    HWND GetWindow() const { return m_hWnd; }
    HWND GetListView() const { return m_hWndList; }
    HWND GetSplitter() const { return m_hWndSplitter; }
    CVisualAudioFilePlayerWindow& GetPlayer() { return *m_pPlayer; }

    // The settings file is the folder joined with the kind's file name.
    void SetSettingsFolder(const std::wstring& folder);
    const std::wstring& GetSettingsPath() const { return m_settingsPath; }
    // False, the order unchanged, when the file does not load. Directives
    // with a missing or unknown column are dropped; a missing direction is
    // ascending.
    bool LoadSettings();
    bool SaveSettings();
    const std::vector<recordings_order::SSortDirective>& GetSortOrder() const { return m_sortOrder; }

    void UpdateColumnTexts();
    void DestroyListWindow();
    bool IsCreated() const { return m_bCreated; }

    int GetRowCount() const { return static_cast<int>(m_rows.size()); }
    const std::vector<SRecordingRow>& GetRows() const { return m_rows; }
    // A cell's text as the list view shows it.
    std::wstring CellText(const SRecordingRow& row, int iColumn) const;

    // IPlaybackEventsHandler: from the playback thread.
    void HandlePlaybackEnd() override;
    void HandlePlaybackEvent() override {}

protected:
    explicit CRecordingsWindow(const SRecordingsWindowKind& kind);
    ~CRecordingsWindow();

    // Sorts the rows, refills the list view and sets the title.
    void ShowRows(bool bUpdateTitle);
    void RefillListView();
    virtual std::wstring MakeTitle() const = 0;
    // The device the player names exported sections after.
    virtual int32_t RecordingDeviceOf(const SRecordingRow& row) const = 0;
    // The close box: audio stops, the window hides.
    virtual void OnClose();

    std::wstring Translated(const wchar_t* wszKey, const wchar_t* wszDefault) const;
    // False, the text unchanged, without a translation.
    bool TryTranslate(const wchar_t* wszKey, std::wstring& text) const;
    std::wstring DeviceName(int32_t iDeviceID) const;
    // The duration of a received entry: from its times when it says 0.
    static int32_t DurationOf(const SMediaFileEntry& entry);
    static bool IsRecording(int32_t iType) { return iType >= 1 && iType <= 3; }

    const SRecordingsWindowKind& m_kind;
    IUserMonitor* m_pMonitor = nullptr;
    HWND m_hWnd = nullptr;
    std::vector<SRecordingRow> m_rows;

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static LRESULT SplitterProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    void OnCreate();
    void OnNotify(const NMHDR& header);
    void OnContextMenu(POINT screen);
    void OnDoubleClick();
    void OnColumnClick(int iColumn);
    void OnItemChanged(int iRow, UINT uNewState, UINT uOldState, UINT uChanged);
    void PlayEntry(int iRow, bool bAutoPlay);
    void PlayNext();
    void StopAudioPlayer();
    void Sort();
    int SelectedRow() const;
    // The row under a screen point, else -1.
    int HitRow(POINT screen) const;
    recordings_order::SRowKeys KeysOf(const SRecordingRow& row, bool bDeviceName) const;
    // The main window's three row calls of this kind.
    void TellSelected(int iRow);
    void TellUnselected();

    std::unique_ptr<CVisualAudioFilePlayerWindow> m_pPlayer;
    CFrameLayout m_layout;
    HWND m_hWndSplitter = nullptr;
    HWND m_hWndList = nullptr;
    std::wstring m_settingsPath;
    std::vector<recordings_order::SSortDirective> m_sortOrder;
    bool m_bCreated = false;
    // Where the playback thread posts; null once the window is gone.
    std::atomic<HWND> m_postTarget{nullptr};
};
