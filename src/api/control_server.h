#pragma once
// The loopback HTTP server that serves the page and the JSON control API.
//
// Routes are exact paths; the method is not part of a route (handlers check it through their
// guard); every path not registered gets the page. Before any route runs, a request must
// name our own loopback host and port, carry no foreign Origin, and stay under 1 MiB.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/request_guard.h"
#include "util/error.h"
#include "util/json.h"

namespace httplib {
class Server;
}

namespace quillnet {

inline constexpr size_t kMaxRequestBody = 1024 * 1024;

struct ApiRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string tokenHeader;
  std::multimap<std::string, std::string> query;
  std::string queryParam(const std::string& name) const;
};

struct ApiReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static ApiReply json(const Json& value, int status = 200);
  static ApiReply json(const OrderedJson& value, int status = 200);
  static ApiReply forbidden();
};

using Handler = std::function<ApiReply(const ApiRequest&)>;

class ControlServer {
 public:
  // `csrf` is the run's request token; `fallback` answers every path without a route.
  ControlServer(std::string csrf, Handler fallback);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Registers (or replaces) an exact path. The guard runs first; a refused request gets 403
  // "forbidden" and the handler is not called. Safe while the server runs.
  void handle(const std::string& path, Guard guard, Handler handler);

  // Binds 127.0.0.1 on a port the system chooses; returns the port.
  Result<int> listen();
  // Serves the bound listener on a background thread.
  void start();
  // Closes the listener, waits up to `grace` for requests in progress; returns false when
  // some are still running after it (their threads then outlive this call).
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  int port() const { return port_; }

  // Dispatches a request as the server would after its transport checks (for tests too).
  ApiReply dispatch(const ApiRequest& req) const;

  struct TaskState;

 private:
  struct Route {
    Guard guard;
    Handler handler;
  };
  std::string csrf_;
  Handler fallback_;
  mutable std::shared_mutex routesMu_;
  std::unordered_map<std::string, Route> routes_;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<TaskState> tasks_;
  std::thread serveThread_;
  int port_ = 0;
  int listenFd_ = -1;
};

}  // namespace quillnet
