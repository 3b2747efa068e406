#pragma once
// AMF0 values as RTMP commands carry them, with their encoder and decoder.
// A value is a type and eight bytes: a number, a boolean, or a pointer to
// what it owns (text, object, ECMA array, strict array). Values move; they
// are not copied.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : int {
    AMF_NUMBER = 0,
    AMF_BOOLEAN = 1,
    AMF_STRING = 2,
    AMF_OBJECT = 3,
    AMF_NULL = 5,
    AMF_UNDEFINED = 6,
    AMF_ECMA_ARRAY = 8,
    AMF_OBJECT_END = 9,
    AMF_STRICT_ARRAY = 10,
    AMF_UNSUPPORTED = 13,
};

// Objects and arrays nest at most this deep when decoded or encoded. A
// level costs about 250 bytes of stack in the release build and 1 KB in the
// sanitizer build, so the deepest value stays under half of the 100000-byte
// stacks of the system's threads in both, while a 16 MiB message could
// otherwise nest millions of levels. Players nest three or four.
constexpr int kAmfMaxNestingDepth = 32;

class CAmfObject;
class CAmfValueList;
struct SAmfEcmaArray;

struct SAmfValue {
    SAmfValue() = default;
    ~SAmfValue() { Clear(); }
    SAmfValue(SAmfValue&& other) noexcept;
    SAmfValue& operator=(SAmfValue&& other) noexcept;
    SAmfValue(const SAmfValue&) = delete;
    SAmfValue& operator=(const SAmfValue&) = delete;

    static SAmfValue Number(double dValue);
    static SAmfValue Number(int64_t llValue) { return Number(static_cast<double>(llValue)); }
    static SAmfValue Number(int iValue) { return Number(static_cast<double>(iValue)); }
    static SAmfValue Boolean(bool bValue);
    static SAmfValue String(std::string text);
    static SAmfValue Object(CAmfObject object);
    // Either part may be missing; an array without a named part encodes no
    // object end.
    static SAmfValue EcmaArray(std::unique_ptr<CAmfValueList> pDense, std::unique_ptr<CAmfObject> pNamed);
    static SAmfValue StrictArray(CAmfValueList values);
    static SAmfValue OfType(int iType);  // null, undefined, object end, unsupported

    // Frees what the value owns; it becomes undefined.
    void Clear();

    int GetType() const { return m_iType; }
    double GetNumber() const { return m_iType == AMF_NUMBER ? m_dNumber : 0.0; }
    bool GetBoolean() const { return m_iType == AMF_BOOLEAN && m_bBoolean; }
    // Null unless the value is of that type.
    const std::string* GetString() const;
    const CAmfObject* GetObject() const;
    const SAmfEcmaArray* GetEcmaArray() const;
    const CAmfValueList* GetStrictArray() const;
    CAmfObject* GetMutableObject() { return const_cast<CAmfObject*>(GetObject()); }
    SAmfEcmaArray* GetMutableEcmaArray() { return const_cast<SAmfEcmaArray*>(GetEcmaArray()); }
    CAmfValueList* GetMutableStrictArray() { return const_cast<CAmfValueList*>(GetStrictArray()); }

private:
    int m_iType = AMF_UNDEFINED;
    union {
        double m_dNumber;
        bool m_bBoolean;
        void* m_pOwned = nullptr;
    };
};
static_assert(sizeof(SAmfValue) == 16);

struct SAmfProperty {
    std::string name;
    SAmfValue value;
};

class CAmfObject {
public:
    void Add(std::string name, SAmfValue value) { m_properties.push_back({std::move(name), std::move(value)}); }
    // An undefined property, to be filled in place.
    SAmfValue& AddEmpty(std::string name)
    {
        m_properties.push_back({std::move(name), SAmfValue()});
        return m_properties.back().value;
    }
    void RemoveLast() { m_properties.pop_back(); }
    // The first property of that name, or null.
    const SAmfValue* Find(const std::string& name) const;
    const std::vector<SAmfProperty>& GetProperties() const { return m_properties; }
    size_t GetCount() const { return m_properties.size(); }

private:
    std::vector<SAmfProperty> m_properties;
};

class CAmfValueList {
public:
    void Add(SAmfValue value) { m_values.push_back(std::move(value)); }
    SAmfValue& AddEmpty() { return m_values.emplace_back(); }
    const std::vector<SAmfValue>& GetValues() const { return m_values; }
    size_t GetCount() const { return m_values.size(); }
    const SAmfValue& operator[](size_t i) const { return m_values[i]; }

private:
    std::vector<SAmfValue> m_values;
};

struct SAmfEcmaArray {
    std::unique_ptr<CAmfValueList> pDense;  // none when null
    std::unique_ptr<CAmfObject> pNamed;     // none when null
};

void AddProperty(CAmfObject& object, std::string name, SAmfValue value);

// Each writes at buffer[iPosition..iCapacity) and gives the new position, or
// -1 when the value does not fit, a text is longer than 65535 bytes, the
// nesting is too deep, or the type has no encoding.
int EncodeValue(const SAmfValue& value, uint8_t* pBuffer, int iPosition, int iCapacity);
int EncodeValues(const CAmfValueList& values, uint8_t* pBuffer, int iPosition, int iCapacity);
// The values into out (replaced), which grows as far as they need up to
// iMaxLength bytes; false (out empty) when they fail to encode within it.
bool EncodeValuesToBytes(const CAmfValueList& values, std::vector<uint8_t>& out, int iMaxLength);

// The position after the value decoded from buffer[iPosition..iSize), or -1
// when it runs past the end, nests too deep or has an unknown type (out is
// then undefined).
int DecodeValue(const uint8_t* pBuffer, int iPosition, int iSize, SAmfValue& out);
// Values until the end of the buffer (DecodeValues) or at most iCount of them
// (DecodeValueCount), appended to out; stops at the first error. The
// position after the last value decoded.
int DecodeValues(const uint8_t* pBuffer, int iPosition, int iSize, CAmfValueList& out);
int DecodeValueCount(const uint8_t* pBuffer, int iPosition, int iSize, CAmfValueList& out, int iCount);
