/*
 * Turns the bytes of one connection into requests, however they are cut into pieces. Feed gathers
 * a line and hands it to TakeLine, which looks for a request or status line until a kind is known
 * and stores known headers in m_request; the empty line ends the header. The caller may then
 * choose with BeginBody to store the body, and further Feed calls count it off against
 * Content-Length. After a complete or refused request, Feed takes nothing until Clear. Interleaved
 * frames met before a request go to their own queue.
 */
#include "messaging/web/HttpRequestReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr char kRtspSuffix[] = " RTSP/1.0";
constexpr size_t kRtspSuffixLength = sizeof(kRtspSuffix) - 1;
constexpr char kRtspScheme[] = "rtsp://";
constexpr size_t kRtspSchemeLength = sizeof(kRtspScheme) - 1;

bool StartsWith(const std::string& text, const char* szPrefix)
{
    // compare shortens its range to the text, so a text shorter than the prefix is simply unequal.
    return text.compare(0, std::strlen(szPrefix), szPrefix) == 0;
}

bool EndsWith(const std::string& text, const char* szSuffix, size_t length)
{
    // The size is tested first because the subtraction would otherwise wrap and compare would
    // throw.
    return text.size() >= length && text.compare(text.size() - length, length, szSuffix) == 0;
}

char FoldASCII(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool IsOws(char ch)
{
    return ch == ' ' || ch == '\t';
}

// The value of "Name: value" when the line is that header, its name in any
// letter case, white space around the value skipped.
bool MatchHeader(const std::string& line, const char* szName, std::string& value)
{
    const size_t length = std::strlen(szName);
    // The colon must follow the name directly, so a longer header name with the same beginning
    // does not match. The size test keeps line[length] in range.
    if (line.size() <= length || line[length] != ':')
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (FoldASCII(line[i]) != FoldASCII(szName[i]))
            return false;
    }
    size_t begin = length + 1;
    size_t end = line.size();
    while (begin < end && IsOws(line[begin]))
        ++begin;
    while (end > begin && IsOws(line[end - 1]))
        --end;
    value.assign(line, begin, end - begin);
    return true;
}

// Decimal digits only, at most 63 bits.
bool ParseLength(const std::string& text, int64_t& llValue)
{
    if (text.empty())
        return false;
    int64_t llResult = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        const int iDigit = ch - '0';
        // Tests before multiplying, so the signed value cannot overflow. With 922337203685477580
        // read so far, a next digit 7 still gives INT64_MAX, while 8 is refused.
        if (llResult > (INT64_MAX - iDigit) / 10)
            return false;
        llResult = llResult * 10 + iDigit;
    }
    llValue = llResult;
    return true;
}

// The leading decimal number as atoi reads it (0 without digits).
int32_t LeadingInt(const std::string& text, size_t at)
{
    while (at < text.size() && IsOws(text[at]))
        ++at;
    bool bNegative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        bNegative = text[at++] == '-';
    int64_t llValue = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        llValue = llValue * 10 + (text[at] - '0');
        // Stops at the first value beyond 32 bits, which also keeps the 64-bit sum from
        // overflowing on a long run of digits. Out of range input is clamped, not refused.
        if (llValue > INT32_MAX)
            return bNegative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(bNegative ? -llValue : llValue);
}

// From `at` up to the next blank, or to the end.
std::string Token(const std::string& line, size_t at)
{
    const size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The prefix includes the URL scheme, so a known method with another kind of URL finds no entry
// here and is sorted out at the end of ReadRequestLine.
struct SRtspMethod {
    const char* szPrefix;
    int iKind;
};

constexpr SRtspMethod kRtspMethods[] = {
    {"DESCRIBE rtsp://", RtspKindDescribe},          {"SETUP rtsp://", RtspKindSetup},
    {"PLAY rtsp://", RtspKindPlay},                  {"TEARDOWN rtsp://", RtspKindTeardown},
    {"GET_PARAMETER rtsp://", RtspKindGetParameter}, {"SET_PARAMETER rtsp://", RtspKindSetParameter},
};

struct SHttpMethod {
    const char* szPrefix;
    int iKind;
};

constexpr SHttpMethod kHttpMethods[] = {
    {"GET ", HttpKindGet},
    {"POST ", HttpKindPost},
    {"HEAD ", HttpKindHead},
};

}  // namespace

