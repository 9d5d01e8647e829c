#pragma once
// The HTTP/1.1 message forms the control server reads and writes: the request head, the
// framing of its body, and the reply.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnet {

struct RequestHead {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::multimap<std::string, std::string> query;
  bool http10 = false;
  // Header names in lower case, values without surrounding white space, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  bool has(std::string_view name) const;
  // The first value of a header; empty when absent.
  std::string get(std::string_view name) const;
};

// Where the head ends in `buffer` (the index just past the empty line), or nullopt while
// the empty line has not arrived yet.
std::optional<size_t> findHeadEnd(std::string_view buffer);

// Parses a request head (the request line and the header lines, with the closing empty
// line). nullopt for anything that is not a well-formed HTTP/1.x request in origin form.
std::optional<RequestHead> parseRequestHead(std::string_view head);

// How the body of a request is framed, decided from its head alone.
struct BodyFraming {
  enum Kind {
    kLength,       // `length` bytes follow (0 when the head names no length)
    kUnsupported,  // a transfer or content coding, which the page never sends
    kTooLarge,     // a declared length over the limit
    kBadLength,    // a length that is not one decimal number
  } kind = kLength;
  size_t length = 0;
};
BodyFraming bodyFraming(const RequestHead& head, size_t maxBody);

// Whether the client takes a gzip-encoded reply: its Accept-Encoding headers name "gzip"
// (or "x-gzip"), or "*" without naming it, with a weight above zero.
bool acceptsGzip(const RequestHead& head);

// Whether the connection stays open after the reply to this request.
bool wantsKeepAlive(const RequestHead& head);

// The requests of one connection, read from its bytes in whatever pieces they arrive: the
// outcome depends on the bytes alone, never on how they were cut up. Empty lines before a
// request line are skipped, as clients may send one after a body. A head (with those empty
// lines) must end within `maxHead` bytes and is refused as soon as it has passed them.
class RequestReader {
 public:
  enum class State {
    kNeedHead,  // the head has not ended yet
    kNeedBody,  // head() is read; its body has not arrived whole
    kReady,     // head() and body() are complete
    kFailed,    // the request is refused with failStatus(); the connection is done
  };

  RequestReader(size_t maxHead, size_t maxBody) : maxHead_(maxHead), maxBody_(maxBody) {}

  // Adds bytes that arrived. Nothing is taken in a failed state.
  void feed(std::string_view bytes);

  State state() const { return state_; }
  // Whether no byte of the next request has arrived (what the connection waits for while
  // idle between requests).
  bool idle() const { return state_ == State::kNeedHead && skipped_ == 0 && buf_.empty(); }
  // 400 (malformed), 413 (a body we do not read) or 431 (head too large); with a short
  // explanation for the reply's body.
  int failStatus() const { return failStatus_; }
  std::string_view failText() const;

  // Valid from kNeedBody on.
  const RequestHead& head() const { return head_; }
  size_t bodyLength() const { return bodyLength_; }

  struct Request {
    RequestHead head;
    std::string body;
  };
  // Hands out the kReady request and goes on with the bytes that followed it (a pipelined
  // next request, which may already be ready or refused).
  Request take();

 private:
  void advance();
  void fail(int status);

  size_t maxHead_;
  size_t maxBody_;
  State state_ = State::kNeedHead;
  int failStatus_ = 0;
  // Bytes not consumed yet: the head being read, or the body and what follows it.
  std::string buf_;
  // Empty lines skipped before the current request line.
  size_t skipped_ = 0;
  // Where the search for the head's end goes on: every line end before it is decided.
  size_t scanned_ = 0;
  RequestHead head_;
  size_t bodyLength_ = 0;
};

// "HTTP/1.1 <status> <reason>" with the given headers, Content-Length and, when `close`,
// "Connection: close". A reply to HEAD carries the length but not the body.
std::string formatReply(int status, std::string_view contentType,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body, bool close, bool headOnly);

}  // namespace quillnet
