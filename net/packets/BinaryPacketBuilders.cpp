// The builders and record readers of the binary packet.
#include <algorithm>

#include "net/packets/BinaryPacketFields.h"

// Copies the record into the fields and then builds the packet, as the other builders here do; the
// fields come first because the build works from them. Only the payload pointer is stored here, so
// the caller's bytes must stay valid until the build returns. A media type without a packet type
// gives 0, and the call fails.
bool SBinaryPacketFields::SetMediaPacket(const SMediaPacket& record)
{
    m_bptPacketType = MediaTypeOfChannel(record.iMediaType);
    if (m_bptPacketType == 0)
        return false;
    m_dwDeviceID = record.dwDeviceID;
    m_dwChannelIndex = record.dwChannelIndex;
    m_dwPacketIndex = record.dwPacketIndex;
    m_dwFlags = record.dwFlags;
    m_qwTimestamp = record.qwTimestamp;
    m_pPayloadPtr = record.pPayload;
    m_iPayloadLength = record.iPayloadLength;
    return CreatePacketFromInfo();
}

// Maps the media type through its own table function, not the one SetMediaPacket uses, and adds
// the route and the four playback values.
bool SBinaryPacketFields::SetPlaybackPacket(const SPlaybackPacket& record)
{
    m_bptPacketType = PlaybackTypeOfChannel(record.media.iMediaType);
    if (m_bptPacketType == 0)
        return false;
    m_route = record.route;
    m_dwPlaybackValue1 = record.dwPlaybackValue1;
    m_dwPlaybackValue2 = record.dwPlaybackValue2;
    // Keeps the low 32 bits only: 0x100000005 is stored as 5.
    m_qwPlaybackValue3 = static_cast<uint32_t>(record.qwPlaybackValue3);
    m_dwPlaybackValue4 = record.dwPlaybackValue4;
    m_dwDeviceID = record.media.dwDeviceID;
    m_dwChannelIndex = record.media.dwChannelIndex;
    m_dwPacketIndex = record.media.dwPacketIndex;
    m_dwFlags = record.media.dwFlags;
    m_qwTimestamp = record.media.qwTimestamp;
    m_pPayloadPtr = record.media.pPayload;
    m_iPayloadLength = record.media.iPayloadLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetPlaybackStatusPacket(const SPlaybackStatus& record)
{
    m_bptPacketType = 32;
    m_route = record.route;
    m_dwDeviceID = record.location.dwDeviceID;
    m_dwFlags = record.location.dwFlags;
    m_dLatitude = record.location.dLatitude;
    m_dLongitude = record.location.dLongitude;
    m_dHeight = record.location.dHeight;
    // The location's time goes to m_qwTimestamp, not to m_qwLocationTime as in SetLocationPacket.
    // GetPlaybackStatus relies on this.
    m_qwTimestamp = record.location.qwLocationTime;
    m_dwStatusValue1 = record.dwStatusValue1;
    m_dwStatusValue2 = record.dwStatusValue2;
    m_iDeliveryMode = record.iDeliveryMode;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetLocationPacket(const SLocationRecord& record)
{
    // The order of the tests matters: a record with both LOCATION_FLAG_VALUE_B and a time flag
    // becomes type 35, not 29. The fields below are set whatever the type.
    if (record.dwFlags & LOCATION_FLAG_VALUE_B)
        m_bptPacketType = 35;
    else if (record.dwFlags & (LOCATION_FLAG_TIME | LOCATION_FLAG_TIME_ALT))
        m_bptPacketType = 29;
    else
        m_bptPacketType = 19;
    m_dwFlags = record.dwFlags;
    m_dwDeviceID = record.dwDeviceID;
    m_dLatitude = record.dLatitude;
    m_dLongitude = record.dLongitude;
    m_dHeight = record.dHeight;
    m_qwLocationTime = record.qwLocationTime;
    m_dwLocationValueA = record.dwValueA;
    m_dwLocationValueB = record.dwValueB;
    return CreatePacketFromInfo();
}

// The serial shares m_dwPacketIndex with the media index and the first missing index, so one
// object can hold only one of them at a time.
bool SBinaryPacketFields::SetMessagePacket(const uint8_t* pPayload, int iLength, uint32_t dwFlags, uint32_t dwSerial,
                                           uint32_t dwAckSerial)
{
    m_bptPacketType = 18;
    m_dwFlags = dwFlags;
    m_dwPacketIndex = dwSerial;
    m_dwAckSerial = dwAckSerial;
    m_pPayloadPtr = pPayload;
    m_iPayloadLength = iLength;
    return CreatePacketFromInfo();
}

// Compresses nothing itself: the bytes are taken as given. Flags and serials are not set, unlike
// for type 18.
bool SBinaryPacketFields::SetCompressedMessagePacket(const uint8_t* pPayload, int iLength)
{
    m_bptPacketType = 13;
    m_pPayloadPtr = pPayload;
    m_iPayloadLength = iLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetConnectionTokenPacket(uint32_t dwToken)
{
    m_bptPacketType = 10;
    m_dwConnectionToken = dwToken;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetLevelPacket(uint32_t dwDeviceID, uint8_t byLevel)
{
    m_bptPacketType = 20;
    m_dwDeviceID = dwDeviceID;
    // The level has the second slot of the array that SetDeviceRecordPacket fills as a whole; the
    // other three keep what they held.
    m_bySmall[1] = byLevel;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDeviceValuePacket(uint32_t dwDeviceID, uint32_t dwValue)
{
    m_bptPacketType = 27;
    m_dwDeviceID = dwDeviceID;
    m_dwDeviceValue = dwValue;
    return CreatePacketFromInfo();
}

// Uses m_dwDeviceValue2, which the builder of type 28 also sets, where type 27 uses
// m_dwDeviceValue.
bool SBinaryPacketFields::SetDeviceValue2Packet(uint32_t dwDeviceID, uint32_t dwValue)
{
    m_bptPacketType = 31;
    m_dwDeviceID = dwDeviceID;
    m_dwDeviceValue2 = dwValue;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetMeasurementsPacket(const SMeasurements& record)
{
    m_bptPacketType = 28;
    m_dwDeviceID = record.dwDeviceID;
    m_dwFlags = record.dwFlags;
    m_dMeasurement1 = record.dMeasurement1;
    m_dMeasurement2 = record.dMeasurement2;
    m_dwDeviceValue2 = record.dwDeviceValue2;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDeviceRecordPacket(const SDeviceRecord& record)
{
    m_bptPacketType = 36;
    m_dwDeviceID = record.dwDeviceID;
    m_dwFlags = record.dwFlags;
    m_dwValue1 = record.dwValue1;
    // These four bytes are copied, while the payload is again kept as a pointer that must outlive
    // the build.
    std::copy(record.bySmall, record.bySmall + 4, m_bySmall);
    m_pPayloadPtr = record.pPayload;
    m_iPayloadLength = record.iPayloadLength;
    return CreatePacketFromInfo();
}

// Borrows general fields: the first missing index goes into m_dwPacketIndex and the count into
// m_dwValue1, and GetMissingPacketsRequest has to read them from the same places.
bool SBinaryPacketFields::SetMissingPacketsRequest(const SMissingPacketsRequest& record)
{
    m_bptPacketType = 41;
    m_dwDeviceID = record.dwDeviceID;
    m_iChannelType = record.iChannelType;
    // A negative index survives the trip: -1 is stored as 0xFFFFFFFF, and GetMissingPacketsRequest
    // casts it back to -1.
    m_dwChannelIndex = static_cast<uint32_t>(record.iChannelIndex);
    m_dwPacketIndex = record.dwFirstMissing;
    m_dwValue1 = record.dwMissingCount;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDeviceIDPacket(uint32_t dwDeviceID)
{
    m_bptPacketType = 43;
    m_dwDeviceID = dwDeviceID;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDeviceTwoValuesPacket(const SDeviceTwoValues& record)
{
    // Checked before any field is written, so a refused record leaves the object as it was.
    if (record.iKind != 1)
        return false;
    m_bptPacketType = 51;
    m_dwDeviceID = record.dwDeviceID;
    m_wValue1 = record.wValue1;
    m_wValue2 = record.wValue2;
    return CreatePacketFromInfo();
}

// Types 4 and 5 share m_dwControlValue, so the type alone tells the two apart.
bool SBinaryPacketFields::SetControlValuePacket4(uint32_t dwValue)
{
    m_bptPacketType = 4;
    m_dwControlValue = dwValue;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetControlValuePacket5(uint32_t dwValue)
{
    m_bptPacketType = 5;
    m_dwControlValue = dwValue;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetRecord8Packet(const SRecord8& record)
{
    m_bptPacketType = 8;
    m_dwFlags = record.dwFlags;
    m_dwValue1 = record.dwValue1;
    m_dwValue2 = record.dwValue2;
    m_dwValue3 = record.dwValue3;
    m_qwValue4 = record.qwValue4;
    m_qwValue5 = record.qwValue5;
    m_qwValue6 = record.qwValue6;
    return CreatePacketFromInfo();
}

// Accepts a type only if its channel maps back to that same type, so another type on the same
// channel is refused. Type 0 needs its own test, as it could map back to itself.
bool SBinaryPacketFields::GetMediaPacket(SMediaPacket& record) const
{
    if (MediaTypeOfChannel(ChannelOfPacketType(m_bptPacketType)) != m_bptPacketType || m_bptPacketType == 0)
        return false;
    record.iMediaType = ChannelOfPacketType(m_bptPacketType);
    record.dwDeviceID = m_dwDeviceID;
    record.dwChannelIndex = m_dwChannelIndex;
    record.dwPacketIndex = m_dwPacketIndex;
    record.dwFlags = m_dwFlags;
    record.qwTimestamp = m_qwTimestamp;
    // The record gets the packet's pointer, not a copy, so it must not be used once the packet's
    // payload is gone.
    record.pPayload = m_pPayloadPtr;
    record.iPayloadLength = m_iPayloadLength;
    // No field of the packet feeds these words, so they are zeroed rather than left with old
    // contents.
    record.dwTrailing[0] = record.dwTrailing[1] = 0;
    return true;
}

// Accepts three packet types by number and turns the type back into its channel for the media
// type. A refused type leaves the record untouched.
bool SBinaryPacketFields::GetPlaybackPacket(SPlaybackPacket& record) const
{
    if (m_bptPacketType != 6 && m_bptPacketType != 7 && m_bptPacketType != 38)
        return false;
    record.route = m_route;
    record.dwPlaybackValue1 = m_dwPlaybackValue1;
    record.dwPlaybackValue2 = m_dwPlaybackValue2;
    record.qwPlaybackValue3 = m_qwPlaybackValue3;
    record.dwPlaybackValue4 = m_dwPlaybackValue4;
    record.media.iMediaType = ChannelOfPacketType(m_bptPacketType);
    record.media.dwDeviceID = m_dwDeviceID;
    record.media.dwChannelIndex = m_dwChannelIndex;
    record.media.dwPacketIndex = m_dwPacketIndex;
    record.media.dwFlags = m_dwFlags;
    record.media.qwTimestamp = m_qwTimestamp;
    record.media.pPayload = m_pPayloadPtr;
    record.media.iPayloadLength = m_iPayloadLength;
    record.media.dwTrailing[0] = record.media.dwTrailing[1] = 0;
    return true;
}

bool SBinaryPacketFields::GetPlaybackStatus(SPlaybackStatus& record) const
{
    if (m_bptPacketType != 32)
        return false;
    record.route = m_route;
    GetLocation(record.location);
    // Must follow GetLocation, which fills this member from m_qwLocationTime, a field that
    // SetPlaybackStatusPacket does not set.
    record.location.qwLocationTime = m_qwTimestamp;
    record.dwStatusValue1 = m_dwStatusValue1;
    record.dwStatusValue2 = m_dwStatusValue2;
    record.iDeliveryMode = m_iDeliveryMode;
    return true;
}

// Checks no type and always returns true, since it also fills the location part for type 32.
// Callers have to check the type themselves.
bool SBinaryPacketFields::GetLocation(SLocationRecord& record) const
{
    record.dwDeviceID = m_dwDeviceID;
    record.dwFlags = m_dwFlags;
    record.dLatitude = m_dLatitude;
    record.dLongitude = m_dLongitude;
    record.dHeight = m_dHeight;
    record.qwLocationTime = m_qwLocationTime;
    record.dwValueA = m_dwLocationValueA;
    record.dwValueB = m_dwLocationValueB;
    // The packet has no source for the trailing members, so they get fixed values.
    record.iTrailingIndex = -1;
    record.dwTrailingWord = 0;
    return true;
}

bool SBinaryPacketFields::GetMeasurements(SMeasurements& record) const
{
    if (m_bptPacketType != 28)
        return false;
    record.dwDeviceID = m_dwDeviceID;
    record.dwFlags = m_dwFlags;
    record.dMeasurement1 = m_dMeasurement1;
    record.dMeasurement2 = m_dMeasurement2;
    record.dwDeviceValue2 = m_dwDeviceValue2;
    return true;
}

bool SBinaryPacketFields::GetDeviceRecord(SDeviceRecord& record) const
{
    if (m_bptPacketType != 36)
        return false;
    record.dwDeviceID = m_dwDeviceID;
    record.dwFlags = m_dwFlags;
    record.dwValue1 = m_dwValue1;
    std::copy(m_bySmall, m_bySmall + 4, record.bySmall);
    record.pPayload = m_pPayloadPtr;
    record.iPayloadLength = m_iPayloadLength;
    return true;
}

bool SBinaryPacketFields::GetMissingPacketsRequest(SMissingPacketsRequest& record) const
{
    if (m_bptPacketType != 41)
        return false;
    record.dwDeviceID = m_dwDeviceID;
    record.iChannelType = m_iChannelType;
    record.iChannelIndex = static_cast<int>(m_dwChannelIndex);
    record.dwFirstMissing = m_dwPacketIndex;
    record.dwMissingCount = m_dwValue1;
    return true;
}

bool SBinaryPacketFields::GetDeviceTwoValues(SDeviceTwoValues& record) const
{
    if (m_bptPacketType != 51)
        return false;
    // The packet stores no kind. The builder accepts 1 alone, so it is put back as a constant.
    record.iKind = 1;
    record.dwDeviceID = m_dwDeviceID;
    record.wValue1 = m_wValue1;
    record.wValue2 = m_wValue2;
    return true;
}

// The type test matters because the fields are shared: types 36 and 41 also use m_dwValue1, and
// the stream's Send puts a time into m_qwValue4 of its data packets.
bool SBinaryPacketFields::GetRecord8(SRecord8& record) const
{
    if (m_bptPacketType != 8)
        return false;
    record.dwFlags = m_dwFlags;
    record.dwValue1 = m_dwValue1;
    record.dwValue2 = m_dwValue2;
    record.dwValue3 = m_dwValue3;
    record.qwValue4 = m_qwValue4;
    record.qwValue5 = m_qwValue5;
    record.qwValue6 = m_qwValue6;
    return true;
}
