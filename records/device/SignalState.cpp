/*
 * Lists the display name for each input signal state value.
 */
#include "records/device/SignalState.h"

const SEnumNameRow g_aSignalStateNames[g_nSignalStateNames] = {
    {0, L"Unknown"},
    {1, L"Missing"},
    {2, L"Detected"},
};
