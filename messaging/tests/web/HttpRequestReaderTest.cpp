// The HTTP and RTSP parser on its own: the request-line and header tables,
// framing by Content-Length and what it refuses, every sample also split at
// every byte offset; the range reader and the reply texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messaging/web/HttpReplies.h"
#include "messaging/web/HttpRequestReader.h"

namespace {

// `requests` and `bodies` grow together, so the same index refers to the same request. Requests
// completed before a refusal stay in the lists.
struct SParsed {
    std::vector<SHttpRequest> requests;
    std::vector<std::string> bodies;
    int iRefusal = 0;
    size_t consumed = 0;  // bytes taken in all
};

// Feeds the input in two pieces cut at `split`, keeping every body.
SParsed ParseInPieces(const std::string& input, size_t split, bool bReadContent = true)
{
    // One reader serves both pieces, so whatever it holds of an unfinished line, frame or body at
    // the cut must carry over to the second piece.
    SParsed parsed;
    CHttpRequestReader reader;
    reader.Request().bReadContent = bReadContent;
    // Piece 0 is [0, split) and piece 1 is [split, size). With a split of 0 or of the full size
    // one piece is empty, so Feed() is also exercised with a length of 0.
    const size_t cuts[] = {0, split, input.size()};
    for (int piece = 0; piece < 2; ++piece) {
        const uint8_t* pData = reinterpret_cast<const uint8_t*>(input.data()) + cuts[piece];
        const int iLength = static_cast<int>(cuts[piece + 1] - cuts[piece]);
        int iOffset = 0;
        // Feed() stops at each step it reports, possibly with bytes left over, so it is called
        // again until it asks for more input. It is called even when the piece is used up, so that
        // a step which needs no further bytes is still seen.
        for (;;) {
            int iConsumed = 0;
            const EHttpReadStep step = reader.Feed(pData + iOffset, iLength - iOffset, iConsumed);
            // Counted before the step is looked at, so that the bytes taken up to a refusal are
            // included in `consumed`.
            iOffset += iConsumed;
            parsed.consumed += static_cast<size_t>(iConsumed);
            if (step == HttpStepRefused) {
                parsed.iRefusal = reader.GetRefusal();
                // A refusal ends the parse: the rest of this piece and the whole second piece are
                // not fed.
                return parsed;
            }
            if (step == HttpStepHeaderComplete) {
                // The reader pauses after the header so that its caller can decide about the body;
                // true asks it to store the bytes, which the next Feed() calls deliver.
                reader.BeginBody(true);
                continue;
            }
            if (step == HttpStepComplete) {
                // The request and body are copied out before Clear() prepares the reader for the
                // next request. GetBody() gives a pointer without a length, so the length comes
                // from the request, and a null pointer becomes an empty string.
                parsed.requests.push_back(reader.Request());
                const uint8_t* pBody = reader.GetBody();
                parsed.bodies.emplace_back(pBody != nullptr ? std::string(reinterpret_cast<const char*>(pBody),
                                                                          static_cast<size_t>(
                                                                              reader.Request().llContentLength))
                                                            : std::string());
                reader.Clear();
                continue;
            }
            // The reader needs more input, so the next piece follows. Bytes it left untaken here
            // would be lost, which the comparison of `consumed` between cuts would show.
            break;
        }
    }
    return parsed;
}

// The same result at every cut of the input; the result of the whole.
SParsed ParseAtEveryOffset(const std::string& input, bool bReadContent = true)
{
    // A split at the full size puts all the input into the first piece; this is the reference for
    // the other cuts.
    const SParsed whole = ParseInPieces(input, input.size(), bReadContent);
    // The input is parsed once per byte offset, so the work grows with the square of its length.
    // Keep samples short.
    for (size_t split = 0; split < input.size(); ++split) {
        const SParsed cut = ParseInPieces(input, split, bReadContent);
        EXPECT_EQ(cut.requests.size(), whole.requests.size()) << "split at " << split;
        EXPECT_EQ(cut.bodies, whole.bodies) << "split at " << split;
        EXPECT_EQ(cut.iRefusal, whole.iRefusal) << "split at " << split;
        EXPECT_EQ(cut.consumed, whole.consumed) << "split at " << split;
        // Bounded by both sizes because EXPECT_EQ above does not stop on a mismatch. Of the
        // request fields, url and host are compared at every cut; the tests check the others on
        // the returned result of the whole.
        for (size_t i = 0; i < cut.requests.size() && i < whole.requests.size(); ++i) {
            EXPECT_EQ(cut.requests[i].url, whole.requests[i].url) << "split at " << split;
            EXPECT_EQ(cut.requests[i].host, whole.requests[i].host) << "split at " << split;
        }
    }
    return whole;
}

}  // namespace

