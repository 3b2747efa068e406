/*
 * Supplies dialog tests with scripted answers, scratch files and expected results. A test queues
 * an SAnswer for each dialog it will raise; the responder hands them out first in, first out, and
 * keeps both a copy of each request and a line of text for each answered one. SSaveImage fills in
 * the structure a save dialog reads, using buffers it owns, and CDialogTempFolder gives a real
 * directory for checks on existing files. Answers still queued when the responder is destroyed
 * fail the test.
 */
#pragma once
// System dialog tables that both backends run, and a responder that
// answers file, folder and colour dialogs from a script and keeps a
// transcript of what each asked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/ui/SystemDialogs.h"
#include "platform/ui/tests/ScriptedResponder.h"

namespace system_dialog_tables {

// Copies element by element with no encoding step, so only ASCII text is sure to come through
// unchanged.
inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

inline std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

class CSystemDialogResponder : public CScriptedResponder {
public:
    // Tests fill this by position, as in {true, L"", RGB(0xFF, 0, 0), 4, RGB(0, 0, 0xFF)}, so the
    // order of the fields matters. The defaults let a file or folder answer stop after the path.
    struct SAnswer {
        bool bOk;
        std::wstring path;
        COLORREF colour = 0;
        int customIndex = -1;  // a custom colour the person changed
        COLORREF custom = 0;
    };
    ~CSystemDialogResponder() override
    {
        for (const SAnswer& answer : m_answers)
            ADD_FAILURE() << "system dialog answer never asked for: " << system_dialog_tables::Narrow(answer.path);
    }
    // Returns the responder so that a box answer can be chained on for the question a dialog leads
    // to.
    CSystemDialogResponder& ExpectSystemDialog(SAnswer answer)
    {
        m_answers.push_back(std::move(answer));
        return *this;
    }
    const std::vector<std::wstring>& Requests() const { return m_requests; }
    const std::vector<SSystemDialogRequest>& RequestsAsked() const { return m_asked; }

    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        std::wstring line = request.kind == ESystemDialog::SaveFile   ? L"save"
                            : request.kind == ESystemDialog::OpenFile ? L"open"
                            : request.kind == ESystemDialog::Folder   ? L"folder"
                                                                      : L"colour";
        line += L" \"" + request.caption + L"\"";
        for (const auto& filter : request.filters)
            line += L" [" + filter.first + L"|" + filter.second + L"]";
        line += L" ext=" + request.defaultExtension + L" flags=" + std::to_wstring(request.flags);
        // Copied before the answer is written in, so RequestsAsked shows the colours the caller
        // passed. An unexpected dialog is kept here too, but gets no line in m_requests.
        m_asked.push_back(request);
        if (m_answers.empty()) {
            ADD_FAILURE() << "unexpected system dialog: " << system_dialog_tables::Narrow(line);
            return true;  // Cancel
        }
        const SAnswer answer = m_answers.front();
        m_answers.pop_front();
        request.bOk = answer.bOk;
        request.path = answer.path;
        request.colour = answer.colour;
        // The default index of -1 skips this; 16 is the size of the custom colour array.
        if (answer.customIndex >= 0 && answer.customIndex < 16)
            request.customColours[static_cast<size_t>(answer.customIndex)] = answer.custom;
        m_requests.push_back(line + L" -> " + (answer.bOk ? L"OK " + answer.path : std::wstring(L"Cancel")));
        return true;
    }

private:
    std::deque<SAnswer> m_answers;
    std::vector<std::wstring> m_requests;
    std::vector<SSystemDialogRequest> m_asked;
};

// A folder of its own under /tmp, gone at the end.
class CDialogTempFolder {
public:
    CDialogTempFolder()
    {
        char folder[] = "/tmp/corvane-dialogs-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why folder is a writable array. On
        // failure m_path stays empty.
        if (mkdtemp(folder) != nullptr)
            m_path = folder;
    }
    ~CDialogTempFolder()
    {
        // rmdir removes only an empty directory, so the files must go first. Files not made
        // through Touch are not in this list.
        for (const std::string& file : m_files)
            unlink(file.c_str());
        rmdir(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    std::string Touch(const std::string& name)
    {
        const std::string file = m_path + "/" + name;
        if (FILE* pFile = fopen(file.c_str(), "w"))
            fclose(pFile);
        m_files.push_back(file);
        return file;
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

inline const wchar_t* ImageFilters()
{
    // Pairs of description and pattern, each ended by a null; the literal's own terminator adds
    // the second null that closes the list.
    return L"JPEG files (*.jpg)\0*.jpg\0Bitmap files (*.bmp)\0*.bmp\0Portable Network Graphics files (*.png)\0*.png\0"
           L"GIF files (*.gif)\0*.gif\0All Files (*.*)\0*.*\0";
}

// The save-image dialog: default extension "jpg", hide read-only and overwrite prompt.
struct SSaveImage {
    wchar_t file[MAX_PATH] = {};
    std::wstring folder;
    // Points into file and folder of this same object, so the object must stay in place while a
    // dialog uses it.
    OPENFILENAME open;
    explicit SSaveImage(const std::string& initialFolder, HWND hWndOwner = nullptr) : folder(Wide(initialFolder))
    {
        open.hwndOwner = hWndOwner;
        open.lpstrFilter = ImageFilters();
        open.lpstrFile = file;
        open.nMaxFile = MAX_PATH;
        open.lpstrInitialDir = folder.c_str();
        open.lpstrDefExt = L"jpg";
        open.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    }
    std::string Path() const { return Narrow(file); }
};

struct SBoxRow {
    UINT uSet;
    // A default beyond the set's last button falls back to the first: MB_OKCANCEL has two, so
    // entries 2 and 3 are IDOK.
    int answers[4];  // for DEFBUTTON1..4
};

// Every button set with each default button.
inline const std::vector<SBoxRow>& BoxDefaults()
{
    static const std::vector<SBoxRow> rows = {
        {MB_OK, {IDOK, IDOK, IDOK, IDOK}},
        {MB_OKCANCEL, {IDOK, IDCANCEL, IDOK, IDOK}},
        {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE, IDABORT}},
        {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL, IDYES}},
        {MB_YESNO, {IDYES, IDNO, IDYES, IDYES}},
        {MB_RETRYCANCEL, {IDRETRY, IDCANCEL, IDRETRY, IDRETRY}},
        {MB_CANCELTRYCONTINUE, {IDCANCEL, IDTRYAGAIN, IDCONTINUE, IDCANCEL}},
    };
    return rows;
}

} // namespace system_dialog_tables
