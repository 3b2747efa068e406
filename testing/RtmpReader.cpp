/*
 * Plays a stream from an RTMP server on loopback and counts what arrives, without decoding it.
 * Start begins a non-blocking connect and queues the first handshake bytes; after that the reader
 * is driven by OnWritable and OnReadable, which RunRtmpReaders calls from one poll loop for many
 * readers. Received bytes first complete the handshake, then go through Feed and ParseOne, which
 * rebuild messages from chunks and pass them to OnMessage. From there commands lead to the play
 * request and media to the counters. A socket error, the end of the connection or a broken chunk
 * stream closes the reader.
 */
#include "testing/RtmpReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace rtmp_reader_wire {

// The size of C1, S1, C2 and S2 alike; C0 and S0 are one byte each.
constexpr size_t kHandshakeSize = 1536;
// A chunk header can declare almost 16 MiB in its three length bytes; a message above this limit
// breaks the stream before its body is gathered.
constexpr uint32_t kMaxMessage = 8 * 1024 * 1024;
// Used as a mask: the top bit of a Set Chunk Size value is not part of the size.
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

// RTMP message types. Set Chunk Size is acted on in the chunk layer, the acknowledgement and user
// control are only sent, and the others are dispatched in OnMessage.
enum : uint8_t {
    kSetChunkSize = 1,
    kAcknowledgement = 3,
    kUserControl = 4,
    kWindowAckSize = 5,
    kAudio = 8,
    kVideo = 9,
    kCommandAmf0 = 20,
};

