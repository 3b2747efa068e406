#pragma once
// What the devices and monitors registries ask of the relay core that owns
// them. Called without the registries' locks held, except the three link
// facts, which only read.
#include <cstdint>

class CCaptureDeviceStatus;
class CMediaStreamsMap;
class CMessagingConnectionContext;
struct SMonitorMessage;

class IRelayRegistryServices {
public:
    // The devices' live streams; null when there are none to tell.
    virtual CMediaStreamsMap* GetMediaStreamsMap() = 0;
    // Whether the push-devices side keeps the device registered.
    virtual bool IsPushDevice(int32_t iDeviceID) = 0;
    // Whether the device's connection messages can be built for the link.
    virtual bool CanBuildDeviceMessages(int32_t iDeviceID, CMessagingConnectionContext* pContext) = 0;
    // Each side learns the other's addresses (Start New Connections).
    virtual void ConnectPeers(CMessagingConnectionContext* pMonitor, CMessagingConnectionContext* pDevice) = 0;
    // The device's streaming video streams review their rates.
    virtual void ReviewVideoRates(const CCaptureDeviceStatus& status) = 0;
    // Delivers a monitor message along its monitors chain.
    virtual bool DistributeMonitorMessage(const SMonitorMessage& message, int iRoute) = 0;

    // What the relay core keeps of a link: its media-messages switch, its
    // direct-peer mark and the user id that outside user rules gave it.
    virtual bool IsMediaMessagesOn(CMessagingConnectionContext* pContext) = 0;
    virtual bool IsDirectPeer(CMessagingConnectionContext* pContext) = 0;
    virtual int32_t GetUserIdentifier(CMessagingConnectionContext* pContext) = 0;

protected:
    ~IRelayRegistryServices() = default;
};
