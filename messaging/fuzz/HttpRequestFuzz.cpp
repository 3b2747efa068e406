// Bytes of an HTTP or RTSP peer through a link's request reader, in pieces
// of sizes the input picks, with the fake relay core answering through the
// reply builders: whatever arrives, the reader never takes more than it
// was given, keeps no body beyond what was announced, and the link ends
// cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/MutualExclusionLock.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/web/HttpRequestReader.h"
#include "core/AutoDeleteObject.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"

namespace {

// Once per process: the fake's schedulers and pool are costly to make.
CFakeWebRelay& Relay()
{
    static CFakeWebRelay* pRelay = [] {
        auto* p = new CFakeWebRelay();
        p->SetAnswer("AcceptLargeHttpContent", true);
        return p;
    }();
    return *pRelay;
}

void CheckParser(const uint8_t* pData, size_t size, size_t step)
{
    CHttpRequestReader reader;
    size_t position = 0;
    int iRounds = 0;
    while (position < size && ++iRounds < 100000) {
        const int iPiece = static_cast<int>(std::min(size - position, step));
        int iConsumed = 0;
        const EHttpReadStep result = reader.Feed(pData + position, iPiece, iConsumed);
        if (iConsumed < 0 || iConsumed > iPiece)
            abort();
        position += static_cast<size_t>(iConsumed);
        if (result == HttpStepRefused)
            return;
        if (result == HttpStepHeaderComplete) {
            // Only small bodies are kept here: the fuzzer's memory is bounded.
            reader.BeginBody(reader.Request().llContentLength <= CHttpRequestReader::kMaxStoredBody);
        } else if (result == HttpStepComplete) {
            const SHttpRequest& request = reader.Request();
            if (request.bContentStored && request.llContentRead != request.llContentLength)
                abort();
            SHttpRange range;
            ParseHttpRange(request.range, range);
            if (range.llLength < 0 || range.llStart < 0)
                abort();
            reader.Clear();
        } else if (iConsumed == 0) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size < 2)
        return 0;
    const size_t step = 1 + pData[0] % 64;
    const bool bAccepted = (pData[1] & 1) != 0;
    pData += 2;
    size -= 2;
    CheckParser(pData, size, step);

    CFakeWebRelay& relay = Relay();
    static CCapturingXMLLogger logger(1000);
    CMemoryConnection connection;
    CMessagingConnectionContext* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    pLink->StartTcpClientProtocol(&relay, &connection, bAccepted, "peer", "127.0.0.5", 4000, false, &logger, nullptr,
                                  bAccepted ? ConnectionFormatUnknown : ConnectionFormatHttp, false);
    for (size_t position = 0; position < size; position += step) {
        connection.AddInput(pData + position, static_cast<int>(std::min(step, size - position)));
        CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
        for (int i = 0; i < 4; ++i) {
            if (bAccepted)
                pLink->DetectProtocol();
            else
                pLink->ReadHttpRequest();
        }
    }
    pLink->PollConnection();
    pLink->PollConnection();
    pLink->ReleaseResources();
    pLink->Release();
    relay.ClearWebCalls();
    connection.TakeOutput();
    return 0;
}
