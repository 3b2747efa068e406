/*
 * Runs the file, folder and colour dialogs through one request structure. Each entry point copies
 * the caller's structure into a request, lets Ask find someone to answer it, checks the answer and
 * writes it back. Ask tries the responder first, then the desktop backend unless headless, and
 * otherwise cancels. For files, the existence and overwrite checks are made after the answer, so
 * they hold for a scripted name as well as for a person's.
 */
#include "platform/ui/SystemDialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cwchar>

#include "platform/ui/GdiObjects.h"
#include "platform/ui/Responder.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"

// An item list is nothing but a folder path here, created by SHBrowseForFolder and released with
// ILFree.
struct ITEMIDLIST {
    std::wstring path;
};

namespace {

std::string NarrowPath(const std::wstring& path)
{
    return GdiUtf8(path.c_str(), static_cast<int>(path.size()));
}

// False for a path that cannot be read as well as for a missing one. stat follows symbolic links,
// so a link to a file counts as a file.
bool PathIsFile(const std::wstring& path)
{
    struct stat info {};
    return stat(NarrowPath(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool PathIsFolder(const std::wstring& path)
{
    struct stat info {};
    return stat(NarrowPath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "a/b.txt" gives "a", "/b.txt" gives "/", and a bare "b.txt" gives ".", so the result is never
// empty and can be tested as a folder.
std::wstring FolderOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? std::wstring(L".") : slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}

// Empty for a path that ends in a slash.
std::wstring NameOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

const wchar_t* KindName(ESystemDialog kind)
{
    switch (kind) {
    case ESystemDialog::OpenFile: return L"Open";
    case ESystemDialog::SaveFile: return L"Save As";
    case ESystemDialog::Folder: return L"Browse For Folder";
    case ESystemDialog::Colour: return L"Color";
    }
    return L"";
}

// The responder, else a person on the desktop, else Cancel.
void Ask(SSystemDialogRequest& request)
{
    // A responder or backend has to set this itself; an answer that leaves it alone is a Cancel.
    request.bOk = false;
    bool bAnswered = false;
    if (IUiResponder* pResponder = UiGetResponder())
        bAnswered = pResponder->AnswerSystemDialog(request);
    if (!bAnswered && !UiIsHeadless())
        bAnswered = UiBackendForThisThread().AskSystemDialog(request);
    // Whoever declined to answer may still have changed the request, so OK is taken back.
    if (!bAnswered)
        request.bOk = false;
    UiLog(kUiAnswerLogLevel, std::wstring(L"System dialog \"") + request.caption + L"\" answered " +
                                 (request.bOk ? L"OK " + request.path : std::wstring(L"Cancel")));
}

bool RunFileDialog(OPENFILENAME* pFile, ESystemDialog kind)
{
    // The chosen path goes back through this buffer, so without one no dialog is shown.
    if (pFile == nullptr || pFile->lpstrFile == nullptr || pFile->nMaxFile == 0)
        return false;
    SSystemDialogRequest request;
    request.kind = kind;
    request.hWndOwner = pFile->hwndOwner;
    request.caption = pFile->lpstrTitle != nullptr ? pFile->lpstrTitle : KindName(kind);
    request.filters = UiParseFileFilter(pFile->lpstrFilter);
    // The caller's index counts from 1 and the request's from 0: 2 becomes 1 here and 2 again on
    // return. An index of 0 selects the first filter.
    request.filterIndex = pFile->nFilterIndex > 0 ? static_cast<int32_t>(pFile->nFilterIndex) - 1 : 0;
    request.initialFolder = pFile->lpstrInitialDir != nullptr ? pFile->lpstrInitialDir : L"";
    // The buffer may hold no terminator within its size.
    request.initialName.assign(pFile->lpstrFile, wcsnlen(pFile->lpstrFile, pFile->nMaxFile));
    request.defaultExtension = pFile->lpstrDefExt != nullptr ? pFile->lpstrDefExt : L"";
    request.flags = pFile->Flags;
    Ask(request);
    // OK without a name is treated as a Cancel.
    if (!request.bOk || request.path.empty())
        return false;
    std::wstring path = request.path;
    // A bare name belongs to the initial folder: "b.txt" with "/home/a" becomes "/home/a/b.txt".
    // Without an initial folder it stays relative to the working directory.
    if (path.front() != L'/' && !request.initialFolder.empty())
        path = request.initialFolder + (request.initialFolder.back() == L'/' ? L"" : L"/") + path;
    // Has to come before the checks, which must look at the name the caller will get.
    path = UiApplyDefaultExtension(path, request.defaultExtension);
    const std::wstring caption = request.caption;
    // Either flag requires the folder, for saving too; the file itself is required only when
    // opening.
    if ((request.flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) != 0 && !PathIsFolder(FolderOf(path))) {
        MessageBox(pFile->hwndOwner, (path + L"\nPath does not exist.\nCheck the path and try again.").c_str(), caption.c_str(),
                   MB_OK | MB_ICONWARNING);
        return false;
    }
    if (kind == ESystemDialog::OpenFile && (request.flags & OFN_FILEMUSTEXIST) != 0 && !PathIsFile(path)) {
        MessageBox(pFile->hwndOwner, (NameOf(path) + L"\nFile not found.\nCheck the file name and try again.").c_str(),
                   caption.c_str(), MB_OK | MB_ICONWARNING);
        return false;
    }
    // The question comes from the layer whoever chose the name; No is Cancel.
    if (kind == ESystemDialog::SaveFile && (request.flags & OFN_OVERWRITEPROMPT) != 0 && PathIsFile(path)) {
        const std::wstring question = NameOf(path) + L" already exists.\nDo you want to replace it?";
        // Any answer but Yes returns before the caller's buffer has been changed.
        if (MessageBox(pFile->hwndOwner, question.c_str(), (L"Confirm " + caption).c_str(), MB_YESNO | MB_ICONWARNING) != IDYES)
            return false;
    }
    // A path longer than the buffer is refused, as the system refuses it.
    if (path.size() + 1 > pFile->nMaxFile)
        return false;
    // The caller's structure is written only from here on, so every refusal above leaves it as it
    // was. The length check has kept a place for the terminator: 259 characters need a buffer of
    // 260.
    std::copy(path.begin(), path.end(), pFile->lpstrFile);
    pFile->lpstrFile[path.size()] = L'\0';
    pFile->nFilterIndex = static_cast<DWORD>(request.filterIndex + 1);
    return true;
}

} // namespace

// "report" with "txt" or ".txt" becomes "report.txt". Any dot in the name keeps it unchanged, so
// ".profile" stays; a dot in a folder does not count, and "/v1.0/report" still gets the extension.
std::wstring UiApplyDefaultExtension(const std::wstring& path, const std::wstring& extension)
{
    const std::wstring name = NameOf(path);
    if (extension.empty() || name.empty() || name.find(L'.') != std::wstring::npos)
        return path;
    return path + L"." + (extension.front() == L'.' ? extension.substr(1) : extension);
}

// The filter is a run of terminated strings, description then patterns, closed by an empty one:
// "Text", "*.txt", "" gives one pair. A description without patterns at the end is dropped.
std::vector<std::pair<std::wstring, std::wstring>> UiParseFileFilter(const wchar_t* wszFilter)
{
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    if (wszFilter == nullptr)
        return pairs;
    // At most a generous number of pairs: a list without its end stops there.
    for (int i = 0; i < 256 && *wszFilter != L'\0'; ++i) {
        std::wstring description = wszFilter;
        // Steps over the string and its terminator to the start of the next one.
        wszFilter += description.size() + 1;
        if (*wszFilter == L'\0')
            break;
        std::wstring patterns = wszFilter;
        wszFilter += patterns.size() + 1;
        pairs.emplace_back(std::move(description), std::move(patterns));
    }
    return pairs;
}

bool GetOpenFileName(OPENFILENAME* pOpen)
{
    return RunFileDialog(pOpen, ESystemDialog::OpenFile);
}

bool GetSaveFileName(OPENFILENAME* pSave)
{
    return RunFileDialog(pSave, ESystemDialog::SaveFile);
}

// The caller owns the result and frees it with ILFree. Null stands both for a Cancel and for an
// answer that is not an existing folder.
PIDLIST_ABSOLUTE SHBrowseForFolder(const BROWSEINFO* pBrowse)
{
    if (pBrowse == nullptr)
        return nullptr;
    SSystemDialogRequest request;
    request.kind = ESystemDialog::Folder;
    request.hWndOwner = pBrowse->hwndOwner;
    request.caption = pBrowse->lpszTitle != nullptr ? pBrowse->lpszTitle : KindName(request.kind);
    request.flags = pBrowse->ulFlags;
    Ask(request);
    if (!request.bOk || !PathIsFolder(request.path))
        return nullptr;
    return new ITEMIDLIST{request.path};
}

// The size of the buffer is not passed, so it must have room for MAX_PATH characters, terminator
// included. A longer path is refused and nothing is written.
bool SHGetPathFromIDList(PIDLIST_ABSOLUTE pidl, wchar_t* pszPath)
{
    if (pidl == nullptr || pszPath == nullptr || pidl->path.size() + 1 > MAX_PATH)
        return false;
    std::copy(pidl->path.begin(), pidl->path.end(), pszPath);
    pszPath[pidl->path.size()] = L'\0';
    return true;
}

// Null is accepted, so the result of a cancelled dialog can be passed too.
void ILFree(PIDLIST_ABSOLUTE pidl)
{
    delete pidl;
}

// The custom colour array is required and must hold 16 entries, which are read before the dialog
// and written after it.
bool ChooseColor(CHOOSECOLOR* pChoose)
{
    if (pChoose == nullptr || pChoose->lpCustColors == nullptr)
        return false;
    SSystemDialogRequest request;
    request.kind = ESystemDialog::Colour;
    request.hWndOwner = pChoose->hwndOwner;
    request.caption = KindName(request.kind);
    request.flags = pChoose->Flags;
    // The caller's colour is the starting one only if CC_RGBINIT is set; otherwise the dialog
    // starts from black and rgbResult need not be initialised.
    request.colour = (pChoose->Flags & CC_RGBINIT) != 0 ? pChoose->rgbResult : RGB(0, 0, 0);
    std::copy(pChoose->lpCustColors, pChoose->lpCustColors + 16, request.customColours.begin());
    Ask(request);
    // The custom colours are the person's whether or not they chose one.
    std::copy(request.customColours.begin(), request.customColours.end(), pChoose->lpCustColors);
    if (!request.bOk)
        return false;
    // Only the three colour bytes are handed back; the top byte is cleared. After a Cancel
    // rgbResult keeps its value.
    pChoose->rgbResult = request.colour & 0x00FFFFFF;
    return true;
}

// The wait cursor lasts as long as the object. SetCursor returns the cursor it replaced, so a
// nested object puts the outer one's wait cursor back.
CWaitCursor::CWaitCursor() : m_hOld(SetCursor(LoadCursor(nullptr, IDC_WAIT)))
{
}

// If there was no cursor before, the arrow is set, since restoring null would leave the pointer
// hidden.
CWaitCursor::~CWaitCursor()
{
    SetCursor(m_hOld != nullptr ? m_hOld : LoadCursor(nullptr, IDC_ARROW));
}
