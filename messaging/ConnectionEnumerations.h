#pragma once
// What a link speaks, which side it is, and where its reader stands.
#include <cstdint>

enum EConnectionFormat : int32_t {
    ConnectionFormatUnknown = 0,  // not yet detected (accepted links start here)
    ConnectionFormatXml = 1,
    ConnectionFormatBinary = 2,   // binary frames, or message packets over UDP
    ConnectionFormatRtmp = 3,
    ConnectionFormatHttp = 4,
    ConnectionFormatRtsp = 5,
    ConnectionFormatWebRequest1 = 6,
    ConnectionFormatGphero4 = 7,  // name only
    ConnectionFormatTrackerUdp = 8,
    ConnectionFormatTrackerTcp = 9,
    ConnectionFormatMohoc = 10,  // name only
    ConnectionFormatWebSocket = 11,
    ConnectionFormatFcm = 12,
    ConnectionFormatExternalMessaging = 13,
    ConnectionFormatOnvif = 14,  // name only
};

// The display name; "Unknown" for a value outside the table.
const char* ConnectionFormatName(int32_t iFormat);

enum EConnectionRole : int32_t {
    ConnectionRoleNone = 0,
    ConnectionRolePacketSessionClient = 1,  // UDP
    ConnectionRoleTcpClient = 2,
    ConnectionRoleServer = 3,     // the accepting side
    ConnectionRoleNoLink = 4,     // push or external messaging
};

enum EListenerKind : int32_t {
    ListenerKindAny = 0,
    ListenerKindTcp = 1,
    ListenerKindUdp = 2,
};

enum EReadState : int32_t {
    ReadStateUndefined = 0,
    ReadStateSeekingStart = 1,
    ReadStateFrameHeader = 2,
    ReadStateFrameBody = 3,
    ReadStateDispatching = 4,
    ReadStateXmlText = 5,
};

// Which send is in flight with the link as its completion target.
enum ETransportSource : int32_t {
    TransportSourceNone = 0,
    TransportSourceMessagePacket = 1,
    TransportSourceTcpCopy = 2,
    TransportSourceDatagramCopy = 3,
};
