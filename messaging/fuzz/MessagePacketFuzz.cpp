// Datagrams of a packet-session peer: message packets with any flags,
// numbers, acknowledgements and fragments, and the other types the link
// takes from its datagrams. After a byte of options, the input is cut into
// datagrams by two-byte little-endian lengths; the link must survive
// anything and give every pool packet back.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryDatagramSender.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/DatagramLinkRouter.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    static CFakeRelayMessaging relay;
    static CTestConnectionsProvider provider;
    // One sender for every input, emptied after it: nothing piles up.
    static CMemoryDatagramSender sender(41000);
    relay.ClearCalls();
    relay.AddDatagramSender(&sender);
    CCapturingXMLLogger logger(4);
    {
        auto link = NewLink();
        link->StartUdpClientProtocol(&relay, size > 0 && (pData[0] & 1) != 0, "fuzz", "127.0.0.1", 1, &logger,
                                     &provider, ConnectionFormatBinary);
        const int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount] = {0, 0, 0, 0, 0,
                                                                                   size > 0 ? pData[0] & 2 : 0};
        link->SetPeerFeatures(aiFeatures);
        bool bSet = false;
        link->InitPacketSession(&bSet);
        if (size > 0 && (pData[0] & 4) != 0)
            link->SendMessageAsPackets("<cvn:Message/>", 14, 4);
        size_t at = 1;
        while (at + 2 <= size) {
            const size_t declared = pData[at] | static_cast<size_t>(pData[at + 1]) << 8;
            const size_t length = std::min<size_t>(size - at - 2, declared);
            const uint8_t* pDatagram = pData + at + 2;
            at += 2 + length;
            SBinaryPacketFields* pPacket = relay.Pool().GetAvailablePacket();
            if (pPacket == nullptr)
                break;
            pPacket->m_iPoolStatus.store(BPS_LOCK);
            auto* pCopy = static_cast<uint8_t*>(pPacket->m_block.Reserve(length > 0 ? length : 1));
            if (pCopy != nullptr && length > 0)
                std::memcpy(pCopy, pDatagram, length);
            if (pCopy != nullptr && pPacket->ParsePacket(pCopy, static_cast<int>(length)) == BPR_OK &&
                pPacket->m_bValid)
                CDatagramLinkRouter::Route(link.get(), pPacket);
            else
                pPacket->GiveBack();
            relay.DrainSchedulers(4);
        }
        link->Disconnect();
    }
    relay.AbortSchedulers();
    sender.TakeDatagrams();
    return 0;
}
