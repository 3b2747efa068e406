/*
 * Holds the texts that stand for enumeration values in XML, and the codec rows with their media
 * kind and payload type. The sync functions search the name tables from the top and compare names
 * exactly, so both the order of rows with equal values and each letter of a name affect what is
 * written or read. Codecs are held twice, once in full for the lookups below and once as names for
 * the sync functions.
 */
#include "records/xml/SharedEnumerations.h"

// Rows 2 and 3 share code 2: "G711" reads as code 2, which writes "PCMU".
const SCodecRow g_aCodecTable[g_nCodecRows] = {
    {0, CodecMediaUndefined, -1, L"Undefined"},
    {1, CodecMediaAudio, 8, L"PCMA"},
    {2, CodecMediaAudio, 0, L"PCMU"},
    {2, CodecMediaAudio, 0, L"G711"},
    {4, CodecMediaAudio, 10, L"PCM"},
    {5, CodecMediaAudio, 96, L"AAC"},
    {6, CodecMediaVideo, 26, L"JPEG"},
    {7, CodecMediaVideo, 97, L"H264"},
    {8, CodecMediaVideo, 98, L"VP8"},
    {9, CodecMediaVideo, 99, L"VP9"},
    {10, CodecMediaVideo, 100, L"HEVC"},
};

// Has to follow g_aCodecTable row by row: a codec added only there would be found by FindCodecName
// but could not be written or read as a field. "PCMU" has to stay ahead of "G711" here too.
const SEnumNameRow g_aCodecNames[g_nCodecRows] = {
    {0, L"Undefined"}, {1, L"PCMA"}, {2, L"PCMU"}, {2, L"G711"}, {4, L"PCM"}, {5, L"AAC"},
    {6, L"JPEG"},      {7, L"H264"}, {8, L"VP8"},  {9, L"VP9"},  {10, L"HEVC"},
};

// Row 0 holds value 1, so the value can't serve as an index. The unnamed last row counts towards
// the 18 and makes a lookup of 0 end in nullptr.
const SEnumNameRow g_aApplicationTypeNames[g_nApplicationTypeNames] = {
    {1, L"Device Program"},
    {2, L"Device Application"},
    {3, L"Monitor Application"},
    {4, L"Monitor Client Application"},
    {5, L"Nimbrel Client Application"},
    {6, L"Device Config Application"},
    {7, L"Server Application"},
    {8, L"Server Service"},
    {9, L"Media File Player Application"},
    {10, L"Transmitter Application"},
    {11, L"Console"},
    {12, L"Mobile Monitor"},
    {13, L"User Application"},
    {14, L"AciveX Control"},  // the peers' spelling
    {15, L"Mobile Streaming Application"},
    {16, L"Wireless Sensors Configuration Utility"},
    {17, L".Net Application"},
    {0, nullptr},
};

// The array size comes from the header: a surplus row does not compile, but a missing one is
// silently filled with {0, nullptr}. A new platform therefore needs its row and a higher count
// together.
const SEnumNameRow g_aPlatformNames[g_nPlatformNames] = {
    {0, L"Undefined"},
    {1, L"EZ-Kit 561"},
    {2, L"BTX CM 561"},
    {3, L"Field Unit 1"},
    {4, L"Field Unit 2"},
    {5, L"Win32"},
    {6, L"Win32 64 bits"},
    {7, L"Linux x86"},
    {8, L"Linux x86 64 bits"},
    {9, L"ARMV4I WM6"},
    {10, L"Embedded Board 1"},
    {11, L"ARM iPhone"},
    {12, L"ARM Android"},
    {13, L"ARM Symbian"},
    {14, L"Embedded Board 2"},
    {15, L"Embedded Board 3"},
    {16, L"Embedded Board 4"},
    {17, L"Embedded Board 5"},
    {18, L"Embedded Board 6"},
    {19, L"Embedded Board 7"},
    {20, L"Embedded Board 8"},
    {21, L"Embedded Board 9"},
    {22, L"Embedded Board 10"},
    {23, L"Embedded Board 11"},
    {24, L"Embedded Board 12"},
    {25, L"Embedded Board 13"},
    {26, L"Compact Camera K1"},
};

// Zero has a name here, so unlike application type 0 it is written and read like the other values.
const SEnumNameRow g_aTransportProtocolNames[g_nTransportProtocolNames] = {
    {0, L"Any"},
    {1, L"TCP"},
    {2, L"UDP"},
};

const SEnumNameRow g_aNetworkInterfaceTypeNames[g_nNetworkInterfaceTypeNames] = {
    {0, L"Unknown"}, {1, L"Local host"}, {2, L"Ethernet"}, {3, L"WiFi"},
    {4, L"Cellular"}, {5, L"VPN"},       {6, L"USB"},      {7, L"Bluetooth"},
};

// Searches by code, because code 3 does not exist and row 3 holds a second code 2. The pointer
// leads into the constant table, so it stays valid and must not be freed.
const SCodecRow* FindCodecRow(int32_t nCode)
{
    for (const SCodecRow& row : g_aCodecTable) {
        if (row.nCode == nCode)
            return &row;
    }
    return nullptr;
}

const wchar_t* FindCodecName(int32_t nCode)
{
    const SCodecRow* pRow = FindCodecRow(nCode);
    // Code 2 gives "PCMU" and never "G711", since the search stops at the first row. A code
    // without a row has nothing to dereference and gives nullptr.
    return pRow != nullptr ? pRow->wszName : nullptr;
}
