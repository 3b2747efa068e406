/*
 * Parses one HTTP response piece by piece, however the bytes are split between calls. Feed runs a
 * phase machine: TakeLine gathers a line in m_line, and the handler for the current phase checks
 * it and picks the next phase, while body bytes go straight to the sink through Deliver. m_left
 * counts what remains of the fixed-length body or the current chunk. Once the state leaves
 * StateIncomplete, further input is ignored until Reset.
 */
#include "platform/HttpResponseParser.h"

#include <cstring>

namespace {

constexpr uint64_t kMaxLength = uint64_t(1) << 62;

char Lower(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
}

bool EqualNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.substr(begin, end - begin);
}

// strchr would also find the terminating zero of the set, but the range test has excluded that
// character already.
bool IsTokenChar(char ch)
{
    return ch > 32 && ch < 127 && std::strchr("()<>@,;:\\\"/[]?={}", ch) == nullptr;
}

}  // namespace

// The sink is kept, so the parser can take another response with the same receiver.
void CHttpResponseParser::Reset()
{
    m_state = StateIncomplete;
    m_phase = PhaseStatus;
    m_line.clear();
    m_headerBytes = 0;
    m_headers.clear();
    m_iStatus = 0;
    m_llContentLength = -1;
    m_bChunked = false;
    m_left = 0;
    m_bodyBytes = 0;
}

const std::string* CHttpResponseParser::FindHeader(const char* szName) const
{
    for (const auto& header : m_headers) {
        if (EqualNoCase(header.first, szName))
            return &header.second;
    }
    return nullptr;
}

// Returns the state so that Feed can leave with it directly. The state sticks, as Feed's loop runs
// only while incomplete.
CHttpResponseParser::EState CHttpResponseParser::Fail(EState state)
{
    m_state = state;
    m_line.clear();
    return m_state;
}

