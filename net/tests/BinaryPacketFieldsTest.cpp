/*
 * Checks the packet code from three sides: builder output against bytes made by a python3 script,
 * hand-written byte lists against the parser's result codes, and field values after a write and a
 * parse. Build runs one golden builder on a fresh packet and Written copies out the finished
 * bytes, so most comparisons are between plain byte vectors. A parsed packet points into the
 * caller's bytes until DetachBuffer moves it to its own block, so those bytes have to stay alive
 * until then. The later cases cover length limits, payloads kept outside the packet and completion
 * counted across threads.
 */
#include "net/packets/BinaryPacketFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/RunTool.h"
#include "core/text/ByteOrder.h"
#include "net/tests/BinaryPacketGolden.h"

namespace {

// Turns each pair of hex digits into one byte, so "4356" gives 0x43 and 0x56. An odd last digit is
// dropped by the loop bound, and std::stoi throws on a pair such as "zz".
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Takes only m_iPacketLength bytes, so a payload kept outside the packet is not part of the
// result.
std::vector<uint8_t> Written(const SBinaryPacketFields& p)
{
    return std::vector<uint8_t>(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
}

// Uses EXPECT because a gtest ASSERT returns without a value, which a function returning a vector
// cannot do. A failed build is therefore reported and the bytes are copied all the same.
std::vector<uint8_t> Build(const GoldenBuilder& build)
{
    SBinaryPacketFields p;
    EXPECT_TRUE(build(p));
    EXPECT_TRUE(p.m_bValid);
    EXPECT_EQ(p.m_iPacketLength, p.GetHeaderSize() + (p.m_iPayloadLength > 0 ? p.m_iPayloadLength : 0));
    return Written(p);
}

}  // namespace

TEST(Interop_python3, EveryTypeMatchesStructAndRoundTrips)
{
    REQUIRE_TOOL("python3");
    const SToolResult result = RunTool("python3 -", kGoldenPacketScript);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::map<std::string, std::vector<uint8_t>> golden;
    std::istringstream lines(result.output);
    std::string name;
    std::string hex;
    while (lines >> name >> hex)
        golden[name] = FromHex(hex);

    const std::vector<SGoldenPacket> packets = GoldenPackets();
    ASSERT_EQ(golden.size(), packets.size());
    for (const SGoldenPacket& g : packets) {
        SCOPED_TRACE(g.szName);
        // Has to come before golden[...], which would insert an empty vector for a name the script
        // did not print.
        ASSERT_EQ(golden.count(g.szName), 1u);
        const std::vector<uint8_t>& bytes = golden[g.szName];
        EXPECT_EQ(Build(g.build), bytes);

        // Parse the independent bytes, then write the decoded fields again.
        SBinaryPacketFields p;
        ASSERT_EQ(p.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), BPR_OK);
        EXPECT_TRUE(p.m_bValid);
        // The in-place lists of types 53 and 55 are both header and payload.
        const bool bListed = p.m_bptPacketType == 53 || p.m_bptPacketType == 55;
        // The acks53 packet is 5 + 1 + 2 + 12 = 20 bytes and GetHeaderSize has to give all 20, so
        // adding the payload length would count the twelve serial bytes twice.
        EXPECT_EQ(p.GetHeaderSize() + (bListed ? 0 : p.m_iPayloadLength), static_cast<int>(bytes.size()));
        // Detaching first puts the packet in its own block, so the rewrite does not work on the
        // very bytes it is compared with below.
        ASSERT_TRUE(p.DetachBuffer());
        ASSERT_TRUE(p.CreatePacketFromInfo());
        EXPECT_EQ(Written(p), bytes);
        // One byte more or less is never accepted.
        std::vector<uint8_t> longer = bytes;
        longer.push_back(0);
        EXPECT_NE(p.ParsePacket(longer.data(), static_cast<int>(longer.size())), BPR_OK);
        // The buffer still holds the full packet here and only the stated length is one less, so
        // the parser has to go by the length it is given.
        EXPECT_NE(p.ParsePacket(bytes.data(), static_cast<int>(bytes.size()) - 1), BPR_OK);
    }
}

TEST(BinaryPacketFields, EveryPrefixOfEveryPacketIsRejected)
{
    for (const SGoldenPacket& g : GoldenPackets()) {
        SCOPED_TRACE(g.szName);
        const std::vector<uint8_t> bytes = Build(g.build);
        SBinaryPacketFields p;
        for (size_t n = 0; n < bytes.size(); ++n) {
            // The copy gives the parser exactly n bytes with nothing of the packet behind them. At
            // n = 0 the vector is empty and data() may be null, so that input has to be rejected
            // too.
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
            EXPECT_NE(p.ParsePacket(prefix.data(), static_cast<int>(n)), BPR_OK) << n;
            EXPECT_FALSE(p.m_bValid);
        }
        EXPECT_EQ(p.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), BPR_OK);
    }
}

