/*
 * Moves one address, port and protocol between a record and XML attributes, and does the same for
 * whole lists of forwarding rules by calling the single form once per item.
 */
#include "records/console/NetworkAddress.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"

bool SNetworkAddress::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    bool bAll = SerializeStringAttribute(element, L"cvn:Address", wszURI, bWrite, Address);
    // The &= form still evaluates its right side after a failure, so a missing address does not
    // keep the port and protocol from being read.
    bAll &= SerializeIntAttribute(element, L"cvn:PortNumber", wszURI, bWrite, PortNumber);
    bAll &= SerializeEnumAttribute(element, L"cvn:Protocol", wszURI, bWrite, Protocol, g_aTransportProtocolNames,
                                   g_nTransportProtocolNames);
    return bAll;
}

void WriteEraseChildrenMergeOption(CXMLElement& listElement)
{
    // The one attribute of these records that has no namespace.
    listElement.SetAttribute(L"__merge_options", nullptr, L"erase_children");
}

bool SyncForwardingRules(CXMLElement& listElement, bool bWrite, std::vector<SNetworkAddress>& rules)
{
    // The list call below runs for an invalid handle too, so that reading then empties the rules.
    // A valid element without entries gives true.
    bool bAll = listElement.IsValid();
    if (bWrite && bAll)
        WriteEraseChildrenMergeOption(listElement);
    SerializeItemList(listElement, L"cvn:ForwardingRule", GetSystemXMLNamespaceURI(), bWrite, rules,
                      [&bAll](CXMLElement& element, bool bItemWrite, SNetworkAddress& rule) {
                          bAll &= rule.SyncXML(element, bItemWrite);
                      });
    return bAll;
}
