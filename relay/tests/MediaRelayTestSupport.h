#pragma once
// A relay core whose devices are set up by the test (connected channels and
// local devices), with the media streams, packets and pool checks the
// media tests share.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <vector>
#include <set>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketsPool.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamsMap.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/peers/EmulatorLink.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"

namespace media_test {

class CDevicesRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;

    CCaptureDeviceChannel* AddConnectedDevice(int32_t iDeviceID)
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        CStickyPtr<CCaptureDeviceChannel>& channel = m_channels[iDeviceID];
        if (!channel) {
            channel.Assign(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
            CCaptureDeviceConfiguration configuration;
            configuration.DeviceID = iDeviceID;
            channel->SetConfiguration(configuration);
            channel->SetConnected(true);
        }
        m_statuses.emplace(iDeviceID, DefaultStatus(iDeviceID));
        return channel.Get();
    }
    void AddLocalDevice(int32_t iDeviceID)
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        m_local.insert(iDeviceID);
        m_statuses.emplace(iDeviceID, DefaultStatus(iDeviceID));
    }
    void SetDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status)
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        m_statuses[iDeviceID] = status;
    }
    static constexpr int32_t kAacCodec = 5;
    static constexpr int32_t kH264Codec = 7;
    // One video channel at 30 frames and 1 Mbit/s (H.264), one audio
    // channel at 44.1 kHz (AAC): windows of 32 packets and more.
    static CCaptureDeviceStatus DefaultStatus(int32_t iDeviceID)
    {
        CCaptureDeviceStatus status;
        status.DeviceID = iDeviceID;
        SVideoChannelStatus video;
        video.BroadcastEncoder.FrameRate = 30;
        video.BroadcastEncoder.Bitrate = 1000000;
        video.BroadcastEncoder.CompressionAlgorithm = kH264Codec;
        status.VideoChannels.push_back(video);
        SAudioChannelStatus audio;
        audio.SampleRate = 44100;
        audio.CompressionAlgorithm = kAacCodec;
        status.AudioChannels.push_back(audio);
        return status;
    }
    void RemoveDevices()
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        m_channels.clear();
        m_local.clear();
        m_statuses.clear();
        m_access.clear();
    }
    // The link's users hold this level for every device.
    void GrantAccess(CMessagingConnectionContext* pLink, AccessLevel level)
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        m_access[pLink] = level;
    }
    bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext, AccessLevel level) override
    {
        {
            std::lock_guard<std::mutex> guard(m_devicesMutex);
            const auto it = m_access.find(pContext);
            if (it != m_access.end())
                return it->second >= level;
        }
        return CMessagingProtocolManagement::IsDeviceAccessAllowed(iDeviceID, pContext, level);
    }
    bool GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        const auto it = m_statuses.find(iDeviceID);
        if (it == m_statuses.end())
            return false;
        status = it->second;
        return true;
    }

    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder) override
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        const auto it = m_channels.find(iDeviceID);
        holder.Assign(it == m_channels.end() ? nullptr : it->second.Get());
        return holder.Get();
    }
    bool IsLocalDevice(int32_t iDeviceID) override
    {
        std::lock_guard<std::mutex> guard(m_devicesMutex);
        return m_local.count(iDeviceID) != 0;
    }

private:
    std::mutex m_devicesMutex;
    std::map<int32_t, CStickyPtr<CCaptureDeviceChannel>> m_channels;
    std::set<int32_t> m_local;
    std::map<int32_t, CCaptureDeviceStatus> m_statuses;
    std::map<CMessagingConnectionContext*, AccessLevel> m_access;
};

// Its links' sends complete when the transport says so, as a slow peer's
// do, instead of at once.
class CTransportCompletesProvider : public CTestConnectionsProvider {
public:
    int GetTransportFlags() override { return 0x1; }
};

