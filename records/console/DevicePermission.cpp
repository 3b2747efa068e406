/*
 * Holds the texts of the device permissions and the lookup from a number to its text. Rows run
 * from 0 to 31 without gaps, and the numbers are typed by hand, so they must stay in step with the
 * enumerators.
 */
#include "records/console/DevicePermission.h"

const SEnumNameRow g_aDevicePermissionNames[g_nDevicePermissionNames] = {
    {0, L"Undefined"},
    {1, L"Watch Video"},
    {2, L"Hear Audio"},
    {3, L"Set Video Parameters"},
    {4, L"Set Audio Parameters"},
    {5, L"Naming"},
    {6, L"Enabling"},
    {7, L"Set Port Values"},
    {8, L"Record Video"},
    {9, L"Record Audio"},
    {10, L"Reset Device"},
    {11, L"Reset Video"},
    {12, L"Reset Audio"},
    {13, L"Move Camera"},
    {14, L"Zoom Camera"},
    {15, L"Save Camera Location"},
    {16, L"Reset Camera Locations"},
    {17, L"Playback"},
    {18, L"Modify Recordings"},
    {19, L"Set SMS Parameters"},
    {20, L"Set Misc Parameters"},
    {21, L"Broadcast Video"},
    {22, L"Broadcast Audio"},
    {23, L"View Location"},
    {24, L"View Signal"},
    {25, L"Add Events"},
    {26, L"View Battery Status"},
    {27, L"View Time Alive"},
    {28, L"View Events"},
    {29, L"View Log"},
    {30, L"View Motion Sensing"},
    {31, L"View File Transfers"},
};

// Takes a plain integer, so a number from outside can be tried without a cast; 13 gives "Move
// Camera", while 32 has no row.
const wchar_t* GetDevicePermissionName(int32_t nPermission)
{
    return FindEnumName(g_aDevicePermissionNames, g_nDevicePermissionNames, nPermission);
}
