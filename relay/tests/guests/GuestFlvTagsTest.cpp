/*
 * Checks the byte layouts that guests receive: FLV tag bodies, tags and file heads, HTTP chunks,
 * RTMP messages and the onMetaData values. The FLV and chunk tests compare with bytes written out
 * by hand. The RTMP test compares one builder with another, and two of the metadata tests encode
 * the values to AMF and decode them again before looking at them. Small helpers join byte runs and
 * look up members by name. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "relay/guests/GuestFlvTags.h"
#include "relay/guests/RtmpMetaData.h"

namespace guest_flv_tags_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte runs in the order given. The parameter type lets a call mix named units with braced
// bytes such as {0, 0}, as each braced list becomes a Bytes of its own.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const SAmfValue* Member(const SAmfValue& value, const char* szName)
{
    // Null stands both for a value that is no object and for an object without this name, so a
    // test can use it to show that a property was left out.
    return value.GetObject() != nullptr ? value.GetObject()->Find(szName) : nullptr;
}

std::string StringMember(const SAmfValue& value, const char* szName)
{
    const SAmfValue* p = Member(value, szName);
    // The marker turns an absent or non-string member into a readable mismatch instead of a null
    // dereference.
    return p != nullptr && p->GetString() != nullptr ? *p->GetString() : "<missing>";
}

std::vector<std::string> Names(const SAmfValue& value)
{
    // Keeps the order in which the properties are stored, which the metadata test compares. The
    // value must be an object, as its pointer is used without a check.
    std::vector<std::string> names;
    for (const SAmfProperty& property : value.GetObject()->GetProperties())
        names.push_back(property.name);
    return names;
}

}  // namespace

// Start codes must become 4-byte big-endian lengths, and SPS, PPS and delimiter units must be left
// out. The low five bits of a unit's first byte give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x06 is 6 (SEI), 0x65 is 5 (IDR), 0x41 is 1 (slice) and 0x09 is 9 (delimiter).
TEST(GuestFlvTags, VideoDataGivesEveryUnitItsOwnLengthAndLeavesOutParameterSets)
{
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E};
    const Bytes pps = {0x68, 0xCE, 0x3C};
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    // The 00 00 03 inside is an escape, not a start code, so the unit has to come out whole with a
    // length of 7.
    const Bytes idr = {0x65, 0x88, 0x00, 0x00, 0x03, 0x01, 0x10};
    const Bytes slice = {0x41, 0x9A, 0x22};
    const Bytes aud = {0x09, 0xF0};
    const Bytes four = {0, 0, 0, 1};
    const Bytes three = {0, 0, 1};
    struct SCase {
        const char* name;
        Bytes frame;
        bool bKey;
        Bytes expected;
    };
    // Expected bodies begin with frame type and codec: 0x17 is a key frame (1) in AVC (7), 0x27 an
    // inter frame. Then 0x01 marks NAL units rather than a sequence header, and three zero bytes
    // give the composition time.
    const SCase cases[] = {
        {"key frame with 3- and 4-byte start codes", Cat({four, sps, four, pps, three, sei, three, idr}), true,
         Cat({{0x17, 0x01, 0, 0, 0}, {0, 0, 0, 4}, sei, {0, 0, 0, 7}, idr})},
        {"inter frame after a delimiter", Cat({four, aud, four, slice}), false,
         Cat({{0x27, 0x01, 0, 0, 0}, {0, 0, 0, 3}, slice})},
        {"trailing zero bytes end a unit", Cat({four, slice, {0, 0}}), false,
         Cat({{0x27, 0x01, 0, 0, 0}, {0, 0, 0, 3}, slice})},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data;
        ASSERT_TRUE(BuildFlvVideoData(c.frame.data(), static_cast<int>(c.frame.size()), c.bKey, data));
        EXPECT_EQ(data, c.expected);
    }
    // Starts non-empty so that the last check shows the failed call cleared it. A frame of nothing
    // but left-out units counts as a failure, even when flagged as a key frame.
    Bytes data = {1};
    const Bytes onlyParameters = Cat({four, sps, four, pps, four, aud});
    EXPECT_FALSE(BuildFlvVideoData(onlyParameters.data(), static_cast<int>(onlyParameters.size()), true, data));
    EXPECT_TRUE(data.empty());
}

// The length is spread over bytes 3 to 5: no high bits from 0x40, 0x01 << 3 is 8, and 0x5F >> 5 is
// 2, which makes 10. The two 0xEE bytes lie past that and must not reach the output, whose first
// two bytes mean AAC (0xAF) and raw frame (0x01).
TEST(GuestFlvTags, AudioDataIsTheRawFrameTheAdtsHeaderMeasures)
{
    // Frame length 10 in the header: 7 header bytes and 3 of AAC.
    const Bytes adts = {0xFF, 0xF1, 0x60, 0x40, 0x01, 0x5F, 0xFC, 0x21, 0x10, 0x05, 0xEE, 0xEE};
    Bytes data;
    ASSERT_TRUE(BuildFlvAudioData(adts.data(), static_cast<int>(adts.size()), data));
    EXPECT_EQ(data, (Bytes{0xAF, 0x01, 0x21, 0x10, 0x05}));
    // With a CRC the header is 9 bytes.
    Bytes crc = adts;
    // Clears the lowest bit, which says that no CRC is present. The length stays 10, so 10 - 9
    // leaves one byte, the 0x05 at index 9.
    crc[1] = 0xF0;
    ASSERT_TRUE(BuildFlvAudioData(crc.data(), static_cast<int>(crc.size()), data));
    EXPECT_EQ(data, (Bytes{0xAF, 0x01, 0x05}));
    // Nine bytes are enough for either header size, so it is the missing sync word that fails
    // here. The call after it has the sync word but one byte less than the shortest header.
    const Bytes noSync = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(BuildFlvAudioData(noSync.data(), static_cast<int>(noSync.size()), data));
    EXPECT_FALSE(BuildFlvAudioData(adts.data(), 6, data));
}

TEST(GuestFlvTags, TagsCarryTheHighTimeByteAndHttpChunksUpperCaseSizes)
{
    // 0x1A is 26 bytes, a size whose hex form has a letter, so the case of the chunk size shows.
    const Bytes data(0x1A, 0x55);
    Bytes tag;
    // The time 0x01234567 is stored as its low 24 bits, 23 45 67, followed by the high byte 01.
    // The trailing size counts header and data but not itself: 11 + 26 = 37.
    AppendFlvTag(FLV_TAG_VIDEO, 0x01234567, data.data(), static_cast<int>(data.size()), tag);
    ASSERT_EQ(tag.size(), 11u + 0x1A + 4);
    EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 11), (Bytes{9, 0, 0, 0x1A, 0x23, 0x45, 0x67, 0x01, 0, 0, 0}));
    EXPECT_EQ(Bytes(tag.end() - 4, tag.end()), (Bytes{0, 0, 0, 0x1A + 11}));
    Bytes chunk;
    // The line break before the size closes whatever came before, so the data has none after it: 6
    // + 26 bytes in all.
    AppendHttpChunk(data.data(), static_cast<int>(data.size()), chunk);
    EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 6), "\r\n1A\r\n");
    EXPECT_EQ(chunk.size(), 6u + 0x1A);
    uint8_t head[kFlvFileHeadSize];
    // The flags byte is 4 for audio plus 1 for video, so 5 here and 1 for the video-only head
    // below. The last four bytes are the zero size of the tag before the first one.
    BuildFlvFileHead(true, true, head);
    EXPECT_EQ(Bytes(head, head + kFlvFileHeadSize), (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
    BuildFlvFileHead(true, false, head);
    EXPECT_EQ(head[4], 1);
}

TEST(GuestFlvTags, ASharedRtmpMessageIsByteForByteTheOneBuiltForEachGuest)
{
    // Guests in turn on one payload: their own times (extended ones too) and
    // message streams, against the message built for each alone.
    struct SGuest {
        uint32_t dwTime;
        uint32_t dwStream;
    };
    // 0xFFFFFF is the first time that needs the extended field and 0xFFFFFE the last that does
    // not. The order switches between the two forms and once changes the stream alone, so anything
    // left over from the guest before would show.
    const SGuest guests[] = {{0xFFFFFF, 1}, {40, 1}, {40, 7}, {0xFFFFFE, 3}, {0x1000000, 2}, {0, 1}};
    // With chunks of 4096 these give an empty message, a single byte, one exactly full chunk, a
    // second chunk of one byte, and four chunks with 5 bytes in the last.
    for (const int iLength : {0, 1, 4096, 4097, 3 * 4096 + 5}) {
        Bytes payload(static_cast<size_t>(iLength));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 1);
        // Lives across all guests of one length: the first call fills it and the later ones find
        // it filled.
        SSharedRtmpMessage shared;
        for (const SGuest& guest : guests) {
            const SRtmpChunkHeader header(4, guest.dwTime, 0, FLV_TAG_VIDEO, guest.dwStream);
            Bytes alone;
            ASSERT_TRUE(BuildRtmpMessage(header, payload.data(), iLength, 4096, alone));
            Bytes message;
            ASSERT_TRUE(BuildSharedRtmpMessage(header, payload.data(), iLength, 4096, shared, message));
            EXPECT_EQ(message, alone) << iLength << " bytes at " << guest.dwTime << " on stream " << guest.dwStream;
        }
        EXPECT_FALSE(shared.bytes.empty()) << iLength;
    }
}

TEST(RtmpMetaData, PropertiesInOrderWithBothTracksAndALongDeviceName)
{
    SRtmpMetaData fields;
    fields.title = "camera";
    fields.creationDate = "2026/01/02 03:04:05\n";
    fields.bAudio = true;
    fields.iAudioChannels = 1;
    fields.iAudioSampleRate = 16000;
    fields.iAudioClock = 16000;
    fields.iAudioKilobits = 32;
    fields.bAac = true;
    // Reads as object type 2 (AAC LC), frequency index 8 (16000 Hz) and one channel, in step with
    // the fields above.
    fields.audioConfig = {0x14, 0x08};
    fields.bVideo = true;
    fields.videoDevice = std::string(500, 'd');
    fields.videoCodecId = "avc1";
    fields.iFrameRate = 25;
    fields.iWidth = 160;
    fields.iHeight = 120;
    // An AVC decoder configuration: version 1, then profile, compatibility and level 42 C0 1E, one
    // SPS of 2 bytes (67 42) and one PPS of 1 byte (68). The track checks below are derived from
    // these bytes.
    fields.videoRecord = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68};
    fields.iGuestID = 7;
    fields.localAddress = "127.0.0.1";
    CAmfValueList values;
    BuildRtmpMetaData(fields, values);
    Bytes body;
    ASSERT_TRUE(EncodeValuesToBytes(values, body, 0xFFFFFF));
    EXPECT_GT(body.size(), 988u);
    CAmfValueList decoded;
    // The decoder has to use up the whole body; a smaller count would mean a property it could not
    // read.
    ASSERT_EQ(DecodeValues(body.data(), 0, static_cast<int>(body.size()), decoded), static_cast<int>(body.size()));
    ASSERT_EQ(decoded.GetCount(), 2u);
    EXPECT_EQ(*decoded[0].GetString(), "onMetaData");
    const SAmfValue& meta = decoded[1];
    EXPECT_EQ(Names(meta), (std::vector<std::string>{"title", "creationdate", "audiochannels", "audiosamplerate",
                                                     "audiocodecid", "audiodatarate", "videodevice", "framerate",
                                                     "width", "height", "videocodecid", "videodatarate",
                                                     "trackinfo", "rtpsessioninfo"}));
    EXPECT_EQ(StringMember(meta, "videodevice"), fields.videoDevice);
    EXPECT_EQ(StringMember(meta, "audiocodecid"), "mp4a");
    const CAmfValueList* pTracks = Member(meta, "trackinfo")->GetStrictArray();
    ASSERT_NE(pTracks, nullptr);
    ASSERT_EQ(pTracks->GetCount(), 2u);
    EXPECT_EQ(StringMember((*pTracks)[0], "type"), "audio");
    // The two config bytes 14 08 as hex text.
    EXPECT_EQ(StringMember((*pTracks)[0], "config"), "1408");
    EXPECT_EQ(Member((*pTracks)[0], "timescale")->GetNumber(), 16000);
    EXPECT_EQ(StringMember((*pTracks)[1], "type"), "video");
    EXPECT_EQ(StringMember((*pTracks)[1], "profile-level-id"), "42C01E");
    // The SPS 67 42 and the PPS 68 from the record, each in base64 and joined by a comma.
    EXPECT_EQ(StringMember((*pTracks)[1], "sprop-parameter-sets"), "Z0I=,aA==");
    const SAmfValue* pSession = Member(meta, "rtpsessioninfo");
    ASSERT_NE(pSession, nullptr);
    EXPECT_EQ(StringMember(*pSession, "origin"), "- 7 101056512 IN IP4 127.0.0.1");
    EXPECT_EQ(StringMember(*Member(*pSession, "attributes"), "range"), "npt=now-");
}

TEST(RtmpMetaData, AudioOnlyWithAOneByteConfigHasNoConfigAndNoVideoProperties)
{
    SRtmpMetaData fields;
    fields.bAudio = true;
    fields.audioConfig = {0x14};
    CAmfValueList values;
    BuildRtmpMetaData(fields, values);
    // The first value is the "onMetaData" name, the second the object with the properties.
    const SAmfValue& meta = values[1];
    EXPECT_EQ(Member(meta, "videodevice"), nullptr);
    const CAmfValueList* pTracks = Member(meta, "trackinfo")->GetStrictArray();
    ASSERT_EQ(pTracks->GetCount(), 1u);
    EXPECT_EQ(Member((*pTracks)[0], "config"), nullptr);
    // Channels and frequency were not set in the fields and so print as 0.
    EXPECT_EQ(StringMember((*pTracks)[0], "description"),
              "{AACFrame: codec:AAC, channels:0, frequency:0, samplesPerFrame:1024, objectType:LC}");
}

TEST(RtmpMetaData, NamesPastTheAmfStringLimitAreCutAtACharacterStart)
{
    SRtmpMetaData fields;
    // 0xFFFE bytes of 'a', then two-byte characters: the cut falls before
    // the character that would straddle 65535.
    fields.title = std::string(0xFFFE, 'a');
    for (int i = 0; i < 10; ++i)
        fields.title += "\xC3\xA9";
    fields.bVideo = true;
    // One-byte characters can fill the limit exactly, so this name keeps 65535 bytes, while the
    // title stops at 65534 because its next character would end at 65536.
    fields.videoDevice = std::string(70000, 'd');
    fields.videoCodecId = "avc1";
    fields.videoRecord = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68};
    CAmfValueList values;
    BuildRtmpMetaData(fields, values);
    Bytes body;
    ASSERT_TRUE(EncodeValuesToBytes(values, body, 0xFFFFFF));
    CAmfValueList decoded;
    ASSERT_EQ(DecodeValues(body.data(), 0, static_cast<int>(body.size()), decoded), static_cast<int>(body.size()));
    ASSERT_EQ(decoded.GetCount(), 2u);
    EXPECT_EQ(StringMember(decoded[1], "title"), std::string(0xFFFE, 'a'));
    EXPECT_EQ(StringMember(decoded[1], "videodevice"), std::string(0xFFFF, 'd'));
}

}  // namespace guest_flv_tags_test
