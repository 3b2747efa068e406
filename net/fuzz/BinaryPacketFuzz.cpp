// One received datagram through the binary packet reader, then everything an
// owner does with an accepted packet: detach it, read its records and its
// lists, and write it again, which must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/packets/BinaryPacketFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size > 65535)  // larger than any datagram
        return 0;
    // A copy of exactly the input, so reads past it are caught.
    std::vector<uint8_t> bytes(pData, pData + size);
    SBinaryPacketFields packet;
    const int iResult = packet.ParsePacket(bytes.data(), static_cast<int>(size));
    if (iResult < 0 || iResult > 8 || packet.m_bValid != (iResult == 0))
        std::abort();
    if (iResult != 0)
        return 0;
    if (packet.m_iPayloadLength < 0 || packet.m_pPayloadPtr + packet.m_iPayloadLength != bytes.data() + size)
        std::abort();

    SMediaPacket media;
    SPlaybackPacket playback;
    SPlaybackStatus status;
    SLocationRecord location;
    SMeasurements measurements;
    SDeviceRecord record;
    SMissingPacketsRequest request;
    SDeviceTwoValues values;
    SRecord8 record8;
    packet.GetMediaPacket(media);
    packet.GetPlaybackPacket(playback);
    packet.GetPlaybackStatus(status);
    packet.GetLocation(location);
    packet.GetMeasurements(measurements);
    packet.GetDeviceRecord(record);
    packet.GetMissingPacketsRequest(request);
    packet.GetDeviceTwoValues(values);
    packet.GetRecord8(record8);
    uint64_t sum = 0;
    for (int i = -1; i <= packet.m_wCount; ++i)
        sum += packet.GetListedSerial(i) + packet.GetListedValue(i);
    (void)sum;

    if (!packet.DetachBuffer())
        return 0;
    bytes.assign(bytes.size(), 0);  // nothing may point into the input now
    // Coordinates and measurements may not survive the double conversion
    // bit for bit; every other type writes back what it read.
    const int t = packet.m_bptPacketType;
    const bool bConverted = t == 19 || t == 28 || t == 29 || t == 32 || t == 35;
    std::vector<uint8_t> original(packet.m_pBuffer, packet.m_pBuffer + packet.m_iPacketLength);
    if (!packet.CreatePacketFromInfo())
        std::abort();
    if (!bConverted && (packet.m_iPacketLength != static_cast<int>(original.size()) ||
                        std::memcmp(packet.m_pBuffer, original.data(), original.size()) != 0))
        std::abort();
    return 0;
}
