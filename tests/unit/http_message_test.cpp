#include <gtest/gtest.h>

#include "api/http_message.h"

using namespace quillnet;

TEST(HttpMessage, HeadEndAndParsing) {
  EXPECT_FALSE(findHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\n\nbody"), 16u);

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
  EXPECT_EQ(parseRequestHead("GET /a%20b%zz HTTP/1.1\r\n\r\n")->path, "/a b%zz");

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

  EXPECT_TRUE(wantsKeepAlive(*parseRequestHead("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(wantsKeepAlive(*parseRequestHead("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n")));
  EXPECT_FALSE(wantsKeepAlive(*parseRequestHead("GET / HTTP/1.0\r\n\r\n")));
  EXPECT_TRUE(
      wantsKeepAlive(*parseRequestHead("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")));
}

TEST(HttpMessage, ReplyForm) {
  EXPECT_EQ(
      formatReply(200, "application/json", {{"Cache-Control", "max-age=1"}}, "{}", false, false),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: max-age=1\r\n"
      "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(formatReply(413, "text/plain", {}, "big", true, true),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\n");
}