TEST(BinaryPacketFields, ParseResultCodes)
{
    auto packet = [](std::initializer_list<int> bytes) {
        std::vector<uint8_t> v;
        for (int b : bytes)
            v.push_back(static_cast<uint8_t>(b));
        return v;
    };
    // Makes a nine-byte start with the route count at offset 5, followed by iExtra zero bytes. The
    // count is written as asked, whether or not the extra bytes can hold that many entries.
    auto route = [](int iType, uint32_t count, int iExtra) {
        std::vector<uint8_t> v = {'C', 'V', 'N', static_cast<uint8_t>(iType), 2, 0, 0, 0, 0};
        WriteU32LE(count, v.data() + 5);
        v.resize(v.size() + iExtra);
        return v;
    };
    struct SCase {
        const char* szName;
        std::vector<uint8_t> bytes;
        int iResult;
    };
    // Each input is shaped so that one check decides the code. "route of 51" carries 4 * 51 + 8 =
    // 212 extra bytes, enough for its route and two fields, so only the limit of 50 entries can
    // reject it. A type-55 packet needs at least 9 + 10 + 8 = 27 bytes, and 17 extra bytes make
    // 26. In the last case the list count is zero while sixteen bytes follow it.
    const SCase cases[] = {
        {"four bytes", packet({'C', 'V', 'N', 4}), BPR_TOO_SHORT},
        {"bad magic", packet({'C', 'V', 'X', 4, 2, 0, 0, 0, 0}), BPR_BAD_MAGIC},
        {"version 1", packet({'C', 'V', 'N', 4, 1, 0, 0, 0, 0}), BPR_BAD_VERSION},
        {"short fixed", packet({'C', 'V', 'N', 4, 2, 0, 0, 0}), BPR_SHORT_HEADER},
        {"routed below 9", packet({'C', 'V', 'N', 22, 2, 0, 0, 0}), BPR_TOO_SHORT},
        {"route of 51", route(22, 51, 4 * 51 + 8), BPR_BAD_ROUTE},
        {"route of 50", route(22, 50, 4 * 50 + 8), BPR_OK},
        {"route longer than the bytes", route(22, 2, 4), BPR_BAD_ROUTE},
        {"routed short header", route(22, 1, 4 + 7), BPR_SHORT_ROUTED_HEADER},
        {"type 3", packet({'C', 'V', 'N', 3, 2}), BPR_NO_LAYOUT},
        {"type 57", packet({'C', 'V', 'N', 57, 2}), BPR_NO_LAYOUT},
        {"type 67", packet({'C', 'V', 'N', 67, 2}), BPR_NO_LAYOUT},
        {"type -1", packet({'C', 'V', 'N', 0xFF, 2}), BPR_NO_LAYOUT},
        {"trailing byte", packet({'C', 'V', 'N', 9, 2, 0}), BPR_PAYLOAD_MISMATCH},
        {"acks without serials", packet({'C', 'V', 'N', 53, 2, 1, 0, 0}), BPR_TOO_SHORT},
        {"one ack", packet({'C', 'V', 'N', 53, 2, 1, 1, 0, 9, 0, 0, 0}), BPR_OK},
        {"three acks, one present", packet({'C', 'V', 'N', 53, 2, 1, 3, 0, 9, 0, 0, 0}), BPR_PAYLOAD_MISMATCH},
        {"55 below 27", route(55, 0, 17), BPR_TOO_SHORT},
        {"55 route of 51", route(55, 51, 18), BPR_BAD_ROUTE},
        {"55 short for its route", route(55, 2, 18 + 4), BPR_SHORT_ROUTED_HEADER},
        {"55 count beyond the bytes", route(55, 0, 18 + 8), BPR_PAYLOAD_MISMATCH},
    };
    for (const SCase& c : cases) {
        SBinaryPacketFields p;
        EXPECT_EQ(p.ParsePacket(c.bytes.data(), static_cast<int>(c.bytes.size())), c.iResult) << c.szName;
        EXPECT_EQ(p.m_bValid, c.iResult == BPR_OK) << c.szName;
    }
    SBinaryPacketFields p;
    std::vector<uint8_t> acks = packet({'C', 'V', 'N', 53, 2, 1, 3, 0, 9, 0, 0, 0});
    // Serial 9 is really present in these bytes, but a count of 3 asks for twelve bytes where four
    // remain, so the packet is rejected and the read below has to give 0.
    p.ParsePacket(acks.data(), static_cast<int>(acks.size()));
    EXPECT_EQ(p.GetListedSerial(0), 0u);  // not readable from a rejected packet
}

