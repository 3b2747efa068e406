/*
 * Plays the part of a streaming camera: it prepares a loop of H.264 video, with AAC audio when the
 * video is generated, logs in to a relay as a device and sends the packets in real time. Start
 * does all preparation and the login on the calling thread, then hands the finished packet lists
 * to one sending thread, which runs until Stop or a failed send. The lists are not changed after
 * that thread starts, so it reads them without a lock.
 */
#include "testing/StreamingDevice.h"

#include <algorithm>
#include <chrono>

#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/xml/SharedEnumerations.h"

namespace {

constexpr int kFrameRate = 25;
constexpr int kSampleRate = 16000;
constexpr int kVideoFrames = 250;  // ten seconds
// One frame lasts 1024 / 16000 s = 64 ms, so 156 frames give 9.984 s and the 157th is needed to
// cover the ten seconds.
constexpr int kAudioFrames = 157;  // ten seconds of 1024-sample frames
// Must equal kVideoFrames / kFrameRate in microseconds: 250 / 25 = 10 s.
constexpr uint64_t kLoopMicroseconds = 10000000;

}  // namespace

CStreamingDevice::CStreamingDevice(const SStreamingDeviceOptions& options)
    : m_options(options), m_device(options.iDeviceID, L"pw", EPeerFraming::Binary)
{
}

CStreamingDevice::~CStreamingDevice()
{
    Stop();
}

