/*
 * Defines the name tables that turn connection enumeration values into XML and display text and
 * back. The first column repeats the enumerator numbers by hand, so a changed or added enumerator
 * needs the same change here. The texts are stored in files: altering one stops existing files
 * from matching that row.
 */
#include "records/console/ConnectionRecordEnumerations.h"

const SEnumNameRow g_aConnectionTypeNames[g_nConnectionTypeNames] = {
    {0, L"No Connection"},
    {1, L"Connection to server"},
    {2, L"Connection as a server"},
    {3, L"Multiple Connections"},
};

const SEnumNameRow g_aPPPAuthenticationTypeNames[g_nPPPAuthenticationTypeNames] = {
    {0, L"None"},
    {1, L"Any"},
    {2, L"PAP"},
    {3, L"CHAP"},
};

const SEnumNameRow g_aModemConfigMethodNames[g_nModemConfigMethodNames] = {
    {0, L"None"},
    {1, L"Manual"},
    {2, L"Automatic"},
};

// The text need not resemble the enumerator: ModemInterfaceATPPP, value 1, is spelled "AT+PPP".
const SEnumNameRow g_aModemInterfaceTypeNames[g_nModemInterfaceTypeNames] = {
    {0, L"Default"},
    {1, L"AT+PPP"},
    {2, L"QMI"},
};

const SEnumNameRow g_aAccessPointRoleNames[g_nAccessPointRoleNames] = {
    {0, L"Undefined"},
    {1, L"Client"},
    {2, L"Host"},
};

const SEnumNameRow g_aOutputServiceTypeNames[g_nOutputServiceTypeNames] = {
    {0, L"GPRS"},
    {1, L"Circuit Switched"},
    {2, L"GPRS Preferred"},
    {3, L"Circuit Switched Preferred"},
};

const SEnumNameRow g_aInterfaceUtilizationPolicyNames[g_nInterfaceUtilizationPolicyNames] = {
    {0, L"Prioritize"},
    {1, L"All Together"},
};

const SEnumNameRow g_aAddressConfigMethodNames[g_nAddressConfigMethodNames] = {
    {0, L"Undefined"},
    {1, L"DHCP"},
    {2, L"Manual"},
};
