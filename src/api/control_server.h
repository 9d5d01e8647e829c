#pragma once
// The loopback HTTP server that serves the page and the JSON control API.
//
// Routes are exact paths; the method is not part of a route (handlers check it through their
// guard); every path not registered gets the page. Before any route runs, a request must
// name our own loopback host and port, carry no foreign Origin, stay under 1 MiB, and
// present the run's access key (see accessFor; only the logo is served without it).
//
// Each connection is served by a task of its own, up to a cap; a request head and body must
// arrive within a deadline of their own, so that slow or idle local connections cannot hold
// the page out. Once shutdown begins no further request is dispatched, idle connections are
// closed at once, and stop() returns only after the last connection task has ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/http_message.h"
#include "api/request_guard.h"
#include "util/error.h"
#include "util/json.h"
#include "util/socket.h"

namespace quillnet {

inline constexpr size_t kMaxRequestBody = 1024 * 1024;
// A request line with its headers; the page's are well under 2 KiB.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

struct ApiRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string tokenHeader;
  std::multimap<std::string, std::string> query;
  // The client takes a gzip-encoded reply (its Accept-Encoding).
  bool acceptsGzip = false;
  // The first value of a query parameter as it came (not whichever of its repeats); none
  // when the query does not name it.
  std::optional<std::string> queryParam(const std::string& name) const;
};

struct ApiReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static ApiReply json(const Json& value, int status = 200);
  static ApiReply json(const OrderedJson& value, int status = 200);
  // A JSON reply already encoded (with its line end).
  static ApiReply jsonText(std::string body, int status = 200);
  static ApiReply forbidden();
};

using Handler = std::function<ApiReply(const ApiRequest&)>;

struct ServerLimits {
  // Connections served at once; further ones are closed as soon as they are accepted.
  size_t maxConnections = 128;
  // From the first byte of a request until its head and body have arrived. A request that
  // has arrived runs as long as its handler needs.
  std::chrono::milliseconds requestDeadline{10000};
  // How long an open connection may wait for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{5000};
  // A peer that stops reading our reply is dropped after this long.
  std::chrono::milliseconds sendTimeout{10000};
  // Starts a connection task; may throw std::system_error like std::thread does, in which
  // case that one connection is closed. Replaceable for tests.
  std::function<void(std::function<void()>)> startTask;
};

class ControlServer {
 public:
  // `csrf` is the run's request token and `accessKey` the key every request must present
  // (an empty key lets nothing but the logo through); `fallback` answers every path without
  // a route.
  ControlServer(std::string csrf, std::string accessKey, Handler fallback,
                ServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Registers (or replaces) an exact path. The guard runs first; a refused request gets 403
  // "forbidden" and the handler is not called. Safe while the server runs.
  void handle(const std::string& path, Guard guard, Handler handler);

  // Binds 127.0.0.1 on a port the system chooses; returns the port.
  Result<int> listen();
  // Accepts and serves connections on background tasks.
  void start();
  // From now on no request is dispatched: requests already in their handlers finish and
  // get their replies, every other request is dropped with its connection. Called when the
  // program is asked to quit, before anything is torn down.
  void stopDispatching();
  // Stops dispatching, closes the listener and every idle connection, and waits until the
  // last connection task has ended (requests in progress finish first).
  void stop();

  // Waits until a reply to some request has gone out, the server stops, or `limit` has
  // passed, whichever comes first; whether a reply has gone out.
  bool waitForFirstReply(std::chrono::milliseconds limit);

  int port() const { return port_; }
  // Connection tasks currently alive.
  size_t connectionCount() const;

  // Dispatches a request as the server would after its transport and access checks.
  ApiReply dispatch(const ApiRequest& req) const;

 private:
  struct Route {
    Guard guard;
    Handler handler;
  };
  struct Connection {
    SocketHandle socket = kNoSocket;
    bool inHandler = false;
  };

  void acceptLoop();
  void serveConnection(uint64_t id, SocketHandle socket);
  bool readHead(SocketHandle s, RequestReader& reader,
                std::chrono::steady_clock::time_point& deadline) const;
  bool readBody(SocketHandle s, RequestReader& reader,
                std::chrono::steady_clock::time_point deadline) const;
  bool admitted(const RequestHead& head, Access access) const;
  ApiReply answer(Access access, const ApiRequest& req) const;
  // Marks the connection as running a handler; false when dispatching has stopped.
  bool enterHandler(uint64_t id);
  // Marks the reply as sent; returns whether dispatching goes on.
  bool leaveHandler(uint64_t id);
  bool isDispatching() const;
  void finishConnection(uint64_t id, SocketHandle socket);

  std::string csrf_;
  std::string accessKey_;
  Handler fallback_;
  ServerLimits limits_;
  mutable std::shared_mutex routesMu_;
  std::unordered_map<std::string, Route> routes_;

  mutable std::mutex mu_;
  std::condition_variable allDone_;
  std::condition_variable firstReply_;
  bool replied_ = false;
  bool dispatching_ = true;
  // Set under mu_ (so that no connection is registered after stop() has looked), read without
  // it by the accept loop and by connection tasks waiting for input.
  std::atomic<bool> stopping_{false};
  uint64_t nextId_ = 0;
  std::map<uint64_t, Connection> connections_;

  Listener listener_;
  std::thread acceptThread_;
  int port_ = 0;
};

}  // namespace quillnet
