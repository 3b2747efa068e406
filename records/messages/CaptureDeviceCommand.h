#pragma once
// One command addressed to a capture device, a server or the local console.
// One record holds the union of every type's parameters; the type decides
// which of them travel in cvn:CaptureDeviceCommand.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "records/console/AccessLevel.h"
#include "records/console/DevicePermission.h"
#include "records/xml/RecordSync.h"

enum ECaptureDeviceCommandType : int32_t {
    CaptureDeviceCommandUndefined = 0,
    CaptureDeviceCommandStartStreaming = 1,
    CaptureDeviceCommandStopStreaming = 2,
    CaptureDeviceCommandSetBitRate = 3,
    CaptureDeviceCommandSetFrameRate = 4,
    CaptureDeviceCommandSetImageSize = 5,
    CaptureDeviceCommandSetChannelName = 6,
    CaptureDeviceCommandSetDeviceName = 7,
    CaptureDeviceCommandSetInterlace = 8,
    CaptureDeviceCommandSetSampleRate = 9,
    CaptureDeviceCommandSetNumberOfChannels = 10,
    CaptureDeviceCommandSetChannelAttributes = 11,
    CaptureDeviceCommandSetPortValue = 12,
    CaptureDeviceCommandStartRecording = 13,
    CaptureDeviceCommandStopRecording = 14,
    CaptureDeviceCommandSetOutputPortName = 15,
    CaptureDeviceCommandSetInputPortName = 16,
    CaptureDeviceCommandRestartMachine = 17,
    CaptureDeviceCommandEnableChannel = 18,
    CaptureDeviceCommandRestartChannel = 19,
    CaptureDeviceCommandRefreshEncoder = 20,
    CaptureDeviceCommandMoveCamera = 21,
    CaptureDeviceCommandSaveCameraLocation = 22,
    CaptureDeviceCommandMoveCameraToLocation = 23,
    CaptureDeviceCommandZoomCamera = 24,
    CaptureDeviceCommandSetCameraLocationName = 25,
    CaptureDeviceCommandEmptyLocationsList = 26,
    CaptureDeviceCommandFocus = 27,
    CaptureDeviceCommandSetIris = 28,
    CaptureDeviceCommandDisplayCameraMenu = 29,
    CaptureDeviceCommandGoToPresetNumber = 30,
    CaptureDeviceCommandSetCameraPresetName = 31,
    CaptureDeviceCommandRemoveCameraPreset = 32,
    CaptureDeviceCommandEmptyCameraPresetsList = 33,
    CaptureDeviceCommandSetDefaultCameraLocation = 34,
    CaptureDeviceCommandGetRecordingsList = 35,
    CaptureDeviceCommandInitializePlayback = 36,
    CaptureDeviceCommandClosePlayback = 37,
    CaptureDeviceCommandStartPlayback = 38,
    CaptureDeviceCommandStopPlayback = 39,
    CaptureDeviceCommandSetPlaybackPosition = 40,
    CaptureDeviceCommandPausePlayback = 41,
    CaptureDeviceCommandPlaybackSetAlive = 42,
    CaptureDeviceCommandSetPlaybackFrameRate = 43,
    CaptureDeviceCommandRenameRecording = 44,
    CaptureDeviceCommandDeleteRecording = 45,
    CaptureDeviceCommandStartStreamingMultipleChannels = 46,
    CaptureDeviceCommandSetMaximalPacketDataSize = 47,
    CaptureDeviceCommandRestartController = 48,
    CaptureDeviceCommandSetPhoneTextMessage = 49,
    CaptureDeviceCommandSetTargetPhoneEntry = 50,
    CaptureDeviceCommandRemoveTargetPhoneEntry = 51,
    CaptureDeviceCommandEnableSendingPhoneTextMessages = 52,
    CaptureDeviceCommandGetAccessLevel = 53,
    CaptureDeviceCommandSetTime = 54,
    CaptureDeviceCommandAttachAudioChannelToVideo = 55,
    CaptureDeviceCommandSetDefaultChannelIndex = 56,
    CaptureDeviceCommandDeleteDirectory = 57,
    CaptureDeviceCommandSendMediaHeaders = 58,
    CaptureDeviceCommandRequestFileContent = 59,
    CaptureDeviceCommandRequestDiagnosticInformation = 60,
    CaptureDeviceCommandSendSMS = 61,
    CaptureDeviceCommandAddUserEvent = 62,
    CaptureDeviceCommandSendSMSOnContactAlarm = 63,
    CaptureDeviceCommandSendSMSOnMotionDetection = 64,
    CaptureDeviceCommandSendSMSOnLocationEvent = 65,
    CaptureDeviceCommandSendSMSOnLowBatteryEvent = 66,
    CaptureDeviceCommandSendSMSOnTemperatureEvent = 67,
    CaptureDeviceCommandSendSMSOnStorageEvent = 68,
    CaptureDeviceCommandSetDistanceTrigger = 69,
    CaptureDeviceCommandSetVMDRectangle = 70,
    CaptureDeviceCommandSetChannelControlValue = 71,
    CaptureDeviceCommandSetPlaybackSpeed = 72,
    CaptureDeviceCommandSendImageSMS = 73,
    CaptureDeviceCommandSetMinimalTimeBetweenMessages = 74,
    CaptureDeviceCommandWebServiceGet = 75,
    CaptureDeviceCommandWebServicePost = 76,
    CaptureDeviceCommandWebServiceContinue = 77,
    CaptureDeviceCommandSetRestartPeriod = 78,
    CaptureDeviceCommandTextMessage = 79,
    CaptureDeviceCommandSetMediaOutputStream = 80,
    CaptureDeviceCommandDeleteMediaOutputStream = 81,
    CaptureDeviceCommandDeleteAllMediaOutputStreams = 82,
    CaptureDeviceCommandSetDynamicPortValue = 83,
    CaptureDeviceCommandSetVMDOutputPort = 84,
    CaptureDeviceCommandSleepMinutes = 85,
    CaptureDeviceCommandSleepUntil = 86,
    CaptureDeviceCommandSleepIndefinitely = 87,
    CaptureDeviceCommandSetVMDSpacialThreshold = 88,
    CaptureDeviceCommandSetVMDLightThreshold = 89,
    CaptureDeviceCommandEnableVMD = 90,
    CaptureDeviceCommandSetCameraPowerOutputPort = 91,
    CaptureDeviceCommandSetMinimalPartialBatteryPower = 92,
    CaptureDeviceCommandPlaybackNextMediaFile = 93,
    CaptureDeviceCommandSetMinimumTemperature = 94,
    CaptureDeviceCommandSetMaximumTemperature = 95,
    CaptureDeviceCommandSetPlaybackTime = 96,
    CaptureDeviceCommandAllowUserDeviceAccess = 97,
    CaptureDeviceCommandCallRequest = 98,
    CaptureDeviceCommandResendPlaybackPacket = 99,
    CaptureDeviceCommandSetEncoderControlValue = 100,
    CaptureDeviceCommandCloneMediaSection = 101,
    CaptureDeviceCommandSetVideoFrameRotation = 102,
    CaptureDeviceCommandInitializeAbstractPlayback = 103,
    CaptureDeviceCommandSetTimezone = 104,
    CaptureDeviceCommandSetGeoFences = 105,
    CaptureDeviceCommandSetBaudRate = 106,
    CaptureDeviceCommandConnect = 107,
    CaptureDeviceCommandDisconnect = 108,
    CaptureDeviceCommandSend = 109,
    CaptureDeviceCommandConnectControl = 110,
    CaptureDeviceCommandDisconnectControl = 111,
    CaptureDeviceCommandSendControl = 112,
    CaptureDeviceCommandGetSelfImageUpdate = 113,
    CaptureDeviceCommandStopAllStreams = 114,
};

