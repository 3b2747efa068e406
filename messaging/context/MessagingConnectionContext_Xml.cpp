/*
 * Cuts XML messages out of a link's stream or a ready block, parses each one and hands its known
 * children to the relay's handlers. ReadXmlStream, ParseDataBuffer and the external entry points
 * all lead to HandleXmlMessage. The message buffer carries the text, the tree, the current element
 * and the read position between them. While it runs, a handler may call ReadAdditionalData for the
 * binary payload behind its message. Payload of a stream that has not arrived yet is noted in two
 * members and must be dropped before the next message is sought.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferCompression.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"

namespace {

constexpr char kEndTag[] = "</cvn:Message>";
// The tag's length without its closing zero byte, which sizeof would count as a fifteenth; it must
// change together with kEndTag.
constexpr int kEndTagLength = 14;

using Handler = bool (IMessagingProtocolManagement::*)(CMessagingConnectionContext*, SMessageBuffer*);
struct SHandlerRow {
    const wchar_t* wszElement;
    Handler handle;
};
// Every child of a message goes to the handler of its exact name; other
// children are skipped.
constexpr SHandlerRow kHandlers[] = {
    {L"cvn:CaptureDeviceConfig", &IMessagingProtocolManagement::HandleCaptureDeviceConfigMessage},
    {L"cvn:CaptureDeviceStatus", &IMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
    {L"cvn:CaptureDeviceStatusUpdate", &IMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
    {L"cvn:CaptureDeviceRules", &IMessagingProtocolManagement::HandleCaptureDeviceRulesMessage},
    {L"cvn:CaptureDeviceEvent", &IMessagingProtocolManagement::HandleCaptureDeviceEvent},
    {L"cvn:MonitorIdentification", &IMessagingProtocolManagement::HandleMonitorIdentificationMessage},
    {L"cvn:CaptureDeviceCommand", &IMessagingProtocolManagement::HandleCaptureDeviceCommandMessage},
    {L"cvn:MonitorCommand", &IMessagingProtocolManagement::HandleMonitorMessage},
    {L"cvn:MaintenanceMessage", &IMessagingProtocolManagement::HandleMaintenanceMessageElement},
    {L"cvn:CaptureDeviceStatusExtension", &IMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage},
};

// The result points into the constant table, so it stays valid and need not be released. Null
// means that no row has exactly this name, upper and lower case included.
const Handler* FindHandler(const std::wstring& name)
{
    for (const SHandlerRow& row : kHandlers) {
        if (name == row.wszElement)
            return &row.handle;
    }
    return nullptr;
}

// The offset of the first '<' at or after iFrom, or -1.
int FindStart(const char* pData, int iSize, int iFrom)
{
    // Stops before a null block of size 0 is searched, and before a negative difference would turn
    // into a huge size_t.
    if (iFrom >= iSize)
        return -1;
    const void* p = std::memchr(pData + iFrom, '<', static_cast<size_t>(iSize - iFrom));
    return p != nullptr ? static_cast<int>(static_cast<const char*>(p) - pData) : -1;
}

int FindEndTag(const char* pData, int iSize, int iFrom)
{
    const char* pEnd = pData + iSize;
    const char* p = std::search(pData + iFrom, pEnd, kEndTag, kEndTag + kEndTagLength);
    return p != pEnd ? static_cast<int>(p - pData) : -1;
}

}  // namespace

CBufferedConnectionReader* CMessagingConnectionContext::GetReader()
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    return m_pReader.get();
}

// Called after something complete has arrived. It counts the exchange for the slow-sender check,
// restarts the silence count and logs only if a near state was really left.
void CMessagingConnectionContext::LeaveTcpNearState()
{
    NoteExchangeComplete();
    m_iPollsSinceTcpReceive = 0;
    if (m_iTcpNearState.exchange(0) != 0)
        LogWithRemoteAddress(LOG_LEVEL_STATUS, L"Leaving near disconnection state (TCP)");
}

CXMLElement CMessagingConnectionContext::GetMessageElement(SMessageBuffer* pBuffer)
{
    // Valid for a handler while it runs: HandleXmlMessage sets the element before each handler and
    // clears it after the last.
    return pBuffer->element;
}

const std::string& CMessagingConnectionContext::GetMessageText(SMessageBuffer* pBuffer)
{
    // A reference to the buffer's own text, which is cleared after the dispatch; a handler that
    // needs it later must copy it.
    return pBuffer->dispatchedText;
}

namespace {

// Drops the payload a record asked for that had not arrived; false while
// some of it is still due.
bool DiscardPayload(CBufferedConnectionReader* pReader, bool& bToZero, int& iBytes)
{
    // The zero byte stands before the payload, so it must be passed before any bytes are counted
    // off. Its flag is cleared at once, so a later call does not look for a second one.
    if (bToZero) {
        int iCount = 0;
        if (!pReader->ReadUntilChar('\0', true, iCount))
            return false;
        bToZero = false;
    }
    while (iBytes > 0) {
        const int n = pReader->Skip(iBytes, true);
        if (n <= 0)
            return false;
        // What is left is written back to the caller: with 1000 bytes due and 300 there, the next
        // call starts at 700.
        iBytes -= n;
    }
    return true;
}

}  // namespace

// Reads and dispatches messages until the input runs out. All paths return true; a message that
// fails costs only itself, not the link. An unfinished text stays in buffer 0 and is continued by
// the next call.
bool CMessagingConnectionContext::ReadXmlStream()
{
    CTraceScope trace("MCC::RXML");
    CBufferedConnectionReader* pReader = GetReader();
    if (pReader == nullptr)
        return true;
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    // Late payload is dropped first. It is binary and may contain a '<', which would be taken for
    // the start of a message.
    if (!DiscardPayload(pReader, m_bDiscardToZero, m_iDiscardBytes))
        return true;
    int iResult;
    for (;;) {
        // Empty text means that a new message is due, so anything before the next '<' is passed
        // over. Otherwise the text is already begun and is simply continued.
        if (buffer.dispatchedText.empty()) {
            int iSkipped = 0;
            if (!pReader->ReadUntilChar('<', false, iSkipped)) {
                LogWithRemoteAddress(LOG_LEVEL_STATUS, L"Looking for XML");
                return true;
            }
        }
        // GetSendProgress reads this state on behalf of the slow-sender check: from here until the
        // dispatch, the peer owes the rest of a message.
        m_ecvnReadState = ReadStateXmlText;
        iResult = pReader->ReadStringEndingWith(buffer.dispatchedText, kEndTag, true, kMaxXmlMessageLength);
        if (iResult == READER_TEXT_OVERFLOW) {
            // Only the long text goes: what follows it is the next message.
            buffer.dispatchedText.clear();
            SettlePartialInput();
            m_ecvnReadState = ReadStateSeekingStart;
            continue;
        }
        if (iResult == READER_TEXT_NOT_YET) {
            // The capacity is reported rather than the length, as that is the memory the link
            // really holds.
            if (!HoldPartialInput(static_cast<int64_t>(buffer.dispatchedText.capacity())))
                m_ecvnReadState = ReadStateSeekingStart;
            return true;
        }
        if (iResult != READER_TEXT_FOUND)
            break;
        m_ecvnReadState = ReadStateDispatching;
        HandleXmlMessage(&buffer);
        m_ecvnReadState = ReadStateSeekingStart;
        LeaveTcpNearState();
        buffer.dispatchedText.clear();
        SettlePartialInput();
        // A handler may just have asked for payload that was not complete, so the check is
        // repeated before the next '<' is sought.
        if (!DiscardPayload(pReader, m_bDiscardToZero, m_iDiscardBytes))
            return true;
    }
    CXMLLogMessage message(L"XML String token search");
    message.AddIntParameter(L"Result", iResult);
    LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
    buffer.dispatchedText.clear();
    m_ecvnReadState = ReadStateSeekingStart;
    return true;
}

// Dispatches the messages of a block one after the other, from the read position on. A message
// that is not handled is logged and passed over; a missing end tag ends the run, as the rest
// cannot be cut.
void CMessagingConnectionContext::ParseDataBuffer(SMessageBuffer* pBuffer)
{
    CTraceScope trace("MCC::PDB");
    const char* pData = reinterpret_cast<const char*>(pBuffer->messageData.GetData());
    const int iSize = pData != nullptr ? static_cast<int>(pBuffer->dwDataSize) : 0;
    int iStart = FindStart(pData, iSize, pBuffer->iReadPosition);
    if (iStart < 0)
        LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Missing start of message");
    while (iStart >= 0) {
        const int iEnd = FindEndTag(pData, iSize, iStart);
        if (iEnd < 0) {
            LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Missing end of message");
            break;
        }
        pBuffer->dispatchedText.assign(pData + iStart, static_cast<size_t>(iEnd + kEndTagLength - iStart));
        // Moved behind the end tag before the handler runs, because ReadAdditionalData looks for
        // the payload from here. An end tag at offset 13 gives 13 + 14 = 27.
        pBuffer->iReadPosition = iEnd + kEndTagLength;
        if (!HandleXmlMessage(pBuffer)) {
            CXMLLogMessage message(L"Message not handled.");
            message.AddStringParameter(L"Message", pBuffer->dispatchedText);
            LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        }
        // Only the first buffer stands for input of the link itself; messages in the second do not
        // reset the TCP silence.
        if (pBuffer == &m_pMessageBuffers[0])
            LeaveTcpNearState();
        pBuffer->dispatchedText.clear();
        // A payload read may have moved the position on.
        if (pBuffer->iReadPosition >= iSize)
            break;
        iStart = FindStart(pData, iSize, pBuffer->iReadPosition);
        if (iStart < 0)
            LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Missing start of message");
    }
    m_ecvnReadState = ReadStateSeekingStart;
}

// Parses the buffer's text and calls a handler for each known child. True means that at least one
// child had a handler; what the handlers return is not looked at.
bool CMessagingConnectionContext::HandleXmlMessage(SMessageBuffer* pBuffer)
{
    CTraceScope trace("MCC::HXML");
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    const std::string& text = pBuffer->dispatchedText;
    // Done before parsing, so a text that turns out to be invalid is remembered as well.
    pBuffer->RememberReceived(m_iAckNumber.load(), text);
    CXMLElement root = pBuffer->document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    if (!root.IsValid()) {
        LogWithRemoteAddress(LOG_LEVEL_STATUS, L"Invalid message (1)");
        return false;
    }
    std::wstring name;
    root.GetName(name);
    if (name != L"cvn:Message") {
        LogWithRemoteAddress(LOG_LEVEL_STATUS, L"Invalid message (2)");
        pBuffer->document = CXMLDocument();
        return false;
    }
    const bool bLogReceived = GetLogLevel() <= LOG_LEVEL_UNDEFINED;
    bool bHandled = false;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        // This is how a handler finds its child; it gets only the context and the buffer.
        pBuffer->element = child;
        name.clear();
        child.GetName(name);
        if (bLogReceived) {
            CXMLLogMessage message((L"Received: " + name).c_str());
            std::wstring type;
            if (child.GetAttribute(L"cvn:Type", type))
                message.AddWideStringParameter(L"Type", type);
            LogMessageWithRemoteAddress(LOG_LEVEL_UNDEFINED, message);
        }
        const Handler* pHandle = FindHandler(name);
        if (pHandle == nullptr)
            continue;
        bHandled = true;
        (relay.Get()->**pHandle)(this, pBuffer);
    }
    // The element is cleared before the document it belongs to is replaced.
    pBuffer->element.Clear();
    // The tree is not kept past its dispatch.
    pBuffer->document = CXMLDocument();
    return bHandled;
}

// Handles one message handed over as a block, with an optional zero byte and payload behind the
// text. Of 500 bytes with the zero at 420, 420 become the text and 80 are kept: the zero and 79
// bytes of payload.
bool CMessagingConnectionContext::HandleExternalXml(const uint8_t* pData, int iLength)
{
    CTraceScope trace("MCC::HEXTXML");
    SMessageBuffer& buffer = m_pMessageBuffers[0];
    // Both are reset first, so payload of an earlier message cannot be read as part of this one.
    buffer.iReadPosition = 0;
    buffer.dwDataSize = 0;
    if (pData == nullptr || iLength < 0)
        iLength = 0;
    const void* pZero = iLength > 0 ? std::memchr(pData, 0, static_cast<size_t>(iLength)) : nullptr;
    const int iText = pZero != nullptr ? static_cast<int>(static_cast<const uint8_t*>(pZero) - pData) : iLength;
    buffer.dispatchedText.assign(reinterpret_cast<const char*>(pData), static_cast<size_t>(iText));
    const int iRest = iLength - iText;
    if (iRest > 0) {
        // The zero byte and the payload, for ReadAdditionalData.
        void* pBlock = buffer.messageData.Reserve(iRest);
        // If there is no memory for the rest, the message is still handled; the data size stays 0,
        // and ReadAdditionalData then finds no payload.
        if (pBlock != nullptr) {
            std::memcpy(pBlock, pData + iText, static_cast<size_t>(iRest));
            buffer.dwDataSize = static_cast<uint32_t>(iRest);
        }
    }
    const bool bHandled = HandleXmlMessage(&buffer);
    buffer.dispatchedText.clear();
    return bHandled;
}

bool CMessagingConnectionContext::HandleExternalCompressedMessage(const uint8_t* pData, int iLength)
{
    CTraceScope trace("MCC::HECM");
    SMessageBuffer& buffer = m_pMessageBuffers[1];
    buffer.iReadPosition = 0;
    buffer.dwDataSize = 0;
    int iOutput = 0;
    // Null or empty input counts as a failure with -1. The length limit bounds what a small
    // compressed block can grow to.
    const int iResult = pData != nullptr && iLength > 0
                            ? InflateToBuffer(pData, iLength, buffer.messageData, iOutput, kMaxXmlMessageLength)
                            : -1;
    if (iResult != 0) {
        CXMLLogMessage message(L"External message decompression failure");
        message.AddIntParameter(L"Result", iResult);
        LogMessageWithRemoteAddress(LOG_LEVEL_WARNING, message);
        return false;
    }
    buffer.dwDataSize = static_cast<uint32_t>(iOutput);
    ParseDataBuffer(&buffer);
    // True says that the block was unpacked; messages in it that were not handled are only logged.
    return true;
}

// Copies the binary payload behind the current message to the handler's memory. It returns the
// number of bytes copied, which may be less than asked for, or 0 if there is none.
int CMessagingConnectionContext::ReadAdditionalData(SMessageBuffer* pBuffer, void* pDestination, int iLength)
{
    CTraceScope trace("MCC::ReAdDa");
    if (pBuffer == nullptr || pDestination == nullptr || iLength <= 0)
        return 0;
    // The payload follows the message where the message came from: the
    // stream of an XML link, or the block the message was cut from. The
    // second buffer always holds a block (message packets, external
    // compressed messages), whatever the link's own format.
    const bool bFirst = pBuffer == &m_pMessageBuffers[0];
    const int iFormat = m_cfConnectionFormat.load();
    if (bFirst && iFormat == ConnectionFormatXml) {
        CBufferedConnectionReader* pReader = GetReader();
        if (pReader == nullptr)
            return 0;
        int iSkipped = 0;
        if (!pReader->ReadUntilChar('\0', true, iSkipped)) {
            // The payload is still on its way: it is dropped as it comes,
            // so that it is not taken for the next message.
            m_bDiscardToZero = true;
            m_iDiscardBytes = iLength;
            return 0;
        }
        const int iRead = std::max(pReader->Read(pDestination, iLength, true), 0);
        // The shortfall is dropped later by ReadXmlStream: of 1000 bytes asked for with 600 read,
        // 400 are skipped as they arrive. A negative read result was raised to 0 above, so the
        // count cannot exceed the request.
        m_iDiscardBytes = iLength - iRead;
        return iRead;
    }
    if (bFirst && iFormat != ConnectionFormatBinary && iFormat != ConnectionFormatFcm &&
        iFormat != ConnectionFormatExternalMessaging)
        return 0;
    const uint8_t* pData = pBuffer->messageData.GetData();
    const int iSize = pData != nullptr ? static_cast<int>(pBuffer->dwDataSize) : 0;
    if (pBuffer->iReadPosition >= iSize)
        return 0;
    const void* pZero =
        std::memchr(pData + pBuffer->iReadPosition, 0, static_cast<size_t>(iSize - pBuffer->iReadPosition));
    if (pZero == nullptr)
        return 0;
    // The position is set just behind the zero byte, on the first byte of payload.
    pBuffer->iReadPosition = static_cast<int>(static_cast<const uint8_t*>(pZero) - pData) + 1;
    // The copy ends with the block: for 100 bytes wanted from a block of 80 that begins with the
    // zero, 79 are copied.
    const int iCopied = std::min(iLength, iSize - pBuffer->iReadPosition);
    if (iCopied > 0)
        std::memcpy(pDestination, pData + pBuffer->iReadPosition, static_cast<size_t>(iCopied));
    // Lets ParseDataBuffer go on behind the payload, and lets another call look for a further one.
    pBuffer->iReadPosition += iCopied;
    return iCopied;
}
