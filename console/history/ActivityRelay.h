#pragma once
// The historic activity window's view of the relay core that the user
// monitor holds, looked up at every call: the core may come after the
// window.
#include "console/history/IActivityRelay.h"

class IUserMonitor;

class CActivityRelay final : public IActivityRelay {
public:
    void SetUserMonitor(IUserMonitor* pMonitor) { m_pMonitor = pMonitor; }

    IRelayTransferServices* GetTransferServices() override;
    bool IsDeviceCommandAllowed(const SCaptureDeviceCommand& command) override;
    bool GetRemoteAddressText(int32_t iConnectionID, std::string& text) override;

private:
    IUserMonitor* m_pMonitor = nullptr;
};
