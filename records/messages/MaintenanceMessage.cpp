/*
 * Reads and writes the maintenance message by table: the type selects a row of field codes, and
 * one switch turns each code into its XML child, in either direction. The type attribute is synced
 * first, because the row to follow depends on it, and the row is then walked up to its end marker.
 * Content members outside the row are neither written nor changed on reading. Binary data takes a
 * separate path: the attach methods set the pointer and the real length, the text carries a
 * declared size for the types that list it, and the two are checked against each other when the
 * data is fetched.
 */
#include "records/messages/MaintenanceMessage.h"

#include <cstddef>

#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/AttachedData.h"
#include "records/xml/RecordListSync.h"

namespace {

constexpr const wchar_t* kMaintenanceElementName = L"cvn:MaintenanceMessage";

// The items a type carries, each a child text unless noted.
enum EMaintenanceField : uint8_t {
    // Must stay 0. A table row that lists fewer codes than the array holds has its remaining
    // places zero-initialised, and this value makes those places the end marker.
    MM_End = 0,
    MM_ApplicationName,
    MM_ProductName,
    MM_Version,
    MM_Time,
    MM_Directory,
    MM_FileName,
    MM_Address,
    MM_Error,
    MM_Name,
    MM_DeviceID,
    MM_PortNumber,
    MM_ConnectionToken,
    MM_Size,
    MM_Offset,
    MM_ReceiveToken,
    MM_VersionNumber,
    MM_Index,
    MM_Result,
    MM_DisconnectionTime,
    MM_TransportProtocol,
    MM_DeviceAccessLevel,
    MM_ApplicationType,
    MM_Platform,
    MM_FileTransferCategory,
    MM_Recordings,  // container
    MM_Enable,
    MM_CanUpgradeSoftware,
    MM_UsesLocalAddresses,
    MM_SplitMessagePackets,
    MM_HasRecordableStorage,
    MM_HasDownloadsFolder,
    MM_DataSize,
    MM_NetworkAppAddresses,  // container
    MM_DeviceFeatures,       // container
};

// Upper limit of codes in a row. The longest row, type 5, has 12, which leaves one end marker
// behind it; a row that used all 13 places would have no marker and would end by the count
// instead. A longer row needs this number raised.
constexpr size_t kMaxMaintenanceFields = 13;

// The codes of one type, in the order in which their elements are synced.
struct SMaintenanceTypeContent {
    EMaintenanceField fields[kMaxMaintenanceFields];
};

// Row i is type i; row 0 is never used (type 0 writes nothing).
const SMaintenanceTypeContent kMaintenanceTypeContent[g_nMaintenanceMessageTypeNames + 1] = {
    {{}},                                             // 0
    {{}},                                             // 1
    {{}},                                             // 2
    {{MM_PortNumber}},                                // 3
    {{MM_HasRecordableStorage, MM_HasDownloadsFolder}},  // 4
    {{MM_ApplicationName, MM_ProductName, MM_Version, MM_TransportProtocol, MM_Time, MM_ApplicationType, MM_Platform,
      MM_VersionNumber, MM_CanUpgradeSoftware, MM_UsesLocalAddresses, MM_SplitMessagePackets,
      MM_DisconnectionTime}},  // 5
    {{MM_ConnectionToken}},                                                                  // 6
    {{}},                                                                                    // 7
    {{MM_DataSize}},                                                                         // 8
    {{}},                                                                                    // 9
    {{MM_Directory, MM_FileName, MM_Size, MM_VersionNumber}},                                // 10
    {{MM_Directory, MM_FileName, MM_Offset, MM_Size, MM_ReceiveToken, MM_FileTransferCategory}},  // 11
    {{MM_Directory, MM_FileName, MM_ReceiveToken}},                                          // 12
    {{MM_DeviceID, MM_DeviceAccessLevel}},                                                   // 13
    {{MM_Address}},                                                                          // 14
    {{}},                                                                                    // 15
    {{MM_NetworkAppAddresses}},                                                              // 16
    {{MM_NetworkAppAddresses, MM_Index}},                                                    // 17
    {{MM_Enable}},                                                                           // 18
    {{MM_DeviceID, MM_DeviceFeatures}},                                                      // 19
    {{MM_DataSize}},                                                                         // 20
    {{MM_Recordings}},                                                                       // 21
    {{MM_ReceiveToken, MM_Address, MM_FileName, MM_DataSize, MM_DeviceID}},                  // 22
    {{MM_ReceiveToken, MM_Address, MM_Result}},                                              // 23
    {{MM_Error}},                                                                            // 24
    {{MM_Name}},                                                                             // 25
    {{MM_DeviceID, MM_Name}},                                                                // 26
    {{MM_DeviceID, MM_Address}},                                                             // 27
};

// Guards the table index, since a type can hold any 32-bit number. The upper limit is inclusive
// because the table has one row more than there are names: 27 names, 28 rows, so 27 is the last
// valid index. For 0, negative numbers and 28 upwards the caller gets nullptr and syncs no
// content.
const SMaintenanceTypeContent* FindMaintenanceContent(int32_t iType)
{
    if (iType <= 0 || iType > g_nMaintenanceMessageTypeNames)
        return nullptr;
    return &kMaintenanceTypeContent[iType];
}

// A feature item names its permission; on reading, an item without a known
// name is left out rather than turned into a permission of value 0.
bool SyncDeviceFeature(CXMLElement& item, bool bWrite, int32_t& iPermission)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    if (bWrite) {
        // A value without a name still counts as handled: the item stays without its cvn:Name
        // attribute and the result is true, so the failing result is kept for reading.
        const wchar_t* wszName = GetDevicePermissionName(iPermission);
        if (wszName != nullptr) {
            // The serialiser takes the same string argument for reading and writing, so the
            // constant name has to go through a local string.
            std::wstring name = wszName;
            SerializeStringAttribute(item, L"cvn:Name", wszURI, true, name);
        }
        return true;
    }
    std::wstring name;
    if (!SerializeStringAttribute(item, L"cvn:Name", wszURI, false, name))
        return false;
    return FindEnumValue(g_aDevicePermissionNames, g_nDevicePermissionNames, name.c_str(), iPermission);
}

