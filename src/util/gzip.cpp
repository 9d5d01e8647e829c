#include "util/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace quillnet {
namespace {

// zlib takes lengths as uInt; texts longer than that are fed in slices.
constexpr size_t kSlice = size_t{1} << 30;

uint32_t crcOf(uint32_t crc, std::string_view text) {
  uLong c = crc;
  for (size_t at = 0; at < text.size(); at += kSlice) {
    const size_t n = std::min(kSlice, text.size() - at);
    c = crc32(c, reinterpret_cast<const Bytef*>(text.data() + at), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(c);
}

// zlib's combine takes the second length as z_off_t, which is 32 bits on Windows; pieces
// are shorter than 2 GiB (see deflateText).
uint32_t crcCombine(uint32_t first, uint32_t second, uint64_t secondSize) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Stored blocks: a header byte (not final, type 0; the rest of the byte is padding, as
// whatever comes before ends on a byte boundary), the length and its complement, the bytes.
void appendStored(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, text.size() - at);
    out += '\0';
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(text.substr(at, n));
  }
}

}  // namespace

DeflatedText deflateText(std::string_view text) {
  DeflatedText piece;
  piece.crc = crcOf(0, text);
  piece.size = text.size();

  z_stream z{};
  // Raw deflate (negative window bits): no zlib header or trailer of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Without zlib's memory the text still makes a valid piece, stored as it is.
    appendStored(piece.blocks, text);
    return piece;
  }
  piece.blocks.reserve(text.size() / 8 + 64);
  unsigned char buf[16384];
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(kSlice, text.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // A sync flush after the last input ends the blocks on a byte boundary (with an empty
    // stored block) and writes no final block.
    const bool last = at == text.size();
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      piece.blocks.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return piece;
}

GzipWriter::GzipWriter() {
  // ID1 ID2, deflate, no flags, no time, no extra flags, unknown system.
  static const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  out_.assign(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
}

void GzipWriter::text(std::string_view text) {
  pending_.append(text);
  crc_ = crcOf(crc_, text);
  size_ += text.size();
}

void GzipWriter::deflated(const DeflatedText& piece) {
  flushText();
  out_ += piece.blocks;
  crc_ = crcCombine(crc_, piece.crc, piece.size);
  size_ += piece.size;
}

void GzipWriter::flushText() {
  appendStored(out_, pending_);
  pending_.clear();
}

std::string GzipWriter::finish() {
  flushText();
  // The final block: fixed Huffman codes holding only the end-of-block code.
  out_ += '\x03';
  out_ += '\0';
  putLe32(out_, crc_);
  putLe32(out_, static_cast<uint32_t>(size_));
  return std::move(out_);
}

}  // namespace quillnet
