#pragma once
// The address of a stream pushed to an outside server: scheme, optional
// user before "@", host, port (the scheme's default when absent) and path.
#include <string>

struct SClientStreamAddress {
    int iConnectionFormat = 0;  // EConnectionFormat: 3 RTMP, 4 HTTP, 5 RTSP
    int iGuestFormat = 0;       // GUEST_FORMAT_*
    std::string host;
    int iPort = 0;
    std::string path;        // from the "/" after the host
    std::string requestUrl;  // the URL without its user part
    bool bHasUser = false;
    std::string user;
};

// False for a URL of 7 characters or less, without "://", of another scheme,
// without a host end, or with a port that is not above 0 or has no "/"
// after it.
bool ParseClientStreamAddress(const std::string& url, SClientStreamAddress& out);

// An RTMP path "/app/obj[/...]": the application and the stream name; false
// when either is empty.
bool SplitRtmpStreamPath(const std::string& path, std::string& application, std::string& streamName);

// Where the RTSP client's requests stand.
enum ERtspClientStage : int {
    RtspClientStageNone = 0,
    RtspClientStageAnnounceSent = 1,
    RtspClientStageVideoSetupSent = 2,
    RtspClientStageAudioSetupSent = 3,
    RtspClientStageRecordSent = 4,
    RtspClientStageRecording = 5,
    RtspClientStageAnnounceRefused = 6,
    RtspClientStageRecordRefused = 7,
};