TEST(BinaryPacketFields, StreamDataOfThreeBytesIsFifteen)
{
    SBinaryPacketFields p;
    p.m_bySession = 1;
    p.m_dwPacketIndex = 0x0A0B0C0D;
    ASSERT_TRUE(BuildRaw(p, 44, "xyz"));
    const std::vector<uint8_t> expected = {'C', 'V', 'N', 44, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 3, 0, 'x', 'y', 'z'};
    EXPECT_EQ(Written(p), expected);
}

TEST(BinaryPacketFields, CoordinatesAndTheirConversions)
{
    SBinaryPacketFields p;
    SLocationRecord r;
    r.dLatitude = -45.5;
    r.dLongitude = 90;
    r.dHeight = 12.34;
    ASSERT_TRUE(p.SetLocationPacket(r));
    EXPECT_EQ(p.m_bptPacketType, 19);
    // Latitude is scaled so that 90 degrees is 2147483647, then cut toward zero: -45.5 gives
    // -1085672288. Reading it back yields -45.49999999, which is why the check below does not
    // expect -45.5.
    EXPECT_EQ(static_cast<int32_t>(ReadU32LE(p.m_pBuffer + 13)), static_cast<int32_t>(-45.5 / 90 * 2147483647));
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 21), 123u);
    const std::vector<uint8_t> bytes = Written(p);
    SBinaryPacketFields q;
    ASSERT_EQ(q.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), BPR_OK);
    SLocationRecord back;
    ASSERT_TRUE(q.GetLocation(back));
    EXPECT_DOUBLE_EQ(back.dLatitude, -45.499999991385266);
    EXPECT_DOUBLE_EQ(back.dLongitude, 1073741823 / 2147483647.0 * 180);
    EXPECT_DOUBLE_EQ(back.dHeight, 12.3);
    EXPECT_EQ(back.dwFlags, LOCATION_FLAG_RECEIVED);  // set on reading a plain location
    EXPECT_EQ(back.iTrailingIndex, -1);

    // Out of range, NaN and negative values never reach the integer casts.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SLocationRecord wild;
    wild.dLatitude = nan;
    wild.dLongitude = -1e300;
    wild.dHeight = inf;
    // Casting a double that does not fit into an integer is undefined in C++, so the values are
    // limited first: NaN becomes 0, -1e300 the lowest int32 and infinity the highest.
    ASSERT_TRUE(p.SetLocationPacket(wild));
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 13), 0u);
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 17), 0x80000000u);
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 21), 0x7FFFFFFFu);
    // These two fields are unsigned on the wire, so -5.0 becomes 0 instead of wrapping and 1e12
    // stops at 0xFFFFFFFF.
    SMeasurements m{1, 0, -5.0, 1e12, 0};
    ASSERT_TRUE(p.SetMeasurementsPacket(m));
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 13), 0u);
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 17), 0xFFFFFFFFu);
    m.dMeasurement1 = nan;
    ASSERT_TRUE(p.SetMeasurementsPacket(m));
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 13), 0u);
}

TEST(BinaryPacketFields, LocationTypesFollowTheFlags)
{
    SBinaryPacketFields p;
    SLocationRecord r;
    // Flag 0x10 gives type 35 even with 0x02 set, 0x02 or 0x04 without it gives 29, and no flag
    // gives 19.
    for (auto [flags, type] : {std::pair<uint32_t, int>{0, 19}, {0x02, 29}, {0x04, 29}, {0x12, 35}}) {
        r.dwFlags = flags;
        ASSERT_TRUE(p.SetLocationPacket(r));
        EXPECT_EQ(p.m_bptPacketType, type);
        const std::vector<uint8_t> bytes = Written(p);
        SBinaryPacketFields q;
        ASSERT_EQ(q.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), BPR_OK);
        EXPECT_EQ(q.m_dwFlags, type == 19 ? flags | LOCATION_FLAG_RECEIVED : flags);
    }
}

