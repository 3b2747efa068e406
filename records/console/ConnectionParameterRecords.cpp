/*
 * Moves the connection parameter records to and from XML, with one routine per record serving both
 * directions and bWrite choosing between them. Sharing the routine keeps element names and their
 * kind, attribute or child, the same for reading and writing. Larger records hand nested parts to
 * the smaller records' routines: the local network settings use the address routine twice, and the
 * connection list uses the server routine per item. Results are gathered in bAll, which ends false
 * if one part failed.
 */
#include "records/console/ConnectionParameterRecords.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"

// Runs on two kinds of element: the local network element itself and a
// cvn:StaticNetworkConfiguration item. A child name added here therefore appears in both and must
// not clash with the names SLocalNetworkParameters uses.
bool SIPConfiguration::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    bool bAll = SerializeStringChild(element, L"cvn:HostAddress", wszURI, bWrite, HostAddress);
    // &= evaluates its right side even when bAll is already false, unlike a chain of &&. If
    // cvn:SubnetMask fails, the gateway and name servers are still synced, and the result stays
    // false.
    bAll &= SerializeStringChild(element, L"cvn:SubnetMask", wszURI, bWrite, SubnetMask);
    bAll &= SerializeStringChild(element, L"cvn:BroadcastAddress", wszURI, bWrite, BroadcastAddress);
    bAll &= SerializeStringChild(element, L"cvn:SubnetAddress", wszURI, bWrite, SubnetAddress);
    bAll &= SerializeStringChild(element, L"cvn:GatewayAddress", wszURI, bWrite, GatewayAddress);
    bAll &= SerializeStringChild(element, L"cvn:NameserverAddress", wszURI, bWrite, NameserverAddress);
    bAll &= SerializeStringChild(element, L"cvn:NameserverAddress2", wszURI, bWrite, NameserverAddress2);
    return bAll;
}

bool SLocalNetworkParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    bool bAll = SerializeEnumChild(element, L"cvn:AddressConfigMethod", wszURI, bWrite, AddressConfigMethod,
                                   g_aAddressConfigMethodNames, g_nAddressConfigMethodNames);
    // Passes the same element, not a group, so the seven address children sit directly beside
    // cvn:AddressConfigMethod.
    bAll &= Addresses.SyncXML(element, bWrite);
    bAll &= SerializeBoolChild(element, L"cvn:EnableDHCPServer", wszURI, bWrite, EnableDHCPServer);
    bAll &= SerializeBoolChild(element, L"cvn:EnableNATRouter", wszURI, bWrite, EnableNATRouter);
    bAll &= SerializeEnumAttribute(element, L"cvn:NATExternalInterfaceType", wszURI, bWrite, NATExternalInterfaceType,
                                   g_aNetworkInterfaceTypeNames, g_nNetworkInterfaceTypeNames);
    // The VPN flag lives one level down, as the cvn:Enable attribute of its own group, which keeps
    // it apart from the other switches.
    CXMLElement vpn = SyncGroupElement(element, L"cvn:VPNParams", wszURI, bWrite);
    bAll &= SerializeBoolAttribute(vpn, L"cvn:Enable", wszURI, bWrite, EnableVPN);

    CXMLElement rules = SyncGroupElement(element, L"cvn:ForwardingRules", wszURI, bWrite);
    bAll &= SyncForwardingRules(rules, bWrite, ForwardingRules);

    CXMLElement configurations = SyncGroupElement(element, L"cvn:StaticNetworkConfigurations", wszURI, bWrite);
    // The list helper's own result is not used, so a bad group has to be counted here. A valid
    // group with no items leaves bAll as it was.
    bAll &= configurations.IsValid();
    if (bWrite && configurations.IsValid())
        WriteEraseChildrenMergeOption(configurations);
    // The callback returns nothing and reports through the captured bAll. With three
    // configurations of which the second is incomplete, the callback for the third can still run,
    // but the whole record answers false.
    SerializeItemList(configurations, L"cvn:StaticNetworkConfiguration", wszURI, bWrite, StaticNetworkConfigurations,
                      [&bAll](CXMLElement& item, bool bItemWrite, SIPConfiguration& configuration) {
                          bAll &= configuration.SyncXML(item, bItemWrite);
                      });
    return bAll;
}

