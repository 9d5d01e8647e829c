/*
 * Tests the HTTP request-head parser, body-framing and keep-alive rules, the Accept-Encoding gzip
 * check, reply formatting, and the incremental RequestReader. The parser tests go from raw head
 * text to a parsed head, then query and header lookups on that head. The reader tests drive
 * RequestReader through feed, state, take, idle and failStatus the way a connection loop would,
 * draining every ready request after each feed. They check that how the stream is split into
 * pieces never changes the outcome and that the head-size limit applies however the bytes arrive.
 */
#include <gtest/gtest.h>

#include "api/http_message.h"

using namespace quillnet;

TEST(HttpMessage, HeadEndAndParsing) {
  EXPECT_FALSE(findHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"));
  // The result is the offset just past the blank line: "GET / HTTP/1.1" is 14 bytes, plus two
  // CRLFs gives 18; with bare LFs it is 14 + 1 + 1 = 16.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\n\nbody"), 16u);

  // One head exercises query decoding, where "%2B" becomes '+' and a literal '+' becomes a space,
  // giving "A+B C". It also covers a key with no value, a repeated key kept twice, a header value
  // trimmed of its surrounding spaces, and header names matched regardless of case.
  auto h = parseRequestHead(
      "POST /api/pair/poll?code=A%2BB+C&empty&x=1&x=2 HTTP/1.1\r\n"
      "Host:  127.0.0.1:5 \r\nX-CSRF-Token: t\r\ncontent-LENGTH: 0\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->method, "POST");
  EXPECT_EQ(h->path, "/api/pair/poll");
  EXPECT_EQ(h->query.find("code")->second, "A+B C");
  EXPECT_EQ(h->query.count("empty"), 1u);
  EXPECT_EQ(h->query.count("x"), 2u);
  EXPECT_EQ(h->get("HOST"), "127.0.0.1:5");
  EXPECT_EQ(h->get("x-csrf-token"), "t");
  EXPECT_TRUE(h->has("Content-Length"));
  EXPECT_FALSE(h->has("Origin"));
  // The path is percent-decoded too, but an escape that is not two hex digits ("%zz") stays as
  // written.
  EXPECT_EQ(parseRequestHead("GET /a%20b%zz HTTP/1.1\r\n\r\n")->path, "/a b%zz");

  // Refused heads: empty input, HTTP/2, a doubled space in the request line, an absolute-URL
  // target, a header line without a colon, a space inside a header name, and a '(' in the method.
  const char* bad[] = {
      "",
      "GET / HTTP/2\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET http://x/ HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
  };
  for (const char* text : bad) EXPECT_FALSE(parseRequestHead(text)) << text;
}

TEST(HttpMessage, BodyFramingAndKeepAlive) {
  struct Case {
    const char* headers;
    BodyFraming::Kind kind;
    size_t length;
  };
  // Every case uses a body limit of 100. With no Content-Length the length is 0. A 21-digit value
  // too big for 64 bits still counts as too large, not malformed. Repeated equal lengths are
  // accepted, differing ones are refused. Any Transfer-Encoding, even identity, and any
  // Content-Encoding count as unsupported.
  const Case cases[] = {
      {"", BodyFraming::kLength, 0},
      {"Content-Length: 12\r\n", BodyFraming::kLength, 12},
      {"Content-Length: 100\r\n", BodyFraming::kLength, 100},
      {"Content-Length: 101\r\n", BodyFraming::kTooLarge, 0},
      {"Content-Length: 184467440737095516160\r\n", BodyFraming::kTooLarge, 0},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", BodyFraming::kLength, 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", BodyFraming::kBadLength, 0},
      {"Content-Length: -1\r\n", BodyFraming::kBadLength, 0},
      {"Content-Length: 1e3\r\n", BodyFraming::kBadLength, 0},
      {"Content-Length:\r\n", BodyFraming::kBadLength, 0},
      {"Transfer-Encoding: chunked\r\n", BodyFraming::kUnsupported, 0},
      {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", BodyFraming::kUnsupported, 0},
      {"Content-Encoding: gzip\r\nContent-Length: 3\r\n", BodyFraming::kUnsupported, 0},
  };
  for (const auto& c : cases) {
    auto h = parseRequestHead(std::string("POST / HTTP/1.1\r\n") + c.headers + "\r\n");
    ASSERT_TRUE(h) << c.headers;
    BodyFraming f = bodyFraming(*h, 100);
    EXPECT_EQ(f.kind, c.kind) << c.headers;
    EXPECT_EQ(f.length, c.length) << c.headers;
  }

  // HTTP/1.1 keeps the connection open unless Connection says close, in any letter case. HTTP/1.0
  // closes unless keep-alive is asked for.
  EXPECT_TRUE(wantsKeepAlive(*parseRequestHead("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(wantsKeepAlive(*parseRequestHead("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n")));
  EXPECT_FALSE(wantsKeepAlive(*parseRequestHead("GET / HTTP/1.0\r\n\r\n")));
  EXPECT_TRUE(
      wantsKeepAlive(*parseRequestHead("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")));
}

// What a client's Accept-Encoding says about gzip: browsers send "gzip, deflate, br"; a
// weight of zero refuses a coding, and naming gzip outweighs "*".
TEST(HttpMessage, AcceptsGzip) {
  // A weight of zero in any spelling refuses gzip, and so do a weight above 1, more than three
  // decimals, or a non-number. Unknown parameters are ignored, and "x-gzip" counts but "gzipped"
  // does not. A refusal of gzip wins over "*" in either order, and also across separate header
  // lines. Empty list elements are skipped.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{""}, false},
      {{"gzip, deflate, br, zstd"}, true},
      {{"br;q=1.0, GZip;q=0.5"}, true},
      {{"x-gzip"}, true},
      {{"deflate, br"}, false},
      {{"identity"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip ; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=0, *"}, false},
      {{"*, gzip;q=0"}, false},
      {{"gzip;q=1.000"}, true},
      {{"gzip;q=1.5"}, false},
      {{"gzip;q=0.0001"}, false},
      {{"gzip;q="}, false},
      {{"gzip;q=abc"}, false},
      {{"gzip;level=9"}, true},
      {{"gzipped"}, false},
      {{"deflate", "gzip"}, true},
      {{"gzip;q=0", "gzip"}, false},
      {{",, ,gzip,"}, true},
  };
  // Each value becomes its own Accept-Encoding line; `shown` brackets them so a failure names the
  // case.
  for (const auto& [values, expected] : cases) {
    std::string head = "GET /api/state HTTP/1.1\r\n";
    std::string shown;
    for (const auto& v : values) {
      head += "Accept-Encoding: " + v + "\r\n";
      shown += "[" + v + "]";
    }
    head += "\r\n";
    const auto parsed = parseRequestHead(head);
    ASSERT_TRUE(parsed) << shown;
    EXPECT_EQ(acceptsGzip(*parsed), expected) << shown;
  }
}

TEST(HttpMessage, ReplyForm) {
  // Extra headers go between Content-Type and Content-Length.
  EXPECT_EQ(
      formatReply(200, "application/json", {{"Cache-Control", "max-age=1"}}, "{}", false, false),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: max-age=1\r\n"
      "Content-Length: 2\r\n\r\n{}");
  // With both flags set, the body is left out while Content-Length still reports its 3 bytes, and
  // Connection: close is added.
  EXPECT_EQ(formatReply(413, "text/plain", {}, "big", true, true),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\n");
}

namespace {

// Feeds `stream` to a reader in pieces of `piece` bytes (0: all at once) and writes down
// what comes out: each request as "METHOD path [body]", a refusal as its status, and
// "more" when the reader still waits at the end.
std::string readAll(std::string_view stream, size_t piece, size_t maxHead = 64,
                    size_t maxBody = 16) {
  RequestReader reader(maxHead, maxBody);
  std::string out;
  // A piece one byte longer than the stream makes the first substr cover all of it.
  if (piece == 0) piece = stream.size() + 1;
  // Feeding stops once the reader has failed.
  for (size_t at = 0; at < stream.size() && reader.state() != RequestReader::State::kFailed;
       at += piece) {
    reader.feed(stream.substr(at, piece));
    // One piece can complete several requests, so all of them are taken before the next feed.
    while (reader.state() == RequestReader::State::kReady) {
      auto r = reader.take();
      out += r.head.method + " " + r.head.path + " [" + r.body + "] ";
    }
  }
  if (reader.state() == RequestReader::State::kFailed) {
    out += std::to_string(reader.failStatus());
  } else if (!reader.idle()) {
    out += "more";
  }
  return out;
}

}  // namespace

// Whatever the pieces the bytes arrive in, the same requests come out, and a head longer
// than the limit is refused (with a small limit here, to see both sides of it).
TEST(RequestReader, OutcomeDependsOnTheBytesNotOnTheirPieces) {
  // "GET /" is 5 bytes, 46 'a's and " HTTP/1.1\r\n\r\n" (13 bytes) make 64, exactly the maxHead
  // that readAll uses.
  const std::string line64 = "GET /" + std::string(64 - 18, 'a') + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(line64.size(), 64u);
  std::string crlfs;
  for (int i = 0; i < 100; ++i) crlfs += "\r\n";
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  };
  // The limit is 64 bytes of head and 16 of body. Leading blank lines count toward the head (10 +
  // 64 = 74 fails). An unsupported coding or a length of 17 gives 413, a lone CR or conflicting
  // lengths give 400. Requests already taken are still reported before a later failure.
  const Case cases[] = {
      {"one request", "GET / HTTP/1.1\r\n\r\n", "GET / [] "},
      {"bare line ends", "GET /a HTTP/1.1\nHost: x\n\n", "GET /a [] "},
      {"body, then the next request",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /q HTTP/1.1\r\n\r\n",
       "POST /p [abc] GET /q [] "},
      {"empty lines before the request line", "\r\n\r\nGET /a HTTP/1.1\r\n\r\n", "GET /a [] "},
      {"bare empty lines before it", "\n\n\nGET /a HTTP/1.1\r\n\r\n", "GET /a [] "},
      {"a line end after a body",
       "POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\nGET /q HTTP/1.1\r\n\r\n",
       "POST /p [x] GET /q [] "},
      {"only empty lines so far", "\r\n\r\n", "more"},
      {"a head not ended yet", "GET / HTTP/1.1\r\nHost: x\r\n", "more"},
      {"a body not whole yet", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "more"},
      {"a lone CR is no empty line", "\rGET / HTTP/1.1\r\n\r\n", "400"},
      {"head exactly at the limit", line64, "GET /" + std::string(46, 'a') + " [] "},
      {"head one byte past it", "GET /" + std::string(47, 'a') + " HTTP/1.1\r\n\r\n", "431"},
      {"a line that never ends", "GET /" + std::string(200, 'a'), "431"},
      {"empty lines count against it", std::string(10, '\n') + line64, "431"},
      {"a stream of empty lines", std::string(200, '\n'), "431"},
      {"a stream of CRLFs", crlfs, "431"},
      {"a second head past it", line64 + "GET /" + std::string(100, 'b'),
       "GET /" + std::string(46, 'a') + " [] 431"},
      {"transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "413"},
      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", "413"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", "400"},
      {"malformed head after a good one", "GET / HTTP/1.1\r\n\r\nBROKEN\r\n\r\n", "GET / [] 400"},
  };
  for (const auto& c : cases) {
    // Piece sizes of 1 and 2 split CRLF pairs, and 64 matches the head limit.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
      EXPECT_EQ(readAll(c.stream, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// The limit is checked as bytes arrive: a 70 KB request line is refused whether it comes in
// one piece (checked only between reads, it used to pass) or a byte at a time, and a head
// arriving a byte at a time is refused as soon as it passes the limit.
TEST(RequestReader, HeadLimitHoldsAtEveryArrival) {
  constexpr size_t kLimit = 64 * 1024;
  // The request line alone is 70000 bytes, past the 65536 limit whichever piece size carries it.
  const std::string request = "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{1000}, size_t{16 * 1024}}) {
    EXPECT_EQ(readAll(request, piece, kLimit, 1024), "431") << "pieces of " << piece;
  }
  RequestReader reader(kLimit, 1024);
  reader.feed("GET /");
  // Starting from the 5 bytes of "GET /", the loop brings the total to exactly kLimit, still
  // allowed; the next single byte makes kLimit + 1 and fails.
  for (size_t fed = 5; fed < kLimit; ++fed) reader.feed("a");
  EXPECT_EQ(reader.state(), RequestReader::State::kNeedHead);
  reader.feed("a");
  EXPECT_EQ(reader.state(), RequestReader::State::kFailed);
  EXPECT_EQ(reader.failStatus(), 431);
  EXPECT_EQ(reader.failText(), "request header too large\n");
}
