/*
 * Controls what goes out on a link besides ordinary replies: WebSocket frames, device information
 * and the room left for file data. A device ID waits in m_setDevicesToSend and moves to
 * m_setDevicesSent just before its messages are built and sent. QueueDeviceToSend feeds this path
 * and OnWritable drains it as the link gains room. Both sets are guarded by m_csDevices, which is
 * not held during a send. IsAvailableForFileData refuses file data while devices wait.
 */
#include <cstring>
#include <string>
#include <vector>

#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/json/JSONObject.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/IFileUploadAgent.h"
#include "messaging/GuestSendBuffer.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"

namespace {

constexpr int kDeviceMessagesFlags = 4;
constexpr int kFreePacketEntriesForFileData = 3;

}  // namespace

// Sends one complete, unmasked frame: 0x80 marks it as final, so a message is not split over
// several calls. An empty payload is valid and may come with a null pointer.
bool CMessagingConnectionContext::SendWebSocketFrame(int iOpcode, const void* pData, int iLength)
{
    CTraceScope trace("MCC::SSMTWS");
    if (iLength < 0 || (iLength > 0 && pData == nullptr))
        return false;
    // Header and payload go out as one block: frames of two senders never
    // interleave, and a full queue never leaves half a frame on the wire.
    std::vector<uint8_t> frame;
    // Ten bytes is the longest header built here: opcode, length marker and an eight-byte length.
    frame.reserve(static_cast<size_t>(iLength) + 10);
    frame.push_back(static_cast<uint8_t>(0x80 | (iOpcode & 0x0F)));
    const uint64_t qwLength = static_cast<uint64_t>(iLength);
    if (qwLength < 126) {
        frame.push_back(static_cast<uint8_t>(qwLength));
    } else if (qwLength < 65536) {
        // 126 announces a two-byte length, high byte first. A payload of 300 bytes gives 126,
        // 0x01, 0x2C.
        frame.push_back(126);
        frame.push_back(static_cast<uint8_t>(qwLength >> 8));
        frame.push_back(static_cast<uint8_t>(qwLength));
    } else {
        frame.push_back(127);
        // 127 announces eight length bytes, highest first. For 65536 they are 0, 0, 0, 0, 0, 1, 0,
        // 0.
        for (int iShift = 56; iShift >= 0; iShift -= 8)
            frame.push_back(static_cast<uint8_t>(qwLength >> iShift));
    }
    if (iLength > 0)
        frame.insert(frame.end(), static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iLength);
    return SendMessage(frame.data(), static_cast<int>(frame.size()), nullptr);
}

bool CMessagingConnectionContext::SendJsonMessage(const CJSONObject& value)
{
    CTraceScope trace("MCC::SM-4");
    // JSON travels only in WebSocket frames, so before the upgrade the call fails without sending.
    if (m_cfConnectionFormat.load() != ConnectionFormatWebSocket)
        return false;
    std::string text;
    value.ToUTF8Text(text);
    // Opcode 1 marks a text frame, which the WebSocket protocol requires to hold UTF-8.
    return SendWebSocketFrame(1, text.data(), static_cast<int>(text.size()));
}

// Returns 0 if the device is already marked sent, 3 if it already waits, 1 if its messages went
// out during this call, and 2 otherwise.
int CMessagingConnectionContext::QueueDeviceToSend(int32_t iDeviceID)
{
    CTraceScope trace("MCC::QDTS");
    CStickyPtr<IMessagingProtocolManagement> relay;
    const bool bWritable = m_bWritableSeen.load();
    // Nothing is sent before the first writable event. relay is filled only if the check runs and
    // succeeds, and it is used below only when bTaken, which requires bNow.
    const bool bNow = bWritable && CanSendDeviceInformation(relay);
    bool bTaken = false;
    {
        // Held only around the set operations, never across a send.
        CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
        if (m_setDevicesSent.count(iDeviceID) != 0)
            return 0;
        if (m_setDevicesToSend.count(iDeviceID) != 0)
            return 3;
        // Sent at once when none waits before it, without ever waiting: a
        // waiting device holds back file data, which another polling thread
        // may be sending at this moment.
        if (bNow && m_setDevicesToSend.empty()) {
            ++m_iDevicesSent;
            // Marked before the send, while the lock is held, so a second thread queueing the same
            // ID gets 0 instead of sending it twice.
            m_setDevicesSent.insert(iDeviceID);
            bTaken = true;
        } else {
            m_setDevicesToSend.insert(iDeviceID);
            m_iDevicesToSend.store(static_cast<int>(m_setDevicesToSend.size()));
        }
    }
    if (bTaken)
        return SendDeviceInformation(relay.Get(), iDeviceID) == 1 ? 1 : 2;
    if (bWritable && SendPendingDeviceInformation() == 1) {
        CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
        // A successful drain may have sent another device. If 5 and 9 wait and the drain took only
        // 5, a call for 9 finds it unsent and returns 2.
        if (m_setDevicesSent.count(iDeviceID) != 0)
            return 1;
    }
    return 2;
}

