#include "util/crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "util/strings.h"

#ifdef _WIN32
#include "util/crypto_windows.inc"
#else
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quillnet {
namespace {

// Random bytes come from the system's generator, not OpenSSL's: the program draws its
// per-run keys first thing at start, and OpenSSL's generator would load the library's
// configuration and providers (a few milliseconds, and a failure with a broken
// openssl.cnf) before the first request needs them.
Status fillFromSystemRandom(char* out, size_t n) {
  size_t off = 0;
  while (off < n) {
    const ssize_t got = getrandom(out + off, n - off, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random bytes: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace
}  // namespace quillnet
#endif

namespace quillnet {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kFileChunk = 64 * 1024;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Value of a base64 character, or -1 for anything outside the standard alphabet.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// OpenSSL keeps a per-thread error queue; drain it so a failure here does not show up
// later as a stale error in an unrelated TLS call on the same thread.
void clearOpensslErrors() {
  ERR_clear_error();
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  return out;
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

Result<std::string> sha256FileHex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) {
      return fail("open " + file.string() + ": no such file", ErrorKind::kNotFound);
    }
    return fail("open " + file.string() + ": cannot open for reading");
  }

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    clearOpensslErrors();
    return fail("sha256 " + file.string() + ": cannot set up the digest");
  }
  std::string buf(kFileChunk, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), got) != 1) {
      clearOpensslErrors();
      return fail("sha256 " + file.string() + ": digest update failed");
    }
  }
  // A clean end sets eofbit; badbit alone means the read itself failed (EISDIR, EIO).
  if (in.bad() || !in.eof()) return fail("read " + file.string() + ": read error");

  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len) != 1) {
    clearOpensslErrors();
    return fail("sha256 " + file.string() + ": digest final failed");
  }
  return hexEncode(digest);
}

bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64) {
  if (publicKey32.size() != kEd25519KeySize || signature64.size() != kEd25519SignatureSize) {
    return false;
  }
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey32),
                                          publicKey32.size()));
  if (!key) {
    clearOpensslErrors();
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument must be null (one-shot API only).
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    clearOpensslErrors();
    return false;
  }
  const int rc = EVP_DigestVerify(ctx.get(), bytes(signature64), signature64.size(), bytes(message),
                                  message.size());
  clearOpensslErrors();
  return rc == 1;
}

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes(data)[i]} << 16) | (uint32_t{bytes(data)[i + 1]} << 8) |
                       uint32_t{bytes(data)[i + 2]};
    out += kBase64Alphabet[(v >> 18) & 0x3f];
    out += kBase64Alphabet[(v >> 12) & 0x3f];
    out += kBase64Alphabet[(v >> 6) & 0x3f];
    out += kBase64Alphabet[v & 0x3f];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes(data)[i]} << 16;
    out += kBase64Alphabet[(v >> 18) & 0x3f];
    out += kBase64Alphabet[(v >> 12) & 0x3f];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes(data)[i]} << 16) | (uint32_t{bytes(data)[i + 1]} << 8);
    out += kBase64Alphabet[(v >> 18) & 0x3f];
    out += kBase64Alphabet[(v >> 12) & 0x3f];
    out += kBase64Alphabet[(v >> 6) & 0x3f];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("base64: length " + std::to_string(text.size()) + " is not a multiple of 4",
                ErrorKind::kMalformed);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    // Padding is legal only in the final quantum, and only as "xx==" or "xxx=".
    size_t pad = 0;
    if (last && text[q + 3] == '=') pad = text[q + 2] == '=' ? 2 : 1;
    std::array<int, 4> v{};
    for (size_t k = 0; k < 4 - pad; ++k) {
      v[k] = base64Value(text[q + k]);
      if (v[k] < 0) {
        return fail("base64: illegal character at offset " + std::to_string(q + k),
                    ErrorKind::kMalformed);
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // The bits that fall past the last whole byte must be zero; otherwise several texts
    // would decode to the same bytes.
    if ((pad == 2 && (n & 0xffff) != 0) || (pad == 1 && (n & 0xff) != 0)) {
      return fail("base64: non-zero trailing bits at offset " + std::to_string(q),
                  ErrorKind::kMalformed);
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string hexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) appendHexByte(out, c, HexCase::kLower);
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return fail("hex: odd length " + std::to_string(text.size()), ErrorKind::kMalformed);
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigitValue(text[i]);
    const int lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return fail("hex: invalid character at offset " + std::to_string(hi < 0 ? i : i + 1),
                  ErrorKind::kMalformed);
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = fillFromSystemRandom(out.data(), n); !st) return fail(st.error());
  return out;
}

}  // namespace quillnet
