/*
 * Builds, moves and frees AMF0 values and converts them to and from their wire bytes. Encoding and
 * decoding mirror each other: EncodeAt and DecodeAt deal with scalars and text and hand objects
 * and arrays to a container function, which comes back to them for each nested value. The position
 * goes into each step and comes back advanced, or as -1, which every caller passes up so that the
 * recursion ends at once. The public functions start it at depth zero.
 */
#include "messaging/rtmp/AmfValue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/text/ByteOrder.h"

SAmfValue::SAmfValue(SAmfValue&& other) noexcept : m_iType(other.m_iType)
{
    // Copies all eight bytes of the union whichever member is in use, so a number, a boolean and
    // an owned pointer move the same way. The source must then lose its type and pointer, or both
    // destructors would delete one object.
    std::memcpy(static_cast<void*>(&m_dNumber), &other.m_dNumber, sizeof(m_dNumber));
    other.m_iType = AMF_UNDEFINED;
    other.m_pOwned = nullptr;
}

SAmfValue& SAmfValue::operator=(SAmfValue&& other) noexcept
{
    if (this != &other) {
        // Frees the old content before it is overwritten. The self check above matters here:
        // clearing would otherwise destroy the very value about to be moved.
        Clear();
        m_iType = other.m_iType;
        std::memcpy(static_cast<void*>(&m_dNumber), &other.m_dNumber, sizeof(m_dNumber));
        other.m_iType = AMF_UNDEFINED;
        other.m_pOwned = nullptr;
    }
    return *this;
}

SAmfValue SAmfValue::Number(double dValue)
{
    SAmfValue value;
    value.m_iType = AMF_NUMBER;
    value.m_dNumber = dValue;
    return value;
}

SAmfValue SAmfValue::Boolean(bool bValue)
{
    SAmfValue value;
    value.m_iType = AMF_BOOLEAN;
    // The boolean covers only part of the union; writing the pointer first leaves the remaining
    // bytes set too, as a move copies all of them.
    value.m_pOwned = nullptr;
    value.m_bBoolean = bValue;
    return value;
}

SAmfValue SAmfValue::String(std::string text)
{
    SAmfValue value;
    // An owning type must go with a real pointer: the getters hand it out by type alone, and the
    // encoder dereferences it without a check.
    value.m_pOwned = new std::string(std::move(text));
    value.m_iType = AMF_STRING;
    return value;
}

SAmfValue SAmfValue::Object(CAmfObject object)
{
    SAmfValue value;
    value.m_pOwned = new CAmfObject(std::move(object));
    value.m_iType = AMF_OBJECT;
    return value;
}

SAmfValue SAmfValue::EcmaArray(std::unique_ptr<CAmfValueList> pDense, std::unique_ptr<CAmfObject> pNamed)
{
    SAmfValue value;
    auto* pArray = new SAmfEcmaArray;
    pArray->pDense = std::move(pDense);
    pArray->pNamed = std::move(pNamed);
    value.m_pOwned = pArray;
    value.m_iType = AMF_ECMA_ARRAY;
    return value;
}

SAmfValue SAmfValue::StrictArray(CAmfValueList values)
{
    SAmfValue value;
    value.m_pOwned = new CAmfValueList(std::move(values));
    value.m_iType = AMF_STRICT_ARRAY;
    return value;
}

// The type must be one without a payload. The pointer stays null, so a string or object type made
// here would give the encoder nothing to dereference.
SAmfValue SAmfValue::OfType(int iType)
{
    SAmfValue value;
    value.m_iType = iType;
    return value;
}

// The type is the only record of what the untyped pointer refers to, so each case must cast back
// to exactly what the factory allocated. Deleting a container destroys its values, whose
// destructors come back here, so a whole tree is freed. The reset at the end makes a second call
// harmless.
void SAmfValue::Clear()
{
    switch (m_iType) {
    case AMF_STRING:
        delete static_cast<std::string*>(m_pOwned);
        break;
    case AMF_OBJECT:
        delete static_cast<CAmfObject*>(m_pOwned);
        break;
    case AMF_ECMA_ARRAY:
        delete static_cast<SAmfEcmaArray*>(m_pOwned);
        break;
    case AMF_STRICT_ARRAY:
        delete static_cast<CAmfValueList*>(m_pOwned);
        break;
    default:
        break;
    }
    m_iType = AMF_UNDEFINED;
    m_pOwned = nullptr;
}

