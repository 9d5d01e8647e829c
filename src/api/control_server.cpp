#include "api/control_server.h"

#include <condition_variable>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace quillnet {

struct ControlServer::TaskState {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
};

namespace {

// Each connection is served on a thread of its own: slow routes (a whole connection
// attempt) must not hold up the page's polling, as a small fixed pool would.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(std::shared_ptr<ControlServer::TaskState> state)
      : state_(std::move(state)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->active;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mu);
      --state->active;
      state->cv.notify_all();
    }).detach();
  }

  // Called when the accept loop ends; ControlServer::stop does the bounded waiting.
  void shutdown() override {}

 private:
  std::shared_ptr<ControlServer::TaskState> state_;
};

void writeReply(httplib::Response& res, ApiReply reply) {
  res.status = reply.status;
  for (auto& [k, v] : reply.headers) res.set_header(k, v);
  // A sized content provider keeps httplib from compressing the reply on every request.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  if (body->empty()) {
    res.set_content("", reply.contentType);
    return;
  }
  res.set_content_provider(body->size(), reply.contentType,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

}  // namespace

std::string ApiRequest::queryParam(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

ApiReply ApiReply::json(const Json& value, int status) {
  return ApiReply{status, "application/json", encodeReply(value), {}};
}
ApiReply ApiReply::json(const OrderedJson& value, int status) {
  return ApiReply{status, "application/json", encodeReply(value), {}};
}
ApiReply ApiReply::forbidden() {
  return ApiReply{403, "text/plain; charset=utf-8", "forbidden\n", {}};
}

ControlServer::ControlServer(std::string csrf, Handler fallback)
    : csrf_(std::move(csrf)), fallback_(std::move(fallback)) {}

ControlServer::~ControlServer() {
  stop(std::chrono::milliseconds(0));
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
  tasks_ = std::make_shared<TaskState>();
  server_ = std::make_unique<httplib::Server>();
  // httplib owns (and deletes) the queue; the counters live on in tasks_ for stop().
  server_->new_task_queue = [state = tasks_] { return new ConnectionTasks(state); };
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxRequestBody);
  server_->set_socket_options([this](socket_t sock) {
  // No SO_REUSEPORT (httplib's default sets it): another local program must not be able
  // to bind our port beside us and take our connections.
#ifdef _WIN32
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#endif
    listenFd_ = static_cast<int>(sock);
  });

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string originText = req.get_header_value("Origin");
    std::optional<std::string_view> origin;
    if (req.has_header("Origin")) origin = originText;
    if (!hostAllowed(host, port_) || !originAllowed(origin, port_)) {
      writeReply(res, ApiReply::forbidden());
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.tokenHeader = req.get_header_value("X-CSRF-Token");
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    writeReply(res, dispatch(r));
  };
  const std::string any = R"(.*)";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);

  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("listen tcp 127.0.0.1:0: cannot bind the control server");
  port_ = port;
  // httplib listens with a backlog of 5; a burst of page requests needs more.
  if (listenFd_ >= 0) ::listen(static_cast<socket_t>(listenFd_), 128);
  return port;
}

void ControlServer::start() {
  if (!server_ || serveThread_.joinable()) return;
  serveThread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running() && serveThread_.joinable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ControlServer::stop(std::chrono::milliseconds grace) {
  if (!server_) return true;
  server_->stop();
  if (serveThread_.joinable()) serveThread_.join();
  bool done = true;
  if (tasks_) {
    std::unique_lock lock(tasks_->mu);
    done = tasks_->cv.wait_for(lock, grace, [&] { return tasks_->active == 0; });
  }
  return done;
}

}  // namespace quillnet
