/*
 * Turns one complete tracker text into a record of readings. Parse clears the record and tries the
 * "imei:" family, then "*HQ,"; both split the text at commas and hand single fields to the Read
 * helpers. A helper sets a present bit for a reading it stored, a refused bit for one it found
 * impossible, and neither when it passes the field over. At the end Parse moves position, battery
 * and signal values outside their ranges from present to refused and zeroes them.
 */
#include "messaging/tracker/TrackerMessage.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/log/XMLLogMessage.h"
#include "core/text/FormatText.h"

namespace {

using Field = std::string_view;

// Splits at commas, looking for at most maxCommas of them; the rest stays
// in the last field.
std::vector<Field> SplitFields(Field text, size_t maxCommas)
{
    // The fields are views into the text, so they must not outlive the caller's buffer. Even an
    // empty text gives one field. With maxCommas 2, "a,b,c,d" gives "a", "b" and "c,d".
    std::vector<Field> fields;
    while (fields.size() < maxCommas) {
        const size_t comma = text.find(',');
        if (comma == Field::npos)
            break;
        fields.push_back(text.substr(0, comma));
        text.remove_prefix(comma + 1);
    }
    fields.push_back(text);
    return fields;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(Field f)
{
    // An empty field passes, so callers check the length themselves.
    for (char c : f) {
        if (!IsDigit(c))
            return false;
    }
    return true;
}

int Digits2(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Fields are numbered from 1; a missing one reads as empty.
Field FieldAt(const std::vector<Field>& fields, size_t number)
{
    return number >= 1 && number <= fields.size() ? fields[number - 1] : Field();
}

// A short all-digit field (1 to maxDigits digits).
bool SmallNumber(Field f, size_t maxDigits, int& value)
{
    if (f.empty() || f.size() > maxDigits || !AllDigits(f))
        return false;
    value = 0;
    // The digit limit keeps the number well inside an int, so the result needs no check.
    std::from_chars(f.data(), f.data() + f.size(), value);
    return true;
}

// Digits with at most one point among them: no sign, exponent, "nan" or
// "inf", which a number reader would take.
bool IsPlainDecimal(Field f)
{
    bool bPoint = false;
    bool bDigit = false;
    for (char c : f) {
        if (IsDigit(c)) {
            bDigit = true;
        } else if (c == '.' && !bPoint) {
            bPoint = true;
        } else {
            return false;
        }
    }
    return bDigit;
}

// Degrees from the first `degreeDigits` characters plus minutes (below 60)
// from the rest; false when either is not a plain number.
bool ParseCoordinate(Field f, size_t degreeDigits, double& out)
{
    // With two degree digits, "2234.5678" is 22 + 34.5678 / 60, about 22.5761 degrees. Degrees
    // alone, such as "22", count as zero minutes.
    if (f.size() < degreeDigits || !AllDigits(f.substr(0, degreeDigits)))
        return false;
    int degrees = 0;
    std::from_chars(f.data(), f.data() + degreeDigits, degrees);
    // At most 19 characters of minutes are read; further decimals are dropped, not refused.
    Field rest = f.substr(degreeDigits, 19);
    double minutes = 0;
    if (!rest.empty()) {
        if (!IsPlainDecimal(rest))
            return false;
        const auto result = std::from_chars(rest.data(), rest.data() + rest.size(), minutes);
        // The number must use up the whole rest, and 60 minutes or more would already be another
        // degree.
        if (result.ec != std::errc() || result.ptr != rest.data() + rest.size() || !(minutes < 60))
            return false;
    }
    out = degrees + minutes / 60.0;
    return true;
}

}  // namespace

void STrackerMessage::Clear()
{
    kind = KindNone;
    deviceId.clear();
    present = 0;
    refused = 0;
    time = 0;
    statusValue = 0;
    latitude = 0;
    longitude = 0;
    battery = 0;
    signal = 0;
    dateTime.Clear();
}

namespace {

void ReadTime(STrackerMessage& m, Field f)
{
    // Too few digits means no time was sent, which is not a refusal. Text after the sixth digit is
    // ignored.
    if (f.size() < 6 || !AllDigits(f.substr(0, 6)))
        return;
    // The parts are stored before the range check, so an hour such as 25 stays in dateTime, where
    // ReadDate will meet it.
    m.dateTime.hour = Digits2(f.data());
    m.dateTime.minute = Digits2(f.data() + 2);
    m.dateTime.second = Digits2(f.data() + 4);
    if (m.dateTime.hour > 23 || m.dateTime.minute > 59 || m.dateTime.second > 59) {
        m.refused |= STrackerMessage::PresentTime;
        return;
    }
    // Seconds of the day stand until ReadDate replaces them; a form without a date keeps this
    // value.
    m.time = m.dateTime.GetSecondsOfDay();
    m.present |= STrackerMessage::PresentTime;
}

void ReadDate(STrackerMessage& m, Field f)
{
    if (f.size() < 6 || !AllDigits(f.substr(0, 6)))
        return;
    // The order is day, month, year, so "150324" is 15 March 2024. Years run from 2000 to 2099.
    m.dateTime.day = Digits2(f.data());
    m.dateTime.month = Digits2(f.data() + 2);
    m.dateTime.year = 2000 + Digits2(f.data() + 4);
    // A date that cannot be (or a refused time of day before it) leaves no
    // time at all: 0 would read as a time in 1970.
    if (!m.dateTime.IsValid() || m.dateTime.day > GetDaysInMonth(m.dateTime.month, m.dateTime.year)) {
        m.time = 0;
        m.present &= ~STrackerMessage::PresentTime;
        m.refused |= STrackerMessage::PresentTime;
        return;
    }
    m.time = m.dateTime.ToSeconds();
    m.present |= STrackerMessage::PresentTime;
}

// Latitude, N/S, longitude, E/W.
void ReadCoordinates(STrackerMessage& m, Field lat, Field ns, Field lon, Field ew)
{
    // Missing or too short fields leave the position absent. Once the fields have their sizes, an
    // unreadable number counts as refused instead.
    if (lat.size() < 2 || ns.size() != 1 || lon.size() < 3 || ew.size() != 1)
        return;
    double latitude = 0;
    double longitude = 0;
    if (!ParseCoordinate(lat, 2, latitude) || !ParseCoordinate(lon, 3, longitude)) {
        m.refused |= STrackerMessage::PresentPosition;
        return;
    }
    // Any letter other than S or W leaves the value positive.
    if (ns[0] == 'S' || ns[0] == 's')
        latitude = -latitude;
    if (ew[0] == 'W' || ew[0] == 'w')
        longitude = -longitude;
    m.latitude = latitude;
    m.longitude = longitude;
    m.present |= STrackerMessage::PresentPosition;
}

// Validity, latitude, N/S, longitude, E/W from field `first` on.
void ReadPosition(STrackerMessage& m, const std::vector<Field>& fields, size_t first)
{
    // Any validity mark but "A" leaves the position absent, even when coordinates follow.
    if (FieldAt(fields, first) != "A")
        return;
    ReadCoordinates(m, FieldAt(fields, first + 1), FieldAt(fields, first + 2), FieldAt(fields, first + 3),
                    FieldAt(fields, first + 4));
}

void ReadBattery(STrackerMessage& m, Field f)
{
    int value = 0;
    if (!SmallNumber(f, 3, value))
        return;
    // The field is a percentage: "85" becomes 0.85. Three digits also let "150" through as 1.5,
    // which Parse refuses afterwards.
    m.battery = value / 100.0;
    m.present |= STrackerMessage::PresentBattery;
}

}  // namespace

bool STrackerMessage::Parse(const char* text, size_t length)
{
    Clear();
    if (!text)
        return false;
    if (ParseImei(text, length)) {
        kind = KindImei;
    } else {
        Clear();
        if (!ParseHQ(text, length)) {
            // ParseHQ stores the device id before it knows the form, so a failed attempt has to be
            // wiped.
            Clear();
            return false;
        }
        kind = KindHQ;
    }
    // The order matters: refused takes the bits that are about to leave present. A battery of 1.5
    // moves bit 0x08 from present to refused, and the value is then set to 0.
    const int plausible = GetPlausibleReadings();
    refused |= present & ~plausible;
    present &= plausible;
    // A refused value is not kept either, so no NaN travels on.
    if ((refused & PresentPosition) != 0) {
        latitude = 0;
        longitude = 0;
    }
    if ((refused & PresentBattery) != 0)
        battery = 0;
    if ((refused & PresentSignal) != 0)
        signal = 0;
    return true;
}

int STrackerMessage::GetPlausibleReadings() const
{
    int plausible = present;
    // The tests are written as "not inside the range" because every comparison with NaN is false;
    // a test for "outside" would let NaN pass.
    if (!(std::fabs(latitude) <= 90 && std::fabs(longitude) <= 180))
        plausible &= ~PresentPosition;
    if (!(battery >= 0 && battery <= 1))
        plausible &= ~PresentBattery;
    if (!(signal >= 0 && signal <= 1))
        plausible &= ~PresentSignal;
    return plausible;
}

void STrackerMessage::DescribeRefusal(CXMLLogMessage& message, const char* text, size_t length) const
{
    message.AddStringParameter(L"Message", std::string(text, length));
    static const struct {
        int bit;
        const char* name;
    } kReadings[] = {{PresentPosition, "position"}, {PresentTime, "time"}, {PresentBattery, "battery"},
                     {PresentSignal, "signal"}};
    std::string names;
    // Names follow the order of the table, not of the bits: a refused position and battery read
    // "position, battery".
    for (const auto& reading : kReadings) {
        if ((refused & reading.bit) == 0)
            continue;
        if (!names.empty())
            names += ", ";
        names += reading.name;
    }
    message.AddStringParameter(L"Readings", names);
}

bool STrackerMessage::ParseImei(const char* text, size_t length)
{
    const Field whole(text, length);
    // The short form is a bare id: 15 digits and ";". It carries no readings, so present stays 0.
    if (length == 16 && whole[15] == ';' && AllDigits(whole.substr(0, 15))) {
        deviceId.assign(text, 15);
        return true;
    }
    if (length < 7 || whole.substr(0, 5) != "imei:" || whole.back() != ';')
        return false;
    // Field 1 is the id. The closing ";" is not removed and stays at the end of the last field.
    const std::vector<Field> fields = SplitFields(whole.substr(5), 12);
    if (fields.size() < 2 || fields[0].empty())
        return false;
    deviceId.assign(fields[0]);
    // With fewer than 11 commas the message still counts, but gives the id alone. Eleven commas
    // make twelve fields, so field 11, which must be a single letter, never has the ";" attached.
    if (fields.size() - 1 < 11)
        return true;
    if (FieldAt(fields, 5).substr(0, 1) != "F")
        return true;
    ReadTime(*this, FieldAt(fields, 6));
    ReadCoordinates(*this, FieldAt(fields, 8), FieldAt(fields, 9), FieldAt(fields, 10), FieldAt(fields, 11));
    return true;
}

bool STrackerMessage::ParseHQ(const char* text, size_t length)
{
    const Field whole(text, length);
    if (length < 5 || whole.back() != '#' || whole.substr(0, 4) != "*HQ,")
        return false;
    // The closing "#" stays in the last field. Each comma minimum below makes at least one more
    // field than the highest one read, so no reading sees the "#".
    const std::vector<Field> fields = SplitFields(whole.substr(4), 20);
    if (fields.size() < 2 || fields[0].empty())
        return false;
    deviceId.assign(fields[0]);
    const size_t commas = fields.size() - 1;
    const Field second = fields[1];
    int version = -1;
    // Just the first digit after "V" counts, so "V12" is also version 1; -1 stands for no version.
    if (second.size() >= 2 && second[0] == 'V' && IsDigit(second[1]))
        version = second[1] - '0';

    if (version == 1 && commas > 10) {
        // ReadTime has to run before ReadDate: it would overwrite the full date and time with
        // seconds of the day.
        ReadTime(*this, FieldAt(fields, 3));
        ReadPosition(*this, fields, 4);
        ReadDate(*this, FieldAt(fields, 11));
        return true;
    }
    if (version == 4 && commas > 14 && FieldAt(fields, 3) == "CK") {
        int value = 0;
        if (SmallNumber(FieldAt(fields, 4), 2, value)) {
            // The scale is 0 to 31, so "25" gives about 0.81. "45" gives 1.45, which Parse
            // refuses.
            signal = value / 31.0;
            present |= PresentSignal;
        }
        if (SmallNumber(FieldAt(fields, 5), 3, value)) {
            statusValue = value;
            present |= PresentStatusValue;
        }
        ReadBattery(*this, FieldAt(fields, 6));
        ReadTime(*this, FieldAt(fields, 7));
        ReadPosition(*this, fields, 8);
        ReadDate(*this, FieldAt(fields, 15));
        return true;
    }
    // This form carries no position, just time, battery and date.
    if (second == "LINK" && commas > 8) {
        ReadTime(*this, FieldAt(fields, 3));
        ReadBattery(*this, FieldAt(fields, 6));
        ReadDate(*this, FieldAt(fields, 9));
        return true;
    }
    return false;
}

void STrackerMessage::BuildConfirmation(std::string& out) const
{
    char hms[16];
    // The text comes from the parts in dateTime, because the time member may hold seconds since
    // 1970. 7:05:09 becomes "070509".
    FormatText(hms, sizeof hms, "%02d%02d%02d", dateTime.hour, dateTime.minute, dateTime.second);
    out = "*HQ,";
    out += deviceId;
    out += ",CK,";
    out += hms;
    out += "#";
}