const std::string* SAmfValue::GetString() const
{
    return m_iType == AMF_STRING ? static_cast<const std::string*>(m_pOwned) : nullptr;
}

const CAmfObject* SAmfValue::GetObject() const
{
    return m_iType == AMF_OBJECT ? static_cast<const CAmfObject*>(m_pOwned) : nullptr;
}

const SAmfEcmaArray* SAmfValue::GetEcmaArray() const
{
    return m_iType == AMF_ECMA_ARRAY ? static_cast<const SAmfEcmaArray*>(m_pOwned) : nullptr;
}

const CAmfValueList* SAmfValue::GetStrictArray() const
{
    return m_iType == AMF_STRICT_ARRAY ? static_cast<const CAmfValueList*>(m_pOwned) : nullptr;
}

// Searches in the order of insertion, as duplicate names are kept. The pointer refers into the
// object's vector, so adding a property may invalidate it.
const SAmfValue* CAmfObject::Find(const std::string& name) const
{
    for (const SAmfProperty& property : m_properties)
        if (property.name == name)
            return &property.value;
    return nullptr;
}

void AddProperty(CAmfObject& object, std::string name, SAmfValue value)
{
    object.Add(std::move(name), std::move(value));
}

namespace {

int EncodeAt(const SAmfValue& value, uint8_t* pBuffer, int iPosition, int iCapacity, int iDepth);
int EncodeProperties(const CAmfObject& object, uint8_t* pBuffer, int iPosition, int iCapacity, int iDepth);
int EncodeList(const CAmfValueList& values, uint8_t* pBuffer, int iPosition, int iCapacity, int iDepth);

// A u16 length and the bytes; -1 past 65535 bytes or the room left.
int EncodeText(const std::string& text, uint8_t* pBuffer, int iPosition, int iCapacity)
{
    // An exact fit passes: "abc" at position 10 needs a capacity of at least 15, is written as 00
    // 03 and three bytes, and returns 15.
    if (text.size() > 0xFFFF || iPosition < 0 || static_cast<int64_t>(iCapacity) - iPosition < 2 + static_cast<int64_t>(text.size()))
        return -1;
    WriteU16BE(static_cast<uint16_t>(text.size()), pBuffer + iPosition);
    if (!text.empty())
        std::memcpy(pBuffer + iPosition + 2, text.data(), text.size());
    return iPosition + 2 + static_cast<int>(text.size());
}

// Names go out without a type byte, each followed by its value. The end is an empty name and the
// end marker, so a single property a = true becomes 00 01 61 01 01 00 00 09.
int EncodeProperties(const CAmfObject& object, uint8_t* pBuffer, int iPosition, int iCapacity, int iDepth)
{
    for (const SAmfProperty& property : object.GetProperties()) {
        iPosition = EncodeText(property.name, pBuffer, iPosition, iCapacity);
        if (iPosition < 0)
            return -1;
        iPosition = EncodeAt(property.value, pBuffer, iPosition, iCapacity, iDepth);
        if (iPosition < 0)
            return -1;
    }
    // Checked even for an object without properties, which still takes these three bytes.
    if (iCapacity - iPosition < 3)
        return -1;
    pBuffer[iPosition] = 0;
    pBuffer[iPosition + 1] = 0;
    pBuffer[iPosition + 2] = AMF_OBJECT_END;
    return iPosition + 3;
}

// Writes the values back to back with neither count nor end marker; a strict or ECMA array's
// header is written by the caller. An empty list returns the position unchanged.
int EncodeList(const CAmfValueList& values, uint8_t* pBuffer, int iPosition, int iCapacity, int iDepth)
{
    for (const SAmfValue& value : values.GetValues()) {
        iPosition = EncodeAt(value, pBuffer, iPosition, iCapacity, iDepth);
        if (iPosition < 0)
            return -1;
    }
    return iPosition;
}

// Objects and arrays, apart from the scalars so that the recursion carries
// only this small frame.
[[gnu::noinline]] int EncodeContainer(const SAmfValue& value, uint8_t* pBuffer, int iPosition, int iCapacity,
                                      int iDepth)
{
    const int iType = value.GetType();
    uint8_t* p = pBuffer + iPosition;
    const int iRoom = iCapacity - iPosition;
    // An outermost container has depth 0, so 32 nested ones pass and the 33rd, at depth 32, fails.
    // Scalars inside the innermost are not affected.
    if (iDepth >= kAmfMaxNestingDepth)
        return -1;
    switch (iType) {
    case AMF_OBJECT:
        // Needs no room check of its own, since EncodeAt has made sure of one byte; what follows
        // checks for itself.
        p[0] = AMF_OBJECT;
        return EncodeProperties(*value.GetObject(), pBuffer, iPosition + 1, iCapacity, iDepth + 1);
    case AMF_ECMA_ARRAY: {
        if (iRoom < 5)
            return -1;
        const SAmfEcmaArray* pArray = value.GetEcmaArray();
        // The count written is that of the dense part alone, zero without one; named properties
        // are not included.
        const size_t count = pArray->pDense ? pArray->pDense->GetCount() : 0;
        if (count > 0xFFFFFFFFu)
            return -1;
        p[0] = AMF_ECMA_ARRAY;
        WriteU32BE(static_cast<uint32_t>(count), p + 1);
        iPosition += 5;
        if (pArray->pDense) {
            iPosition = EncodeList(*pArray->pDense, pBuffer, iPosition, iCapacity, iDepth + 1);
            if (iPosition < 0)
                return -1;
        }
        if (pArray->pNamed)
            iPosition = EncodeProperties(*pArray->pNamed, pBuffer, iPosition, iCapacity, iDepth + 1);
        return iPosition;
    }
    case AMF_STRICT_ARRAY: {
        if (iRoom < 5)
            return -1;
        const CAmfValueList* pList = value.GetStrictArray();
        if (pList->GetCount() > 0xFFFFFFFFu)
            return -1;
        // A list holding just true becomes 0A 00 00 00 01 01 01: marker, four-byte count, then the
        // value with its own marker.
        p[0] = AMF_STRICT_ARRAY;
        WriteU32BE(static_cast<uint32_t>(pList->GetCount()), p + 1);
        return EncodeList(*pList, pBuffer, iPosition + 5, iCapacity, iDepth + 1);
    }
    default:
        return -1;
    }
}

int EncodeAt(const SAmfValue& value, uint8_t* pBuffer, int iPosition, int iCapacity, int iDepth)
{
    // Guarantees one byte for the marker, which is why the text and marker-only cases below write
    // it without another check.
    if (iPosition < 0 || iPosition >= iCapacity)
        return -1;
    const int iType = value.GetType();
    uint8_t* p = pBuffer + iPosition;
    const int iRoom = iCapacity - iPosition;
    switch (iType) {
    case AMF_NUMBER: {
        if (iRoom < 9)
            return -1;
        const double d = value.GetNumber();
        uint64_t bits;
        // Takes the bit pattern of the double, which then goes out with its high byte first: 1.0
        // becomes 00 3F F0 and six zero bytes.
        std::memcpy(&bits, &d, sizeof(bits));
        p[0] = AMF_NUMBER;
        WriteU64BE(bits, p + 1);
        return iPosition + 9;
    }
    case AMF_BOOLEAN:
        if (iRoom < 2)
            return -1;
        p[0] = AMF_BOOLEAN;
        p[1] = value.GetBoolean() ? 1 : 0;
        return iPosition + 2;
    case AMF_STRING:
        p[0] = AMF_STRING;
        return EncodeText(*value.GetString(), pBuffer, iPosition + 1, iCapacity);
    case AMF_NULL:
    case AMF_UNDEFINED:
    case AMF_OBJECT_END:
    case AMF_UNSUPPORTED:
        p[0] = static_cast<uint8_t>(iType);
        return iPosition + 1;
    default:
        break;
    }
    // Unknown types get here as well and are refused by the default case there.
    return EncodeContainer(value, pBuffer, iPosition, iCapacity, iDepth);
}

int DecodeAt(const uint8_t* pBuffer, int iPosition, int iSize, SAmfValue& out, int iDepth);

// A u16 length and that many bytes.
int DecodeText(const uint8_t* pBuffer, int iPosition, int iSize, std::string& out)
{
    if (iSize - iPosition < 2)
        return -1;
    const int iLength = ReadU16BE(pBuffer + iPosition);
    iPosition += 2;
    // Compares with the bytes left before touching the output: a length of 5 with 3 bytes
    // remaining gives -1. A length of zero is valid and gives an empty text.
    if (iSize - iPosition < iLength)
        return -1;
    out.assign(reinterpret_cast<const char*>(pBuffer + iPosition), static_cast<size_t>(iLength));
    return iPosition + iLength;
}

// A property named by the text at the position, its value undefined.
[[gnu::noinline]] int DecodeName(const uint8_t* pBuffer, int iPosition, int iSize, CAmfObject& object,
                                 SAmfValue*& pValue)
{
    std::string name;
    iPosition = DecodeText(pBuffer, iPosition, iSize, name);
    // On failure the pointer is not set, so the caller must look at the position first.
    if (iPosition >= 0)
        pValue = &object.AddEmpty(std::move(name));
    return iPosition;
}

// Kept out of line because of its local string: inlined into DecodeAt, it would enlarge the frame
// of every nesting level.
[[gnu::noinline]] int DecodeString(const uint8_t* pBuffer, int iPosition, int iSize, SAmfValue& out)
{
    std::string text;
    iPosition = DecodeText(pBuffer, iPosition, iSize, text);
    if (iPosition >= 0)
        out = SAmfValue::String(std::move(text));
    return iPosition;
}

// Properties up to the one whose value is the object end. Each property is
// added before its value is decoded into it, so no name or value waits on
// the stack while a nested value is decoded.
int DecodeProperties(const uint8_t* pBuffer, int iPosition, int iSize, CAmfObject& object, int iDepth)
{
    for (;;) {
        SAmfValue* pValue = nullptr;
        iPosition = DecodeName(pBuffer, iPosition, iSize, object, pValue);
        if (iPosition < 0)
            return -1;
        // Refers into this object's vector. Nested values are added to other containers, so it
        // stays valid until the next round adds a property here.
        SAmfValue& value = *pValue;
        iPosition = DecodeAt(pBuffer, iPosition, iSize, value, iDepth);
        if (iPosition < 0)
            return -1;
        // The end is recognised by the value's type, not by an empty name. For 00 00 09 a property
        // with an empty name is added, receives the end marker as its value and is removed again.
        // Input that stops before the marker fails in one of the decoding steps above.
        if (value.GetType() == AMF_OBJECT_END) {
            object.RemoveLast();
            return iPosition;
        }
    }
}

// Objects and arrays, apart from the scalars so that the recursion carries
// only this small frame.
[[gnu::noinline]] int DecodeContainer(const uint8_t* pBuffer, int iPosition, int iSize, SAmfValue& out, int iType,
                                      int iDepth)
{
    if (iDepth >= kAmfMaxNestingDepth)
        return -1;
    const int iLeft = iSize - iPosition;
    switch (iType) {
    case AMF_OBJECT: {
        // The empty object is put in place first and filled there, so a failure leaves it half
        // built; DecodeValue clears that for its callers.
        out = SAmfValue::Object(CAmfObject());
        return DecodeProperties(pBuffer, iPosition, iSize, *out.GetMutableObject(), iDepth + 1);
    }
    case AMF_ECMA_ARRAY: {
        // The count is only a hint: properties follow, up to the object end.
        if (iLeft < 4)
            return -1;
        // The dense part stays null: every entry, even one named like an index, becomes a named
        // property.
        out = SAmfValue::EcmaArray(nullptr, std::make_unique<CAmfObject>());
        return DecodeProperties(pBuffer, iPosition + 4, iSize, *out.GetMutableEcmaArray()->pNamed, iDepth + 1);
    }
    case AMF_STRICT_ARRAY: {
        if (iLeft < 4)
            return -1;
        const uint32_t dwCount = ReadU32BE(pBuffer + iPosition);
        iPosition += 4;
        // Every value takes at least one byte, so a count beyond the bytes
        // left fails without trying each.
        if (dwCount > static_cast<uint32_t>(iSize - iPosition))
            return -1;
        out = SAmfValue::StrictArray(CAmfValueList());
        CAmfValueList& values = *out.GetMutableStrictArray();
        // With 0A 00 00 00 02 05 05 the count is 2 and two bytes are left, which gives two nulls;
        // a count of 3 would have been refused above.
        for (uint32_t i = 0; i < dwCount; ++i) {
            iPosition = DecodeAt(pBuffer, iPosition, iSize, values.AddEmpty(), iDepth + 1);
            if (iPosition < 0)
                return -1;
        }
        return iPosition;
    }
    default:
        return -1;
    }
}

int DecodeAt(const uint8_t* pBuffer, int iPosition, int iSize, SAmfValue& out, int iDepth)
{
    // Drops any former content first, so it cannot survive a failed decode.
    out.Clear();
    if (pBuffer == nullptr || iPosition < 0 || iPosition >= iSize)
        return -1;
    // From here on the position is past the marker, and the bytes left may be zero.
    const int iType = pBuffer[iPosition++];
    const int iLeft = iSize - iPosition;
    switch (iType) {
    case AMF_NUMBER: {
        if (iLeft < 8)
            return -1;
        const uint64_t bits = ReadU64BE(pBuffer + iPosition);
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        out = SAmfValue::Number(d);
        return iPosition + 8;
    }
    case AMF_BOOLEAN:
        if (iLeft < 1)
            return -1;
        // Any nonzero byte counts as true, although the encoder writes only 1.
        out = SAmfValue::Boolean(pBuffer[iPosition] != 0);
        return iPosition + 1;
    case AMF_STRING:
        return DecodeString(pBuffer, iPosition, iSize, out);
    case AMF_NULL:
    case AMF_UNDEFINED:
    case AMF_OBJECT_END:
    case AMF_UNSUPPORTED:
        // The object end is accepted as a value of its own, because DecodeProperties relies on
        // seeing it to stop.
        out = SAmfValue::OfType(iType);
        return iPosition;
    default:
        break;
    }
    return DecodeContainer(pBuffer, iPosition, iSize, out, iType, iDepth);
}

} // namespace

