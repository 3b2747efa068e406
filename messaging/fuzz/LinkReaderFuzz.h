#pragma once
// Feeds fuzz input to a link of a known format on the fake relay core: the
// first byte picks where the input is cut into two readable events. The
// link and what it reads must survive anything; nothing is checked but
// that.
#include <cstddef>
#include <cstdint>

#include "core/MutualExclusionLock.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

inline void FeedLinkReader(EConnectionFormat format, const uint8_t* pData, size_t size)
{
    if (size < 1)
        return;
    static CFakeRelayMessaging relay;
    relay.ClearCalls();
    relay.SetPayloadRead(pData[0] & 0x0F);
    CCapturingXMLLogger logger(4);
    CMemoryConnection connection;
    {
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, false, "fuzz", "127.0.0.1", 1, false, &logger, nullptr,
                                     format, false);
        link->SetFrameBodyLimit(1 << 16);
        const size_t cut = size > 1 ? 1 + (pData[0] * (size - 1)) / 256 : 1;
        const size_t pieces[2][2] = {{1, cut}, {cut, size}};
        for (const auto& piece : pieces) {
            if (piece[1] > piece[0])
                connection.AddInput(pData + piece[0], static_cast<int>(piece[1] - piece[0]));
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            link->DetectProtocol();
        }
        link->ReleaseResources();
    }
    relay.AbortSchedulers();
}
