#pragma once
// One of a link's two message buffers: the received message being parsed
// or dispatched, the frame or fragments being collected, the framed and
// compressed output and the copy handed to a transport, with the rings of
// the last messages received.
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "core/io/MemBlockPtr.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"

struct SReceivedMessageEntry {
    uint32_t dwAckNumber = 0;  // current when the message arrived
    std::string text;
};

struct SMessageBuffer {
    static constexpr int kRingSize = 10;
    // The ring keeps this much of each text: nothing reads it whole, and
    // whole texts would let a peer pin megabytes per link.
    static constexpr size_t kRememberedTextLength = 256;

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
    // The parsed message and the child being handed to the relay core.
    CXMLDocument document;
    CXMLElement element;
    SReceivedMessageEntry received[kRingSize];
    int iReceivedNext = 0;
    int iReceivedCount = 0;

    // Positions, sizes, the dispatched text and the ring; the blocks keep
    // their memory for the next message.
    void Clear();
    // Puts a short prefix of the text into the ring of received messages.
    void RememberReceived(uint32_t dwAckNumber, const std::string& text);
};
