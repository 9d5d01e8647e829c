// Arbitrary bytes as one connection's stream into the control server's request reader, as
// the server feeds it: whole, a byte at a time, and in pieces of varying size. The reader
// must never crash, and must read the same requests (or the same refusal) however the
// bytes were cut up; every request it hands out must keep its own framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_message.h"

namespace {

// Small limits, so that short inputs reach them too.
constexpr size_t kMaxHead = 512;
constexpr size_t kMaxBody = 256;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void describe(std::string& out, const quillnet::RequestReader::Request& r) {
  using quillnet::BodyFraming;
  const quillnet::RequestHead& h = r.head;
  check(!h.method.empty() && !h.path.empty() && h.path.front() == '/');
  const BodyFraming framing = quillnet::bodyFraming(h, kMaxBody);
  check(framing.kind == BodyFraming::kLength && framing.length == r.body.size());
  out += h.method + '\0' + h.path + '\0' + (h.http10 ? "1.0" : "1.1") + '\0';
  for (const auto& [k, v] : h.query) out += k + '=' + v + '\0';
  for (const auto& [k, v] : h.headers) out += k + ':' + v + '\0';
  out += quillnet::wantsKeepAlive(h) ? "keep\n" : "close\n";
  out += r.body + '\n';
}

// What the reader makes of `stream` fed in pieces whose sizes `nextPiece` gives.
template <typename NextPiece>
std::string readStream(std::string_view stream, NextPiece nextPiece) {
  using State = quillnet::RequestReader::State;
  quillnet::RequestReader reader(kMaxHead, kMaxBody);
  std::string out;
  size_t at = 0;
  while (at < stream.size() && reader.state() != State::kFailed) {
    const size_t n = nextPiece();
    reader.feed(stream.substr(at, n));
    at += n;
    while (reader.state() == State::kReady) describe(out, reader.take());
    if (reader.state() == State::kNeedBody) check(reader.bodyLength() <= kMaxBody);
  }
  switch (reader.state()) {
    case State::kFailed: {
      const int status = reader.failStatus();
      check(status == 400 || status == 413 || status == 431);
      check(!reader.failText().empty());
      out += "refused " + std::to_string(status);
      break;
    }
    case State::kNeedHead:
      out += reader.idle() ? "idle" : "head";
      break;
    case State::kNeedBody:
      out += "body";
      break;
    case State::kReady:
      check(false);  // every ready request was taken
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::string whole = readStream(stream, [&] { return stream.size(); });
  check(readStream(stream, [] { return size_t{1}; }) == whole);
  // Pieces of 1 to 64 bytes, chosen from the input itself so that a failure repeats.
  uint32_t state = 2166136261u;
  for (unsigned char c : stream) state = (state ^ c) * 16777619u;
  check(readStream(stream, [&] {
          state = state * 1103515245u + 12345u;
          return size_t{1} + (state >> 16) % 64;
        }) == whole);
  return 0;
}