// Syncs the one member that belongs to a field code. The helpers' results are dropped here, so
// trouble with one child neither stops the fields after it nor reaches the caller. A new field
// needs a code in the enumeration, a case here, a place in the rows of the types that carry it and
// a line in Reset.
void SyncMaintenanceField(SMaintenanceMessage& m, CXMLElement& element, bool bWrite, EMaintenanceField field)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    switch (field) {
    // The loop in SyncXML stops before passing this code. The case is there so that the switch
    // names every code; as there is no default, a compiler can warn when a new code has no case.
    case MM_End: break;
    case MM_ApplicationName: SerializeStringChild(element, L"cvn:ApplicationName", wszURI, bWrite, m.m_applicationName); break;
    case MM_ProductName: SerializeStringChild(element, L"cvn:ProductName", wszURI, bWrite, m.m_productName); break;
    case MM_Version: SerializeStringChild(element, L"cvn:Version", wszURI, bWrite, m.m_version); break;
    case MM_Time: SerializeStringChild(element, L"cvn:Time", wszURI, bWrite, m.m_time); break;
    case MM_Directory: SerializeStringChild(element, L"cvn:Directory", wszURI, bWrite, m.m_directory); break;
    case MM_FileName: SerializeStringChild(element, L"cvn:FileName", wszURI, bWrite, m.m_fileName); break;
    case MM_Address: SerializeStringChild(element, L"cvn:Address", wszURI, bWrite, m.m_address); break;
    case MM_Error: SerializeStringChild(element, L"cvn:Error", wszURI, bWrite, m.m_error); break;
    case MM_Name: SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, m.m_name); break;
    case MM_DeviceID: SerializeIntChild(element, L"cvn:DeviceID", wszURI, bWrite, m.m_iDeviceID); break;
    case MM_PortNumber: SerializeIntChild(element, L"cvn:PortNumber", wszURI, bWrite, m.m_iPortNumber); break;
    case MM_ConnectionToken:
        SerializeIntChild(element, L"cvn:ConnectionToken", wszURI, bWrite, m.m_iConnectionToken);
        break;
    case MM_Size: SerializeInt64Child(element, L"cvn:Size", wszURI, bWrite, m.m_iSize); break;
    case MM_Offset: SerializeInt64Child(element, L"cvn:Offset", wszURI, bWrite, m.m_iOffset); break;
    case MM_ReceiveToken: SerializeIntChild(element, L"cvn:ReceiveToken", wszURI, bWrite, m.m_iReceiveToken); break;
    case MM_VersionNumber: SerializeIntChild(element, L"cvn:VersionNumber", wszURI, bWrite, m.m_iVersionNumber); break;
    case MM_Index: SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, m.m_iIndex); break;
    case MM_Result: SerializeIntChild(element, L"cvn:Result", wszURI, bWrite, m.m_iResult); break;
    case MM_DisconnectionTime:
        SerializeIntChild(element, L"cvn:DisconnectionTime", wszURI, bWrite, m.m_iDisconnectionTime);
        break;
    case MM_TransportProtocol:
        SerializeEnumChild(element, L"cvn:TransportProtocol", wszURI, bWrite, m.m_eTransportProtocol,
                           g_aTransportProtocolNames, g_nTransportProtocolNames);
        break;
    case MM_DeviceAccessLevel:
        SerializeAccessLevelChild(element, L"cvn:DeviceAccessLevel", wszURI, bWrite, m.m_eDeviceAccessLevel);
        break;
    case MM_ApplicationType:
        SerializeEnumChild(element, L"cvn:ApplicationType", wszURI, bWrite, m.m_eApplicationType,
                           g_aApplicationTypeNames, g_nApplicationTypeNames);
        break;
    case MM_Platform:
        SerializeEnumChild(element, L"cvn:Platform", wszURI, bWrite, m.m_ePlatform, g_aPlatformNames, g_nPlatformNames);
        break;
    case MM_FileTransferCategory:
        // The member is a plain number, but it travels as a name from the table of command storage
        // sources. That table is therefore part of this message's format too, and a change to it
        // is felt here.
        SerializeEnumChild(element, L"cvn:FileTransferCategory", wszURI, bWrite, m.m_iFileTransferCategory,
                           g_aCommandStorageSourceNames, g_nCommandStorageSourceNames);
        break;
    // The list receives the message element itself, unlike the addresses and features below, whose
    // container element is obtained here first.
    case MM_Recordings: m.m_recordings.SyncXML(element, bWrite); break;
    case MM_Enable: SerializeBoolChild(element, L"cvn:Enable", wszURI, bWrite, m.m_bEnable); break;
    case MM_CanUpgradeSoftware:
        SerializeBoolChild(element, L"cvn:CanUpgradeSoftware", wszURI, bWrite, m.m_bCanUpgradeSoftware);
        break;
    case MM_UsesLocalAddresses:
        SerializeBoolChild(element, L"cvn:UsesLocalAddresses", wszURI, bWrite, m.m_bUsesLocalAddresses);
        break;
    case MM_SplitMessagePackets:
        SerializeBoolChild(element, L"cvn:SplitMessagePackets", wszURI, bWrite, m.m_bSplitMessagePackets);
        break;
    case MM_HasRecordableStorage:
        SerializeBoolChild(element, L"cvn:HasRecordableStorage", wszURI, bWrite, m.m_bHasRecordableStorage);
        break;
    case MM_HasDownloadsFolder:
        SerializeBoolChild(element, L"cvn:HasDownloadsFolder", wszURI, bWrite, m.m_bHasDownloadsFolder);
        break;
    // Only the size is text; the bytes are not part of the XML. Types 8, 20 and 22 list this
    // field. After reading any other type a fresh record still has size 0, so GetAttachedData
    // yields no data for it.
    case MM_DataSize: SerializeIntChild(element, L"cvn:DataSize", wszURI, bWrite, m.m_iDataSize); break;
    // The braces give the local container its own scope. Without them a later case label would
    // jump past its initialisation, which C++ does not allow.
    case MM_NetworkAppAddresses: {
        CXMLElement container = SyncGroupElement(element, L"cvn:NetworkAppAddresses", wszURI, bWrite);
        SerializeItemList(
            container, L"cvn:NetworkAppAddress", wszURI, bWrite, m.m_networkAppAddresses,
            [](CXMLElement& item, bool bItemWrite, SNetworkAppAddress& address) { address.SyncXML(item, bItemWrite); });
        break;
    }
    case MM_DeviceFeatures: {
        CXMLElement container = SyncGroupElement(element, L"cvn:DeviceFeatures", wszURI, bWrite);
        // This callback returns a bool where the address callback above returns nothing; that
        // result is how an item with an unknown name gets left out of the list.
        SerializeItemList(container, L"cvn:DeviceFeature", wszURI, bWrite, m.m_deviceFeatures, SyncDeviceFeature);
        break;
    }
    }
}

}  // namespace

