#pragma once
// One event that a capture device (or the server on its behalf) reports.
// All of it travels as attributes of cvn:CaptureDeviceEvent; the events
// history keeps the attribute list as one line of text.
#include <cstdint>
#include <string>

#include "core/xml/XMLAble.h"

enum ECaptureDeviceEventType : int32_t {
    CaptureDeviceEventUndefined = 0,
    CaptureDeviceEventActiveLocationExistence = 1,
    CaptureDeviceEventAudioBitrateChange = 2,
    CaptureDeviceEventAudioChannelEnabled = 3,
    CaptureDeviceEventAudioChannelNameChange = 4,
    CaptureDeviceEventAudioChannelOpen = 5,
    CaptureDeviceEventAudioChannelRestart = 6,
    CaptureDeviceEventAudioSampleRateChange = 7,
    CaptureDeviceEventAudioEncodedSampleRateChange = 8,
    CaptureDeviceEventAudioNumberOfChannelsChange = 9,
    CaptureDeviceEventAudioToVideoChannelAttachment = 10,
    CaptureDeviceEventAudioDefaultChannelChange = 11,
    CaptureDeviceEventAudioOutBitrateChange = 12,
    CaptureDeviceEventAudioOutChannelEnabled = 13,
    CaptureDeviceEventAudioOutChannelNameChange = 14,
    CaptureDeviceEventAudioOutChannelOpen = 15,
    CaptureDeviceEventAudioOutChannelRestart = 16,
    CaptureDeviceEventAudioOutSampleRateChange = 17,
    CaptureDeviceEventAudioOutNumberOfChannelsChange = 18,
    CaptureDeviceEventAudioOutDefaultChannelChange = 19,
    CaptureDeviceEventMinimalPartialBatteryPowerChange = 20,
    CaptureDeviceEventMinimalPartialBatteryPowerDisabled = 21,
    CaptureDeviceEventBatteryPowerTooLow = 22,
    CaptureDeviceEventConnectionTechnologyChange = 23,
    CaptureDeviceEventConnectionProviderName = 24,
    CaptureDeviceEventDeviceConnected = 25,
    CaptureDeviceEventDeviceDisconnected = 26,
    CaptureDeviceEventDeviceOversleep = 27,
    CaptureDeviceEventLimitedDeviceAvailability = 28,
    CaptureDeviceEventDeviceRename = 29,
    CaptureDeviceEventDeviceTimeSet = 30,
    CaptureDeviceEventDeviceStorageFunctionalState = 31,
    CaptureDeviceEventDistanceTriggerDisabled = 32,
    CaptureDeviceEventDistanceTriggerActive = 33,
    CaptureDeviceEventGlobalTimeSupport = 34,
    CaptureDeviceEventInputPortRename = 35,
    CaptureDeviceEventInputPortValueSet = 36,
    CaptureDeviceEventInputPortWakeup = 37,
    CaptureDeviceEventMachineRestart = 38,
    CaptureDeviceEventMediaOutputStreamRemoved = 39,
    CaptureDeviceEventMediaOutputStreamsRemoved = 40,
    CaptureDeviceEventMaxPacketDataSizeChange = 41,
    CaptureDeviceEventMinimalTemperatureChange = 42,
    CaptureDeviceEventMinimalTemperatureRemoved = 43,
    CaptureDeviceEventMaximalTemperatureChange = 44,
    CaptureDeviceEventMaximalTemperatureRemoved = 45,
    CaptureDeviceEventTemperatureTooLow = 46,
    CaptureDeviceEventTemperatureTooHigh = 47,
    CaptureDeviceEventPhoneTextMessageChange = 48,
    CaptureDeviceEventPhoneTextSendingEnable = 49,
    CaptureDeviceEventPhoneTextSendingPossible = 50,
    CaptureDeviceEventPublicTextMessage = 51,
    CaptureDeviceEventSerialPortEnable = 52,
    CaptureDeviceEventSerialPortOpen = 53,
    CaptureDeviceEventSerialPortNameChange = 54,
    CaptureDeviceEventSerialPortBaudRateChange = 55,
    CaptureDeviceEventTextPhoneMinimalTime = 56,
    CaptureDeviceEventTextPhoneOnContactAlarm = 57,
    CaptureDeviceEventTextPhoneOnMotionDetection = 58,
    CaptureDeviceEventTextPhoneOnLocationEvent = 59,
    CaptureDeviceEventTextPhoneOnLowBattery = 60,
    CaptureDeviceEventTextPhoneOnBadTemperature = 61,
    CaptureDeviceEventTextPhoneOnStorageEvent = 62,
    CaptureDeviceEventRecordableStorageExistence = 63,
    CaptureDeviceEventRestartPeriodChange = 64,
    CaptureDeviceEventTargetPhoneTextEntryRemoved = 65,
    CaptureDeviceEventVideoChannelEnabled = 66,
    CaptureDeviceEventVideoChannelNameChange = 67,
    CaptureDeviceEventVideoChannelOpen = 68,
    CaptureDeviceEventVideoChannelRestart = 69,
    CaptureDeviceEventVideoBitrateChange = 70,
    CaptureDeviceEventVideoFramerateChange = 71,
    CaptureDeviceEventVideoImageSizeChange = 72,
    CaptureDeviceEventVideoSignalState = 73,
    CaptureDeviceEventVideoFrameRotationChange = 74,
    CaptureDeviceEventVisualMotionDetected = 75,
    CaptureDeviceEventVisualMotionDetectionEnabled = 76,
    CaptureDeviceEventVideoDefaultChannelChange = 77,
    CaptureDeviceEventVMDSpacialThresholdChange = 78,
    CaptureDeviceEventVMDLightThresholdChange = 79,
    CaptureDeviceEventOutputPortRename = 80,
    CaptureDeviceEventOutputPortValueSet = 81,
    CaptureDeviceEventECGHeartRate = 82,
    CaptureDeviceEventZoneEntry = 83,
    CaptureDeviceEventZoneExit = 84,
    CaptureDeviceEventUserEvent = 85,
};

