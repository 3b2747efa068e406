/*
 * Moves monitor messages to and from XML by table. A message's type selects a row of
 * kMonitorTypeContent, and SyncXML walks that row, handing each item to SyncMonitorField, which
 * ties it to one XML name and one member of the record. Writing and reading take the same path and
 * differ only in bWrite, so the two directions can't drift apart. Attached bytes stay outside the
 * XML: the record keeps a pointer, the length present and the declared size, and compares them
 * when asked for the data. The name tables serve both the XML and the lookup functions.
 */
#include "records/messages/MonitorMessage.h"

#include <cstddef>
#include <cstdint>

#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/AttachedData.h"
#include "records/xml/RecordListSync.h"

namespace {

constexpr const wchar_t* kMonitorElementName = L"cvn:MonitorCommand";

// The items a type carries; each knows its name and its place (child text
// unless noted).
enum EMonitorField : uint8_t {
    // Must stay 0: slots a row leaves out are zero-initialized, so they read as MF_End and the row
    // ends itself without writing a terminator.
    MF_End = 0,
    MF_MonitorID,
    MF_DeviceID,
    MF_Text,  // attribute
    MF_MonitorsChain,
    MF_MediaType,
    MF_MediaStreamDestination,
    MF_Index,
    MF_PlaybackIndex,  // the index under another name
    MF_DataSize,
    MF_DataSizeAttribute,  // the data size as the attribute cvn:Size
    MF_Directory,
    MF_FreeSpaceMBytes,
    MF_ReceiveToken,
    MF_StorageHostType,
    MF_StorageSource,
    MF_MediaFilesList,
    MF_Name,
    MF_Size,
    MF_MediaFileExtension,
    MF_StartingTime,
    MF_Time,  // the starting time under another name
    MF_EndingTime,
    MF_NumberOfSeconds,
    MF_AudioChannel,
    MF_VideoChannel,
    MF_DeviceAccessLevel,
    MF_Control,
    // Shares the element cvn:Value with MF_Value but uses the text member instead of the integer
    // one. A row may hold one of the two, not both, or two items would compete for the same child.
    MF_ValueText,
    MF_Value,
    MF_DefaultValue,
    MF_Bitrate,
    MF_FrameRate,
    MF_Enable,
    MF_NTPTime,    // attribute
    MF_Timestamp,  // attribute
    MF_SourceDeviceID,
    MF_FunctionalState,
    MF_RouteStatistics,
};

// The longest row, type 9, uses 15 slots. A row may fill all 16, as the loop in
// SMonitorMessage::SyncXML also stops at this count; a seventeenth item would not compile until
// the number is raised.
constexpr size_t kMaxMonitorFields = 16;

// The ordered item list of one message type. The order matters for writing, where items are
// handled from left to right.
struct SMonitorTypeContent {
    EMonitorField fields[kMaxMonitorFields];
};

// Row i is type i, as in the name table.
const SMonitorTypeContent kMonitorTypeContent[g_nMonitorMessageTypeNames] = {
    {{}},                                                                     // 0
    {{MF_MonitorID}},                                                         // 1
    {{MF_DeviceID}},                                                          // 2
    {{MF_DeviceID, MF_Text}},                                                 // 3
    {{MF_DeviceID, MF_MonitorsChain, MF_Text}},                               // 4
    {{MF_DeviceID, MF_MediaType, MF_Index, MF_DataSize}},                     // 5
    {{MF_DeviceID, MF_MediaType, MF_Index, MF_DataSize}},                     // 6
    {{MF_DataSizeAttribute}},                                                 // 7
    {{MF_DeviceID, MF_MonitorsChain, MF_Directory, MF_FreeSpaceMBytes, MF_ReceiveToken, MF_StorageHostType,
      MF_StorageSource, MF_MediaFilesList}},  // 8
    {{MF_DeviceID, MF_MonitorsChain, MF_PlaybackIndex, MF_Directory, MF_Name, MF_Size, MF_MediaFileExtension,
      MF_DataSize, MF_StartingTime, MF_EndingTime, MF_NumberOfSeconds, MF_StorageHostType, MF_StorageSource,
      MF_AudioChannel, MF_VideoChannel}},  // 9
    {{}},                                                                     // 10
    {{}},                                                                     // 11
    {{MF_DeviceID, MF_DeviceAccessLevel}},                                    // 12
    {{MF_DeviceID, MF_MonitorsChain, MF_Index, MF_DataSize}},                 // 13
    {{MF_DeviceID, MF_MediaType, MF_Index, MF_Control, MF_ValueText}},        // 14
    {{MF_DeviceID, MF_MediaType, MF_Index, MF_MediaStreamDestination, MF_Bitrate, MF_FrameRate}},  // 15
    {{MF_DeviceID, MF_MonitorsChain, MF_ReceiveToken, MF_Text, MF_DataSize}},  // 16
    {{MF_DeviceID, MF_Name, MF_Index, MF_Value, MF_DefaultValue}},            // 17
    {{MF_DeviceID, MF_Name, MF_Index, MF_Value}},                             // 18
    {{MF_DeviceID, MF_Name, MF_Index}},                                       // 19
    {{MF_DeviceID, MF_Name, MF_Index}},                                       // 20
    {{MF_DeviceID, MF_Name, MF_Index, MF_Value}},                             // 21
    {{MF_DeviceID, MF_Name, MF_Index}},                                       // 22
    {{MF_DeviceID, MF_MonitorsChain, MF_Enable}},                             // 23
    {{MF_DeviceID, MF_NTPTime, MF_Timestamp}},                                // 24
    {{MF_DeviceID, MF_MediaType, MF_MediaStreamDestination, MF_Index, MF_Control, MF_ValueText}},  // 25
    {{MF_MonitorsChain, MF_StorageHostType, MF_StorageSource, MF_DeviceID, MF_Index, MF_Time, MF_Directory, MF_Name,
      MF_MediaFileExtension}},  // 26
    {{MF_MonitorsChain, MF_StorageHostType, MF_StorageSource, MF_DeviceID, MF_Index}},  // 27
    {{MF_MonitorsChain, MF_StorageHostType, MF_StorageSource, MF_DeviceID, MF_Index, MF_StartingTime,
      MF_NumberOfSeconds, MF_SourceDeviceID}},  // 28
    {{MF_DeviceID, MF_DataSize}},                                             // 29
    {{MF_MonitorsChain, MF_ValueText}},                                       // 30
    {{MF_DeviceID, MF_Size, MF_FunctionalState}},                             // 31
    {{MF_DeviceID, MF_RouteStatistics}},                                      // 32
    {{MF_DeviceID, MF_Index, MF_MonitorsChain, MF_ReceiveToken}},             // 33
    {{MF_DeviceID, MF_Index, MF_MonitorsChain, MF_ReceiveToken}},             // 34
    {{MF_DeviceID, MF_Index, MF_MonitorsChain, MF_ReceiveToken, MF_DataSize}},  // 35
    {{MF_DeviceID, MF_MonitorsChain, MF_ReceiveToken}},                       // 36
    {{MF_DeviceID, MF_MonitorsChain, MF_ReceiveToken}},                       // 37
    {{MF_DeviceID, MF_MonitorsChain, MF_ReceiveToken, MF_DataSize}},          // 38
    {{MF_DeviceID, MF_DataSize, MF_MediaFileExtension, MF_MonitorsChain}},    // 39
};

// Indexes the table directly, so the range check is what keeps a type from outside the enumeration
// off the array: 39 gives the last row, while -1 and 40 give nullptr.
const SMonitorTypeContent* FindMonitorContent(int32_t iType)
{
    if (iType < 0 || iType >= g_nMonitorMessageTypeNames)
        return nullptr;
    return &kMonitorTypeContent[iType];
}

// Handles one item in either direction. The serializers' results are dropped here, so a missing or
// unreadable item does not make the whole message fail. A new item needs an enumerator, a case
// here and a place in at least one row.
void SyncMonitorField(SMonitorMessage& m, CXMLElement& element, bool bWrite, EMonitorField field)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    switch (field) {
    case MF_End: break;
    case MF_MonitorID: SerializeIntChild(element, L"cvn:MonitorID", wszURI, bWrite, m.m_iMonitorID); break;
    case MF_DeviceID: SerializeIntChild(element, L"cvn:DeviceID", wszURI, bWrite, m.m_iDeviceID); break;
    case MF_Text: SerializeStringAttribute(element, L"cvn:Text", wszURI, bWrite, m.m_text); break;
    case MF_MonitorsChain: SerializeStringChild(element, L"cvn:MonitorsChain", wszURI, bWrite, m.m_monitorsChain); break;
    case MF_MediaType:
        SerializeEnumChild(element, L"cvn:MediaType", wszURI, bWrite, m.m_iMediaType, g_aMediaTypeNames, g_nMediaTypeNames);
        break;
    case MF_MediaStreamDestination:
        SerializeEnumChild(element, L"cvn:MediaStreamDestination", wszURI, bWrite, m.m_iMediaStreamDestination,
                           g_aStreamDestinationNames, g_nStreamDestinationNames);
        break;
    case MF_Index: SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, m.m_iIndex); break;
    // Type 9 keeps its index in the same member as the types with cvn:Index; only the element name
    // differs. Code that uses the record reads m_iIndex for both.
    case MF_PlaybackIndex: SerializeIntChild(element, L"cvn:PlaybackIndex", wszURI, bWrite, m.m_iIndex); break;
    case MF_DataSize: SerializeIntChild(element, L"cvn:DataSize", wszURI, bWrite, m.m_iDataSize); break;
    // For type 7 cvn:Size is an attribute holding the 32-bit count of attached bytes. It is not
    // the cvn:Size child of MF_Size, which goes to the 64-bit m_llSize.
    case MF_DataSizeAttribute: SerializeIntAttribute(element, L"cvn:Size", wszURI, bWrite, m.m_iDataSize); break;
    case MF_Directory: SerializeStringChild(element, L"cvn:Directory", wszURI, bWrite, m.m_directory); break;
    case MF_FreeSpaceMBytes:
        SerializeIntChild(element, L"cvn:FreeSpaceMBytes", wszURI, bWrite, m.m_iFreeSpaceMBytes);
        break;
    case MF_ReceiveToken: SerializeIntChild(element, L"cvn:ReceiveToken", wszURI, bWrite, m.m_iReceiveToken); break;
    case MF_StorageHostType:
        SerializeEnumChild(element, L"cvn:StorageHostType", wszURI, bWrite, m.m_iStorageHostType, g_aStorageHostTypeNames,
                           g_nStorageHostTypeNames);
        break;
    case MF_StorageSource:
        SerializeEnumChild(element, L"cvn:StorageSource", wszURI, bWrite, m.m_iStorageSource,
                           g_aCommandStorageSourceNames, g_nCommandStorageSourceNames);
        break;
    case MF_MediaFilesList: {
        CXMLElement container = SyncGroupElement(element, L"cvn:MediaFilesList", wszURI, bWrite);
        // The lambda only adapts the entry's own SyncXML to the callback the list helper takes;
        // which attributes an item has is decided there, by the entry's type.
        SerializeItemList(container, L"cvn:MediaFile", wszURI, bWrite, m.m_mediaFiles,
                          [](CXMLElement& item, bool bItemWrite, SMediaFileEntry& entry) { entry.SyncXML(item, bItemWrite); });
        break;
    }
    case MF_Name: SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, m.m_name); break;
    case MF_Size: SerializeInt64Child(element, L"cvn:Size", wszURI, bWrite, m.m_llSize); break;
    case MF_MediaFileExtension:
        SerializeStringChild(element, L"cvn:MediaFileExtension", wszURI, bWrite, m.m_mediaFileExtension);
        break;
    case MF_StartingTime: SerializeStringChild(element, L"cvn:StartingTime", wszURI, bWrite, m.m_startingTime); break;
    // Type 26 names the element cvn:Time but stores it in m_startingTime, the member that types 9
    // and 28 fill from cvn:StartingTime.
    case MF_Time: SerializeStringChild(element, L"cvn:Time", wszURI, bWrite, m.m_startingTime); break;
    case MF_EndingTime: SerializeStringChild(element, L"cvn:EndingTime", wszURI, bWrite, m.m_endingTime); break;
    case MF_NumberOfSeconds:
        SerializeIntChild(element, L"cvn:NumberOfSeconds", wszURI, bWrite, m.m_iNumberOfSeconds);
        break;
    case MF_AudioChannel: {
        CXMLElement child = SyncGroupElement(element, L"cvn:AudioChannel", wszURI, bWrite);
        // Without a valid group element the parameters are left alone, so after reading they still
        // hold what they held before, which is the defaults on a newly reset record.
        if (child.IsValid())
            m.m_audioChannelParameters.SyncXML(child, bWrite);
        break;
    }
    case MF_VideoChannel: {
        CXMLElement child = SyncGroupElement(element, L"cvn:VideoChannel", wszURI, bWrite);
        if (child.IsValid())
            m.m_videoChannelParameters.SyncXML(child, bWrite);
        break;
    }
    case MF_DeviceAccessLevel:
        SerializeAccessLevelChild(element, L"cvn:DeviceAccessLevel", wszURI, bWrite, m.m_eDeviceAccessLevel);
        break;
    case MF_Control: SerializeIntChild(element, L"cvn:Control", wszURI, bWrite, m.m_iControl); break;
    case MF_ValueText: SerializeStringChild(element, L"cvn:Value", wszURI, bWrite, m.m_valueText); break;
    // The integer form of cvn:Value, used by types 17, 18 and 21; types 14, 25 and 30 carry it as
    // text through MF_ValueText.
    case MF_Value: SerializeIntChild(element, L"cvn:Value", wszURI, bWrite, m.m_iValue); break;
    case MF_DefaultValue: SerializeIntChild(element, L"cvn:DefaultValue", wszURI, bWrite, m.m_iDefaultValue); break;
    case MF_Bitrate: SerializeIntChild(element, L"cvn:Bitrate", wszURI, bWrite, m.m_iBitrate); break;
    case MF_FrameRate: SerializeIntChild(element, L"cvn:FrameRate", wszURI, bWrite, m.m_iFrameRate); break;
    case MF_Enable: SerializeBoolChild(element, L"cvn:Enable", wszURI, bWrite, m.m_bEnable); break;
    case MF_NTPTime: SerializeInt64Attribute(element, L"cvn:NTPTime", wszURI, bWrite, m.m_llNTPTime); break;
    case MF_Timestamp: SerializeInt64Attribute(element, L"cvn:Timestamp", wszURI, bWrite, m.m_llTimestamp); break;
    case MF_SourceDeviceID:
        SerializeIntChild(element, L"cvn:SourceDeviceID", wszURI, bWrite, m.m_iSourceDeviceID);
        break;
    case MF_FunctionalState:
        SerializeEnumChild(element, L"cvn:FunctionalState", wszURI, bWrite, m.m_iFunctionalState,
                           g_aStorageFunctionalStateNames, g_nStorageFunctionalStateNames);
        break;
    case MF_RouteStatistics: {
        CXMLElement container = SyncGroupElement(element, L"cvn:RouteStatistics", wszURI, bWrite);
        SerializeItemList(
            container, L"cvn:Entry", wszURI, bWrite, m.m_routeStatistics,
            [](CXMLElement& item, bool bItemWrite, SRouteStatisticsEntry& entry) { entry.SyncXML(item, bItemWrite); });
        break;
    }
    }
}

}  // namespace

