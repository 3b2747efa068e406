#pragma once
// The list of local IPv4 interface addresses that every connections
// provider hands out, read by index. The slot order is the plug-in
// interface.
#include <cstdint>

class INetworkInterfaceChangesSink;

enum EInterfaceType : int32_t {
    EInterfaceTypeOther = 0,
    EInterfaceTypeLoopback = 1,
    EInterfaceTypeWired = 2,
    EInterfaceTypeWireless = 3,
    EInterfaceTypeCellular = 4,  // point-to-point, cellular data, USB tethering
    EInterfaceTypeTunnel = 5,
};

class INetworkInterfaces {
public:
    virtual int GetCount() = 0;
    // The texts below are null for an index out of range. Copy a text right
    // after reading it: an update may rewrite or move it.
    virtual const wchar_t* GetName(int iIndex) = 0;
    virtual const char* GetAddress(int iIndex) = 0;
    virtual const char* GetMask(int iIndex) = 0;
    // For the built-in list, the interface's broadcast address (empty when
    // it has none).
    virtual const char* GetGateway(int iIndex) = 0;
    // -1 out of range.
    virtual int GetPriority(int iIndex) = 0;
    // An EInterfaceType; 0 out of range.
    virtual int GetType(int iIndex) = 0;
    // Null removes it; no reference is taken.
    virtual void SetChangesSink(INetworkInterfaceChangesSink* pSink) = 0;
    // When updates are enabled, the result of an update; else false and
    // nothing changes.
    virtual bool UpdateIfEnabled() = 0;
    // Returns the previous value.
    virtual bool EnableUpdates(bool bEnable) = 0;

protected:
    ~INetworkInterfaces() = default;
};
