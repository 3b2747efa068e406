#pragma once
// A capture device that streams live media: it logs in, sends a status with
// one H.264 camera (160x120, 25 fps, or large noise frames) and one AAC
// microphone (16 kHz mono), then sends the fixtures' packets in real time,
// in time order across the two, looping, until stopped. Players that watch
// it through the relay see a live stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/DeviceEmulator.h"
#include "testing/MediaFixtures.h"

struct SStreamingDeviceOptions {
    int iDeviceID = 1;
    std::wstring name = L"Device 1";
    std::wstring videoName = L"Camera 1";
    std::wstring audioName = L"Mic 1";
    // Noise frames of about 74 KiB each instead of the test pattern.
    bool bLargeFrames = false;
    // Added to every packet time from the first key frame at or after the
    // device time qwJumpAt on: a clock that jumps forward.
    uint64_t qwJumpMicroseconds = 0;
    uint64_t qwJumpAt = 1000000;
    // Times run faster than the wall clock by this factor.
    int iSpeed = 1;
    // Above 0: a moving noisy pattern at about this many kbit/s, of the
    // size given, instead of the test pattern.
    int iKilobits = 0;
    int iWidth = 160;
    int iHeight = 120;
    // Frames from one key frame to the next (250: one in the ten seconds).
    int iKeyFrameInterval = 25;
    // Start Streaming and Refresh Encoder begin a new group: the next video
    // frame is the sample's first, a key frame with SPS and PPS, and the
    // times run on.
    bool bAnswerKeyFrameRequests = false;
    // An Annex B file to loop instead of the made fixtures, at its frame
    // rate and bit rate (bit/s, for the status) and the size above; the
    // camera only.
    std::string videoFile;
    int iFrameRate = 25;
    int iBitrate = 200000;
};

class CStreamingDevice {
public:
    explicit CStreamingDevice(const SStreamingDeviceOptions& options = SStreamingDeviceOptions());
    ~CStreamingDevice();
    CStreamingDevice(const CStreamingDevice&) = delete;
    CStreamingDevice& operator=(const CStreamingDevice&) = delete;

    // Makes the fixtures in the folder (ffmpeg), connects to the relay's
    // port, logs in, sends the status and starts streaming. False with the
    // cause in Error(). After Stop it starts again as a device that
    // restarted: a new link, its clock from 0.
    bool Start(const std::string& folder, int iRelayPort);
    void Stop();

    const std::string& Error() const { return m_error; }
    CDeviceEmulator& Emulator() { return *m_pDevice; }
    const CMediaFixture& Video() const { return m_video; }
    const CMediaFixture& Audio() const { return m_audio; }
    int64_t GetPacketsSent() const { return m_llSent.load(); }
    // Groups begun on request.
    int64_t GetKeyFrameRequests() const { return m_llKeyFrameRequests.load(); }

private:
    void Run();
    // Whether a Start Streaming or Refresh Encoder came since the last look.
    bool TakeKeyFrameRequest();

    SStreamingDeviceOptions m_options;
    std::unique_ptr<CDeviceEmulator> m_pDevice;
    CMediaFixture m_video;
    CMediaFixture m_audio;
    std::vector<SMediaPacket> m_videoPackets;
    std::vector<SMediaPacket> m_audioPackets;
    std::string m_error;
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_llSent{0};
    std::atomic<int64_t> m_llKeyFrameRequests{0};
    uint64_t m_qwLoopMicroseconds = 0;
    std::thread m_thread;
};
