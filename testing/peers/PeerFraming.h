#pragma once
// The bytes a test peer writes on a messaging link. On an XML link a message
// goes as its text, followed by a zero byte and the attached data when the
// record has any; on a binary link the same bytes are the body of a frame,
// plain or as one zlib stream (level 1). A binary packet is always a frame.
#include <cstddef>
#include <string>

class IXMLAble;
struct SBinaryPacketFields;

enum class EPeerFraming {
    Xml,         // texts on the byte stream
    Binary,      // each message in a frame of its own, as text
    Compressed,  // each message in a frame of its own, deflated
};

// Marker, body length (32-bit little-endian), body.
std::string FrameBytes(const void* pBody, size_t length);
inline std::string FrameBytes(const std::string& body) { return FrameBytes(body.data(), body.size()); }
// The text of a cvn:Message holding the record, with its attached data.
std::string MessageBytes(IXMLAble& record);
// One zlib stream at level 1; empty when deflating fails.
std::string DeflateBytes(const std::string& input);
// What goes on the link for a message body (texts or text and data).
std::string LinkBytes(const std::string& messageBytes, EPeerFraming framing);
// The packet's wire form (its payload included) in a frame; empty for a
// packet that was not built.
std::string PacketFrameBytes(SBinaryPacketFields& packet);