// This table is given to the serializer of cvn:Type and to the name lookups, so changing a name
// affects both. A new type needs its enumerator, a row here, a row at the same index in
// kMonitorTypeContent and a higher g_nMonitorMessageTypeNames. Raising only the count still
// compiles and leaves zeroed rows: a null name here and an empty item list there.
const SEnumNameRow g_aMonitorMessageTypeNames[g_nMonitorMessageTypeNames] = {
    {0, L"Undefined"},
    {1, L"Set Monitor ID"},
    {2, L"Device Disconnection"},
    {3, L"Device Text Message"},
    {4, L"Monitor Text Message"},
    {5, L"Set Stream Header"},
    {6, L"Set MP4 Stream Header"},
    {7, L"Packet"},
    {8, L"Media Files List"},
    {9, L"Playback Initialization"},
    {10, L"Node Connection"},
    {11, L"Node Disconnection"},
    {12, L"Device Access Level"},
    {13, L"Diagnostic Information"},
    {14, L"Channel Control Value Change"},
    {15, L"Channel Rates Change"},
    {16, L"Web Content"},
    {17, L"Dynamic Input Port Definition"},
    {18, L"Dynamic Output Port Definition"},
    {19, L"Dynamic Input Port Removed"},
    {20, L"Dynamic Output Port Removed"},
    {21, L"Dynamic Temperature Reading"},
    {22, L"Dynamic Temperature Reading Removed"},
    {23, L"Call Response"},
    {24, L"Device Timestamp Sync"},
    {25, L"Encoder Control Value Change"},
    {26, L"New Media Section"},
    {27, L"Media Section Not Found"},
    {28, L"Abstract Playback Not Found"},
    {29, L"Device Geo-fences"},
    {30, L"Device Command Rejected"},
    {31, L"Device Storage Conditions"},
    {32, L"Device Routing Statistics"},
    {33, L"Client Connected"},
    {34, L"Client Disconnected"},
    {35, L"Client Data"},
    {36, L"Control Connected"},
    {37, L"Control Disconnected"},
    {38, L"Control Data"},
    {39, L"Self Image Update"},
};