// The media a command or a monitor message is about.
enum EMediaType : int32_t {
    MediaTypeUndefined = 0,
    MediaTypeVideo = 1,
    MediaTypeAudio = 2,
    MediaTypePlaybackVideo = 3,
    MediaTypePlaybackAudio = 4,
    MediaTypeMixed = 5,
    MediaTypeVideoOut = 6,
    MediaTypeAudioOut = 7,
    MediaTypeEndOfStream = 8,
    MediaTypeECGStream = 9,
    MediaTypeDiagnosticStream = 10,
    MediaTypeGeneral = 11,
    MediaTypeTemperature = 12,
    MediaTypeSerialPort = 13,
    MediaTypeSerialPortOut = 14,
};

// The media types' name table, shared with the monitor message.
constexpr int32_t g_nMediaTypeNames = 15;
extern const SEnumNameRow g_aMediaTypeNames[g_nMediaTypeNames];
const wchar_t* GetMediaTypeName(int32_t iMediaType);
bool FindMediaType(const wchar_t* wszName, int32_t& iMediaType);
// A media stream's destinations (0 broadcast, 1 recording), shared by every
// record that names an encoder.
constexpr int32_t g_nStreamDestinationNames = 2;
extern const SEnumNameRow g_aStreamDestinationNames[g_nStreamDestinationNames];

