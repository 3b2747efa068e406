/*
 * Cuts a byte stream that arrives in any pieces into messages and packets, and reads single
 * records out of a message's XML. Feed appends to m_pending and runs ExtractOne until that can go
 * no further. A bare text goes straight to AddMessage; a frame's body goes to HandleBody, which
 * stores a packet or passes the texts on to SplitTexts. Messages and packets lie in separate
 * lists, but one counter numbers both, so their common order can be rebuilt. The parser takes no
 * lock, so use from several threads needs one outside.
 */
#include "testing/peers/PeerStreamParser.h"

#include <zlib.h>

#include <cstring>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorMessage.h"

namespace {

const char kEndTag[] = "</cvn:Message>";
// sizeof counts the literal's closing zero too, hence the minus one: 14 characters.
constexpr size_t kEndTagLength = sizeof(kEndTag) - 1;

CXMLElement ParseRoot(CXMLDocument& document, const std::string& text)
{
    return document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
}

// One zlib stream, its output bounded so a hostile body cannot grow memory.
bool Inflate(const std::string& input, std::string& output)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    output.clear();
    int iResult = Z_OK;
    char chunk[16384];
    // Runs while more may come. Input that ends early gives Z_OK at first and then Z_BUF_ERROR
    // with nothing left to read, which ends the loop as a failure, since just Z_STREAM_END counts
    // as success.
    while (iResult == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof(chunk);
        iResult = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the part of the chunk left unused, so the difference is what was written:
        // 16384 - 16000 = 384 bytes.
        output.append(chunk, sizeof(chunk) - stream.avail_out);
        if (output.size() > CPeerStreamParser::kMaxBody || (iResult == Z_BUF_ERROR && stream.avail_in == 0))
            break;
        if (iResult == Z_BUF_ERROR)
            iResult = Z_OK;
    }
    inflateEnd(&stream);
    return iResult == Z_STREAM_END;
}

}  // namespace

std::vector<std::wstring> SPeerMessage::ChildNames() const
{
    std::vector<std::wstring> names;
    CXMLDocument document;
    CXMLElement root = ParseRoot(document, text);
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::wstring name;
        child.GetName(name);
        names.push_back(name);
    }
    return names;
}

// Parses the whole text again on each call, as Read and the type getters do; no result is kept.
bool SPeerMessage::HasChild(const wchar_t* wszName) const
{
    for (const std::wstring& name : ChildNames())
        if (name == wszName)
            return true;
    return false;
}

bool SPeerMessage::Read(const wchar_t* wszName, IXMLAble& record) const
{
    CXMLDocument document;
    CXMLElement element = ParseRoot(document, text).FindChild(wszName);
    if (!element.IsValid())
        return false;
    // True says that the child was there; what ReadXML made of its content is not reported.
    record.ReadXML(element);
    return true;
}

int SPeerMessage::MaintenanceType() const
{
    SMaintenanceMessage message;
    return Read(L"cvn:MaintenanceMessage", message) ? static_cast<int>(message.m_eType) : 0;
}

int SPeerMessage::MonitorMessageType() const
{
    SMonitorMessage message;
    return Read(L"cvn:MonitorCommand", message) ? static_cast<int>(message.m_eType) : 0;
}

bool SPeerPacket::Parse(SBinaryPacketFields& fields) const
{
    return fields.ParsePacket(bytes.data(), static_cast<int>(bytes.size())) == BPR_OK;
}

int64_t DeclaredDataSize(const std::string& text)
{
    CXMLDocument document;
    CXMLElement root = ParseRoot(document, text);
    // The first listed child with a nonzero size decides, and a child that declares 0 is passed
    // over. A negative size ends the search as well and counts as 0.
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::wstring name;
        child.GetName(name);
        int32_t iSize = 0;
        if (name == L"cvn:MaintenanceMessage") {
            SMaintenanceMessage message;
            message.ReadXML(child);
            iSize = message.m_iDataSize;
        } else if (name == L"cvn:MonitorCommand") {
            SMonitorMessage message;
            message.ReadXML(child);
            iSize = message.m_iDataSize;
        } else if (name == L"cvn:CaptureDeviceCommand") {
            SCaptureDeviceCommand command;
            command.ReadXML(child);
            iSize = command.m_iDataSize;
        }
        if (iSize != 0)
            return iSize > 0 ? iSize : 0;
    }
    return 0;
}