// Used for the cvn:MediaType attribute of a file entry. The message's own cvn:MediaType child goes
// through g_aMediaTypeNames, so the same number can mean different things in m_iMediaType of the
// two structs.
const SEnumNameRow g_aMediaFileTypeNames[g_nMediaFileTypeNames] = {
    {0, L"Undefined"},       {1, L"Audio File"},      {2, L"Video File"}, {3, L"Mixed File"},
    {4, L"Files Folder"},    {5, L"Locations Log"},   {6, L"JPEG Image File"},
    {7, L"Events Log"},      {8, L"Debug Log"},       {9, L"Transfers List"},
    {10, L"Modem Diagnostic Log"},
};

const SEnumNameRow g_aStorageHostTypeNames[g_nStorageHostTypeNames] = {
    {0, L"Undefined"}, {1, L"Device"}, {2, L"Node"}, {3, L"Monitor"}};

// These names travel only in type 31, the one row with MF_FunctionalState. The first row is the
// value Reset sets, so a record that was never given a state says Unknown.
const SEnumNameRow g_aStorageFunctionalStateNames[g_nStorageFunctionalStateNames] = {
    {0, L"Unknown"}, {1, L"OK"}, {2, L"Read Only"}, {3, L"Full"}, {4, L"Limited"}, {5, L"Faulty"}, {6, L"Missing"}};

