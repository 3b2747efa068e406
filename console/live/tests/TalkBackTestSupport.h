/*
 * Lets a test play both the network and the codec for code that sends audio. SendDataToDevice
 * copies each record into a list, then treats the packet as the current completion mode asks.
 * Complete is the one place that reports the transport and gives a packet back, whether it is
 * reached at once or through CompleteHeld or CompleteLate. One mutex guards the lists and the
 * in-flight counts, so sends may come from another thread while the test waits in WaitSent. The
 * encoder works apart from the relay: it pushes frames straight into its target and notes its
 * setup in a log kept outside it.
 */
#pragma once
// What the talk-back tests share: a relay core that logs the audio-out
// records it is given and completes each packet at once, holds it, or never
// completes it; an encoder that writes frames of given sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "console/live/IAudioEncoder.h"
#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

namespace talk_support {

struct SSentRecord {
    int iPacketType = 0;
    uint32_t dwDeviceID = 0;
    int32_t iKind = 0;
    uint32_t dwChannel = 0;
    uint32_t dwSequence = 0;
    uint32_t dwFlags = 0;
    uint64_t qwTimestamp = 0;
    std::vector<uint8_t> payload;
};

class CTalkRelay : public CFakeRelayStreams {
public:
    enum class ECompletion { AtOnce, Held, Never };

    void SetCompletion(ECompletion eCompletion) { m_eCompletion.store(eCompletion); }

    bool SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket) override
    {
        SSentRecord sent;
        sent.iPacketType = pPacket->m_bptPacketType;
        sent.dwDeviceID = record.dwDeviceID;
        sent.iKind = record.iMediaType;
        sent.dwChannel = record.dwChannelIndex;
        sent.dwSequence = record.dwPacketIndex;
        sent.dwFlags = record.dwFlags;
        sent.qwTimestamp = record.qwTimestamp;
        // Copied rather than pointed to, since the packet may be given back below while the test
        // still reads the log. With a length of 0 the payload stays empty.
        if (record.iPayloadLength > 0)
            sent.payload.assign(record.pPayload, record.pPayload + record.iPayloadLength);
        {
            // This lock must end before the switch: Complete and the other two branches take the
            // same mutex again, and it is not recursive.
            std::lock_guard<std::mutex> lock(m_mutex);
            // One packet of a target (a device's channel here) at a time.
            if (++m_inFlight[record.dwDeviceID] > 1)
                ++m_iOverlaps;
            m_sent.push_back(std::move(sent));
        }
        m_changed.notify_all();
        switch (m_eCompletion.load()) {
        case ECompletion::AtOnce:
            Complete(pPacket);
            break;
        case ECompletion::Held: {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back(pPacket);
            break;
        }
        case ECompletion::Never: {
            // Its completion does not come until the test says so.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_late.push_back(pPacket);
            break;
        }
        }
        return true;
    }

    // Completes the oldest held packet; false when none is held.
    bool CompleteHeld()
    {
        SBinaryPacketFields* pPacket = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_held.empty())
                return false;
            pPacket = m_held.front();
            m_held.erase(m_held.begin());
        }
        Complete(pPacket);
        return true;
    }

    // Completes, at last, what was never to complete.
    void CompleteLate()
    {
        std::vector<SBinaryPacketFields*> late;
        {
            // The list is emptied under the lock and completed outside it, because Complete locks
            // too. A packet that joins the list meanwhile waits for the next call.
            std::lock_guard<std::mutex> lock(m_mutex);
            late.swap(m_late);
        }
        for (SBinaryPacketFields* pPacket : late)
            Complete(pPacket);
    }

    std::vector<SSentRecord> Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // The count is the total since the relay was made, not the number of new sends, so records
    // that came before the call count as well. False means the time ran out.
    bool WaitSent(size_t count, int iMilliseconds = 15000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] { return m_sent.size() >= count; });
    }
    int Overlaps() const { return m_iOverlaps.load(); }

private:
    void Complete(SBinaryPacketFields* pPacket)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Lowered before the transport is reported, so a next send made from within
            // OnTransported is not taken for an overlap. The packet's device must be the one in
            // its record, or the two counts drift apart.
            --m_inFlight[pPacket->m_dwDeviceID];
        }
        // One pending transport matches the single OnTransported call, which reports the full
        // length. GiveBack comes last, and the packet is not touched after it.
        pPacket->m_iPendingTransports.store(1);
        pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
        pPacket->GiveBack();
    }

    std::atomic<ECompletion> m_eCompletion{ECompletion::AtOnce};
    std::map<uint32_t, int> m_inFlight;
    // Grows when a device is sent a packet while it still has one out: two held sends in a row to
    // device 7 bring its count to 2 and this to 1. Completion does not lower it.
    std::atomic<int> m_iOverlaps{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SSentRecord> m_sent;
    std::vector<SBinaryPacketFields*> m_held;
    std::vector<SBinaryPacketFields*> m_late;
};

// Each PCM write becomes one encoded frame of the next size in the list
// (the last size repeats).
struct SFakeEncoderLog {
    std::atomic<int> iCreated{0};
    std::atomic<int> iInits{0};
    std::atomic<int> iRate{0};
};

class CFakeTalkEncoder : public IAudioEncoder {
public:
    CFakeTalkEncoder(std::vector<int> sizes, bool bRefuse, SFakeEncoderLog* pLog)
        : m_sizes(std::move(sizes)), m_bRefuse(bRefuse), m_pLog(pLog)
    {
        ++m_pLog->iCreated;
    }
    int Write(const void*, int iLength) override
    {
        // Sizes {10, 20} give frames of 10, 20, 20 and so on. The list must not be empty, as
        // size() - 1 would then wrap around.
        const int iSize = m_sizes[std::min(m_next, m_sizes.size() - 1)];
        ++m_next;
        // Every byte holds the number of the write, from 1 and modulo 256, so a test can tell the
        // frames apart. The PCM itself is not read.
        std::vector<uint8_t> frame(static_cast<size_t>(iSize), static_cast<uint8_t>(m_next));
        if (m_pTarget)
            m_pTarget->Write(frame.data(), iSize);
        return iLength;
    }
    void EndOfStream() override {}
    void SetTarget(IStreamWriter* pTarget) override { m_pTarget.Assign(pTarget); }
    bool Init(int, int iSampleRate, int) override
    {
        // Counted before the answer, so a refused Init shows in the log too.
        ++m_pLog->iInits;
        m_pLog->iRate = iSampleRate;
        return !m_bRefuse;
    }

private:
    std::vector<int> m_sizes;
    size_t m_next = 0;
    const bool m_bRefuse;
    // Borrowed: the log must outlive the encoder.
    SFakeEncoderLog* m_pLog;
    CStickyPtr<IStreamWriter> m_pTarget;
};

inline IAudioEncoder* MakeFakeEncoder(std::vector<int> sizes, bool bRefuse, SFakeEncoderLog* pLog)
{
    return new AutoDeleteThreadObjectImpl<CFakeTalkEncoder>(std::move(sizes), bRefuse, pLog);
}

}  // namespace talk_support