TEST(HttpRequestReader, TheRequestLineTable)
{
    struct SCase {
        std::string line;
        // A kind of 0 means that the line is none of that protocol's known ones; no row sets both
        // kinds.
        int iHttpKind;
        int iRtspKind;
        std::string url;
        std::string requestUrl;  // empty: not set
        // True for request lines that end in " RTSP/1.0", even with an unknown method such as
        // ANNOUNCE, but false for an RTSP status line.
        bool bRtsp;
        int iStatus;
    };
    const SCase cases[] = {
        {"GET /index.html HTTP/1.1", HttpKindGet, 0, "/index.html", "/index.html", false, 0},
        {"GET /", HttpKindGet, 0, "/", "/", false, 0},
        {"POST /upload?context_id=3 HTTP/1.1", HttpKindPost, 0, "/upload?context_id=3", "/upload?context_id=3", false,
         0},
        {"HEAD /a HTTP/1.0", HttpKindHead, 0, "/a", "/a", false, 0},
        {"HTTP/1.1 404 Not Found", HttpKindReply, 0, "", "", false, 404},
        {"RTSP/1.0 200 OK", 0, RtspKindReply, "", "", false, 200},
        {"DESCRIBE rtsp://host:554/stream/3.sdp RTSP/1.0", 0, RtspKindDescribe, "/stream/3.sdp",
         "rtsp://host:554/stream/3.sdp", true, 0},
        {"OPTIONS * RTSP/1.0", 0, RtspKindOptions, "* RTSP/1.0", "", true, 0},
        {"SETUP rtsp://h/stream/3.sdp/trackID=0 RTSP/1.0", 0, RtspKindSetup, "/stream/3.sdp/trackID=0",
         "rtsp://h/stream/3.sdp/trackID=0", true, 0},
        {"PLAY rtsp://host RTSP/1.0", 0, RtspKindPlay, "host", "rtsp://host", true, 0},
        {"TEARDOWN rtsp://h/s RTSP/1.0", 0, RtspKindTeardown, "/s", "rtsp://h/s", true, 0},
        {"GET_PARAMETER rtsp://h/s RTSP/1.0", 0, RtspKindGetParameter, "/s", "rtsp://h/s", true, 0},
        {"SET_PARAMETER rtsp://h/s RTSP/1.0", 0, RtspKindSetParameter, "/s", "rtsp://h/s", true, 0},
        // Nine bytes ending in RTSP/1.0 without the blank: not RTSP.
        {"XRTSP/1.0", 0, 0, "", "", false, 0},
        {"ANNOUNCE rtsp://h/s RTSP/1.0", 0, 0, "", "", true, 0},
        {"BREW /pot HTTP/1.1", 0, 0, "", "", false, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.line);
        const SParsed parsed = ParseAtEveryOffset(c.line + "\r\n\r\n");
        // Even a line of no known kind, such as BREW, completes as one request; its kinds of 0
        // tell the caller that it was not recognised.
        ASSERT_EQ(parsed.requests.size(), 1u);
        const SHttpRequest& request = parsed.requests[0];
        EXPECT_EQ(request.iHttpKind, c.iHttpKind);
        EXPECT_EQ(request.iRtspKind, c.iRtspKind);
        EXPECT_EQ(request.url, c.url);
        // The flag has no column of its own: an empty requestUrl in the table stands for "not
        // set".
        EXPECT_EQ(request.bRequestUrlSet, !c.requestUrl.empty());
        EXPECT_EQ(request.requestUrl, c.requestUrl);
        EXPECT_EQ(request.bRtspRequestLine, c.bRtsp);
        EXPECT_EQ(request.iStatusCode, c.iStatus);
    }
}