// Returns the step as well, so a caller can refuse and leave in one statement. Only Clear leads
// out of this state.
EHttpReadStep CHttpRequestReader::Refuse(int iCode)
{
    m_state = StateRefused;
    m_iRefusal = iCode;
    return HttpStepRefused;
}

// The end of the header is reported on its own, even when no body follows. A GET without a body
// therefore takes one more call, which consumes nothing and returns HttpStepComplete; a length of
// 0 is enough for it.
EHttpReadStep CHttpRequestReader::Feed(const uint8_t* pData, int iLength, int& iConsumed)
{
    iConsumed = 0;
    if (m_state == StateRefused)
        return HttpStepRefused;
    if (m_state == StateDone)
        return HttpStepComplete;
    if (m_state == StateHeader) {
        while (iConsumed < iLength) {
            // Asked before the byte joins the line, or the "$" of a frame would be read as the
            // start of a request.
            if (SkipInterleavedFrame(pData, iLength, iConsumed))
                continue;
            const char ch = static_cast<char>(pData[iConsumed++]);
            m_request.line.push_back(ch);
            if (ch == '\n') {
                const EHttpReadStep step = TakeLine();
                // Leaves at once at the end of the header, so that body bytes in the same piece
                // stay unconsumed until the caller has decided about them.
                if (step != HttpStepNeedMore)
                    return step;
            } else if (m_request.line.size() >= static_cast<size_t>(kMaxLineLength)) {
                // No room left for the line end.
                return Refuse(431);
            }
        }
        return HttpStepNeedMore;
    }
    // The body, kept or skipped.
    if (!m_bBodyDecided)
        BeginBody(false);
    const int64_t llMissing = HasBody() ? m_request.llContentLength - m_request.llContentRead : 0;
    // Never takes more than the body lacks: with 10 bytes missing and 25 fed, 10 are taken and 15
    // stay for the next request. Skipped bytes are counted like stored ones, since the next
    // request is found by this count.
    const int iTake = llMissing < iLength ? static_cast<int>(llMissing) : iLength;
    if (iTake > 0 && m_request.bContentStored)
        m_body.insert(m_body.end(), pData, pData + iTake);
    m_request.llContentRead += iTake;
    iConsumed = iTake;
    if (llMissing > iTake)
        return HttpStepNeedMore;
    m_state = StateDone;
    return HttpStepComplete;
}

// Works through a frame in stages whose progress lives in members, so a frame may be split
// anywhere between Feed calls. Data still due comes first, then header bytes, and only then the
// question whether a new frame starts here.
bool CHttpRequestReader::SkipInterleavedFrame(const uint8_t* pData, int iLength, int& iConsumed)
{
    if (m_iFrameSkip > 0) {
        const int iTake = std::min(m_iFrameSkip, iLength - iConsumed);
        // The frame is consumed in full but stored only up to the limit: of 2000 data bytes, 1500
        // are kept and 500 dropped. The inner min keeps the unsigned subtraction from wrapping.
        const size_t room = static_cast<size_t>(kMaxKeptFrame) - std::min<size_t>(m_frame.data.size(), kMaxKeptFrame);
        const size_t keep = std::min(room, static_cast<size_t>(iTake));
        m_frame.data.insert(m_frame.data.end(), pData + iConsumed, pData + iConsumed + keep);
        m_iFrameSkip -= iTake;
        iConsumed += iTake;
        if (m_iFrameSkip == 0)
            KeepFrame();
        return true;
    }
    // A frame stands only where a request could start.
    const bool bRequestStart = m_request.line.empty() && !m_bLineTaken;
    // Once a header byte has been taken, the rest of the header is accepted whatever its values
    // are.
    if (m_iFrameHeader == 0 && !(bRequestStart && pData[iConsumed] == '$'))
        return false;
    m_abFrameHeader[m_iFrameHeader++] = pData[iConsumed++];
    if (m_iFrameHeader == kFrameHeaderSize) {
        m_iFrameHeader = 0;
        // The length is big-endian: bytes 1 and 2 give 258. A length of 0 completes the frame
        // right here, as no data byte will come to do it.
        m_iFrameSkip = (m_abFrameHeader[2] << 8) | m_abFrameHeader[3];
        m_frame.iChannel = m_abFrameHeader[1];
        m_frame.data.clear();
        if (m_iFrameSkip == 0)
            KeepFrame();
    }
    return true;
}

