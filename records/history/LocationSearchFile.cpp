/*
 * Serves the bytes of an open file from one kept block, so that many small reads cost few
 * positioned ones. Receive copies from the block while the position lies in it and otherwise has
 * Load fetch the block around the position. SetFile and SetSize come before reading, since the
 * size starts at 0 and a position at or past the size counts as the end.
 */
#include "records/history/LocationSearchFile.h"

#include <climits>
#include <cstring>

#include "core/io/FileAccess.h"

namespace {

// Blocks start on this boundary, so a move back by a few bytes (to the end
// of the line before a probe) stays inside the block just read.
constexpr int64_t kBlockAlignment = 512;

} // namespace

void CLocationSearchFile::SetFile(CFileAccess* pFile)
{
    m_pFile = pFile;
    m_iBlockLength = 0;
}

void CLocationSearchFile::SetSize(int64_t llSize)
{
    if (llSize < 0)
        llSize = 0;
    if (llSize != m_llSize)
        m_iBlockLength = 0;
    m_llSize = llSize;
}

bool CLocationSearchFile::IsFileOpen() const
{
    return m_pFile != nullptr && m_pFile->IsOpen();
}

bool CLocationSearchFile::Load()
{
    if (!IsFileOpen() || m_llPosition >= m_llSize)
        return false;
    if (m_block.empty())
        m_block.resize(kBlockSize);
    // Position 5000 in a file of 6000 bytes starts the block at 4608 and asks for the remaining
    // 1392 bytes.
    const int64_t llStart = m_llPosition - m_llPosition % kBlockAlignment;
    const int64_t llLeft = m_llSize - llStart;
    const int iWanted = llLeft < kBlockSize ? static_cast<int>(llLeft) : kBlockSize;
    ++m_ullReads;
    const int iRead = m_pFile->ReadAt(llStart, m_block.data(), iWanted);
    m_llBlockStart = llStart;
    m_iBlockLength = iRead > 0 ? iRead : 0;
    return m_llPosition < m_llBlockStart + m_iBlockLength;
}

int CLocationSearchFile::Receive(void* pBuffer, int iMaxLength)
{
    if (!IsFileOpen())
        return -1;
    if (pBuffer == nullptr || iMaxLength <= 0)
        return 0;
    const bool bInBlock = m_llPosition >= m_llBlockStart && m_llPosition < m_llBlockStart + m_iBlockLength;
    if (!bInBlock && !Load())
        return 0;
    const int64_t llOffset = m_llPosition - m_llBlockStart;
    const int64_t llInBlock = m_iBlockLength - llOffset;
    // A request is cut at the end of the block, so fewer bytes than asked for do not mean the end
    // of the file; the next call loads the block that follows.
    const int n = iMaxLength < llInBlock ? iMaxLength : static_cast<int>(llInBlock);
    std::memcpy(pBuffer, m_block.data() + llOffset, static_cast<size_t>(n));
    m_llPosition += n;
    return n;
}

int CLocationSearchFile::GetConnectionState()
{
    return IsFileOpen() ? CONNECTION_STATE_CONNECTED : CONNECTION_STATE_DISCONNECTED;
}

int CLocationSearchFile::GetReadQueueState()
{
    if (!IsFileOpen())
        return READ_QUEUE_STATE_CLOSED;
    return m_llPosition >= m_llSize ? READ_QUEUE_STATE_EMPTY : READ_QUEUE_STATE_WAITING;
}

int CLocationSearchFile::GetAvailableReadQueueSize()
{
    if (!IsFileOpen())
        return 0;
    const int64_t llLeft = m_llSize - m_llPosition;
    if (llLeft <= 0)
        return 0;
    return llLeft > INT_MAX ? INT_MAX : static_cast<int>(llLeft);
}
