/*
 * Keeps the console's connection settings, moves them to and from XML and maintains the list of
 * server connections. WriteXML and ReadXML both end in SyncXML, where one sequence of calls serves
 * both directions and a flag picks which, so the written and the read layout cannot drift apart.
 * The single-server fields and the list in MultipleConnections are separate state:
 * InsertSingleServerConnection copies the former into the latter, and the Find methods look for
 * the entry that equals them.
 */
#include "records/console/MonitorConnectionParameters.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"

namespace {

// A public pool; sessions that must reach nothing switch network time off.
constexpr wchar_t kDefaultNetworkTimeServerHostName[] = L"pool.ntp.org";

} // namespace

// The numbers, flags and enumerations have no initializers in the class, so without this call they
// would be indeterminate and the defaulted operator== would read them.
CMonitorConnectionParameters::CMonitorConnectionParameters()
{
    Reset();
}

// A new field needs a line here as well as in SyncXML; otherwise a reused record carries the old
// value on.
void CMonitorConnectionParameters::Reset()
{
    ConnectionType = ConnectionTypeNone;
    ServerAddress.clear();
    UserName.clear();
    Password.clear();
    ConnectPeers = false;
    TransportProtocol = TransportProtocolAny;
    // The limit starts switched on, so 30 is in force until a file or the user changes it.
    EnableMaxIdleTime = true;
    MaxIdleTime = 30;
    SleepManagementActionMinutes = 0;

    EntryName.clear();
    AccessPointName.clear();
    ModemDialString.clear();
    ModemCommand.clear();
    ConnSMSPhoneNum.clear();
    PPPAuthenticationType = PPPAuthenticationNone;
    // Manual is 1, not the zero value None, so a zero-filled record would differ from a reset one.
    ModemConfigMethod = ModemConfigManual;
    ModemInterfaceType = ModemInterfaceDefault;
    CellRadTechPref = 0;
    CellRatPref = 0;
    ModemDiagnostics = false;
    EnableRoaming = true;

    EnableHardwareReset = false;
    NetworkConnectionsProvider.clear();
    Secure = false;

    EnableReferenceConnection = false;
    ReferenceServerAddress.clear();
    ReferencePortNumber = 0;

    LocalNetwork.Clear();
    Sim.Clear();

    EnableWiFi = false;
    // Client rather than the zero value Undefined, even though WiFi itself starts disabled.
    AccessPointRole = AccessPointRoleClient;
    ServiceSetIdentifier.clear();
    EncryptionPassPhrase.clear();
    WiFiLocalNetwork.Clear();

    // Circuit switched is 1; the zero value of this enumeration would mean GPRS.
    SMSOutputServiceType = OutputServiceCircuitSwitched;
    MultipleConnections.Clear();
    SocialNetwork.Clear();
    EnableVPN = false;
    InterfaceUtilizationPolicy = InterfaceUtilizationPrioritize;

    LocalServerAddress.clear();
    WebMapScriptAddress.clear();
    // Network time is on by default and has a host at once, so a session that must stay offline
    // has to switch it off explicitly.
    EnableNetworkTime = true;
    NetworkTimeServerHostName = kDefaultNetworkTimeServerHostName;
}

// Each call appends another element, so writing twice to one parent leaves two. An invalid parent
// is refused before anything is appended.
bool CMonitorConnectionParameters::WriteXML(CXMLElement& parent)
{
    if (!parent.IsValid())
        return false;
    CXMLElement element = parent.AppendChild(L"cvn:ConnectionParameters", GetSystemXMLNamespaceURI());
    return SyncXML(element, true);
}

// Fields whose elements are absent keep what they held, so a record that is being reused needs
// Reset before this call.
bool CMonitorConnectionParameters::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

