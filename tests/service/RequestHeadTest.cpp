// The check of request heads that the connection front makes before a body is read.

#include "RequestHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvane::service;
using namespace std::string_literals;

namespace
{
// Gives the diagnostic path a 1 MiB body limit and every other path 64 KiB. This lets the rows
// check both the 65537-byte refusal and the 1048576-byte acceptance. The query in
// "/support/diagnostic?x" must be stripped before this is called for that row to pass.
std::size_t bodyLimit (std::string_view path)
{
    return path == "/support/diagnostic" ? 1024 * 1024 : 64 * 1024;
}

HeadVerdict examine (const std::string& bytes)
{
    // Uses the default HeadLimits; the 65-line and over-16-KiB rows expect 431 from them.
    return examineHead (bytes, HeadLimits{}, bodyLimit);
}
} // namespace

TEST (RequestHead, DecidesFromTheHeadAlone)
{
    // A POST request line and Host header with no blank line to end them, so each row appends its
    // own headers and ending.
    const std::string post = "POST /listen/abcdefgh/join HTTP/1.1\r\nHost: x\r\n";
    struct Row
    {
        const char* what;
        std::string bytes;
        HeadVerdict::Kind kind;
        int status;
    };
    using Kind = HeadVerdict::Kind;
    // Each row gives the bytes received so far and the verdict expected: NeedMore when the head is
    // cut short, Complete with status 0, or Refused with the HTTP status to send.
    const std::vector<Row> rows{
        {"a GET", "GET /version HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Complete, 0},
        {"a POST with its length", post + "Content-Length: 2\r\n\r\n", Kind::Complete, 0},
        {"a head still arriving", post + "Content-Len", Kind::NeedMore, 0},
        {"a head of bare line feeds, cut at the limit", "GET / HTTP/1.1\n" + std::string (20000, 'a'),
         Kind::Refused, 431},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", Kind::Refused, 411},
        {"any transfer coding, in any case", post + "transfer-encoding: gzip, chunked\r\n\r\n", Kind::Refused,
         411},
        {"a POST without a length", post + "\r\n", Kind::Refused, 411},
        {"gzip", post + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n", Kind::Refused, 415},
        {"identity is no encoding", post + "Content-Encoding: identity\r\nContent-Length: 2\r\n\r\n",
         Kind::Complete, 0},
        {"a body over the endpoint's limit", post + "Content-Length: 65537\r\n\r\n", Kind::Refused, 413},
        {"a report within its own limit",
         "POST /support/diagnostic?x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", Kind::Complete, 0},
        {"an absurd length", post + "Content-Length: 99999999999999999999\r\n\r\n", Kind::Refused, 400},
        {"a signed length", post + "Content-Length: -1\r\n\r\n", Kind::Refused, 400},
        {"two lengths that differ", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", Kind::Refused,
         400},
        {"two lengths that agree", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n", Kind::Complete,
         0},
        {"a space before a colon", post + "Content-Length : 2\r\n\r\n", Kind::Refused, 400},
        {"a folded line", post + "Content-Length: 2\r\n X: y\r\n\r\n", Kind::Refused, 400},
        {"a line without a colon", post + "Content-Length: 2\r\nnonsense\r\n\r\n", Kind::Refused, 400},
        {"a NUL in a value", post + "X: a\0b\r\nContent-Length: 2\r\n\r\n"s, Kind::Refused, 400},
        {"an expectation other than 100-continue", post + "Expect: something\r\nContent-Length: 2\r\n\r\n",
         Kind::Refused, 417},
        {"a request line without a version", "GET /version\r\n\r\n", Kind::Refused, 400},
        {"65 header lines",
         "GET / HTTP/1.1\r\n" +
             []
             {
                 // Builds 65 distinct X-n header lines, one more than the row expects to be
                 // allowed.
                 std::string lines;
                 for (int i = 0; i < 65; ++i)
                     lines += "X-" + std::to_string (i) + ": 1\r\n";
                 return lines;
             }() +
             "\r\n",
         Kind::Refused, 431},
        {"a head over 16 KiB", "GET / HTTP/1.1\r\nX: " + std::string (16384, 'a') + "\r\n\r\n", Kind::Refused,
         431},
    };
    // Every row is checked even after an earlier one fails, and row.what names the row that
    // failed.
    for (const auto& row : rows)
    {
        const auto verdict = examine (row.bytes);
        EXPECT_EQ (verdict.kind, row.kind) << row.what;
        EXPECT_EQ (verdict.status, row.status) << row.what;
    }
}

// An Expect: 100-continue header is consumed. The head passed on leaves it out, and
// expectsContinue records that the front must answer it.
TEST (RequestHead, HandsOnTheHeadWithoutTheExpectationItAnswers)
{
    const std::string head =
        "POST /support/diagnostic HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
        "Content-Type: application/json\r\n\r\n";
    // Two body bytes follow the head. headBytes must still equal the head's length, so the split
    // falls at the blank line. bodyBytes comes from Content-Length (5), not from what has arrived.
    const auto verdict = examine (head + "{}");
    ASSERT_EQ (verdict.kind, HeadVerdict::Kind::Complete);
    EXPECT_TRUE (verdict.expectsContinue);
    EXPECT_EQ (verdict.headBytes, head.size());
    EXPECT_EQ (verdict.bodyBytes, 5u);
    EXPECT_EQ (verdict.path, "/support/diagnostic");
    // This is the input head with its Expect line removed and every other line in its order.
    EXPECT_EQ (verdict.head, "POST /support/diagnostic HTTP/1.1\r\nContent-Length: 5\r\n"
                             "Content-Type: application/json\r\n\r\n");
}