void CHttpRequestReader::KeepFrame()
{
    // A caller that does not collect frames loses the oldest ones instead of letting the queue
    // grow.
    if (m_frames.size() >= kKeptFrames)
        m_frames.pop_front();
    m_frames.push_back(std::move(m_frame));
    m_frame = SKeptFrame();
}

bool CHttpRequestReader::TakeInterleavedFrame(int& iChannel, std::vector<uint8_t>& data)
{
    if (m_frames.empty())
        return false;
    iChannel = m_frames.front().iChannel;
    data = std::move(m_frames.front().data);
    m_frames.pop_front();
    return true;
}

EHttpReadStep CHttpRequestReader::TakeLine()
{
    // The line buffer is empty between header lines too, so this flag is what tells the start of a
    // request from the start of a later line, where "$" opens no frame.
    m_bLineTaken = true;
    std::string& line = m_request.line;
    // The line ends in LF here; a CR before it is optional.
    if (line.size() >= 2 && line[line.size() - 2] == '\r')
        line.resize(line.size() - 2);
    else
        line.resize(line.size() - 1);
    if (line.empty()) {
        m_request.iHeaderComplete = 1;
        // Framing faults are only flagged while headers are read and are judged here, once all are
        // known. Transfer-Encoding together with a Content-Length gives 400, alone it gives 411.
        if (m_request.bTransferEncoding)
            return Refuse(m_request.bContentLengthSeen ? 400 : 411);
        if (m_request.bBadContentLength)
            return Refuse(400);
        m_state = StateBody;
        m_bBodyDecided = false;
        return HttpStepHeaderComplete;
    }
    // A line that sets no kind leaves the next one to be tried as a request line as well.
    if (m_request.iHttpKind == HttpKindNone && m_request.iRtspKind == RtspKindNone)
        ReadRequestLine(line);
    ReadHeaderLine(line);
    line.clear();
    return HttpStepNeedMore;
}