// Where a command was meant to run; 0 is none.
enum ECommandMachineRole : int32_t {
    CommandMachineRoleNone = 0,
    CommandMachineRoleDevice = 1,
    CommandMachineRoleServer = 2,
    CommandMachineRoleLocal = 3,
};

// The name tables of the command's own enumerations; FindEnumName and
// FindEnumValue look values and names up in them.
constexpr int32_t g_nCommandTypeNames = 115;
extern const SEnumNameRow g_aCommandTypeNames[g_nCommandTypeNames];
constexpr int32_t g_nCommandMachineRoleNames = 3;
extern const SEnumNameRow g_aCommandMachineRoleNames[g_nCommandMachineRoleNames];
constexpr int32_t g_nCommandZoomDirectionNames = 2;  // 0 has no row
extern const SEnumNameRow g_aCommandZoomDirectionNames[g_nCommandZoomDirectionNames];
constexpr int32_t g_nCommandFocusDirectionNames = 4;
extern const SEnumNameRow g_aCommandFocusDirectionNames[g_nCommandFocusDirectionNames];
constexpr int32_t g_nCommandIrisDirectionNames = 4;
extern const SEnumNameRow g_aCommandIrisDirectionNames[g_nCommandIrisDirectionNames];
constexpr int32_t g_nCommandStorageSourceNames = 4;
extern const SEnumNameRow g_aCommandStorageSourceNames[g_nCommandStorageSourceNames];
constexpr int32_t g_nCommandPlaybackTypeNames = 3;
extern const SEnumNameRow g_aCommandPlaybackTypeNames[g_nCommandPlaybackTypeNames];
constexpr int32_t g_nCommandOperationLimitNames = 4;
extern const SEnumNameRow g_aCommandOperationLimitNames[g_nCommandOperationLimitNames];