const wchar_t* GetMonitorMessageTypeName(int32_t iType)
{
    return FindEnumName(g_aMonitorMessageTypeNames, g_nMonitorMessageTypeNames, iType);
}

// The way back from GetMonitorMessageTypeName over the same table: Call Response gives 23. The
// other Get and Find pairs below work alike, each on its own table.
bool FindMonitorMessageType(const wchar_t* wszName, int32_t& iType)
{
    return FindEnumValue(g_aMonitorMessageTypeNames, g_nMonitorMessageTypeNames, wszName, iType);
}

const wchar_t* GetMediaFileTypeName(int32_t iType)
{
    return FindEnumName(g_aMediaFileTypeNames, g_nMediaFileTypeNames, iType);
}

bool FindMediaFileType(const wchar_t* wszName, int32_t& iType)
{
    return FindEnumValue(g_aMediaFileTypeNames, g_nMediaFileTypeNames, wszName, iType);
}

const wchar_t* GetStorageHostTypeName(int32_t iType)
{
    return FindEnumName(g_aStorageHostTypeNames, g_nStorageHostTypeNames, iType);
}

bool FindStorageHostType(const wchar_t* wszName, int32_t& iType)
{
    return FindEnumValue(g_aStorageHostTypeNames, g_nStorageHostTypeNames, wszName, iType);
}

