#pragma once
// What servers, monitors and devices tell monitors besides status, events
// and commands. One record holds the union of every type's parameters; the
// type decides which of them travel in cvn:MonitorCommand.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"
#include "records/console/AccessLevel.h"
#include "records/device/ChannelParameters.h"
#include "records/xml/RecordSync.h"

enum EMonitorMessageType : int32_t {
    MonitorMessageUndefined = 0,
    MonitorMessageSetMonitorID = 1,
    MonitorMessageDeviceDisconnection = 2,
    MonitorMessageDeviceTextMessage = 3,
    MonitorMessageMonitorTextMessage = 4,
    MonitorMessageSetStreamHeader = 5,
    MonitorMessageSetMP4StreamHeader = 6,
    MonitorMessagePacket = 7,
    MonitorMessageMediaFilesList = 8,
    MonitorMessagePlaybackInitialization = 9,
    MonitorMessageNodeConnection = 10,
    MonitorMessageNodeDisconnection = 11,
    MonitorMessageDeviceAccessLevel = 12,
    MonitorMessageDiagnosticInformation = 13,
    MonitorMessageChannelControlValueChange = 14,
    MonitorMessageChannelRatesChange = 15,
    MonitorMessageWebContent = 16,
    MonitorMessageDynamicInputPortDefinition = 17,
    MonitorMessageDynamicOutputPortDefinition = 18,
    MonitorMessageDynamicInputPortRemoved = 19,
    MonitorMessageDynamicOutputPortRemoved = 20,
    MonitorMessageDynamicTemperatureReading = 21,
    MonitorMessageDynamicTemperatureReadingRemoved = 22,
    MonitorMessageCallResponse = 23,
    MonitorMessageDeviceTimestampSync = 24,
    MonitorMessageEncoderControlValueChange = 25,
    MonitorMessageNewMediaSection = 26,
    MonitorMessageMediaSectionNotFound = 27,
    MonitorMessageAbstractPlaybackNotFound = 28,
    MonitorMessageDeviceGeoFences = 29,
    MonitorMessageDeviceCommandRejected = 30,
    MonitorMessageDeviceStorageConditions = 31,
    MonitorMessageDeviceRoutingStatistics = 32,
    MonitorMessageClientConnected = 33,
    MonitorMessageClientDisconnected = 34,
    MonitorMessageClientData = 35,
    MonitorMessageControlConnected = 36,
    MonitorMessageControlDisconnected = 37,
    MonitorMessageControlData = 38,
    MonitorMessageSelfImageUpdate = 39,
};

// Media file types: the value is the row number.
enum EMediaFileType : int32_t {
    MediaFileUndefined = 0,
    MediaFileAudio = 1,
    MediaFileVideo = 2,
    MediaFileMixed = 3,
    MediaFileFolder = 4,
    MediaFileLocationsLog = 5,
    MediaFileJPEGImage = 6,
    MediaFileEventsLog = 7,
    MediaFileDebugLog = 8,
    MediaFileTransfersList = 9,
    MediaFileModemDiagnosticLog = 10,
};

enum EStorageHostType : int32_t {
    StorageHostUndefined = 0,
    StorageHostDevice = 1,
    StorageHostNode = 2,
    StorageHostMonitor = 3,
};

enum EStorageFunctionalState : int32_t {
    StorageFunctionalUnknown = 0,
    StorageFunctionalOK = 1,
    StorageFunctionalReadOnly = 2,
    StorageFunctionalFull = 3,
    StorageFunctionalLimited = 4,
    StorageFunctionalFaulty = 5,
    StorageFunctionalMissing = 6,
};

constexpr int32_t g_nMonitorMessageTypeNames = 40;
extern const SEnumNameRow g_aMonitorMessageTypeNames[g_nMonitorMessageTypeNames];
constexpr int32_t g_nMediaFileTypeNames = 11;
extern const SEnumNameRow g_aMediaFileTypeNames[g_nMediaFileTypeNames];
constexpr int32_t g_nStorageHostTypeNames = 4;
extern const SEnumNameRow g_aStorageHostTypeNames[g_nStorageHostTypeNames];
constexpr int32_t g_nStorageFunctionalStateNames = 7;
extern const SEnumNameRow g_aStorageFunctionalStateNames[g_nStorageFunctionalStateNames];

