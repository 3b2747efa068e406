#pragma once
// One message of the plain GPS trackers' text protocol: the "*HQ,...#" and
// "imei:...;" families, parsed into identity, time, position, battery and
// signal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text/DateTime.h"

class CXMLLogMessage;

struct STrackerMessage {
    enum EKind : int { KindNone = 0, KindHQ = 1, KindImei = 2 };
    enum EPresent : int {
        PresentPosition = 0x01,
        PresentTime = 0x02,
        PresentBattery = 0x08,
        PresentSignal = 0x10,
        PresentStatusValue = 0x20,
    };

    int kind;
    std::string deviceId;
    int present;
    // Present bits of readings that the text carried with impossible values
    // (off the globe, battery above 100 %, signal above 31 of 31, a time of
    // day or date that cannot be); those readings are left out of present.
    int refused;
    // Seconds since 1970 when a date followed the time, else seconds of the day.
    int64_t time;
    int statusValue;
    double latitude;   // degrees, south negative
    double longitude;  // degrees, west negative
    double battery;    // 0 to 1
    double signal;     // 0 to 1
    SDateTime dateTime;

    STrackerMessage() { Clear(); }
    void Clear();
    // True when the text is one of the known forms; clears the record first.
    bool Parse(const char* text, size_t length);
    // "*HQ,<id>,CK,hhmmss#" with the parsed time of day.
    void BuildConfirmation(std::string& out) const;
    // The present bits whose values lie in their ranges: finite coordinates
    // on the globe, battery and signal from 0 to 1.
    int GetPlausibleReadings() const;
    // The log record of a text whose readings were refused.
    static constexpr const wchar_t* kRefusedLogText = L"Tracker message values refused";
    // Adds the text and the names of the refused readings to that record.
    void DescribeRefusal(CXMLLogMessage& message, const char* text, size_t length) const;

private:
    bool ParseImei(const char* text, size_t length);
    bool ParseHQ(const char* text, size_t length);
};
