/*
 * Streams decoded PCM into a temporary file and makes it a WAV file once its length is known. Open
 * reserves room for the header, Write appends behind it, and EndOfStream goes back to offset 0 to
 * fill the header in before the move. Cancel and a short write only set flags, which EndOfStream
 * or Abandon later turns into the result. All of this runs under m_lock, and the result leaves
 * Running at most once.
 */
#include "console/live/AudioWaveWriter.h"

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/text/WaveHeader.h"
#include "core/MutualExclusion.h"

CAudioWaveWriter::CAudioWaveWriter(int iJob) : m_iJob(iJob) {}

CAudioWaveWriter::~CAudioWaveWriter()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_result == EResult::Running)
        CloseAndDeleteLocked();
}

bool CAudioWaveWriter::Open(const std::wstring& finalPath)
{
    CTraceScope scope("AWW::Open");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_finalPath = finalPath;
    m_temporaryPath = finalPath + L".part";
    m_pFile = std::make_unique<CFileAccess>();
    if (!m_pFile->Open(m_temporaryPath, FILE_ACCESS_CREATE_ALWAYS, false)) {
        m_pFile.reset();
        return false;
    }
    // The placeholder puts the first sample right behind the header, so EndOfStream can overwrite
    // these bytes without moving data.
    const uint8_t zeros[WAVE_HEADER_SIZE] = {};
    if (m_pFile->Write(zeros, static_cast<int>(sizeof(zeros))) != static_cast<int>(sizeof(zeros))) {
        CloseAndDeleteLocked();
        return false;
    }
    return true;
}

void CAudioWaveWriter::Cancel()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bCancelled = true;
}

void CAudioWaveWriter::Abandon()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_result != EResult::Running)
        return;
    CloseAndDeleteLocked();
    FinishLocked(m_bCancelled ? EResult::Cancelled : EResult::WriteFailed);
}

bool CAudioWaveWriter::WaitForEnd(uint32_t dwMilliseconds)
{
    return m_ended.Wait(dwMilliseconds);
}

CAudioWaveWriter::EResult CAudioWaveWriter::GetResult()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_result;
}

void CAudioWaveWriter::HandleAudioAttributes(int iSampleRate, int iChannels, int iBytesPerSample)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iSampleRate = iSampleRate;
    m_iChannels = iChannels;
    m_iBytesPerSample = iBytesPerSample;
}

int CAudioWaveWriter::Write(const void* pData, int iLength)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The full length is returned for dropped data, so the caller does not take it for a short
    // write.
    if (m_bCancelled || m_result != EResult::Running || !m_pFile)
        return iLength;
    // After one short write nothing more is appended, as later data would follow a gap.
    if (m_bWriteFailed)
        return 0;
    const int iWritten = m_pFile->Write(pData, iLength);
    if (iWritten != iLength)
        m_bWriteFailed = true;
    return iWritten;
}

void CAudioWaveWriter::EndOfStream()
{
    CTraceScope scope("AWW::EOS");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_result != EResult::Running)
        return;
    if (m_bCancelled || !m_pFile) {
        CloseAndDeleteLocked();
        FinishLocked(EResult::Cancelled);
        return;
    }
    const int64_t llLength = m_pFile->GetSize();
    // The data size comes from the file itself: 1044 bytes on disk are 1000 bytes of samples.
    const int64_t llData = llLength - static_cast<int64_t>(WAVE_HEADER_SIZE);
    uint8_t header[WAVE_HEADER_SIZE];
    // A data chunk beyond what its 32-bit size can say is not a WAV file.
    const bool bFits = llData >= 0 && llData <= static_cast<int64_t>(UINT32_MAX);
    if (bFits)
        BuildWaveHeader(header, m_iChannels, m_iBytesPerSample, static_cast<uint32_t>(m_iSampleRate),
                        static_cast<uint32_t>(llData));
    // The order of the tests matters: header is filled only when bFits holds, and the short
    // circuit keeps unset bytes from being written.
    const bool bHeader = !m_bWriteFailed && bFits && m_pFile->Seek(0) &&
                         m_pFile->Write(header, static_cast<int>(sizeof(header))) == static_cast<int>(sizeof(header));
    m_pFile->Close();
    m_pFile.reset();
    if (!bHeader) {
        FinishLocked(EResult::WriteFailed);
        return;
    }
    FinishLocked(MoveFileLogged(m_temporaryPath, m_finalPath) ? EResult::Written : EResult::RenameFailed);
}

void CAudioWaveWriter::CloseAndDeleteLocked()
{
    if (m_pFile) {
        m_pFile->Close();
        m_pFile.reset();
        DeleteFileLogged(m_temporaryPath);
    }
}

void CAudioWaveWriter::FinishLocked(EResult result)
{
    // The result is stored before the event is set, so a woken waiter never reads Running.
    m_result = result;
    m_ended.Set();
}