struct SCaptureDeviceCommand final : public IXMLAble {
    ECaptureDeviceCommandType m_eType = CaptureDeviceCommandUndefined;
    int32_t m_iDeviceID = 0;
    std::wstring m_monitorsChain;  // monitor ids, most recent first, "," between them
    int32_t m_iMediaType = 0;
    int32_t m_iMediaStreamDestination = 0;  // 0 broadcast, 1 recording
    int32_t m_iIndex = 0;
    int32_t m_iBitrate = 0;  // also the baud rate
    int32_t m_iFrameRate = 0;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iValue = 0;  // also the restart period and the minutes
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    int32_t m_iTimeInMilliseconds = 0;
    int32_t m_iLocationIndex = -1;
    int32_t m_iSampleRate = 0;
    int32_t m_iNumberOfChannels = 0;
    int32_t m_iCommandIndex = 0;
    int32_t m_iReceiveToken = 0;
    int32_t m_iDistance = 0;
    int32_t m_iXStart = -1;
    int32_t m_iXEnd = -1;
    int32_t m_iYStart = -1;
    int32_t m_iYEnd = -1;
    int32_t m_iControl = 0;
    int32_t m_iTime = 0;  // also the number of seconds
    int32_t m_iSourceDeviceID = 0;
    int32_t m_iPacketNumber = 0;
    int32_t m_iNumPackets = 0;
    bool m_bDeinterlace = false;
    bool m_bDetectMotion = false;
    bool m_bEnable = false;
    bool m_bDisplayFrameText = false;
    bool m_bWriteLocation = false;
    bool m_bFilterNoise = false;
    bool m_bEnableParallelInOut = false;
    bool m_bSyncFrames = false;
    bool m_bUseSingleEncoder = true;
    bool m_bSendImage = false;
    bool m_bSendLocations = false;
    bool m_bPublish = false;
    bool m_bDST = false;
    bool m_bResetBuffer = true;
    bool m_bSendData = true;
    std::wstring m_name;
    std::wstring m_newName;
    std::wstring m_text;
    std::wstring m_phoneNumber;
    std::wstring m_directory;
    std::wstring m_timeText;
    std::wstring m_valueText;
    std::wstring m_address;
    std::wstring m_userName;
    std::wstring m_password;
    std::string m_hash;  // UTF-8
    double m_dPlaybackSpeed = 1.0;
    int32_t m_iCameraSpeed = 0;
    int32_t m_iAngle = 0;
    double m_dValue = 0.0;
    int64_t m_llPosition = 0;
    int64_t m_llSize = 0;
    int64_t m_llTimestamp = -1;
    std::vector<int32_t> m_indices;
    int32_t m_iCodec = 0;
    int32_t m_iMachineRole = 0;  // through SetMachineRole and GetMachineRole
    int32_t m_iZoomDirection = 0;   // 1 in, 2 out
    int32_t m_iFocusDirection = 0;  // 1 near, 2 far, 3 automatic
    int32_t m_iIrisDirection = 0;   // 1 open, 2 close, 3 automatic
    int32_t m_iPlaybackType = 1;    // 1 media, 2 location
    int32_t m_iTransportProtocol = 0;
    int32_t m_iStorageSource = 1;   // 1 recording, 2 software update, 3 downloads
    int32_t m_iOperationLimit = 0;  // 1 normal, 2 complete shutdown, 3 wireless modems disabled
    // The bytes that travel after the text; not owned. Beside the pointer
    // the count of bytes really there, since cvn:DataSize is only a claim.
    uint8_t* m_pAttachedData = nullptr;
    int32_t m_iAttachedDataLength = 0;
    int32_t m_iDataSize = 0;

    // Appends cvn:CaptureDeviceCommand, but writes nothing at all while the
    // type is Undefined.
    bool WriteXML(CXMLElement& parent) override;
    bool ReadXML(CXMLElement& element) override;
    // Stores the address of the data pointer and returns the data size; 0
    // when there is no data or when the size is negative or more than the
    // bytes that are there.
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    bool SyncXML(CXMLElement& element, bool bWrite);
    // Every field back to its default.
    void Reset();

    // For a sender: the data and its size.
    void SetAttachedData(uint8_t* pData, int32_t iLength);
    // For a receiver: the bytes that arrived behind the text; the data size
    // stays as the text declared it.
    void AttachReceivedData(uint8_t* pData, int32_t iLength);

    // "Unknown" when the type has no row.
    const wchar_t* GetTypeName() const;
    AccessLevel GetRequiredAccessLevel() const;
    // The device permission the command needs, by its type, media type and
    // channels; Undefined for none.
    EDevicePermission GetRequiredPermission() const;

    void SetMachineRole(int32_t iRole);
    int32_t GetMachineRole() const;
    // Meant for the server itself; recordings start and stop on the device.
    bool IsServerCommand() const;
    static bool IsNotFileContentRequest(int32_t iType);

    void AddMonitorToChain(int32_t iMonitorID);
    // 0 for an empty chain.
    int32_t GetFirstMonitorInChain() const;

    // The texts of a push notification about the command; false when its
    // type has none.
    bool GetPushNotificationTexts(std::wstring& body, std::wstring& icon, std::wstring& sound,
                                  std::wstring& commandID) const;
};

// "Unknown" when the type has no row.
const wchar_t* GetCommandTypeName(int32_t iType);
bool FindCommandType(const wchar_t* wszName, int32_t& iType);
// The least access level a sender needs; Administrative for a type
// without a row.
AccessLevel GetCommandRequiredAccessLevel(int32_t iType);
