// Media packets: written at once, or buffered and drained by a storage
// task; the old-files remover and the storage-state report on failures.
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecordersCollection.h"
#include "records/messages/MonitorMessage.h"
#include "streams/MediaStreamKey.h"

namespace {

// Each packet goes to the recorders that take its channel, either at once or through a block
// buffer that a task on the storage scheduler empties. HandleMediaPacket picks the path;
// RunDrainTask hands what BufferMediaPacket stored to the same WriteMediaPacket that the direct
// path uses. m_mutex guards the recorder map, the buffer pointer and the buffer flags, and is let
// go before files are written. m_bDrainPending keeps a second drain task from being queued while
// one is due. The result of each write also drives the old-files remover and the storage report.
constexpr const char* kDrainTaskName = "file media packet";
// A buffered block: the record, then its payload bytes.
constexpr int kRecordSize = static_cast<int>(sizeof(SMediaPacket));
// Packets one drain run writes before it gives the storage thread back.
constexpr int kPacketsPerDrain = 10;

SMediaStreamKey KeyOf(const SMediaPacket& packet)
{
    return {static_cast<int32_t>(packet.dwDeviceID), packet.iMediaType, static_cast<int32_t>(packet.dwChannelIndex)};
}

}  // namespace

// The mutex covers only the look at the pointer, because both paths take it themselves.
// BufferMediaPacket therefore checks the pointer again under its own lock.
void CMediaRecordersCollection::HandleMediaPacket(const SMediaPacket& packet)
{
    bool bBuffered;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        bBuffered = m_pBuffer != nullptr;
    }
    if (bBuffered)
        BufferMediaPacket(packet);
    else
        WriteMediaPacket(packet);
}

bool CMediaRecordersCollection::RunOldFilesRemover()
{
    // The count restarts before the remover runs, so bytes written meanwhile count towards the
    // next check.
    m_qwBytesSinceSpaceCheck.store(0);
    return m_remover.RemoveOldFiles();
}

void CMediaRecordersCollection::WriteMediaPacket(const SMediaPacket& packet)
{
    const SMediaStreamKey key = KeyOf(packet);
    // Matching recorders are gathered under the mutex and written to after it, so slow file work
    // does not hold up the other users of the collection.
    CSnapshot snapshot;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        for (const auto& [iId, pRecorder] : m_recorders)
            if (pRecorder->IsRecordingChannel(key))
                snapshot.Add(pRecorder);
    }
    for (CMediaRecorder* pRecorder : snapshot.Recorders()) {
        const int n = pRecorder->HandleMediaPacket(packet);
        if (n > 0) {
            m_qwBytesWritten.fetch_add(static_cast<uint64_t>(n));
            // fetch_add returns the count before the addition, so n is added once more to get the
            // count this write reached.
            const uint64_t qwSince = m_qwBytesSinceSpaceCheck.fetch_add(static_cast<uint64_t>(n)) + n;
            const SMediaRecorderSettings settings = m_configuration.GetSettings();
            const auto qwThreshold = static_cast<uint64_t>(settings.FileSizeSplitThreshold);
            // One writer takes the count back to 0 and runs the check.
            if (settings.DeleteOldFiles && settings.FileSizeSplitThreshold > 0 && qwSince > qwThreshold &&
                m_qwBytesSinceSpaceCheck.exchange(0) > qwThreshold)
                m_remover.RemoveOldFiles();
        } else if (n < 0) {
            // A failed write is reported only when deleting is switched off or the remover returns
            // false.
            if (m_configuration.GetSettings().DeleteOldFiles && RunOldFilesRemover()) {
                // Room was made: the next packet opens a new set.
                pRecorder->CloseFiles();
                pRecorder->ClearCreateFailed();
                continue;
            }
            ReportStorageFailure();
        }
    }
}

void CMediaRecordersCollection::ReportStorageFailure()
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return;
    const std::wstring root = m_configuration.GetRootDirectory();
    if (root.empty())
        return;
    uint64_t qwTotal = 0;
    uint64_t qwFree = 0;
    // Faulty is the default and also covers a failed disk query. Full needs less than 1/256 of the
    // disk free: on a 1 TiB disk, less than 4 GiB.
    int32_t iState = StorageFunctionalFaulty;
    if (m_pDiskQuery.load()(root, qwTotal, qwFree) && qwFree < qwTotal / 256)
        iState = StorageFunctionalFull;
    relay->SetFailedStorageState(iState);
}

