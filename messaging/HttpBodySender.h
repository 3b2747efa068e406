#pragma once
// A reply larger than a link's send queue takes at once goes out in pieces
// as the link drains: the link drives the sender on its writable events, as
// it drives a file upload agent, and the sender lets go of the link's slot
// once the last piece is queued.
#include <cstddef>
#include <string>

#include "core/MutualExclusion.h"
#include "messaging/IFileUploadAgent.h"

class CMessagingConnectionContext;

class CHttpBodySender : public IFileUploadAgent {
public:
    // Pieces of this size at most go into the send queue.
    static constexpr size_t kPieceSize = 65536;

    // The context outlives the sender's use of it: only the context calls
    // the sender, and it drops the sender when it goes.
    CHttpBodySender(CMessagingConnectionContext* pContext, std::string reply);
    ~CHttpBodySender() override = default;

    // Becomes the link's reply agent and queues what the link takes now;
    // the rest follows on writable events, or goes with the link.
    void Start();
    void ReadNextHTTPBlock() override;

private:
    // Queues pieces until the link refuses one or the reply is all queued.
    void SendPieces();

    CMessagingConnectionContext* m_pContext;
    CMutualExclusion m_lock;
    std::string m_reply;
    size_t m_sent = 0;
    bool m_bDone = false;
};