// Name lookups: nullptr for a value without a row; false for an unknown name.
const wchar_t* GetMonitorMessageTypeName(int32_t iType);
bool FindMonitorMessageType(const wchar_t* wszName, int32_t& iType);
const wchar_t* GetMediaFileTypeName(int32_t iType);
bool FindMediaFileType(const wchar_t* wszName, int32_t& iType);
const wchar_t* GetStorageHostTypeName(int32_t iType);
bool FindStorageHostType(const wchar_t* wszName, int32_t& iType);
const wchar_t* GetStorageFunctionalStateName(int32_t iState);
bool FindStorageFunctionalState(const wchar_t* wszName, int32_t& iState);

// One media file of a folder listing; every field is an attribute of its
// cvn:MediaFile element.
struct SMediaFileEntry {
    int32_t m_iMediaType = MediaFileUndefined;  // EMediaFileType
    std::wstring m_name;
    std::wstring m_extension;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    int32_t m_iDuration = 0;
    int64_t m_llSize = 0;
    std::wstring m_startingTime;
    std::wstring m_endingTime;
    // For the console's windows among themselves; never in XML.
    int32_t m_iTag = 0;
    bool m_bSelected = false;

    // The attributes the type carries (see the type rules in the source).
    void SyncXML(CXMLElement& element, bool bWrite);
};

// One route of a device's routing statistics.
struct SRouteStatisticsEntry {
    std::string m_address;  // UTF-8
    int32_t m_iSize = 0;

    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SMonitorMessage final : public IXMLAble {
    SMonitorMessage() { Reset(); }

    EMonitorMessageType m_eType;
    std::wstring m_monitorsChain;  // monitor ids, next hop first, "," between them
    int32_t m_iMonitorID;
    int32_t m_iDeviceID;
    int32_t m_iMediaType;               // EMediaType
    int32_t m_iMediaStreamDestination;  // 0 broadcast, 1 recording
    int32_t m_iIndex;
    int32_t m_iStorageHostType;  // EStorageHostType
    int32_t m_iStorageSource;    // 1 recording, 2 software update, 3 downloads
    int32_t m_iFunctionalState;  // EStorageFunctionalState
    int32_t m_iFreeSpaceMBytes;
    int32_t m_iControl;
    int32_t m_iBitrate;
    int32_t m_iFrameRate;
    int32_t m_iReceiveToken;
    int32_t m_iValue;
    int32_t m_iDefaultValue;
    int32_t m_iNumberOfSeconds;
    int32_t m_iSourceDeviceID;
    int64_t m_llSize;
    int64_t m_llNTPTime;
    int64_t m_llTimestamp;
    bool m_bEnable;
    std::wstring m_name;
    std::wstring m_text;
    std::wstring m_directory;
    std::wstring m_mediaFileExtension;
    std::wstring m_valueText;
    std::wstring m_startingTime;
    std::wstring m_endingTime;
    AccessLevel m_eDeviceAccessLevel;
    SAudioChannelParameters m_audioChannelParameters;
    SVideoChannelParameters m_videoChannelParameters;
    std::vector<SMediaFileEntry> m_mediaFiles;
    std::vector<SRouteStatisticsEntry> m_routeStatistics;
    // The bytes that travel after the text; not owned, copies share them.
    // Beside the pointer the count of bytes really there, since
    // cvn:DataSize is only a claim.
    uint8_t* m_pAttachedData;
    int32_t m_iAttachedDataLength;
    int32_t m_iDataSize;

    // Appends cvn:MonitorCommand whatever the type.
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

    // Null when the type has no row.
    const wchar_t* GetTypeName() const;

    // Takes the next hop off the front of the monitors chain; 0 and last
    // for an empty chain.
    int32_t PopMonitorFromChain(bool& bLast);
};
