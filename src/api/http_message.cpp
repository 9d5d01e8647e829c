#include "api/http_message.h"

#include <algorithm>
#include <charconv>

#include "util/strings.h"
#include "util/url.h"

namespace quillnet {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

bool RequestHead::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreAsciiCase(h.first, name); });
}

std::string RequestHead::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return {};
}

std::optional<size_t> findHeadEnd(std::string_view buffer) {
  // Lines end in CRLF; a bare LF is taken as well, as most servers do.
  for (size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;

  RequestHead out;
  std::string_view start = lines[0];
  size_t sp1 = start.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  size_t sp2 = start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = start.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || target.front() != '/') return std::nullopt;
  if (version == "HTTP/1.0") {
    out.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  out.method = std::string(method);

  size_t q = target.find('?');
  out.path = percentDecodeLenient(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    size_t hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        std::string key = percentDecodeLenient(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos
                                ? std::string()
                                : percentDecodeLenient(pair.substr(eq + 1), true);
        out.query.emplace(std::move(key), std::move(value));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return std::nullopt;  // also refuses white space before the colon
    out.headers.emplace_back(toLowerAscii(name),
                             std::string(trimHttpSpace(line.substr(colon + 1))));
  }
  return out;
}

BodyFraming bodyFraming(const RequestHead& head, size_t maxBody) {
  // A chunked body has no size known in advance and a coded body can inflate far beyond
  // its transferred size; the page sends neither, so neither is read at all.
  if (head.has("transfer-encoding") || head.has("content-encoding")) {
    return {BodyFraming::kUnsupported, 0};
  }
  std::optional<size_t> length;
  for (const auto& [k, v] : head.headers) {
    if (k != "content-length") continue;
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec == std::errc::invalid_argument || end != v.data() + v.size()) {
      return {BodyFraming::kBadLength, 0};
    }
    if (ec == std::errc::result_out_of_range) return {BodyFraming::kTooLarge, 0};
    if (length && *length != n) return {BodyFraming::kBadLength, 0};
    length = n;
  }
  if (length && *length > maxBody) return {BodyFraming::kTooLarge, 0};
  // Without a length (and without a transfer coding) a request has no body.
  return {BodyFraming::kLength, length.value_or(0)};
}

bool wantsKeepAlive(const RequestHead& head) {
  std::string conn = toLowerAscii(head.get("connection"));
  if (head.http10) return conn.find("keep-alive") != std::string::npos;
  return conn.find("close") == std::string::npos;
}

namespace {

// The weight of a coding's element ("gzip;q=0.5"): whether it is above zero. A weight that
// is not a valid qvalue counts as zero, so that a garbled header gets the plain form.
bool weightAboveZero(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = trimHttpSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || toLowerAscii(trimHttpSpace(param.substr(0, eq))) != "q") {
      continue;
    }
    const std::string_view q = trimHttpSpace(param.substr(eq + 1));
    // qvalue: "0" or "1", optionally "." and up to three digits (only zeros after a "1").
    if (q.empty() || (q[0] != '0' && q[0] != '1') || q.size() > 5) return false;
    if (q.size() > 1 && q[1] != '.') return false;
    bool anyNonZero = q[0] == '1';
    for (size_t i = 2; i < q.size(); ++i) {
      if (q[i] < '0' || q[i] > '9' || (q[0] == '1' && q[i] != '0')) return false;
      if (q[i] != '0') anyNonZero = true;
    }
    return anyNonZero;
  }
  return true;
}

}  // namespace

bool acceptsGzip(const RequestHead& head) {
  std::optional<bool> gzip;
  bool any = false;
  for (const auto& [name, value] : head.headers) {
    if (name != "accept-encoding") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semi = element.find(';');
      const std::string coding = toLowerAscii(trimHttpSpace(element.substr(0, semi)));
      const bool wanted = weightAboveZero(
          semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
      if (coding == "gzip" || coding == "x-gzip") {
        if (!gzip) gzip = wanted;
      } else if (coding == "*") {
        any = any || wanted;
      }
    }
  }
  return gzip.value_or(any);
}

void RequestReader::feed(std::string_view bytes) {
  if (state_ == State::kFailed) return;
  buf_.append(bytes);
  advance();
}

std::string_view RequestReader::failText() const {
  switch (failStatus_) {
    case 431:
      return "request header too large\n";
    case 413:
      return "request body too large\n";
    default:
      return "bad request\n";
  }
}

void RequestReader::fail(int status) {
  state_ = State::kFailed;
  failStatus_ = status;
  buf_.clear();
  buf_.shrink_to_fit();
}

RequestReader::Request RequestReader::take() {
  Request out;
  if (state_ != State::kReady) return out;
  out.head = std::move(head_);
  out.body = buf_.substr(0, bodyLength_);
  buf_.erase(0, bodyLength_);
  head_ = RequestHead();
  bodyLength_ = 0;
  skipped_ = 0;
  scanned_ = 0;
  state_ = State::kNeedHead;
  advance();
  return out;
}

void RequestReader::advance() {
  if (state_ == State::kNeedHead) {
    // Empty lines (CRLF or a bare LF) before the request line are skipped. They count
    // against the head's limit, so that a stream of them cannot go on for ever.
    size_t blank = 0;
    for (;;) {
      if (blank < buf_.size() && buf_[blank] == '\n') {
        blank += 1;
      } else if (blank + 1 < buf_.size() && buf_[blank] == '\r' && buf_[blank + 1] == '\n') {
        blank += 2;
      } else {
        break;
      }
    }
    if (blank > 0) {
      skipped_ += blank;
      buf_.erase(0, blank);
    }

    // The head ends at the first empty line. The search goes on where the last one stopped,
    // so that a head arriving a byte at a time costs no more than one arriving whole; a line
    // end whose next bytes have not arrived is looked at again.
    std::optional<size_t> end;
    size_t i = scanned_;
    while ((i = buf_.find('\n', i)) != std::string::npos) {
      if (i + 1 >= buf_.size()) break;
      if (buf_[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (buf_[i + 1] == '\r') {
        if (i + 2 >= buf_.size()) break;
        if (buf_[i + 2] == '\n') {
          end = i + 3;
          break;
        }
      }
      ++i;
    }
    scanned_ = i == std::string::npos ? buf_.size() : i;

    // Checked on every arrival: a head that has passed the limit without ending is refused
    // however its bytes were cut up.
    if (skipped_ + (end ? *end : buf_.size()) > maxHead_) return fail(431);
    if (!end) return;
    auto head = parseRequestHead(std::string_view(buf_).substr(0, *end));
    if (!head) return fail(400);
    const BodyFraming framing = bodyFraming(*head, maxBody_);
    switch (framing.kind) {
      case BodyFraming::kUnsupported:
      case BodyFraming::kTooLarge:
        return fail(413);
      case BodyFraming::kBadLength:
        return fail(400);
      case BodyFraming::kLength:
        break;
    }
    head_ = std::move(*head);
    bodyLength_ = framing.length;
    buf_.erase(0, *end);
    skipped_ = 0;
    scanned_ = 0;
    state_ = State::kNeedBody;
  }
  if (state_ == State::kNeedBody && buf_.size() >= bodyLength_) state_ = State::kReady;
}

std::string formatReply(int status, std::string_view contentType,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body, bool close, bool headOnly) {
  std::string out;
  out.reserve(160 + (headOnly ? 0 : body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += body;
  return out;
}

}  // namespace quillnet