struct SCaptureDeviceEvent final : public IXMLAble {
    ECaptureDeviceEventType m_eType = CaptureDeviceEventUndefined;
    int32_t m_iDeviceID = 0;
    int32_t m_iIndex = -1;
    int64_t m_llValue = 0;
    double m_dRealValue = 0.0;  // cvn:Value of the types that carry a double
    std::wstring m_name;
    std::wstring m_comment;

    // Appends cvn:CaptureDeviceEvent, but writes nothing at all while the
    // type is Undefined.
    bool WriteXML(CXMLElement& parent) override;
    bool ReadXML(CXMLElement& element) override;
    // No data travels with an event.
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    bool SyncXML(CXMLElement& element, bool bWrite);

    // The attributes as they appear in a start tag (each after one blank, in
    // name order, without namespace declarations). CR, LF and TAB in values
    // are character references, so the text stays on one line.
    bool ToText(std::wstring& text);
    // Reads the event from such an attribute list; the list may end at the
    // end of the text, "/" or ">". Whatever was read before a syntax error
    // is kept; false then.
    bool FromText(const std::wstring& text);

    // Null when the type has no row.
    const wchar_t* GetTypeName() const;

    // Type, device id, index, value and name; the real value and the
    // comment do not count.
    bool operator==(const SCaptureDeviceEvent& other) const;
};

// The name table of the event types, and lookups over it.
const wchar_t* GetCaptureDeviceEventTypeName(int32_t iType);
bool FindCaptureDeviceEventType(const wchar_t* wszName, int32_t& iType);

// The events that windows and the events history single out as alarms.
bool IsAlarmEventType(int32_t iType);
// Whether the relay core takes the event only while the device is online.
bool EventRequiresOnlineDevice(int32_t iType);
