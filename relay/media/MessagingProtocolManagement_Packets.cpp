/*
 * Lends pooled packets to receivers as buffers and turns each received datagram into a parsed
 * packet for the dispatcher. A buffer from AllocatePacket can come back to ParsePacket as the lent
 * packet; without one, ParsePacket takes a packet from the pool itself. It then looks up the
 * connection context, parses the bytes and dispatches them under the context's lock, or tries them
 * as a tracker message if they are no valid packet. An empty pool triggers a recovery attempt
 * first. Whoever holds the packet last must give it back, or the pool runs dry.
 */
#include <cstdio>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/tracker/TrackerMessage.h"
#include "net/PacketsReceiver.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketsPool.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// These two types show in the pool who took a packet: 59 for a datagram that arrived without a
// lent packet, 56 for a packet lent out as a receive buffer.
constexpr int kDatagramPacketType = 59;
constexpr int kReceiveBufferPacketType = 56;
// Longest invalid datagram, in bytes, that is written to the log; at two digits per byte this is
// at most 80 characters.
constexpr int kLoggedBufferLimit = 40;

// Writes two upper-case digits per byte without separators, so the bytes 10 and 255 become "0AFF".
// The length must not be negative, because it sizes the reservation.
std::string HexText(const uint8_t* pData, int iLength)
{
    std::string text;
    text.reserve(static_cast<size_t>(iLength) * 2);
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (int i = 0; i < iLength; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", pData[i]);
        text += digits;
    }
    return text;
}

}  // namespace

int CMessagingProtocolManagement::GetFreeBinaryPacketsCount()
{
    return m_pPool ? m_pPool->GetNumAvailable() : 0;
}

int CMessagingProtocolManagement::GetAvailableBinaryPacketsCount()
{
    return GetFreeBinaryPacketsCount();
}

// Ties the reserve to the number of polling threads, so it follows a change of that number.
int CMessagingProtocolManagement::GetPacketReserve()
{
    return GetPollingThreadsCount();
}

// Without a pool it returns 0 and leaves the buffer unwritten, so the caller must check the result
// before reading the text.
int CMessagingProtocolManagement::ReportBinaryPacketsPool(char* szBuffer, int iSize)
{
    return m_pPool ? m_pPool->WriteTextDump(szBuffer, iSize) : 0;
}

// The outputs are written only on success. The buffer belongs to the returned packet's block, so
// it must not be used after the packet has been given back.
IReturnablePacket* CMessagingProtocolManagement::AllocatePacket(uint8_t** ppBuffer, int* piSize)
{
    CTraceScope trace("MPM::APB");
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(kReceiveBufferPacketType);
    if (pPacket == nullptr)
        return nullptr;
    void* pBuffer = pPacket->m_block.Reserve(kPooledPacketSize);
    if (pBuffer == nullptr) {
        pPacket->GiveBack();
        return nullptr;
    }
    *ppBuffer = static_cast<uint8_t*>(pBuffer);
    *piSize = kPooledPacketSize;
    return pPacket;
}

