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

// Whether the connection stays open after the reply to this request.
bool wantsKeepAlive(const RequestHead& head);

// "HTTP/1.1 <status> <reason>" with the given headers, Content-Length and, when `close`,
// "Connection: close". A reply to HEAD carries the length but not the body.
std::string formatReply(int status, std::string_view contentType,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body, bool close, bool headOnly);

}  // namespace quillnet
