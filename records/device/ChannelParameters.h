#pragma once
// The encoding of one video or audio channel at a given moment: what the
// recorders and the relay core set streams and files up from, carried in
// monitor messages and kept in every recording's description.
#include <cstdint>
#include <string>

#include "core/xml/XMLElement.h"

struct SChannelParameters {
    SChannelParameters() = default;
    ~SChannelParameters() = default;

    std::wstring Name;
    int32_t CompressionAlgorithm = 0;  // ECodec
    int32_t Index = -1;                // channel number, -1 none
    int32_t Bitrate = 0;

    // Name, Bitrate, CompressionAlgorithm (only a code with a row is
    // written), then the attribute Index.
    void SyncXML(CXMLElement& element, bool bWrite);
};

struct SVideoChannelParameters : SChannelParameters {
    SVideoChannelParameters() = default;
    ~SVideoChannelParameters() = default;

    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FrameRate = 0;
    int32_t Rotation = 0;
    bool Deinterlace = false;

    void SyncXML(CXMLElement& element, bool bWrite);
    // Appends cvn:VideoChannel to the parent and writes into it.
    void WriteXML(CXMLElement& parent);
    // Reads the parent's first cvn:VideoChannel; false, and nothing
    // changed, when it has none.
    bool ReadXML(CXMLElement& parent);
};

struct SAudioChannelParameters : SChannelParameters {
    SAudioChannelParameters() = default;
    ~SAudioChannelParameters() = default;

    int32_t SampleRate = 0;
    int32_t NumberOfChannels = 0;
    int32_t ChannelSampleSize = 0;

    void SyncXML(CXMLElement& element, bool bWrite);
    // Appends cvn:AudioChannel to the parent and writes into it.
    void WriteXML(CXMLElement& parent);
    // Reads the parent's first cvn:AudioChannel; false, and nothing
    // changed, when it has none.
    bool ReadXML(CXMLElement& parent);
};
