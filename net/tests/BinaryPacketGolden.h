/*
 * Describes one set of packets twice, tied together by name, so that two separate writers can be
 * compared byte for byte. The script prints a name and hex bytes for each packet, while
 * GoldenPackets pairs each name with a function that fills a packet and creates it. A packet added
 * on one side needs an entry with the same name and values on the other. The functions run later
 * than GoldenPackets itself, so the payloads and lists they point to are string literals or
 * namespace-scope arrays.
 */
#pragma once
// The golden packets: a python3 script that writes every packet type with
// struct (independently of the writer) and the same packets as the builders
// make them.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"

inline const char* const kGoldenPacketScript = R"PY(
import struct, zlib, math
def hdr(t): return b"CVN" + struct.pack("<bB", t, 2)
def route(r): return struct.pack("<I", len(r)) + b"".join(struct.pack("<I", x) for x in r)
def lat(v): return struct.pack("<i", math.trunc(v / 90 * 2147483647))
def lon(v): return struct.pack("<i", math.trunc(v / 180 * 2147483647))
def hgt(v): return struct.pack("<i", math.trunc(v * 10))
def media(t, dev, ch, idx, fl, ts, p): return struct.pack("<IIIIIQ", dev, ch, idx, fl, len(p), ts) + p
def loc19(fl, dev, la, lo, h): return struct.pack("<II", fl, dev) + lat(la) + lon(lo) + hgt(h)
out = []
def add(name, b): out.append(name + " " + b.hex())
add("media1", hdr(1) + media(1, 0x11223344, 2, 7, 3, 0x0102030405060708, b"abc"))
add("media64", hdr(64) + media(64, 1, 0, 0, 0, 5, b""))
add("playback38", hdr(38) + route([5, 6]) + struct.pack("<IIII", 1, 2, 3, 4) + media(38, 9, 1, 2, 0, 100, b"xy"))
add("control4", hdr(4) + struct.pack("<I", 0xdeadbeef))
add("control5", hdr(5) + struct.pack("<I", 1))
add("record8", hdr(8) + struct.pack("<IIIIQQQ", 1, 2, 3, 4, 5, 6, 1 << 63))
for t in (9, 11, 16, 17): add("empty%d" % t, hdr(t))
add("token10", hdr(10) + struct.pack("<I", 0xabcdef01))
add("message13", hdr(13) + struct.pack("<H", 4) + b"zlib")
blk = b"block"
add("block14", hdr(14) + struct.pack("<IQII", 1, 1 << 40, zlib.crc32(blk), len(blk)) + blk)
add("block15", hdr(15) + route([1]) + struct.pack("<QI", 1000, 3) + struct.pack("<IQII", 2, 77, zlib.crc32(blk), len(blk)) + blk)
add("message18", hdr(18) + struct.pack("<IIIH", 1, 2, 3, 1) + b"m")
add("location19", hdr(19) + loc19(0x08, 5, 90, -180, 12.34))
add("location29", hdr(29) + struct.pack("<QI", 0x1122334455667788, 7) + loc19(0x02, 6, -90, 180, 0.5))
add("location35", hdr(35) + struct.pack("<I", 9) + struct.pack("<QI", 42, 8) + loc19(0x10, 7, 0, 0, 100))
add("level20", hdr(20) + struct.pack("<IB", 1, 200))
add("transfer22", hdr(22) + route([7, 8, 9]) + struct.pack("<II", 4, 5))
add("transfer23", hdr(23) + route([]) + struct.pack("<II", 4, 5))
add("transfer24", hdr(24) + struct.pack("<I", 6))
add("ping25", hdr(25) + struct.pack("<II", 7, 4) + b"\x01\x02\x03\x04")
add("pong26", hdr(26) + struct.pack("<II", 7, 0))
add("value27", hdr(27) + struct.pack("<II", 8, 0xffffffff))
add("measure28", hdr(28) + struct.pack("<IIIII", 9, 1, math.trunc(12.5 * 100), math.trunc(0.25 * 10000), 3))
add("value31", hdr(31) + struct.pack("<II", 10, 11))
add("status32", hdr(32) + route([1, 2]) + struct.pack("<Q", 1234) + loc19(3, 12, 90, -180, 1) + struct.pack("<IIb", 13, 14, -1))
add("request33", hdr(33) + route([]) + struct.pack("<IIQQ", 15, 16, 17, 18))
add("request37", hdr(37) + route([3]) + struct.pack("<IIQ", 19, 20, 21))
add("request55", hdr(55) + route([4]) + struct.pack("<IIH", 22, 23, 2) + struct.pack("<QQ", 1, 1 << 63))
add("record34", hdr(34) + struct.pack("<IIIIII", 24, 1, 2, 3, 4, 5))
add("record36", hdr(36) + struct.pack("<IIIBBBBB", 25, 6, 7, 1, 2, 3, 4, 5) + b"hello")
add("request40", hdr(40) + struct.pack("<IbbIQ", 26, -1, 5, 27, 28))
add("request41", hdr(41) + struct.pack("<IbbII", 29, 2, 3, 100, 5))
add("device43", hdr(43) + struct.pack("<I", 30))
add("data44", hdr(44) + struct.pack("<BIH", 3, 0x01020304, 3) + b"abc")
add("ack45", hdr(45) + struct.pack("<BI", 3, 31))
for t in (46, 49, 62): add("session%d" % t, hdr(t) + struct.pack("<B", 4))
for t in (47, 48): add("start%d" % t, hdr(t) + struct.pack("<BHH", 5, 64, 1400))
add("acks53", hdr(53) + struct.pack("<BH", 6, 3) + struct.pack("<III", 1, 2, 3))
add("features54", hdr(54) + struct.pack("<BI", 7, 0x11))
add("values51", hdr(51) + struct.pack("<IHH", 32, 1, 2))
for t in (65, 66): add("data%d" % t, hdr(t) + route([10]) + struct.pack("<IHII", 33, 0x1234, 34, 4) + b"data")
print("\n".join(out))
)PY";

