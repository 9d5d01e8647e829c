#include "api/control_server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/http_message.h"

namespace quillnet {

namespace {

constexpr int kListenBacklog = 128;
constexpr size_t kReadChunk = 16 * 1024;
// After refusing a request whose body we will not read, keep reading (and dropping) for a
// moment, so that closing with unread data does not reset the connection before the peer
// has read our refusal.
constexpr auto kLingerAfterRefusal = std::chrono::milliseconds(1000);
// When too many descriptors are open accept fails at once with the connection still
// queued; pause instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(20);
constexpr auto kAcceptPoll = std::chrono::milliseconds(250);
constexpr auto kStopCheck = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

void startThread(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

// Reads more bytes into `reader` before `deadline`; false at the end of the stream, on an
// error, when the deadline passed or when `stopping` was raised. Shutting a socket down
// wakes a waiting reader at once on Linux but not on every Windows stack, so the wait is
// cut into slices that look at `stopping`.
bool readMore(SocketHandle s, RequestReader& reader, Clock::time_point deadline,
              const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping.load(std::memory_order_relaxed)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    WaitResult w = waitReadable(s, std::min(left, kStopCheck));
    if (w == WaitResult::kTimeout) continue;
    if (w != WaitResult::kReady) return false;
    char chunk[kReadChunk];
    long n = receiveSome(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
    return true;
  }
}

void refuseAndLinger(SocketHandle s, int status, std::string_view body) {
  const bool sent = sendAll(s, formatReply(status, "text/plain; charset=utf-8", {}, body,
                                           /*close=*/true, /*headOnly=*/false));
  if (!sent) return;
  shutdownSend(s);
  const auto until = Clock::now() + kLingerAfterRefusal;
  char chunk[kReadChunk];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || waitReadable(s, left) != WaitResult::kReady) return;
    if (receiveSome(s, chunk, sizeof chunk) <= 0) return;
  }
}

}  // namespace

std::optional<std::string> ApiRequest::queryParam(const std::string& name) const {
  auto it = query.lower_bound(name);
  if (it == query.end() || it->first != name) return std::nullopt;
  return it->second;
}

ApiReply ApiReply::json(const Json& value, int status) {
  return ApiReply{status, "application/json", encodeReply(value), {}};
}
ApiReply ApiReply::json(const OrderedJson& value, int status) {
  return ApiReply{status, "application/json", encodeReply(value), {}};
}
ApiReply ApiReply::jsonText(std::string body, int status) {
  return ApiReply{status, "application/json", std::move(body), {}};
}
ApiReply ApiReply::forbidden() {
  return ApiReply{403, "text/plain; charset=utf-8", "forbidden\n", {}};
}

ControlServer::ControlServer(std::string csrf, std::string accessKey, Handler fallback,
                             ServerLimits limits)
    : csrf_(std::move(csrf)),
      accessKey_(std::move(accessKey)),
      fallback_(std::move(fallback)),
      limits_(std::move(limits)) {
  if (!limits_.startTask) limits_.startTask = startThread;
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::handle(const std::string& path, Guard guard, Handler handler) {
  std::unique_lock lock(routesMu_);
  routes_[path] = Route{guard, std::move(handler)};
}

ApiReply ControlServer::dispatch(const ApiRequest& req) const {
  std::shared_lock lock(routesMu_);
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    lock.unlock();
    return fallback_(req);
  }
  Route route = it->second;
  lock.unlock();
  if (!guardPasses(route.guard, req.method, req.tokenHeader, csrf_)) return ApiReply::forbidden();
  return route.handler(req);
}

Result<int> ControlServer::listen() {
  if (listener_.handle != kNoSocket) return port_;
  auto l = listenLoopback(kListenBacklog);
  if (!l) return fail(l.error());
  listener_ = *l;
  port_ = l->port;
  return port_;
}

void ControlServer::start() {
  std::lock_guard lock(mu_);
  if (listener_.handle == kNoSocket || acceptThread_.joinable() || stopping_) return;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ControlServer::stopDispatching() {
  std::lock_guard lock(mu_);
  dispatching_ = false;
}

size_t ControlServer::connectionCount() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void ControlServer::stop() {
  std::thread acceptor;
  {
    std::lock_guard lock(mu_);
    dispatching_ = false;
    stopping_ = true;
    firstReply_.notify_all();
    acceptor = std::move(acceptThread_);
    // Wakes the accept loop at once (where the system supports it; it polls otherwise).
    if (listener_.handle != kNoSocket) shutdownSocket(listener_.handle);
  }
  if (acceptor.joinable()) acceptor.join();
  std::unique_lock lock(mu_);
  closeSocket(listener_.handle);
  listener_.handle = kNoSocket;
  // Idle connections (a browser keeps a few open) end now; a connection whose handler is
  // running writes its reply and then ends.
  for (auto& [id, c] : connections_) {
    if (!c.inHandler) shutdownSocket(c.socket);
  }
  allDone_.wait(lock, [&] { return connections_.empty(); });
}

void ControlServer::acceptLoop() {
  for (;;) {
    if (stopping_) return;
    if (waitReadable(listener_.handle, kAcceptPoll) != WaitResult::kReady) continue;
    SocketHandle s = acceptConnection(listener_.handle);
    if (s == kNoSocket) {
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || connections_.size() >= limits_.maxConnections) {
        closeSocket(s);
        continue;
      }
      id = nextId_++;
      connections_[id] = Connection{s, false};
    }
    try {
      limits_.startTask([this, id, s] { serveConnection(id, s); });
    } catch (const std::exception&) {
      // No task to serve it: this one connection is dropped, the server carries on.
      finishConnection(id, s);
    }
  }
}

