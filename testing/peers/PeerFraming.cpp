/*
 * Turns records, message bytes and built packets into the exact bytes a test peer puts on a link.
 * A record becomes message bytes through PrepareMessage, and LinkBytes then wraps these as the
 * chosen framing asks, while a packet goes into a frame whatever the framing. The functions share
 * no state.
 */
#include "testing/peers/PeerFraming.h"

#include <zlib.h>

#include <cstdint>

#include "core/io/MemBlockPtr.h"
#include "core/xml/XMLAble.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/MessageText.h"
#include "testing/peers/PeerStreamParser.h"

std::string FrameBytes(const void* pBody, size_t length)
{
    std::string frame(CPeerStreamParser::kFrameMarker, 4);
    const uint32_t dwLength = static_cast<uint32_t>(length);
    // Lowest byte first whatever the host's byte order: a length of 300 goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((dwLength >> (8 * i)) & 0xFF));
    frame.append(static_cast<const char*>(pBody), length);
    return frame;
}

std::string MessageBytes(IXMLAble& record)
{
    std::string text;
    CMemBlockPtr block;
    const void* pBuffer = nullptr;
    int iLength = 0;
    if (!PrepareMessage(record, text, block, pBuffer, iLength, nullptr))
        return std::string();
    return std::string(static_cast<const char*>(pBuffer), static_cast<size_t>(iLength));
}

std::string DeflateBytes(const std::string& input)
{
    // The worst-case size, so the buffer cannot be too small. compress2 then sets outputLength to
    // the real size, and the resize below cuts the string to it.
    uLongf outputLength = compressBound(static_cast<uLong>(input.size()));
    std::string output(outputLength, '\0');
    if (compress2(reinterpret_cast<Bytef*>(output.data()), &outputLength,
                  reinterpret_cast<const Bytef*>(input.data()), static_cast<uLong>(input.size()), 1) != Z_OK)
        return std::string();
    output.resize(outputLength);
    return output;
}

std::string LinkBytes(const std::string& messageBytes, EPeerFraming framing)
{
    switch (framing) {
    case EPeerFraming::Xml: return messageBytes;
    case EPeerFraming::Binary: return FrameBytes(messageBytes);
    case EPeerFraming::Compressed: return FrameBytes(DeflateBytes(messageBytes));
    }
    return std::string();
}

std::string PacketFrameBytes(SBinaryPacketFields& packet)
{
    if (!packet.m_bValid || packet.m_pBuffer == nullptr || packet.m_iPacketLength <= 0)
        return std::string();
    std::string body(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
    // A payload kept apart from the packet's own buffer is joined on here, so that the frame's
    // length covers both.
    const void* pTrailing = nullptr;
    int iTrailing = 0;
    if (packet.GetTrailingBuffer(1, pTrailing, iTrailing) && pTrailing != nullptr && iTrailing > 0)
        body.append(static_cast<const char*>(pTrailing), static_cast<size_t>(iTrailing));
    return FrameBytes(body);
}