int EncodeValue(const SAmfValue& value, uint8_t* pBuffer, int iPosition, int iCapacity)
{
    if (pBuffer == nullptr)
        return -1;
    return EncodeAt(value, pBuffer, iPosition, iCapacity, 0);
}

int EncodeValues(const CAmfValueList& values, uint8_t* pBuffer, int iPosition, int iCapacity)
{
    // An empty list never reaches the range check in EncodeAt, so a negative position has to be
    // caught here.
    if (pBuffer == nullptr || iPosition < 0)
        return -1;
    return EncodeList(values, pBuffer, iPosition, iCapacity, 0);
}

bool EncodeValuesToBytes(const CAmfValueList& values, std::vector<uint8_t>& out, int iMaxLength)
{
    // Starts over with four times the room after each failure: a limit of 10000 gives attempts at
    // 1024, 4096 and 10000 bytes. The product is taken in 64 bits so it cannot overflow. As -1
    // does not tell the reason, a value nested too deep is also retried up to the limit.
    for (int iCapacity = std::min(1024, iMaxLength);; iCapacity = static_cast<int>(std::min<int64_t>(
                                                           static_cast<int64_t>(iCapacity) * 4, iMaxLength))) {
        out.resize(static_cast<size_t>(iCapacity));
        const int iLength = EncodeList(values, out.data(), 0, iCapacity, 0);
        if (iLength >= 0) {
            out.resize(static_cast<size_t>(iLength));
            return true;
        }
        if (iCapacity >= iMaxLength)
            break;
    }
    out.clear();
    return false;
}