bool ControlServer::enterHandler(uint64_t id) {
  std::lock_guard lock(mu_);
  if (!dispatching_) return false;
  connections_[id].inHandler = true;
  return true;
}

bool ControlServer::isDispatching() const {
  std::lock_guard lock(mu_);
  return dispatching_;
}

bool ControlServer::leaveHandler(uint64_t id) {
  std::lock_guard lock(mu_);
  connections_[id].inHandler = false;
  if (!replied_) {
    replied_ = true;
    firstReply_.notify_all();
  }
  return dispatching_;
}

bool ControlServer::waitForFirstReply(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  firstReply_.wait_for(lock, limit, [&] { return replied_ || stopping_; });
  return replied_;
}

void ControlServer::finishConnection(uint64_t id, SocketHandle socket) {
  std::lock_guard lock(mu_);
  closeSocket(socket);
  connections_.erase(id);
  // Notified under the lock: once it is released this task touches the server no more, and
  // stop() may return and the server be destroyed.
  allDone_.notify_all();
}

// Waits for the next request's head: up to the idle limit for its first byte, then until
// `deadline` (the request's own limit, counted from then) for the rest. False when the
// connection ended, the time ran out or the server stops.
bool ControlServer::readHead(SocketHandle s, RequestReader& reader,
                             Clock::time_point& deadline) const {
  if (reader.idle() && !readMore(s, reader, Clock::now() + limits_.idleTimeout, stopping_)) {
    return false;
  }
  deadline = Clock::now() + limits_.requestDeadline;
  while (reader.state() == RequestReader::State::kNeedHead) {
    if (!readMore(s, reader, deadline, stopping_)) return false;
  }
  return true;
}

// Reads the body, first telling a client that asked so to go on sending it.
bool ControlServer::readBody(SocketHandle s, RequestReader& reader,
                             Clock::time_point deadline) const {
  const RequestHead& head = reader.head();
  if (reader.state() == RequestReader::State::kNeedBody && !head.http10 &&
      head.get("expect").find("100-continue") != std::string::npos) {
    if (!sendAll(s, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (reader.state() == RequestReader::State::kNeedBody) {
    if (!readMore(s, reader, deadline, stopping_)) return false;
  }
  return true;
}

// The transport's checks of a head: the page's own host and origin, and the access key.
bool ControlServer::admitted(const RequestHead& head, Access access) const {
  std::optional<std::string_view> origin;
  std::string originText = head.get("origin");
  if (head.has("origin")) origin = originText;
  return hostAllowed(head.get("host"), port_) && originAllowed(origin, port_) &&
         access != Access::kRefused;
}

ApiReply ControlServer::answer(Access access, const ApiRequest& req) const {
  if (access == Access::kEnter) {
    return ApiReply{200, std::string(kEnterContentType), std::string(kEnterPage),
                    enterHeaders(accessKey_)};
  }
  try {
    return dispatch(req);
  } catch (const std::exception&) {
    return ApiReply{500, "text/plain; charset=utf-8", "internal error\n", {}};
  }
}

void ControlServer::serveConnection(uint64_t id, SocketHandle s) {
  tuneConnection(s, limits_.sendTimeout);
  RequestReader reader(kMaxRequestHead, kMaxRequestBody);
  for (;;) {
    Clock::time_point deadline;
    if (!readHead(s, reader, deadline)) break;
    if (reader.state() == RequestReader::State::kFailed) {
      refuseAndLinger(s, reader.failStatus(), reader.failText());
      break;
    }
    // Refusals come before the body is read: a stranger's request costs no more than its head.
    const Access access = accessFor(reader.head(), accessKey_);
    if (!admitted(reader.head(), access)) {
      const ApiReply no = ApiReply::forbidden();
      refuseAndLinger(s, no.status, no.body);
      break;
    }
    if (!readBody(s, reader, deadline)) break;

    RequestReader::Request in = reader.take();
    ApiRequest req;
    req.method = std::move(in.head.method);
    req.path = std::move(in.head.path);
    req.query = std::move(in.head.query);
    req.tokenHeader = in.head.get("x-csrf-token");
    req.acceptsGzip = acceptsGzip(in.head);
    req.body = std::move(in.body);
    bool keepAlive = wantsKeepAlive(in.head);

    if (!enterHandler(id)) break;
    const ApiReply reply = answer(access, req);
    // The connection counts as busy until its reply is out, so that a shutdown beginning
    // now (the quit route's own reply among them) does not cut the reply off.
    if (!isDispatching()) keepAlive = false;
    const bool sent = sendAll(s, formatReply(reply.status, reply.contentType, reply.headers,
                                             reply.body, !keepAlive, req.method == "HEAD"));
    if (!leaveHandler(id)) keepAlive = false;
    if (!sent || !keepAlive) break;
  }
  finishConnection(id, s);
}

}  // namespace quillnet
