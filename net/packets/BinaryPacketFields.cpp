/*
 * Converts one packet between its decoded fields and its little-endian wire form, counts its
 * running sends and maps channel types to packet types. To send, the type and fields are set
 * first; CreatePacketFromInfo then sizes and reserves the buffer and PutInfoInPacket fills it.
 * ParsePacket goes the other way, checking lengths before it reads. Both run through
 * TransferFixedFields, whose cursor either writes or reads, so its layouts, the sizes in
 * GetHeaderSize and the type lists must change together. A parsed packet points into the caller's
 * bytes until DetachBuffer copies them. OnTransported ends a send and settles the pool status.
 */
#include "net/packets/BinaryPacketFields.h"

#include <cmath>
#include <cstring>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/ByteOrder.h"
#include "net/packets/BinaryPacketsPool.h"

namespace {

// Float to integer field: NaN gives 0, out of range the nearest limit.
int32_t ToInt32Field(double value)
{
    // NaN compares false with both limits, so without this test it would reach the cast, whose
    // result is then undefined.
    if (std::isnan(value))
        return 0;
    // The limits come before the cast because converting an out-of-range double to an integer is
    // undefined. A latitude of exactly 90 scales to 2147483647.0 and leaves here.
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t ToUInt32Field(double value)
{
    if (std::isnan(value) || value <= 0)
        return 0;
    if (value >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// Types whose fixed fields begin with a route, a u32 count followed by that many u32 entries. The
// list must match the cases in TransferFixedFields that call Route, because GetHeaderSize and
// ParsePacket rely on it to account for the entries.
bool IsRoutedType(int iType)
{
    switch (iType) {
    case 6: case 7: case 15: case 22: case 23: case 32: case 33: case 37: case 38: case 55: case 65: case 66:
        return true;
    default:
        return false;
    }
}

// Types that consist of the 28 bytes of media fields and a payload. With the five leading bytes
// that makes the 33 returned by GetHeaderSize.
bool IsMediaType(int iType)
{
    switch (iType) {
    case 1: case 2: case 21: case 39: case 42: case 50: case 52: case 63: case 64:
        return true;
    default:
        return false;
    }
}

// One row per channel type, searched in both directions. A 0 in the media or playback column means
// that the channel has no packet type of that kind.
struct SChannelMapping {
    int iChannelType;
    int iMediaType;
    int iPlaybackType;
};

constexpr SChannelMapping kChannelMappings[] = {
    {1, 1, 0}, {2, 2, 0}, {3, 0, 6}, {4, 0, 7}, {6, 50, 0}, {7, 21, 0},
    {8, 0, 38}, {9, 39, 0}, {10, 42, 0}, {12, 52, 0}, {13, 63, 0}, {14, 64, 0},
};

}  // namespace

// Reads or writes the fixed fields at a moving position; the caller has
// checked that the bytes are there.
class CBinaryPacketCursor {
public:
    // One of the two pointers is expected to be null: a non-null pWrite makes every transfer a
    // write, otherwise pRead is the source. Positions count from the start of the packet, so
    // callers start at 5, behind the magic, type and version.
    CBinaryPacketCursor(uint8_t* pWrite, const uint8_t* pRead, int iPosition)
        : m_pWrite(pWrite), m_pRead(pRead), m_iPosition(iPosition)
    {
    }
    bool IsWriting() const { return m_pWrite != nullptr; }
    int Position() const { return m_iPosition; }
    const uint8_t* Here() const { return (m_pWrite != nullptr ? m_pWrite : m_pRead) + m_iPosition; }
    // Valid on a writing cursor only, since m_pWrite is null when reading.
    uint8_t* WriteHere() { return m_pWrite + m_iPosition; }
    void Skip(int iCount) { m_iPosition += iCount; }

    void U8(uint8_t& value)
    {
        if (IsWriting())
            m_pWrite[m_iPosition] = value;
        else
            value = m_pRead[m_iPosition];
        ++m_iPosition;
    }
    // One byte travels and is sign-extended on reading: -2 is written as 0xFE and comes back as
    // -2. Values outside -128 to 127 do not survive the trip.
    void S8(int& value)
    {
        if (IsWriting())
            m_pWrite[m_iPosition] = static_cast<uint8_t>(value);
        else
            value = static_cast<int8_t>(m_pRead[m_iPosition]);
        ++m_iPosition;
    }
    void U16(uint16_t& value)
    {
        if (IsWriting())
            WriteU16LE(value, m_pWrite + m_iPosition);
        else
            value = ReadU16LE(m_pRead + m_iPosition);
        m_iPosition += 2;
    }
    void U32(uint32_t& value)
    {
        if (IsWriting())
            WriteU32LE(value, m_pWrite + m_iPosition);
        else
            value = ReadU32LE(m_pRead + m_iPosition);
        m_iPosition += 4;
    }
    void U64(uint64_t& value)
    {
        if (IsWriting())
            WriteU64LE(value, m_pWrite + m_iPosition);
        else
            value = ReadU64LE(m_pRead + m_iPosition);
        m_iPosition += 8;
    }
    // The lower half travels; it reads back with a zero upper half.
    void U32Of64(uint64_t& value)
    {
        // The local copy leaves the member whole when writing: 0x100000005 sends 5 and still holds
        // its upper half afterwards.
        uint32_t low = static_cast<uint32_t>(value);
        U32(low);
        if (!IsWriting())
            value = low;
    }
    // value = wire / scale on reading, trunc(value * scale) on writing.
    void Signed(double& value, double dScale, double dDivisor)
    {
        // When reading, this first converts the stale field value, which U32 then overwrites; the
        // saturating conversion keeps that harmless for whatever the field held. When writing a
        // height of 12.34 with scale 10 and divisor 1, 123 travels and reads back as 12.3.
        uint32_t wire = static_cast<uint32_t>(ToInt32Field(value / dDivisor * dScale));
        U32(wire);
        if (!IsWriting())
            value = static_cast<int32_t>(wire) / dScale * dDivisor;
    }
    // The fraction beyond the scale is cut, not rounded: 12.345 at scale 100 travels as 1234 and
    // reads back as 12.34. Negative values travel as 0.
    void Unsigned(double& value, double dScale)
    {
        uint32_t wire = ToUInt32Field(value * dScale);
        U32(wire);
        if (!IsWriting())
            value = wire / dScale;
    }
    // Sets no limit of its own on the count it reads. ParsePacket must have compared the same
    // count with kMaxRouteEntries and the packet length first, or the resize and the loop would
    // follow whatever the wire says.
    void Route(std::vector<uint32_t>& route)
    {
        uint32_t count = static_cast<uint32_t>(route.size());
        U32(count);
        if (!IsWriting())
            route.resize(count);
        for (uint32_t& entry : route)
            U32(entry);
    }

private:
    uint8_t* m_pWrite;
    const uint8_t* m_pRead;
    int m_iPosition;
};

SBinaryPacketFields::SBinaryPacketFields()
{
    // Routes of up to five entries then need no allocation; clear() in Clear keeps this capacity.
    m_route.reserve(5);
    Clear();
}

SBinaryPacketFields::~SBinaryPacketFields()
{
    m_block.Free();
}

// Returns the object to its initial state, including pool status and pool pointer. The block is
// freed together with the pointers that may lead into it, so it must not run while a transport
// still reads the buffer.
void SBinaryPacketFields::Clear()
{
    m_bptPacketType = 0;
    m_iPoolStatus.store(BPS_AVAIL);
    m_bValid = false;
    m_bPayloadInline = true;
    m_bInTransport = false;
    m_bRelay = false;
    m_route.clear();
    m_pCompletionHandler = nullptr;
    m_dwDeviceID = m_dwControlValue = m_dwPacketIndex = m_dwChannelIndex = m_dwFlags = 0;
    m_dwPlaybackValue1 = m_dwPlaybackValue2 = m_dwPlaybackValue4 = 0;
    m_qwPlaybackValue3 = 0;
    m_dwStatusValue1 = m_dwStatusValue2 = m_dwConnectionToken = m_dwBlockCRC = m_dwToken = 0;
    m_dwAckSerial = m_dwLocationValueA = m_dwLocationValueB = m_dwDeviceValue = m_dwDeviceValue2 = 0;
    m_wFrameSize = m_wFrames = m_wCount = 0;
    m_dwValue1 = m_dwValue2 = m_dwValue3 = m_dwValue4 = 0;
    m_wValue1 = m_wValue2 = m_wValue = 0;
    std::memset(m_bySmall, 0, sizeof(m_bySmall));
    m_bySession = 0;
    m_iChannelType = m_iDeliveryMode = 0;
    m_qwTimestamp = m_qwTransferLength = m_qwFileOffset = m_qwEndValue = 0;
    m_qwValue4 = m_qwValue5 = m_qwValue6 = m_qwLocationTime = 0;
    m_dLatitude = m_dLongitude = m_dHeight = m_dMeasurement1 = m_dMeasurement2 = 0;
    m_pListBytes = nullptr;
    m_iPacketLength = 0;
    m_pBuffer = nullptr;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    m_iSendCount = 0;
    m_byVersion = kBinaryPacketVersion;
    m_block.Free();
    m_iPendingTransports.store(0);
    m_iLastResult.store(0);
    m_pPool = nullptr;
}

// A light reset between uses: type, decoded fields, route, buffer and pool membership stay. The
// payload pointer stays too, but a length of 0 makes it meaningless.
void SBinaryPacketFields::ResetState()
{
    m_bValid = false;
    m_bRelay = false;
    m_bPayloadInline = true;
    m_iPayloadLength = 0;
    m_pCompletionHandler = nullptr;
}

// Bytes before the payload, counting the five leading ones. Type 6 with two route entries gives 53
// + 8 = 61: 5 leading, 4 for the count, 8 of route, 16 of playback values and 28 of media fields.
// Types without a case give 5.
int SBinaryPacketFields::GetHeaderSize() const
{
    const int L = IsRoutedType(m_bptPacketType) ? 4 * static_cast<int>(m_route.size()) : 0;
    if (IsMediaType(m_bptPacketType))
        return 33;
    switch (m_bptPacketType) {
    case 6: case 7: case 38: return 53 + L;
    case 4: case 5: case 10: case 24: case 43: return 9;
    case 8: return 45;
    case 13: return 7;
    case 14: return 25;
    case 15: return 41 + L;
    case 18: return 19;
    case 19: case 28: return 25;
    case 29: return 37;
    case 35: return 41;
    case 20: return 10;
    case 22: case 23: return 17 + L;
    case 25: case 26: case 27: case 31: case 51: return 13;
    case 32: return 46 + L;
    case 33: return 33 + L;
    case 37: return 25 + L;
    // The list entries count as header here, so the result is right only once m_wCount holds this
    // packet's count. Type 53 depends on it in the same way.
    case 55: return 19 + L + 8 * m_wCount;
    case 34: return 29;
    case 36: return 22;
    case 40: return 23;
    case 41: return 19;
    case 44: return 12;
    case 45: case 47: case 48: case 54: return 10;
    case 46: case 49: case 62: return 6;
    case 53: return 8 + 4 * m_wCount;
    case 65: case 66: return 23 + L;
    default: return 5;
    }
}

// Must name the types whose layout carries a declared payload length. Types 53 and 55 are absent
// because GetHeaderSize already includes their lists; counting them here would add the bytes
// twice.
bool SBinaryPacketFields::HasPayload() const
{
    if (IsMediaType(m_bptPacketType))
        return true;
    switch (m_bptPacketType) {
    case 6: case 7: case 38: case 13: case 14: case 15: case 18: case 25: case 26: case 36: case 44: case 65: case 66:
        return true;
    default:
        return false;
    }
}

// The order of the calls is the wire order. The second parameter carries the payload length in
// when writing and brings the length found on the wire out when reading; it stays untouched for
// types that declare none. Nothing here checks bounds, so both callers compare sizes beforehand.
bool SBinaryPacketFields::TransferFixedFields(CBinaryPacketCursor& c, uint32_t& declared)
{
    auto media = [&] {
        c.U32(m_dwDeviceID);
        c.U32(m_dwChannelIndex);
        c.U32(m_dwPacketIndex);
        c.U32(m_dwFlags);
        c.U32(declared);
        c.U64(m_qwTimestamp);
    };
    auto block = [&] {
        c.U32(m_dwToken);
        c.U64(m_qwFileOffset);
        c.U32(m_dwBlockCRC);
        c.U32(declared);
    };
    auto location = [&] {
        c.U32(m_dwFlags);
        c.U32(m_dwDeviceID);
        c.Signed(m_dLatitude, 2147483647.0, 90.0);
        c.Signed(m_dLongitude, 2147483647.0, 180.0);
        c.Signed(m_dHeight, 10.0, 1.0);
    };
    auto location29 = [&] {
        c.U64(m_qwLocationTime);
        c.U32(m_dwLocationValueA);
        location();
    };
    // A 16-bit length field. CreatePacketFromInfo refuses payloads above 0xFFFF for the types that
    // use it, so the cast loses nothing there.
    auto short16 = [&] {
        uint16_t w = static_cast<uint16_t>(declared);
        c.U16(w);
        declared = w;
    };
    // The channel index shrinks to one signed byte on the wire, so a byte of 0xFF reads back as
    // 0xFFFFFFFF, not 255.
    auto channelBytes = [&] {
        int iIndex = static_cast<int>(m_dwChannelIndex);
        c.S8(iIndex);
        m_dwChannelIndex = static_cast<uint32_t>(iIndex);
        c.S8(m_iChannelType);
    };
    // The in-place lists: written from m_pListBytes, kept in place on reading
    // (they count as the payload there, so the length check covers them).
    auto list = [&](int iEntrySize) {
        c.U16(m_wCount);
        // Three entries of type 55 take 3 * 8 = 24 bytes. With a 16-bit count the product cannot
        // overflow an int.
        const int iBytes = iEntrySize * m_wCount;
        if (c.IsWriting()) {
            if (m_pListBytes != nullptr)
                std::memcpy(c.WriteHere(), m_pListBytes, static_cast<size_t>(iBytes));
            else
                std::memset(c.WriteHere(), 0, static_cast<size_t>(iBytes));
            c.Skip(iBytes);
        } else {
            // The cursor stays at the start of the list, so ParsePacket finds these bytes as what
            // remains and compares them with the declared size. Skipping them here would pass the
            // end of a short packet unnoticed.
            m_pListBytes = c.Here();
        }
        declared = c.IsWriting() ? 0 : static_cast<uint32_t>(iBytes);
    };

    if (IsMediaType(m_bptPacketType)) {
        media();
        return true;
    }
    switch (m_bptPacketType) {
    case 6: case 7: case 38:
        c.Route(m_route);
        c.U32(m_dwPlaybackValue1);
        c.U32(m_dwPlaybackValue2);
        c.U32Of64(m_qwPlaybackValue3);
        c.U32(m_dwPlaybackValue4);
        media();
        return true;
    case 4: case 5: c.U32(m_dwControlValue); return true;
    case 8:
        c.U32(m_dwFlags);
        c.U32(m_dwValue1);
        c.U32(m_dwValue2);
        c.U32(m_dwValue3);
        c.U64(m_qwValue4);
        c.U64(m_qwValue5);
        c.U64(m_qwValue6);
        return true;
    // These types are complete with the five leading bytes. Returning true sets them apart from
    // unknown types, which ParsePacket rejects with BPR_NO_LAYOUT.
    case 9: case 11: case 16: case 17: return true;
    case 10: c.U32(m_dwConnectionToken); return true;
    case 13: short16(); return true;
    case 14: block(); return true;
    case 15:
        c.Route(m_route);
        c.U64(m_qwTransferLength);
        c.U32(m_dwDeviceID);
        block();
        return true;
    case 18:
        c.U32(m_dwFlags);
        c.U32(m_dwPacketIndex);
        c.U32(m_dwAckSerial);
        short16();
        return true;
    case 19: location(); return true;
    case 29: location29(); return true;
    case 35:
        c.U32(m_dwLocationValueB);
        location29();
        return true;
    case 20: c.U32(m_dwDeviceID); c.U8(m_bySmall[1]); return true;
    case 22: case 23: c.Route(m_route); c.U32(m_dwToken); c.U32(m_dwDeviceID); return true;
    case 24: c.U32(m_dwToken); return true;
    case 25: case 26: c.U32(m_dwToken); c.U32(declared); return true;
    case 27: c.U32(m_dwDeviceID); c.U32(m_dwDeviceValue); return true;
    case 28:
        c.U32(m_dwDeviceID);
        c.U32(m_dwFlags);
        c.Unsigned(m_dMeasurement1, 100.0);
        c.Unsigned(m_dMeasurement2, 10000.0);
        c.U32(m_dwDeviceValue2);
        return true;
    case 31: c.U32(m_dwDeviceID); c.U32(m_dwDeviceValue2); return true;
    case 32:
        c.Route(m_route);
        c.U64(m_qwTimestamp);
        location();
        c.U32(m_dwStatusValue1);
        c.U32(m_dwStatusValue2);
        c.S8(m_iDeliveryMode);
        return true;
    case 33:
        c.Route(m_route);
        c.U32(m_dwDeviceID);
        c.U32(m_dwToken);
        c.U64(m_qwFileOffset);
        c.U64(m_qwEndValue);
        return true;
    case 37: c.Route(m_route); c.U32(m_dwDeviceID); c.U32(m_dwToken); c.U64(m_qwFileOffset); return true;
    case 55:
        c.Route(m_route);
        c.U32(m_dwDeviceID);
        c.U32(m_dwToken);
        list(8);
        return true;
    case 34:
        c.U32(m_dwDeviceID);
        c.U32(m_dwValue1);
        c.U32(m_dwValue2);
        c.U32(m_dwValue3);
        c.U32(m_dwValue4);
        c.U32(m_dwFlags);
        return true;
    case 36: {
        c.U32(m_dwDeviceID);
        c.U32(m_dwFlags);
        c.U32(m_dwValue1);
        for (uint8_t& b : m_bySmall)
            c.U8(b);
        // This type declares its payload length in a single byte, hence the limit of 0xFF in
        // CreatePacketFromInfo.
        uint8_t by = static_cast<uint8_t>(declared);
        c.U8(by);
        declared = by;
        return true;
    }
    case 40: c.U32(m_dwDeviceID); channelBytes(); c.U32(m_dwPacketIndex); c.U64(m_qwTimestamp); return true;
    case 41: c.U32(m_dwDeviceID); channelBytes(); c.U32(m_dwPacketIndex); c.U32(m_dwValue1); return true;
    case 43: c.U32(m_dwDeviceID); return true;
    case 44: c.U8(m_bySession); c.U32(m_dwPacketIndex); short16(); return true;
    case 45: c.U8(m_bySession); c.U32(m_dwAckSerial); return true;
    case 46: case 49: case 62: c.U8(m_bySession); return true;
    case 47: case 48: c.U8(m_bySession); c.U16(m_wFrames); c.U16(m_wFrameSize); return true;
    case 53: c.U8(m_bySession); list(4); return true;
    case 54: c.U8(m_bySession); c.U32(m_dwFlags); return true;
    case 51: c.U32(m_dwDeviceID); c.U16(m_wValue1); c.U16(m_wValue2); return true;
    case 65: case 66:
        c.Route(m_route);
        c.U32(m_dwDeviceID);
        c.U16(m_wValue);
        c.U32(m_dwToken);
        c.U32(declared);
        return true;
    default:
        return false;
    }
}

// Builds the wire form in the packet's own block from the type, fields, route and payload pointer,
// which must all be set before. m_bValid is true afterwards only if every step succeeded.
bool SBinaryPacketFields::CreatePacketFromInfo()
{
    m_bValid = false;
    CTraceScope trace("BPF::CPFI");
    STraceVariable lengthVariable;
    InitTraceVariable(&lengthVariable, "m_iPacketLength", &m_iPacketLength, TraceInt32);
    AddTraceVariable(&trace, &lengthVariable);

    // A payload longer than its length field could declare would be cut.
    const int iPayload = HasPayload() ? m_iPayloadLength : 0;
    // The limit follows the width of the type's length field. Without it, 70000 bytes in a type 13
    // packet would be declared as 70000 - 65536 = 4464.
    int iFieldMax = INT32_MAX - 0x10000;
    if (m_bptPacketType == 13 || m_bptPacketType == 18 || m_bptPacketType == 44)
        iFieldMax = 0xFFFF;
    else if (m_bptPacketType == 36)
        iFieldMax = 0xFF;
    if (iPayload < 0 || iPayload > iFieldMax || (iPayload > 0 && m_pPayloadPtr == nullptr) ||
        m_route.size() > 0x1000000)
        return false;

    // A payload that is not inline stays out of the buffer and the packet length; its length is
    // still declared in the fields, and GetTrailingBuffer hands out its bytes.
    m_iPacketLength = GetHeaderSize() + (m_bPayloadInline ? iPayload : 0);
    uint8_t* pBuffer = static_cast<uint8_t*>(m_block.Reserve(m_iPacketLength));
    if (pBuffer == nullptr)
        return false;
    m_pBuffer = pBuffer;
    m_bValid = PutInfoInPacket(true);
    return m_bValid;
}

// Writes the header and fields into the current buffer, whose length must already be set. With
// bCopyPayload false the payload bytes are left as they are while the fields before them are
// rewritten.
bool SBinaryPacketFields::PutInfoInPacket(bool bCopyPayload)
{
    CTraceScope trace("BPF::PIIP");
    STraceVariable typeVariable;
    InitTraceVariable(&typeVariable, "m_bptPacketType", &m_bptPacketType, TraceInt32);
    AddTraceVariable(&trace, &typeVariable);
    if (m_pBuffer == nullptr || GetHeaderSize() > m_iPacketLength)
        return false;

    m_pBuffer[0] = 'C';
    m_pBuffer[1] = 'V';
    m_pBuffer[2] = 'N';
    m_pBuffer[3] = static_cast<uint8_t>(m_bptPacketType);
    m_pBuffer[4] = m_byVersion;
    CBinaryPacketCursor cursor(m_pBuffer, nullptr, 5);
    uint32_t declared = m_iPayloadLength > 0 ? static_cast<uint32_t>(m_iPayloadLength) : 0;
    // A type without a layout can be written only as the five bytes already stored above.
    if (!TransferFixedFields(cursor, declared))
        return m_iPacketLength == 5;

    if (HasPayload() && m_bPayloadInline && m_iPayloadLength > 0) {
        CTraceScope payloadTrace("BPF::APTP");
        STraceVariable pointerVariable;
        STraceVariable lengthVariable;
        InitTraceVariable(&pointerVariable, "m_pPayloadPtr", &m_pPayloadPtr, TracePointer);
        InitTraceVariable(&lengthVariable, "m_iPayloadLength", &m_iPayloadLength, TraceInt32);
        AddTraceVariable(&payloadTrace, &pointerVariable);
        AddTraceVariable(&payloadTrace, &lengthVariable);
        if (cursor.Position() + m_iPayloadLength != m_iPacketLength)
            return false;
        // A payload already in its place needs no copy, and memmove allows a source that overlaps
        // the target.
        if (bCopyPayload && m_pPayloadPtr != cursor.WriteHere())
            std::memmove(cursor.WriteHere(), m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
        cursor.Skip(m_iPayloadLength);
    }
    // Fails when the walk and GetHeaderSize disagree about the size, for instance after a field
    // was added to only one of them.
    return cursor.Position() == m_iPacketLength;
}

// Returns a BPR_ code, and only BPR_OK leaves m_bValid true. The payload and list pointers lead
// into pBytes, so the caller must keep those bytes alive until the packet is done with them or
// DetachBuffer has run.
int SBinaryPacketFields::ParsePacket(const uint8_t* pBytes, int iLength)
{
    m_bValid = false;
    if (pBytes == nullptr || iLength < 5)
        return BPR_TOO_SHORT;
    // Parsed in place: the buffer is the caller's and is not written.
    m_pBuffer = const_cast<uint8_t*>(pBytes);
    m_iPacketLength = iLength;
    if (pBytes[0] != 'C' || pBytes[1] != 'V' || pBytes[2] != 'N')
        return BPR_BAD_MAGIC;
    // The type byte is signed, so 0x80 and above become negative types, which match no layout.
    m_bptPacketType = static_cast<int8_t>(pBytes[3]);
    m_byVersion = pBytes[4];
    if (m_byVersion != kBinaryPacketVersion)
        return BPR_BAD_VERSION;

    // Sizes m_route before the real read so that GetHeaderSize can count the entries. Limiting the
    // count first also keeps 4 * count small enough for the int comparison: 50 entries take 200
    // bytes.
    auto readRoute = [&](int iMinimum) {
        const uint32_t count = ReadU32LE(pBytes + 5);
        if (count > kMaxRouteEntries || iLength < static_cast<int>(4 * count) + iMinimum)
            return false;
        m_route.resize(count);
        return true;
    };
    // GetHeaderSize cannot be used here because m_wCount is still that of an earlier use. The 27
    // bytes are 19 of fixed fields without route entries plus one 8-byte list entry, so a packet
    // with an empty list is refused.
    if (m_bptPacketType == 55) {
        if (iLength < 27)
            return BPR_TOO_SHORT;
        if (!readRoute(9))
            return BPR_BAD_ROUTE;
        if (iLength < 4 * static_cast<int>(m_route.size()) + 27)
            return BPR_SHORT_ROUTED_HEADER;
    } else if (IsRoutedType(m_bptPacketType)) {
        if (iLength < 9)
            return BPR_TOO_SHORT;
        if (!readRoute(9))
            return BPR_BAD_ROUTE;
        if (iLength < GetHeaderSize())
            return BPR_SHORT_ROUTED_HEADER;
    } else if (m_bptPacketType == 53) {
        // Eight bytes up to the list plus one 4-byte entry. The count is not yet read, so the rest
        // of the list is checked by the payload comparison at the end.
        if (iLength < 12)
            return BPR_TOO_SHORT;
    } else if (iLength < GetHeaderSize()) {
        return BPR_SHORT_HEADER;
    }

    CBinaryPacketCursor cursor(nullptr, pBytes, 5);
    uint32_t declared = 0;
    if (!TransferFixedFields(cursor, declared))
        return BPR_NO_LAYOUT;
    // Marks the decoded field only; the buffer keeps the flags as sent. Types 29 and 35 share the
    // location fields but do not get this mark.
    if (m_bptPacketType == 19)
        m_dwFlags |= LOCATION_FLAG_RECEIVED;

    // Everything behind the fixed fields counts as payload, for types 53 and 55 the list itself.
    // Types that declare no length keep 0, so extra bytes after them end in BPR_PAYLOAD_MISMATCH.
    const int iRemaining = iLength - cursor.Position();
    m_iPayloadLength = iRemaining;
    m_pPayloadPtr = pBytes + cursor.Position();
    m_bPayloadInline = true;
    // Compared in 64 bits because a declared 0xFFFFFFFF would turn into -1 as an int and could not
    // be told from a real length by sign alone.
    m_bValid = static_cast<int64_t>(iRemaining) == static_cast<int64_t>(declared);
    return m_bValid ? BPR_OK : BPR_PAYLOAD_MISMATCH;
}

// Gives the packet its own copy, so the caller's buffer may go away. Does nothing if there is no
// buffer or it is already the block; when reserving fails, all pointers still lead to the old
// bytes.
bool SBinaryPacketFields::DetachBuffer()
{
    if (m_pBuffer == nullptr || m_pBuffer == m_block.GetData())
        return true;
    // The old bytes may not lie in the block, so reserving never moves them.
    uint8_t* pCopy = static_cast<uint8_t*>(m_block.Reserve(m_iPacketLength));
    if (pCopy == nullptr)
        return false;
    std::memcpy(pCopy, m_pBuffer, static_cast<size_t>(m_iPacketLength));
    // Pointers into the old buffer move by their offset. A payload held elsewhere is not copied
    // and keeps its pointer, so its owner must still keep it alive.
    if (m_pPayloadPtr != nullptr && m_pPayloadPtr >= m_pBuffer && m_pPayloadPtr < m_pBuffer + m_iPacketLength)
        m_pPayloadPtr = pCopy + (m_pPayloadPtr - m_pBuffer);
    if (m_pListBytes != nullptr && m_pListBytes >= m_pBuffer && m_pListBytes <= m_pBuffer + m_iPacketLength)
        m_pListBytes = pCopy + (m_pListBytes - m_pBuffer);
    m_pBuffer = pCopy;
    return true;
}

// Called once for each finished transport; returns true only for the call that completes the
// packet. With two pending, the first call takes 2 to 1 and returns false, the second takes 1 to 0
// and goes on.
bool SBinaryPacketFields::OnTransported(const void* pData, int iByteCount, int iResult)
{
    // Several transports may finish at once: only the one that takes the
    // count from 1 to 0 completes the packet, and a stray report is ignored.
    int iPending = m_iPendingTransports.load();
    // A failed exchange reloads iPending, so the test for a stray report runs again on the fresh
    // count. After success iPending holds the count before the decrement, which is why 1 means
    // last.
    do {
        if (iPending <= 0)
            return false;
    } while (!m_iPendingTransports.compare_exchange_weak(iPending, iPending - 1));
    m_iLastResult.store(iResult);
    if (iPending != 1)
        return false;

    // The handler runs outside the lock and before the pool status changes, so the packet is not
    // given back while the handler may still use it. It receives the data and result of the last
    // transport only.
    m_bInTransport = false;
    if (m_pCompletionHandler != nullptr)
        m_pCompletionHandler->OnTransported(pData, iByteCount, iResult);
    bool bGiveBack = false;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const int iStatus = m_iPoolStatus.load();
        // A reserved packet falls back to BPS_RESERVED and stays with its holder, while a
        // send-once packet goes back to the pool. Other statuses are left alone.
        if (iStatus == BPS_SEND_RESERVE)
            m_iPoolStatus.store(BPS_RESERVED);
        else
            bGiveBack = iStatus == BPS_SEND_ONCE;
    }
    // Given back once the packet lock is released: a pool resize run by the
    // return rebuilds the packet, lock included.
    if (bGiveBack)
        GiveBack();
    // No member may be used from here on, since giving the packet back may have rebuilt it.
    return true;
}

// Offers the payload as a separate piece when it is not part of the buffer. Index 1 is the only
// one answered, so a caller stepping through indexes stops at 2.
bool SBinaryPacketFields::GetTrailingBuffer(int iIndex, const void*& pData, int& iLength)
{
    if (iIndex != 1 || m_bPayloadInline)
        return false;
    pData = m_pPayloadPtr;
    iLength = m_iPayloadLength;
    return true;
}

// Does nothing for a packet without a pool, which is the state Clear leaves until m_pPool is set.
void SBinaryPacketFields::GiveBack()
{
    if (m_pPool != nullptr)
        m_pPool->ReturnPacket(this);
}

// Gives 0 both for an unlisted channel and for one with playback packets only, such as channel 3.
int SBinaryPacketFields::MediaTypeOfChannel(int iChannelType)
{
    for (const SChannelMapping& m : kChannelMappings)
        if (m.iChannelType == iChannelType)
            return m.iMediaType;
    return 0;
}

int SBinaryPacketFields::PlaybackTypeOfChannel(int iChannelType)
{
    for (const SChannelMapping& m : kChannelMappings)
        if (m.iChannelType == iChannelType)
            return m.iPlaybackType;
    return 0;
}

// Searches both type columns, so 50 gives channel 6 and 38 gives channel 8. Type 0 is excluded
// because it would match the first row's empty playback column and wrongly give channel 1.
int SBinaryPacketFields::ChannelOfPacketType(int iPacketType)
{
    for (const SChannelMapping& m : kChannelMappings)
        if (iPacketType != 0 && (m.iMediaType == iPacketType || m.iPlaybackType == iPacketType))
            return m.iChannelType;
    return 0;
}

const char* SBinaryPacketFields::StatusText(int iStatus)
{
    // The order follows the BPS_ values, so a new status needs its text at the same index and a
    // higher bound below.
    static const char* const kTexts[] = {"Avail", "Lock", "Send Res.", "Send Once", "Reserved"};
    return iStatus >= 0 && iStatus < 5 ? kTexts[iStatus] : "";
}

uint32_t SBinaryPacketFields::GetListedSerial(int iIndex) const
{
    // m_bValid is what guarantees after a parse that m_wCount entries really lie behind the
    // pointer. A result of 0 can therefore mean a refused request or a stored 0.
    if (!m_bValid || m_pListBytes == nullptr || m_bptPacketType != 53 || iIndex < 0 || iIndex >= m_wCount)
        return 0;
    return ReadU32LE(m_pListBytes + 4 * iIndex);
}

uint64_t SBinaryPacketFields::GetListedValue(int iIndex) const
{
    if (!m_bValid || m_pListBytes == nullptr || m_bptPacketType != 55 || iIndex < 0 || iIndex >= m_wCount)
        return 0;
    // Read bytewise by offset rather than through a uint64_t pointer: the list starts at 19 plus
    // the route bytes, which is not aligned to 8.
    return ReadU64LE(m_pListBytes + 8 * iIndex);
}