const wchar_t* GetStorageFunctionalStateName(int32_t iState)
{
    return FindEnumName(g_aStorageFunctionalStateNames, g_nStorageFunctionalStateNames, iState);
}

bool FindStorageFunctionalState(const wchar_t* wszName, int32_t& iState)
{
    return FindEnumValue(g_aStorageFunctionalStateNames, g_nStorageFunctionalStateNames, wszName, iState);
}

// Name and type are handled for each entry, and the type must come first because the switch
// depends on it. Reading does not reset the entry: attributes the type doesn't carry keep their
// earlier values, so start from a new entry when these must be defaults.
void SMediaFileEntry::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, m_name);
    SerializeEnumAttribute(element, L"cvn:MediaType", wszURI, bWrite, m_iMediaType, g_aMediaFileTypeNames,
                           g_nMediaFileTypeNames);
    // On reading the type just read decides what else the item holds.
    switch (m_iMediaType) {
    case MediaFileAudio:
    case MediaFileVideo:
    case MediaFileMixed:
        SerializeStringAttribute(element, L"cvn:StartingTime", wszURI, bWrite, m_startingTime);
        SerializeStringAttribute(element, L"cvn:EndingTime", wszURI, bWrite, m_endingTime);
        SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, m_iDeviceID);
        SerializeStringAttribute(element, L"cvn:MediaFileExtension", wszURI, bWrite, m_extension);
        SerializeIntAttribute(element, L"cvn:Duration", wszURI, bWrite, m_iDuration);
        // Each test excludes the one type that lacks that channel: an audio file gets only
        // cvn:AudioChannel, a video file only cvn:VideoChannel, and a mixed file passes both tests
        // and gets both.
        if (m_iMediaType != MediaFileAudio)
            SerializeIntAttribute(element, L"cvn:VideoChannel", wszURI, bWrite, m_iVideoChannel);
        if (m_iMediaType != MediaFileVideo)
            SerializeIntAttribute(element, L"cvn:AudioChannel", wszURI, bWrite, m_iAudioChannel);
        break;
    // These logs have an ending time and a size but no starting time, device or duration, so such
    // values set on the entry are not written.
    case MediaFileLocationsLog:
    case MediaFileEventsLog:
    case MediaFileDebugLog:
        SerializeStringAttribute(element, L"cvn:EndingTime", wszURI, bWrite, m_endingTime);
        SerializeInt64Attribute(element, L"cvn:Size", wszURI, bWrite, m_llSize);
        break;
    // Folders, JPEG images, transfer lists, modem logs and undefined entries carry nothing beyond
    // name and type.
    default: break;
    }
}