void CMediaRecordersCollection::BufferMediaPacket(const SMediaPacket& packet)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    IScheduler* pStorage = relay ? relay->GetStorageScheduler() : nullptr;
    if (pStorage == nullptr || packet.iPayloadLength <= 0 || packet.pPayload == nullptr)
        return;
    const int iSize = kRecordSize + packet.iPayloadLength;
    if (iSize < kRecordSize)
        return;
    const SMediaStreamKey key = KeyOf(packet);
    bool bSchedule = false;
    int iAvailable = 0;
    bool bLogFull = false;
    bool bLogCommit = false;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (m_pBuffer == nullptr)
            return;
        // Packets that no recorder wants are turned away here, so they use no buffer space.
        // WriteMediaPacket looks the recorders up again, as they may change before the drain.
        bool bTaken = false;
        for (const auto& [iId, pRecorder] : m_recorders) {
            if (pRecorder->IsRecordingChannel(key)) {
                bTaken = true;
                break;
            }
        }
        if (!bTaken)
            return;
        auto* pBlock = static_cast<uint8_t*>(m_pBuffer->AllocateBlock(iSize));
        if (pBlock == nullptr) {
            m_qwUnbuffered.fetch_add(1);
            // The flag limits the warning to the first packet refused in a row; the next
            // successful allocation sets it again. m_qwUnbuffered still counts each refusal.
            if (m_bBufferAccepting) {
                m_bBufferAccepting = false;
                bLogFull = true;
                iAvailable = m_pBuffer->GetFreeBlockSize();
            }
        } else {
            m_bBufferAccepting = true;
            SMediaPacket record = packet;
            // The caller's pointer means nothing once the packet is read back later, so it is not
            // stored. RunDrainTask points the record at the payload copy behind it.
            record.pPayload = nullptr;
            std::memcpy(pBlock, &record, kRecordSize);
            std::memcpy(pBlock + kRecordSize, packet.pPayload, static_cast<size_t>(packet.iPayloadLength));
            if (!m_pBuffer->CommitWriteBlockAll(pBlock, iSize)) {
                m_qwUnbuffered.fetch_add(1);
                bLogCommit = true;
            } else if (!m_bDrainPending) {
                m_bDrainPending = true;
                bSchedule = true;
            }
        }
    }
    // Logging and scheduling wait until the mutex is released; the flags set above carry the
    // decisions out of the locked block.
    IXMLLogger* pLogger = Logger();
    if (bLogFull && IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Cannot buffer media packet for recording");
        message.AddIntParameter(L"Allocation size", iSize);
        message.AddIntParameter(L"Available size", iAvailable);
        message.Log(pLogger, LOG_LEVEL_WARNING);
    }
    if (bLogCommit && IsLogLevelEnabled(pLogger, LOG_LEVEL_ERROR)) {
        CXMLLogMessage message(L"Recording block buffer commit failure");
        message.AddIntParameter(L"Allocation Size", iSize);
        message.Log(pLogger, LOG_LEVEL_ERROR);
    }
    // If the task cannot be queued, the pending flag must be taken back, or no later packet would
    // try to schedule a drain.
    if (bSchedule && !ScheduleWithReference(pStorage, 0, kDrainTaskName, &m_drainTask, 0, 0)) {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_bDrainPending = false;
    }
}

void CMediaRecordersCollection::LogBufferProblem(int iLevel, const wchar_t* wszText, int iAvailable,
                                                 int iDataLength, bool bDataLength)
{
    IXMLLogger* pLogger = Logger();
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    CXMLLogMessage message(wszText);
    // A negative iAvailable means the size is not part of the problem, and both size fields are
    // left out.
    if (iAvailable >= 0) {
        message.AddIntParameter(L"Available", iAvailable);
        message.AddIntParameter(L"Header size", kRecordSize);
    }
    if (bDataLength)
        message.AddIntParameter(L"Data length", iDataLength);
    message.Log(pLogger, iLevel);
}

