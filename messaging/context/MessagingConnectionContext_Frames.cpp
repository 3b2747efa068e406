/*
 * Moves messages over a link as frames: an eight-byte header of marker and body length, then the
 * body. On the receiving side a state machine finds the marker, collects header and body across
 * partial reads, and hands the body on as an embedded packet or as text, plain or deflated. On the
 * sending side text is deflated and packets are copied behind the same header, then routed by
 * connection format; the WebSocket, push and external formats get the body without the header.
 * Frames meant for several links are built once in a shared block, and a link that cannot use that
 * block falls back to its own sending path. Where a transport handler is given, it has to hear the
 * outcome of a send once.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferCompression.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/ExternalMessagingSink.h"
#include "messaging/LinkSendResults.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/SharedPacketFrame.h"
#include "net/InternetConnection.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/TrailingBuffersProvider.h"

namespace {

// The reader searches the stream for these bytes to find a frame, or to find its place again after
// a bad one, so sender and receiver must agree on them.
constexpr uint8_t kFrameMarker[4] = {0x01, 0x2A, 0x53, 0xE8};
// Four marker bytes plus four length bytes; the length counts the body alone.
constexpr int kFrameHeaderLength = 8;
// Spare output space beyond the text length, because input that does not compress can grow a
// little when deflated.
constexpr int kCompressionRoom = 100;

// Writes the length low byte first, whatever the byte order of the machine. A body of 300 bytes
// (0x12C) gives p[4] = 0x2C, p[5] = 0x01 and two zeros. The caller must provide eight writable
// bytes at p.
void PutFrameHeader(uint8_t* p, uint32_t dwBodyLength)
{
    std::memcpy(p, kFrameMarker, sizeof(kFrameMarker));
    p[4] = static_cast<uint8_t>(dwBodyLength);
    p[5] = static_cast<uint8_t>(dwBodyLength >> 8);
    p[6] = static_cast<uint8_t>(dwBodyLength >> 16);
    p[7] = static_cast<uint8_t>(dwBodyLength >> 24);
}

// The handler is optional: with a null one the outcome is simply not reported, so callers need no
// test of their own.
void Complete(IDataTransportHandler* pHandler, const void* pData, int iBytes, int iResult)
{
    if (pHandler != nullptr)
        pHandler->OnTransported(pData, iBytes, iResult);
}

}  // namespace

// Tells ReadBinaryConnection how to go on: 1 means run another step, 2 means nothing to read now,
// so give the thread back, and 3 means stop reading this link.
int CMessagingConnectionContext::WaitForMoreData()
{
    CBufferedConnectionReader* pReader = GetReader();
    if (pReader == nullptr)
        return 3;
    // A secure layer may hold bytes the socket no longer reports.
    if (pReader->GetBufferedCount() > 0 || pReader->GetReadQueueState() == READ_QUEUE_STATE_WAITING)
        return 1;
    // Checked after the buffered bytes, so input that has already arrived is still worked through
    // while the relay core is releasing.
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr || relay->IsReleasing())
        return 3;
    // Only a link with its own thread may sleep below; the others return at once and continue on a
    // later call.
    if (!m_bOwnThread)
        return 2;
    int iState = pReader->GetReadQueueState();
    while (iState == READ_QUEUE_STATE_EMPTY || iState == READ_QUEUE_STATE_NONE) {
        // The wait is a poll, so new data or a release of the relay core is noticed after about
        // 100 ms at the latest.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (relay->IsReleasing())
            return 3;
        iState = pReader->GetReadQueueState();
    }
    // Any state but closed counts as something to read; the next read then finds out what it is.
    return iState == READ_QUEUE_STATE_CLOSED ? 3 : 1;
}

// Runs one step of the frame state machine per pass. State, fill position and body length live in
// members, so a frame cut off in the middle is resumed by the next call. False is returned only
// when WaitForMoreData reports the end; a failed or refused read returns true.
bool CMessagingConnectionContext::ReadBinaryConnection()
{
    CTraceScope trace("MCC::RBC");
    CBufferedConnectionReader* pReader = GetReader();
    if (pReader == nullptr)
        return true;
    // The body and text buffers in here are used without a lock, which relies on one thread at a
    // time reading the link. The sending methods share the same structure but lock the parts they
    // use.
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    bool bHasStream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bHasStream = m_pPacketStream != nullptr;
    }
    // Counts per read, not per frame: a header and a body that arrive in two reads add
    // kTcpOverhead twice. With a packet stream nothing is counted here.
    auto countReceived = [&](int iBytes) {
        if (bHasStream)
            return;
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_tcReceived.CountPacket(iBytes + kTcpOverhead);
    };
    for (;;) {
        switch (m_ecvnReadState.load()) {
        // The state is left as it is, so each further call logs again until something sets a
        // usable state.
        case ReadStateUndefined: {
            CXMLLogMessage message(L"Undefined binary message read state!");
            message.AddBoolParameter(L"Server", m_bAccepted);
            message.AddBoolParameter(L"Packets-Stream", bHasStream);
            message.AddBoolParameter(L"Secure", HasTlsLayer());
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
            return true;
        }
        case ReadStateSeekingStart: {
            int iSkipped = 0;
            const int iResult = pReader->ReadUntilText(kFrameMarker, sizeof(kFrameMarker), iSkipped);
            if (iResult == READER_TEXT_NOT_YET)
                return true;
            // The search has to leave the marker unread: the header step starts at position 0 and
            // expects the marker in bytes 0 to 3 and the length in bytes 4 to 7.
            if (iResult == READER_TEXT_FOUND) {
                m_ecvnReadState = ReadStateFrameHeader;
                m_iFillPos = 0;
                m_dwDataSize = 0;
            } else {
                // Any other result is only logged. The state stays at the search, and
                // WaitForMoreData decides whether the link has ended.
                CXMLLogMessage message(L"Binary header search");
                message.AddIntParameter(L"Result", iResult);
                LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
            }
            break;
        }
        case ReadStateFrameHeader: {
            // A read may bring less than asked for. If 3 bytes come first, m_iFillPos becomes 3
            // and the next pass asks for the remaining 5.
            const int n = pReader->Read(m_abFrameHeader + m_iFillPos, kFrameHeaderLength - m_iFillPos, false);
            if (n <= 0) {
                LogWithRemoteAddress(LOG_LEVEL_STATUS, L"Binary header read failure");
                return true;
            }
            countReceived(n);
            m_iFillPos += n;
            if (m_iFillPos < kFrameHeaderLength)
                break;
            // Built from the highest byte down: bytes 4 to 7 of 2C 01 00 00 give 0, 0, 1 and then
            // (1 << 8) | 0x2C = 300.
            m_dwDataSize = 0;
            for (int i = 7; i >= 4; --i)
                m_dwDataSize = (m_dwDataSize << 8) | m_abFrameHeader[i];
            // A length beyond the limit is refused before anything is
            // allocated: a peer cannot make the link reserve gigabytes.
            // Within it, the process's budget for partial input decides.
            if (m_dwDataSize <= m_dwFrameBodyLimit &&
                !HoldPartialInput(std::max<int64_t>(buffer.frameBody.GetSize(), m_dwDataSize))) {
                // The header is already consumed, so the body that follows is passed over as the
                // search looks for the next marker.
                m_ecvnReadState = ReadStateSeekingStart;
                return true;
            }
            // An empty body reserves nothing and is not an error at this point; HandleFrameBody
            // deals with it.
            if (m_dwDataSize > m_dwFrameBodyLimit ||
                (m_dwDataSize > 0 && buffer.frameBody.Reserve(static_cast<int>(m_dwDataSize)) == nullptr)) {
                CXMLLogMessage message(L"Binary message too big!");
                message.AddInt64Parameter(L"Size", m_dwDataSize);
                LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
                // The link stays open after an oversized or unallocatable frame and picks up again
                // at the next marker.
                m_ecvnReadState = ReadStateSeekingStart;
                break;
            }
            m_ecvnReadState = ReadStateFrameBody;
            // The same counter now measures the body. Without the reset the body would be written
            // from offset 8 and end 8 bytes short.
            m_iFillPos = 0;
            break;
        }
        case ReadStateFrameBody: {
            // For an empty body this is 0 and the read is left out, because a read of 0 bytes
            // would be taken for a failure.
            const int iMissing = static_cast<int>(m_dwDataSize) - m_iFillPos;
            if (iMissing > 0) {
                const int n = pReader->Read(buffer.frameBody.GetData() + m_iFillPos, iMissing, false);
                if (n <= 0) {
                    LogWithRemoteAddress(LOG_LEVEL_STATUS, L"Binary data read failure");
                    return true;
                }
                countReceived(n);
                m_iFillPos += n;
                if (m_iFillPos < static_cast<int>(m_dwDataSize))
                    break;
            }
            // If the state is still ReadStateDispatching afterwards, the text in the buffer is
            // needed by the next pass, so the budget held for it is not settled yet.
            HandleFrameBody();
            if (m_ecvnReadState.load() != ReadStateDispatching)
                SettlePartialInput();
            break;
        }
        // Continues with text left in the buffer by an earlier pass; nothing is read from the
        // connection in this step.
        case ReadStateDispatching:
            ParseDataBuffer(&buffer);
            SettlePartialInput();
            break;
        // A state this reader has no step for restarts at the marker search.
        default:
            m_ecvnReadState = ReadStateSeekingStart;
            break;
        }
        // Every step that ends with break comes through here. The continue below belongs to the
        // outer loop and starts the next step.
        switch (WaitForMoreData()) {
        case 1:
            continue;
        case 2:
            return true;
        default:
            return false;
        }
    }
}

// Tells three kinds of body apart by their first bytes: "CVN" is an embedded packet, "<cvn:" is
// plain text, and anything else is taken as deflated text. Both kinds of text end up in
// messageData and go to ParseDataBuffer. Each failure is logged and sets the state back to the
// marker search, so one bad body does not end the link.
void CMessagingConnectionContext::HandleFrameBody()
{
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    // Cleared first, so that a body that fails does not leave the size of the previous message
    // behind.
    buffer.dwDataSize = 0;
    const uint8_t* pBody = buffer.frameBody.GetData();
    const int iSize = static_cast<int>(m_dwDataSize);
    CStickyPtr<IMessagingProtocolManagement> relay;
    // The size test comes before the comparison, so memcmp never reads past a short body.
    if (iSize >= 5 && std::memcmp(pBody, "CVN", 3) == 0) {
        // Set before the first exit, so that every way out of this branch goes on to the next
        // frame.
        m_ecvnReadState = ReadStateSeekingStart;
        SBinaryPacketFields* pPacket = GetRelay(relay) != nullptr ? relay->AllocateBinaryPacket(0) : nullptr;
        if (pPacket == nullptr) {
            LogWithRemoteAddress(LOG_LEVEL_ERROR, L"Failed to allocate embedded packet");
            return;
        }
        // Parsed in place: a relay core that keeps it detaches it first.
        const int iError = pPacket->ParsePacket(pBody, iSize);
        if (iError != BPR_OK) {
            CXMLLogMessage message(L"Invalid embedded packet");
            message.AddIntParameter(L"Size", iSize);
            message.AddIntParameter(L"Type", pPacket->m_bptPacketType);
            message.AddIntParameter(L"Error", iError);
            LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
            pPacket->GiveBack();
            return;
        }
        // The relay core clears this to keep the packet, and then giving it back is no longer done
        // here. Each error path above gives it back itself.
        bool bRelease = true;
        relay->ProcessContextPacket(this, pPacket, bRelease);
        LeaveTcpNearState();
        if (bRelease)
            pPacket->GiveBack();
        return;
    }
    if (iSize >= 5 && std::memcmp(pBody, "<cvn:", 5) == 0) {
        // Copied out of frameBody so that plain and inflated text reach the parser in the same
        // buffer.
        void* pText = buffer.messageData.Reserve(iSize);
        if (pText == nullptr) {
            CXMLLogMessage message(L"Decompression buffer copy allocation failure");
            message.AddIntParameter(L"Size", iSize);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
            m_ecvnReadState = ReadStateSeekingStart;
            return;
        }
        std::memcpy(pText, pBody, static_cast<size_t>(iSize));
        buffer.dwDataSize = static_cast<uint32_t>(iSize);
    } else {
        int iOutput = 0;
        // The output limit keeps a small body from inflating without bound.
        const int iResult = iSize > 0 ? InflateToBuffer(pBody, iSize, buffer.messageData, iOutput, kMaxXmlMessageLength)
                                      : -1;
        // An empty body arrives here with -1, without a call to the inflater, and is refused like
        // damaged data.
        if (iResult != 0) {
            CXMLLogMessage message(L"Message decompression failure");
            message.AddIntParameter(L"Result", iResult);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
            m_ecvnReadState = ReadStateSeekingStart;
            return;
        }
        buffer.dwDataSize = static_cast<uint32_t>(iOutput);
    }
    // State and read position are set before the parser runs, because the parser may move them on;
    // setting them afterwards would undo its progress.
    m_ecvnReadState = ReadStateDispatching;
    buffer.iReadPosition = 0;
    ParseDataBuffer(&buffer);
}

// Deflates the text into a buffer of the link, leaving room for the header in front, so the binary
// format can send header and body as one block without another copy. The other formats take the
// same buffer from behind the header. Returns whether the message was taken.
bool CMessagingConnectionContext::SendCompressedMessage(const void* pText, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SBSFXM");
    // The upper bound keeps the additions below from overflowing an int: the longest text accepted
    // is 2147483647 - 108 = 2147483539 bytes.
    if (pText == nullptr || iLength < 0 || iLength > INT32_MAX - kFrameHeaderLength - kCompressionRoom) {
        Complete(pHandler, pText, 0, kFormatCannotCarry);
        return false;
    }
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    // Held until the send calls have returned, since they read from the buffer that the next
    // caller would overwrite.
    CMutualExclusionLock lock(buffer.compressionLock, kInfiniteWait);
    auto* pBlock =
        static_cast<uint8_t*>(buffer.compressionOutput.Reserve(iLength + kFrameHeaderLength + kCompressionRoom));
    if (pBlock == nullptr) {
        CXMLLogMessage message(L"Compressed message allocation failure");
        message.AddIntParameter(L"Length", iLength + kFrameHeaderLength + kCompressionRoom);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        Complete(pHandler, pText, 0, kNoMemory);
        return false;
    }
    // Goes in as the room available and comes back as the compressed length.
    int iBody = iLength + kCompressionRoom;
    const int iResult = DeflateBuffer(pBlock + kFrameHeaderLength, iBody, pText, iLength);
    if (iResult != 0) {
        CXMLLogMessage message(L"Message compression failure");
        message.AddIntParameter(L"Length", iLength);
        message.AddIntParameter(L"Result", iResult);
        LogMessageWithRemoteAddress(LOG_LEVEL_ERROR, message);
        // The text goes out as it is. A receiver recognises such a body by its "<cvn:" start, as
        // HandleFrameBody does, so no flag is needed in the header.
        std::memcpy(pBlock + kFrameHeaderLength, pText, static_cast<size_t>(iLength));
        iBody = iLength;
    }
    switch (m_cfConnectionFormat.load()) {
    case ConnectionFormatBinary: {
        PutFrameHeader(pBlock, static_cast<uint32_t>(iBody));
        if (SendMessage(pBlock, kFrameHeaderLength + iBody, pHandler))
            return true;
        // A block the connection did not take is never completed by it.
        Complete(pHandler, pText, 0, kRefused);
        return false;
    }
    case ConnectionFormatFcm: {
        CStickyPtr<IMessagingProtocolManagement> relay;
        std::string application, device;
        {
            // The names are copied so that the fields lock is not held during the push request.
            CMutualExclusionLock fields(m_csFields, kInfiniteWait);
            application = m_strPushApplication;
            device = m_strPushDevice;
        }
        const bool bSent = GetRelay(relay) != nullptr &&
                           relay->SendFcmDataMessage(application.c_str(), device.c_str(),
                                                     pBlock + kFrameHeaderLength, iBody);
        // Success is reported with the length of the caller's text, not with the compressed size
        // that was sent.
        Complete(pHandler, pText, bSent ? iLength : 0, bSent ? 0 : kSendFailed);
        return bSent;
    }
    case ConnectionFormatExternalMessaging: {
        const bool bSent = m_pExternalSender != nullptr &&
                           m_pExternalSender->SendExternalMessage(pBlock + kFrameHeaderLength, iBody);
        Complete(pHandler, pText, bSent ? iLength : 0, bSent ? 0 : kSendFailed);
        return bSent;
    }
    default:
        Complete(pHandler, pText, 0, kFormatCannotCarry);
        return false;
    }
}

// Builds the frame on the first call and returns the same block afterwards. The block belongs to
// this object and the caller only borrows it. Null means that no shared frame can be had and the
// packet must be sent another way.
CSharedBlock* CSharedPacketFrame::Get()
{
    if (m_bBuilt)
        return m_block.Get();
    // Set before the checks, so a failed build is remembered and not tried again for every link.
    m_bBuilt = true;
    if (m_pPacket == nullptr || m_pPacket->m_pBuffer == nullptr || m_pPacket->m_iPacketLength <= 0)
        return nullptr;
    int64_t llBody = m_pPacket->m_iPacketLength;
    const void* pExtra = nullptr;
    int iExtra = 0;
    // Adds up the trailing buffers from index 1 until there are no more; empty or negative lengths
    // count as nothing. The sum is 64 bits wide, so the limit test below sees the true size.
    for (int i = 1; m_pPacket->GetTrailingBuffer(i, pExtra, iExtra); ++i)
        llBody += iExtra > 0 ? iExtra : 0;
    const int64_t llFrame = llBody + kFrameHeaderLength;
    if (llFrame > INT32_MAX)
        return nullptr;
    m_block = CSharedBlockRef::Adopt(CSharedBlock::Create(static_cast<int>(llFrame)));
    if (!m_block)
        return nullptr;
    uint8_t header[kFrameHeaderLength];
    PutFrameHeader(header, static_cast<uint32_t>(llBody));
    m_block->Append(header, kFrameHeaderLength);
    m_block->Append(m_pPacket->m_pBuffer, m_pPacket->m_iPacketLength);
    // Walks the buffers a second time. The copy is capped at the room left, so it cannot run past
    // the size worked out in the first walk.
    for (int i = 1; m_block->Room() > 0 && m_pPacket->GetTrailingBuffer(i, pExtra, iExtra); ++i)
        if (iExtra > 0)
            m_block->Append(pExtra, std::min(iExtra, m_block->Room()));
    return m_block.Get();
}

// Does the work of SendCompressedMessage once, in a block that several links can send. As with the
// packet frame, a failed build is remembered and every later call returns null.
CSharedBlock* CSharedMessageFrame::Get()
{
    if (m_bBuilt)
        return m_block.Get();
    m_bBuilt = true;
    if (m_pText == nullptr || m_iLength < 0 || m_iLength > INT32_MAX - kFrameHeaderLength - kCompressionRoom)
        return nullptr;
    m_block = CSharedBlockRef::Adopt(CSharedBlock::Create(m_iLength + kFrameHeaderLength + kCompressionRoom));
    if (!m_block)
        return nullptr;
    uint8_t* pFrame = m_block->Data();
    int iBody = m_iLength + kCompressionRoom;
    // As each link would send it: a text that does not deflate goes as it is.
    if (DeflateBuffer(pFrame + kFrameHeaderLength, iBody, m_pText, m_iLength) != 0) {
        std::memcpy(pFrame + kFrameHeaderLength, m_pText, static_cast<size_t>(m_iLength));
        iBody = m_iLength;
    }
    PutFrameHeader(pFrame, static_cast<uint32_t>(iBody));
    // The bytes were written straight into the block, so its size must be set by hand. A text of
    // 1000 bytes that deflates to 400 gets a block with room for 1108 and a final size of 408.
    m_block->SetSize(kFrameHeaderLength + iBody);
    return m_block.Get();
}

bool CMessagingConnectionContext::SendSharedMessageFrame(CSharedMessageFrame& frame, int iFlags)
{
    CTraceScope trace("MCC::SSMF");
    // Only the binary format's stream links carry the frame unchanged; the
    // others, and links that send message packets, take the text their
    // own way.
    CSharedBlock* pFrame = nullptr;
    // Get() is called only for a link that can use the result, so nothing is compressed if no such
    // link turns up.
    if (m_cfConnectionFormat.load() == ConnectionFormatBinary &&
        m_crRole.load() != ConnectionRolePacketSessionClient)
        pFrame = frame.Get();
    // Also taken when the frame could not be built; the link then prepares the text itself.
    if (pFrame == nullptr)
        return SendData(frame.Text(), frame.Length(), nullptr, iFlags);
    return SendHeldBackOnConnection(pFrame, pFrame->Data(), pFrame->Size(), nullptr);
}

// Sends one packet to this link from a block shared with other links. The connection gets no
// handler, so this method reports the outcome itself, naming the packet's own buffer and length
// instead of those of the frame.
bool CMessagingConnectionContext::SendSharedPacketFrame(CSharedPacketFrame& frame, IDataTransportHandler* pHandler)
{
    CTraceScope trace("MCC::SSPF");
    SBinaryPacketFields* pPacket = frame.Packet();
    CStickyPtr<IInternetConnection> connection;
    bool bHasStream;
    {
        // Stream and connection are read under one lock, so that both describe the same moment.
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        bHasStream = m_pPacketStream != nullptr;
        connection.Assign(m_pConnection);
    }
    const bool bCopies = (m_dwProviderFlags.load() & 0x1) != 0;
    const EConnectionRole role = m_crRole.load();
    // Only framed stream links of the binary format share the bytes; the
    // others take the packet their own way.
    CSharedBlock* pFrame = nullptr;
    if (m_cfConnectionFormat.load() == ConnectionFormatBinary && (bHasStream || role == ConnectionRoleServer) &&
        !bCopies && connection)
        pFrame = frame.Get();
    if (pFrame == nullptr)
        return SendPacketWithHandler(pPacket, pHandler);
    const int iFrame = pFrame->Size();
    const int iRoom = connection->GetAvailableWriteQueueLength();
    // A negative room sets no limit. With 500 bytes of room a frame of 508 is refused whole, never
    // sent in part.
    if (iRoom >= 0 && iRoom < iFrame) {
        // A closed connection is reported as not open and without the warning, which is meant for
        // a queue that is really full.
        if (connection->GetConnectionState() != CONNECTION_STATE_CONNECTED) {
            Complete(pHandler, pPacket->m_pBuffer, 0, kNotOpen);
            return false;
        }
        CXMLLogMessage message(L"Write queue not long enough");
        message.AddIntParameter(L"Rem-Queue-Length", iRoom);
        message.AddInt64Parameter(L"Write-Length", iFrame);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        Complete(pHandler, pPacket->m_pBuffer, 0, kNoRoom);
        return false;
    }
    // Anything but the full length counts as a refusal.
    if (connection->SendShared(pFrame, 0, iFrame, nullptr) != iFrame) {
        m_bWritableSeen = false;
        Complete(pHandler, pPacket->m_pBuffer, 0,
                 connection->GetConnectionState() != CONNECTION_STATE_CONNECTED ? kNotOpen : kRefused);
        return false;
    }
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_tcSent.CountPacket(iFrame + kTcpOverhead);
    }
    m_iPollsSinceTcpSend = 0;
    NoteWritableAfterSend(*connection.Get());
    // The link holds its own reference to the bytes: the packet is done.
    Complete(pHandler, pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
    return true;
}

// Copies packet and trailing buffers into one frame and sends it by connection format. Returns
// iLength if it was taken and 0 if not. As a packet of length 0 gives 0 either way, the code in
// piResult is what settles the outcome.
int CMessagingConnectionContext::SendBinaryPacketAsMessage(const void* pData, int iLength,
                                                           IDataTransportHandler* pHandler,
                                                           ITrailingBuffersProvider* pTrailing, int* piResult)
{
    CTraceScope trace("MCC::SBPAM");
    int iIgnored = 0;
    // Bound to a local if the caller wants no code, so the paths below can write it without a null
    // test.
    int& iResult = piResult != nullptr ? *piResult : iIgnored;
    // Every path completes the target once and tells the caller the code.
    auto complete = [&](const void* p, int iBytes, int iCode) {
        iResult = iCode;
        Complete(pHandler, p, iBytes, iCode);
    };
    // Such a link has no connection to ask, so the tests of state and queue room are left out for
    // it.
    const bool bNoLink = m_crRole.load() == ConnectionRoleNoLink;
    CStickyPtr<IInternetConnection> connection;
    if (!bNoLink) {
        if (GetConnection(connection) == nullptr) {
            complete(pData, 0, kNoConnection);
            return 0;
        }
        if (connection->GetConnectionState() != CONNECTION_STATE_CONNECTED) {
            complete(pData, 0, kNotOpen);
            return 0;
        }
    }
    // A negative length counts as an empty packet, which still lets the trailing buffers go out.
    int64_t llBody = iLength > 0 ? iLength : 0;
    if (pTrailing != nullptr) {
        const void* pExtra = nullptr;
        int iExtra = 0;
        for (int i = 1; pTrailing->GetTrailingBuffer(i, pExtra, iExtra); ++i)
            llBody += iExtra > 0 ? iExtra : 0;
    }
    const int64_t llFrame = llBody + kFrameHeaderLength;
    if (!bNoLink) {
        const int iRoom = connection->GetAvailableWriteQueueLength();
        if (iRoom >= 0 && iRoom < llFrame) {
            CXMLLogMessage message(L"Write queue not long enough");
            message.AddIntParameter(L"Rem-Queue-Length", iRoom);
            message.AddInt64Parameter(L"Write-Length", llFrame);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
            complete(pData, 0, kNoRoom);
            return 0;
        }
    }
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    // Held to the end, because the send calls below read from the shared output buffer.
    CMutualExclusionLock lock(buffer.framedOutputLock, kInfiniteWait);
    // A frame too long for an int is not even requested and ends in the same failure as a lack of
    // memory.
    auto* pFrame = llFrame <= INT32_MAX ? static_cast<uint8_t*>(buffer.framedOutput.Reserve(static_cast<int>(llFrame)))
                                        : nullptr;
    if (pFrame == nullptr) {
        CXMLLogMessage message(L"Write output allocation failure");
        message.AddInt64Parameter(L"Write-Length", llFrame);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        complete(pData, 0, kNoMemory);
        return 0;
    }
    PutFrameHeader(pFrame, static_cast<uint32_t>(llBody));
    int iAt = kFrameHeaderLength;
    if (iLength > 0) {
        std::memcpy(pFrame + iAt, pData, static_cast<size_t>(iLength));
        iAt += iLength;
    }
    if (pTrailing != nullptr) {
        const void* pExtra = nullptr;
        int iExtra = 0;
        // Copies no more than the size worked out above. For a packet of 100 bytes with trailing
        // buffers of 20 and 30, llFrame is 158 and iAt moves through 8, 108, 128 and 158.
        for (int i = 1; iAt < llFrame && pTrailing->GetTrailingBuffer(i, pExtra, iExtra); ++i) {
            const int n = static_cast<int>(std::min<int64_t>(iExtra > 0 ? iExtra : 0, llFrame - iAt));
            if (n > 0)
                std::memcpy(pFrame + iAt, pExtra, static_cast<size_t>(n));
            iAt += n;
        }
    }
    const int iBody = static_cast<int>(llBody);
    bool bSent = false;
    switch (m_cfConnectionFormat.load()) {
    case ConnectionFormatBinary:
        if (SendBlockOnConnection(connection.Get(), pFrame, static_cast<int>(llFrame), pHandler)) {
            // 1 tells the caller that the handler is still to be called by the connection; without
            // a handler nothing is outstanding and the code is 0.
            iResult = pHandler != nullptr ? 1 : 0;
            return iLength;  // the connection completes the target
        }
        complete(pData, 0, kRefused);
        return 0;
    case ConnectionFormatWebSocket:
        // WebSocket has framing of its own, so the eight-byte header is left out; 2 is its opcode
        // for binary data.
        bSent = SendWebSocketFrame(2, pFrame + kFrameHeaderLength, iBody);
        break;
    case ConnectionFormatFcm: {
        CStickyPtr<IMessagingProtocolManagement> relay;
        std::string application, device;
        {
            CMutualExclusionLock fields(m_csFields, kInfiniteWait);
            application = m_strPushApplication;
            device = m_strPushDevice;
        }
        bSent = GetRelay(relay) != nullptr &&
                relay->SendFcmDataMessage(application.c_str(), device.c_str(), pFrame + kFrameHeaderLength, iBody);
        break;
    }
    case ConnectionFormatExternalMessaging:
        bSent = m_pExternalSender != nullptr &&
                m_pExternalSender->SendExternalMessage(pFrame + kFrameHeaderLength, iBody);
        break;
    default:
        complete(pData, 0, kFormatCannotCarry);
        return 0;
    }
    // The reported length is that of the packet alone, without header or trailing buffers.
    complete(pData, bSent ? iLength : 0, bSent ? 0 : kSendFailed);
    return bSent ? iLength : 0;
}
