#pragma once
// How the console reaches the rest of the system and how the machine's
// network links are set up; kept in the session file as the element
// cvn:ConnectionParameters. PINs, PUKs, passwords and the WiFi pass phrase
// are user settings: they start empty and are never logged.
#include <cstdint>
#include <string>

#include "core/xml/XMLElement.h"
#include "records/console/ConnectionRecordEnumerations.h"
#include "records/console/ConnectionParameterRecords.h"
#include "records/xml/SharedEnumerations.h"

class CMonitorConnectionParameters {
public:
    CMonitorConnectionParameters();
    ~CMonitorConnectionParameters() = default;

    // Every field to its default, every list emptied.
    void Reset();

    // Appends a new cvn:ConnectionParameters to the parent and writes it.
    bool WriteXML(CXMLElement& parent);
    // Reads from a cvn:ConnectionParameters element without resetting first.
    bool ReadXML(CXMLElement& element);
    bool SyncXML(CXMLElement& element, bool bWrite);

    // With a single server configured (type 1 and an address), keeps the
    // server connections in step with it.
    void InsertSingleServerConnection();
    // Updates the entry for this address and user in place, or appends a
    // disabled one; entries of other users of the address get a " (user)"
    // mark on their names.
    void InsertServerConnectionParameters(const std::wstring& serverAddress, const std::wstring& userName,
                                          const std::wstring& password, bool bSecure, ETransportProtocol eProtocol);
    // The entry of the single server, or -1 when there is none configured.
    int32_t FindSingleServerConnection() const;
    // The first entry equal in all five, or -1.
    int32_t FindServerConnectionMatch(const std::wstring& serverAddress, const std::wstring& userName,
                                      const std::wstring& password, bool bSecure, ETransportProtocol eProtocol) const;

    bool operator==(const CMonitorConnectionParameters&) const = default;

    EConnectionType ConnectionType;
    std::wstring ServerAddress;
    // One pair of credentials for the dial-up link and the single server.
    std::wstring UserName;
    std::wstring Password;
    bool ConnectPeers;
    ETransportProtocol TransportProtocol;
    bool EnableMaxIdleTime;
    int32_t MaxIdleTime;
    int32_t SleepManagementActionMinutes;

    // Dial-up or cellular link.
    std::wstring EntryName;
    std::wstring AccessPointName;
    std::wstring ModemDialString;
    std::wstring ModemCommand;
    std::wstring ConnSMSPhoneNum;
    EPPPAuthenticationType PPPAuthenticationType;
    EModemConfigMethod ModemConfigMethod;
    EModemInterfaceType ModemInterfaceType;
    int32_t CellRadTechPref;
    int32_t CellRatPref;
    bool ModemDiagnostics;
    bool EnableRoaming;

    bool EnableHardwareReset;
    std::wstring NetworkConnectionsProvider;
    bool Secure;

    bool EnableReferenceConnection;
    std::wstring ReferenceServerAddress;
    int32_t ReferencePortNumber;

    SLocalNetworkParameters LocalNetwork;
    SSimParameters Sim;

    bool EnableWiFi;
    EAccessPointRole AccessPointRole;
    std::wstring ServiceSetIdentifier;
    std::wstring EncryptionPassPhrase;
    SLocalNetworkParameters WiFiLocalNetwork;

    EOutputServiceType SMSOutputServiceType;
    SMultipleConnectionParameters MultipleConnections;
    SSocialNetworkParameters SocialNetwork;
    bool EnableVPN;
    EInterfaceUtilizationPolicy InterfaceUtilizationPolicy;

    // The address the local server listens on; empty listens on every one.
    std::wstring LocalServerAddress;
    // The map service's script that the web map page loads; empty is the
    // public service.
    std::wstring WebMapScriptAddress;
    // Whether connecting starts the network-time client, and its host.
    bool EnableNetworkTime;
    std::wstring NetworkTimeServerHostName;
};
