/*
 * Builds outgoing RTMP messages and puts each into the output queue as one block of bytes.
 * Commands, statuses and data messages are collected as AMF values and encoded into a buffer of
 * fixed size, while control and media messages bring their payload bytes ready-made. Both ways end
 * in SendRtmpMessage, which has BuildRtmpMessage cut the payload into chunks and passes the result
 * on with its kind. The chunk size is state shared by all sends: a change applies to messages
 * built after it, so the order of calls is the order in which the peer must read them.
 */
#include "messaging/rtmp/RtmpMessageWriter.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/text/ByteOrder.h"
#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpOutputQueue.h"

namespace {

constexpr int kProtocolControlStream = 2;
constexpr int kCommandStream = 3;
constexpr int kDataStream = 4;
// Announced both as the acknowledgement window and as the peer bandwidth, so the two messages
// agree.
constexpr uint32_t kWindowSize = 1250000;
// Bounds an encoded data message. The longest one built here, the NetStream.Data.Start status,
// takes 44 bytes in AMF0: 11 for the name and 33 for the object.
constexpr int kDataBufferSize = 100;

SAmfValue AmfText(const char* sz)
{
    return SAmfValue::String(sz);
}

} // namespace

// The output is sized once from the two header sizes and then filled through a raw pointer without
// bounds checks. GetSize and Write must therefore agree for both headers, or the copying would run
// past the vector or leave bytes unwritten at its end.
bool BuildRtmpMessage(const SRtmpChunkHeader& described, const uint8_t* pPayload, int iLength, int iChunkSize,
                      std::vector<uint8_t>& message)
{
    message.clear();
    // A null payload is accepted when the length is 0. The chunk size must be at least 1 because
    // it is the divisor below and the step of the copy loop.
    if (iLength < 0 || iLength > kRtmpMaxMessageLength || (iLength > 0 && pPayload == nullptr) || iChunkSize < 1)
        return false;
    // The length written is the payload's, so the peer never loses step.
    SRtmpChunkHeader header = described;
    header.length = iLength;
    const int iHeaderSize = header.GetSize();
    if (iHeaderSize == 0)
        return false;
    // It takes over the timestamp so that its size includes the extended timestamp field whenever
    // the first header has one.
    SRtmpChunkHeader continuation(header.chunkStreamId);
    continuation.timestamp = header.timestamp;
    const int iContinuationSize = continuation.GetSize();
    // Rounds up: 300 bytes at chunk size 128 give 427 / 128 = 3 chunks of 128, 128 and 44 bytes,
    // hence two continuation headers. An empty payload counts as one chunk; with 0 the
    // continuation count would be -1 and the message shorter than its header. The 64-bit sum
    // cannot overflow when the chunk size is near the int maximum.
    const int64_t llChunks = iLength == 0 ? 1 : (static_cast<int64_t>(iLength) + iChunkSize - 1) / iChunkSize;
    message.resize(static_cast<size_t>(iHeaderSize + iLength + (llChunks - 1) * iContinuationSize));
    uint8_t* p = message.data();
    p += header.Write(p);
    int iOffset = 0;
    while (iOffset < iLength) {
        if (iOffset > 0)
            p += continuation.Write(p);
        const int iPiece = std::min(iChunkSize, iLength - iOffset);
        std::memcpy(p, pPayload + iOffset, static_cast<size_t>(iPiece));
        p += iPiece;
        iOffset += iPiece;
    }
    return true;
}

bool CRtmpMessageWriter::SendRtmpMessage(const SRtmpChunkHeader& header, const uint8_t* pPayload, int iLength)
{
    std::vector<uint8_t> message;
    if (!BuildRtmpMessage(header, pPayload, iLength, m_iChunkSize, message))
        return false;
    // The kind comes from the payload as passed in, since the built message starts with header
    // bytes. A dropped media message and a refused one both give false here; the queue's IsBroken
    // tells them apart.
    return m_queue.Add(std::move(message), GetRtmpPayloadKind(header.type, pPayload, iLength)) == RTMP_QUEUE_ADDED;
}