// These texts are what cvn:Type holds, so a changed spelling is no longer understood by nodes that
// use the old one. Type i stands at index i - 1 here but at index i in the content table: type 5
// is at index 4 here and at index 5 there. A new type needs the enumerator, the raised count and a
// row in both tables.
const SEnumNameRow g_aMaintenanceMessageTypeNames[g_nMaintenanceMessageTypeNames] = {
    {1, L"Test Message"},
    {2, L"Test Message Received"},
    {3, L"Set UDP Port Number"},
    {4, L"Ready"},
    {5, L"Node Attributes"},
    {6, L"Set Connection Token"},
    {7, L"Alive"},
    {8, L"Upgrade Software"},
    {9, L"Send Features"},
    {10, L"Software Upgrade Available"},
    {11, L"Request File Content"},
    {12, L"File Request Error"},
    {13, L"Set Device Access Level"},
    {14, L"Change Server Address"},
    {15, L"Disconnect"},
    {16, L"Node Local Addresses"},
    {17, L"Start New Connections"},
    {18, L"Enable Media Messages"},
    {19, L"Device Allowed Features"},
    {20, L"Binary Packet"},
    {21, L"Media Recording Status"},
    {22, L"Publish File"},
    {23, L"File Published"},
    {24, L"Error"},
    {25, L"Find Devices"},
    {26, L"Device User"},
    {27, L"Device Image Address"},
};