// Takes ownership of pLent, which must be a packet from AllocatePacket because it is cast without
// a check. The result is 0 on every path, so it tells the caller nothing about success.
int CMessagingProtocolManagement::ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                                              const char* szSenderAddress, int iSenderPort, const uint8_t* pData,
                                              int iLength, IReturnablePacket* pLent)
{
    CTraceScope trace("MPM::ProcPacket");
    STraceVariable messageVariable, lengthVariable;
    InitTraceVariable(&messageVariable, "pMessage", &pData, TracePointer);
    InitTraceVariable(&lengthVariable, "iMessageLength", &iLength, TraceInt32);
    AddTraceVariable(&trace, &messageVariable);
    AddTraceVariable(&trace, &lengthVariable);
    // Null data is treated as an empty datagram, so the later length tests also guard every read
    // of pData.
    if (pData == nullptr || iLength < 0)
        iLength = 0;
    const char* szLocalAddress = pReceiver != nullptr ? pReceiver->GetAddress() : nullptr;
    const wchar_t* wszInterface = pReceiver != nullptr ? pReceiver->GetInterfaceName() : nullptr;
    const std::string sender = szSenderAddress != nullptr ? szSenderAddress : "";

    SBinaryPacketFields* pPacket = pLent != nullptr ? static_cast<SBinaryPacketFields*>(pLent)
                                                    : AllocateBinaryPacket(kDatagramPacketType);
    CStickyPtr<CMessagingConnectionContext> context;
    if (m_pConnections)
        m_pConnections->FindContextForDatagram(pProvider, wszInterface, szLocalAddress, sender.c_str(), iSenderPort,
                                               iLength, context);
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    if (pPacket == nullptr) {
        const bool bLogged = IsLogLevelEnabled(logger.Get(), LOG_LEVEL_ERROR);
        if (bLogged) {
            CXMLLogMessage message(L"Process Packet: binary pool allocation failure");
            message.AddIntParameter(L"Length", iLength);
            if (iLength > 3)
                message.AddIntParameter(L"Type", pData[3]);
            message.Log(logger.Get(), LOG_LEVEL_ERROR);
        }
        // The exchange lets one caller write the dump; others skip it until the flag is set again.
        // This keeps a lasting shortage from filling the log.
        if (m_bPoolDumpPending.exchange(false) && m_pPool)
            m_pPool->LogPackets(logger.Get());
        const int iDisconnected = DisconnectRemoteClients();
        const int iRecovered = ReleaseLostPackets();
        // A second try makes sense only if disconnecting clients or reclaiming lost packets freed
        // something. If it fails too, the datagram is dropped.
        if (iDisconnected + iRecovered > 0)
            pPacket = AllocateBinaryPacket(kDatagramPacketType);
        if (bLogged) {
            CXMLLogMessage message(L"Packet allocation error recovery report");
            message.AddIntParameter(L"Disconnected", iDisconnected);
            message.AddIntParameter(L"Recovered", iRecovered);
            message.Log(logger.Get(), LOG_LEVEL_ERROR);
        }
        if (pPacket == nullptr)
            return 0;
    }

    const int iError = pPacket->ParsePacket(pData, iLength);
    if (iError != BPR_OK) {
        STrackerMessage tracker;
        const char* pText = reinterpret_cast<const char*>(pData);
        // Tracker messages are text and share the port with binary packets, so they are tried only
        // after the binary parse has failed. A message with refused parts is logged but still
        // handled.
        if (iLength > 0 && tracker.Parse(pText, static_cast<size_t>(iLength))) {
            if (tracker.refused != 0 && IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
                CXMLLogMessage message(STrackerMessage::kRefusedLogText);
                tracker.DescribeRefusal(message, pText, static_cast<size_t>(iLength));
                message.AddStringParameter(L"Sender address", sender);
                message.AddIntParameter(L"Sender port", iSenderPort);
                message.Log(logger.Get(), LOG_LEVEL_WARNING);
            }
            HandleTrackerPacket(context.Get(), sender.c_str(), iSenderPort, tracker);
        } else if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Invalid packet received");
            message.AddStringParameter(L"Sender address", sender);
            message.AddIntParameter(L"Sender port", iSenderPort);
            message.AddIntParameter(L"Type", pPacket->m_bptPacketType);
            message.AddIntParameter(L"Size", iLength);
            message.AddIntParameter(L"Error", iError);
            if (iLength <= kLoggedBufferLimit)
                message.AddStringParameter(L"Buffer", HexText(pData, iLength));
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
        pPacket->GiveBack();
        return 0;
    }

    // The dispatcher clears this when it keeps the packet; otherwise the packet goes back to the
    // pool below.
    bool bRelease = true;
    SDatagramSource source;
    source.pReceiver = pReceiver;
    source.pProvider = pProvider;
    source.szLocalAddress = szLocalAddress;
    source.wszInterface = wszInterface;
    if (context) {
        // Held for the whole dispatch, so packets of one context are handled one at a time. A
        // datagram with no context has nothing to lock.
        CMutualExclusionLock lock(context->MainLock(), kInfiniteWait);
        DispatchDatagramPacket(source, sender.c_str(), iSenderPort, context.Get(), pPacket, bRelease);
    } else {
        DispatchDatagramPacket(source, sender.c_str(), iSenderPort, nullptr, pPacket, bRelease);
    }
    if (bRelease)
        pPacket->GiveBack();
    return 0;
}