// The relay core with its members, its periodic jobs stopped, and a
// logger that keeps every line.
class CMediaRelayFixture {
public:
    explicit CMediaRelayFixture(int iPoolPackets)
    {
        m_pRelay = new AutoDeleteThreadObjectImpl<CDevicesRelay>(iPoolPackets);
        m_pRelay->AddRef();
        m_pRelay->SetLogger(&logger);
        m_pRelay->CreateMembers();
        m_pRelay->GetMainScheduler()->AbortAll();
    }
    ~CMediaRelayFixture()
    {
        for (CStickyPtr<CMessagingConnectionContext>& link : m_links)
            link->ReleaseResources();
        m_pRelay->ReleaseAllResources();
        // The streams hold the relay core.
        m_pRelay->GetMediaStreamsMap()->DestroyAll();
        m_pRelay->RemoveDevices();
        m_pRelay->Release();
    }
    CMediaRelayFixture(const CMediaRelayFixture&) = delete;
    CMediaRelayFixture& operator=(const CMediaRelayFixture&) = delete;

    CDevicesRelay* Relay() { return m_pRelay; }

    // The stream of the device's channel, made with one remote target.
    CMediaStream* Stream(int32_t iDeviceID, int32_t iChannelType = 1, int32_t iChannelIndex = 0)
    {
        CStickyPtr<CMediaStream> holder;
        bool bCreated = false;
        bool bFirst = false;
        m_pRelay->GetMediaStreamsMap()->Connect(SMediaStreamKey{iDeviceID, iChannelType, iChannelIndex},
                                                SMediaStreamTarget{STREAM_TARGET_REMOTE, 1}, &logger, 3000000,
                                                holder, bCreated, bFirst);
        return holder.Get();  // the map keeps it
    }

