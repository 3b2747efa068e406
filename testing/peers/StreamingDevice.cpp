/*
 * Plays a capture device that streams in a loop. Start makes or loads the media, cuts it into
 * timed packets, logs in and sends a status, then leaves the sending to a thread in Run. Run
 * merges the video and audio lists by time and repeats them with a growing offset until it is
 * stopped or a send fails. The lists and the loop length are set before the thread starts and the
 * thread just reads them; the counters and the stop flag are atomic. Stop has to come before
 * another Start, as assigning to a std::thread that is still joinable ends the program.
 */
#include "testing/peers/StreamingDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/SharedEnumerations.h"

namespace {

constexpr int kFrameRate = 25;
constexpr int kSampleRate = 16000;
constexpr int kVideoFrames = 250;  // ten seconds
// 157 * 1024 / 16000 gives 10.048 seconds; 156 frames would end at 9.984, short of the loop.
constexpr int kAudioFrames = 157;  // ten seconds of 1024-sample frames
constexpr uint64_t kLoopMicroseconds = 10000000;

}  // namespace

CStreamingDevice::CStreamingDevice(const SStreamingDeviceOptions& options)
    : m_options(options)
{
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
CStreamingDevice::~CStreamingDevice()
{
    Stop();
}

bool CStreamingDevice::Start(const std::string& folder, int iRelayPort)
{
    // Stop leaves the flag set, and without this reset Run would end at once after a restart.
    m_bStop = false;
    // A link and a login of its own each time.
    m_pDevice = std::make_unique<CDeviceEmulator>(m_options.iDeviceID, L"pw", EPeerFraming::Binary);
    const bool bGiven = !m_options.videoFile.empty();
    const int iFrameRate = bGiven ? m_options.iFrameRate : kFrameRate;
    // A given file wins over the other choices, then large frames, then a bit rate, and the test
    // pattern is what remains.
    const bool bVideo =
        bGiven                      ? m_video.LoadH264(m_options.videoFile, iFrameRate)
        : m_options.bLargeFrames    ? m_video.MakeLargeH264(folder, kVideoFrames, 256, 192, kFrameRate)
        : m_options.iKilobits > 0 ? m_video.MakeH264AtBitrate(folder, kVideoFrames, kFrameRate, m_options.iKilobits,
                                                              m_options.iWidth, m_options.iHeight)
                                  : m_video.MakeH264(folder, kVideoFrames, kFrameRate, m_options.iKeyFrameInterval);
    if (!bVideo) {
        m_error = m_video.Error().empty() ? "no video" : m_video.Error();
        return false;
    }
    if (!bGiven && !m_audio.MakeAac(folder, kSampleRate, 1, kAudioFrames)) {
        m_error = m_audio.Error();
        return false;
    }
    // 50 frames at 25 per second give 50 * 1000000 / 25 = 2000000. Multiplying first keeps the
    // integer division from cutting the result to whole seconds.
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
    // A packet at exactly the loop's length is dropped too, since that time belongs to the start
    // of the next round.
    const auto past = [qwLoop](const SMediaPacket& p) { return p.qwTimestamp >= qwLoop; };
    m_videoPackets.erase(std::remove_if(m_videoPackets.begin(), m_videoPackets.end(), past), m_videoPackets.end());
    m_audioPackets.erase(std::remove_if(m_audioPackets.begin(), m_audioPackets.end(), past), m_audioPackets.end());
    CMonitorIdentification owner;
    owner.m_userName = L"owner";
    owner.m_password = L"secret";
    // The order is connect, handshake, login, and the first step that fails skips the rest.
    if (!m_pDevice->Connect(iRelayPort) || !m_pDevice->CompleteHandshake(owner, 3000) || !m_pDevice->LogIn()) {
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
    // The same order of choice as the video's.
    const bool bLarge = !bGiven && m_options.bLargeFrames;
    const bool bSized = bGiven || m_options.iKilobits > 0;
    encoder.Width = bLarge ? 256 : bSized ? m_options.iWidth : 160;
    encoder.Height = bLarge ? 192 : bSized ? m_options.iHeight : 120;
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
    if (!m_pDevice->SendRecord(status)) {
        m_error = "the status did not leave";
        return false;
    }
    // Started last, so that the status leaves before any media and Run finds its lists complete.
    m_thread = std::thread([this] { Run(); });
    return true;
}

// May be called twice or before Start, as both members are checked first. The link is closed after
// the join because Run may still be sending on it.
void CStreamingDevice::Stop()
{
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_pDevice)
        m_pDevice->Close();
}

bool CStreamingDevice::TakeKeyFrameRequest()
{
    if (!m_options.bAnswerKeyFrameRequests)
        return false;
    // Takes all waiting commands of both types without blocking, so several requests since the
    // last look lead to one new group.
    bool bAsked = false;
    for (int iType : {CaptureDeviceCommandStartStreaming, CaptureDeviceCommandRefreshEncoder})
        while (m_pDevice->WaitCommand(iType, 0))
            bAsked = true;
    return bAsked;
}

void CStreamingDevice::Run()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Per medium: the next packet of the sample, the time added to the
    // sample's, and the packet number.
    struct SMedium {
        const std::vector<SMediaPacket>* pPackets;
        size_t next = 0;
        uint64_t qwOffset = 0;
        uint32_t dwNumber = 0;
    };
    SMedium video{&m_videoPackets};
    SMedium audio{&m_audioPackets};
    bool bJumped = false;
    // With both lists empty, both due times would be UINT64_MAX and the pick below would read past
    // the end of a list.
    while (!m_bStop.load() && !(m_videoPackets.empty() && m_audioPackets.empty())) {
        for (SMedium* pMedium : {&video, &audio}) {
            // Each medium wraps on its own. With the ten-second loop, a packet at 40000 goes out
            // with the time 10040000 in the second round.
            if (pMedium->next == pMedium->pPackets->size() && !pMedium->pPackets->empty()) {
                pMedium->next = 0;
                pMedium->qwOffset += m_qwLoopMicroseconds;
            }
        }
        // An empty medium is due at UINT64_MAX, so the other one goes first. At equal times video
        // does.
        const auto due = [](const SMedium& m) {
            return m.next < m.pPackets->size() ? (*m.pPackets)[m.next].qwTimestamp + m.qwOffset : UINT64_MAX;
        };
        const bool bVideo = due(video) <= due(audio);
        SMedium& medium = bVideo ? video : audio;
        SMediaPacket record = (*medium.pPackets)[medium.next++];
        record.qwTimestamp += medium.qwOffset;
        // The speed shortens the wait and not the packet's own time: at speed 4, the packet at
        // 2000000 leaves 500000 microseconds after the start. iSpeed must not be 0.
        const uint64_t qwDue = record.qwTimestamp / static_cast<uint64_t>(m_options.iSpeed);
        // Waiting for a point counted from the start, not for a span, keeps small delays from
        // adding up.
        std::this_thread::sleep_until(start + std::chrono::microseconds(qwDue));
        // A request is answered at the next frame that is due.
        if (bVideo && (record.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0 && TakeKeyFrameRequest() && video.next != 1) {
            // The encoder starts over where the stream stands.
            const uint64_t qwTime = record.qwTimestamp;
            // Puts the sample's first packet at the current time. At 4200000 with a first packet
            // at 0, the offset becomes 4200000 and the sample's packet at 40000 is due at 4240000.
            // If the packet just taken was already the first, next is 1 and nothing needs to be
            // moved, though the request has been used up.
            video.qwOffset = qwTime - m_videoPackets[0].qwTimestamp;
            video.next = 1;
            record = m_videoPackets[0];
            record.qwTimestamp = qwTime;
            m_llKeyFrameRequests.fetch_add(1);
        }
        // Numbers run on through new rounds and new groups, apart for video and audio.
        record.dwPacketIndex = medium.dwNumber++;
        // The jump comes with a key frame, so that players see the seam on
        // both streams at once.
        if (m_options.qwJumpMicroseconds != 0 && !bJumped && bVideo && record.qwTimestamp >= m_options.qwJumpAt &&
            (record.dwFlags & MEDIA_FLAG_CODEC_CONFIG) != 0)
            bJumped = true;
        // Added after the wait, so it changes the time the packet carries and not the moment it is
        // sent. Once begun, it applies to both media.
        if (bJumped)
            record.qwTimestamp += m_options.qwJumpMicroseconds;
        SBinaryPacketFields packet;
        // A packet that cannot be built or sent ends the streaming for good, and the thread then
        // waits to be joined by Stop.
        if (!packet.SetMediaPacket(record) || !m_pDevice->SendPacket(packet))
            break;
        m_llSent.fetch_add(1);
    }
}