TEST(BinaryPacketFields, ChannelTypesMapBothWays)
{
    const int media[][2] = {{1, 1}, {2, 2}, {6, 50}, {7, 21}, {9, 39}, {10, 42}, {12, 52}, {13, 63}, {14, 64}};
    SBinaryPacketFields p;
    for (const auto& m : media) {
        SMediaPacket record;
        record.iMediaType = m[0];
        ASSERT_TRUE(p.SetMediaPacket(record));
        EXPECT_EQ(p.m_bptPacketType, m[1]);
        SMediaPacket back;
        back.dwTrailing[0] = 5;
        ASSERT_TRUE(p.GetMediaPacket(back));
        EXPECT_EQ(back.iMediaType, m[0]);
        EXPECT_EQ(back.dwTrailing[0], 0u);
    }
    // Channels 3, 4 and 8 are refused here because they belong to the playback setter below. A
    // refused call leaves the type at 0, not at the value of the last success.
    for (int channel : {0, 3, 4, 5, 8, 11, 15}) {
        SMediaPacket record;
        record.iMediaType = channel;
        EXPECT_FALSE(p.SetMediaPacket(record)) << channel;
        EXPECT_EQ(p.m_bptPacketType, 0);
    }
    for (auto [channel, type] : {std::pair<int, int>{3, 6}, {4, 7}, {8, 38}}) {
        SPlaybackPacket record;
        record.media.iMediaType = channel;
        ASSERT_TRUE(p.SetPlaybackPacket(record));
        EXPECT_EQ(p.m_bptPacketType, type);
        SPlaybackPacket back;
        ASSERT_TRUE(p.GetPlaybackPacket(back));
        EXPECT_EQ(back.media.iMediaType, channel);
        SMediaPacket notMedia;
        EXPECT_FALSE(p.GetMediaPacket(notMedia));
    }
    SPlaybackPacket wrong;
    wrong.media.iMediaType = 1;
    EXPECT_FALSE(p.SetPlaybackPacket(wrong));
    EXPECT_EQ(p.m_bptPacketType, 0);
}

TEST(BinaryPacketFields, BuildersRefuseWhatTheyCannotCarry)
{
    SBinaryPacketFields p;
    SDeviceTwoValues other{2, 1, 1, 1};
    // Set beforehand to show that this setter refuses without touching the type, unlike the media
    // setters, which reset it to 0.
    p.m_bptPacketType = 43;
    EXPECT_FALSE(p.SetDeviceTwoValuesPacket(other));
    EXPECT_EQ(p.m_bptPacketType, 43);
    // This record's length travels in one byte, so 255 is the longest payload. The compressed
    // message below has a two-byte length and stops at 65535.
    std::vector<uint8_t> big(256, 1);
    SDeviceRecord record;
    record.pPayload = big.data();
    record.iPayloadLength = 256;
    EXPECT_FALSE(p.SetDeviceRecordPacket(record));
    record.iPayloadLength = 255;
    EXPECT_TRUE(p.SetDeviceRecordPacket(record));
    std::vector<uint8_t> huge(65536, 2);
    EXPECT_FALSE(p.SetCompressedMessagePacket(huge.data(), 65536));
    EXPECT_TRUE(p.SetCompressedMessagePacket(huge.data(), 65535));
    EXPECT_EQ(p.m_iPacketLength, 7 + 65535);  // grown past a pooled share
}

TEST(BinaryPacketFields, TypeThreeIsFiveBytesAndRejected)
{
    SBinaryPacketFields p;
    ASSERT_TRUE(BuildRaw(p, 3));
    const std::vector<uint8_t> bytes = Written(p);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'C', 'V', 'N', 3, 2}));
    SBinaryPacketFields q;
    EXPECT_EQ(q.ParsePacket(bytes.data(), 5), BPR_NO_LAYOUT);
}

TEST(BinaryPacketFields, PayloadOutsideThePacketIsTheTrailingBuffer)
{
    SBinaryPacketFields p;
    const char payload[] = "0123456789";
    // The packet then ends after 5 + 4 + 4 = 13 bytes while its length field still says 10.
    // GetTrailingBuffer hands out the caller's own pointer, so that array has to outlive its use,
    // and index 1 is the one that succeeds.
    p.m_bPayloadInline = false;
    p.m_dwToken = 3;
    ASSERT_TRUE(BuildRaw(p, 25, payload, 10));
    EXPECT_EQ(p.m_iPacketLength, 13);
    EXPECT_EQ(ReadU32LE(p.m_pBuffer + 9), 10u);
    const void* pData = nullptr;
    int iLength = 0;
    EXPECT_FALSE(p.GetTrailingBuffer(0, pData, iLength));
    EXPECT_FALSE(p.GetTrailingBuffer(2, pData, iLength));
    ASSERT_TRUE(p.GetTrailingBuffer(1, pData, iLength));
    EXPECT_EQ(pData, static_cast<const void*>(payload));
    EXPECT_EQ(iLength, 10);
    p.ResetState();
    EXPECT_FALSE(p.GetTrailingBuffer(1, pData, iLength));
}