const wchar_t* GetMaintenanceMessageTypeName(int32_t iType)
{
    return FindEnumName(g_aMaintenanceMessageTypeNames, g_nMaintenanceMessageTypeNames, iType);
}

bool FindMaintenanceMessageType(const wchar_t* wszName, int32_t& iType)
{
    return FindEnumValue(g_aMaintenanceMessageTypeNames, g_nMaintenanceMessageTypeNames, wszName, iType);
}

void SNetworkAppAddress::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringAttribute(element, L"cvn:Address", wszURI, bWrite, m_address);
    SerializeIntAttribute(element, L"cvn:PortNumber", wszURI, bWrite, m_iPortNumber);
}

// The constructor relies on this alone: the numbers, flags and the data pointer have no
// initialisers in the class, so a member added there but forgotten here would start with an
// indeterminate value.
void SMaintenanceMessage::Reset()
{
    m_eType = MaintenanceMessageUndefined;
    m_applicationName.clear();
    m_productName.clear();
    m_version.clear();
    m_time.clear();
    m_directory.clear();
    m_fileName.clear();
    m_address.clear();
    m_error.clear();
    m_name.clear();
    m_iDeviceID = 0;
    m_iPortNumber = 0;
    m_iConnectionToken = 0;
    m_iSize = 0;
    m_iOffset = 0;
    m_iReceiveToken = 0;
    m_iVersionNumber = 0;
    m_iIndex = 0;
    m_iResult = 0;
    // The one plain number whose default is not 0.
    m_iDisconnectionTime = 60;
    m_eTransportProtocol = TransportProtocolAny;
    m_eDeviceAccessLevel = AccessLevelUndefined;
    m_eApplicationType = ApplicationTypeUndefined;
    m_ePlatform = PlatformUndefined;
    m_iFileTransferCategory = 0;
    m_recordings = CRecordingsList();
    m_bEnable = false;
    m_bCanUpgradeSoftware = false;
    m_bUsesLocalAddresses = false;
    m_bSplitMessagePackets = false;
    m_bHasRecordableStorage = false;
    m_bHasDownloadsFolder = false;
    // The bytes are let go of, not freed, because the record does not own them. Length and
    // declared size are cleared along with the pointer, so that neither describes data that is
    // gone.
    m_pAttachedData = nullptr;
    m_iAttachedDataLength = 0;
    m_iDataSize = 0;
    m_networkAppAddresses.clear();
    m_deviceFeatures.clear();
}

