// The control server's transport as a hostile local program or a busy browser meets it:
// body framing, connection limits, slow senders and shutdown with connections open.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "api/control_server.h"
#include "util/socket.h"

using namespace quillnet;
using namespace std::chrono_literals;

namespace {

const std::string kCsrf = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

// One client connection whose reads wait at most a generous time-out.
class RawConn {
 public:
  explicit RawConn(int port) : s_(connectLoopback(port)) {}
  ~RawConn() { closeSocket(s_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return s_ != kNoSocket; }
  bool send(const std::string& text) { return sendAll(s_, text); }

  // Reads one reply (head and Content-Length body); empty when the connection ended first.
  std::string readReply() {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        size_t cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + len) {
          std::string reply = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return reply;
        }
      }
      if (waitReadable(s_, 20s) != WaitResult::kReady || fill() <= 0) return {};
    }
  }

  // True when the server has ended the connection within `within` (end of stream or reset).
  bool closedWithin(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (waitReadable(s_, left) != WaitResult::kReady) return false;
      if (fill() <= 0) return true;
    }
  }

 private:
  long fill() {
    char c[4096];
    long n = receiveSome(s_, c, sizeof c);
    if (n > 0) buf_.append(c, static_cast<size_t>(n));
    return n;
  }
  SocketHandle s_ = kNoSocket;
  std::string buf_;
};

struct TransportTest : ::testing::Test {
  std::unique_ptr<ControlServer> server;
  std::atomic<int> calls{0};
  int port = 0;

