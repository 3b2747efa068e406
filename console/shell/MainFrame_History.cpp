#include "console/shell/MainFrame.h"

#include "records/messages/CaptureDeviceCommand.h"

// The historic activity window's commands go the way of every other
// command of the console; device names come from the devices' folders.

bool CMainFrame::SendCommand(const SCaptureDeviceCommand& command)
{
    return SendDeviceCommand(command, 0);
}

bool CMainFrame::GetDeviceName(int32_t iDeviceID, std::wstring& name)
{
    name.clear();
    return GetLastDeviceName(iDeviceID, name) && !name.empty();
}
