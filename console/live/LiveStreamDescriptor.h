#pragma once
// What a viewer or a popup frame shows of one live video stream; the main
// frame builds it and the viewer keeps a copy.
#include <string>

class ITextLogger;

struct SLiveStreamDescriptor {
    ITextLogger* pLogger = nullptr;  // not owned; handed to the player
    int iFrameRate = 0;
    int iWidth = 0;
    int iHeight = 0;
    int iBitRate = 0;  // bits per second
    int iRotation = 0;  // degrees
    // Bits for the player's SetOptions: 1 live pacing, 2 redraw after each
    // picture, 4 keep the aspect ratio.
    int iPlayerOptions = 0;
    bool bDeviceKnown = false;
    // 1: a disconnection leaves the viewer as Disconnected instead of closing it.
    int iKeepValue = 0;
    std::string inputFormatName;  // "JPEG", "H264", "VP8", "VP9" or "HEVC"
    std::wstring deviceName;
    std::wstring channelName;
};
