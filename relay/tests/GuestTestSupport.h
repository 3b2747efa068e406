#pragma once
// A running relay core with one connected device (H.264 video, AAC 16 kHz
// mono audio) whose media a thread feeds from ffmpeg-made samples in real
// time once a viewer asked for it, and a small RTSP client on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/console/AccessPermissionTables.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/MediaStream.h"
#include "streams/MonitorChannel.h"
#include "streams/MediaStreamsMap.h"
#include "testing/LoopbackTcpClient.h"
#include "testing/MediaFixtures.h"
#include "testing/MemoryConnection.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestConnectionsProvider.h"

namespace guest_test {

constexpr int32_t kDevice = 1;

// The device's access: every link, or only links with a login.
class CGuestRelay : public media_test::CDevicesRelay {
public:
    using media_test::CDevicesRelay::CDevicesRelay;
    std::atomic<bool> bLoginNeeded{false};
    // With a login needed, only the user "viewer" may watch.
    bool IsDeviceAccessAllowed(int32_t, CMessagingConnectionContext* pContext, AccessLevel) override
    {
        if (!bLoginNeeded.load())
            return true;
        CStickyPtr<IMonitorChannel> channel;
        auto* pChannel = pContext != nullptr ? dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(channel))
                                             : nullptr;
        return pChannel != nullptr && pChannel->FindUserByName(L"viewer");
    }
};

inline CCaptureDeviceStatus DeviceStatus()
{
    CCaptureDeviceStatus status;
    status.DeviceID = kDevice;
    SVideoChannelStatus video;
    video.BroadcastEncoder.FrameRate = 25;
    video.BroadcastEncoder.RequestedFramerate = 25;
    video.BroadcastEncoder.Bitrate = 200000;
    video.BroadcastEncoder.Width = 160;
    video.BroadcastEncoder.Height = 120;
    video.BroadcastEncoder.CompressionAlgorithm = media_test::CDevicesRelay::kH264Codec;
    status.VideoChannels.push_back(video);
    SAudioChannelStatus audio;
    audio.SampleRate = 16000;
    audio.NumberOfChannels = 1;
    audio.Bitrate = 32000;
    audio.CompressionAlgorithm = media_test::CDevicesRelay::kAacCodec;
    status.AudioChannels.push_back(audio);
    return status;
}

// The relay, its device and the feeding thread.
class CGuestServer {
public:
    static constexpr uint64_t kBaseTime = 13000000000000000ull;  // microseconds since 1601

    CGuestServer() : m_relay(Options())
    {
        m_relay->AddConnectedDevice(kDevice)->SetStatus(DeviceStatus());
        m_relay->SetDeviceStatus(kDevice, DeviceStatus());
        m_link.Assign(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        m_link->StartTcpClientProtocol(m_relay.Get(), &m_connection, true, "device", "127.0.0.9", 4000, false,
                                       &m_linkLogger, &m_provider, ConnectionFormatBinary, false);
    }
    ~CGuestServer()
    {
        m_bStop = true;
        if (m_feeder.joinable())
            m_feeder.join();
        m_link->ReleaseResources();
        m_relay->GetMediaStreamsMap()->DestroyAll();
        m_relay.Stop();
    }

    static CRunningRelay<CGuestRelay>::SOptions Options()
    {
        CRunningRelay<CGuestRelay>::SOptions options;
        options.iPoolPackets = 2048;
        options.iLogLevel = 2;
        return options;
    }

    // Samples of iFrames video frames; false (with the reason) without ffmpeg.
    // Large ones: lossless noise, every frame above 64 KiB.
    bool MakeSamples(int iFrames, std::string& error, bool bLarge = false)
    {
        const bool bMade = bLarge ? m_video.MakeLargeH264(m_folder.Native(), iFrames, 256, 192, 25)
                                  : m_video.MakeH264(m_folder.Native(), iFrames, 25);
        if (!bMade) {
            error = m_video.Error();
            return false;
        }
        if (!m_audio.MakeAac(m_folder.Native(), 16000, 1, iFrames * 16000 / 1024 / 25 + 2)) {
            error = m_audio.Error();
            return false;
        }
        SMediaCutOptions options;
        options.dwDeviceID = kDevice;
        options.qwFirstTime = kBaseTime;
        options.bMarkParameterSets = true;
        m_packets = m_video.CutIntoPackets(options);
        const std::vector<SMediaPacket> audio = m_audio.CutIntoPackets(options);
        m_packets.insert(m_packets.end(), audio.begin(), audio.end());
        std::stable_sort(m_packets.begin(), m_packets.end(),
                         [](const SMediaPacket& a, const SMediaPacket& b) { return a.qwTimestamp < b.qwTimestamp; });
        return true;
    }
    const CMediaFixture& Video() const { return m_video; }

    // Feeds the samples in real time, looping, from the first viewer on.
    void StartFeeding()
    {
        m_feeder = std::thread([this] { Feed(); });
    }

    // The samples in time order, audio and video.
    const std::vector<SMediaPacket>& Packets() const { return m_packets; }
    // One packet through the device's stream, as its link would hand it
    // over; false when the stream is not there.
    bool Deliver(const SMediaPacket& record)
    {
        CStickyPtr<CMediaStream> stream;
        if (m_relay->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{kDevice, record.iMediaType, 0}, stream) ==
            nullptr)
            return false;
        SBinaryPacketFields* pPacket =
            m_relay->AllocateBinaryPacket(SBinaryPacketFields::MediaTypeOfChannel(record.iMediaType));
        if (pPacket == nullptr)
            return false;
        if (!pPacket->SetMediaPacket(record) ||
            pPacket->ParsePacket(pPacket->m_pBuffer, pPacket->m_iPacketLength) != BPR_OK || !pPacket->DetachBuffer()) {
            pPacket->GiveBack();
            return false;
        }
        SMediaPacket parsed;
        pPacket->GetMediaPacket(parsed);
        m_relay->UpdateMediaStream(stream.Get(), parsed, pPacket, m_link.Get());
        pPacket->m_iPendingTransports.store(1);
        pPacket->OnTransported(pPacket->m_pBuffer, 0, 0);
        return true;
    }

