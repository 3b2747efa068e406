/*
 * Answers a connecting client's RTMP handshake and copes with input that arrives in pieces.
 * Prepare allocates both blocks, fills S1 and echoes the version byte; Read then collects C1,
 * queues S1 and S2, and collects C2. Prepare must succeed first, as Read fails in state 0.
 */
#include "messaging/rtmp/RtmpHandshake.h"

#include <new>
#include <vector>

#include "core/Randomizer.h"
#include "core/text/ByteOrder.h"
#include "core/text/DateTime.h"
#include "messaging/rtmp/RtmpByteSource.h"
#include "messaging/rtmp/RtmpOutputQueue.h"

uint32_t CRtmpHandshake::NowMilliseconds()
{
    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days.
    return static_cast<uint32_t>(GetSystemTimeMicroseconds() / 1000);
}

bool CRtmpHandshake::Prepare(IRtmpByteSource& source, CRtmpOutputQueue& queue)
{
    m_pC1.reset(new (std::nothrow) uint8_t[kRtmpHandshakeSize]);
    m_pS1.reset(new (std::nothrow) uint8_t[kRtmpHandshakeSize]);
    if (!m_pC1 || !m_pS1)
        return false;
    WriteU32BE(NowMilliseconds(), m_pS1.get());
    WriteU32BE(0, m_pS1.get() + 4);
    // The filler protects nothing; any source will do.
    IRandomizer* pRandomizer = GetProcessRandomizer()->GetEffective();
    for (int i = 8; i < kRtmpHandshakeSize; ++i)
        m_pS1[i] = static_cast<uint8_t>(pRandomizer->GetRandomNumber());
    uint8_t bVersion = 0;
    // The version byte must already be there: a source with nothing to give yet fails here as
    // well.
    if (source.Read(&bVersion, 1) != 1)
        return false;
    if (queue.Add(std::vector<uint8_t>{bVersion}, ERtmpPayloadKind::Control) != RTMP_QUEUE_ADDED)
        return false;
    m_iState = 1;
    m_iCollected = 0;
    return true;
}

int CRtmpHandshake::Read(IRtmpByteSource& source, CRtmpOutputQueue& queue, int& iReceived)
{
    iReceived = 0;
    while (m_iState == 1 || m_iState == 2) {
        // C2 is only counted: it lands in S1's place once S1 has been queued.
        uint8_t* pTarget = m_iState == 1 ? m_pC1.get() : m_pS1.get();
        const int n = source.Read(pTarget + m_iCollected, kRtmpHandshakeSize - m_iCollected);
        if (n < 0)
            return RTMP_HANDSHAKE_FAILED;
        if (n == 0)
            return RTMP_HANDSHAKE_MORE;
        m_iCollected += n;
        if (m_iCollected < kRtmpHandshakeSize)
            continue;
        // Counts whole parts only: a call that completes C1 and gets 100 bytes of C2 reports 1536.
        iReceived += kRtmpHandshakeSize;
        m_iCollected = 0;
        if (m_iState == 1) {
            // The queue gets copies, because the S1 block is about to become the target for C2.
            std::vector<uint8_t> s1(m_pS1.get(), m_pS1.get() + kRtmpHandshakeSize);
            WriteU32BE(NowMilliseconds(), m_pC1.get() + 4);
            std::vector<uint8_t> s2(m_pC1.get(), m_pC1.get() + kRtmpHandshakeSize);
            if (queue.Add(std::move(s1), ERtmpPayloadKind::Control) != RTMP_QUEUE_ADDED ||
                queue.Add(std::move(s2), ERtmpPayloadKind::Control) != RTMP_QUEUE_ADDED)
                return RTMP_HANDSHAKE_FAILED;
            m_iState = 2;
        } else {
            m_iState = 3;
            m_pC1.reset();
            m_pS1.reset();
        }
    }
    // Calls after completion skip the loop and report done again, with iReceived 0.
    return m_iState == 3 ? RTMP_HANDSHAKE_DONE : RTMP_HANDSHAKE_FAILED;
}
