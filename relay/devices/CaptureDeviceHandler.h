#pragma once
// A capture device served inside the program: it presents its records
// directly and takes what the relay core would otherwise send to a device's
// connection.
#include <cstdint>

#include "streams/HasCaptureDeviceInformation.h"

class CMessagingConnectionContext;
struct SCaptureDeviceCommand;
struct SMediaPacket;
struct SMonitorMessage;

class ICaptureDeviceHandler : public IHasCaptureDeviceInformation {
public:
    virtual void HandleRecordingStatus(int32_t iValue) = 0;
    virtual void HandlePacketSendFailure() = 0;
    virtual void HandleStorageFunctionalState(int32_t iState) = 0;
    // A command for the device, with the link it came from (or none).
    virtual void HandleCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pSource) = 0;
    // Media a monitor sends the device (talk-back, serial data).
    virtual void HandleMediaPacket(const SMediaPacket& record) = 0;
    virtual void HandleMonitorMessage(const SMonitorMessage& message) = 0;
};