TEST(HttpRequestReader, TheHeaderTableInAnyLetterCaseWithOptionalWhiteSpace)
{
    struct SCase {
        std::string header;
        // A pointer to member selects the one string field that the row checks, so a single loop
        // covers all headers.
        std::string SHttpRequest::*field;
        std::string value;
    };
    // Names match in any letter case, and blanks and tabs around the value are trimmed, but a
    // blank before the colon makes it another header. The client version ends at the blank after
    // "7.88.1" or, when the name is followed by parentheses, is the text inside them. A
    // Content-Type without a boundary leaves that field empty.
    const SCase cases[] = {
        {"Host: example.test:8080", &SHttpRequest::host, "example.test:8080"},
        {"host:example.test", &SHttpRequest::host, "example.test"},
        {"HOST: \t spaced \t", &SHttpRequest::host, "spaced"},
        {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", &SHttpRequest::transport,
         "RTP/AVP/TCP;unicast;interleaved=0-1"},
        {"Authorization: Basic dXNlcjpwYXNz", &SHttpRequest::authorization, "Basic dXNlcjpwYXNz"},
        {"Range: bytes=100-199", &SHttpRequest::range, "bytes=100-199"},
        {"cookie: usid=abc; x=1", &SHttpRequest::cookie, "usid=abc; x=1"},
        {"Connection: Upgrade", &SHttpRequest::connection, "Upgrade"},
        {"upgrade: websocket", &SHttpRequest::upgrade, "websocket"},
        {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", &SHttpRequest::webSocketKey, "dGhlIHNhbXBsZSBub25jZQ=="},
        {"sec-websocket-protocol: chat", &SHttpRequest::webSocketProtocol, "chat"},
        {"Content-Type: multipart/form-data; boundary=XyZ", &SHttpRequest::boundary, "XyZ"},
        {"Content-Type: text/plain", &SHttpRequest::boundary, ""},
        {"User-Agent: curl/7.88.1", &SHttpRequest::clientName, "curl"},
        {"User-Agent: curl/7.88.1 extra", &SHttpRequest::clientVersion, "7.88.1"},
        {"user-agent: Mozilla (X11; Linux) Gecko", &SHttpRequest::clientVersion, "X11; Linux"},
        {"User-Agent: Lavf", &SHttpRequest::clientName, "Lavf"},
        // A name that only begins like a known one is another header.
        {"Hostname: other", &SHttpRequest::host, ""},
        {"Host : spaced-name", &SHttpRequest::host, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.header);
        const SParsed parsed = ParseAtEveryOffset("GET / HTTP/1.1\r\n" + c.header + "\r\n\r\n");
        ASSERT_EQ(parsed.requests.size(), 1u);
        EXPECT_EQ(parsed.requests[0].*c.field, c.value);
    }
    // CSeq is a number with a flag of its own, so it does not fit the table of string fields.
    const SParsed rtsp = ParseAtEveryOffset("OPTIONS * RTSP/1.0\r\ncseq: 7\r\n\r\n");
    ASSERT_EQ(rtsp.requests.size(), 1u);
    EXPECT_TRUE(rtsp.requests[0].bCSeqSet);
    EXPECT_EQ(rtsp.requests[0].iCSeq, 7);
}

TEST(HttpRequestReader, BodiesAreFramedByContentLengthAndPipelinedRequestsStayApart)
{
    // "hello world" is 11 bytes and the next POST follows without a line end. The second request
    // has an explicit length of 0, so GET /c must begin directly after its empty line.
    const std::string input =
        "POST /a HTTP/1.1\r\ncontent-length: 11\r\n\r\nhello world"
        "POST /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
        "GET /c HTTP/1.1\r\n\r\n";
    const SParsed parsed = ParseAtEveryOffset(input);
    ASSERT_EQ(parsed.requests.size(), 3u);
    EXPECT_EQ(parsed.bodies[0], "hello world");
    EXPECT_EQ(parsed.requests[0].llContentRead, 11);
    EXPECT_TRUE(parsed.requests[0].bContentStored);
    EXPECT_EQ(parsed.requests[1].url, "/b");
    EXPECT_EQ(parsed.requests[1].llContentLength, 0);
    EXPECT_EQ(parsed.requests[2].url, "/c");
    // Every byte belongs to one of the three requests, so nothing may be left over.
    EXPECT_EQ(parsed.consumed, input.size());
}

TEST(HttpRequestReader, InterleavedFramesBetweenRequestsAreSkippedWhole)
{
    // An RTCP report over TCP: '$', channel 1, 16-bit length; its data may
    // hold line ends and even a '$'.
    std::string frame = std::string("$\x01\x00\x0A", 4) + "\r\n$\x80\xC8\r\nXY\n";
    // One frame comes before the first request and two in a row before the second, so skipping
    // must also work when one frame directly follows another. The length 0x000A covers the 10 data
    // bytes, among them two CR LF pairs that must not be taken for line ends.
    const std::string input = frame + "GET_PARAMETER rtsp://h/stream/a.sdp RTSP/1.0\r\nCSeq: 7\r\n\r\n" + frame +
                              frame + "TEARDOWN rtsp://h/stream/a.sdp RTSP/1.0\r\nCSeq: 8\r\n\r\n";
    const SParsed parsed = ParseAtEveryOffset(input);
    ASSERT_EQ(parsed.requests.size(), 2u);
    EXPECT_EQ(parsed.requests[0].iRtspKind, RtspKindGetParameter);
    EXPECT_EQ(parsed.requests[0].iCSeq, 7);
    EXPECT_EQ(parsed.requests[1].iRtspKind, RtspKindTeardown);
    EXPECT_EQ(parsed.requests[1].iCSeq, 8);
    EXPECT_EQ(parsed.consumed, input.size());
}

// The frames' channels and data stay for the link: the first kMaxKeptFrame
// bytes of each, the last kKeptFrames of them.
TEST(HttpRequestReader, InterleavedFramesAreKeptBoundedForTheLink)
{
    CHttpRequestReader reader;
    std::string input;
    // Two frames more than the reader keeps, so the two oldest must drop out.
    const size_t frames = CHttpRequestReader::kKeptFrames + 2;
    for (size_t i = 0; i < frames; ++i) {
        // Lengths differ from frame to frame, so a mix-up would show. The last frame is 500 bytes
        // longer than the part that is kept, which tests the cut.
        const size_t length = i == frames - 1 ? CHttpRequestReader::kMaxKeptFrame + 500 : 20 + i;
        // The frame head is '$', the channel, then the length with its high byte first: frame 1
        // has 21 bytes, so its head ends in 0 and 21. Each frame is filled with a letter of its
        // own.
        input += std::string("$") + static_cast<char>(i) + static_cast<char>(length >> 8) +
                 static_cast<char>(length & 0xFF) + std::string(length, static_cast<char>('a' + i));
    }
    input += "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    int iConsumed = 0;
    // In pieces of 7 bytes.
    size_t at = 0;
    EHttpReadStep step = HttpStepNeedMore;
    while (at < input.size() && step != HttpStepComplete) {
        // With 7 bytes at a time every frame spans several pieces, and the cuts fall at changing
        // places in the 4-byte heads and the data.
        const int iPiece = static_cast<int>(std::min<size_t>(7, input.size() - at));
        step = reader.Feed(reinterpret_cast<const uint8_t*>(input.data()) + at, iPiece, iConsumed);
        // Advances by what was taken, not by the piece size, so bytes left over at a step are
        // offered again.
        at += static_cast<size_t>(iConsumed);
        if (step == HttpStepHeaderComplete)
            reader.BeginBody(false);
    }
    // The reader is not cleared after the loop, so its request can still be read here.
    EXPECT_EQ(reader.Request().iRtspKind, RtspKindOptions);
    int iChannel = -1;
    std::vector<uint8_t> data;
    // Frames come out oldest first. With two dropped, the first one left is number 2, and its
    // channel, length and letter all follow from that index.
    for (size_t i = frames - CHttpRequestReader::kKeptFrames; i < frames; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(reader.TakeInterleavedFrame(iChannel, data));
        EXPECT_EQ(iChannel, static_cast<int>(i));
        // The oversized frame is cut to kMaxKeptFrame, but its remaining 500 bytes were still
        // skipped, or the OPTIONS line after it would not have been found.
        const size_t length = i == frames - 1 ? CHttpRequestReader::kMaxKeptFrame : 20 + i;
        EXPECT_EQ(data, std::vector<uint8_t>(length, static_cast<uint8_t>('a' + i)));
    }
    // Taking a frame removes it, so after kKeptFrames calls none is left.
    EXPECT_FALSE(reader.TakeInterleavedFrame(iChannel, data));
}

// RTSP request lines of no kind served: 400 for a known method with a URL
// of another scheme, 501 for other methods.
TEST(HttpRequestReader, RtspLinesOfNoKindServedNameTheirStatus)
{
    // The method name must match as a whole, so DESCRIBEX counts as unknown and gets 501. "*" is
    // accepted for OPTIONS, but with SET_PARAMETER it gives 400.
    const struct {
        const char* szLine;
        int iRefusal;
    } cases[] = {
        {"ANNOUNCE rtsp://h/s RTSP/1.0", 501},
        {"PAUSE rtsp://h/s RTSP/1.0", 501},
        {"DESCRIBE http://h/s RTSP/1.0", 400},
        {"SET_PARAMETER * RTSP/1.0", 400},
        {"DESCRIBEX rtsp://h/s RTSP/1.0", 501},
        {"DESCRIBE rtsp://h/s RTSP/1.0", 0},
        {"OPTIONS * RTSP/1.0", 0},
        {"GET /a HTTP/1.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szLine);
        const SParsed parsed = ParseAtEveryOffset(std::string(c.szLine) + "\r\n\r\n");
        ASSERT_EQ(parsed.requests.size(), 1u);
        // This status sits in a completed request, unlike GetRefusal(), which ends the parse: the
        // message could be framed, so the reader can go on to the next one.
        EXPECT_EQ(parsed.requests[0].iRtspRefusal, c.iRefusal);
    }
}

TEST(HttpRequestReader, ADollarInsideAHeaderIsText)
{
    // A '$' opens a frame between requests, not at the start of a header line. Read as a frame,
    // "$ab:" would mean channel 'a' with a length of 0x623A, or 25146 bytes, and would swallow the
    // Host header.
    const SParsed parsed = ParseAtEveryOffset("GET /a HTTP/1.1\r\nX: $\x01\r\n$ab: c\r\nHost: h\r\n\r\n");
    ASSERT_EQ(parsed.requests.size(), 1u);
    EXPECT_EQ(parsed.requests[0].host, "h");
}

TEST(HttpRequestReader, AReplyWhoseBodyIsNotReadCompletesAtItsEmptyLine)
{
    const SParsed parsed =
        ParseAtEveryOffset("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false);
    // The second status line is a reply of its own, not body bytes.
    ASSERT_EQ(parsed.requests.size(), 2u);
    // The announced length is still reported although no body byte was read.
    EXPECT_EQ(parsed.requests[0].llContentLength, 1234);
    EXPECT_EQ(parsed.requests[0].llContentRead, 0);
}

TEST(HttpRequestReader, WhatCannotBeFramedIsRefused)
{
    // "X: " and CR LF around them: lines of 1000 and 1001 bytes.
    const std::string fits(995, 'a');
    const std::string tooLong(996, 'a');
    struct SCase {
        std::string input;
        int iRefusal;  // 0: accepted
    };
    // Chunked alone gives 411, but together with a Content-Length the framing is ambiguous and
    // gives 400. Repeated lengths pass if they are equal. 9223372036854775808 is one more than an
    // int64_t can hold. The last row has no line end at all and is refused once the line grows too
    // long.
    const SCase cases[] = {
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 3a\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + fits + "\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nX: " + tooLong + "\r\n\r\n", 431},
        {"GET /" + std::string(2000, 'a'), 431},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 80));
        // The cuts must also agree on `consumed`, so a refusal has to come at the same byte
        // however the input was split.
        const SParsed parsed = ParseAtEveryOffset(c.input);
        EXPECT_EQ(parsed.iRefusal, c.iRefusal);
        // A refused request does not reach HttpStepComplete, so it is not counted.
        EXPECT_EQ(parsed.requests.size(), c.iRefusal == 0 ? 1u : 0u);
    }
}

