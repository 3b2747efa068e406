// Binary packets of any type through a device link's packet processing,
// with one monitor to route to: whatever the bytes, every packet comes back
// to the pool or into the reserved map exactly as its status says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/MonitorChannel.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStreamsMap.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"

namespace {

constexpr int32_t kDevice = 5;
constexpr int kPoolPackets = 64;

// One connected device whose link is the one every packet arrives on.
class CFuzzRelay : public CMessagingProtocolManagement {
public:
    // The device is configured and connected before the first packet, so a lookup finds it ready.
    CFuzzRelay() : CMessagingProtocolManagement(kPoolPackets)
    {
        m_pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        m_pChannel->AddRef();
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = kDevice;
        m_pChannel->SetConfiguration(configuration);
        m_pChannel->SetConnected(true);
    }
    // Only device 5 exists; any other number taken from a packet finds null, which exercises the
    // paths for unknown devices. The holder keeps the channel referenced for the caller.
    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder) override
    {
        holder.Assign(iDeviceID == kDevice ? m_pChannel : nullptr);
        return holder.Get();
    }
    // A fixed rate for each stream keeps the estimate independent of the packets that came before.
    int EstimatePacketRate(const SMediaStreamKey&) override { return 20; }
    CCaptureDeviceChannel* m_pChannel = nullptr;  // counted; lives as long as the process
};

// Builds the relay, the device's link and the monitor's link once. The order matters: the members
// must exist before links are added to their sets, and the monitor is registered before streams
// are connected to it.
struct SFuzzSetup {
    SFuzzSetup()
    {
        pRelay = new AutoDeleteThreadObjectImpl<CFuzzRelay>();
        pRelay->AddRef();
        pRelay->CreateMembers();
        // Drops whatever the start-up queued, so that the later Poll calls run work caused by
        // packets.
        pRelay->GetMainScheduler()->AbortAll();
        pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pLink->AddRef();
        pLink->SetListenerKind(ListenerKindTcp);
        pLink->StartTcpClientProtocol(pRelay, &connection, true, "peer", "127.0.0.9", 4000, false, nullptr, &provider,
                                      ConnectionFormatBinary, false);
        // The input must be waiting before DetectProtocol runs, as detection works on what the
        // link has received.
        connection.AddInput(std::string(1, '\x01'));
        {
            // The link's main lock is held here just as it is around packet processing below.
            CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
            pLink->DetectProtocol();
        }
        pRelay->GetConnectionsSet()->AddContext(pLink);
        pRelay->m_pChannel->AddConnection(pLink);
        // Monitor 1, which routed packets and live media may reach.
        pMonitorLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pMonitorLink->AddRef();
        pMonitorLink->SetListenerKind(ListenerKindTcp);
        pMonitorLink->StartTcpClientProtocol(pRelay, &monitorConnection, true, "monitor", "127.0.0.8", 4001, false,
                                             nullptr, &provider, ConnectionFormatBinary, false);
        monitorConnection.AddInput(std::string(1, '\x01'));
        {
            CMutualExclusionLock lock(pMonitorLink->MainLock(), kInfiniteWait);
            pMonitorLink->DetectProtocol();
        }
        // Lets file data through to the monitor too, so that packets carrying it are not stopped
        // for want of this permission.
        pMonitorLink->SetFileDataAllowed(true);
        pRelay->GetConnectionsSet()->AddContext(pMonitorLink);
        CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        monitor->SetConnectionContext(pMonitorLink);
        pRelay->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
        // Connects monitor 1 to stream types 1 and 2 of the device, so media packets have a
        // receiver.
        for (int32_t iType : {1, 2}) {
            CStickyPtr<CMediaStream> stream;
            bool bCreated = false;
            bool bFirst = false;
            pRelay->GetMediaStreamsMap()->Connect(SMediaStreamKey{kDevice, iType, 0},
                                                  SMediaStreamTarget{STREAM_TARGET_REMOTE, 1}, nullptr, 3000000,
                                                  stream, bCreated, bFirst);
        }
    }
    // The links work with pointers to these members, so the setup must outlive them; it is created
    // once and never deleted.
    CMemoryConnection connection;
    CMemoryConnection monitorConnection;
    CTestConnectionsProvider provider;
    CFuzzRelay* pRelay = nullptr;
    CMessagingConnectionContext* pLink = nullptr;
    CMessagingConnectionContext* pMonitorLink = nullptr;
};

// Reads the number after a status name in the pool's report: a line "X: 12" gives 12 for X. The
// line break in the key keeps a longer name that ends the same way from matching, and the last
// match is taken. A missing line gives -1, which the check for held packets then treats as a
// failure.
int CountStatus(const std::string& report, int iStatus)
{
    const std::string key = std::string("\r\n") + SBinaryPacketFields::StatusText(iStatus) + ": ";
    const size_t at = report.rfind(key);
    return at == std::string::npos ? -1 : std::atoi(report.c_str() + at + key.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    // The setup is shared by all inputs, so packets kept in reserve by one input may still be
    // there for the next, and the final check has to allow for them.
    static SFuzzSetup* pSetup = new SFuzzSetup();
    CFuzzRelay* pRelay = pSetup->pRelay;
    SBinaryPacketFields* pPacket = pRelay->AllocateBinaryPacket(58);
    // Packets that are not given back would in time empty the pool, so a failed allocation counts
    // as an error.
    if (pPacket == nullptr)
        std::abort();
    // Longer input is cut, not refused: 5000 bytes are parsed as 4096.
    const int iLength = size > 4096 ? 4096 : static_cast<int>(size);
    if (pPacket->ParsePacket(pData, iLength) == BPR_OK) {
        // Processing clears this flag when it keeps the packet. Giving the packet back regardless
        // would return one that is still in use.
        bool bRelease = true;
        {
            CMutualExclusionLock lock(pSetup->pLink->MainLock(), kInfiniteWait);
            pRelay->ProcessContextPacketByType(pSetup->pLink, pPacket, bRelease);
        }
        if (bRelease)
            pPacket->GiveBack();
    } else {
        // A packet that did not parse never reached the relay, so it is still owned here.
        pPacket->GiveBack();
    }
    // Queued work runs on this thread before the count, as it may still hold packets. Emptying
    // both outputs keeps them from growing from one input to the next.
    pRelay->GetMainScheduler()->Poll();
    pSetup->connection.TakeOutput();
    pSetup->monitorConnection.TakeOutput();

    // Static, because 256 KiB is a lot to ask of a stack; each run overwrites it.
    static char report[256 * 1024];
    const int n = pRelay->ReportBinaryPacketsPool(report, sizeof report);
    // A failed report becomes empty text, and the missing lines then make the check below abort.
    const std::string text(report, static_cast<size_t>(n > 0 ? n : 0));
    const int iLock = CountStatus(text, BPS_LOCK);
    const int iSendOnce = CountStatus(text, BPS_SEND_ONCE);
    // A kept packet stands in one of two statuses. Their sum must match the relay's own count, so
    // a packet that was lost, or kept without being recorded, shows up as a difference.
    const int iKept = CountStatus(text, BPS_SEND_RESERVE) + CountStatus(text, BPS_RESERVED);
    // Nothing is held or half-sent once a packet's processing is over.
    if (iLock != 0 || iSendOnce != 0 || iKept != pRelay->GetReservedPacketsCount())
        std::abort();
    return 0;
}
