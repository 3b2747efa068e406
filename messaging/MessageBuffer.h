#pragma once
// One of a link's two message buffers: the received message being parsed
// or dispatched, the frame or fragments being collected, the framed and
// compressed output and the copy handed to a transport, with the rings of
// the last messages received.
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "core/io/MemBlockPtr.h"

struct SReceivedMessageEntry {
    uint32_t dwAckNumber = 0;  // current when the message arrived
    std::string text;
};

struct SMessageBuffer {
    static constexpr int kRingSize = 10;

    int iReadPosition = 0;
    uint32_t dwDataSize = 0;
    uint32_t dwFragmentsLength = 0;
    CMemBlockPtr messageData;  // the received text, or the decompressed message
    CMemBlockPtr frameBody;    // the binary frame body, or the fragments collected
    CMemBlockPtr framedOutput;
    CMemBlockPtr compressionOutput;
    CMemBlockPtr transportCopy;
    CMutualExclusion compressionLock;
    CMutualExclusion framedOutputLock;
    std::string dispatchedText;
    SReceivedMessageEntry received[kRingSize];
    int iReceivedNext = 0;
    int iReceivedCount = 0;

    // Positions, sizes, the dispatched text and the ring; the blocks keep
    // their memory for the next message.
    void Clear();
};
