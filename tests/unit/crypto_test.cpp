/*
 * Checks the hashing, signature, encoding and random helpers against fixed vectors and edge cases.
 * SHA-256 is tested both in memory and over files, with the Sha256File fixture giving each test
 * its own temporary directory. Ed25519 verification must accept two known vectors and reject any
 * altered bit, message, key or size. Base64 and hex decoding must be strict and return kMalformed
 * on bad input. The random source is checked for length and freshness.
 */
#include "util/crypto.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnet {
namespace {

namespace fs = std::filesystem;

// Decodes a hex literal used by the tests. A bad literal fails the current test, and an empty
// string is returned, so the test goes on to fail a comparison instead of dereferencing an empty
// result.
std::string unhex(std::string_view text) {
  auto r = hexDecode(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string();
}

// ---------------------------------------------------------------- SHA-256

struct ShaCase {
  std::string input;
  std::string hex;
};

// Each vector is checked three ways: the hex digest, the raw digest against the decoded hex, and
// the raw length of 32 bytes.
TEST(Sha256, KnownVectors) {
  const std::vector<ShaCase> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << c.input;
    EXPECT_EQ(sha256(c.input), unhex(c.hex)) << c.input;
    EXPECT_EQ(sha256(c.input).size(), 32u);
  }
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process ID and the test name, so concurrent runs and
    // separate tests never share a directory. The removal first clears anything left by an aborted
    // earlier run.
    dir_ = fs::temp_directory_path() /
           ("quillnet-crypto-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // Binary mode writes each byte unchanged, so the file holds exactly the string being hashed.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

TEST_F(Sha256File, MatchesInMemoryDigest) {
  // Larger than one read chunk and not a multiple of it, with every byte value present,
  // so a chunking or signedness mistake changes the digest.
  std::string big;
  // For example, i = 1 gives 7, and i = 300 gives (2100 + 1) & 0xff = 53. The i / 251 term shifts
  // the pattern as i grows.
  for (size_t i = 0; i < 200'003; ++i) big += static_cast<char>((i * 7 + i / 251) & 0xff);
  const std::vector<std::string> contents = {"", "abc", big};
  for (size_t i = 0; i < contents.size(); ++i) {
    const fs::path p = write("f" + std::to_string(i), contents[i]);
    auto r = sha256FileHex(p);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, sha256Hex(contents[i])) << "content #" << i;
  }
  // This also pins the file digest of "abc" directly to the known hex value.
  EXPECT_EQ(*sha256FileHex(write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Sha256File, MissingFileIsNotFound) {
  auto r = sha256FileHex(dir_ / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound)) << r.error().message();
}

// Only the error kind is pinned down: a directory must fail, but not as kNotFound.
TEST_F(Sha256File, DirectoryIsAnError) {
  auto r = sha256FileHex(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is(ErrorKind::kNotFound));
}

// ---------------------------------------------------------------- Ed25519

// RFC 8032, section 7.1, TEST 1 and TEST 2.
struct Ed25519Vector {
  const char* name;
  std::string publicKey;
  std::string message;
  std::string signature;
};

// Keys are 32 raw bytes and signatures 64 raw bytes. The first vector signs an empty message and
// the second a single byte.
std::vector<Ed25519Vector> rfc8032Vectors() {
  return {
      {"test1", unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
       unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {"test2", unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
       unhex("72"),
       unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
             "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
  };
}

TEST(Ed25519, AcceptsRfc8032Vectors) {
  for (const auto& v : rfc8032Vectors()) {
    EXPECT_TRUE(ed25519Verify(v.publicKey, v.message, v.signature)) << v.name;
  }
}

TEST(Ed25519, RejectsAnyAlteration) {
  for (const auto& v : rfc8032Vectors()) {
    SCOPED_TRACE(v.name);
    // Flip single bits across the signature (both R and S halves) and the key.
    for (size_t bit : {0u, 7u, 255u, 256u, 511u}) {
      std::string sig = v.signature;
      // bit / 8 selects the byte and bit % 8 the bit within it. Bit 255 flips 0x80 in byte 31, the
      // end of R, and bit 256 flips 0x01 in byte 32, the start of S.
      sig[bit / 8] = static_cast<char>(sig[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(ed25519Verify(v.publicKey, v.message, sig)) << "signature bit " << bit;
    }
    std::string key = v.publicKey;
    key[0] = static_cast<char>(key[0] ^ 1);
    EXPECT_FALSE(ed25519Verify(key, v.message, v.signature));

    // A changed message: a flipped bit, or one byte more.
    if (!v.message.empty()) {
      std::string msg = v.message;
      msg[0] = static_cast<char>(msg[0] ^ 0x01);
      EXPECT_FALSE(ed25519Verify(v.publicKey, msg, v.signature));
    }
    EXPECT_FALSE(ed25519Verify(v.publicKey, v.message + "x", v.signature));
  }
  // Each vector's signature belongs to its own key only.
  const auto vs = rfc8032Vectors();
  // The first vector's message and signature must fail under the second vector's key.
  EXPECT_FALSE(ed25519Verify(vs[1].publicKey, vs[0].message, vs[0].signature));
}

// The key must be exactly 32 raw bytes and the signature exactly 64. Appending a NUL shows that
// extra input is not truncated away, and a 64-character hex key is rejected rather than decoded.
TEST(Ed25519, WrongSizesAreRejected) {
  const auto v = rfc8032Vectors()[1];
  struct SizeCase {
    const char* name;
    std::string key;
    std::string sig;
  };
  const std::vector<SizeCase> cases = {
      {"empty key", "", v.signature},
      {"short key", v.publicKey.substr(0, 31), v.signature},
      {"long key", v.publicKey + '\0', v.signature},
      {"empty signature", v.publicKey, ""},
      {"short signature", v.publicKey, v.signature.substr(0, 63)},
      {"long signature", v.publicKey, v.signature + '\0'},
      {"hex instead of raw key", hexEncode(v.publicKey), v.signature},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ed25519Verify(c.key, v.message, c.sig)) << c.name;
  }
}

// ---------------------------------------------------------------- base64

TEST(Base64, EncodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Exercises '+', '/' and bytes with the high bit set.
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error().message();
    EXPECT_EQ(*back, plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, covering the one-pad, no-pad
  // and two-pad endings.
  for (size_t len : {254u, 255u, 256u}) {
    const std::string s = all.substr(0, len);
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string text;
    const char* why;
  };
  // A one-byte group uses 8 of its 12 bits, so the low 4 bits of the second character must be
  // zero: Q is 16 but R is 17 and h is 33. A two-byte group uses 16 of its 18 bits: 8 is 60,
  // ending in binary 00, while 9 is 61 and / is 63.
  const std::vector<Case> rejected = {
      {"Zg", "missing padding"},
      {"Zm8", "missing padding"},
      {"Zm9vYg", "missing padding"},
      {"Zg=", "length not a multiple of 4"},
      {"Zg===", "length not a multiple of 4"},
      {"Z===", "three padding characters"},
      {"====", "only padding"},
      {"Zg==Zm9v", "padding in the middle"},
      {"Zm=v", "'=' before a data character"},
      {"Zm9v=g==", "'=' at the start of the last group"},
      {"Zm9v\nYmFy", "newline"},
      {"Zm9v YmFy", "space"},
      {" Zm9vYmF", "leading space"},
      {"Zm9vYmFy\n", "trailing newline"},
      {"Zm9-", "URL-safe alphabet '-'"},
      {"Zm9_", "URL-safe alphabet '_'"},
      {"Zm9*", "character outside the alphabet"},
      {std::string("Zm\0v", 4), "NUL byte"},
      {"Zm9\xc3", "non-ASCII byte"},
      {"QR==", "non-zero trailing bits (one byte)"},
      {"Zh==", "non-zero trailing bits (one byte)"},
      {"Zm9=", "non-zero trailing bits (two bytes)"},
      {"Zm/=", "non-zero trailing bits (two bytes)"},
  };
  for (const auto& c : rejected) {
    // Decode from an exactly sized heap copy so an address-sanitized run also catches a
    // decoder that reads past the end of a short input.
    const std::vector<char> exact(c.text.begin(), c.text.end());
    auto r = base64Decode(std::string_view(exact.data(), exact.size()));
    ASSERT_FALSE(r.has_value()) << c.why << ": \"" << c.text << "\"";
    EXPECT_TRUE(r.error().is(ErrorKind::kMalformed)) << c.why;
  }
  // The canonical forms next to the rejected ones decode.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"QQ==", "A"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm4=", "fn"},
  };
  for (const auto& [text, plain] : accepted) {
    auto r = base64Decode(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, plain) << text;
  }
}

// ---------------------------------------------------------------- hex

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Decoding accepts either case, including mixed case. Odd length, non-hex characters, a 0x
  // prefix and whitespace are all rejected as kMalformed.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"00", true, std::string(1, '\0')},
      {"abcdef", true, "\xab\xcd\xef"},
      {"ABCDEF", true, "\xab\xcd\xef"},
      {"aBcD09", true, "\xab\xcd\x09"},
      {"ff80", true, "\xff\x80"},
      {"a", false, ""},
      {"abc", false, ""},
      {"0g", false, ""},
      {"g0", false, ""},
      {"0x10", false, ""},
      {" 1", false, ""},
      {"12 ", false, ""},
      {"1-", false, ""},
  };
  for (const auto& c : cases) {
    auto r = hexDecode(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << "\"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      EXPECT_TRUE(r.error().is(ErrorKind::kMalformed)) << c.text;
    }
  }
}

TEST(Hex, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 byte values survive an encode and decode round trip.
  EXPECT_EQ(*hexDecode(hexEncode(all)), all);
}

// ---------------------------------------------------------------- random

TEST(RandomBytes, LengthAndFreshness) {
  // Zero is included: an empty draw must succeed and be empty.
  for (size_t n : {0u, 1u, 16u, 32u, 1000u}) {
    auto r = randomBytes(n);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->size(), n);
  }
  // Two 32-byte draws colliding has probability 2^-256: equality means a broken source.
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The draw must also differ from an all-zero buffer.
  EXPECT_NE(*a, std::string(32, '\0'));
}

}  // namespace
}  // namespace quillnet
