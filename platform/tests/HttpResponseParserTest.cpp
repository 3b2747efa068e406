/*
 * Feeds whole HTTP responses to the parser in pieces and checks that the outcome does not depend
 * on where the text was cut. Parse gathers the body through the sink callback, stops feeding once
 * the parser leaves StateIncomplete, and can then signal the closed connection. The table covers
 * the ways a body can end and a range of malformed input; a second test covers the limits and a
 * sink that refuses data.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/HttpResponseParser.h"

namespace {

struct SOutcome {
    CHttpResponseParser::EState state;
    int status;
    std::string body;
    int64_t contentLength;
};

// Feeds the text in pieces cut at the offsets, then the close when bClose.
SOutcome Parse(const std::string& text, size_t cut1, size_t cut2, bool bClose)
{
    SOutcome outcome{CHttpResponseParser::StateIncomplete, 0, "", -1};
    CHttpResponseParser parser([&](const uint8_t* p, size_t n) {
        outcome.body.append(reinterpret_cast<const char*>(p), n);
        return true;
    });
    // Four offsets bound three pieces, which may be empty: a text of 10 bytes cut at 4 and 5 gives
    // pieces of 4, 1 and 5. The offsets must not decrease, or the unsigned lengths below would
    // wrap.
    const size_t cuts[] = {0, cut1, cut2, text.size()};
    for (int i = 0; i < 3 && outcome.state == CHttpResponseParser::StateIncomplete; ++i)
        outcome.state = parser.Feed(reinterpret_cast<const uint8_t*>(text.data()) + cuts[i], cuts[i + 1] - cuts[i]);
    // The close decides what is still open: a body without a stated length is complete, while one
    // short of its length or chunks is an error.
    if (bClose && outcome.state == CHttpResponseParser::StateIncomplete)
        outcome.state = parser.FinishAtClose();
    outcome.status = parser.GetStatus();
    outcome.contentLength = parser.GetContentLength();
    return outcome;
}

}  // namespace

TEST(HttpResponseParser, ResponsesSplitAtEveryOffset)
{
    using S = CHttpResponseParser;
    // For a failing response the body column holds what the sink got before the error. In "chunk
    // without its line end" the size is 1, so "a" is delivered and the "b" where the line end
    // belongs is the error. The overflow row has 17 hex digits, 68 bits, which do not fit in 64.
    struct SCase {
        const char* label;
        std::string text;
        bool close;
        S::EState state;
        int status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, S::StateComplete, 200, "hello"},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-length:3\n\nabc", false, S::StateComplete, 200, "abc"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
         false, S::StateComplete, 200, "hello0123456789"},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", false,
         S::StateComplete, 200, "z"},
        {"to the close", "HTTP/1.0 404 Not Found\r\n\r\nmissing", true, S::StateComplete, 404, "missing"},
        {"interim then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false,
         S::StateComplete, 204, ""},
        {"no reason", "HTTP/1.1 302\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, S::StateComplete, 302, ""},
        {"length cut by the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, S::StateError, 200,
         "short"},
        {"chunks cut by the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
         S::StateError, 200, "hel"},
        {"bad status line", "HTTP/2 200 OK\r\n\r\n", false, S::StateError, 0, ""},
        {"status letters", "HTTP/1.1 2x0 OK\r\n\r\n", false, S::StateError, 0, ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", false, S::StateError, 200, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, S::StateError,
         200, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, S::StateError, 200, ""},
        {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, S::StateError, 200, ""},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, S::StateError,
         200, ""},
        {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", false,
         S::StateError, 200, ""},
        {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false,
         S::StateError, 200, "a"},
    };
    for (const SCase& c : cases) {
        for (size_t cut1 = 0; cut1 <= c.text.size(); ++cut1) {
            // The second cut makes the middle piece empty, a single byte, or all the rest. The
            // single byte catches state lost between a CR and its LF; std::min keeps the offset
            // inside the text.
            for (size_t cut2 : {cut1, std::min(cut1 + 1, c.text.size()), c.text.size()}) {
                const SOutcome outcome = Parse(c.text, cut1, cut2, c.close);
                ASSERT_EQ(outcome.state, c.state) << c.label << " cut " << cut1 << "," << cut2;
                ASSERT_EQ(outcome.body, c.body) << c.label << " cut " << cut1;
                // The status is compared for complete responses only.
                if (c.state == S::StateComplete) {
                    ASSERT_EQ(outcome.status, c.status) << c.label;
                }
            }
        }
    }
}

TEST(HttpResponseParser, BoundsAndAbort)
{
    // A header line past the limit, and too many header bytes in all.
    const std::string longLine = "HTTP/1.1 200 OK\r\nX: " + std::string(CHttpResponseParser::kMaxLineLength, 'a');
    EXPECT_EQ(Parse(longLine, longLine.size() / 2, longLine.size(), true).state, CHttpResponseParser::StateError);
    std::string many = "HTTP/1.1 200 OK\r\n";
    // The loop runs to kMaxHeaderCount inclusive, so it writes one header too many. The block is
    // otherwise well formed and would complete at the close, so the error has to come from a
    // limit.
    for (size_t i = 0; i <= CHttpResponseParser::kMaxHeaderCount; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    EXPECT_EQ(Parse(many, 0, many.size(), true).state, CHttpResponseParser::StateError);

    // The sink stops the body.
    std::string seen;
    CHttpResponseParser parser([&](const uint8_t* p, size_t n) {
        seen.append(reinterpret_cast<const char*>(p), n);
        return false;
    });
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    // The sink's refusal wins although its one call already got all four bytes of the body.
    EXPECT_EQ(parser.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()), CHttpResponseParser::StateAborted);
    EXPECT_EQ(seen, "body");
    // The headers stay readable after an abort, and their names match without regard to case.
    EXPECT_EQ(parser.GetContentLength(), 4);
    ASSERT_NE(parser.FindHeader("content-LENGTH"), nullptr);
    EXPECT_EQ(*parser.FindHeader("content-length"), "4");
}