// The order of the calls is the order in which a new element gets its children. An invalid element
// returns false with no field touched.
bool CMonitorConnectionParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();

    // Enumerations are stored by text, not number: ConnectionTypeToServer is written as
    // "Connection to server".
    SerializeEnumChild(element, L"cvn:ConnectionType", wszURI, bWrite, ConnectionType, g_aConnectionTypeNames,
                       g_nConnectionTypeNames);
    SerializeStringChild(element, L"cvn:ServerAddress", wszURI, bWrite, ServerAddress);
    SerializeBoolChild(element, L"cvn:ConnectPeers", wszURI, bWrite, ConnectPeers);
    SerializeEnumChild(element, L"cvn:TransportProtocol", wszURI, bWrite, TransportProtocol, g_aTransportProtocolNames,
                       g_nTransportProtocolNames);

    // One element carries three things: the switch as an attribute, the limit as its own text and
    // the sleep action as a nested child.
    CXMLElement idle = SyncGroupElement(element, L"cvn:MaxIdleTime", wszURI, bWrite);
    if (idle.IsValid()) {
        SerializeBoolAttribute(idle, L"cvn:Enable", wszURI, bWrite, EnableMaxIdleTime);
        SerializeIntText(idle, bWrite, MaxIdleTime);
        CXMLElement sleep = SyncGroupElement(idle, L"cvn:SleepManagementAction", wszURI, bWrite);
        SerializeIntAttribute(sleep, L"cvn:Minutes", wszURI, bWrite, SleepManagementActionMinutes);
    }

    // UserName and Password are stored in this group although the single server uses them too. A
    // file that lacks the group therefore changes the server address without changing the
    // credentials.
    CXMLElement remote = SyncGroupElement(element, L"cvn:RemoteAccessConnection", wszURI, bWrite);
    if (remote.IsValid()) {
        SerializeStringChild(remote, L"cvn:EntryName", wszURI, bWrite, EntryName);
        SerializeStringChild(remote, L"cvn:AccessPointName", wszURI, bWrite, AccessPointName);
        SerializeStringChild(remote, L"cvn:UserName", wszURI, bWrite, UserName);
        SerializeStringChild(remote, L"cvn:Password", wszURI, bWrite, Password);
        SerializeStringChild(remote, L"cvn:ModemDialString", wszURI, bWrite, ModemDialString);
        SerializeStringChild(remote, L"cvn:ModemCommand", wszURI, bWrite, ModemCommand);
        SerializeStringChild(remote, L"cvn:ConnSMSPhoneNum", wszURI, bWrite, ConnSMSPhoneNum);
        SerializeEnumChild(remote, L"cvn:PPPAuthenticationType", wszURI, bWrite, PPPAuthenticationType,
                           g_aPPPAuthenticationTypeNames, g_nPPPAuthenticationTypeNames);
        SerializeEnumChild(remote, L"cvn:ModemConfigMethod", wszURI, bWrite, ModemConfigMethod,
                           g_aModemConfigMethodNames, g_nModemConfigMethodNames);
        // From here on the modem values are attributes, while the two enumerations above are child
        // elements. The kind is part of the file format and must not be switched.
        SerializeEnumAttribute(remote, L"cvn:ModemInterfaceType", wszURI, bWrite, ModemInterfaceType,
                               g_aModemInterfaceTypeNames, g_nModemInterfaceTypeNames);
        SerializeIntAttribute(remote, L"cvn:CellRadTechPref", wszURI, bWrite, CellRadTechPref);
        SerializeIntAttribute(remote, L"cvn:CellRatPref", wszURI, bWrite, CellRatPref);
        SerializeBoolAttribute(remote, L"cvn:ModemDiagnostics", wszURI, bWrite, ModemDiagnostics);
        CXMLElement roaming = SyncGroupElement(remote, L"cvn:Roaming", wszURI, bWrite);
        SerializeBoolAttribute(roaming, L"cvn:Enable", wszURI, bWrite, EnableRoaming);
    }

    SerializeBoolChild(element, L"cvn:EnableHardwareReset", wszURI, bWrite, EnableHardwareReset);
    SerializeStringChild(element, L"cvn:NetworkConnectionsProvider", wszURI, bWrite, NetworkConnectionsProvider);
    SerializeBoolChild(element, L"cvn:Secure", wszURI, bWrite, Secure);

    // This group has a cvn:ServerAddress of its own; only the parent element separates it from the
    // main server's address.
    CXMLElement reference = SyncGroupElement(element, L"cvn:ReferenceConnection", wszURI, bWrite);
    if (reference.IsValid()) {
        SerializeBoolAttribute(reference, L"cvn:Enable", wszURI, bWrite, EnableReferenceConnection);
        SerializeStringChild(reference, L"cvn:ServerAddress", wszURI, bWrite, ReferenceServerAddress);
        SerializeIntChild(reference, L"cvn:PortNumber", wszURI, bWrite, ReferencePortNumber);
    }

    // A missing group keeps its whole content, lists included.
    CXMLElement local = SyncGroupElement(element, L"cvn:LocalNetworkParameters", wszURI, bWrite);
    // The check keeps the nested record away from an invalid handle, which on reading could empty
    // its lists.
    if (local.IsValid())
        LocalNetwork.SyncXML(local, bWrite);

    CXMLElement sim = SyncGroupElement(element, L"cvn:SimParameters", wszURI, bWrite);
    if (sim.IsValid())
        Sim.SyncXML(sim, bWrite);

    CXMLElement wifi = SyncGroupElement(element, L"cvn:WiFi", wszURI, bWrite);
    if (wifi.IsValid()) {
        SerializeBoolAttribute(wifi, L"cvn:Enable", wszURI, bWrite, EnableWiFi);
        SerializeEnumAttribute(wifi, L"cvn:AccessPointRole", wszURI, bWrite, AccessPointRole, g_aAccessPointRoleNames,
                               g_nAccessPointRoleNames);
        SerializeStringChild(wifi, L"cvn:ServiceSetIdentifier", wszURI, bWrite, ServiceSetIdentifier);
        SerializeStringChild(wifi, L"cvn:EncryptionPassPhrase", wszURI, bWrite, EncryptionPassPhrase);
        // Same element name as the main network group, but looked up below cvn:WiFi, so the two
        // sets of addresses stay apart.
        CXMLElement wifiLocal = SyncGroupElement(wifi, L"cvn:LocalNetworkParameters", wszURI, bWrite);
        if (wifiLocal.IsValid())
            WiFiLocalNetwork.SyncXML(wifiLocal, bWrite);
    }

    CXMLElement sms = SyncGroupElement(element, L"cvn:SMS", wszURI, bWrite);
    SerializeEnumAttribute(sms, L"cvn:OutputServiceType", wszURI, bWrite, SMSOutputServiceType,
                           g_aOutputServiceTypeNames, g_nOutputServiceTypeNames);

    CXMLElement multiple = SyncGroupElement(element, L"cvn:MultipleConnectionParameters", wszURI, bWrite);
    if (multiple.IsValid())
        MultipleConnections.SyncXML(multiple, bWrite);

    CXMLElement social = SyncGroupElement(element, L"cvn:SocialNetwork1", wszURI, bWrite);
    if (social.IsValid())
        SocialNetwork.SyncXML(social, bWrite);

    CXMLElement vpn = SyncGroupElement(element, L"cvn:VPNParams", wszURI, bWrite);
    SerializeBoolAttribute(vpn, L"cvn:Enable", wszURI, bWrite, EnableVPN);

    // Only this child decides the return value. The results of the other calls are dropped, so
    // false can come back although the rest of the fields were read.
    const bool bPolicy = SerializeEnumChild(element, L"cvn:InterfaceUtilizationPolicy", wszURI, bWrite,
                                            InterfaceUtilizationPolicy, g_aInterfaceUtilizationPolicyNames,
                                            g_nInterfaceUtilizationPolicyNames);

    // Later additions: files without them keep the values as they are.
    CXMLElement localServer = SyncGroupElement(element, L"cvn:LocalServer", wszURI, bWrite);
    if (localServer.IsValid()) {
        SerializeStringChild(localServer, L"cvn:Address", wszURI, bWrite, LocalServerAddress);
        SerializeStringChild(localServer, L"cvn:WebMapScriptAddress", wszURI, bWrite, WebMapScriptAddress);
    }
    CXMLElement networkTime = SyncGroupElement(element, L"cvn:NetworkTime", wszURI, bWrite);
    if (networkTime.IsValid()) {
        SerializeBoolChild(networkTime, L"cvn:Enable", wszURI, bWrite, EnableNetworkTime);
        SerializeStringChild(networkTime, L"cvn:ServerHostName", wszURI, bWrite, NetworkTimeServerHostName);
    }
    return bPolicy;
}

