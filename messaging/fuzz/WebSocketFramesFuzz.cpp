// Bytes of a WebSocket peer after an accepted upgrade, cut into readable
// events at places the input picks: whatever arrives, the frame reader
// stays in step, keeps no payload above its limit, sends only frames the
// standard allows and the link ends cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/tests/WebSocketTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"

namespace {

// Once per process: the fake's schedulers and pool are costly to make.
CFakeWebRelay& Relay()
{
    static CFakeWebRelay* pRelay = new CFakeWebRelay();
    return *pRelay;
}

const char kUpgrade[] =
    "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: cvn\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size < 2)
        return 0;
    const size_t step = 1 + pData[0] % 97;
    pData += 1;
    size -= 1;
    CFakeWebRelay& relay = Relay();
    static CCapturingXMLLogger logger(1000);
    CMemoryConnection connection;
    CMessagingConnectionContext* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    pLink->StartTcpClientProtocol(&relay, &connection, true, "peer", "127.0.0.5", 4000, false, &logger, nullptr,
                                  ConnectionFormatUnknown, false);
    pLink->SetWebSocketPayloadLimit(4096);
    connection.AddInput(std::string(kUpgrade));
    {
        CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
        pLink->DetectProtocol();
    }
    for (size_t position = 0; position < size; position += step) {
        connection.AddInput(pData + position, static_cast<int>(std::min(step, size - position)));
        CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
        pLink->DetectProtocol();
    }
    pLink->PollConnection();
    pLink->ReleaseResources();
    pLink->Release();
    relay.ClearWebCalls();
    // What the link sent keeps to the standard whatever came in: unmasked
    // frames, control frames whole and at most 125 bytes, none after a close.
    const std::vector<SServerFrame> sent = ParseServerFrames(connection.TakeOutput());
    for (size_t i = 0; i < sent.size(); ++i) {
        const SServerFrame& frame = sent[i];
        if (frame.bMasked || !frame.bFinal || (frame.iOpcode >= 8 && frame.payload.size() > 125) ||
            (frame.iOpcode == 8 && i + 1 != sent.size()))
            __builtin_trap();
    }
    return 0;
}
