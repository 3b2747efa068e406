/*
 * Checks AMF0 encoding and decoding against literal byte strings, and then with nesting deep
 * enough to exhaust a stack. EncodeValue and DecodeValue return the end offset on success and -1
 * on failure; they start at offset 0 here, so a returned end equals the number of bytes used. The
 * table tests compare with bytes written in hex, while the round-trip test feeds the encoder's
 * output to the decoder and back. The nesting tests share one workload that fills a result struct,
 * run once on a thread and once on a stack of fixed size, with the checks made after it has
 * finished.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/SimpleThread.h"
#include "messaging/rtmp/AmfValue.h"
#include "messaging/tests/RtmpTestBytes.h"
#include "testing/StackUse.h"

namespace {

// An empty result means that encoding failed. It can't be confused with a success, since even a
// null value takes one type byte.
Bytes Encode(const SAmfValue& value, int iCapacity = 4096)
{
    Bytes buffer(static_cast<size_t>(iCapacity));
    const int iEnd = EncodeValue(value, buffer.data(), 0, iCapacity);
    if (iEnd < 0)
        return {};
    buffer.resize(static_cast<size_t>(iEnd));
    return buffer;
}

// The dense part is null, not an empty list, so the array has named properties alone. Both the
// byte table and the round-trip test use it.
SAmfValue ConnectData()
{
    auto pNamed = std::make_unique<CAmfObject>();
    AddProperty(*pNamed, "version", SAmfValue::String("3,5,7,7009"));
    return SAmfValue::EcmaArray(nullptr, std::move(pNamed));
}

// The value comes from a function because the cases sit in an initializer list, which copies its
// elements, while the values are built from parts that have to be moved.
struct SEncodingCase {
    const char* name;
    std::function<SAmfValue()> make;
    const char* hex;
};

TEST(AmfValue, EncodesEachTypeToItsBytes)
{
    // The doubles are big-endian IEEE 754: 31 is 1.9375 * 2^4, so the exponent field is 1023 + 4 =
    // 0x403 and the bytes start 40 3F. In an ECMA array the count covers the dense values: it is 0
    // for the array with one named property and 1 for the one with a single dense null. The end
    // mark 00 00 09 belongs to the named part, so the array without one stops right after its last
    // dense value.
    const SEncodingCase cases[] = {
        {"number 1.0", [] { return SAmfValue::Number(1.0); }, "00 3F F0 00 00 00 00 00 00"},
        {"number from integer 31", [] { return SAmfValue::Number(31); }, "00 40 3F 00 00 00 00 00 00"},
        {"string play", [] { return SAmfValue::String("play"); }, "02 00 04 70 6C 61 79"},
        {"empty string", [] { return SAmfValue::String(""); }, "02 00 00"},
        {"empty object", [] { return SAmfValue::Object(CAmfObject()); }, "03 00 00 09"},
        {"boolean true", [] { return SAmfValue::Boolean(true); }, "01 01"},
        {"boolean false", [] { return SAmfValue::Boolean(false); }, "01 00"},
        {"null", [] { return SAmfValue::OfType(AMF_NULL); }, "05"},
        {"undefined", [] { return SAmfValue(); }, "06"},
        {"object with a property",
         [] {
             CAmfObject object;
             AddProperty(object, "code", SAmfValue::String("x"));
             return SAmfValue::Object(std::move(object));
         },
         "03 00 04 63 6F 64 65 02 00 01 78 00 00 09"},
        {"ECMA array with only a named part", ConnectData,
         "08 00 00 00 00 00 07 76 65 72 73 69 6F 6E 02 00 0A 33 2C 35 2C 37 2C 37 30 30 39 00 00 09"},
        {"ECMA array with dense values and no named part",
         [] {
             auto pDense = std::make_unique<CAmfValueList>();
             pDense->Add(SAmfValue::OfType(AMF_NULL));
             return SAmfValue::EcmaArray(std::move(pDense), nullptr);
         },
         "08 00 00 00 01 05"},
        {"strict array",
         [] {
             CAmfValueList values;
             values.Add(SAmfValue::Number(1.0));
             values.Add(SAmfValue::OfType(AMF_NULL));
             return SAmfValue::StrictArray(std::move(values));
         },
         "0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 05"},
    };
    for (const SEncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SAmfValue value = c.make();
        const Bytes expected = Hex(c.hex);
        EXPECT_EQ(Encode(value), expected);
        // Every capacity short of the encoding fails; the exact one fits.
        for (int iCapacity = 0; iCapacity < static_cast<int>(expected.size()); ++iCapacity)
            EXPECT_TRUE(Encode(value, iCapacity).empty()) << "capacity " << iCapacity;
        // Guards the boundary itself: a capacity check that is off by one would pass the loop
        // above and refuse here.
        EXPECT_EQ(Encode(value, static_cast<int>(expected.size())), expected);
    }
}

TEST(AmfValue, TextsLongerThan65535BytesAreEncodingErrors)
{
    // Has ample room for each text, so a -1 below comes from the length and not from the capacity.
    const int iCapacity = 200000;
    Bytes buffer(iCapacity);
    // A string has one type byte and a two-byte length before its text, hence 3 + 65535. One byte
    // more no longer fits the length field, and cutting it to 16 bits would write a length of 0 in
    // front of 65536 bytes.
    EXPECT_EQ(EncodeValue(SAmfValue::String(std::string(65535, 'a')), buffer.data(), 0, iCapacity), 3 + 65535);
    EXPECT_EQ(EncodeValue(SAmfValue::String(std::string(65536, 'a')), buffer.data(), 0, iCapacity), -1);
    CAmfObject object;
    // Property names carry the same two-byte length, so the limit has to hold for them separately
    // from string values.
    AddProperty(object, std::string(65536, 'n'), SAmfValue::OfType(AMF_NULL));
    EXPECT_EQ(EncodeValue(SAmfValue::Object(std::move(object)), buffer.data(), 0, iCapacity), -1);
}

TEST(AmfValue, TypesWithoutAnEncodingAreErrors)
{
    uint8_t buffer[16];
    // Type 13, the unsupported marker, is left out because it does encode; the round-trip test
    // puts one in its list. 200 stands for numbers outside the AMF0 range.
    for (int iType : {4, 7, 11, 12, 14, 15, 16, 17, 200})
        EXPECT_EQ(EncodeValue(SAmfValue::OfType(iType), buffer, 0, sizeof(buffer)), -1) << iType;
}

// A value holding every type, encoded, decoded and encoded again.
TEST(AmfValue, DecodingWhatWasEncodedGivesTheSameValue)
{
    CAmfObject inner;
    AddProperty(inner, "flag", SAmfValue::Boolean(true));
    AddProperty(inner, "nothing", SAmfValue::OfType(AMF_NULL));
    AddProperty(inner, "gone", SAmfValue());
    AddProperty(inner, "data", ConnectData());
    CAmfValueList list;
    list.Add(SAmfValue::Number(-2.5));
    list.Add(SAmfValue::String("two"));
    list.Add(SAmfValue::Object(std::move(inner)));
    list.Add(SAmfValue::OfType(AMF_UNSUPPORTED));
    CAmfObject outer;
    AddProperty(outer, "list", SAmfValue::StrictArray(std::move(list)));
    // An empty name starts with the same 00 00 as the end of an object. The decoder has to look at
    // the type byte behind it: 02 here makes it a property, 09 would end the object.
    AddProperty(outer, "", SAmfValue::String("empty name"));
    const Bytes encoded = Encode(SAmfValue::Object(std::move(outer)));
    ASSERT_FALSE(encoded.empty());

    SAmfValue decoded;
    ASSERT_EQ(DecodeValue(encoded.data(), 0, static_cast<int>(encoded.size()), decoded),
              static_cast<int>(encoded.size()));
    // Comparing the bytes covers the whole tree at once. The lookups that follow catch what this
    // can't: a mistake made alike in both directions would still give equal bytes.
    EXPECT_EQ(Encode(decoded), encoded);
    const CAmfObject* pOuter = decoded.GetObject();
    ASSERT_NE(pOuter, nullptr);
    const CAmfValueList* pList = pOuter->Find("list")->GetStrictArray();
    ASSERT_NE(pList, nullptr);
    ASSERT_EQ(pList->GetCount(), 4u);
    EXPECT_EQ((*pList)[0].GetNumber(), -2.5);
    EXPECT_EQ(*(*pList)[1].GetString(), "two");
    const CAmfObject* pInner = (*pList)[2].GetObject();
    ASSERT_NE(pInner, nullptr);
    EXPECT_TRUE(pInner->Find("flag")->GetBoolean());
    EXPECT_EQ(*pInner->Find("data")->GetEcmaArray()->pNamed->Find("version")->GetString(), "3,5,7,7009");

    // Every shorter buffer fails: no value runs past the end.
    for (size_t size = 0; size < encoded.size(); ++size) {
        // The prefix gets its own allocation, so the rest of the encoding does not lie behind it
        // for a decoder that reads too far. The extra byte keeps the allocation from being empty
        // when size is 0.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
        std::memcpy(copy.get(), encoded.data(), size);
        SAmfValue partial;
        EXPECT_EQ(DecodeValue(copy.get(), 0, static_cast<int>(size), partial), -1) << size;
        // A failed decode must leave the output undefined, even when several nested values were
        // already read before the data ran out.
        EXPECT_EQ(partial.GetType(), AMF_UNDEFINED);
    }
}

struct SDecodingCase {
    const char* name;
    const char* hex;
    int iEnd;  // -1: refused
};

TEST(AmfValue, DecodesOrRefusesEachForm)
{
    // The reference, date, long string and typed object are complete, so it is their type that
    // gets them refused and not a missing byte. The accepted cases end at the last byte: the ECMA
    // array takes 1 + 4 for type and count, 4 for each of its two properties and 3 for the end
    // mark, 16 in all. With the wrong count of 7 the end mark still decides, giving 5 + 4 + 3 =
    // 12.
    const SDecodingCase cases[] = {
        {"a buffer that ends inside a string", "02 00 04 70 6C 61", -1},
        {"a string length past the end", "02 FF FF 70", -1},
        {"a number short of 8 bytes", "00 3F F0 00 00 00 00 00", -1},
        {"an object without its end", "03 00 01 61 05", -1},
        {"reference", "07 00 01", -1},
        {"date", "0B 00 00 00 00 00 00 00 00 00 00", -1},
        {"long string", "0C 00 00 00 01 61", -1},
        {"typed object", "10 00 01 61 00 00 09", -1},
        {"an empty buffer", "", -1},
        {"a strict array count past the bytes left", "0A FF FF FF FF 05 05", -1},
        {"a strict array", "0A 00 00 00 02 05 06", 7},
        // The count is followed by properties only.
        {"an ECMA array", "08 00 00 00 02 00 01 61 05 00 01 62 06 00 00 09", 16},
        {"an ECMA array whose count is wrong", "08 00 00 00 07 00 01 61 05 00 00 09", 12},
        {"an object end with a name ends the object", "03 00 01 61 05 00 01 7A 09", 9},
    };
    for (const SDecodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Hex(c.hex);
        SAmfValue value;
        EXPECT_EQ(DecodeValue(bytes.data(), 0, static_cast<int>(bytes.size()), value), c.iEnd);
    }
}

TEST(AmfValue, AnEcmaArrayDecodesToNamedPropertiesOnly)
{
    // The count of 2 matches the two properties, but must not be taken as a number of dense
    // values: the first byte after it begins a name length, not a value.
    const Bytes bytes = Hex("08 00 00 00 02 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 62 05 00 00 09");
    SAmfValue value;
    ASSERT_EQ(DecodeValue(bytes.data(), 0, static_cast<int>(bytes.size()), value), static_cast<int>(bytes.size()));
    const SAmfEcmaArray* pArray = value.GetEcmaArray();
    ASSERT_NE(pArray, nullptr);
    EXPECT_EQ(pArray->pDense, nullptr);
    ASSERT_NE(pArray->pNamed, nullptr);
    ASSERT_EQ(pArray->pNamed->GetCount(), 2u);
    EXPECT_EQ(pArray->pNamed->Find("a")->GetNumber(), 1.0);
    EXPECT_EQ(pArray->pNamed->Find("b")->GetType(), AMF_NULL);
}

TEST(AmfValue, DecodeValuesStopsAtTheEndOrTheFirstError)
{
    // "play", 0, null, then a truncated string.
    const Bytes bytes = Hex("02 00 04 70 6C 61 79 00 00 00 00 00 00 00 00 00 05 02 00 09 78");
    CAmfValueList all;
    // Unlike DecodeValue, this keeps what it has on an error and returns the end of the last whole
    // value: 7 bytes for the string, 9 for the number and 1 for null make 17. The cut string adds
    // nothing to the list.
    EXPECT_EQ(DecodeValues(bytes.data(), 0, static_cast<int>(bytes.size()), all), 17);
    ASSERT_EQ(all.GetCount(), 3u);
    EXPECT_EQ(*all[0].GetString(), "play");
    EXPECT_EQ(all[2].GetType(), AMF_NULL);
    CAmfValueList two;
    // The count stops it after the number at 7 + 9 = 16, before the null and the broken string are
    // reached.
    EXPECT_EQ(DecodeValueCount(bytes.data(), 0, static_cast<int>(bytes.size()), two, 2), 16);
    EXPECT_EQ(two.GetCount(), 2u);
}

// Objects nested `depth` deep, each the value of property "a" of the one
// around it.
Bytes NestedObjects(int depth)
{
    // The result has 7 * depth - 3 bytes: a type byte and an end mark per level, and a three-byte
    // name for each level but the innermost. A depth of 1 gives the 4 bytes of an empty object.
    Bytes bytes;
    for (int i = 0; i < depth; ++i) {
        bytes.push_back(AMF_OBJECT);
        if (i + 1 < depth)
            for (uint8_t b : {uint8_t(0), uint8_t(1), uint8_t('a')})
                bytes.push_back(b);
    }
    for (int i = 0; i < depth; ++i)
        for (uint8_t b : {0, 0, 9})
            bytes.push_back(b);
    return bytes;
}

// A 16 MiB message that only opens strict arrays of one value.
Bytes DeepStrictArrays()
{
    // Five bytes open one level, so 16 MiB holds 3355443 of them. Nothing closes the innermost, so
    // the message would fail at its end anyway; what matters is that the decoder gives up before
    // recursing that far.
    const uint8_t level[] = {AMF_STRICT_ARRAY, 0, 0, 0, 1};
    Bytes bytes;
    bytes.reserve(16 << 20);
    while (bytes.size() + sizeof(level) <= (16u << 20))
        bytes.insert(bytes.end(), level, level + sizeof(level));
    return bytes;
}

// The defaults are all values that ExpectNestingResults rejects, so a workload that did not run
// can't pass.
struct SNestingResults {
    int iAtLimit = -1;
    int iPastLimit = 0;
    int iDeepMessage = 0;
    int iDeepObjects = 0;
    int iEncodedPastLimit = 0;
};

// Only records numbers and leaves the gtest checks to the caller, so that they don't run on the
// measured stack. The byte buffers are vectors and live on the heap. The nested values are locals,
// so their destruction happens on this stack as well.
void DecodeAtTheLimit(SNestingResults& results)
{
    const Bytes atLimit = NestedObjects(kAmfMaxNestingDepth);
    const Bytes pastLimit = NestedObjects(kAmfMaxNestingDepth + 1);
    const Bytes deep = DeepStrictArrays();
    // Over a million levels, yet complete and well formed, so the depth is the one reason to
    // refuse it.
    const Bytes deepObjects = NestedObjects(1 << 20);
    SAmfValue value;
    results.iAtLimit = DecodeValue(atLimit.data(), 0, static_cast<int>(atLimit.size()), value);
    // Encoding what was decoded recurses as deep again.
    Bytes buffer(atLimit.size());
    // The buffer has exactly the size of the input, so the encoding must match it in length and
    // content. -2 can't be mistaken for the expected length.
    if (EncodeValue(value, buffer.data(), 0, static_cast<int>(buffer.size())) != results.iAtLimit || buffer != atLimit)
        results.iAtLimit = -2;
    results.iPastLimit = DecodeValue(pastLimit.data(), 0, static_cast<int>(pastLimit.size()), value);
    results.iDeepMessage = DecodeValue(deep.data(), 0, static_cast<int>(deep.size()), value);
    results.iDeepObjects = DecodeValue(deepObjects.data(), 0, static_cast<int>(deepObjects.size()), value);

    // Built from the inside out: one empty object wrapped kAmfMaxNestingDepth times is one level
    // more than allowed. It can't come from the decoder, which refuses that depth.
    SAmfValue tooDeep = SAmfValue::Object(CAmfObject());
    for (int i = 0; i < kAmfMaxNestingDepth; ++i) {
        CAmfObject around;
        AddProperty(around, "a", std::move(tooDeep));
        tooDeep = SAmfValue::Object(std::move(around));
    }
    // The encoding would need 7 * depth - 3 bytes, so this is room enough for limits up to 9361.
    // With a higher limit the -1 could come from the capacity instead of the depth.
    Bytes big(1 << 16);
    results.iEncodedPastLimit = EncodeValue(tooDeep, big.data(), 0, static_cast<int>(big.size()));
}

void ExpectNestingResults(const SNestingResults& results)
{
    EXPECT_EQ(results.iAtLimit, static_cast<int>(NestedObjects(kAmfMaxNestingDepth).size()));
    EXPECT_EQ(results.iPastLimit, -1);
    EXPECT_EQ(results.iDeepMessage, -1);
    EXPECT_EQ(results.iDeepObjects, -1);
    EXPECT_EQ(results.iEncodedPastLimit, -1);
}

// The results belong to the thread object and are written without a lock, so they may be read only
// after Join.
class CNestingThread : public CSimpleThread {
public:
    int ThreadMain(uintptr_t) override
    {
        DecodeAtTheLimit(results);
        return 0;
    }
    SNestingResults results;
};

// Serves both as the size of the stack to run on and as the base of the bound, which is 50000
// bytes.
constexpr size_t kReleaseStackSize = 100000;

} // namespace

TEST(AmfNesting, DeepValuesAreRefusedOnASimpleThread)
{
    CNestingThread thread;
    ASSERT_TRUE(thread.Start("AMF nesting", 0));
    ASSERT_TRUE(thread.Join());
    ExpectNestingResults(thread.results);
}

// On a stack of exactly the release size, in every build: decoding and
// encoding at the limit use well under half of it.
TEST(AmfNesting, WorkAtTheLimitUsesLessThanHalfOfAReleaseStack)
{
    SNestingResults results;
    const size_t used = MeasuredStackUse(kReleaseStackSize, [&results] { DecodeAtTheLimit(results); });
    // Without this a low figure would prove nothing, since a decoder that refused the value early
    // would use little stack too.
    ExpectNestingResults(results);
    std::printf("stack used at the AMF0 nesting limit of %d: %zu of %zu bytes\n", kAmfMaxNestingDepth, used,
                kReleaseStackSize);
    EXPECT_LT(used, kReleaseStackSize / 2);
}