bool CRtmpMessageWriter::SendRtmpCommand(const uint8_t* pPayload, int iLength, uint32_t dwStreamId)
{
    return SendRtmpMessage(SRtmpChunkHeader(kCommandStream, 0, iLength, kRtmpCommandType, dwStreamId), pPayload,
                           iLength);
}

// The buffer only has to live until the return, because the queued message is a copy of it. The
// size must not be negative, as it is cast to an unsigned type for the allocation.
bool CRtmpMessageWriter::SendCommandValues(const CAmfValueList& values, int iBufferSize, uint32_t dwStreamId)
{
    std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[static_cast<size_t>(iBufferSize)]);
    const int iLength = EncodeValues(values, pBuffer.get(), 0, iBufferSize);
    if (iLength < 0)
        return false;
    return SendRtmpCommand(pBuffer.get(), iLength, dwStreamId);
}

bool CRtmpMessageWriter::SendDataValues(const CAmfValueList& values, uint32_t dwStreamId)
{
    uint8_t abBuffer[kDataBufferSize];
    const int iLength = EncodeValues(values, abBuffer, 0, kDataBufferSize);
    if (iLength < 0)
        return false;
    return SendRtmpMessage(SRtmpChunkHeader(kDataStream, 0, iLength, kRtmpDataType, dwStreamId), abBuffer, iLength);
}

// The transaction id is 0 because the peer is not expected to answer. Name, id, null and object
// must share 500 bytes, so long texts in the object make the send fail with nothing queued.
bool CRtmpMessageWriter::SendInfoCommand(const char* szCommand, CAmfObject info, uint32_t dwStreamId)
{
    CAmfValueList values;
    values.Add(AmfText(szCommand));
    values.Add(SAmfValue::Number(0));
    values.Add(SAmfValue::OfType(AMF_NULL));
    values.Add(SAmfValue::Object(std::move(info)));
    return SendCommandValues(values, 500, dwStreamId);
}

// The transaction id has to be the one from the peer's request, which is how the peer matches the
// result to its call.
bool CRtmpMessageWriter::SendRtmpResult(uint32_t dwStreamId, double dTransactionId)
{
    CAmfValueList values;
    values.Add(AmfText("_result"));
    values.Add(SAmfValue::Number(dTransactionId));
    values.Add(SAmfValue::OfType(AMF_NULL));
    values.Add(SAmfValue::OfType(AMF_NULL));
    return SendCommandValues(values, 200, dwStreamId);
}

// AMF0 carries numbers as doubles, so integers beyond 2^53 may arrive rounded.
bool CRtmpMessageWriter::SendRtmpResultNumber(uint32_t dwStreamId, double dTransactionId, int64_t llNumber)
{
    CAmfValueList values;
    values.Add(AmfText("_result"));
    values.Add(SAmfValue::Number(dTransactionId));
    values.Add(SAmfValue::OfType(AMF_NULL));
    values.Add(SAmfValue::Number(llNumber));
    return SendCommandValues(values, 200, dwStreamId);
}

bool CRtmpMessageWriter::SendOnBWDone(uint32_t dwStreamId)
{
    CAmfValueList values;
    values.Add(AmfText("onBWDone"));
    values.Add(SAmfValue::Number(0));
    values.Add(SAmfValue::OfType(AMF_NULL));
    return SendCommandValues(values, 300, dwStreamId);
}

// The peer tells these values apart by position alone, so the null has to stay in front of the
// stream name although it carries nothing.
bool CRtmpMessageWriter::SendPublish(const std::string& streamName, const std::string& publishingType,
                                     uint32_t dwStreamId)
{
    CAmfValueList values;
    values.Add(AmfText("publish"));
    values.Add(SAmfValue::Number(0));
    values.Add(SAmfValue::OfType(AMF_NULL));
    values.Add(SAmfValue::String(streamName));
    values.Add(SAmfValue::String(publishingType));
    return SendCommandValues(values, 500, dwStreamId);
}

bool CRtmpMessageWriter::SendOnFCSubscribe(const std::string& description, uint32_t dwStreamId)
{
    CAmfObject info;
    AddProperty(info, "code", AmfText("NetStream.Play.Start"));
    AddProperty(info, "context", SAmfValue::OfType(AMF_UNDEFINED));
    AddProperty(info, "description", SAmfValue::String(description));
    return SendInfoCommand("onFCSubscribe", std::move(info), dwStreamId);
}