void CPeerStreamParser::Feed(const uint8_t* pData, size_t length)
{
    m_pending.append(reinterpret_cast<const char*>(pData), length);
    while (ExtractOne()) {
    }
}

std::vector<SPeerMessage> CPeerStreamParser::TakeMessages()
{
    std::vector<SPeerMessage> messages;
    // Swapping with an empty list hands the messages over without copying them and leaves the
    // member empty, so each is handed out once.
    messages.swap(m_messages);
    return messages;
}

std::vector<SPeerPacket> CPeerStreamParser::TakePackets()
{
    std::vector<SPeerPacket> packets;
    packets.swap(m_packets);
    return packets;
}

// True when an item was taken off the front (or garbage dropped) and
// another may follow.
bool CPeerStreamParser::ExtractOne()
{
    // -1 means that no complete text has been found at the front yet. Once its size is known,
    // later calls skip this block, so the XML is not parsed again for each piece of data that
    // arrives.
    if (m_frontDataSize < 0) {
        // Skip to the next message or frame; a marker cut short waits.
        size_t start = 0;
        for (; start < m_pending.size(); ++start) {
            if (m_pending[start] == '<')
                break;
            if (m_pending[start] == kFrameMarker[0]) {
                // Compares just as many marker bytes as have arrived. With 01 2A at the end of the
                // buffer two bytes match and stay for the next Feed, while 01 followed by 00 is
                // skipped as garbage.
                const size_t available = std::min<size_t>(4, m_pending.size() - start);
                if (std::memcmp(m_pending.data() + start, kFrameMarker, available) == 0)
                    break;
            }
        }
        m_pending.erase(0, start);
        if (m_pending.empty())
            return false;

        if (m_pending[0] != '<') {
            // Marker and length take eight bytes; the length cannot be read before they are all
            // here. A body of 300 bytes then needs 308 in the buffer.
            if (m_pending.size() < 8)
                return false;
            uint32_t dwLength = 0;
            for (int i = 0; i < 4; ++i)
                dwLength |= static_cast<uint32_t>(static_cast<uint8_t>(m_pending[4 + i])) << (8 * i);
            if (dwLength > kMaxBody) {
                ++m_nBad;
                // Dropping one byte breaks the marker, so the next round searches on behind it
                // instead of meeting the same frame again.
                m_pending.erase(0, 1);
                return true;
            }
            if (m_pending.size() < 8 + static_cast<size_t>(dwLength))
                return false;
            const std::string body = m_pending.substr(8, dwLength);
            m_pending.erase(0, 8 + static_cast<size_t>(dwLength));
            HandleBody(body);
            return true;
        }

        // Searches from the front each time, so an end tag split over two Feeds is found once its
        // last byte is here.
        const size_t end = m_pending.find(kEndTag);
        if (end == std::string::npos) {
            if (m_pending.size() > kMaxMessageText) {
                ++m_nBad;
                m_pending.clear();
            }
            return false;
        }
        m_frontTextEnd = end + kEndTagLength;
        // The end of this text is known, so just the text is dropped and what follows is kept.
        // Above, without an end tag, the whole buffer has to go.
        if (m_frontTextEnd > kMaxMessageText) {
            ++m_nBad;
            m_pending.erase(0, m_frontTextEnd);
            return true;
        }
        m_frontDataSize = DeclaredDataSize(m_pending.substr(0, m_frontTextEnd));
        // A size above the bound counts as no data: the text is still delivered, and the bytes
        // behind it go through the search for the next item.
        if (m_frontDataSize > static_cast<int64_t>(kMaxBody))
            m_frontDataSize = 0;
    }

    // The text at the front is complete; its data follows a zero byte.
    size_t dataLength = 0;
    // The byte after the text tells whether data follows: none yet means wait, a zero byte means
    // data, and another value means that none was attached despite the declared size. A text of
    // 200 bytes with 5 declared needs 206 in the buffer.
    if (m_frontDataSize > 0) {
        if (m_pending.size() == m_frontTextEnd)
            return false;
        if (m_pending[m_frontTextEnd] == 0) {
            dataLength = static_cast<size_t>(m_frontDataSize);
            if (m_pending.size() < m_frontTextEnd + 1 + dataLength)
                return false;
        }
    }
    std::string text = m_pending.substr(0, m_frontTextEnd);
    std::vector<uint8_t> data;
    size_t consumed = m_frontTextEnd;
    if (dataLength > 0) {
        const uint8_t* pData = reinterpret_cast<const uint8_t*>(m_pending.data()) + m_frontTextEnd + 1;
        data.assign(pData, pData + dataLength);
        consumed += 1 + dataLength;
    }
    m_pending.erase(0, consumed);
    // Back to the state without a text at the front; otherwise the next text would be cut with the
    // old end and size.
    m_frontDataSize = -1;
    m_frontTextEnd = 0;
    AddMessage(std::move(text), std::move(data), false, false);
    return true;
}

