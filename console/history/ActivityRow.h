#pragma once
// One timeline row of the historic activity window: a video or an audio
// channel of the chosen device, rebuilt at every paint.
#include <cstdint>
#include <string>

struct SActivityRow {
    enum : int32_t {
        KindUnset = 0,
        KindVideo = 1,
        KindAudio = 2,
    };
    int32_t iKind = KindUnset;
    int32_t iChannel = -1;  // 0-based
    int32_t iTop = -1;      // client y
    std::wstring name;
};