using GoldenBuilder = std::function<bool(SBinaryPacketFields&)>;

struct SGoldenPacket {
    const char* szName;
    // Expects a packet in its initial state, because the builders leave out fields that are to be
    // zero or empty. A false result means the packet was not created.
    GoldenBuilder build;
};

inline const uint8_t kBlock[] = {'b', 'l', 'o', 'c', 'k'};
// Two 64-bit little-endian values, 1 and 1 << 63; the final 0x80 is the top bit of the second.
inline const uint8_t kList55[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
// Three 32-bit little-endian serials, 1, 2 and 3, matching the count of 3 that acks53 sets.
inline const uint8_t kList53[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};

// The header fields have to be set before this call, because CreatePacketFromInfo turns them into
// bytes at the end. A null payload leaves the packet's payload fields as they are, and the payload
// pointer is handed over without a copy being made here.
inline bool BuildRaw(SBinaryPacketFields& p, int iType, const char* szPayload = nullptr, int iLength = -1)
{
    p.m_bptPacketType = iType;
    if (szPayload != nullptr) {
        p.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(szPayload);
        // strlen is enough for payloads without a zero byte, such as the four bytes of ping25; one
        // that contains a zero byte needs an explicit iLength.
        p.m_iPayloadLength = iLength >= 0 ? iLength : static_cast<int>(std::strlen(szPayload));
    }
    return p.CreatePacketFromInfo();
}

inline std::vector<SGoldenPacket> GoldenPackets()
{
    std::vector<SGoldenPacket> v;
    // Comes to 5 + 28 + 3 = 36 bytes. The device ID and the timestamp are made of differing bytes,
    // so a wrong byte order would show in the comparison.
    v.push_back({"media1", [](SBinaryPacketFields& p) {
                     SMediaPacket m;
                     m.iMediaType = 1;
                     m.dwDeviceID = 0x11223344;
                     m.dwChannelIndex = 2;
                     m.dwPacketIndex = 7;
                     m.dwFlags = 3;
                     m.qwTimestamp = 0x0102030405060708ull;
                     m.pPayload = reinterpret_cast<const uint8_t*>("abc");
                     m.iPayloadLength = 3;
                     return p.SetMediaPacket(m);
                 }});
    v.push_back({"media64", [](SBinaryPacketFields& p) {
                     SMediaPacket m;
                     // Channel type 14 is what selects packet type 64. The index, flag and payload
                     // fields are left alone and have to default to zero to match the script.
                     m.iMediaType = 14;
                     m.dwDeviceID = 1;
                     m.qwTimestamp = 5;
                     return p.SetMediaPacket(m);
                 }});
    v.push_back({"playback38", [](SBinaryPacketFields& p) {
                     SPlaybackPacket r;
                     r.route = {5, 6};
                     r.dwPlaybackValue1 = 1;
                     r.dwPlaybackValue2 = 2;
                     // The value is 7 * 2^32 + 3, so the script packs 3 as the third playback
                     // value.
                     r.qwPlaybackValue3 = 0x700000003ull;  // only the lower half travels
                     r.dwPlaybackValue4 = 4;
                     r.media.iMediaType = 8;
                     r.media.dwDeviceID = 9;
                     r.media.dwChannelIndex = 1;
                     r.media.dwPacketIndex = 2;
                     r.media.qwTimestamp = 100;
                     r.media.pPayload = reinterpret_cast<const uint8_t*>("xy");
                     r.media.iPayloadLength = 2;
                     return p.SetPlaybackPacket(r);
                 }});
    v.push_back({"control4", [](SBinaryPacketFields& p) { return p.SetControlValuePacket4(0xdeadbeef); }});
    v.push_back({"control5", [](SBinaryPacketFields& p) { return p.SetControlValuePacket5(1); }});
    v.push_back({"record8", [](SBinaryPacketFields& p) {
                     // The braces fill the record in member order, which is also the order on the
                     // wire. The last value has only its top bit set, so losing the upper half or
                     // the sign bit would show.
                     SRecord8 r{1, 2, 3, 4, 5, 6, 1ull << 63};
                     return p.SetRecord8Packet(r);
                 }});
    // The word "empty" has five letters, so name + 5 is the type number as text: "empty11" gives
    // 11. The lambda copies only the pointer, which stays good after the loop because it refers to
    // a string literal.
    for (const char* name : {"empty9", "empty11", "empty16", "empty17"})
        v.push_back({name, [name](SBinaryPacketFields& p) { return BuildRaw(p, std::atoi(name + 5)); }});
    v.push_back({"token10", [](SBinaryPacketFields& p) { return p.SetConnectionTokenPacket(0xabcdef01); }});
    v.push_back({"message13", [](SBinaryPacketFields& p) {
                     return p.SetCompressedMessagePacket(reinterpret_cast<const uint8_t*>("zlib"), 4);
                 }});
    v.push_back({"block14", [](SBinaryPacketFields& p) {
                     p.m_dwToken = 1;
                     p.m_qwFileOffset = 1ull << 40;
                     // The checksum is supplied by the caller here, while the script computes its
                     // own with zlib.crc32, so this constant has to change whenever the payload
                     // text does.
                     p.m_dwBlockCRC = 0x831b9722u;  // crc32("block")
                     return BuildRaw(p, 14, "block");
                 }});
    // Type 15 puts a route, the transfer length and the device ID in front of the same block part
    // that type 14 has: 5 + 8 + 12 + 20 + 5 = 50 bytes.
    v.push_back({"block15", [](SBinaryPacketFields& p) {
                     p.m_route = {1};
                     p.m_qwTransferLength = 1000;
                     p.m_dwDeviceID = 3;
                     p.m_dwToken = 2;
                     p.m_qwFileOffset = 77;
                     p.m_dwBlockCRC = 0x831b9722u;
                     return BuildRaw(p, 15, "block");
                 }});
    v.push_back({"message18", [](SBinaryPacketFields& p) {
                     return p.SetMessagePacket(reinterpret_cast<const uint8_t*>("m"), 1, 1, 2, 3);
                 }});
    // Both angles sit at the end of their range: 90 becomes 2147483647 and -180 becomes
    // -2147483647. Flag 0x08 does not move the packet away from type 19.
    v.push_back({"location19", [](SBinaryPacketFields& p) {
                     SLocationRecord r;
                     r.dwFlags = 0x08;
                     r.dwDeviceID = 5;
                     r.dLatitude = 90;
                     r.dLongitude = -180;
                     r.dHeight = 12.34;
                     return p.SetLocationPacket(r);
                 }});
    // Flag 0x02 selects type 29, which puts the time and dwValueA, twelve bytes, in front of the
    // plain location layout.
    v.push_back({"location29", [](SBinaryPacketFields& p) {
                     SLocationRecord r;
                     r.dwFlags = 0x02;
                     r.dwDeviceID = 6;
                     r.dLatitude = -90;
                     r.dLongitude = 180;
                     r.dHeight = 0.5;
                     r.qwLocationTime = 0x1122334455667788ull;
                     r.dwValueA = 7;
                     return p.SetLocationPacket(r);
                 }});
    // Flag 0x10 is enough to select type 35. dwValueB goes first on the wire, then the time and
    // dwValueA, so the order differs from the order of the assignments.
    v.push_back({"location35", [](SBinaryPacketFields& p) {
                     SLocationRecord r;
                     r.dwFlags = 0x10;
                     r.dwDeviceID = 7;
                     r.dHeight = 100;
                     r.qwLocationTime = 42;
                     r.dwValueA = 8;
                     r.dwValueB = 9;
                     return p.SetLocationPacket(r);
                 }});
    v.push_back({"level20", [](SBinaryPacketFields& p) { return p.SetLevelPacket(1, 200); }});
    v.push_back({"transfer22", [](SBinaryPacketFields& p) {
                     p.m_route = {7, 8, 9};
                     p.m_dwToken = 4;
                     p.m_dwDeviceID = 5;
                     return BuildRaw(p, 22);
                 }});
    // No route is set, yet type 23 still writes its count of zero: 5 + 4 + 8 = 17 bytes. Type 24
    // below has no route field at all and takes 9.
    v.push_back({"transfer23", [](SBinaryPacketFields& p) {
                     p.m_dwToken = 4;
                     p.m_dwDeviceID = 5;
                     return BuildRaw(p, 23);
                 }});
    v.push_back({"transfer24", [](SBinaryPacketFields& p) {
                     p.m_dwToken = 6;
                     return BuildRaw(p, 24);
                 }});
    v.push_back({"ping25", [](SBinaryPacketFields& p) {
                     p.m_dwToken = 7;
                     return BuildRaw(p, 25, "\x01\x02\x03\x04");
                 }});
    // Without a payload the length field is still written as 0, which gives 5 + 4 + 4 = 13 bytes.
    v.push_back({"pong26", [](SBinaryPacketFields& p) {
                     p.m_dwToken = 7;
                     return BuildRaw(p, 26);
                 }});
    v.push_back({"value27", [](SBinaryPacketFields& p) { return p.SetDeviceValuePacket(8, 0xffffffff); }});
    v.push_back({"measure28", [](SBinaryPacketFields& p) {
                     // The two measurements are scaled by 100 and 10000, giving 1250 and 2500.
                     // 12.5 and 0.25 are exact in binary, so truncation cannot end up one lower.
                     SMeasurements r{9, 1, 12.5, 0.25, 3};
                     return p.SetMeasurementsPacket(r);
                 }});
    v.push_back({"value31", [](SBinaryPacketFields& p) { return p.SetDeviceValue2Packet(10, 11); }});
    // The location time is written ahead of the location part, not inside it. Flags of 3 include
    // 0x02, but here they are only carried and do not choose the type. The delivery mode of -1
    // becomes the single byte 0xFF.
    v.push_back({"status32", [](SBinaryPacketFields& p) {
                     SPlaybackStatus r;
                     r.route = {1, 2};
                     r.location.qwLocationTime = 1234;
                     r.location.dwFlags = 3;
                     r.location.dwDeviceID = 12;
                     r.location.dLatitude = 90;
                     r.location.dLongitude = -180;
                     r.location.dHeight = 1;
                     r.dwStatusValue1 = 13;
                     r.dwStatusValue2 = 14;
                     r.iDeliveryMode = -1;
                     return p.SetPlaybackStatusPacket(r);
                 }});
    v.push_back({"request33", [](SBinaryPacketFields& p) {
                     p.m_dwDeviceID = 15;
                     p.m_dwToken = 16;
                     p.m_qwFileOffset = 17;
                     p.m_qwEndValue = 18;
                     return BuildRaw(p, 33);
                 }});
    v.push_back({"request37", [](SBinaryPacketFields& p) {
                     p.m_route = {3};
                     p.m_dwDeviceID = 19;
                     p.m_dwToken = 20;
                     p.m_qwFileOffset = 21;
                     return BuildRaw(p, 37);
                 }});
    // m_wCount and m_pListBytes have to agree: two entries of eight bytes are the sixteen bytes of
    // kList55, after 5 + 8 + 10 bytes of header, route and fixed fields.
    v.push_back({"request55", [](SBinaryPacketFields& p) {
                     p.m_route = {4};
                     p.m_dwDeviceID = 22;
                     p.m_dwToken = 23;
                     p.m_wCount = 2;
                     p.m_pListBytes = kList55;
                     return BuildRaw(p, 55);
                 }});
    // The flags go last on the wire, after the four values, while type 36 below has them directly
    // after the device ID.
    v.push_back({"record34", [](SBinaryPacketFields& p) {
                     p.m_dwDeviceID = 24;
                     p.m_dwValue1 = 1;
                     p.m_dwValue2 = 2;
                     p.m_dwValue3 = 3;
                     p.m_dwValue4 = 4;
                     p.m_dwFlags = 5;
                     return BuildRaw(p, 34);
                 }});
    // After the four small bytes comes the payload length, also a single byte, so the script's
    // five B fields are 1, 2, 3, 4 and then 5 for "hello".
    v.push_back({"record36", [](SBinaryPacketFields& p) {
                     SDeviceRecord r;
                     r.dwDeviceID = 25;
                     r.dwFlags = 6;
                     r.dwValue1 = 7;
                     r.bySmall[0] = 1;
                     r.bySmall[1] = 2;
                     r.bySmall[2] = 3;
                     r.bySmall[3] = 4;
                     r.pPayload = reinterpret_cast<const uint8_t*>("hello");
                     r.iPayloadLength = 5;
                     return p.SetDeviceRecordPacket(r);
                 }});
    v.push_back({"request40", [](SBinaryPacketFields& p) {
                     p.m_dwDeviceID = 26;
                     // The 32-bit field is narrowed to one signed byte on the wire, so 0xFFFFFFFF
                     // is sent as 0xFF, the script's -1.
                     p.m_dwChannelIndex = static_cast<uint32_t>(-1);
                     p.m_iChannelType = 5;
                     p.m_dwPacketIndex = 27;
                     p.m_qwTimestamp = 28;
                     return BuildRaw(p, 40);
                 }});
    v.push_back({"request41", [](SBinaryPacketFields& p) {
                     // The second and third values change places on the wire: the initialiser has
                     // 3, 2 and the script packs 2, 3. Swapping them here to match the script
                     // would break the comparison.
                     SMissingPacketsRequest r{29, 3, 2, 100, 5};
                     return p.SetMissingPacketsRequest(r);
                 }});
    v.push_back({"device43", [](SBinaryPacketFields& p) { return p.SetDeviceIDPacket(30); }});
    v.push_back({"data44", [](SBinaryPacketFields& p) {
                     p.m_bySession = 3;
                     p.m_dwPacketIndex = 0x01020304;
                     return BuildRaw(p, 44, "abc");
                 }});
    v.push_back({"ack45", [](SBinaryPacketFields& p) {
                     p.m_bySession = 3;
                     p.m_dwAckSerial = 31;
                     return BuildRaw(p, 45);
                 }});
    // The word "session" has seven letters, so name + 7 leaves the type number; the offset has to
    // follow the length of the word in the other loops too.
    for (const char* name : {"session46", "session49", "session62"})
        v.push_back({name, [name](SBinaryPacketFields& p) {
                         p.m_bySession = 4;
                         return BuildRaw(p, std::atoi(name + 7));
                     }});
    for (const char* name : {"start47", "start48"})
        v.push_back({name, [name](SBinaryPacketFields& p) {
                         p.m_bySession = 5;
                         p.m_wFrames = 64;
                         p.m_wFrameSize = 1400;
                         return BuildRaw(p, std::atoi(name + 5));
                     }});
    v.push_back({"acks53", [](SBinaryPacketFields& p) {
                     p.m_bySession = 6;
                     p.m_wCount = 3;
                     p.m_pListBytes = kList53;
                     return BuildRaw(p, 53);
                 }});
    v.push_back({"features54", [](SBinaryPacketFields& p) {
                     p.m_bySession = 7;
                     p.m_dwFlags = 0x11;
                     return BuildRaw(p, 54);
                 }});
    v.push_back({"values51", [](SBinaryPacketFields& p) {
                     // The leading 1 selects the packet type and is not sent; the wire holds 32 as
                     // four bytes, then 1 and 2 as two bytes each.
                     SDeviceTwoValues r{1, 32, 1, 2};
                     return p.SetDeviceTwoValuesPacket(r);
                 }});
    // Types 65 and 66 share one layout: 5 header bytes, 8 for the route, 14 of fields including
    // the payload length, and 4 of payload, 31 in all.
    for (const char* name : {"data65", "data66"})
        v.push_back({name, [name](SBinaryPacketFields& p) {
                         p.m_route = {10};
                         p.m_dwDeviceID = 33;
                         p.m_wValue = 0x1234;
                         p.m_dwToken = 34;
                         return BuildRaw(p, std::atoi(name + 4), "data");
                     }});
    return v;
}
