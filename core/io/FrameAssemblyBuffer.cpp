#include "core/io/FrameAssemblyBuffer.h"

#include "core/log/LogLevel.h"

CFrameAssemblyBuffer::CFrameAssemblyBuffer() = default;

CFrameAssemblyBuffer::~CFrameAssemblyBuffer() = default;

void CFrameAssemblyBuffer::SetWriter(IStreamWriter* pWriter)
{
    m_pWriter.Assign(pWriter);
}

void CFrameAssemblyBuffer::SetFrameSink(IMediaStreamTarget* pTarget)
{
    m_pFrameSink.Assign(pTarget);
}

void CFrameAssemblyBuffer::SetMaxFrameSize(int iBytes)
{
    if (iBytes > 0)
        m_iMaxFrameSize = iBytes;
}

// Appends the payload behind the bytes assembled so far. A frame that would
// pass the limit, or a block that cannot grow, drops the frame.
bool CFrameAssemblyBuffer::Append(const SMediaPacket& packet)
{
    const int iLength = packet.iPayloadLength;
    if (iLength > m_iMaxFrameSize - m_iAssembledLength) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR,
                              "Frame assembly: frame of channel %u of device %u exceeds %d bytes, dropped",
                              packet.dwChannelIndex, packet.dwDeviceID, m_iMaxFrameSize);
        m_iAssembledLength = 0;
        m_bFrameReady = false;
        return false;
    }
    if (iLength > 0 && (!m_frameBlock.Seek(m_iAssembledLength) ||
                        m_frameBlock.Write(packet.pPayload, iLength) != iLength)) {
        m_iAssembledLength = 0;
        m_bFrameReady = false;
        return false;
    }
    m_iAssembledLength += iLength;
    return true;
}

bool CFrameAssemblyBuffer::Deliver(const uint8_t* pData, int iLength, uint64_t qwTimestamp)
{
    if (m_pWriter)
        return m_pWriter->Write(pData, iLength) == iLength;
    return m_pFrameSink->Write(pData, iLength, static_cast<int64_t>(qwTimestamp));
}

bool CFrameAssemblyBuffer::AddFragment(const SMediaPacket& packet)
{
    // A payload that is not there is refused before anything changes.
    if (packet.iPayloadLength < 0 || (packet.iPayloadLength > 0 && packet.pPayload == nullptr))
        return false;
    const uint32_t dwSerial = packet.dwPacketIndex;
    const bool bLast = (packet.dwFlags & MEDIA_FLAG_LAST_FRAGMENT) != 0;
    const bool bHasSink = m_pWriter || m_pFrameSink;

    if ((packet.dwFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0) {
        m_iAssembledLength = 0;
        m_bFrameReady = false;
        if (bLast && bHasSink) {
            // A frame of one packet goes to the sink without a copy.
            if (packet.iPayloadLength > m_iMaxFrameSize) {
                LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR,
                                      "Frame assembly: frame of channel %u of device %u exceeds %d bytes, dropped",
                                      packet.dwChannelIndex, packet.dwDeviceID, m_iMaxFrameSize);
                return false;
            }
            m_dwLastSerial = dwSerial;
            return Deliver(packet.pPayload, packet.iPayloadLength, packet.qwTimestamp);
        }
        if (!Append(packet))
            return false;
        m_dwLastSerial = dwSerial;
        m_bFrameReady = bLast;
        return true;
    }

    // A continuation: only of a frame in progress (a complete frame kept for
    // the owner is not one), and only with the next serial.
    if (m_iAssembledLength == 0 || m_bFrameReady || dwSerial != m_dwLastSerial + 1)
        return false;
    if (!Append(packet))
        return false;
    m_dwLastSerial = dwSerial;
    if (!bLast)
        return true;
    if (!bHasSink) {
        m_bFrameReady = true;
        return true;
    }
    const int iLength = m_iAssembledLength;
    m_iAssembledLength = 0;
    return Deliver(m_frameBlock.GetData(), iLength, packet.qwTimestamp);
}

void CFrameAssemblyBuffer::EndOfStream()
{
    if (m_pWriter)
        m_pWriter->EndOfStream();
    if (m_pFrameSink)
        m_pFrameSink->EndOfStream();
    // The kept frame's length is gone with the assembled length: no frame.
    m_iAssembledLength = 0;
    m_bFrameReady = false;
}

void CFrameAssemblyBuffer::DetachSinks()
{
    m_pWriter.ReleaseHeld();
    m_pFrameSink.ReleaseHeld();
}

void CFrameAssemblyBuffer::Reset()
{
    m_iAssembledLength = 0;
    m_bFrameReady = false;
}

bool CFrameAssemblyBuffer::GetFrame(const uint8_t** ppData, int* piLength) const
{
    if (!m_bFrameReady)
        return false;
    if (ppData != nullptr)
        *ppData = m_frameBlock.GetData();
    if (piLength != nullptr)
        *piLength = m_iAssembledLength;
    return true;
}

uint8_t* CFrameAssemblyBuffer::GetData() const
{
    return m_frameBlock.GetData();
}
