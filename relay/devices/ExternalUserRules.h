#pragma once
// An outside component that decides about devices and users in place of the
// access permission tables. Nothing in the program installs one; every
// caller skips its steps while none is installed.
#include <cstdint>
#include <set>
#include <string>

#include "core/Sticky.h"

struct SExternalUserDecision {
    int32_t iUserID = 0;
    std::string serverAddress;  // UTF-8
    int32_t iKind = 0;          // 1 a direct-peer user
    int32_t iValue1 = 0;
    int32_t iValue2 = 0;
};

class IExternalUserRules : public virtual ISticky {
public:
    // True when accepted; the server address the device belongs to.
    virtual bool CheckDevice(int32_t iDeviceID, const std::wstring& password, std::string& serverAddress) = 0;
    virtual bool CheckUser(const std::wstring& userName, const std::wstring& password,
                           SExternalUserDecision& decision) = 0;
    virtual bool CheckDevicePermission(int32_t iUserID, int32_t iDeviceID, int32_t iPermission) = 0;
    virtual bool CheckDeviceAccess(int32_t iUserID, int32_t iDeviceID) = 0;
    virtual bool GetAllowedDeviceFeatures(int32_t iUserID, const std::wstring& device, std::set<int32_t>& features) = 0;
};