TEST(HttpRequestReader, ContentLengthsBeyond32BitsAreKept)
{
    CHttpRequestReader reader;
    // The largest value of int64_t, the last one accepted; one more is refused in the test above.
    const std::string header = "POST /big HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n";
    int iConsumed = 0;
    ASSERT_EQ(reader.Feed(reinterpret_cast<const uint8_t*>(header.data()), static_cast<int>(header.size()), iConsumed),
              HttpStepHeaderComplete);
    EXPECT_EQ(reader.Request().llContentLength, INT64_MAX);
    // False asks the reader not to store the body, so no memory is needed for the announced size.
    EXPECT_FALSE(reader.BeginBody(false));
    const std::string chunk(5000, 'x');
    // The bytes are still taken and counted in llContentRead, which keeps the framing right, but
    // GetBody() stays null.
    EXPECT_EQ(reader.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), 5000, iConsumed), HttpStepNeedMore);
    EXPECT_EQ(iConsumed, 5000);
    EXPECT_EQ(reader.Request().llContentRead, 5000);
    EXPECT_EQ(reader.GetBody(), nullptr);
}

TEST(HttpRange, ByteRangesSuffixesAndWhatIsNoRange)
{
    struct SCase {
        const char* szRange;
        bool bResult;
        int64_t llStart;
        int64_t llLength;
        bool bSuffix;
    };
    // Both ends are inclusive, so 100-199 has 199 - 100 + 1 = 100 bytes and 0-0 has one. A length
    // of 0 with an open end means up to the end of the content. For "-500" the length counts from
    // the end, which bSuffix marks. Of several ranges the first is used. 8589934592 is 2^33,
    // beyond 32 bits.
    const SCase cases[] = {
        {"bytes=100-199", true, 100, 100, false},
        {"bytes=500-", true, 500, 0, false},
        {"bytes=-500", true, 0, 500, true},
        // An end before the start is no range: the whole body is served.
        {"bytes=200-100", false, 0, 0, false},
        {"bytes=0-0", true, 0, 1, false},
        {"bytes=5-9,20-30", true, 5, 5, false},
        {"bytes=8589934592-8589934601", true, 8589934592LL, 10, false},
        {"bytes=12", false, 0, 0, false},
        {"bytes=", false, 0, 0, false},
        {"items=1-2", false, 0, 0, false},
        {"bytes=a-b", false, 0, 0, false},
        {"bytes=1-99999999999999999999", false, 0, 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szRange);
        // A new range per case: where parsing fails, the expected zeros show that the fields were
        // left at, or reset to, their defaults.
        SHttpRange range;
        EXPECT_EQ(ParseHttpRange(c.szRange, range), c.bResult);
        EXPECT_EQ(range.llStart, c.llStart);
        EXPECT_EQ(range.llLength, c.llLength);
        EXPECT_EQ(range.bSuffix, c.bSuffix);
    }
}

