#pragma once
// Digests, signature checks, encodings and random bytes. Binary data travels as
// std::string (bytes, not text). Nothing here throws; failures come back as values.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quillnet {

// SHA-256 of `data`: 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content, read in chunks so large files are never held in memory.
// A missing file fails with ErrorKind::kNotFound.
Result<std::string> sha256FileHex(const std::filesystem::path& file);

// True only when `signature64` is a valid Ed25519 signature of `message` under the raw
// 32-byte public key. Keys or signatures of the wrong size are simply not valid.
bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64);

// Standard base64 (RFC 4648, "+/" alphabet) with padding.
std::string base64Encode(std::string_view data);
// Strict decoding: the length must be a multiple of four, '=' may only close the text
// (at most two of them), no whitespace, and the unused bits of the last character must be
// zero, so every byte string has exactly one accepted encoding. Fails with kMalformed.
Result<std::string> base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);
// Accepts either case; an odd length or a non-hex character fails with kMalformed.
Result<std::string> hexDecode(std::string_view text);

// `n` bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);

}  // namespace quillnet
