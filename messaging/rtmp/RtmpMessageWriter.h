#pragma once
// The messages an RTMP server sends, byte for byte: AMF0 commands and
// statuses, data messages, protocol control and user control events, and
// media messages. Each is chunked at the outgoing chunk size and enters the
// output queue whole. Every operation is true when its message was queued;
// false when its values do not fit its buffer (nothing is queued), when
// media was dropped, or when the queue refused it (the link is then broken).
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/rtmp/RtmpChunkHeader.h"

class CAmfObject;
class CAmfValueList;
class CRtmpOutputQueue;

// The outgoing chunk size a play command sets, which guest media is
// chunked at from then on.
constexpr int kRtmpGuestChunkSize = 1048576;

// The bytes of one whole message: the header (its length that of the
// payload), then the payload in chunks of iChunkSize, each after a format-3
// header that repeats an extended timestamp. False (out empty) for a payload
// longer than a message may be or a header that cannot be written.
bool BuildRtmpMessage(const SRtmpChunkHeader& header, const uint8_t* pPayload, int iLength, int iChunkSize,
                      std::vector<uint8_t>& out);

class CRtmpMessageWriter {
public:
    explicit CRtmpMessageWriter(CRtmpOutputQueue& queue) : m_queue(queue) {}
    // A writer for a link whose outgoing chunk size is already set.
    CRtmpMessageWriter(CRtmpOutputQueue& queue, int iChunkSize) : m_queue(queue), m_iChunkSize(iChunkSize) {}

    // The number sent as "clientid" in statuses.
    void SetClientId(int iClientId) { m_iClientId = iClientId; }
    int GetOutgoingChunkSize() const { return m_iChunkSize; }

    // The header (its length and type those of the payload), then the
    // payload in chunks of the outgoing chunk size, each after a format-3
    // header of the header's chunk stream. Media goes out this way.
    bool SendRtmpMessage(const SRtmpChunkHeader& header, const uint8_t* pPayload, int iLength);
    // An AMF0 command message (chunk stream 3, type 20, timestamp 0).
    bool SendRtmpCommand(const uint8_t* pPayload, int iLength, uint32_t dwStreamId);
    // The command payload of the values, encoded into a buffer of that size.
    bool SendCommandValues(const CAmfValueList& values, int iBufferSize, uint32_t dwStreamId);

    bool SendRtmpResult(uint32_t dwStreamId, double dTransactionId);
    bool SendRtmpResultNumber(uint32_t dwStreamId, double dTransactionId, int64_t llNumber);
    bool SendOnBWDone(uint32_t dwStreamId);
    bool SendPublish(const std::string& streamName, const std::string& publishingType, uint32_t dwStreamId);
    bool SendOnFCSubscribe(const std::string& description, uint32_t dwStreamId);
    bool SendOnStatus(const std::string& details, uint32_t dwStreamId, const std::string& code,
                      const std::string& description);
    bool SendPlayReset(const std::string& details, uint32_t dwStreamId);
    bool SendBufferEmpty(const std::string& details, uint32_t dwStreamId);
    bool SendBufferFull(const std::string& details, uint32_t dwStreamId);
    // An error status: players give up on the stream at once.
    bool SendPlayStreamNotFound(const std::string& details, uint32_t dwStreamId);
    // The end of a play of limited length: players stop reading.
    bool SendPlayStop(const std::string& details, uint32_t dwStreamId);
    bool SendPlayStart(uint32_t dwStreamId, int64_t llTimeOffset);
    bool SendConnectResult(uint32_t dwStreamId);

    // AMF0 data messages (chunk stream 4, type 18).
    bool SendRtmpSampleAccess(uint32_t dwStreamId);
    bool SendDataStart(uint32_t dwStreamId);

    // Protocol control (chunk stream 2, stream id 0).
    bool SendWindowAckSize();
    bool SendSetPeerBandwidth();
    // The outgoing chunk size becomes the size once the message is queued;
    // sizes from 1 to 0x7FFFFFFF.
    bool SendSetChunkSize(int iSize);
    bool SendStreamBegin(uint32_t dwStreamId);
    // User Control event 1: the stream's data is over.
    bool SendStreamEof(uint32_t dwStreamId);
    bool SendUserControlEvent32(uint32_t dwStreamId);

    // A 2-byte video message (chunk stream 4, type 9): 0x57, then 0 when the
    // flag is set, else 1.
    bool SendVideoInfoFrame(uint32_t dwTimestamp, uint32_t dwStreamId, bool bFlag);

private:
    bool SendControl(int iType, const uint8_t* pPayload, int iLength);
    bool SendUserControl(int iEvent, uint32_t dwStreamId);
    bool SendDataValues(const CAmfValueList& values, uint32_t dwStreamId);
    bool SendStatusOfLevel(const char* szLevel, const std::string& details, uint32_t dwStreamId,
                           const std::string& code, const std::string& description);
    // The command, 0, null and the object.
    bool SendInfoCommand(const char* szCommand, CAmfObject info, uint32_t dwStreamId);

    CRtmpOutputQueue& m_queue;
    int m_iChunkSize = 128;
    int m_iClientId = 0;
};