bool SMaintenanceMessage::WriteXML(CXMLElement& parent)
{
    // Tested before the append, so that a message without a type leaves no empty element in the
    // parent.
    if (m_eType == MaintenanceMessageUndefined)
        return false;
    CXMLElement element = parent.AppendChild(kMaintenanceElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

// Expects the message element itself, not its parent as WriteXML does. There is no Reset first, so
// a reused record keeps old values in the members its new type does not list; call Reset before
// reading into one. Attached data is left alone as well.
bool SMaintenanceMessage::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

int32_t SMaintenanceMessage::GetAttachedData(uint8_t*** pppData)
{
    // The size handed out is the declared one, not the number of bytes present. With 100 bytes
    // attached, a declared size of 80 gives 80, while 120 gives 0. What the caller receives is the
    // address of this record's own pointer member, so it is usable only as long as the record
    // lives.
    return GetCheckedAttachedData(m_pAttachedData, m_iDataSize, m_iAttachedDataLength, pppData);
}

int32_t SMaintenanceMessage::GetKind()
{
    return XMLRecordMaintenanceMessage;
}

bool SMaintenanceMessage::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    // Has to come first: on reading, this sets the type that the row lookup below uses. Its result
    // is also the result of the whole sync, so a true return speaks for the type attribute and not
    // for the content.
    const bool bResult = SerializeEnumAttribute(element, L"cvn:Type", GetSystemXMLNamespaceURI(), bWrite, m_eType,
                                                g_aMaintenanceMessageTypeNames, g_nMaintenanceMessageTypeNames);
    const SMaintenanceTypeContent* pContent = FindMaintenanceContent(m_eType);
    if (pContent == nullptr)
        return bResult;
    // The index is tested before the code is read, which keeps a completely filled row within its
    // array. For type 17 the loop syncs the addresses, then the index, and stops at the marker in
    // the third place. For type 7 the marker is in the first place, so the message consists of its
    // type attribute alone.
    for (size_t i = 0; i < kMaxMaintenanceFields && pContent->fields[i] != MM_End; ++i)
        SyncMaintenanceField(*this, element, bWrite, pContent->fields[i]);
    return bResult;
}

// The declared size is passed along with pointer and length, because WriteXML puts that size into
// the text; call this before writing. The buffer must outlive the use of this record and of its
// copies, which point to the same bytes.
void SMaintenanceMessage::SetAttachedData(uint8_t* pData, int32_t iLength)
{
    SetSentAttachedData(m_pAttachedData, m_iAttachedDataLength, m_iDataSize, pData, iLength);
}

// The declared size is deliberately not passed, so GetAttachedData can compare what the text
// claimed with what arrived. This may come before or after ReadXML, which does not touch pointer
// or length, but a Reset in between would drop the data.
void SMaintenanceMessage::AttachReceivedData(uint8_t* pData, int32_t iLength)
{
    SetReceivedAttachedData(m_pAttachedData, m_iAttachedDataLength, pData, iLength);
}