void CHttpRequestReader::ReadRequestLine(const std::string& line)
{
    SHttpRequest& request = m_request;
    for (const SHttpMethod& method : kHttpMethods) {
        if (StartsWith(line, method.szPrefix)) {
            request.iHttpKind = method.iKind;
            request.url = Token(line, std::strlen(method.szPrefix));
            request.requestUrl = request.url;
            request.bRequestUrlSet = true;
            return;
        }
    }
    if (line.size() > 8 && (StartsWith(line, "RTSP/") || StartsWith(line, "HTTP/"))) {
        const size_t blank = line.find(' ');
        // In "RTSP/1.0 200 OK" the blank is at 8 and the number is read from 9, giving 200.
        request.iStatusCode = blank == std::string::npos ? 0 : LeadingInt(line, blank + 1);
        if (line[0] == 'R')
            request.iRtspKind = RtspKindReply;
        else
            request.iHttpKind = HttpKindReply;
        return;
    }
    if (line.size() < 10 || !EndsWith(line, kRtspSuffix, kRtspSuffixLength))
        return;
    request.bRtspRequestLine = true;
    if (StartsWith(line, "OPTIONS ")) {
        request.iRtspKind = RtspKindOptions;
        request.url = line.substr(std::strlen("OPTIONS "));
        return;
    }
    for (const SRtspMethod& method : kRtspMethods) {
        if (!StartsWith(line, method.szPrefix))
            continue;
        request.iRtspKind = method.iKind;
        const size_t schemeAt = std::strlen(method.szPrefix) - kRtspSchemeLength;
        // The URL ends at its blank; its path starts at the first "/" after
        // the host.
        const std::string url = Token(line, schemeAt);
        const size_t slash = url.find('/', kRtspSchemeLength);
        request.url = slash == std::string::npos ? url.substr(kRtspSchemeLength) : url.substr(slash);
        request.requestUrl = url;
        request.bRequestUrlSet = true;
        return;
    }
    const std::string method = line.substr(0, line.find(' '));
    request.iRtspRefusal = 501;
    // The blank after the compared part demands the whole method word: "PLAY" is known and gives
    // 400, while "PLA" meets a "Y" there and stays at 501.
    for (const SRtspMethod& known : kRtspMethods)
        if (std::strncmp(known.szPrefix, method.c_str(), method.size()) == 0 && known.szPrefix[method.size()] == ' ')
            request.iRtspRefusal = 400;
}

void CHttpRequestReader::ReadHeaderLine(const std::string& line)
{
    SHttpRequest& request = m_request;
    std::string value;
    if (MatchHeader(line, "User-Agent", value)) {
        // The first "/" or "(" ends the name and decides how the version is read: "Player/1.2 x"
        // and "Player(1.2)" both give "1.2". With neither, the whole value is the name and the
        // version is empty.
        const size_t stop = value.find_first_of("/(");
        request.clientName = value.substr(0, stop);
        request.clientVersion.clear();
        if (stop != std::string::npos && value[stop] == '(') {
            const size_t close = value.find(')', stop + 1);
            request.clientVersion =
                value.substr(stop + 1, close == std::string::npos ? std::string::npos : close - stop - 1);
        } else if (stop != std::string::npos) {
            request.clientVersion = Token(value, stop + 1);
        }
        request.bUserAgentSet = true;
    } else if (MatchHeader(line, "CSeq", value)) {
        request.iCSeq = LeadingInt(value, 0);
        request.bCSeqSet = true;
    } else if (MatchHeader(line, "Transport", value)) {
        request.transport = value;
    } else if (MatchHeader(line, "Session", value)) {
        // "Session: id;timeout=60": the id alone is echoed.
        request.session = value.substr(0, value.find(';'));
        // Cutting at the semicolon can bare a blank that MatchHeader could not trim: "42
        // ;timeout=60" leaves "42 ".
        while (!request.session.empty() && (request.session.back() == ' ' || request.session.back() == '\t'))
            request.session.pop_back();
    } else if (MatchHeader(line, "Content-Length", value)) {
        int64_t llLength = 0;
        // A repeated header is accepted when it gives the same length; 10 followed by 12 marks the
        // request bad. The seen flag must be set after this test, or the first length would be
        // compared with the initial 0.
        if (!ParseLength(value, llLength) || (request.bContentLengthSeen && llLength != request.llContentLength))
            request.bBadContentLength = true;
        else
            request.llContentLength = llLength;
        request.bContentLengthSeen = true;
    } else if (MatchHeader(line, "Transfer-Encoding", value)) {
        request.bTransferEncoding = true;
    } else if (MatchHeader(line, "Content-Type", value)) {
        const size_t at = value.find("boundary=");
        if (at != std::string::npos)
            request.boundary = value.substr(at + std::strlen("boundary="));
    } else if (MatchHeader(line, "Host", value)) {
        request.host = value;
    } else if (MatchHeader(line, "Authorization", value)) {
        request.authorization = value;
    } else if (MatchHeader(line, "Range", value)) {
        request.range = value;
    } else if (MatchHeader(line, "Cookie", value)) {
        request.cookie = value;
    } else if (MatchHeader(line, "Connection", value)) {
        request.connection = value;
    } else if (MatchHeader(line, "Upgrade", value)) {
        request.upgrade = value;
    } else if (MatchHeader(line, "Sec-WebSocket-Key", value)) {
        request.webSocketKey = value;
    } else if (MatchHeader(line, "Sec-WebSocket-Protocol", value)) {
        request.webSocketProtocol = value;
    } else if (MatchHeader(line, "Origin", value)) {
        request.origin = value;
    } else if (MatchHeader(line, "Referer", value)) {
        request.referer = value;
    } else if (MatchHeader(line, "Sec-Fetch-Site", value)) {
        request.fetchSite = value;
    }
}

