/*
 * Declares the connection enumerations as fixed 32-bit integers, each followed by its row count
 * and the extern table that pairs values with texts. Record code passes a table together with its
 * count to the enum helpers, which look a value or a text up in it. Adding an enumerator therefore
 * takes three steps: the enumerator here, the count here and the row in the source file.
 */
#pragma once
// The enumerations of the console's connection parameters, each with its
// name table (the display names are the XML texts).
#include <cstdint>

#include "records/xml/RecordSync.h"

enum EConnectionType : int32_t {
    ConnectionTypeNone = 0,
    ConnectionTypeToServer = 1,
    ConnectionTypeAsServer = 2,
    ConnectionTypeMultiple = 3,
};
// The count is also the array bound of the definition. One row too many fails to compile, but one
// too few compiles and leaves a default-filled row at the end.
constexpr int32_t g_nConnectionTypeNames = 4;
extern const SEnumNameRow g_aConnectionTypeNames[g_nConnectionTypeNames];

enum EPPPAuthenticationType : int32_t {
    PPPAuthenticationNone = 0,
    PPPAuthenticationAny = 1,
    PPPAuthenticationPAP = 2,
    PPPAuthenticationCHAP = 3,
};
constexpr int32_t g_nPPPAuthenticationTypeNames = 4;
extern const SEnumNameRow g_aPPPAuthenticationTypeNames[g_nPPPAuthenticationTypeNames];

enum EModemConfigMethod : int32_t {
    ModemConfigNone = 0,
    ModemConfigManual = 1,
    ModemConfigAutomatic = 2,
};
constexpr int32_t g_nModemConfigMethodNames = 3;
extern const SEnumNameRow g_aModemConfigMethodNames[g_nModemConfigMethodNames];

enum EModemInterfaceType : int32_t {
    ModemInterfaceDefault = 0,
    ModemInterfaceATPPP = 1,
    ModemInterfaceQMI = 2,
};
constexpr int32_t g_nModemInterfaceTypeNames = 3;
extern const SEnumNameRow g_aModemInterfaceTypeNames[g_nModemInterfaceTypeNames];

enum EAccessPointRole : int32_t {
    AccessPointRoleUndefined = 0,
    AccessPointRoleClient = 1,
    AccessPointRoleHost = 2,
};
constexpr int32_t g_nAccessPointRoleNames = 3;
extern const SEnumNameRow g_aAccessPointRoleNames[g_nAccessPointRoleNames];

enum EOutputServiceType : int32_t {
    OutputServiceGPRS = 0,
    OutputServiceCircuitSwitched = 1,
    OutputServiceGPRSPreferred = 2,
    OutputServiceCircuitSwitchedPreferred = 3,
};
constexpr int32_t g_nOutputServiceTypeNames = 4;
extern const SEnumNameRow g_aOutputServiceTypeNames[g_nOutputServiceTypeNames];

// With two values this could be a flag, but it travels as text like the others, "Prioritize" for 0
// and "All Together" for 1.
enum EInterfaceUtilizationPolicy : int32_t {
    InterfaceUtilizationPrioritize = 0,
    InterfaceUtilizationAllTogether = 1,
};
constexpr int32_t g_nInterfaceUtilizationPolicyNames = 2;
extern const SEnumNameRow g_aInterfaceUtilizationPolicyNames[g_nInterfaceUtilizationPolicyNames];

enum EAddressConfigMethod : int32_t {
    AddressConfigUndefined = 0,
    AddressConfigDHCP = 1,
    AddressConfigManual = 2,
};
constexpr int32_t g_nAddressConfigMethodNames = 3;
extern const SEnumNameRow g_aAddressConfigMethodNames[g_nAddressConfigMethodNames];