// The address is a narrow UTF-8 string, unlike the wide text of the other records here, hence the
// serializer of its own.
void SRouteStatisticsEntry::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeUTF8Attribute(element, L"cvn:Address", wszURI, bWrite, m_address);
    SerializeIntAttribute(element, L"cvn:Size", wszURI, bWrite, m_iSize);
}

// The constructor relies on this: the scalar members have no initializers, so one added to the
// struct but not here would start with an indeterminate value.
void SMonitorMessage::Reset()
{
    m_eType = MonitorMessageUndefined;
    m_monitorsChain.clear();
    m_iMonitorID = 0;
    m_iDeviceID = 0;
    m_iMediaType = 0;
    m_iMediaStreamDestination = 0;
    m_iIndex = 0;
    // The default host is the device, not StorageHostUndefined, so a record whose sender never set
    // a host still names one when its type carries the item.
    m_iStorageHostType = StorageHostDevice;
    m_iStorageSource = 1;
    m_iFunctionalState = StorageFunctionalUnknown;
    m_iFreeSpaceMBytes = 0;
    m_iControl = 0;
    m_iBitrate = 0;
    m_iFrameRate = 0;
    m_iReceiveToken = 0;
    m_iValue = 0;
    m_iDefaultValue = 0;
    m_iNumberOfSeconds = 0;
    m_iSourceDeviceID = 0;
    m_llSize = 0;
    m_llNTPTime = 0;
    m_llTimestamp = 0;
    m_bEnable = false;
    m_name.clear();
    m_text.clear();
    m_directory.clear();
    m_mediaFileExtension.clear();
    m_valueText.clear();
    m_startingTime.clear();
    m_endingTime.clear();
    m_eDeviceAccessLevel = AccessLevelUndefined;
    m_audioChannelParameters = SAudioChannelParameters();
    m_videoChannelParameters = SVideoChannelParameters();
    m_mediaFiles.clear();
    m_routeStatistics.clear();
    // The pointer is dropped, not freed, as the record doesn't own the bytes; whoever supplied
    // them still has to release them.
    m_pAttachedData = nullptr;
    m_iAttachedDataLength = 0;
    m_iDataSize = 0;
}

