#pragma once
// The sub-records of the console's connection parameters: addressing, local
// network settings, SIM codes, server connections and the social-network
// streaming target. Each of them syncs itself into its own element; on
// reading, its routine answers true when every item it looks for was there.
// PINs, PUKs and passwords are user settings: no built-in value, never logged.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"
#include "records/console/ConnectionRecordEnumerations.h"
#include "records/console/NetworkAddress.h"
#include "records/xml/SharedEnumerations.h"

struct SIPConfiguration {
    std::wstring HostAddress;
    std::wstring SubnetMask;
    std::wstring BroadcastAddress;
    std::wstring SubnetAddress;
    std::wstring GatewayAddress;
    std::wstring NameserverAddress;
    std::wstring NameserverAddress2;

    void Clear() { *this = SIPConfiguration(); }
    // Seven text children of the element.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SIPConfiguration&) const = default;
};

struct SLocalNetworkParameters {
    EAddressConfigMethod AddressConfigMethod = AddressConfigUndefined;
    SIPConfiguration Addresses;
    bool EnableDHCPServer = false;
    bool EnableNATRouter = false;
    bool EnableVPN = false;
    ENetworkInterfaceType NATExternalInterfaceType = NetworkInterfaceCellular;
    std::vector<SNetworkAddress> ForwardingRules;
    std::vector<SIPConfiguration> StaticNetworkConfigurations;

    void Clear() { *this = SLocalNetworkParameters(); }
    // The cvn:LocalNetworkParameters element.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SLocalNetworkParameters&) const = default;
};

struct SSimParameters {
    std::wstring PIN;
    std::wstring PIN2;
    std::wstring PHPIN;
    std::wstring PUK;
    std::wstring PUK2;
    std::wstring PHPUK;

    void Clear() { *this = SSimParameters(); }
    // Attributes of the cvn:SimParameters element, written even when empty.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SSimParameters&) const = default;
};

struct SServerConnection {
    bool Enable = false;
    bool Secure = false;
    ETransportProtocol TransportProtocol = TransportProtocolAny;
    std::wstring Name;
    std::wstring ServerAddress;
    std::wstring NetworkInterface;
    std::wstring UserName;
    std::wstring Password;

    void Clear() { *this = SServerConnection(); }
    // Attributes of one cvn:ClientParameters element.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SServerConnection&) const = default;
};

struct SMultipleConnectionParameters {
    bool EnableLocalServer = false;
    bool ShareDevicesAmongServers = false;
    std::vector<SServerConnection> ServerConnections;

    void Clear() { *this = SMultipleConnectionParameters(); }
    // The cvn:MultipleConnectionParameters element.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SMultipleConnectionParameters&) const = default;
};

struct SSocialNetworkParameters {
    bool Enable = false;
    bool RecordChannel = false;
    ETransportProtocol TransportProtocol = TransportProtocolAny;
    std::wstring ServerAddress;
    std::wstring ChannelIdentifier;
    std::wstring Name;
    std::wstring Description;
    std::wstring Category;
    std::wstring Location;
    std::wstring GroupID;

    void Clear() { *this = SSocialNetworkParameters(); }
    // The cvn:SocialNetwork1 element: only Enable while it is false.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SSocialNetworkParameters&) const = default;
};
