#pragma once
// The open and save dialogs of session files. Like message boxes they are
// answered by a responder: a scripted one in tests, none when headless,
// which answers Cancel.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/WindowTypes.h"

constexpr uint32_t kOpenDialogFlags = 0x1800;  // the file and the path must exist
constexpr uint32_t kSaveDialogFlags = 0x0006;  // no read-only box, ask before overwriting

struct SFileDialogRequest {
    bool bSave = false;
    uint32_t dwFlags = 0;
    std::wstring initialFile;
    std::wstring defaultExtension;
    std::vector<std::pair<std::wstring, std::wstring>> filters;  // text, pattern
};

class IFileDialogResponder {
public:
    virtual ~IFileDialogResponder() = default;
    // True (OK) with the chosen path; false is Cancel.
    virtual bool AnswerFileDialog(HWND hWndOwner, const SFileDialogRequest& request, std::wstring& path) = 0;
};

// Null removes it. The caller keeps it alive while it is set.
void SetFileDialogResponder(IFileDialogResponder* pResponder);

// The session files' dialog: extension "cvn" and the three filters.
SFileDialogRequest MakeSessionFileDialogRequest(bool bSave, const std::wstring& initialFile);
// True on OK with the path; the answer is logged at level 2.
bool RunFileDialog(HWND hWndOwner, const SFileDialogRequest& request, std::wstring& path);