// Clears the ID from both sets, so QueueDeviceToSend can accept it again instead of answering 0 or
// 3. An unknown ID changes nothing.
void CMessagingConnectionContext::ForgetDevice(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
    m_setDevicesToSend.erase(iDeviceID);
    m_iDevicesToSend.store(static_cast<int>(m_setDevicesToSend.size()));
    m_setDevicesSent.erase(iDeviceID);
}

// Fills relay on success. Besides a suitable format it needs the no-link role, a connection, or a
// datagram sender with no message packet pending.
bool CMessagingConnectionContext::CanSendDeviceInformation(CStickyPtr<IMessagingProtocolManagement>& relay)
{
    // Queued devices wait for a format that carries them; marked sent on a
    // link that cannot, they would never reach it.
    if (!CarriesMessageTexts())
        return false;
    const EConnectionRole role = m_crRole.load();
    bool bCanSend = role == ConnectionRoleNoLink;
    if (!bCanSend) {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bCanSend = m_pConnection != nullptr;
    }
    if (!bCanSend) {
        CMutualExclusionLock senderLock(m_csDatagramSender, kInfiniteWait);
        const bool bSender = m_pDatagramSender != nullptr;
        // Released early so that the sender and packet locks are taken one after the other, not
        // nested.
        senderLock.Unlock();
        CMutualExclusionLock packetsLock(m_csMessagePackets, kInfiniteWait);
        bCanSend = bSender && m_pFirstPacket == nullptr;
    }
    return bCanSend && GetRelay(relay) != nullptr;
}

// Returns 1 when sent, 2 when sending failed and 3 when the messages could not be built. The
// caller must already have marked the device as sent.
int CMessagingConnectionContext::SendDeviceInformation(IMessagingProtocolManagement* pRelay, int32_t iDeviceID)
{
    std::vector<std::string> messages;
    if (!pRelay->BuildDeviceMessagesById(iDeviceID, messages, this)) {
        CXMLLogMessage message(L"Build Device Connection Messages Failure");
        message.AddIntParameter(L"Device ID", iDeviceID);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
        // A device whose messages cannot be built is unmarked, so it can be queued again. The
        // count drops only if the ID was still there, as ForgetDevice may have removed it
        // meanwhile.
        if (m_setDevicesSent.erase(iDeviceID) != 0)
            --m_iDevicesSent;
        return 3;
    }
    if (!SendXmlTextMessages(messages, kDeviceMessagesFlags)) {
        CXMLLogMessage message(L"Send Device Connection Messages Failure");
        message.AddIntParameter(L"Device ID", iDeviceID);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        return 2;
    }
    return 1;
}

