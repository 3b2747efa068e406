/*
 * Turns the fields of one SRtmpMetaData into two AMF values: the name "onMetaData" and an object
 * describing the stream. BuildRtmpMetaData fills that object from the top-level properties, one
 * track object per enabled medium, and the session attributes. The video track gets its codec
 * strings from ReadAvcParameterSets, which cuts them out of the raw decoder record. Strings become
 * AMF values through Text, which bounds their length, and finished objects are moved into their
 * parents, so a child has to be complete before it is attached.
 */
#include "relay/guests/RtmpMetaData.h"

#include <cstdio>
#include <memory>

#include "core/text/Base64.h"
#include "messaging/rtmp/AmfValue.h"

namespace {

// Base64 writes 4 characters for each started group of 3 bytes, and one more is reserved for a
// terminator: 4 bytes need 2 * 4 + 1 = 9. The text is then cut to the length the encoder returns.
std::string ToBase64(const uint8_t* p, size_t n)
{
    std::string text(((n + 2) / 3) * 4 + 1, '\0');
    text.resize(Base64Encode(p, n, text.data(), text.size()));
    return text;
}

// Formats with fewer than four numbers leave c and d at 0, and printf ignores surplus arguments.
// Both formats used below stay under 200 characters even with 11-character numbers.
std::string Format(const char* szFormat, int a, int b, int c = 0, int d = 0)
{
    char text[200];
    std::snprintf(text, sizeof(text), szFormat, a, b, c, d);
    return text;
}

// An AMF0 string holds at most 65535 bytes: a longer name (the device's
// or a channel's) is cut there, at the start of a UTF-8 character, so the
// metadata still goes out and the player still gets its media.
SAmfValue Text(std::string text)
{
    constexpr size_t kMaxAmfString = 0xFFFF;
    if (text.size() > kMaxAmfString) {
        size_t end = kMaxAmfString;
        // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx)
        // the cut would split a character, so it moves back: a three-byte character starting at
        // 65533 gives a length of 65533.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text.resize(end);
    }
    return SAmfValue::String(std::move(text));
}

SAmfValue SampleDescription(const char* szType)
{
    CAmfObject sample;
    AddProperty(sample, "sampletype", Text(szType));
    CAmfValueList list;
    list.Add(SAmfValue::Object(std::move(sample)));
    return SAmfValue::StrictArray(std::move(list));
}

CAmfObject AudioTrack(const SRtmpMetaData& f)
{
    CAmfObject track;
    AddProperty(track, "timescale", SAmfValue::Number(f.iAudioClock));
    AddProperty(track, "language", Text("eng"));
    AddProperty(track, "sampledescription", SampleDescription("mpeg4-generic"));
    AddProperty(track, "type", Text("audio"));
    // Two bytes are needed for the four hexadecimal digits: 0x12 0x10 becomes "1210". With a
    // shorter configuration the track simply has no "config" property.
    if (f.audioConfig.size() >= 2) {
        char config[8];
        std::snprintf(config, sizeof(config), "%02X%02X", f.audioConfig[0], f.audioConfig[1]);
        AddProperty(track, "config", Text(config));
    }
    AddProperty(track, "description",
                Text(Format("{AACFrame: codec:AAC, channels:%d, frequency:%d, samplesPerFrame:1024, objectType:LC}",
                            f.iAudioChannels, f.iAudioSampleRate)));
    return track;
}

CAmfObject VideoTrack(const SRtmpMetaData& f)
{
    CAmfObject track;
    AddProperty(track, "language", Text("eng"));
    AddProperty(track, "sampledescription", SampleDescription("H264"));
    AddProperty(track, "type", Text("video"));
    std::string profile, sps, pps;
    // When the record can't be read, the track still goes out with its language, sample
    // description and type, but without the three properties below.
    if (f.videoRecord.size() >= 8 && ReadAvcParameterSets(f.videoRecord, profile, sps, pps)) {
        AddProperty(track, "profile-level-id", Text(profile));
        AddProperty(track, "sprop-parameter-sets", Text(sps + "," + pps));
        AddProperty(track, "description",
                    Text(Format("{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 frameSize:%dx%d, "
                                "displaySize:%dx%d}",
                                f.iWidth, f.iHeight, f.iWidth, f.iHeight)));
    }
    return track;
}

}  // namespace

