#pragma once
// A private temporary folder for one test, removed with all its content.
#include <ftw.h>
#include <stdio.h>

#include <string>

#include "platform/FileSystem.h"

class CScratchFolder {
public:
    CScratchFolder() { PlatformMakePrivateTempFolder("corvane-test-", m_path); }
    ~CScratchFolder()
    {
        if (!m_path.empty())
            nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    bool IsValid() const { return !m_path.empty(); }
    const std::string& Native() const { return m_path; }
    // The folder's wide path with a trailing '/', followed by the name.
    std::wstring Path(const std::wstring& name = std::wstring()) const
    {
        return std::wstring(m_path.begin(), m_path.end()) + L"/" + name;
    }

private:
    static int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
    {
        remove(szPath);
        return 0;
    }

    std::string m_path;
};
