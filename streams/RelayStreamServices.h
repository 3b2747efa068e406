#pragma once
// What the media streams ask of the relay core: the delivery of in-sequence
// packets, the reserved map of kept packets and facts of the device channel.
#include <cstdint>

#include "streams/RelayDeviceServices.h"

class CMediaStream;
struct SBinaryPacketFields;
struct SMediaPacket;
struct SMediaStreamKey;
struct SMediaStreamTarget;

class IRelayStreamServices : public virtual IRelayDeviceServices {
public:
    // Expected packets per second of the stream; 0 when unknown.
    virtual int EstimatePacketRate(const SMediaStreamKey& key) = 0;
    // The live and recording codecs of a video channel, the audio codec
    // twice for an audio one.
    virtual void GetChannelCodec(const SMediaStreamKey& key, int& iCodec0, int& iCodec1) = 0;
    // An in-sequence packet to the local handlers (targets of kind 0) and
    // the guests (kind 2).
    virtual void DistributeStreamMedia(CMediaStream* pStream, const SMediaPacket& record,
                                       const SMediaStreamTarget* pTargets, int iTargetCount) = 0;
    // Keeps the packet for resending; false (the packet stays the
    // caller's) when it has no time identifier.
    virtual bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) = 0;
    // Gives up a kept packet.
    virtual void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record) = 0;
    virtual void AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets) = 0;
    // The device's channel exists and has connections.
    virtual bool GetDeviceChannelFlag(int32_t iDeviceID) = 0;
};