TEST(HttpReplies, TheReplyTexts)
{
    // The length is 19 because the body is the 17 characters of the text plus CR LF.
    EXPECT_EQ(BuildHttpTextReply(413, "content too large"),
              "HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
              "content too large\r\n");
    EXPECT_EQ(BuildRtspStatusReply(404, "Not Found"), "RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(BuildHttpContentHeader("text/html", true, 5000000000LL),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000000000\r\n\r\n");
    // False for the second argument adds the headers that forbid caching; the row above, with
    // true, has none of them.
    EXPECT_EQ(BuildHttpContentHeader("text/html", false, 3),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\nCache-Control: no-cache, "
              "no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n");
    // A session number of 0 leaves the Session header out. Extra header lines bring their own CR
    // LF; the function adds the empty line.
    EXPECT_EQ(BuildRtspReply(3, 0, "Public: OPTIONS\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nPublic: OPTIONS\r\n\r\n");
    EXPECT_EQ(BuildRtspReply(4, 77, ""), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\n\r\n");
    EXPECT_EQ(BuildRtspContentHeader("RTSP/1.0 200 OK", 2, "application/sdp", 10),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(BuildRtspOptionsKeepAlive(9), "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    std::string request;
    EXPECT_TRUE(BuildHeadKeepAlive("peer.test", request));
    EXPECT_EQ(request, "HEAD / HTTP/1.1\r\nHost: peer.test\r\n\r\n");
    // A host name too long for the request makes the function return false instead of producing a
    // shortened one.
    EXPECT_FALSE(BuildHeadKeepAlive(std::string(300, 'h'), request));
    EXPECT_TRUE(BuildCheckStateRequest("peer.test", request));
    // The same string is passed again, so the text is replaced and not appended.
    EXPECT_EQ(request, "GET /commonapi/checkstate HTTP/1.1\r\nHost: peer.test\r\nAccept: text/plain\r\n\r\n");
}

TEST(HttpReplies, PagesCannotBeTurnedIntoMarkupByTheirTexts)
{
    // The ampersands of the entities themselves must not be escaped again: '<' becomes "&lt;", not
    // "&amp;lt;".
    EXPECT_EQ(BuildHttpErrorPage("<script>alert('x')</script> & more"),
              "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: "
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more</h1></p></body></html>");
    // The target sits in a quoted attribute, so its '&' is written as "&amp;", which a browser
    // turns back into '&' before following the URL.
    EXPECT_EQ(BuildHttpRedirectPage(3, "/next?a=1&b=2"),
              "<html><head><title>Redirect</title><meta http-equiv='refresh' content='3;url=/next?a=1&amp;b=2'/>"
              "</head><body><p>Redirecting</p></body></html>");
    // One target combines a script scheme, a quote that could end the attribute, a tag and a line
    // end; the checks below look for each of them separately.
    const std::string hostile = BuildHttpRedirectPage(0, "javascript:alert(1)'/><script>\r\n");
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
    EXPECT_EQ(hostile.find("javascript:"), std::string::npos);
    EXPECT_EQ(hostile.find('\r'), std::string::npos);
    // The quote cannot end the attribute early.
    EXPECT_EQ(hostile.find("'/>"), hostile.rfind("'/>"));
    const std::string status = BuildServerStatusPage("Relay", "6.6.0.0", "5 seconds", "127.0.0.1");
    EXPECT_NE(status.find("<tr><th>Version</th><td>6.6.0.0</td></tr>"), std::string::npos);
    EXPECT_NE(status.find("<title>Relay</title>"), std::string::npos);
    // A name that is too long gives an empty page text, not a truncated page, so callers can test
    // for empty().
    EXPECT_TRUE(BuildServerStatusPage(std::string(500, 'n'), "6.6.0.0", "", "").empty());
}