    static SMediaPacket Record(int32_t iDeviceID, int32_t iChannelType, uint32_t dwNumber, uint64_t qwTime,
                               uint32_t dwChannelIndex = 0)
    {
        static const uint8_t kVideo[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
        static const uint8_t kAdts[] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
        SMediaPacket record;
        record.dwDeviceID = static_cast<uint32_t>(iDeviceID);
        record.iMediaType = iChannelType;
        record.dwChannelIndex = dwChannelIndex;
        record.dwPacketIndex = dwNumber;
        record.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
        record.qwTimestamp = qwTime;
        record.pPayload = iChannelType == 2 ? kAdts : kVideo;
        record.iPayloadLength = iChannelType == 2 ? sizeof(kAdts) : sizeof(kVideo);
        return record;
    }

    // A pool packet holding the record, parsed and detached as a received
    // one; still "Lock".
    SBinaryPacketFields* Packet(const SMediaPacket& record)
    {
        SBinaryPacketFields* pPacket =
            m_pRelay->AllocateBinaryPacket(SBinaryPacketFields::MediaTypeOfChannel(record.iMediaType));
        if (pPacket == nullptr)
            return nullptr;
        if (!pPacket->SetMediaPacket(record) ||
            pPacket->ParsePacket(pPacket->m_pBuffer, pPacket->m_iPacketLength) != BPR_OK ||
            !pPacket->DetachBuffer()) {
            pPacket->GiveBack();
            return nullptr;
        }
        return pPacket;
    }

    // The relay core's steps for one received media packet: the stream's
    // Update, then (unless bHoldSend) the one send to the remote monitor
    // completes. The packet, or null when none could be taken.
    SBinaryPacketFields* Feed(CMediaStream* pStream, uint32_t dwNumber, uint64_t qwTime, bool* pbKept = nullptr,
                              bool bHoldSend = false)
    {
        const SMediaStreamKey key = pStream->GetKey();
        SBinaryPacketFields* pPacket =
            Packet(Record(key.iDeviceID, key.iChannelType, dwNumber, qwTime, static_cast<uint32_t>(key.iChannelIndex)));
        if (pPacket == nullptr)
            return nullptr;
        SMediaPacket record;
        pPacket->GetMediaPacket(record);
        pPacket->m_iPendingTransports.store(1);
        const bool bKept = m_pRelay->UpdateMediaStream(pStream, record, pPacket, nullptr);
        if (pbKept != nullptr)
            *pbKept = bKept;
        if (!bHoldSend)
            pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
        return pPacket;
    }

    std::array<int, 5> States() { return relay_test::CountPoolStates(m_pRelay); }

    // Empty when the packets "Send Res." or "Reserved" are those of the
    // reserved map and the states add up to the pool size.
    std::string CheckPoolInvariant()
    {
        const std::array<int, 5> counts = States();
        std::string problems;
        int iSum = 0;
        for (int iCount : counts)
            iSum += iCount;
        if (iSum != m_pRelay->GetBinaryPacketsPool()->GetCapacity())
            problems += "states add up to " + std::to_string(iSum) + "; ";
        const int iKept = m_pRelay->GetReservedPacketsCount();
        if (counts[BPS_SEND_RESERVE] + counts[BPS_RESERVED] != iKept)
            problems += std::to_string(counts[BPS_SEND_RESERVE] + counts[BPS_RESERVED]) +
                        " kept states, " + std::to_string(iKept) + " in the map; ";
        return problems;
    }

    // A started binary link on an in-memory connection, in the relay core's
    // connections set; released with the fixture. A slow link's sends wait
    // in its connection until the test completes them (Connection).
    CMessagingConnectionContext* AddLink(bool bAccepted, bool bSlow = false)
    {
        CMessagingConnectionContext* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_connections.push_back(std::make_unique<CMemoryConnection>());
        m_links.emplace_back(pLink);
        pLink->SetListenerKind(ListenerKindTcp);  // as the relay's own server accepts it
        CTestConnectionsProvider* pProvider = bSlow ? &m_slowProvider : &m_provider;
        pLink->StartTcpClientProtocol(m_pRelay, m_connections.back().get(), bAccepted, "peer", "127.0.0.9", 4000,
                                      false, &m_linkLogger, pProvider, ConnectionFormatBinary, false);
        if (bAccepted) {
            // The first byte of a binary frame tells what it speaks.
            m_connections.back()->AddInput(std::string(1, '\x01'));
            CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
            pLink->DetectProtocol();
        }
        m_connections.back()->TakeOutput();
        m_pRelay->GetConnectionsSet()->AddContext(pLink);
        return pLink;
    }
    // A connected device whose channel has the link.
    void ConnectDevice(int32_t iDeviceID, CMessagingConnectionContext* pLink)
    {
        m_pRelay->AddConnectedDevice(iDeviceID)->AddConnection(pLink);
    }
    // The in-memory connection under the link; null for another link.
    CMemoryConnection* Connection(CMessagingConnectionContext* pLink)
    {
        for (size_t i = 0; i < m_links.size(); ++i)
            if (m_links[i].Get() == pLink)
                return m_connections[i].get();
        return nullptr;
    }
    // What the link wrote since it was made, or since the last call.
    std::string TakeOutput(CMessagingConnectionContext* pLink)
    {
        CMemoryConnection* pConnection = Connection(pLink);
        return pConnection != nullptr ? pConnection->TakeOutput() : std::string();
    }
    void ReleaseLink(CMessagingConnectionContext* pLink)
    {
        m_pRelay->GetConnectionsSet()->RemoveContext(pLink);
        pLink->ReleaseResources();
    }

    CCapturingXMLLogger logger{0};

private:
    CDevicesRelay* m_pRelay;
    CCapturingXMLLogger m_linkLogger{3};
    CTestConnectionsProvider m_provider;
    CTransportCompletesProvider m_slowProvider;
    std::vector<std::unique_ptr<CMemoryConnection>> m_connections;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_links;
};

// The packet numbers of the video packets a peer has received, in order.
inline std::vector<uint32_t> ReceivedVideoIndexes(CEmulatorLink& link)
{
    std::vector<uint32_t> indexes;
    for (const SPeerPacket& packet : link.Packets()) {
        SBinaryPacketFields fields;
        if (packet.Parse(fields) && packet.Type() == 1)
            indexes.push_back(fields.m_dwPacketIndex);
    }
    return indexes;
}

}  // namespace media_test
