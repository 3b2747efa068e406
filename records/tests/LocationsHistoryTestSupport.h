/*
 * Converts test times, moves whole files as raw bytes and creates dated folders on request. The
 * functions keep no state, while the configuration's public fields carry a test's settings in and
 * the record of its calls out.
 */
#pragma once
// Shared by the locations history tests: local times as FILETIME counts, a
// fake recorder configuration and whole-file reads.
#include <cstdio>
#include <string>

#include "core/io/FileWrappers.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"

inline uint64_t LocalFileTime(int year, int month, int day, int hour, int minute, int second)
{
    SDateTime local{year, month, day, hour, minute, second};
    uint64_t time = 0;
    LocalDateTimeToFileTime(time, local);
    return time;
}

// A file that cannot be opened gives the same empty string as an empty file.
inline std::string ReadWholeFile(const std::wstring& path)
{
    // Each wide character is narrowed to one char, so the path must be plain ASCII.
    std::string narrow(path.begin(), path.end());
    std::string content;
    FILE* file = std::fopen(narrow.c_str(), "rb");
    if (file == nullptr)
        return content;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        content.append(chunk, n);
    std::fclose(file);
    return content;
}

inline void WriteWholeFile(const std::wstring& path, const std::string& content)
{
    std::string narrow(path.begin(), path.end());
    FILE* file = std::fopen(narrow.c_str(), "wb");
    if (file == nullptr)
        return;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// Dated folders below a root, with a device's folder for ids above 0.
class CFakeRecorderConfiguration : public IMediaRecorderConfiguration {
public:
    explicit CFakeRecorderConfiguration(const std::wstring& root) : m_root(root) {}
    bool GetDatedFolderCreate(int iFolderKind, const SDateTime& date, uint32_t dwDeviceID, std::wstring& relative,
                              std::wstring& full) override
    {
        // Counted before the failure switch is looked at, so refused requests show up too.
        ++m_iCalls;
        m_iLastKind = iFolderKind;
        if (m_bFail)
            return false;
        relative = dwDeviceID > 0 ? FormatWString(L"%u/", dwDeviceID) : std::wstring();
        relative += FormatWString(L"%04d/%02d %ls/%02d", date.year, date.month, GetMonthName(date.month), date.day);
        // Nothing is put between the two parts, so the root must end in a slash. For device 7 on 5
        // March 2026 the relative part starts with 7/2026/03 and ends in /05.
        full = m_root + relative;
        return CreateDirectoryPath(full);
    }

    std::wstring m_root;
    bool m_bFail = false;
    int m_iCalls = 0;
    int m_iLastKind = -1;
};