int DecodeValue(const uint8_t* pBuffer, int iPosition, int iSize, SAmfValue& out)
{
    const int iEnd = DecodeAt(pBuffer, iPosition, iSize, out, 0);
    // Frees whatever part of an object or array was built before the error.
    if (iEnd < 0)
        out.Clear();
    return iEnd;
}

int DecodeValueCount(const uint8_t* pBuffer, int iPosition, int iSize, CAmfValueList& out, int iCount)
{
    for (int i = 0; i < iCount && iPosition < iSize; ++i) {
        // Decoded apart from the list and added only on success, so a broken value leaves no entry
        // behind.
        SAmfValue value;
        const int iEnd = DecodeValue(pBuffer, iPosition, iSize, value);
        if (iEnd < 0)
            break;
        out.Add(std::move(value));
        iPosition = iEnd;
    }
    // An error is not reported as -1: the position is then the start of the value that failed. For
    // 05 05 04 two nulls are added and 2 is returned, so a caller can compare the result with the
    // size.
    return iPosition;
}

int DecodeValues(const uint8_t* pBuffer, int iPosition, int iSize, CAmfValueList& out)
{
    // The count limit has no effect here, as each value takes at least one byte and the size is an
    // int.
    return DecodeValueCount(pBuffer, iPosition, iSize, out, INT32_MAX);
}
