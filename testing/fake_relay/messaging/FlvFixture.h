#pragma once
// An FLV file made with ffmpeg at test time (H.264 and AAC test signals),
// cut into its tags as the relay core sends them to an RTMP player.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/RunTool.h"

struct SFlvTag {
    int iType = 0;  // 8 audio, 9 video, 18 data
    uint32_t dwTimestamp = 0;
    std::vector<uint8_t> data;
};

// The tags of an FLV file; false when it is not one or has no tag.
inline bool ReadFlvTags(const std::string& path, std::vector<SFlvTag>& tags)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    tags.clear();
    if (bytes.size() < 13 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V')
        return false;
    auto be = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | bytes[at + static_cast<size_t>(i)];
        return v;
    };
    size_t at = be(5, 4) + 4;  // the header, then the first previous-tag size
    while (at + 11 <= bytes.size()) {
        SFlvTag tag;
        tag.iType = bytes[at] & 0x1F;
        const uint32_t dwSize = be(at + 1, 3);
        tag.dwTimestamp = be(at + 4, 3) | (static_cast<uint32_t>(bytes[at + 7]) << 24);
        if (at + 11 + dwSize > bytes.size())
            break;
        const auto first = bytes.begin() + static_cast<long>(at + 11);
        tag.data.assign(first, first + static_cast<long>(dwSize));
        tags.push_back(std::move(tag));
        at += 11 + dwSize + 4;
    }
    return !tags.empty();
}

// Makes folder/fixture.flv (seconds long) and reads its tags; false with
// ffmpeg's output in error when that fails. The large form is 1920x1080
// with noise, whose key frames pass a megabyte.
inline bool MakeFlvFixture(const std::string& folder, int iSeconds, std::vector<SFlvTag>& tags, std::string& error,
                           bool bLargeKeyFrames = false)
{
    const std::string path = folder + "/fixture.flv";
    const std::string video = bLargeKeyFrames ? "testsrc2=size=1920x1080:rate=25,noise=alls=14 -f lavfi -i "
                                                "sine=frequency=440:sample_rate=44100 -c:v libx264 -preset ultrafast "
                                                "-crf 20 -x264-params keyint=50"
                                              : "testsrc=size=320x240:rate=25 -f lavfi -i "
                                                "sine=frequency=440:sample_rate=44100 -c:v libx264 -g 25";
    const SToolResult made = RunTool("ffmpeg -nostdin -v error -y -f lavfi -i " + video + " -t " +
                                         std::to_string(iSeconds) + " -pix_fmt yuv420p -c:a aac -f flv '" + path +
                                         "' 2>&1",
                                     "");
    if (made.exitCode != 0 || !ReadFlvTags(path, tags)) {
        error = made.output;
        return false;
    }
    return true;
}
