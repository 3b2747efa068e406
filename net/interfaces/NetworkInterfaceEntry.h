#pragma once
// One local IPv4 address of one interface. The pair (name, address)
// identifies an entry; an interface with several addresses has several.
// Texts longer than their field are cut and always terminated.
#include <cstdint>

constexpr int kInterfaceNameSize = 256;    // code units, terminator included
constexpr int kInterfaceAddressSize = 20;  // bytes, terminator included

struct SNetworkInterfaceEntry {
    wchar_t wszName[kInterfaceNameSize];
    char szAddress[kInterfaceAddressSize];
    char szMask[kInterfaceAddressSize];
    char szGateway[kInterfaceAddressSize];
    int32_t iPriority;
    int32_t iType;  // an EInterfaceType
    bool bSeen;     // confirmed or created by the current update pass
};