  void startServer(ServerLimits limits = {}) {
    server = std::make_unique<ControlServer>(
        kCsrf, kKey,
        [](const ApiRequest&) {
          return ApiReply{200, "text/html", "page", {}};
        },
        std::move(limits));
    server->handle("/count", Guard::kNone, [this](const ApiRequest& req) {
      ++calls;
      return ApiReply{200, "text/plain", "body=" + req.body, {}};
    });
    auto p = server->listen();
    ASSERT_TRUE(p.has_value());
    port = *p;
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // Our own Host line, and the access key that every request here presents.
  std::string host() const {
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Quillnet-Key: " + kKey + "\r\n";
  }

  // Waits (bounded) until the server counts `n` live connections.
  bool waitConnections(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (server->connectionCount() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

std::string statusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

TEST_F(TransportTest, CodedOrOversizedBodiesAreRefusedBeforeAnyOfItIsRead) {
  startServer();
  // Only the head is sent: each refusal must come without waiting for (or reading) a body.
  const std::string cases[] = {
      "POST /count HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n",
      "POST /count HTTP/1.1\r\n" + host() + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n",
      "POST /count HTTP/1.1\r\n" + host() + "Content-Length: 104857600\r\n\r\n",
      "POST /count HTTP/1.1\r\n" + host() + "Content-Length: 99999999999999999999999\r\n\r\n",
  };
  for (const auto& head : cases) {
    RawConn c(port);
    ASSERT_TRUE(c.send(head));
    std::string reply = c.readReply();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large") << head;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_TRUE(c.closedWithin(5s)) << head;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(TransportTest, BodyFramingOfWhatIsAccepted) {
  startServer();
  RawConn c(port);
  // No length and no transfer coding: the body is empty, answered without waiting for more.
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\n" + host() + "\r\n"));
  std::string reply = c.readReply();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.substr(reply.size() - 5), "body=");
  // The same connection carries the next request, and a body with its length.
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\n" + host() + "Content-Length: 7\r\n\r\n{\"a\":1}"));
  reply = c.readReply();
  EXPECT_EQ(reply.substr(reply.size() - 12), "body={\"a\":1}");
  // Two requests in one write (pipelined) are both answered, in order.
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\n" + host() + "Content-Length: 1\r\n\r\nx" +
                     "GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  std::string first = c.readReply(), second = c.readReply();
  EXPECT_EQ(first.substr(first.size() - 6), "body=x");
  EXPECT_EQ(second.substr(second.size() - 5), "body=");
  EXPECT_EQ(calls.load(), 4);
  // A malformed head or conflicting lengths end the connection with 400.
  for (const std::string& bad :
       {std::string("BROKEN\r\n\r\n"),
        "POST /count HTTP/1.1\r\n" + host() + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET http://evil.example/ HTTP/1.1\r\n" + host() + "\r\n"}) {
    RawConn b(port);
    ASSERT_TRUE(b.send(bad));
    EXPECT_EQ(statusLine(b.readReply()), "HTTP/1.1 400 Bad Request") << bad;
  }
  EXPECT_EQ(calls.load(), 4);
}

// The head's limit holds as bytes arrive: a 70 KB request line is refused whether it comes
// in one write (which the server takes in several reads) or in many small ones.
TEST_F(TransportTest, AHeadPastItsLimitIsRefusedHoweverItArrives) {
  startServer();
  const std::string request =
      "GET /count?" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host() + "\r\n";
  ASSERT_GT(request.size(), kMaxRequestHead);
  for (size_t piece : {request.size(), size_t{1000}}) {
    RawConn c(port);
    // Once refused, the rest may find the connection gone: a failed write ends the sending.
    for (size_t at = 0; at < request.size(); at += piece) {
      if (!c.send(request.substr(at, piece))) break;
    }
    std::string reply = c.readReply();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 431 Request Header Fields Too Large")
        << "writes of " << piece;
    EXPECT_TRUE(c.closedWithin(5s)) << "writes of " << piece;
  }
  EXPECT_EQ(calls.load(), 0);
}

// Empty lines before a request line are skipped (a client may end a body with a line end).
TEST_F(TransportTest, EmptyLinesBeforeARequestAreSkipped) {
  startServer();
  RawConn c(port);
  ASSERT_TRUE(c.send("\r\n\r\nGET /count HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\n" + host() + "Content-Length: 1\r\n\r\nx\r\n\n"));
  std::string withBody = c.readReply();
  EXPECT_EQ(withBody.substr(withBody.size() - 6), "body=x");
  ASSERT_TRUE(c.send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(statusLine(c.readReply()), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(TransportTest, ConnectionsBeyondTheCapAreClosedAndServiceResumes) {
  ServerLimits limits;
  limits.maxConnections = 4;
  limits.idleTimeout = 60s;
  startServer(limits);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(waitConnections(4));
  RawConn extra(port);
  EXPECT_TRUE(extra.closedWithin(10s)) << "a fifth connection was kept";

  held.pop_back();  // one slot frees up
  ASSERT_TRUE(waitConnections(3));
  RawConn next(port);
  ASSERT_TRUE(next.send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(statusLine(next.readReply()), "HTTP/1.1 200 OK");
}

TEST_F(TransportTest, AFailedTaskStartClosesOnlyThatConnection) {
  ServerLimits limits;
  std::atomic<int> starts{0};
  limits.startTask = [&](std::function<void()> fn) {
    if (starts++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(fn)).detach();
  };
  startServer(limits);
  RawConn first(port);
  EXPECT_TRUE(first.closedWithin(10s));
  RawConn second(port);
  ASSERT_TRUE(second.send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(statusLine(second.readReply()), "HTTP/1.1 200 OK");
  EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(TransportTest, ATricklingRequestHeadIsCutOffAtItsDeadline) {
  ServerLimits limits;
  limits.requestDeadline = 300ms;
  startServer(limits);
  RawConn slow(port);
  ASSERT_TRUE(slow.send("GET /count HTTP/1.1\r\n"));
  // One header byte every 50 ms keeps any per-read time limit from firing; only a deadline
  // on the whole head ends it. The trickle would last 20 s.
  bool cut = false;
  for (int i = 0; i < 400 && !cut; ++i) {
    if (!slow.send("X")) break;
    cut = slow.closedWithin(50ms);
  }
  EXPECT_TRUE(cut) << "the server kept a request head open past its deadline";
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(TransportTest, ShutdownClosesIdleConnectionsAndWaitsForRunningHandlers) {
  startServer();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  server->handle("/slow", Guard::kNone, [&](const ApiRequest&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ApiReply{200, "text/plain", "done", {}};
  });

  // Idle keep-alive connections, as a browser holds them.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
    ASSERT_FALSE(idle.back()->readReply().empty());
  }
  RawConn busy(port);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\n" + host() + "\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  // The idle connections end at once, long before any keep-alive limit...
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(2s));
  // ...and a request on one of them is not dispatched.
  EXPECT_FALSE(idle[0]->send("GET /count HTTP/1.1\r\n" + host() + "\r\n") &&
               !idle[0]->readReply().empty());
  // The server waits for the handler that is still running.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::string reply = busy.readReply();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  stopped.get();
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_EQ(calls.load(), 3);
  server.reset();  // destroying the stopped server touches no connection task's memory
}

TEST_F(TransportTest, NothingIsDispatchedOnceDispatchingStopped) {
  startServer();
  RawConn open(port);
  ASSERT_TRUE(open.send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_FALSE(open.readReply().empty());
  server->stopDispatching();
  ASSERT_TRUE(open.send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_TRUE(open.readReply().empty());
  RawConn fresh(port);
  ASSERT_TRUE(fresh.send("GET /count HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_TRUE(fresh.readReply().empty());
  EXPECT_EQ(calls.load(), 1);
}
