/*
 * Scripts a server's answers by message type and, for type 20, by command name, and records what
 * arrived for a test to inspect. HandleRtmpPacket takes the writer from the attached session and
 * passes it to Answer, which can also be called directly with another writer and no session.
 * Attach must come before the first HandleRtmpPacket, because the session pointer starts null. The
 * app name kept from connect goes into the details text of a later play.
 */
#pragma once
// A stand-in for the relay core's side of an RTMP link: it reads each
// command and answers with the messages the relay core sends for it, in the
// same order, and keeps what it saw for the test.
#include <string>
#include <vector>

#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkHeader.h"
#include "messaging/rtmp/RtmpServerSession.h"
#include "messaging/rtmp/RtmpSessionHandler.h"

class CFakeRtmpRelay : public IRtmpSessionHandler {
public:
    void Attach(CRtmpServerSession* pSession) { m_pSession = pSession; }

    void OnRtmpConnected() override { ++iConnectedReports; }
    void OnRtmpBytesReceived(int iBytes) override { llReceived += iBytes; }

    bool HandleRtmpPacket(const SRtmpChunkHeader& header, const uint8_t* pPayload) override
    {
        return Answer(m_pSession->GetWriter(), header, pPayload);
    }

    // The scripted answers of one message, through any writer.
    bool Answer(CRtmpMessageWriter& writer, const SRtmpChunkHeader& header, const uint8_t* pPayload)
    {
        // Recorded before any check, so refused and undecodable messages are listed too.
        messageTypes.push_back(header.type);
        if (header.type == 5)
            return writer.SendOnBWDone(header.streamId);
        // Acknowledgements (3) and user control messages (4) are accepted without a reply.
        if (header.type == 3 || header.type == 4)
            return true;
        if (header.type != 20)
            return false;
        CAmfValueList values;
        const int iEnd = DecodeValues(pPayload, 0, header.length, values);
        // The values must end exactly at the payload length and begin with a name string and a
        // transaction number. Anything else is counted and refused before it reaches the command
        // list.
        if (iEnd != header.length || values.GetCount() < 2 || values[0].GetString() == nullptr ||
            values[1].GetType() != AMF_NUMBER) {
            ++iUndecodable;
            return false;
        }
        const std::string& name = *values[0].GetString();
        const double dTransaction = values[1].GetNumber();
        commands.push_back(name);
        if (name == "connect") {
            if (values.GetCount() > 2 && values[2].GetObject() != nullptr) {
                const SAmfValue* pApp = values[2].GetObject()->Find("app");
                if (pApp != nullptr && pApp->GetString() != nullptr)
                    app = *pApp->GetString();
            }
            // The && chain fixes the order of the messages and stops at the first send that fails,
            // so the result is false and nothing later goes out.
            return writer.SendWindowAckSize() && writer.SendSetPeerBandwidth() && writer.SendStreamBegin(0) &&
                   writer.SendConnectResult(header.streamId);
        }
        // The number 1 returned here is the stream id that the play answer announces with
        // SendStreamBegin(1).
        if (name == "createStream")
            return writer.SendRtmpResultNumber(header.streamId, dTransaction, 1);
        if (name == "FCSubscribe")
            return writer.SendOnFCSubscribe(StreamName(values), header.streamId);
        if (name == "getStreamLength")
            return writer.SendRtmpResult(header.streamId, dTransaction);
        if (name == "play") {
            playedStream = StreamName(values);
            const std::string details = app + "/" + playedStream;
            // The guest stream is there at once, and so is the first media.
            return writer.SendSetChunkSize(1048576) && writer.SendStreamBegin(1) &&
                   writer.SendPlayReset(details, header.streamId) && writer.SendPlayStart(header.streamId, 0) &&
                   writer.SendRtmpSampleAccess(header.streamId) && writer.SendDataStart(header.streamId) &&
                   writer.SendUserControlEvent32(1);
        }
        return false;
    }

    int iConnectedReports = 0;
    int64_t llReceived = 0;
    int iUndecodable = 0;
    std::vector<int> messageTypes;
    std::vector<std::string> commands;
    std::string app;
    std::string playedStream;

private:
    static std::string StreamName(const CAmfValueList& values)
    {
        // Index 3 follows the name, the transaction number and the command object. A missing or
        // non-string value gives an empty name.
        return values.GetCount() > 3 && values[3].GetString() != nullptr ? *values[3].GetString() : std::string();
    }

    // Borrowed from the caller of Attach and not deleted here.
    CRtmpServerSession* m_pSession = nullptr;
};