// Returns the result of the last send tried, or 3 if there was none. With three devices waiting,
// the no-link role sends all three in one call, while other roles send one and leave two for a
// later call.
int CMessagingConnectionContext::SendPendingDeviceInformation()
{
    CTraceScope trace("MCC::SPDI");
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (!CanSendDeviceInformation(relay))
        return 3;
    const EConnectionRole role = m_crRole.load();
    int iResult = 3;
    for (;;) {
        int32_t iDeviceID;
        {
            CMutualExclusionLock lock(m_csDevices, kInfiniteWait);
            if (m_setDevicesToSend.empty())
                break;
            iDeviceID = *m_setDevicesToSend.begin();
            // Removing the ID and marking it sent under one lock lets two threads drain together
            // without picking the same device. It also shortens the set on each pass, so build
            // failures cannot loop forever on one ID.
            m_setDevicesToSend.erase(m_setDevicesToSend.begin());
            m_iDevicesToSend.store(static_cast<int>(m_setDevicesToSend.size()));
            ++m_iDevicesSent;
            m_setDevicesSent.insert(iDeviceID);
        }
        const int iSent = SendDeviceInformation(relay.Get(), iDeviceID);
        // A build failure used no room on the link, so the next device gets its turn.
        if (iSent == 3)
            continue;
        iResult = iSent;
        if (iSent == 2 || role != ConnectionRoleNoLink)
            break;
    }
    return iResult;
}

// Uses new room on the link for whatever the current format has waiting. Formats without a case
// send nothing here apart from the guest's buffer.
void CMessagingConnectionContext::OnWritable()
{
    if (m_bClosing.load())
        return;
    // Set before any sending, and read by QueueDeviceToSend to learn whether it may send directly.
    m_bWritableSeen = true;
    {
        // A guest's output waits in its own buffer for this room.
        CStickyHolder<IGuestSendBuffer> guest(CopyStickyUnderLock(m_csFields, m_pGuestSendBuffer));
        if (guest)
            guest->FlushSendBuffer();
    }
    switch (m_cfConnectionFormat.load()) {
    case ConnectionFormatXml:
    case ConnectionFormatBinary:
    case ConnectionFormatWebSocket:
        SendPendingDeviceInformation();
        break;
    case ConnectionFormatRtmp:
        // The queued messages go on as room appears.
        if (!DrainRtmpOutput()) {
            CStickyPtr<IInternetConnection> connection;
            if (GetConnection(connection) != nullptr)
                connection->Disconnect();
        }
        break;
    case ConnectionFormatHttp: {
        CStickyPtr<IFileUploadAgent> agent;
        {
            CMutualExclusionLock lock(m_csFields, kInfiniteWait);
            // The agent is copied under the lock and used after it, so reading the next block does
            // not hold up other users of m_csFields.
            agent.Assign(m_pHttpCurrentObject);
        }
        if (agent)
            agent->ReadNextHTTPBlock();
        break;
    }
    default:
        break;
    }
}

// The atomic checks come first and settle many calls without taking a lock.
bool CMessagingConnectionContext::IsAvailableForFileData()
{
    CTraceScope trace("MCC::IAFFD");
    if (m_crRole.load() == ConnectionRoleNoLink)
        return true;
    if (m_iTcpNearState.load() != 0 || m_iUdpNearState.load() != 0)
        return false;
    // The set's size is mirrored for this check, made per relayed packet.
    if (m_iDevicesToSend.load() != 0)
        return false;
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr) {
        const int iRoom = connection->GetAvailableWriteQueueLength();
        // A negative room counts as available. Otherwise the room must exceed kFileDataRoom; being
        // equal to it is not enough.
        return iRoom < 0 || iRoom > kFileDataRoom;
    }
    // Without a connection the packet entries decide. No entry table yet means free, and otherwise
    // at least three entries must be unused, so file data cannot take the last two.
    CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
    return m_pPacketEntries == nullptr ||
           CMessagePacketEntries::kEntries - m_pPacketEntries->CountInUse() >= kFreePacketEntriesForFileData;
}

bool CMessagingConnectionContext::CanSendFileData()
{
    return m_bFileDataAllowed.load() && IsAvailableForFileData();
}

// True only with a datagram sender and no packet stream. The two locks are taken in turn, so the
// answer combines two separate moments.
bool CMessagingConnectionContext::CarriesPlainDatagrams()
{
    bool bStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bStream = m_pPacketStream != nullptr;
    }
    CMutualExclusionLock lock(m_csDatagramSender, kInfiniteWait);
    return !bStream && m_pDatagramSender != nullptr;
}

bool CMessagingConnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler)
{
    return SendPacketWithHandler(pPacket, pHandler, false);
}
