#pragma once
// "Recordings List": the audio, video and mixed recordings of one media
// files list, the recordings or downloads of one storage's folder. A list
// with none of them leaves the last one shown.
#include <cstdint>
#include <string>

#include "console/history/RecordingsWindow.h"

class CRecordingsListWindow final : public CRecordingsWindow {
public:
    CRecordingsListWindow();

    // The entries taken; none leaves rows, title and parameters as they were.
    int SetMediaFiles(const SMonitorMessage& message);
    bool IsShowingList(const SMonitorMessage& message) const;
    // Null outside the rows.
    const SMediaFileEntry* GetEntry(int iIndex) const;

    // The list shown.
    int32_t GetStorageHostType() const { return m_iStorageHostType; }
    int32_t GetStorageSource() const { return m_iStorageSource; }
    const std::wstring& GetDirectory() const { return m_directory; }
    int32_t GetDeviceID() const { return m_iDeviceID; }

private:
    std::wstring MakeTitle() const override;
    int32_t RecordingDeviceOf(const SRecordingRow& row) const override { return row.entry.m_iDeviceID; }

    int32_t m_iStorageHostType = 0;
    int32_t m_iStorageSource = 0;
    std::wstring m_directory;
    int32_t m_iDeviceID = 0;
};