bool CStreamingDevice::Start(const std::string& folder, int iRelayPort)
{
    // A given file wins over bLargeFrames and switches audio off throughout: none is made, cut or
    // announced in the status.
    const bool bGiven = !m_options.videoFile.empty();
    const int iFrameRate = bGiven ? m_options.iFrameRate : kFrameRate;
    const bool bVideo = bGiven                   ? m_video.LoadH264(m_options.videoFile, iFrameRate)
                        : m_options.bLargeFrames ? m_video.MakeLargeH264(folder, kVideoFrames, 256, 192, kFrameRate)
                                                 : m_video.MakeH264(folder, kVideoFrames, kFrameRate);
    if (!bVideo) {
        m_error = m_video.Error().empty() ? "no video" : m_video.Error();
        return false;
    }
    if (!bGiven && !m_audio.MakeAac(folder, kSampleRate, 1, kAudioFrames)) {
        m_error = m_audio.Error();
        return false;
    }
    // Multiplies before dividing to keep the fraction of a second: 100 frames at 30 per second
    // give 3333333. A given file needs a frame rate above zero.
    m_qwLoopMicroseconds = bGiven ? static_cast<uint64_t>(m_video.Frames().size()) * 1000000 /
                                        static_cast<uint64_t>(iFrameRate)
                                  : kLoopMicroseconds;
    SMediaCutOptions cut;
    cut.dwDeviceID = static_cast<uint32_t>(m_options.iDeviceID);
    cut.bMarkParameterSets = true;
    m_videoPackets = m_video.CutIntoPackets(cut);
    if (!bGiven)
        m_audioPackets = m_audio.CutIntoPackets(cut);
    // The loop's length is the video's: audio past it would overlap the
    // next round.
    const uint64_t qwLoop = m_qwLoopMicroseconds;
    const auto past = [qwLoop](const SMediaPacket& p) { return p.qwTimestamp >= qwLoop; };
    m_videoPackets.erase(std::remove_if(m_videoPackets.begin(), m_videoPackets.end(), past), m_videoPackets.end());
    m_audioPackets.erase(std::remove_if(m_audioPackets.begin(), m_audioPackets.end(), past), m_audioPackets.end());
    CMonitorIdentification owner;
    owner.m_userName = L"owner";
    owner.m_password = L"secret";
    if (!m_device.Connect(iRelayPort) || !m_device.CompleteHandshake(owner, 3000) || !m_device.LogIn()) {
        m_error = "the device did not reach the relay";
        return false;
    }
    CCaptureDeviceStatus status;
    status.DeviceID = m_options.iDeviceID;
    status.Name = m_options.name;
    SVideoChannelStatus video;
    video.Name = m_options.videoName;
    video.Streaming = true;
    SVideoEncoderStatus& encoder = video.BroadcastEncoder;
    // The 256 by 192 repeats the size passed to MakeLargeH264 above, so the two must change
    // together.
    encoder.Width = bGiven ? m_options.iWidth : m_options.bLargeFrames ? 256 : 160;
    encoder.Height = bGiven ? m_options.iHeight : m_options.bLargeFrames ? 192 : 120;
    encoder.FrameRate = iFrameRate;
    encoder.RequestedFramerate = iFrameRate;
    encoder.Bitrate = bGiven ? m_options.iBitrate : 200000;
    encoder.CompressionAlgorithm = CodecH264;
    status.VideoChannels.push_back(video);
    SAudioChannelStatus audio;
    audio.Name = m_options.audioName;
    audio.Streaming = true;
    audio.SampleRate = kSampleRate;
    audio.NumberOfChannels = 1;
    audio.Bitrate = 32000;
    audio.CompressionAlgorithm = CodecAAC;
    if (!bGiven)
        status.AudioChannels.push_back(audio);
    if (!m_device.SendRecord(status)) {
        m_error = "the status did not leave";
        return false;
    }
    // Started last, after the status has gone out, so media never precedes the description of its
    // channels.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CStreamingDevice::Stop()
{
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // device closed under no running sender. The wait can last until the next packet is due, as
    // the sleep is not interrupted. A second call finds nothing to join, so the destructor may
    // follow an explicit Stop.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    m_device.Close();
}

void CStreamingDevice::Run()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const uint32_t dwVideoCount = static_cast<uint32_t>(m_videoPackets.size());
    const uint32_t dwAudioCount = static_cast<uint32_t>(m_audioPackets.size());
    size_t video = 0;
    size_t audio = 0;
    uint64_t qwLoop = 0;
    uint32_t dwLoops = 0;
    bool bJumped = false;
    while (!m_bStop.load()) {
        // A new round begins only when both lists are used up, so neither stream runs ahead into
        // the next one.
        if (video == m_videoPackets.size() && audio == m_audioPackets.size()) {
            video = 0;
            audio = 0;
            qwLoop += m_qwLoopMicroseconds;
            ++dwLoops;
        }
        // Merges the two lists by timestamp, video first on a tie. Once one list is used up the
        // other supplies the rest; with no audio at all, video is always chosen.
        const bool bVideo = audio == m_audioPackets.size() ||
                            (video < m_videoPackets.size() &&
                             m_videoPackets[video].qwTimestamp <= m_audioPackets[audio].qwTimestamp);
        // A copy, because the shifts below must not pile up in the stored packet that the next
        // round uses again.
        SMediaPacket record = bVideo ? m_videoPackets[video++] : m_audioPackets[audio++];
        record.qwTimestamp += qwLoop;
        // Keeps the index rising across rounds, counted per stream: with 300 video packets, index
        // 5 becomes 605 in the third round.
        record.dwPacketIndex += dwLoops * (bVideo ? dwVideoCount : dwAudioCount);
        // Due times are counted from the common start, so late wake-ups do not add up. At speed 2
        // the packet stamped 10 s leaves after 5 s. The jump is added later and so changes the
        // stamps but not the pace; iSpeed must not be zero.
        const uint64_t qwDue = record.qwTimestamp / static_cast<uint64_t>(m_options.iSpeed);
        std::this_thread::sleep_until(start + std::chrono::microseconds(qwDue));
        // The jump comes with a key frame, so that players see the seam on
        // both streams at once.
        if (m_options.qwJumpMicroseconds != 0 && !bJumped && bVideo && record.qwTimestamp >= m_options.qwJumpAt &&
            (record.dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0)
            bJumped = true;
        // bJumped is never cleared, so the shift holds for each later packet of both streams and
        // through all further rounds.
        if (bJumped)
            record.qwTimestamp += m_options.qwJumpMicroseconds;
        SBinaryPacketFields packet;
        if (!packet.SetMediaPacket(record) || !m_device.SendPacket(packet))
            break;
        m_llSent.fetch_add(1);
    }
}
