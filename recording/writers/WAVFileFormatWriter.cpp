/*
 * Reserves a zeroed header ahead of the blocks, and at Close overwrites it with one built from the
 * final data length. Write refuses a whole block that would pass kMaxDataSize, before an index
 * record is made for it.
 */
#include "recording/writers/WAVFileFormatWriter.h"

#include "core/text/WaveHeader.h"

int CWAVFileFormatWriter::Write(const void* pData, int iLength)
{
    if (iLength < 0 || static_cast<uint64_t>(iLength) > GetRoomLeft())
        return 0;
    return CRawFileFormatWriter::Write(pData, iLength);
}

bool CWAVFileFormatWriter::WriteFileHeader()
{
    const uint8_t zeros[WAVE_HEADER_SIZE] = {};
    return WriteMediaData(zeros, WAVE_HEADER_SIZE) == static_cast<int>(WAVE_HEADER_SIZE);
}

void CWAVFileFormatWriter::Close()
{
    if (IsOpen()) {
        const uint64_t qwEnd = GetDataPosition();
        const uint64_t qwData = qwEnd > WAVE_HEADER_SIZE ? qwEnd - WAVE_HEADER_SIZE : 0;
        uint8_t header[WAVE_HEADER_SIZE];
        BuildWaveHeader(header, m_audioParameters.NumberOfChannels, m_audioParameters.ChannelSampleSize,
                        static_cast<uint32_t>(m_audioParameters.SampleRate),
                        static_cast<uint32_t>(qwData < kMaxDataSize ? qwData : kMaxDataSize));
        // Through the data path: the header enters the digest a second time
        // and is scrambled at its own position.
        if (SeekData(0)) {
            WriteMediaData(header, WAVE_HEADER_SIZE);
            // Returns to the end of the data before the base Close runs.
            SeekData(qwEnd);
        }
    }
    CRawFileFormatWriter::Close();
}

uint64_t CWAVFileFormatWriter::GetRoomLeft() const
{
    const uint64_t qwPosition = GetDataPosition();
    const uint64_t qwData = qwPosition > WAVE_HEADER_SIZE ? qwPosition - WAVE_HEADER_SIZE : 0;
    // At position 1044 there are 1000 data bytes, which leaves 4294967259 - 1000 = 4294966259.
    return qwData < kMaxDataSize ? kMaxDataSize - qwData : 0;
}
