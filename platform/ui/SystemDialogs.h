#pragma once
// The system dialogs: file open and save, folder browse and the colour
// chooser. Each goes to the responder first; without one a person answers
// it on the desktop, and with nobody there it gives Cancel. The layer then
// applies the same rules whoever answered: the default extension, the
// overwrite question and the must-exist checks.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_EXPLORER = 0x00080000;

struct OPENFILENAME {
    HWND hwndOwner = nullptr;
    // Pairs of a description and its patterns ("*.jpg;*.jpeg"), each ended
    // by a null, the list by a second one.
    const wchar_t* lpstrFilter = nullptr;
    DWORD nFilterIndex = 1;  // 1-based; the chosen one comes back
    wchar_t* lpstrFile = nullptr;  // in: the initial name; out: the path
    DWORD nMaxFile = 0;
    const wchar_t* lpstrInitialDir = nullptr;
    const wchar_t* lpstrTitle = nullptr;
    DWORD Flags = 0;
    const wchar_t* lpstrDefExt = nullptr;  // without the dot
};

bool GetOpenFileName(OPENFILENAME* pOpen);
bool GetSaveFileName(OPENFILENAME* pSave);

// The folder dialog gives an item list, which SHGetPathFromIDList reads
// and ILFree frees.
struct ITEMIDLIST;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr size_t MAX_PATH = 260;

struct BROWSEINFO {
    HWND hwndOwner = nullptr;
    const wchar_t* lpszTitle = nullptr;
    UINT ulFlags = 0;
};

PIDLIST_ABSOLUTE SHBrowseForFolder(const BROWSEINFO* pBrowse);
// Copies at most MAX_PATH characters with the terminator.
bool SHGetPathFromIDList(PIDLIST_ABSOLUTE pidl, wchar_t* pszPath);
void ILFree(PIDLIST_ABSOLUTE pidl);

constexpr DWORD CC_RGBINIT = 0x00000001;
constexpr DWORD CC_FULLOPEN = 0x00000002;

struct CHOOSECOLOR {
    HWND hwndOwner = nullptr;
    COLORREF rgbResult = 0;
    COLORREF* lpCustColors = nullptr;  // 16 colours in and out
    DWORD Flags = 0;
};

bool ChooseColor(CHOOSECOLOR* pChoose);

// What a responder or a backend answers.
enum class ESystemDialog {
    OpenFile,
    SaveFile,
    Folder,
    Colour,
};

struct SSystemDialogRequest {
    ESystemDialog kind = ESystemDialog::OpenFile;
    HWND hWndOwner = nullptr;
    std::wstring caption;
    std::vector<std::pair<std::wstring, std::wstring>> filters;  // description, patterns
    int32_t filterIndex = 0;  // 0-based
    std::wstring initialFolder;
    std::wstring initialName;
    std::wstring defaultExtension;
    DWORD flags = 0;
    COLORREF colour = 0;
    std::array<COLORREF, 16> customColours{};

    // The answer: OK with the path (or the colour), else Cancel.
    bool bOk = false;
    std::wstring path;
};

// The default extension goes on a name without one; "a.b" keeps its own.
std::wstring UiApplyDefaultExtension(const std::wstring& path, const std::wstring& extension);
// The filter list's pairs (a list without its final pair of nulls ends at
// the last full pair).
std::vector<std::pair<std::wstring, std::wstring>> UiParseFileFilter(const wchar_t* wszFilter);

// The arrow comes back when the scope ends.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    HCURSOR m_hOld;
};
