#include "util/gzip.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/gunzip.h"

namespace quillnet {
namespace {

std::string repetitiveJson(size_t servers) {
  std::string s = "[";
  for (size_t i = 0; i < servers; ++i) {
    if (i) s += ',';
    s += R"({"tag":"Нидерланды #)" + std::to_string(i) +
         R"(","server":"node.example.net","server_port":443,"flow":"xtls-rprx-vision"})";
  }
  return s + "]";
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A member is text pieces and pieces deflated ahead of time in any order; decoded it is
// their concatenation, with a CRC-32 and a length a strict decoder accepts.
TEST(GzipWriter, PiecesInAnyOrderDecodeToTheirConcatenation) {
  struct Piece {
    bool deflated;
    std::string text;
  };
  const std::string json = repetitiveJson(3000);
  const std::string noise = randomBytes(100000);
  const std::string longText(70000, 'x');  // over one stored block's 65,535 bytes
  const std::vector<std::pair<std::string, std::vector<Piece>>> cases = {
      {"nothing", {}},
      {"one empty text", {{false, ""}}},
      {"one empty deflated piece", {{true, ""}}},
      {"text only", {{false, "{\"a\":"}, {false, "1}\n"}}},
      {"deflated only", {{true, json}}},
      {"text around a piece", {{false, "{\"servers\":"}, {true, json}, {false, "}\n"}}},
      {"pieces back to back", {{true, json}, {true, "[1,2]"}, {true, json}}},
      {"a long text between pieces", {{true, "[]"}, {false, longText}, {true, json}}},
      {"incompressible bytes", {{false, "a"}, {true, noise}, {false, noise}}},
  };
  for (const auto& [what, pieces] : cases) {
    SCOPED_TRACE(what);
    GzipWriter w;
    std::string expected;
    for (const auto& p : pieces) {
      if (p.deflated) {
        w.deflated(deflateText(p.text));
      } else {
        w.text(p.text);
      }
      expected += p.text;
    }
    const std::string body = w.finish();
    const auto decoded = test::gunzip(body);
    ASSERT_TRUE(decoded.has_value()) << "not a valid gzip member";
    EXPECT_EQ(*decoded, expected);
  }
}

// The point of the exercise: a large repetitive text shrinks once and the same piece serves
// every member; a member with it is about its size, not the text's.
TEST(GzipWriter, ADeflatedPieceIsReusedAcrossMembers) {
  const std::string json = repetitiveJson(3000);
  const DeflatedText piece = deflateText(json);
  EXPECT_EQ(piece.size, json.size());
  EXPECT_LT(piece.blocks.size(), json.size() / 10);
  for (const std::string counters : {"{\"down\":1,", "{\"down\":123456789,"}) {
    GzipWriter w;
    w.text(counters);
    w.text("\"servers\":");
    w.deflated(piece);
    w.text("}\n");
    const std::string body = w.finish();
    EXPECT_LT(body.size(), piece.blocks.size() + 100);
    EXPECT_EQ(test::gunzip(body), counters + "\"servers\":" + json + "}\n");
  }
}

// The decoder the test relies on refuses what it should: a damaged CRC, a cut-off member,
// bytes after it.
TEST(GzipWriter, TheCheckingDecoderRefusesDamagedMembers) {
  GzipWriter w;
  w.text("{\"a\":");
  w.deflated(deflateText(repetitiveJson(10)));
  w.text("}");
  const std::string body = w.finish();
  ASSERT_TRUE(test::gunzip(body).has_value());
  std::string badCrc = body;
  badCrc[badCrc.size() - 8] ^= 1;
  EXPECT_FALSE(test::gunzip(badCrc).has_value());
  std::string badSize = body;
  badSize[badSize.size() - 1] ^= 1;
  EXPECT_FALSE(test::gunzip(badSize).has_value());
  EXPECT_FALSE(test::gunzip(body.substr(0, body.size() - 3)).has_value());
  EXPECT_FALSE(test::gunzip(body + "x").has_value());
}

}  // namespace
}  // namespace quillnet