bool CRtmpMessageWriter::SendOnStatus(const std::string& details, uint32_t dwStreamId, const std::string& code,
                                      const std::string& description)
{
    return SendStatusOfLevel("status", details, dwStreamId, code, description);
}

// The details text goes out twice, inside the description and as its own property, so each of its
// bytes counts double against the command's 500-byte buffer.
bool CRtmpMessageWriter::SendPlayStreamNotFound(const std::string& details, uint32_t dwStreamId)
{
    return SendStatusOfLevel("error", details, dwStreamId, "NetStream.Play.StreamNotFound",
                             "Failed to play " + details + "; stream not found.");
}

bool CRtmpMessageWriter::SendPlayStop(const std::string& details, uint32_t dwStreamId)
{
    return SendOnStatus(details, dwStreamId, "NetStream.Play.Stop", "Stopped playing " + details + ".");
}

// The level is what separates a normal status from an error; the rest of the object has the same
// shape for both. The client id is 0 until SetClientId is called.
bool CRtmpMessageWriter::SendStatusOfLevel(const char* szLevel, const std::string& details, uint32_t dwStreamId,
                                           const std::string& code, const std::string& description)
{
    CAmfObject info;
    AddProperty(info, "level", AmfText(szLevel));
    AddProperty(info, "code", SAmfValue::String(code));
    AddProperty(info, "description", SAmfValue::String(description));
    AddProperty(info, "details", SAmfValue::String(details));
    AddProperty(info, "clientid", SAmfValue::Number(m_iClientId));
    return SendInfoCommand("onStatus", std::move(info), dwStreamId);
}

bool CRtmpMessageWriter::SendPlayReset(const std::string& details, uint32_t dwStreamId)
{
    return SendOnStatus(details, dwStreamId, "NetStream.Play.Reset", "Playing and resetting.");
}

bool CRtmpMessageWriter::SendBufferEmpty(const std::string& details, uint32_t dwStreamId)
{
    return SendOnStatus(details, dwStreamId, "Netstream.Buffer.Empty", "Buffer is empty.");
}

bool CRtmpMessageWriter::SendBufferFull(const std::string& details, uint32_t dwStreamId)
{
    return SendOnStatus(details, dwStreamId, "Netstream.Buffer.Full", "Buffer is full.");
}

// Builds its own object instead of using SendOnStatus because it leaves out the details and adds
// two properties about timing.
bool CRtmpMessageWriter::SendPlayStart(uint32_t dwStreamId, int64_t llTimeOffset)
{
    CAmfObject info;
    AddProperty(info, "level", AmfText("status"));
    AddProperty(info, "code", AmfText("NetStream.Play.Start"));
    AddProperty(info, "description", AmfText("Starting to stream"));
    AddProperty(info, "clientid", SAmfValue::Number(m_iClientId));
    AddProperty(info, "isFastPlay", SAmfValue::Boolean(false));
    AddProperty(info, "timecodeOffset", SAmfValue::Number(llTimeOffset));
    return SendInfoCommand("onStatus", std::move(info), dwStreamId);
}

// Takes no transaction id: RTMP fixes that of the connect command at 1, so the result always
// answers 1. The object encoding of 0 announces AMF0, the format the values are written in.
bool CRtmpMessageWriter::SendConnectResult(uint32_t dwStreamId)
{
    CAmfObject properties;
    AddProperty(properties, "fmsVer", AmfText("FMS/3,5,7,7009"));
    AddProperty(properties, "capabilities", SAmfValue::Number(31));
    AddProperty(properties, "mode", SAmfValue::Number(1));
    auto pVersion = std::make_unique<CAmfObject>();
    AddProperty(*pVersion, "version", AmfText("3,5,7,7009"));
    CAmfObject info;
    AddProperty(info, "level", AmfText("status"));
    AddProperty(info, "code", AmfText("NetConnection.Connect.Success"));
    AddProperty(info, "description", AmfText("Connection succeeded"));
    AddProperty(info, "objectEncoding", SAmfValue::Number(0));
    AddProperty(info, "data", SAmfValue::EcmaArray(nullptr, std::move(pVersion)));
    CAmfValueList values;
    values.Add(AmfText("_result"));
    values.Add(SAmfValue::Number(1));
    values.Add(SAmfValue::Object(std::move(properties)));
    values.Add(SAmfValue::Object(std::move(info)));
    return SendCommandValues(values, 1000, dwStreamId);
}