bool SSimParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    bool bAll = SerializeStringAttribute(element, L"cvn:PIN", wszURI, bWrite, PIN);
    bAll &= SerializeStringAttribute(element, L"cvn:PIN2", wszURI, bWrite, PIN2);
    bAll &= SerializeStringAttribute(element, L"cvn:PHPIN", wszURI, bWrite, PHPIN);
    bAll &= SerializeStringAttribute(element, L"cvn:PUK", wszURI, bWrite, PUK);
    bAll &= SerializeStringAttribute(element, L"cvn:PUK2", wszURI, bWrite, PUK2);
    bAll &= SerializeStringAttribute(element, L"cvn:PHPUK", wszURI, bWrite, PHPUK);
    return bAll;
}

bool SServerConnection::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    bool bAll = SerializeBoolAttribute(element, L"cvn:Enable", wszURI, bWrite, Enable);
    bAll &= SerializeBoolAttribute(element, L"cvn:Secure", wszURI, bWrite, Secure);
    bAll &= SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, Name);
    bAll &= SerializeStringAttribute(element, L"cvn:ServerAddress", wszURI, bWrite, ServerAddress);
    bAll &= SerializeStringAttribute(element, L"cvn:NetworkInterface", wszURI, bWrite, NetworkInterface);
    bAll &= SerializeStringAttribute(element, L"cvn:UserName", wszURI, bWrite, UserName);
    bAll &= SerializeStringAttribute(element, L"cvn:Password", wszURI, bWrite, Password);
    bAll &= SerializeEnumAttribute(element, L"cvn:TransportProtocol", wszURI, bWrite, TransportProtocol,
                                   g_aTransportProtocolNames, g_nTransportProtocolNames);
    return bAll;
}

// Same list pattern as the static configurations: group validity first, then the merge option when
// writing, then the items through a callback that folds each result into bAll.
bool SMultipleConnectionParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    bool bAll = SerializeBoolAttribute(element, L"cvn:EnableLocalServer", wszURI, bWrite, EnableLocalServer);
    bAll &= SerializeBoolAttribute(element, L"cvn:ShareDevicesAmongServers", wszURI, bWrite, ShareDevicesAmongServers);
    CXMLElement list = SyncGroupElement(element, L"cvn:ServerConnections", wszURI, bWrite);
    bAll &= list.IsValid();
    if (bWrite && list.IsValid())
        WriteEraseChildrenMergeOption(list);
    SerializeItemList(list, L"cvn:ClientParameters", wszURI, bWrite, ServerConnections,
                      [&bAll](CXMLElement& item, bool bItemWrite, SServerConnection& connection) {
                          bAll &= connection.SyncXML(item, bItemWrite);
                      });
    return bAll;
}

bool SSocialNetworkParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Must stay first, because the test below depends on the value it may have just read.
    bool bAll = SerializeBoolAttribute(element, L"cvn:Enable", wszURI, bWrite, Enable);
    // The rest only counts while the target is enabled (the value in hand
    // after reading cvn:Enable).
    if (!Enable)
        return bAll;
    // Reached only with Enable true. A disabled record with a Name set writes just cvn:Enable, so
    // the Name is not carried over, and reading a disabled element leaves these fields untouched
    // without counting them as missing.
    bAll &= SerializeBoolAttribute(element, L"cvn:RecordChannel", wszURI, bWrite, RecordChannel);
    bAll &= SerializeStringAttribute(element, L"cvn:ServerAddress", wszURI, bWrite, ServerAddress);
    bAll &= SerializeStringAttribute(element, L"cvn:ChannelIdentifier", wszURI, bWrite, ChannelIdentifier);
    bAll &= SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, Name);
    // The one text here kept as a child element; the others are attributes.
    bAll &= SerializeStringChild(element, L"cvn:Description", wszURI, bWrite, Description);
    bAll &= SerializeStringAttribute(element, L"cvn:Category", wszURI, bWrite, Category);
    bAll &= SerializeEnumAttribute(element, L"cvn:TransportProtocol", wszURI, bWrite, TransportProtocol,
                                   g_aTransportProtocolNames, g_nTransportProtocolNames);
    bAll &= SerializeStringAttribute(element, L"cvn:Location", wszURI, bWrite, Location);
    bAll &= SerializeStringAttribute(element, L"cvn:GroupID", wszURI, bWrite, GroupID);
    return bAll;
}