bool SMonitorMessage::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(kMonitorElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

// Nothing is reset first. Members the incoming type doesn't carry keep what an earlier message
// left in them, so call Reset before reading into a used record.
bool SMonitorMessage::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

// Compares the declared size with the bytes present: 100 declared and 60 there gives 0, while 60
// declared and 100 there gives 60. PrepareMessage relies on that to decide whether to join data to
// the text.
int32_t SMonitorMessage::GetAttachedData(uint8_t*** pppData)
{
    return GetCheckedAttachedData(m_pAttachedData, m_iDataSize, m_iAttachedDataLength, pppData);
}

int32_t SMonitorMessage::GetKind()
{
    return XMLRecordMonitorMessage;
}

bool SMonitorMessage::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    // Only the type decides the result, as the items report nothing back. On reading, this call
    // must come before the row lookup, which uses the type it has just filled in.
    const bool bResult = SerializeEnumAttribute(element, L"cvn:Type", GetSystemXMLNamespaceURI(), bWrite, m_eType,
                                                g_aMonitorMessageTypeNames, g_nMonitorMessageTypeNames);
    const SMonitorTypeContent* pContent = FindMonitorContent(m_eType);
    // A type without a row is not an error in itself: its items are skipped and the outcome of the
    // type attribute is returned.
    if (pContent == nullptr)
        return bResult;
    // Type 3 handles MF_DeviceID, then MF_Text, and stops at the zero in slot 2. Types 0, 10 and
    // 11 have MF_End in slot 0 and consist of the type alone.
    for (size_t i = 0; i < kMaxMonitorFields && pContent->fields[i] != MF_End; ++i)
        SyncMonitorField(*this, element, bWrite, pContent->fields[i]);
    return bResult;
}

// Call this before WriteXML, since types such as 5 and 7 put m_iDataSize into the text and the
// receiver measures the bytes against it. The buffer must outlive the sending, because only its
// address is kept.
void SMonitorMessage::SetAttachedData(uint8_t* pData, int32_t iLength)
{
    SetSentAttachedData(m_pAttachedData, m_iAttachedDataLength, m_iDataSize, pData, iLength);
}

// The declared size is not passed on, so it can still be checked against iLength in
// GetAttachedData. Reading the text leaves the pointer alone, but a later Reset drops it.
void SMonitorMessage::AttachReceivedData(uint8_t* pData, int32_t iLength)
{
    SetReceivedAttachedData(m_pAttachedData, m_iAttachedDataLength, pData, iLength);
}

const wchar_t* SMonitorMessage::GetTypeName() const
{
    return GetMonitorMessageTypeName(m_eType);
}

// Called once at each hop. From "12,7" the first call returns 12, leaves "7" and sets bLast to
// false; the second returns 7, empties the chain and sets bLast to true. A hop without digits also
// yields 0, so the end is told by bLast, not by the value.
int32_t SMonitorMessage::PopMonitorFromChain(bool& bLast)
{
    if (m_monitorsChain.empty()) {
        bLast = true;
        return 0;
    }
    // The leading decimal number, like strtol: blanks, a sign, digits,
    // clamped to the 32-bit range.
    size_t i = 0;
    const size_t n = m_monitorsChain.size();
    while (i < n && (m_monitorsChain[i] == L' ' || m_monitorsChain[i] == L'\t'))
        ++i;
    bool bNegative = false;
    if (i < n && (m_monitorsChain[i] == L'+' || m_monitorsChain[i] == L'-'))
        bNegative = m_monitorsChain[i++] == L'-';
    int64_t llValue = 0;
    for (; i < n && m_monitorsChain[i] >= L'0' && m_monitorsChain[i] <= L'9'; ++i) {
        llValue = llValue * 10 + (m_monitorsChain[i] - L'0');
        // Clamping at each digit keeps the next multiplication far inside 64 bits, however long
        // the number. The limit is one above INT32_MAX so that "-2147483648" comes out exactly;
        // without a sign, the check below brings 2147483648 down to 2147483647.
        if (llValue > static_cast<int64_t>(INT32_MAX) + 1)
            llValue = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (bNegative)
        llValue = -llValue;
    if (llValue > INT32_MAX)
        llValue = INT32_MAX;
    if (llValue < INT32_MIN)
        llValue = INT32_MIN;

    // Searched from the start of the chain, not from where the digits ended, so anything between
    // number and comma goes with the hop: "12x,7" returns 12 and leaves "7".
    const size_t comma = m_monitorsChain.find(L',');
    if (comma == std::wstring::npos) {
        m_monitorsChain.clear();
        bLast = true;
    } else {
        // The comma goes too, or the next call would find an empty hop. Blanks behind it may stay,
        // as the next call skips them.
        m_monitorsChain.erase(0, comma + 1);
        bLast = false;
    }
    return static_cast<int32_t>(llValue);
}
