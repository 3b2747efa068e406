#pragma once
// The text side of HTTP and RTSP links: a parser fed the bytes of one
// connection, in pieces of any size, that yields one request (or status
// line reply) at a time. It keeps its state between calls and owns no
// socket; the link feeds it and answers what it reports.
//
// Bodies are framed by Content-Length alone. A request it cannot frame
// that way (Transfer-Encoding, a bad or twice different Content-Length)
// or a header line longer than kMaxLineLength is refused with a status
// code, and the link answers it and closes.
//
// Where a request could start, an RTSP interleaved frame ('$', channel,
// 16-bit length, data: a player's RTCP over TCP) is taken whole; the
// first kMaxKeptFrame bytes of the last few are kept for the link.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum EHttpKind : int {
    HttpKindNone = 0,
    HttpKindGet = 1,
    HttpKindPost = 2,
    HttpKindHead = 3,
    HttpKindReply = 4,  // an "HTTP/" status line
};

enum ERtspKind : int {
    RtspKindNone = 0,
    RtspKindOptions = 1,
    RtspKindDescribe = 2,
    RtspKindSetup = 3,
    RtspKindPlay = 4,
    RtspKindTeardown = 5,
    RtspKindGetParameter = 6,
    RtspKindSetParameter = 7,
    RtspKindReply = 8,  // an "RTSP/" status line
};

enum EHttpExpectedReply : int {
    HttpExpectedNothing = 0,
    HttpExpectedSocialNetwork1 = 1,
    HttpExpectedCheckState = 2,
};

// One request as read so far. Texts are the bytes as received, with only
// the white space around header values taken off.
struct SHttpRequest {
    bool bContentStored = false;
    // Cleared by the HEAD keep-alive, whose reply has no body.
    bool bReadContent = true;
    int iHeaderComplete = 0;
    int iRtspKind = RtspKindNone;
    int iHttpKind = HttpKindNone;
    int iExpectedReply = HttpExpectedNothing;
    int64_t llContentLength = 0;
    int64_t llContentRead = 0;
    int iStatusCode = 0;
    std::string line;
    std::string url;
    std::string clientName;
    std::string clientVersion;
    std::string transport;
    std::string session;  // the Session id, without its parameters
    std::string boundary;
    std::string host;
    std::string authorization;
    std::string range;
    std::string cookie;
    std::string upgrade;
    std::string webSocketKey;
    std::string webSocketProtocol;
    std::string connection;
    std::string origin;
    std::string referer;
    std::string fetchSite;  // Sec-Fetch-Site

    // What the request line and headers tell the link about itself.
    bool bRtspRequestLine = false;  // a line ending in " RTSP/1.0": the link speaks RTSP
    // An RTSP request line of no kind handled: 400 for a known method with
    // a URL that is no rtsp:// one, 501 for another method.
    int iRtspRefusal = 0;
    bool bRequestUrlSet = false;
    std::string requestUrl;         // the link's request URL, when set
    bool bCSeqSet = false;
    int32_t iCSeq = 0;
    bool bUserAgentSet = false;

    // Framing.
    bool bContentLengthSeen = false;
    bool bBadContentLength = false;
    bool bTransferEncoding = false;

    // Every field to its value after a complete request.
    void Clear() { *this = SHttpRequest(); }
};

enum EHttpReadStep : int {
    HttpStepNeedMore = 0,        // everything fed was taken; feed more when it comes
    HttpStepHeaderComplete = 1,  // the empty line was taken: decide the body with BeginBody
    HttpStepComplete = 2,        // a whole request: dispatch it, then Clear
    HttpStepRefused = 3,         // GetRefusal gives the code to answer before closing
};

class CHttpRequestReader {
public:
    // A header line with its line end may be this long.
    static constexpr int kMaxLineLength = 1000;
    // Bodies up to this size are kept without asking.
    static constexpr int64_t kMaxStoredBody = 4096;

    // Takes bytes up to the next step (at most iLength); iConsumed tells how
    // many. The bytes of a following request are left to the next call
    // after Clear. A refused reader takes nothing more.
    EHttpReadStep Feed(const uint8_t* pData, int iLength, int& iConsumed);

    // After HttpStepHeaderComplete: keep the body or skip it. False when it
    // is skipped (not asked for, or no memory for it).
    bool BeginBody(bool bStore);
    // Whether a body of this request is read at all (Content-Length and
    // the read-content flag).
    bool HasBody() const;

    SHttpRequest& Request() { return m_request; }
    const SHttpRequest& Request() const { return m_request; }
    // The body kept (null when skipped or empty).
    const uint8_t* GetBody() const;
    // The memory the stored body holds now.
    int64_t GetBodyCapacity() const { return static_cast<int64_t>(m_body.capacity()); }
    int GetRefusal() const { return m_iRefusal; }
    // Refuses the request read so far, as Feed does for a bad one: the
    // reader takes nothing more, and Clear ends the refusal.
    void RefuseRequest(int iCode) { Refuse(iCode); }
    // Ready for the next request; the read-content flag starts set again.
    void Clear();

    // Of an interleaved frame, this many bytes are kept; of the frames not
    // taken yet, the last kKeptFrames.
    static constexpr int kMaxKeptFrame = 1500;
    static constexpr size_t kKeptFrames = 8;
    // The oldest whole frame not taken yet: its channel and kept data.
    bool TakeInterleavedFrame(int& iChannel, std::vector<uint8_t>& data);

private:
    enum EState { StateHeader, StateBody, StateDone, StateRefused };

    EHttpReadStep TakeLine();
    // True when the byte at iConsumed belongs to an interleaved frame,
    // which it then takes (with what follows of the frame).
    bool SkipInterleavedFrame(const uint8_t* pData, int iLength, int& iConsumed);
    void KeepFrame();
    EHttpReadStep Refuse(int iCode);
    void ReadRequestLine(const std::string& line);
    void ReadHeaderLine(const std::string& line);

    SHttpRequest m_request;
    EState m_state = StateHeader;
    bool m_bBodyDecided = false;
    int m_iRefusal = 0;
    std::vector<uint8_t> m_body;
    static constexpr int kFrameHeaderSize = 4;
    bool m_bLineTaken = false;  // a line of this request was read
    int m_iFrameHeader = 0;     // header bytes of an interleaved frame read
    int m_iFrameSkip = 0;       // its data still to skip
    uint8_t m_abFrameHeader[kFrameHeaderSize] = {};
    struct SKeptFrame {
        int iChannel = 0;
        std::vector<uint8_t> data;
    };
    SKeptFrame m_frame;                // the frame being read
    std::deque<SKeptFrame> m_frames;  // whole frames not taken yet
};

// The first range of a Range header ("bytes=..."). A suffix range
// ("bytes=-500") means the last iLength bytes; a length of 0 otherwise
// means to the end. False for no usable range, an end before the start
// included: the whole body is served then.
struct SHttpRange {
    int64_t llStart = 0;
    int64_t llLength = 0;
    bool bSuffix = false;
};
bool ParseHttpRange(const std::string& range, SHttpRange& out);

// The text after "bytes=" that ParseHttpRange reads, for the log; empty when
// the header is no byte range.
std::string HttpRangeSpecifier(const std::string& range);