// Reads up to four bytes, highest first: 00 01 2C gives 300.
uint32_t Big(const uint8_t* p, int iBytes)
{
    uint32_t v = 0;
    for (int i = 0; i < iBytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The reverse of Big: the low iBytes bytes of v, highest first. Higher bytes are dropped, so the
// value must fit.
void PutBig(std::string& out, uint32_t v, int iBytes)
{
    for (int i = iBytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An AMF0 string is marker 2, a two-byte length and the text, so the text must stay below 65536
// bytes.
void AmfString(std::string& out, const std::string& text)
{
    out.push_back(0x02);
    PutBig(out, static_cast<uint32_t>(text.size()), 2);
    out += text;
}

void AmfNumber(std::string& out, double d)
{
    // Marker 0, then the IEEE double with its highest byte first: 1.0 goes out as 3F F0 and six
    // zero bytes. Shifting the copied bits makes the order independent of the host.
    out.push_back(0x00);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Property names inside an object carry no type marker. An empty key followed by 0x09 ends the
// object.
void AmfKey(std::string& out, const std::string& key)
{
    PutBig(out, static_cast<uint32_t>(key.size()), 2);
    out += key;
}

}  // namespace rtmp_reader_wire

using namespace rtmp_reader_wire;

// ---- The chunk layer. ----

CRtmpReaderChunks::SChunkStream& CRtmpReaderChunks::Stream(uint32_t dwID)
{
    // Linear search by chunk stream ID; an ID not seen before gets a fresh entry, which ParseOne
    // accepts only with a full header.
    for (auto& [id, stream] : m_streams)
        if (id == dwID)
            return stream;
    m_streams.emplace_back(dwID, SChunkStream());
    return m_streams.back().second;
}

bool CRtmpReaderChunks::Feed(const uint8_t* pData, size_t length)
{
    // Once broken, the reader stays broken: chunk boundaries are known only by counting, so there
    // is no place to pick up again.
    if (m_bBroken)
        return false;
    // Chunks may be split anywhere between reads, so an incomplete tail stays in m_pending for the
    // next call.
    m_pending.append(reinterpret_cast<const char*>(pData), length);
    while (!m_bBroken && ParseOne()) {
    }
    return !m_bBroken;
}

// Takes one whole chunk off m_pending. False means either that more bytes are needed, with nothing
// consumed, or that m_bBroken was set.
bool CRtmpReaderChunks::ParseOne()
{
    const auto* p = reinterpret_cast<const uint8_t*>(m_pending.data());
    const size_t available = m_pending.size();
    if (available < 1)
        return false;
    // The top two bits choose the header format and the low six the chunk stream: 0xC3 is format 3
    // on stream 3. The values 0 and 1 announce one or two further ID bytes, which count from 64.
    const int iFormat = p[0] >> 6;
    size_t at = 1;
    uint32_t dwID = p[0] & 0x3F;
    if (dwID == 0) {
        if (available < 2)
            return false;
        dwID = 64 + p[1];
        at = 2;
    } else if (dwID == 1) {
        if (available < 3)
            return false;
        dwID = 64 + p[1] + 256u * p[2];
        at = 3;
    }
    // Header bytes by format: 0 has everything, 1 leaves out the message stream ID, 2 has only the
    // time, 3 has nothing.
    static const size_t kHeader[] = {11, 7, 3, 0};
    if (available < at + kHeader[iFormat])
        return false;
    SChunkStream& stream = Stream(dwID);
    // Shorter formats take the missing fields from the previous chunk of the same stream, so one
    // without a predecessor cannot be understood.
    if (iFormat != 0 && !stream.bKnown) {
        m_bBroken = true;
        return false;
    }
    // The fields are worked out in locals, because a return for lack of bytes must leave the
    // stream's state as it was; the same header is parsed again next time.
    uint32_t dwTime = 0;
    uint32_t dwLength = stream.dwLength;
    uint8_t byType = stream.byType;
    uint32_t dwStreamID = stream.dwStreamID;
    bool bExtended = stream.bExtended;
    if (iFormat <= 2) {
        dwTime = Big(p + at, 3);
        // All ones in the three time bytes say that the real value follows in four more.
        bExtended = dwTime == 0xFFFFFF;
    }
    if (iFormat <= 1) {
        dwLength = Big(p + at + 3, 3);
        byType = p[at + 6];
    }
    // The message stream ID is the one little-endian field of the header.
    if (iFormat == 0)
        dwStreamID = p[at + 7] | (p[at + 8] << 8) | (p[at + 9] << 16) | (static_cast<uint32_t>(p[at + 10]) << 24);
    at += kHeader[iFormat];
    // Format 3 inherits the flag, so its four extra bytes are skipped too, though their value is
    // not used.
    if (bExtended) {
        if (available < at + 4)
            return false;
        if (iFormat <= 2)
            dwTime = Big(p + at, 4);
        at += 4;
    }
    if (dwLength > kMaxMessage) {
        m_bBroken = true;
        return false;
    }
    // An empty body means that this chunk starts a message; otherwise it continues one.
    const bool bStart = stream.body.empty();
    // A chunk carries at most the chunk size and no more than the message still lacks: at size
    // 128, a 300-byte message comes as 128, 128 and 44.
    const size_t want = std::min<size_t>(m_dwChunkSize, dwLength - (bStart ? 0 : stream.body.size()));
    if (available < at + want)
        return false;
    // The header applies once the whole chunk is here.
    stream.bKnown = true;
    stream.dwLength = dwLength;
    stream.byType = byType;
    stream.dwStreamID = dwStreamID;
    stream.bExtended = bExtended;
    // Time moves only at the start of a message. Format 0 sets it absolutely, 1 and 2 add a delta,
    // and 3 repeats the last delta; continuation chunks must not add it again.
    if (bStart) {
        if (iFormat == 0) {
            stream.dwTimestamp = dwTime;
            stream.dwDelta = 0;
        } else if (iFormat <= 2) {
            stream.dwDelta = dwTime;
            stream.dwTimestamp += dwTime;
        } else {
            stream.dwTimestamp += stream.dwDelta;
        }
    }
    stream.body.append(m_pending, at, want);
    m_pending.erase(0, at + want);
    if (stream.body.size() < dwLength)
        return true;
    // Swapping empties the stream's body, which marks the next chunk as the start of a new
    // message.
    std::string body;
    body.swap(stream.body);
    if (byType == kSetChunkSize && body.size() >= 4) {
        const uint32_t dwSize = Big(reinterpret_cast<const uint8_t*>(body.data()), 4) & kMaxChunkSize;
        // With a chunk size of zero no message could ever advance.
        if (dwSize == 0) {
            m_bBroken = true;
            return false;
        }
        // Applies from the next chunk on, so it must be set before ParseOne runs again.
        m_dwChunkSize = dwSize;
    }
    OnMessage(byType, dwStreamID, stream.dwTimestamp, body);
    return true;
}

// ---- The reader. ----

CRtmpReader::CRtmpReader(int iPort, std::string app, std::string stream)
    : m_iPort(iPort), m_app(std::move(app)), m_stream(std::move(stream))
{
}

CRtmpReader::~CRtmpReader()
{
    Close();
}

// May be called repeatedly; a socket of -1 marks the reader as closed.
void CRtmpReader::Close()
{
    if (m_iSocket >= 0)
        close(m_iSocket);
    m_iSocket = -1;
}

bool CRtmpReader::Start()
{
    m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_iSocket < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_iPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so a connect still in progress counts as success here. A refusal
    // shows up later, when the socket is written or read.
    if (connect(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        Close();
        return false;
    }
    // C0 and C1: version 3, time and zero, then filler.
    std::string c01(1 + kHandshakeSize, '\0');
    c01[0] = 3;
    // Filler starts at index 9, after one version byte, four of time and four of zero.
    for (size_t i = 9; i < c01.size(); ++i)
        c01[i] = static_cast<char>(i * 7);
    Queue(c01);
    return true;
}

bool CRtmpReader::Flush()
{
    // A partial send removes only what was taken; a full socket or an unfinished connect is no
    // error and leaves the rest in m_out for a later call.
    while (!m_out.empty()) {
        const ssize_t n = send(m_iSocket, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
        m_out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

bool CRtmpReader::OnWritable()
{
    if (m_iSocket < 0)
        return false;
    if (!Flush()) {
        Close();
        return false;
    }
    return true;
}

bool CRtmpReader::OnReadable()
{
    if (m_iSocket < 0)
        return false;
    uint8_t buffer[65536];
    // Reads until the socket has nothing more, then acknowledges and flushes once for the whole
    // batch.
    for (;;) {
        const ssize_t n = recv(m_iSocket, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Close();
            return false;
        }
        if (n < 0)
            break;
        m_qwReceived += static_cast<uint64_t>(n);
        const uint8_t* p = buffer;
        size_t length = static_cast<size_t>(n);
        if (!m_bHandshaken) {
            // S0 S1 S2; C2 echoes S1, then the commands.
            const size_t take = std::min(length, 1 + 2 * kHandshakeSize - m_handshake.size());
            // Only the missing part of the 3073 handshake bytes is taken here. With 3000 present
            // and 100 arriving, 73 finish the handshake and 27 go on to Feed as chunk data.
            m_handshake.append(reinterpret_cast<const char*>(p), take);
            p += take;
            length -= take;
            if (m_handshake.size() < 1 + 2 * kHandshakeSize)
                continue;
            m_bHandshaken = true;
            // S1 must be copied out before the handshake buffer is released on the next line.
            Queue(m_handshake.substr(1, kHandshakeSize));
            std::string().swap(m_handshake);
            std::string connect;
            AmfString(connect, "connect");
            AmfNumber(connect, 1);
            connect.push_back(0x03);
            AmfKey(connect, "app");
            AmfString(connect, m_app);
            AmfKey(connect, "tcUrl");
            AmfString(connect, "rtmp://127.0.0.1:" + std::to_string(m_iPort) + "/" + m_app);
            AmfKey(connect, "");
            connect.push_back(0x09);
            // connect and createStream go out back to back, without waiting for the first reply;
            // their transaction numbers 1 and 2 tell the replies apart in OnCommand.
            SendMessage(3, kCommandAmf0, 0, connect);
            std::string create;
            AmfString(create, "createStream");
            AmfNumber(create, 2);
            create.push_back(0x05);
            SendMessage(3, kCommandAmf0, 0, create);
        }
        if (length > 0 && !Feed(p, length)) {
            Close();
            return false;
        }
    }
    // Acknowledges at half the server's window, so that a server which waits for acknowledgements
    // does not stall: a window of 2500000 means one after every 1250000 bytes or a little more.
    // The total includes the handshake and goes out as its low 32 bits.
    if (m_dwWindow > 0 && m_qwReceived - m_qwAcknowledged >= m_dwWindow / 2) {
        std::string ack;
        PutBig(ack, static_cast<uint32_t>(m_qwReceived), 4);
        SendMessage(2, kAcknowledgement, 0, ack);
        m_qwAcknowledged = m_qwReceived;
    }
    if (!Flush()) {
        Close();
        return false;
    }
    return true;
}

void CRtmpReader::SendMessage(uint32_t dwChunkStream, uint8_t byType, uint32_t dwStreamID, const std::string& body)
{
    // Our chunks stay at the default 128 bytes: only commands go out.
    for (size_t at = 0; at < body.size() || at == 0; at += 128) {
        std::string chunk;
        // The first chunk has a full format 0 header with time 0; the following ones have a single
        // format 3 byte. A 300-byte body becomes 128, 128 and 44 bytes of payload. The chunk
        // stream must be 2 to 63 to fit the one-byte form.
        if (at == 0) {
            chunk.push_back(static_cast<char>(dwChunkStream & 0x3F));
            PutBig(chunk, 0, 3);
            PutBig(chunk, static_cast<uint32_t>(body.size()), 3);
            chunk.push_back(static_cast<char>(byType));
            for (int i = 0; i < 4; ++i)
                chunk.push_back(static_cast<char>((dwStreamID >> (8 * i)) & 0xFF));
        } else {
            chunk.push_back(static_cast<char>(0xC0 | (dwChunkStream & 0x3F)));
        }
        chunk.append(body, at, 128);
        Queue(chunk);
        // An empty body still sends its header once; the loop condition alone would already end
        // here, as at moves on to 128.
        if (body.empty())
            break;
    }
}

void CRtmpReader::OnMessage(uint8_t byType, uint32_t, uint32_t dwTimestamp, const std::string& body)
{
    switch (byType) {
    case kWindowAckSize:
        if (body.size() >= 4)
            m_dwWindow = Big(reinterpret_cast<const uint8_t*>(body.data()), 4);
        break;
    case kAudio:
    case kVideo:
        OnMedia(byType == kVideo, dwTimestamp, body);
        break;
    case kCommandAmf0:
        OnCommand(body);
        break;
    default:
        break;
    }
}

void CRtmpReader::OnCommand(const std::string& body)
{
    // "_result" of createStream (transaction 2) carries the stream id.
    const std::string result = std::string("\x02\x00\x07_result", 10);
    if (body.compare(0, result.size(), result) == 0 && body.size() >= result.size() + 9) {
        const auto* p = reinterpret_cast<const uint8_t*>(body.data()) + result.size();
        uint64_t bits = 0;
        for (int i = 1; i <= 8; ++i)
            bits = (bits << 8) | p[i];
        double dTransaction = 0;
        std::memcpy(&dTransaction, &bits, sizeof bits);
        // The reply to connect has transaction 1 and is passed over; play needs the stream that
        // createStream made.
        if (dTransaction != 2)
            return;
        // null, then the stream id as a number.
        const size_t idAt = result.size() + 9 + 1;
        uint32_t dwStream = 1;
        if (body.size() >= idAt + 9 && static_cast<uint8_t>(body[idAt]) == 0x00) {
            bits = 0;
            for (int i = 1; i <= 8; ++i)
                bits = (bits << 8) | static_cast<uint8_t>(body[idAt + static_cast<size_t>(i)]);
            double dStream = 0;
            std::memcpy(&dStream, &bits, sizeof bits);
            dwStream = static_cast<uint32_t>(dStream);
        }
        std::string play;
        AmfString(play, "play");
        AmfNumber(play, 3);
        play.push_back(0x05);
        AmfString(play, m_stream);
        SendMessage(8, kCommandAmf0, dwStream, play);
        // The buffer length the players send, so servers start at once.
        std::string buffer;
        // User control event 3 sets the buffer length: the stream ID, then 1000 milliseconds.
        PutBig(buffer, 3, 2);
        PutBig(buffer, dwStream, 4);
        PutBig(buffer, 1000, 4);
        SendMessage(2, kUserControl, 0, buffer);
        return;
    }
    // A plain text search is enough to spot the status, so the command's objects need no AMF
    // parser.
    if (body.find("NetStream.Play.Start") != std::string::npos)
        m_counts.bPlaying = true;
}

void CRtmpReader::OnMedia(bool bVideo, uint32_t dwTimestamp, const std::string& body)
{
    if (body.empty())
        return;
    // References pick the video or audio set, so both kinds share the code below while their times
    // are compared separately.
    uint32_t& dwLast = bVideo ? m_counts.dwLastVideoTime : m_counts.dwLastAudioTime;
    uint64_t& qwMessages = bVideo ? m_counts.qwVideoMessages : m_counts.qwAudioMessages;
    // The first message has nothing to compare with, and equal times are fine. Since the last time
    // follows even a backward step, 100, 40, 60 counts once.
    if (qwMessages > 0 && dwTimestamp < dwLast)
        ++m_counts.qwBackwards;
    dwLast = dwTimestamp;
    ++qwMessages;
    (bVideo ? m_counts.qwVideoBytes : m_counts.qwAudioBytes) += body.size();
    const auto first = static_cast<uint8_t>(body[0]);
    // The low four bits name the codec and the high four the frame type: 0x17 is an AVC key frame,
    // 0x27 an AVC frame that is not one.
    if (bVideo && (first & 0x0F) == 7 && body.size() >= 2) {
        // AVC: a sequence header (0), then NAL units (1) from a key frame.
        const bool bKey = (first >> 4) == 1;
        if (body[1] == 0) {
            m_bVideoHeader = true;
        } else if (body[1] == 1) {
            // Each picture before a sequence header counts. With the header present, only a first
            // picture that is not a key frame does, because m_bVideoStarted is set right after.
            if (!m_bVideoHeader || (!m_bVideoStarted && !bKey))
                ++m_counts.qwOutOfOrder;
            m_bVideoStarted = true;
        }
    } else if (!bVideo && (first >> 4) == 10 && body.size() >= 2) {
        // AAC: a sequence header (0), then raw frames (1).
        if (body[1] == 0)
            m_bAudioHeader = true;
        else if (!m_bAudioHeader)
            ++m_counts.qwOutOfOrder;
    }
}

// The readers must have been started. It returns when the time is up or none is open; those still
// open stay so and can be run again.
void RunRtmpReaders(const std::vector<CRtmpReader*>& readers, int iMilliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    std::vector<pollfd> waits;
    std::vector<CRtmpReader*> open;
    while (std::chrono::steady_clock::now() < end) {
        // Both lists are rebuilt each round, because readers close and their wish to write
        // changes. Entry i of one belongs to entry i of the other.
        waits.clear();
        open.clear();
        for (CRtmpReader* pReader : readers) {
            if (!pReader->IsOpen())
                continue;
            open.push_back(pReader);
            waits.push_back({pReader->Socket(), static_cast<short>(POLLIN | (pReader->WantsWrite() ? POLLOUT : 0)), 0});
        }
        if (open.empty())
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The wait is at most 100 ms and never negative, as poll would take a negative timeout as
        // endless.
        if (poll(waits.data(), waits.size(), static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)))) <= 0)
            continue;
        for (size_t i = 0; i < waits.size(); ++i) {
            if ((waits[i].revents & POLLOUT) != 0)
                open[i]->OnWritable();
            // Errors and hang-ups go to OnReadable too, where recv reports them and the reader
            // closes. If OnWritable has just closed it, OnReadable returns at once.
            if ((waits[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                open[i]->OnReadable();
        }
    }
}