    CRunningRelay<CGuestRelay>& Relay() { return m_relay; }
    std::string Url(const std::string& name) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_relay.TcpPort()) + "/stream/" + name;
    }

private:
    CMediaStream* WaitForStream(int32_t iType, CStickyPtr<CMediaStream>& holder)
    {
        while (!m_bStop) {
            if (m_relay->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{kDevice, iType, 0}, holder) != nullptr)
                return holder.Get();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

    void Feed()
    {
        const auto start = std::chrono::steady_clock::now();
        // A round lasts as long as the video; audio beyond it is left out.
        uint64_t qwSpan = 0;
        for (const SMediaPacket& packet : m_packets)
            if (packet.iMediaType == 1)
                qwSpan = std::max<uint64_t>(qwSpan, packet.qwTimestamp - kBaseTime + 40000);
        std::map<int32_t, uint32_t> numbers;
        for (int iRound = 0; !m_bStop && qwSpan > 0; ++iRound) {
            for (const SMediaPacket& source : m_packets) {
                if (m_bStop)
                    return;
                if (source.qwTimestamp - kBaseTime >= qwSpan)
                    continue;
                SMediaPacket record = source;
                const uint64_t qwOffset = static_cast<uint64_t>(iRound) * qwSpan + (source.qwTimestamp - kBaseTime);
                record.qwTimestamp = kBaseTime + qwOffset;
                record.dwPacketIndex = numbers[record.iMediaType]++;
                std::this_thread::sleep_until(start + std::chrono::microseconds(qwOffset));
                // A stream left by every viewer goes; the next one is new.
                Deliver(record);
            }
        }
    }

    CRunningRelay<CGuestRelay> m_relay;
    CScratchFolder m_folder;
    CMediaFixture m_video;
    CMediaFixture m_audio;
    std::vector<SMediaPacket> m_packets;
    CMemoryConnection m_connection;
    CTestConnectionsProvider m_provider;
    CCapturingXMLLogger m_linkLogger{3};
    CStickyPtr<CMessagingConnectionContext> m_link;
    std::thread m_feeder;
    std::atomic<bool> m_bStop{false};
};

// An RTSP reply or a '$' frame as the client read it.
struct SRtspMessage {
    bool bFrame = false;
    int iChannel = 0;
    std::string head;  // status line and headers
    std::string body;  // the frame's data, or the reply's body

    std::string Header(const std::string& name) const
    {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        const size_t begin = at + name.size() + 4;
        return head.substr(begin, head.find("\r\n", begin) - begin);
    }
};

// A plain RTSP client on one TCP connection.
class CRtspClient : public CLoopbackTcpClient {
public:
    // A receive buffer of iReceiveBuffer bytes when above 0; from the
    // loopback address szSource when given.
    explicit CRtspClient(int iPort, int iReceiveBuffer = 0, const char* szSource = nullptr)
        : CLoopbackTcpClient(iPort, iReceiveBuffer, szSource)
    {
    }

    bool Request(const std::string& method, const std::string& url, int iCSeq, const std::string& headers = "")
    {
        return Send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(iCSeq) + "\r\n" + headers + "\r\n");
    }
    // The next reply, skipping frames; false when none came in time.
    bool ReadReply(SRtspMessage& reply, int iTimeoutMs = 5000)
    {
        for (;;) {
            if (!ReadMessage(reply, iTimeoutMs))
                return false;
            if (!reply.bFrame)
                return true;
        }
    }
    // The next reply or frame.
    bool ReadMessage(SRtspMessage& message, int iTimeoutMs = 5000)
    {
        message = SRtspMessage();
        if (!Fill(1, iTimeoutMs))
            return false;
        if (m_buffer[0] == '$') {
            if (!Fill(4, iTimeoutMs))
                return false;
            const size_t length = (static_cast<uint8_t>(m_buffer[2]) << 8) | static_cast<uint8_t>(m_buffer[3]);
            if (!Fill(4 + length, iTimeoutMs))
                return false;
            message.bFrame = true;
            message.iChannel = static_cast<uint8_t>(m_buffer[1]);
            message.body = m_buffer.substr(4, length);
            m_buffer.erase(0, 4 + length);
            return true;
        }
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(m_buffer.size() + 1, iTimeoutMs))
                return false;
        message.head = m_buffer.substr(0, end + 2);
        m_buffer.erase(0, end + 4);
        const std::string length = message.Header("Content-Length");
        const size_t body = length.empty() ? 0 : std::stoul(length);
        if (!Fill(body, iTimeoutMs))
            return false;
        message.body = m_buffer.substr(0, body);
        m_buffer.erase(0, body);
        return true;
    }
    // Whether the server closed the connection within the time.
    bool IsClosedWithin(int iTimeoutMs) { return !Fill(m_buffer.size() + 1, iTimeoutMs) && m_bClosed; }
};

}  // namespace guest_test
