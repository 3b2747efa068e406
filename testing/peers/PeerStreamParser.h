#pragma once
// What a test peer reads from a messaging link: cvn:Message texts sent as
// they are (optionally followed by a zero byte and the attached data the
// message declares in cvn:DataSize) and binary frames (marker, 32-bit
// little-endian length, body) whose body is one binary packet, plain
// message texts or those texts as one zlib stream. Fed bytes in any
// pieces; every item keeps its arrival order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IXMLAble;
struct SBinaryPacketFields;

struct SPeerMessage {
    uint64_t qwSequence = 0;
    std::string text;           // from "<" through "</cvn:Message>"
    std::vector<uint8_t> data;  // the attached bytes that followed the text
    bool bFramed = false;
    bool bCompressed = false;

    // Qualified names of the root's children, in document order; empty when
    // the text does not parse.
    std::vector<std::wstring> ChildNames() const;
    bool HasChild(const wchar_t* wszName) const;
    // Reads the first child of that name into the record; false without it.
    bool Read(const wchar_t* wszName, IXMLAble& record) const;
    // The type of a cvn:MaintenanceMessage or cvn:MonitorCommand child, 0
    // when there is none.
    int MaintenanceType() const;
    int MonitorMessageType() const;
};

struct SPeerPacket {
    uint64_t qwSequence = 0;
    std::vector<uint8_t> bytes;

    int Type() const { return bytes.size() > 3 ? bytes[3] : 0; }
    // Parses into the fields, which then point into these bytes; true for a
    // valid packet.
    bool Parse(SBinaryPacketFields& fields) const;
};

class CPeerStreamParser {
public:
    static constexpr char kFrameMarker[4] = {0x01, 0x2A, 0x53, static_cast<char>(0xE8)};
    static constexpr size_t kMaxMessageText = 1048576;
    // A frame or attached data above this is taken for garbage.
    static constexpr size_t kMaxBody = 64u * 1024u * 1024u;

    void Feed(const uint8_t* pData, size_t length);
    std::vector<SPeerMessage> TakeMessages();
    std::vector<SPeerPacket> TakePackets();
    // Frames whose body did not inflate, texts dropped for their length.
    size_t GetBadItemCount() const { return m_nBad; }

private:
    bool ExtractOne();
    void HandleBody(const std::string& body);
    void SplitTexts(const std::string& block, bool bFramed, bool bCompressed);
    void AddMessage(std::string text, std::vector<uint8_t> data, bool bFramed, bool bCompressed);

    std::string m_pending;
    std::vector<SPeerMessage> m_messages;
    std::vector<SPeerPacket> m_packets;
    uint64_t m_qwSequence = 0;
    size_t m_nBad = 0;
    // The message text at the front whose attached data is still awaited.
    size_t m_frontTextEnd = 0;
    int64_t m_frontDataSize = -1;
};

// The data size the first maintenance message, monitor message or device
// command of the message declares; 0 without one.
int64_t DeclaredDataSize(const std::string& text);
