#pragma once
// What the history windows' tests share: an owner that records what the
// windows ask of the main frame, whose main window only collects what is
// posted to it; the dialog's messages pumped on the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "testing/TestUserMonitor.h"

class CFakeUserMonitor final : public CTestUserMonitor {
public:
    struct SFolderRequest {
        std::wstring folder;
        int iFolderType = 0;
        int iTag = 0;
    };

    // Called with each request, on the window's thread.
    std::function<void(const SFolderRequest&)> onFolderRequest;
    std::vector<SFolderRequest> folderRequests;

    void RequestLocalFolderLists(const std::wstring& folder, int iFolderType, int iTag) override
    {
        folderRequests.push_back({folder, iFolderType, iTag});
        if (onFolderRequest)
            onFolderRequest(folderRequests.back());
    }

    // The commands sent, the device names and last statuses known.
    std::vector<SCaptureDeviceCommand> commands;
    std::map<int32_t, std::wstring> deviceNames;
    std::map<int32_t, CCaptureDeviceStatus> deviceStatuses;

    bool SendCommand(const SCaptureDeviceCommand& command) override
    {
        commands.push_back(command);
        return true;
    }
    bool GetDeviceName(int32_t iDeviceID, std::wstring& name) override
    {
        const auto found = deviceNames.find(iDeviceID);
        name = found != deviceNames.end() ? found->second : std::wstring();
        return !name.empty();
    }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        const auto found = deviceStatuses.find(iDeviceID);
        if (found == deviceStatuses.end())
            return false;
        status = found->second;
        return true;
    }

    // What a main frame would do with a posted message: the delete
    // requests of closed dialogs are carried out (their payload deleter
    // deletes the dialog); how many there were.
    int TakeDeleteRequests(UINT uDeleteMessage)
    {
        int iCount = 0;
        for (const auto& [uMsg, wParam] : TakePosted())
            iCount += uMsg == uDeleteMessage ? 1 : 0;
        return iCount;
    }
};

// Dispatches what waits for the window (and its children).
inline int PumpWindow(HWND hWnd)
{
    int iCount = 0;
    MSG msg;
    while (hWnd != nullptr && IsWindow(hWnd) && PeekMessage(&msg, hWnd, 0, 0, PM_REMOVE)) {
        DispatchMessage(&msg);
        ++iCount;
    }
    return iCount;
}

// Pumps the window until the condition holds or the time is up.
inline bool PumpUntil(HWND hWnd, const std::function<bool()>& done, int iLimitMs = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        if (PumpWindow(hWnd) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