bool CRtmpMessageWriter::SendRtmpSampleAccess(uint32_t dwStreamId)
{
    CAmfValueList values;
    values.Add(AmfText("|RtmpSampleAccess"));
    values.Add(SAmfValue::Boolean(false));
    values.Add(SAmfValue::Boolean(false));
    return SendDataValues(values, dwStreamId);
}

bool CRtmpMessageWriter::SendDataStart(uint32_t dwStreamId)
{
    CAmfObject info;
    AddProperty(info, "code", AmfText("NetStream.Data.Start"));
    CAmfValueList values;
    values.Add(AmfText("onStatus"));
    values.Add(SAmfValue::Object(std::move(info)));
    return SendDataValues(values, dwStreamId);
}

// The control types sent from here are neither audio nor video, so the queue never drops these
// messages silently; one that does not fit breaks the link.
bool CRtmpMessageWriter::SendControl(int iType, const uint8_t* pPayload, int iLength)
{
    return SendRtmpMessage(SRtmpChunkHeader(kProtocolControlStream, 0, iLength, iType, 0), pPayload, iLength);
}

bool CRtmpMessageWriter::SendWindowAckSize()
{
    uint8_t ab[4];
    WriteU32BE(kWindowSize, ab);
    return SendControl(kRtmpWindowAckSizeType, ab, sizeof(ab));
}

bool CRtmpMessageWriter::SendSetPeerBandwidth()
{
    uint8_t ab[5];
    WriteU32BE(kWindowSize, ab);
    ab[4] = 2;  // dynamic limit
    return SendControl(kRtmpSetPeerBandwidthType, ab, sizeof(ab));
}

bool CRtmpMessageWriter::SendSetChunkSize(int iSize)
{
    if (iSize < 1)
        return false;
    uint8_t ab[4];
    WriteU32BE(static_cast<uint32_t>(iSize), ab);
    // This message itself is still chunked at the old size, which the peer uses until it has read
    // it. Switching earlier could garble this message, and switching after a failed send would
    // leave the peer cutting later messages at the wrong places.
    if (!SendControl(kRtmpSetChunkSizeType, ab, sizeof(ab)))
        return false;
    m_iChunkSize = iSize;
    return true;
}

// The payload is a 2-byte event followed by a 4-byte stream id, both big-endian: event 1 for
// stream 5 gives 00 01 00 00 00 05.
bool CRtmpMessageWriter::SendUserControl(int iEvent, uint32_t dwStreamId)
{
    uint8_t ab[6];
    WriteU16BE(static_cast<uint16_t>(iEvent), ab);
    WriteU32BE(dwStreamId, ab + 2);
    return SendControl(kRtmpUserControlType, ab, sizeof(ab));
}

bool CRtmpMessageWriter::SendStreamBegin(uint32_t dwStreamId)
{
    return SendUserControl(0, dwStreamId);
}

bool CRtmpMessageWriter::SendStreamEof(uint32_t dwStreamId)
{
    return SendUserControl(1, dwStreamId);
}

bool CRtmpMessageWriter::SendUserControlEvent32(uint32_t dwStreamId)
{
    return SendUserControl(32, dwStreamId);
}

// The high four bits of 0x57 are 5, which the queue classes as VideoOther. The frame can therefore
// pass while inter frames are being skipped, and losing it does not start such a skip.
bool CRtmpMessageWriter::SendVideoInfoFrame(uint32_t dwTimestamp, uint32_t dwStreamId, bool bFlag)
{
    const uint8_t ab[2] = {0x57, static_cast<uint8_t>(bFlag ? 0 : 1)};
    return SendRtmpMessage(SRtmpChunkHeader(kDataStream, dwTimestamp, 2, kRtmpVideoType, dwStreamId), ab, sizeof(ab));
}
