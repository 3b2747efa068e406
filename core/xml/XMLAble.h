#pragma once
// The records that travel and are stored as XML write themselves into an
// element and read themselves back through this interface.
#include <cstdint>
#include <string>

#include "core/xml/XMLElement.h"

// What GetKind returns; each record has its own element (in parentheses).
enum EXMLRecordKind : int32_t {
    XMLRecordCaptureDeviceCommand = 1,             // cvn:CaptureDeviceCommand, carries data
    XMLRecordCaptureDeviceEvent = 2,               // cvn:CaptureDeviceEvent
    XMLRecordCaptureDeviceConfiguration = 3,       // cvn:CaptureDeviceConfig
    XMLRecordCaptureDeviceStatus = 4,              // cvn:CaptureDeviceStatus
    XMLRecordCaptureDeviceRules = 5,               // cvn:CaptureDeviceRules
    XMLRecordLoggingParameters = 6,                // cvn:LoggingParameters
    XMLRecordMaintenanceMessage = 7,               // cvn:MaintenanceMessage, carries data
    XMLRecordMediaRecorderConfiguration = 8,       // cvn:MediaRecorderConfig
    XMLRecordMonitorIdentification = 9,            // cvn:MonitorIdentification
    XMLRecordMonitorMessage = 10,                  // cvn:MonitorCommand, carries data
    XMLRecordSoftwareUpdatesConfiguration = 11,    // cvn:SoftwareUpdatesConfig
    XMLRecordDevicesSummaryMessage = 12,           // cvn:DevicesSummary
    XMLRecordCaptureDeviceStatusExtension = 14,    // cvn:CaptureDeviceStatusExtension
};

class IXMLAble {
public:
    // Appends the record's own element (in the system's namespace) as the
    // parent's last child and writes the fields into it.
    virtual bool WriteXML(CXMLElement& parent) = 0;
    // Reads the fields from the record's own element.
    virtual bool ReadXML(CXMLElement& element) = 0;
    // The count of data bytes that travel behind the record's text. Records
    // that can carry data always store the address of their data pointer
    // member in *pppData (and may return 0); the others return 0 and leave
    // it alone. Follow the pointer only after testing the count.
    virtual int32_t GetAttachedData(uint8_t*** pppData) = 0;
    virtual int32_t GetKind() = 0;

protected:
    ~IXMLAble() = default;
};

// The message of a record: a new document with the root cvn:Message in the
// system's namespace, the record written under it, as UTF-8; then, when the
// record has data (a count above 0 and a data pointer), one zero byte and
// the data. False when the record did not write itself.
bool MakeXMLRecordMessage(IXMLAble& record, std::string& message);