bool CHttpRequestReader::HasBody() const
{
    return m_request.bReadContent && m_request.llContentLength >= 1;
}

// Must come before the first body bytes are fed, because it empties the buffer and fixes whether
// Feed stores or only counts.
bool CHttpRequestReader::BeginBody(bool bStore)
{
    m_bBodyDecided = true;
    m_request.bContentStored = false;
    m_body.clear();
    // Without a body nothing is read: a HEAD reply's Content-Length
    // announces none.
    if (!HasBody() || !bStore)
        return false;
    // Room for what is announced grows with what arrives: the length is
    // the peer's word.
    constexpr int64_t kFirstReservation = 1 << 20;
    try {
        m_body.reserve(static_cast<size_t>(std::min(m_request.llContentLength, kFirstReservation)));
    } catch (const std::exception&) {
        // Without memory the body is still read past, so the connection stays in step.
        return false;
    }
    m_request.bContentStored = true;
    return true;
}

const uint8_t* CHttpRequestReader::GetBody() const
{
    // The pointer leads into m_body, so a later Feed, BeginBody or Clear can make it invalid.
    return m_request.bContentStored && !m_body.empty() ? m_body.data() : nullptr;
}

void CHttpRequestReader::Clear()
{
    // The frame queue and a frame in progress are left alone, so frames received ahead of a
    // request can still be taken after it.
    m_request.Clear();
    m_state = StateHeader;
    m_bLineTaken = false;
    m_bBodyDecided = false;
    m_iRefusal = 0;
    m_body.clear();
    // clear alone would keep the capacity, and a large body would go on holding memory while the
    // connection idles.
    m_body.shrink_to_fit();
}

std::string HttpRangeSpecifier(const std::string& range)
{
    // The shortest specifiers of use, such as "0-" or "-5", have two characters after the six of
    // "bytes=".
    if (range.size() < 8 || !StartsWith(range, "bytes="))
        return std::string();
    return range.substr(6);
}

bool ParseHttpRange(const std::string& range, SHttpRange& out)
{
    out = SHttpRange();
    std::string specifier = HttpRangeSpecifier(range);
    if (specifier.empty())
        return false;
    // Only the first range.
    specifier = specifier.substr(0, specifier.find(','));
    while (!specifier.empty() && IsOws(specifier.back()))
        specifier.pop_back();
    const size_t dash = specifier.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string first = specifier.substr(0, dash);
    const std::string last = specifier.substr(dash + 1);
    int64_t llStart = 0;
    int64_t llEnd = 0;
    if (first.empty()) {
        // The last N bytes: only the side that knows the size can place them.
        if (!ParseLength(last, llEnd))
            return false;
        out.llLength = llEnd;
        out.bSuffix = true;
        return true;
    }
    if (!ParseLength(first, llStart))
        return false;
    if (last.empty()) {
        out.llStart = llStart;
        return true;
    }
    // The last test guards the + 1 below: a range from 0 to INT64_MAX would overflow it.
    if (!ParseLength(last, llEnd) || llEnd < llStart || llEnd - llStart == INT64_MAX)
        return false;
    out.llStart = llStart;
    // Both ends are inclusive, so "100-199" has a length of 100.
    out.llLength = llEnd - llStart + 1;
    return true;
}