bool ReadAvcParameterSets(const std::vector<uint8_t>& record, std::string& profileLevelId, std::string& sps,
                          std::string& pps)
{
    // The outputs are cleared first, so values from an earlier call can't survive a failure. A
    // record cut inside the SPS returns false with the profile already filled in.
    profileLevelId.clear();
    sps.clear();
    pps.clear();
    const size_t n = record.size();
    if (n < 8)
        return false;
    char profile[8];
    std::snprintf(profile, sizeof(profile), "%02X%02X%02X", record[1], record[2], record[3]);
    profileLevelId = profile;
    // Lengths are 16-bit, high byte first. With bytes 6 and 7 as 0x00 0x19 the SPS has 25 bytes at
    // 8 to 32, the PPS count is byte 33, and the PPS length starts at 34.
    const size_t iSps = (static_cast<size_t>(record[6]) << 8) | record[7];
    if (8 + iSps > n)
        return false;
    sps = ToBase64(record.data() + 8, iSps);
    // The PPS count, then the first PPS's length and bytes.
    const size_t at = 8 + iSps + 1;
    // A record that ends after the SPS still counts as read, with pps left empty.
    if (at + 2 > n)
        return true;
    const size_t iPps = (static_cast<size_t>(record[at]) << 8) | record[at + 1];
    if (at + 2 + iPps <= n)
        pps = ToBase64(record.data() + at + 2, iPps);
    return true;
}

void BuildRtmpMetaData(const SRtmpMetaData& f, CAmfValueList& values)
{
    values.Add(Text("onMetaData"));
    CAmfObject meta;
    AddProperty(meta, "title", Text(f.title));
    AddProperty(meta, "creationdate", Text(f.creationDate));
    if (f.bAudio) {
        AddProperty(meta, "audiochannels", SAmfValue::Number(f.iAudioChannels));
        AddProperty(meta, "audiosamplerate", SAmfValue::Number(f.iAudioSampleRate));
        AddProperty(meta, "audiocodecid", Text(f.bAac ? "mp4a" : ""));
        AddProperty(meta, "audiodatarate", SAmfValue::Number(f.iAudioKilobits));
    }
    if (f.bVideo) {
        AddProperty(meta, "videodevice", Text(f.videoDevice));
        AddProperty(meta, "framerate", SAmfValue::Number(f.iFrameRate));
        AddProperty(meta, "width", SAmfValue::Number(f.iWidth));
        AddProperty(meta, "height", SAmfValue::Number(f.iHeight));
        AddProperty(meta, "videocodecid", Text(f.videoCodecId));
        AddProperty(meta, "videodatarate", SAmfValue::Number(f.iVideoKilobits));
    }
    // Audio comes before video in the array, and with neither medium "trackinfo" is an empty
    // array.
    CAmfValueList tracks;
    if (f.bAudio)
        tracks.Add(SAmfValue::Object(AudioTrack(f)));
    if (f.bVideo)
        tracks.Add(SAmfValue::Object(VideoTrack(f)));
    AddProperty(meta, "trackinfo", SAmfValue::StrictArray(std::move(tracks)));
    CAmfObject attributes;
    AddProperty(attributes, "isma-compliance", Text("2,2.0,2"));
    AddProperty(attributes, "range", Text("npt=now-"));
    CAmfObject session;
    AddProperty(session, "name", Text("CVN"));
    char origin[100];
    // Just the two numbers go through the fixed buffer. The address is appended as a std::string,
    // so its length isn't limited by the 100 bytes.
    std::snprintf(origin, sizeof(origin), "- %d %d IN IP4 ", f.iGuestID, 101056512);
    AddProperty(session, "origin", Text(origin + f.localAddress));
    AddProperty(session, "timing", Text("0 0"));
    AddProperty(session, "protocolversion", Text("0"));
    AddProperty(session, "attributes", SAmfValue::Object(std::move(attributes)));
    AddProperty(meta, "rtpsessioninfo", SAmfValue::Object(std::move(session)));
    values.Add(SAmfValue::Object(std::move(meta)));
}