void CPeerStreamParser::HandleBody(const std::string& body)
{
    // The first bytes tell the kinds of body apart: CVN is a packet, an opening cvn tag means
    // plain texts, and the rest is tried as a zlib stream. An empty body ends up there too, fails
    // to inflate and counts as bad.
    if (body.size() >= 5 && body.compare(0, 3, "CVN") == 0) {
        SPeerPacket packet;
        packet.qwSequence = ++m_qwSequence;
        packet.bytes.assign(body.begin(), body.end());
        m_packets.push_back(std::move(packet));
        return;
    }
    if (body.size() >= 5 && body.compare(0, 5, "<cvn:") == 0) {
        SplitTexts(body, true, false);
        return;
    }
    std::string inflated;
    if (!Inflate(body, inflated)) {
        ++m_nBad;
        return;
    }
    SplitTexts(inflated, true, true);
}

// The messages of one block, each text followed by its data after the next
// zero byte, as much of it as the block holds.
void CPeerStreamParser::SplitTexts(const std::string& block, bool bFramed, bool bCompressed)
{
    size_t position = 0;
    while (position < block.size()) {
        // Bytes between two texts are passed over without counting as bad.
        const size_t start = block.find('<', position);
        if (start == std::string::npos)
            break;
        const size_t end = block.find(kEndTag, start);
        if (end == std::string::npos) {
            ++m_nBad;
            break;
        }
        position = end + kEndTagLength;
        std::string text = block.substr(start, position - start);
        std::vector<uint8_t> data;
        const int64_t llSize = DeclaredDataSize(text);
        if (llSize > 0) {
            const size_t zero = block.find('\0', position);
            if (zero != std::string::npos) {
                position = zero + 1;
                // Cut to what the block holds: with 10 bytes declared and 4 left, 4 are taken and
                // the position ends at the block's end.
                const size_t count = std::min<size_t>(static_cast<size_t>(llSize), block.size() - position);
                data.assign(block.begin() + static_cast<std::ptrdiff_t>(position),
                            block.begin() + static_cast<std::ptrdiff_t>(position + count));
                position += count;
            }
        }
        AddMessage(std::move(text), std::move(data), bFramed, bCompressed);
    }
}

void CPeerStreamParser::AddMessage(std::string text, std::vector<uint8_t> data, bool bFramed, bool bCompressed)
{
    SPeerMessage message;
    // Counted up before use, so the first item gets 1 and the default 0 marks one that no parser
    // has numbered.
    message.qwSequence = ++m_qwSequence;
    message.text = std::move(text);
    message.data = std::move(data);
    message.bFramed = bFramed;
    message.bCompressed = bCompressed;
    m_messages.push_back(std::move(message));
}
