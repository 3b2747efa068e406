#pragma once
// What the messaging engine of a link asks of the relay core, which creates,
// owns and drives every link: its settings, its handlers of what arrives,
// the messages it builds for a link and its access rules. Called without the
// relay core's locks; the texts are valid during the call only.
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/RelayPacketServices.h"
#include "messaging/web/RelayWebHandlers.h"
#include "records/console/AccessLevel.h"

class CMessagingConnectionContext;
class IConnectionProtocolManagement;
class INetworkConnectionsProvider;
class IPacketParser;
class IPacketsSender;
struct SBinaryPacketFields;
struct SMessageBuffer;
struct STrackerMessage;

class IMessagingProtocolManagement : public virtual IRelayPacketServices, public virtual IRelayWebHandlers {
public:
    // Settings the engine reads.
    // True once the relay core has begun to release everything.
    virtual bool IsReleasing() = 0;
    virtual bool AcceptsInsecureLinks() = 0;
    virtual bool AcceptsSecureLinks() = 0;
    // Whether outgoing links accept monitor messages.
    virtual bool GetOutgoingMonitorMessagesSwitch() = 0;
    // The largest payload of one message packet.
    virtual int GetMaxPacketDataSize() = 0;
    virtual int GetPacketStreamMapSize() = 0;
    virtual int GetTlsVerbose() = 0;

    // The event entry links are connected with (not counted).
    virtual IConnectionProtocolManagement* GetConnectionEventHandler() = 0;
    // The receiver of datagrams of the relay core's receivers (not counted).
    virtual IPacketParser* GetPacketParser() = 0;
    // A new datagram sender of the provider, with a reference for the
    // caller; null when none can be made.
    virtual IPacketsSender* CreateDatagramSender(INetworkConnectionsProvider* pProvider,
                                                 const wchar_t* wszInterfaceName, const char* szLocalAddress) = 0;

    // Clean-up after the link was lost; false while the relay core is
    // releasing.
    virtual bool HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
    // A binary packet received in a frame; bRelease is cleared when the
    // relay core keeps the packet.
    virtual void ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                      bool& bRelease) = 0;

    // The XML messages, by element name; the element and the text come
    // from the link's GetMessageElement and GetMessageText.
    virtual bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual bool HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                    SMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                   SMessageBuffer* pBuffer) = 0;
    virtual bool HandleMonitorMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual bool HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                           SMessageBuffer* pBuffer) = 0;

    // Whole message texts a link sends: a client link's connection
    // messages, the application message, and a device's messages for a
    // monitor (false when the device is unknown).
    virtual bool BuildConnectionMessages(std::vector<std::string>& messages, CMessagingConnectionContext* pContext) = 0;
    virtual bool BuildApplicationMessage(std::string& message, CMessagingConnectionContext* pContext) = 0;
    virtual bool BuildDeviceMessagesById(int32_t iDeviceID, std::vector<std::string>& messages,
                                         CMessagingConnectionContext* pContext) = 0;

    // Whether the link's user may reach the device at that level (links
    // this side opened always may), and the user's level for it (8 for
    // links this side opened).
    virtual bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                       AccessLevel level) = 0;
    virtual AccessLevel GetDeviceAccessLevelForContext(int32_t iDeviceID, CMessagingConnectionContext* pContext) = 0;

    // A parsed GPS-tracker message, from a tracker link or a datagram.
    virtual void HandleTrackerPacket(CMessagingConnectionContext* pContext, const char* szRemoteAddress,
                                     int iRemotePort, const STrackerMessage& message) = 0;
    // A push link's message bytes for the device of (application, token);
    // true when queued.
    virtual bool SendFcmDataMessage(const char* szApplication, const char* szToken, const uint8_t* pData,
                                    int iLength) = 0;
};