// Does nothing for other connection types or an empty address. Nothing is removed either: after a
// change of ServerAddress the entry of the former address stays in the list.
void CMonitorConnectionParameters::InsertSingleServerConnection()
{
    if (ConnectionType == ConnectionTypeToServer && !ServerAddress.empty())
        InsertServerConnectionParameters(ServerAddress, UserName, Password, Secure, TransportProtocol);
}

// Address and user name together are the key; password, security and protocol are values that get
// overwritten. Names are built from a common base. If "Office" belongs to bob and amy is added for
// the same address, bob's entry becomes "Office (bob)" and the new one is "Office (amy)".
void CMonitorConnectionParameters::InsertServerConnectionParameters(const std::wstring& serverAddress,
                                                                    const std::wstring& userName,
                                                                    const std::wstring& password, bool bSecure,
                                                                    ETransportProtocol eProtocol)
{
    // With no other entry for this address the suffix stays empty, so the new entry is named by
    // the bare address.
    std::wstring name = serverAddress;
    std::wstring suffix;
    for (SServerConnection& entry : MultipleConnections.ServerConnections) {
        if (entry.ServerAddress != serverAddress)
            continue;
        // An update leaves Name and Enable alone, so a renamed or enabled connection survives a
        // change of password.
        if (entry.UserName == userName) {
            entry.Secure = bSecure;
            entry.TransportProtocol = eProtocol;
            entry.Password = password;
            return;
        }
        // The user mark is needed only once another entry shares the address. An empty user name
        // never gets one.
        if (!userName.empty() && suffix.empty())
            suffix = L" (" + userName + L")";
        // An entry without a user has no mark to strip, so its whole name is the base and it is
        // not renamed.
        if (entry.UserName.empty()) {
            name = entry.Name;
            continue;
        }
        // Another user of the same server: its entry carries its user mark,
        // and the new entry is named after the same base.
        const std::wstring mark = L" (" + entry.UserName + L")";
        // The strict size comparison keeps the base from becoming empty when a name consists of
        // the mark alone. For "Office (bob)" the mark takes 6 of 12 characters, which leaves
        // "Office".
        if (entry.Name.size() > mark.size() && entry.Name.ends_with(mark)) {
            name = entry.Name.substr(0, entry.Name.size() - mark.size());
        } else {
            name = entry.Name;
            entry.Name += mark;
        }
    }
    SServerConnection connection;
    // The new entry is only listed; it stays off until something else enables it.
    connection.Enable = false;
    connection.Secure = bSecure;
    connection.TransportProtocol = eProtocol;
    connection.Name = name + suffix;
    connection.ServerAddress = serverAddress;
    connection.UserName = userName;
    connection.Password = password;
    MultipleConnections.ServerConnections.push_back(connection);
}

// Also -1 when a single server is configured but no entry equals it, for example after a password
// change that has not been inserted yet. The index holds only until the list changes.
int32_t CMonitorConnectionParameters::FindSingleServerConnection() const
{
    if (ConnectionType != ConnectionTypeToServer || ServerAddress.empty())
        return -1;
    return FindServerConnectionMatch(ServerAddress, UserName, Password, Secure, TransportProtocol);
}

// Stricter than the insertion, which matches on address and user alone: here a differing password,
// security flag or protocol is enough to pass an entry over. String comparison is exact, including
// case.
int32_t CMonitorConnectionParameters::FindServerConnectionMatch(const std::wstring& serverAddress,
                                                                const std::wstring& userName,
                                                                const std::wstring& password, bool bSecure,
                                                                ETransportProtocol eProtocol) const
{
    const auto& connections = MultipleConnections.ServerConnections;
    for (size_t i = 0; i < connections.size(); ++i) {
        const SServerConnection& entry = connections[i];
        if (entry.ServerAddress == serverAddress && entry.UserName == userName && entry.Password == password &&
            entry.Secure == bSecure && entry.TransportProtocol == eProtocol)
            return static_cast<int32_t>(i);
    }
    return -1;
}
