/*
 * Gives the activity window's tests a ready window with fakes around it, and short builders for
 * the data they feed in. The fixture connects the fake main frame, fake relay and scratch log
 * folder to the window, sets the day and only then creates it. Tests add recordings, channels or a
 * log, choose combo items through real messages, and read back what the window sent from the fake
 * frame's command list. The day in kDay, SetDate and LocalLogPath is one and the same and has to
 * be changed together.
 */
#pragma once
// What the historic activity window's tests share: the relay core's side
// faked, recordings and events of a day, and the window made hidden on the
// fake main frame for 17 May 2024.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "console/history/HistoricActivityWindow.h"
#include "console/history/IActivityRelay.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "core/text/FormatText.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "records/history/EventsHistory.h"
#include "testing/ScratchFolder.h"

namespace historic_activity_support {

// Cuts each wide character down to a char, which is right for the ASCII texts used here and loses
// anything else.
inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// "type role device token directory" of a command.
inline std::string Describe(const SCaptureDeviceCommand& command)
{
    // A list request to device 42 reads "35 r1 d42 t1 2024/05 May/17", so a whole command can be
    // compared as one string.
    return std::to_string(command.m_eType) + " r" + std::to_string(command.GetMachineRole()) + " d" +
           std::to_string(command.m_iDeviceID) + " t" + std::to_string(command.m_iReceiveToken) + " " +
           Narrow(command.m_directory);
}

class CFakeActivityRelay final : public IActivityRelay {
public:
    // Not owned. While it is null a download dialog cannot send, which one test uses on purpose.
    IRelayTransferServices* pTransfer = nullptr;
    bool bAllowed = true;
    std::map<int32_t, std::string> addresses;
    std::vector<SCaptureDeviceCommand> judged;

    IRelayTransferServices* GetTransferServices() override { return pTransfer; }
    bool IsDeviceCommandAllowed(const SCaptureDeviceCommand& command) override
    {
        // Recorded before the answer, so refused commands can be inspected too.
        judged.push_back(command);
        return bAllowed;
    }
    bool GetRemoteAddressText(int32_t iConnectionID, std::string& text) override
    {
        const auto found = addresses.find(iConnectionID);
        // An unknown connection and one stored with an empty text give the same result: false and
        // an empty string.
        text = found != addresses.end() ? found->second : std::string();
        return !text.empty();
    }
};

// A channel of -1 means the recording has none of that kind; an entry may carry both a video and
// an audio channel.
inline SMediaFileEntry Entry(int32_t iDevice, int32_t iVideo, int32_t iAudio, const wchar_t* wszStart,
                             const wchar_t* wszEnd, const wchar_t* wszName = L"clip")
{
    SMediaFileEntry entry;
    entry.m_iDeviceID = iDevice;
    entry.m_iVideoChannel = iVideo;
    entry.m_iAudioChannel = iAudio;
    entry.m_startingTime = wszStart;
    entry.m_endingTime = wszEnd;
    entry.m_name = wszName;
    return entry;
}

inline SDateTime At(int year, int month, int day, int hour, int minute, int second)
{
    SDateTime time{};
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    return time;
}

// One event of the device at a local time.
inline SEventHistoryEntry EventAt(int32_t iDevice, ECaptureDeviceEventType eType, const SDateTime& local,
                                  const wchar_t* wszName = L"")
{
    SEventHistoryEntry entry;
    entry.Event.m_eType = eType;
    entry.Event.m_iDeviceID = iDevice;
    entry.Event.m_name = wszName;
    // The entry holds a file time, so the local time is converted by the machine's zone.
    LocalDateTimeToFileTime(entry.Time, local);
    return entry;
}

// The lines in the events log's own format.
inline std::string LogText(const std::vector<SEventHistoryEntry>& entries)
{
    std::string text;
    for (const SEventHistoryEntry& entry : entries) {
        std::string line;
        // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions
        // that return void.
        EXPECT_TRUE(CEventsHistory::FormatLogLine(entry, line));
        text += line;
    }
    return text;
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    // An output stream does not create folders, so they are made first. The temporary stream below
    // closes at the end of its statement, and the bytes are on disk when the function returns.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

constexpr const wchar_t* kDay = L"2024/05 May/17";

class CActivityWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        m_window.SetUserMonitor(&m_owner);
        m_window.SetRelay(&m_relay);
        m_window.SetEventsLogFolder(m_scratch.Path(L"EventLogs"));
        m_window.SetDate(2024, 5, 17);
        m_hWnd = m_window.Create(m_owner.GetMainWindow());
        ASSERT_NE(m_hWnd, nullptr);
    }

    // The combo's item with the data chosen as a person would.
    bool Choose(int iComboID, int iData)
    {
        const HWND hCombo = GetDlgItem(m_hWnd, iComboID);
        const int iCount = static_cast<int>(SendMessage(hCombo, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < iCount; ++i) {
            if (SendMessage(hCombo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == iData) {
                SendMessage(hCombo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                // CB_SETCURSEL does not notify the parent, so the change message is sent by hand
                // as the control would after a person's choice. Without it the window would not
                // learn of the selection.
                SendMessage(m_hWnd, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(iComboID), CBN_SELCHANGE),
                            reinterpret_cast<LPARAM>(hCombo));
                return true;
            }
        }
        return false;
    }
    // A connected device, listed and selected.
    void SelectDevice(int32_t iDevice)
    {
        m_window.AddDevice(iDevice);
        // Choose finds only what the combo lists, so the reload that fills it has to come first.
        m_window.ReloadAll();
        ASSERT_TRUE(Choose(CHistoricActivityWindow::kDevicesComboID, iDevice));
    }
    std::vector<std::string> TakeCommands()
    {
        std::vector<std::string> described;
        for (const SCaptureDeviceCommand& command : m_owner.commands)
            described.push_back(Describe(command));
        m_owner.commands.clear();
        return described;
    }
    // The device's status with video and audio channels, the first video
    // channel named.
    void SetChannels(int32_t iDevice, int nVideo, int nAudio)
    {
        // Replaces the device's whole status. A window that already shows the device gets its rows
        // from it when the device is chosen again.
        CCaptureDeviceStatus status;
        status.VideoChannels.resize(static_cast<size_t>(nVideo));
        status.AudioChannels.resize(static_cast<size_t>(nAudio));
        m_owner.deviceStatuses[iDevice] = status;
    }
    std::string LocalLogPath() const { return m_scratch.Native() + "/EventLogs/2024/05 May/EventsLog_2024_05_17.txt"; }

    // Members are destroyed in reverse order, so the window goes before the relay, the frame and
    // the folder it was given.
    CScratchFolder m_scratch;
    CFakeUserMonitor m_owner;
    CFakeActivityRelay m_relay;
    CHistoricActivityWindow m_window;
    HWND m_hWnd = nullptr;
};

}  // namespace historic_activity_support