TEST(BinaryPacketFields, DetachMovesTheInPlacePayload)
{
    std::vector<uint8_t> bytes = {'C', 'V', 'N', 25, 2, 7, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
    SBinaryPacketFields p;
    ASSERT_EQ(p.ParsePacket(bytes.data(), static_cast<int>(bytes.size())), BPR_OK);
    EXPECT_EQ(p.m_pPayloadPtr, bytes.data() + 13);
    ASSERT_TRUE(p.DetachBuffer());
    // Wiping the source shows that the payload is now read from the packet's block; without the
    // detach, m_pPayloadPtr would still lead into this vector.
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_EQ(p.m_pBuffer, p.m_block.GetData());
    ASSERT_EQ(p.m_iPayloadLength, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.m_pPayloadPtr), 4), "abcd");
    EXPECT_EQ(p.m_dwToken, 7u);
}

TEST(BinaryPacketFields, HeaderRewriteAfterAppendingToThePayload)
{
    SBinaryPacketFields p;
    p.m_bySession = 1;
    ASSERT_TRUE(BuildRaw(p, 44, "ab"));
    // The block may move when it grows, so m_pBuffer and m_pPayloadPtr are both set again from the
    // returned address before the header is rewritten. The payload starts at offset 12, which puts
    // the third byte at 14.
    uint8_t* pData = static_cast<uint8_t*>(p.m_block.Reserve(16));
    ASSERT_NE(pData, nullptr);
    p.m_pBuffer = pData;
    pData[14] = 'c';
    p.m_pPayloadPtr = pData + 12;
    p.m_iPayloadLength = 3;
    p.m_iPacketLength = 15;
    ASSERT_TRUE(p.PutInfoInPacket(false));
    EXPECT_EQ(Written(p), (std::vector<uint8_t>{'C', 'V', 'N', 44, 2, 1, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c'}));
}

namespace {

class CCountingHandler : public IDataTransportHandler {
public:
    bool OnTransported(const void*, int, int iResult) override
    {
        ++m_iCalls;
        m_iResult = iResult;
        return true;
    }
    // Atomic because the handler is called from worker threads; m_iResult can be a plain int
    // because it is read after the joins and one call at most is expected to write it.
    std::atomic<int> m_iCalls{0};
    int m_iResult = 0;
};

}  // namespace

TEST(BinaryPacketFields, LastTransportCompletesThePacket)
{
    SBinaryPacketFields p;
    CCountingHandler handler;
    p.m_pCompletionHandler = &handler;
    p.m_iPoolStatus = BPS_SEND_RESERVE;
    EXPECT_FALSE(p.OnTransported(nullptr, 0, 0));  // nothing pending
    EXPECT_EQ(p.m_iPoolStatus.load(), BPS_SEND_RESERVE);

    // Many transports finishing at once complete the packet exactly once.
    constexpr int kTransports = 64;
    // Set before the first thread starts. Eight threads with eight calls each use up all 64, and
    // only the call that brings the count to zero may return true and reach the handler.
    p.m_iPendingTransports = kTransports;
    p.m_bInTransport = true;
    std::atomic<int> completions{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < kTransports / 8; ++j)
                if (p.OnTransported(nullptr, 10, 5))
                    ++completions;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(handler.m_iCalls.load(), 1);
    EXPECT_EQ(handler.m_iResult, 5);
    EXPECT_EQ(p.m_iPendingTransports.load(), 0);
    EXPECT_FALSE(p.m_bInTransport);
    EXPECT_EQ(p.m_iPoolStatus.load(), BPS_RESERVED);
    EXPECT_FALSE(p.OnTransported(nullptr, 0, 0));
}

TEST(BinaryPacketFields, ListsAreReadInPlace)
{
    const std::vector<uint8_t> acks = {'C', 'V', 'N', 53, 2, 9, 2, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    SBinaryPacketFields p;
    ASSERT_EQ(p.ParsePacket(acks.data(), static_cast<int>(acks.size())), BPR_OK);
    EXPECT_EQ(p.m_bySession, 9);
    EXPECT_EQ(p.m_wCount, 2);
    EXPECT_EQ(p.m_pListBytes, acks.data() + 8);
    EXPECT_EQ(p.GetListedSerial(0), 1u);
    EXPECT_EQ(p.GetListedSerial(1), 0xFFFFFFFFu);
    // An index equal to the count gives 0, which looks the same as a stored serial of 0, so a
    // caller has to compare with m_wCount first.
    EXPECT_EQ(p.GetListedSerial(2), 0u);
    EXPECT_EQ(p.GetListedValue(0), 0u);  // not a type-55 packet
}
