#pragma once
// A gzip body put together from pieces, so that a large text that rarely changes is
// compressed once and then sent inside many replies whose other parts change every time.
//
// A piece compressed ahead of time is a run of raw deflate blocks that starts with no
// history and ends on a byte boundary without a final block, so that it can stand anywhere
// in a deflate stream. The small parts around it go in as stored (uncompressed) blocks,
// which costs nothing to make; the member's CRC-32 is combined from the pieces' own.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillnet {

struct DeflatedText {
  std::string blocks;  // raw deflate blocks, byte-aligned, none of them final
  uint32_t crc = 0;    // CRC-32 of the text
  uint64_t size = 0;   // length of the text
};

// Compresses `text` for use as a piece (zlib level 6). A piece's text must be shorter than
// 2 GiB (zlib's CRC arithmetic takes its length as a 32-bit number on Windows); the texts
// this is for are a few megabytes at most.
DeflatedText deflateText(std::string_view text);

class GzipWriter {
 public:
  GzipWriter();
  // Text sent as it is.
  void text(std::string_view text);
  // A piece compressed ahead of time.
  void deflated(const DeflatedText& piece);
  // The whole member: header, blocks, the final block and the trailer. The writer is spent.
  std::string finish();

 private:
  void flushText();

  std::string out_;
  std::string pending_;  // text not yet written as stored blocks
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace quillnet