void CMediaRecordersCollection::RunDrainTask(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    CSafeStreamBuffer* pBuffer = nullptr;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (m_pBuffer != nullptr) {
            pBuffer = m_pBuffer;
            // The extra reference keeps the buffer alive while it is read without the mutex, even
            // if SetBufferSize takes it out of use meanwhile.
            pBuffer->AddRef();
        }
    }
    bool bFullRun = false;
    if (pBuffer != nullptr) {
        int iWritten = 0;
        for (;; ++iWritten) {
            // The limit is tested before the next peek, so a run that wrote exactly ten packets
            // counts as full even if nothing is left; the used size decides below.
            if (iWritten == kPacketsPerDrain) {
                bFullRun = true;
                break;
            }
            int iAvailable = 0;
            auto* pBlock = static_cast<const uint8_t*>(pBuffer->PeekBlockToRead(&iAvailable));
            if (pBlock == nullptr || iAvailable <= 0)
                break;
            if (iAvailable < kRecordSize) {
                LogBufferProblem(LOG_LEVEL_ERROR, L"Cannot extract media packet from recording buffer", iAvailable, 0,
                                 false);
                break;
            }
            SMediaPacket record;
            std::memcpy(&record, pBlock, kRecordSize);
            // Zero is refused as well, since BufferMediaPacket stores no empty payload. With a
            // wrong length the start of the next block is unknown, so the whole buffer is reset.
            if (record.iPayloadLength < 1) {
                LogBufferProblem(LOG_LEVEL_ERROR, L"Negative media packet data length -> Reset buffer", -1,
                                 record.iPayloadLength, true);
                pBuffer->Reset();
                break;
            }
            if (iAvailable - kRecordSize < record.iPayloadLength) {
                LogBufferProblem(LOG_LEVEL_WARNING,
                                 L"Available read size for recording media packet too small -> Reset buffer",
                                 iAvailable, record.iPayloadLength, true);
                pBuffer->Reset();
                break;
            }
            record.pPayload = pBlock + kRecordSize;
            WriteMediaPacket(record);
            // The block is given back only after the write, because record.pPayload points into
            // it.
            pBuffer->ReleaseReadBlock(pBlock, kRecordSize + record.iPayloadLength);
        }
    }
    bool bAgain = false;
    {
        // Under the mutex, so a packet buffered meanwhile either sees the
        // task pending or schedules it anew.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // With 25 packets waiting, two runs write ten each and ask for another; the third writes
        // five, finds the buffer empty and clears the flag.
        bAgain = bFullRun && m_pBuffer == pBuffer && pBuffer != nullptr && pBuffer->GetUsedSize() > 0;
        if (!bAgain)
            m_bDrainPending = false;
    }
    if (pBuffer != nullptr)
        pBuffer->Release();
    if (bAgain) {
        // Blocks are left after a full run: the task queues itself again at
        // once, keeping its reference, so a burst reaches the files whole.
        *pbReschedule = true;
        return;
    }
    // Gives up the reference held for the scheduled task. The reschedule path returns earlier
    // because the next run still needs it.
    Release();
}

// Takes the place of a run that will not happen: it clears the flag so that a later packet can
// schedule again, and drops the task's reference.
void CMediaRecordersCollection::AbortDrainTask(IScheduler*, uintptr_t, uintptr_t)
{
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_bDrainPending = false;
    }
    Release();
}

// A positive size creates or resizes the buffer, and 0 removes it, but only when it is empty. A
// negative size, or 0 with packets still waiting, returns false and changes nothing.
bool CMediaRecordersCollection::SetBufferSize(int32_t iSize)
{
    CSafeStreamBuffer* pDrop = nullptr;
    bool bResult = false;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (iSize > 0) {
            bool bCreated = false;
            if (m_pBuffer == nullptr) {
                m_pBuffer = new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
                if (m_pBuffer == nullptr)
                    return false;
                m_pBuffer->AddRef();
                bCreated = true;
            }
            bResult = m_pBuffer->SetBufferSize(iSize);
            // A buffer made in this call is withdrawn if it cannot be sized, so packets keep going
            // straight to the files. One that existed before stays in place.
            if (!bResult && bCreated)
                pDrop = std::exchange(m_pBuffer, nullptr);
        } else if (iSize == 0) {
            if (m_pBuffer == nullptr) {
                bResult = true;
            } else if (m_pBuffer->GetUsedSize() == 0) {
                pDrop = std::exchange(m_pBuffer, nullptr);
                bResult = true;
            }
        }
        if (m_pBuffer != nullptr && pDrop == nullptr && bResult)
            m_bBufferAccepting = true;
    }
    // The collection's reference goes after the mutex is released; a running drain may still hold
    // its own.
    if (pDrop != nullptr)
        pDrop->Release();
    return bResult;
}
