#pragma once
// The onMetaData message an RTMP guest gets before its media: the stream's
// parameters and codec configuration as players read them. Built to the
// size it needs, so long device and channel names never starve a guest.
#include <cstdint>
#include <string>
#include <vector>

class CAmfValueList;

struct SRtmpMetaData {
    std::string title;         // the video channel's name, else the audio one's
    std::string creationDate;  // local "%04d/%02d/%02d %02d:%02d:%02d\n"
    bool bAudio = false;
    int32_t iAudioChannels = 0;
    int32_t iAudioSampleRate = 0;
    int32_t iAudioClock = 0;
    int32_t iAudioKilobits = 0;
    bool bAac = false;
    std::vector<uint8_t> audioConfig;  // AudioSpecificConfig
    bool bVideo = false;
    std::string videoDevice;
    std::string videoCodecId;
    int32_t iFrameRate = 0;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iVideoKilobits = 0;
    std::vector<uint8_t> videoRecord;  // AVCDecoderConfigurationRecord
    int32_t iGuestID = 0;
    std::string localAddress;
};

// The profile-level-id (bytes 1 to 3 as six upper-case hexadecimal digits)
// and the first SPS and PPS in base64 of an AVC decoder configuration
// record; false when the record is too short for them.
bool ReadAvcParameterSets(const std::vector<uint8_t>& record, std::string& profileLevelId, std::string& sps,
                          std::string& pps);

// "onMetaData" and its object.
void BuildRtmpMetaData(const SRtmpMetaData& fields, CAmfValueList& values);
