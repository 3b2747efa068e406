/*
 * Writes an index record ahead of each block's bytes, and takes the start time from the first
 * block after construction or Close.
 */
#include "recording/writers/RawFileFormatWriter.h"

int CRawFileFormatWriter::Write(const void* pData, int iLength)
{
    // A length of 0 passes and still gets an index record.
    if (pData == nullptr || iLength < 0)
        return 0;
    if (m_bStart) {
        m_qwStartTime = m_qwCurrentTime;
        m_bStart = false;
    }
    WriteIndexRecord(m_iCurrentKind, m_dwCurrentFlags, 0, m_qwCurrentTime, static_cast<uint32_t>(iLength));
    const int iWritten = WriteMediaData(pData, iLength);
    ++m_iBlocks;
    return iWritten;
}

void CRawFileFormatWriter::Close()
{
    CFileFormatStreamWriter::Close();
    m_bStart = true;
}
