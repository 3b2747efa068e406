#pragma once
// An address, port and transport: the port forwarding rules of the
// console's network settings and of the device rules.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"
#include "records/xml/SharedEnumerations.h"

struct SNetworkAddress {
    std::wstring Address;
    int32_t PortNumber = 0;
    ETransportProtocol Protocol = TransportProtocolAny;

    void Clear() { *this = SNetworkAddress(); }
    // Attributes cvn:Address, cvn:PortNumber, cvn:Protocol of the element;
    // on reading, true when all three were there.
    bool SyncXML(CXMLElement& element, bool bWrite);

    bool operator==(const SNetworkAddress&) const = default;
};

// Marks a list element for a consumer that merges it into an existing tree:
// the list's old children go before the new ones are taken. Written only.
void WriteEraseChildrenMergeOption(CXMLElement& listElement);

// The list form: one cvn:ForwardingRule per entry inside the list element,
// which carries the erase-children merge option. An empty handle reads an
// empty list; on reading, true when the list element was there and every
// entry had all its attributes.
bool SyncForwardingRules(CXMLElement& listElement, bool bWrite, std::vector<SNetworkAddress>& rules);
