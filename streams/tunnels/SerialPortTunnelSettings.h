#pragma once
// The operator's settings of one serial-port tunnel: the cvn:SerialPort
// element of the console settings, every value an attribute of it.
#include <cstdint>
#include <string>

#include "core/xml/XMLElement.h"
#include "records/xml/RecordSync.h"

enum ESerialTunnelMethod : int32_t {
    SerialTunnelMethodNone = 0,  // no name, never written
    SerialTunnelMethodSerialPort = 1,
    SerialTunnelMethodTCP = 2,
    SerialTunnelMethodUDP = 3,
};
constexpr int32_t g_nSerialTunnelMethodNames = 3;
extern const SEnumNameRow g_aSerialTunnelMethodNames[g_nSerialTunnelMethodNames];

struct SSerialPortTunnelSettings {
    int32_t DeviceID = 0;
    int32_t Index = -1;
    int32_t Method = SerialTunnelMethodSerialPort;
    std::wstring Name;      // method 1: the local port ("COM3", or a terminal's path)
    bool IsServer = true;   // methods 2 and 3
    int32_t PortNumber = 0; // methods 2 and 3: the local port

    // Reads or writes the attributes of a cvn:SerialPort element. A method
    // text that is not exactly one of the names leaves the method as it was.
    void SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SSerialPortTunnelSettings&) const = default;
};
