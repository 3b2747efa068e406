#pragma once
// Joins the payloads of consecutive media packets of one channel back into
// whole frames and hands each complete frame to one sink: a byte-stream
// writer (preferred when both are set) or a frame target, which also gets
// the timestamp of the frame's last fragment. Without a sink the last
// complete frame is kept for the owner to fetch. Fragments that cannot be
// placed (a continuation without a start, or a gap in the serials) are
// refused and leave the frame in progress alone, so a resent packet can
// still complete it. No lock: one channel, one thread at a time.
#include <cstdint>

#include "core/StickyHolder.h"
#include "core/io/MediaPacket.h"
#include "core/io/IMediaStreamTarget.h"
#include "core/io/MemBlockPtr.h"
#include "core/io/StreamWriter.h"

class CFrameAssemblyBuffer {
public:
    // A device can send fragments without end: a frame that would grow
    // beyond this is dropped, with an error in the log.
    static constexpr int kDefaultMaxFrameSize = 8 * 1024 * 1024;

    CFrameAssemblyBuffer();
    ~CFrameAssemblyBuffer();
    CFrameAssemblyBuffer(const CFrameAssemblyBuffer&) = delete;
    CFrameAssemblyBuffer& operator=(const CFrameAssemblyBuffer&) = delete;

    void SetWriter(IStreamWriter* pWriter);
    void SetFrameSink(IMediaStreamTarget* pTarget);
    bool AddFragment(const SMediaPacket& packet);
    // Ends both sinks' streams; a frame in progress or kept is dropped.
    void EndOfStream();
    void DetachSinks();
    // Drops the frame in progress and the complete frame.
    void Reset();
    // The complete frame kept when no sink is set.
    bool GetFrame(const uint8_t** ppData, int* piLength) const;
    uint8_t* GetData() const;

    // Bytes a frame may hold; values below 1 are ignored.
    void SetMaxFrameSize(int iBytes);
    int GetMaxFrameSize() const { return m_iMaxFrameSize; }

private:
    bool Append(const SMediaPacket& packet);
    bool Deliver(const uint8_t* pData, int iLength, uint64_t qwTimestamp);

    CMemBlockPtr m_frameBlock;
    int m_iAssembledLength = 0;  // 0: no frame in progress
    uint32_t m_dwLastSerial = 0;
    CStickyPtr<IStreamWriter> m_pWriter;
    CStickyPtr<IMediaStreamTarget> m_pFrameSink;
    bool m_bFrameReady = false;
    int m_iMaxFrameSize = kDefaultMaxFrameSize;
};