// Collects a line ending in LF (a CR before it is dropped); bComplete when
// the line is whole. False when it grows past the limit.
bool CHttpResponseParser::TakeLine(const uint8_t*& p, const uint8_t* end, bool& bComplete)
{
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const uint8_t* stop = lf != nullptr ? static_cast<const uint8_t*>(lf) : end;
    // Tested before appending, so m_line never exceeds the limit, even over many calls without a
    // line end.
    if (m_line.size() + static_cast<size_t>(stop - p) > kMaxLineLength)
        return false;
    m_line.append(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    bComplete = lf != nullptr;
    p = lf != nullptr ? stop + 1 : end;
    // Waits for the whole line because CR and LF may come in separate calls: "ab\r" followed by
    // "\n" still gives "ab".
    if (bComplete && !m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    return true;
}

bool CHttpResponseParser::OnStatusLine()
{
    // "HTTP/1.x SSS reason"
    const std::string& l = m_line;
    // Twelve characters is the shortest form, "HTTP/1.1 200"; the indexed reads below rely on this
    // check.
    if (l.size() < 12 || l.compare(0, 7, "HTTP/1.") != 0 || l[7] < '0' || l[7] > '9' || l[8] != ' ')
        return false;
    for (int i = 9; i < 12; ++i) {
        if (l[static_cast<size_t>(i)] < '0' || l[static_cast<size_t>(i)] > '9')
            return false;
    }
    if (l.size() > 12 && l[12] != ' ')
        return false;
    m_iStatus = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
    if (m_iStatus < 100)
        return false;
    m_phase = PhaseHeaders;
    return true;
}

bool CHttpResponseParser::OnHeaderLine()
{
    if (m_headers.size() >= kMaxHeaderCount)
        return false;
    const size_t colon = m_line.find(':');
    // A line without a name is refused. So are folded continuation lines: they have no colon, or
    // their leading blank fails the token test.
    if (colon == 0 || colon == std::string::npos)
        return false;
    std::string name = m_line.substr(0, colon);
    for (char ch : name) {
        if (!IsTokenChar(ch))
            return false;
    }
    std::string value = Trim(m_line.substr(colon + 1));
    for (char ch : value) {
        if ((static_cast<unsigned char>(ch) < 32 && ch != '\t') || ch == 127)
            return false;
    }
    if (EqualNoCase(name, "Content-Length")) {
        // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum cannot
        // overflow.
        if (value.empty() || value.size() > 18)
            return false;
        int64_t length = 0;
        for (char ch : value) {
            if (ch < '0' || ch > '9')
                return false;
            length = length * 10 + (ch - '0');
        }
        // Repeating the same length is accepted; two different ones are refused, since the end of
        // the body would be ambiguous.
        if (m_llContentLength >= 0 && m_llContentLength != length)
            return false;
        m_llContentLength = length;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
        // Chunked must be the last coding; anything else is not spoken here.
        const size_t comma = value.rfind(',');
        const std::string last = Trim(comma == std::string::npos ? value : value.substr(comma + 1));
        if (!EqualNoCase(last, "chunked"))
            return false;
        m_bChunked = true;
    }
    m_headers.emplace_back(std::move(name), std::move(value));
    return true;
}

// Chooses how the body ends. The order matters: a status that has no body wins over any header,
// then chunked, then the length, and last the end of the connection.
bool CHttpResponseParser::OnHeadersEnd()
{
    if (m_iStatus < 200) {
        // An interim response: the real one follows.
        m_headers.clear();
        m_llContentLength = -1;
        m_bChunked = false;
        m_phase = PhaseStatus;
        return true;
    }
    // Chunked framing overrides a Content-Length sent beside it, so callers see -1.
    if (m_bChunked)
        m_llContentLength = -1;
    if (m_iStatus == 204 || m_iStatus == 304) {
        m_phase = PhaseDone;
    } else if (m_bChunked) {
        m_phase = PhaseChunkSize;
    } else if (m_llContentLength >= 0) {
        m_left = static_cast<uint64_t>(m_llContentLength);
        // A zero length must go straight to done; the body phase would wait for a byte that does
        // not come.
        m_phase = m_left == 0 ? PhaseDone : PhaseBodyLength;
    } else {
        m_phase = PhaseBodyClose;
    }
    return true;
}

// Reads hex digits up to a blank or an extension: "1A;x=y" gives 1 * 16 + 10 = 26.
bool CHttpResponseParser::OnChunkSizeLine()
{
    uint64_t size = 0;
    size_t i = 0;
    for (; i < m_line.size(); ++i) {
        const char ch = Lower(m_line[i]);
        int digit;
        if (ch >= '0' && ch <= '9')
            digit = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            digit = ch - 'a' + 10;
        else
            break;
        // Below 2^58 one more digit keeps the size under 2^62, so the shift cannot lose bits.
        if (size >= kMaxLength >> 4)
            return false;
        size = (size << 4) | static_cast<uint64_t>(digit);
    }
    if (i == 0)
        return false;
    while (i < m_line.size() && (m_line[i] == ' ' || m_line[i] == '\t'))
        ++i;
    if (i < m_line.size() && m_line[i] != ';')
        return false;
    m_left = size;
    m_phase = size == 0 ? PhaseTrailers : PhaseChunkData;
    return true;
}

bool CHttpResponseParser::Deliver(const uint8_t* pData, size_t size)
{
    m_bodyBytes += size;
    return !m_sink || m_sink(pData, size);
}

CHttpResponseParser::EState CHttpResponseParser::Feed(const uint8_t* pData, size_t size)
{
    const uint8_t* p = pData;
    const uint8_t* end = pData + size;
    // PhaseDone is let in with no bytes left, so a response whose last byte ends the input
    // completes in this same call.
    while (m_state == StateIncomplete && (p < end || m_phase == PhaseDone)) {
        if (m_phase == PhaseDone) {
            m_state = StateComplete;
            break;
        }
        if (m_phase == PhaseBodyLength || m_phase == PhaseChunkData || m_phase == PhaseBodyClose) {
            size_t n = static_cast<size_t>(end - p);
            // Takes no more than the body or chunk still owes; the bytes after it belong to the
            // next phase.
            if (m_phase != PhaseBodyClose && n > m_left)
                n = static_cast<size_t>(m_left);
            if (!Deliver(p, n))
                return Fail(StateAborted);
            p += n;
            if (m_phase != PhaseBodyClose) {
                m_left -= n;
                if (m_left == 0)
                    m_phase = m_phase == PhaseBodyLength ? PhaseDone : PhaseChunkEnd;
            }
            continue;
        }
        bool bComplete = false;
        const size_t before = static_cast<size_t>(end - p);
        if (!TakeLine(p, end, bComplete))
            return Fail(StateError);
        if (m_phase == PhaseHeaders || m_phase == PhaseTrailers || m_phase == PhaseStatus) {
            // Adds the bytes this call consumed, line ends included. Interim responses and
            // trailers draw on the same allowance.
            m_headerBytes += before - static_cast<size_t>(end - p);
            if (m_headerBytes > kMaxHeaderBytes)
                return Fail(StateError);
        }
        // All input is used up and the partial line stays in m_line, where the next call continues
        // it.
        if (!bComplete)
            break;
        bool bGood = true;
        switch (m_phase) {
        case PhaseStatus:
            bGood = OnStatusLine();
            break;
        case PhaseHeaders:
            bGood = m_line.empty() ? OnHeadersEnd() : OnHeaderLine();
            break;
        case PhaseChunkSize:
            bGood = OnChunkSizeLine();
            break;
        case PhaseChunkEnd:
            // Only a bare line end may follow the data of a chunk; anything else means the sizes
            // do not add up.
            bGood = m_line.empty();
            m_phase = PhaseChunkSize;
            break;
        case PhaseTrailers:
            // Trailer fields are read and dropped.
            if (m_line.empty())
                m_phase = PhaseDone;
            break;
        default:
            break;
        }
        m_line.clear();
        if (!bGood)
            return Fail(StateError);
    }
    return m_state;
}

// A close in any other phase is an error, so a fixed-length or chunked body that was cut short is
// not reported as complete.
CHttpResponseParser::EState CHttpResponseParser::FinishAtClose()
{
    if (m_state != StateIncomplete)
        return m_state;
    if (m_phase == PhaseBodyClose || m_phase == PhaseDone)
        m_state = StateComplete;
    else
        m_state = StateError;
    return m_state;
}
