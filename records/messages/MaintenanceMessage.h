#pragma once
// The housekeeping message between two nodes (devices, servers, monitors):
// tests and keep-alives, node attributes, tokens, upgrades, file requests,
// access levels, addresses, features, raw packets, recording status and
// lookups. One record holds the union of every type's parameters; the type
// decides which of them travel in cvn:MaintenanceMessage.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/console/AccessLevel.h"
#include "records/console/DevicePermission.h"
#include "records/device/RecordingsList.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"

enum EMaintenanceMessageType : int32_t {
    MaintenanceMessageUndefined = 0,
    MaintenanceMessageTestMessage = 1,
    MaintenanceMessageTestMessageReceived = 2,
    MaintenanceMessageSetUDPPortNumber = 3,
    MaintenanceMessageReady = 4,
    MaintenanceMessageNodeAttributes = 5,
    MaintenanceMessageSetConnectionToken = 6,
    MaintenanceMessageAlive = 7,
    MaintenanceMessageUpgradeSoftware = 8,
    MaintenanceMessageSendFeatures = 9,
    MaintenanceMessageSoftwareUpgradeAvailable = 10,
    MaintenanceMessageRequestFileContent = 11,
    MaintenanceMessageFileRequestError = 12,
    MaintenanceMessageSetDeviceAccessLevel = 13,
    MaintenanceMessageChangeServerAddress = 14,
    MaintenanceMessageDisconnect = 15,
    MaintenanceMessageNodeLocalAddresses = 16,
    MaintenanceMessageStartNewConnections = 17,
    MaintenanceMessageEnableMediaMessages = 18,
    MaintenanceMessageDeviceAllowedFeatures = 19,
    MaintenanceMessageBinaryPacket = 20,
    MaintenanceMessageMediaRecordingStatus = 21,
    MaintenanceMessagePublishFile = 22,
    MaintenanceMessageFilePublished = 23,
    MaintenanceMessageError = 24,
    MaintenanceMessageFindDevices = 25,
    MaintenanceMessageDeviceUser = 26,
    MaintenanceMessageDeviceImageAddress = 27,
};

// Rows 1 to 27; type 0 has no row.
constexpr int32_t g_nMaintenanceMessageTypeNames = 27;
extern const SEnumNameRow g_aMaintenanceMessageTypeNames[g_nMaintenanceMessageTypeNames];

// Nullptr for a value without a row; false for an unknown name.
const wchar_t* GetMaintenanceMessageTypeName(int32_t iType);
bool FindMaintenanceMessageType(const wchar_t* wszName, int32_t& iType);

// One address of a node's application: the attributes cvn:Address and
// cvn:PortNumber of a cvn:NetworkAppAddress element.
// Constructed, copied and destroyed member-wise.
struct SNetworkAppAddress {
    std::wstring m_address;
    int32_t m_iPortNumber = 0;

    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SMaintenanceMessage final : public IXMLAble {
    SMaintenanceMessage() { Reset(); }
    SMaintenanceMessage(const SMaintenanceMessage&) = default;
    SMaintenanceMessage& operator=(const SMaintenanceMessage&) = default;
    ~SMaintenanceMessage() = default;

    EMaintenanceMessageType m_eType;
    std::wstring m_applicationName;
    std::wstring m_productName;
    std::wstring m_version;
    std::wstring m_time;
    std::wstring m_directory;
    std::wstring m_fileName;
    std::wstring m_address;
    std::wstring m_error;
    std::wstring m_name;
    int32_t m_iDeviceID;
    int32_t m_iPortNumber;
    int32_t m_iConnectionToken;
    // 64-bit so that files past 2 GiB can be asked for; below 2^31 the
    // text is the one 32-bit peers write and read.
    int64_t m_iSize;
    int64_t m_iOffset;
    int32_t m_iReceiveToken;
    int32_t m_iVersionNumber;
    int32_t m_iIndex;
    int32_t m_iResult;
    int32_t m_iDisconnectionTime;
    ETransportProtocol m_eTransportProtocol;
    AccessLevel m_eDeviceAccessLevel;
    EApplicationType m_eApplicationType;
    EPlatform m_ePlatform;
    int32_t m_iFileTransferCategory;  // 1 recording, 2 software update, 3 downloads
    CRecordingsList m_recordings;
    bool m_bEnable;
    bool m_bCanUpgradeSoftware;
    bool m_bUsesLocalAddresses;
    bool m_bSplitMessagePackets;
    bool m_bHasRecordableStorage;
    bool m_bHasDownloadsFolder;
    // The bytes that travel after the text; not owned, copies share them.
    // Beside the pointer the count of bytes really there, since
    // cvn:DataSize is only a claim.
    uint8_t* m_pAttachedData;
    int32_t m_iAttachedDataLength;
    int32_t m_iDataSize;
    std::vector<SNetworkAppAddress> m_networkAppAddresses;
    std::vector<int32_t> m_deviceFeatures;  // EDevicePermission values

    // Appends cvn:MaintenanceMessage; writes nothing at all for type 0.
    bool WriteXML(CXMLElement& parent) override;
    bool ReadXML(CXMLElement& element) override;
    // Stores the address of the data pointer and returns the data size; 0
    // when there is no data or when the size is negative or more than the
    // bytes that are there.
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    // cvn:Type first, then the content of the type in its order.
    bool SyncXML(CXMLElement& element, bool bWrite);
    // Every field back to its default, lists emptied.
    void Reset();

    // For a sender: the data and its size.
    void SetAttachedData(uint8_t* pData, int32_t iLength);
    // For a receiver: the bytes that arrived behind the text; the data size
    // stays as the text declared it.
    void AttachReceivedData(uint8_t* pData, int32_t iLength);
};
