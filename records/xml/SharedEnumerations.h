#pragma once
// The enumerations that many records and code outside the records share,
// each with its name table (the display names are the XML texts).
#include <cstdint>

#include "records/xml/RecordSync.h"

enum ECodec : int32_t {
    CodecUndefined = 0,
    CodecPCMA = 1,
    CodecPCMU = 2,  // also read from "G711"
    CodecPCM = 4,
    CodecAAC = 5,
    CodecJPEG = 6,
    CodecH264 = 7,
    CodecVP8 = 8,
    CodecVP9 = 9,
    CodecHEVC = 10,
};

// The media kind column of the codec table.
enum ECodecMediaKind : int32_t {
    CodecMediaUndefined = 0,
    CodecMediaVideo = 1,
    CodecMediaAudio = 2,
};

struct SCodecRow {
    int32_t nCode;
    int32_t nMediaKind;       // ECodecMediaKind
    int32_t nRTPPayloadType;  // what stream descriptions announce; -1 none
    const wchar_t* wszName;
};

constexpr int32_t g_nCodecRows = 11;
extern const SCodecRow g_aCodecTable[g_nCodecRows];
// The name column alone, in the same row order, for the sync functions.
extern const SEnumNameRow g_aCodecNames[g_nCodecRows];

// The first row of the code, or nullptr when no row has it.
const SCodecRow* FindCodecRow(int32_t nCode);
// The display name of the first row of the code; nullptr when none has it.
const wchar_t* FindCodecName(int32_t nCode);

enum EApplicationType : int32_t {
    ApplicationTypeUndefined = 0,  // has no name and is never written
    ApplicationTypeDeviceProgram = 1,
    ApplicationTypeDeviceApplication = 2,
    ApplicationTypeMonitorApplication = 3,
    ApplicationTypeMonitorClientApplication = 4,
    ApplicationTypeNimbrelClientApplication = 5,
    ApplicationTypeDeviceConfigApplication = 6,
    ApplicationTypeServerApplication = 7,
    ApplicationTypeServerService = 8,
    ApplicationTypeMediaFilePlayerApplication = 9,
    ApplicationTypeTransmitterApplication = 10,
    ApplicationTypeConsole = 11,
    ApplicationTypeMobileMonitor = 12,
    ApplicationTypeUserApplication = 13,
    ApplicationTypeActiveXControl = 14,
    ApplicationTypeMobileStreamingApplication = 15,
    ApplicationTypeWirelessSensorsConfigurationUtility = 16,
    ApplicationTypeDotNetApplication = 17,
};
constexpr int32_t g_nApplicationTypeNames = 18;
extern const SEnumNameRow g_aApplicationTypeNames[g_nApplicationTypeNames];

// Platforms: the value is the row number.
enum EPlatform : int32_t {
    PlatformUndefined = 0,
    PlatformEZKit561 = 1,
    PlatformBTXCM561 = 2,
    PlatformFieldUnit1 = 3,
    PlatformFieldUnit2 = 4,
    PlatformWin32 = 5,
    PlatformWin32x64 = 6,
    PlatformLinuxX86 = 7,
    PlatformLinuxX86x64 = 8,
    PlatformARMV4IWM6 = 9,
    PlatformEmbeddedBoard1 = 10,
    PlatformARMiPhone = 11,
    PlatformARMAndroid = 12,
    PlatformARMSymbian = 13,
    PlatformEmbeddedBoard2 = 14,
    PlatformEmbeddedBoard3 = 15,
    PlatformEmbeddedBoard4 = 16,
    PlatformEmbeddedBoard5 = 17,
    PlatformEmbeddedBoard6 = 18,
    PlatformEmbeddedBoard7 = 19,
    PlatformEmbeddedBoard8 = 20,
    PlatformEmbeddedBoard9 = 21,
    PlatformEmbeddedBoard10 = 22,
    PlatformEmbeddedBoard11 = 23,
    PlatformEmbeddedBoard12 = 24,
    PlatformEmbeddedBoard13 = 25,
    PlatformCompactCameraK1 = 26,
};
constexpr int32_t g_nPlatformNames = 27;
extern const SEnumNameRow g_aPlatformNames[g_nPlatformNames];

enum ETransportProtocol : int32_t {
    TransportProtocolAny = 0,
    TransportProtocolTCP = 1,
    TransportProtocolUDP = 2,
};
constexpr int32_t g_nTransportProtocolNames = 3;
extern const SEnumNameRow g_aTransportProtocolNames[g_nTransportProtocolNames];

enum ENetworkInterfaceType : int32_t {
    NetworkInterfaceUnknown = 0,
    NetworkInterfaceLocalHost = 1,
    NetworkInterfaceEthernet = 2,
    NetworkInterfaceWiFi = 3,
    NetworkInterfaceCellular = 4,
    NetworkInterfaceVPN = 5,
    NetworkInterfaceUSB = 6,
    NetworkInterfaceBluetooth = 7,
};
constexpr int32_t g_nNetworkInterfaceTypeNames = 8;
extern const SEnumNameRow g_aNetworkInterfaceTypeNames[g_nNetworkInterfaceTypeNames];
