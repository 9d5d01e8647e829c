/*
 * Runs HttpClient against real sockets on 127.0.0.1. Recording TestHttpServer instances report the
 * method, headers, target and SNI name that reached them. RawListener works at the socket level:
 * it reads a request head byte for byte, or never accepts so a connection hangs. The tests cover
 * methods, headers, redirects, body caps, time-outs, refused connections, proxies from the options
 * and from the environment, TLS through pins that send a name and port to a local address, and CA
 * files. Most tests pass their options through direct() so that proxy variables are ignored. The
 * system-roots checks rerun this program in a mount namespace of its own.
 */
#include "util/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/scoped_env.h"
#include "fixtures/test_http_server.h"
#include "util/socket.h"
#include "util/url.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestPki;

// Tests reach 127.0.0.1 directly whatever proxy the environment names; the proxy tests
// set up the environment they need themselves.
HttpClientOptions direct(HttpClientOptions options = {}) {
  options.noProxy = true;
  return options;
}

using test::ScopedEnv;

// Starts a connection to 127.0.0.1:port without waiting for it to be answered; false when
// the attempt could not even be made.
bool startConnecting(int port, SocketHandle& out) {
  // Both address and port go in network byte order; the cast assumes a port in 0..65535.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
#ifdef _WIN32
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // The handle is handed out before the non-blocking switch, so the caller can still close it when
  // a later step fails.
  out = static_cast<SocketHandle>(s);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return false;
  // A non-blocking connect that is still under way reports WSAEWOULDBLOCK. That counts as started,
  // since the kernel finishes or drops the handshake on its own.
  return ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
         ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  // SOCK_NONBLOCK makes connect return at once. A blocking connect against a full backlog would
  // wait for its own time-out.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  out = fd;
  // EINPROGRESS is the POSIX form of "still connecting" and counts as started.
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
         errno == EINPROGRESS;
#endif
}

// A TCP socket listening on 127.0.0.1 that accepts only when told to: until then the
// kernel completes handshakes into the backlog and nothing is answered.
class RawListener {
 public:
  // When listenLoopback fails, the handle stays kNoSocket and the port 0, which is why tests
  // assert port() > 0 first.
  explicit RawListener(int backlog) {
    if (auto l = listenLoopback(backlog)) {
      handle_ = l->handle;
      port_ = l->port;
    }
  }
  // The listener owns every socket it opened, the filler connections included, and closes them all
  // here.
  ~RawListener() {
    for (SocketHandle s : fillers_) closeSocket(s);
    closeSocket(handle_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Starts `count` connections and holds them, filling the accept queue so that further
  // connection attempts get no answer at all (Linux drops their SYNs).
  bool fillBacklog(int count) {
    for (int i = 0; i < count; ++i) {
      SocketHandle s = kNoSocket;
      const bool started = startConnecting(port_, s);
      // Any socket that was created is kept even when its connect failed, so the destructor closes
      // it.
      if (s != kNoSocket) fillers_.push_back(s);
      if (!started) return false;
    }
    return true;
  }

  // Accepts one connection, reads the request head and answers with `reply`.
  std::string acceptAndAnswer(std::string_view reply) {
    // Blocks until a queued connection exists; the client thread has already put its request
    // there.
    SocketHandle conn = acceptConnection(handle_);
    if (conn == kNoSocket) return {};
    std::string head;
    char buf[4096];
    // Stops at the blank line that ends the head. A body is not awaited, though bytes that came in
    // the same read stay in `head`. On close or error (n <= 0) whatever arrived is returned.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long n = receiveSome(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    (void)sendAll(conn, reply);
    closeSocket(conn);
    return head;
  }

 private:
  SocketHandle handle_ = kNoSocket;
  int port_ = 0;
  // Connections started by fillBacklog, held open so the accept queue stays full.
  std::vector<SocketHandle> fillers_;
};

// A port on which nothing listens (bound once to learn a free number, then closed).
int closedPort() {
  // The probe closes its socket when it goes out of scope. Nothing listens on the returned number
  // afterwards, so connections to it are refused.
  RawListener probe(1);
  return probe.port();
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- methods, headers, statuses ---------------------------------------------------------

class HttpClientPlainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each request and echoes the method and body, so a test can compare what was sent
    // with what arrived.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.set_header("X-Method", req.method);
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    auto& s = server_.server();
    // One handler serves every method, so the reply body always begins with the method the server
    // saw.
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    s.Patch("/echo", echo);
    s.Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.set_header("X-Reply", "abc");
      // Two Set-Cookie headers with the same name check that repeated reply headers both survive.
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_content("ok", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      // The default redirect status here is 302; the next hop answers 301, so the chain mixes both
      // kinds.
      res.set_redirect("/hop");
      res.set_header("X-Hop", "first");
    });
    s.Get("/hop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 301); });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("landed", "text/plain");
    });
    // Redirects to itself, so following never ends and the client has to give up with an error.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }

  TestHttpServer server_;
};

TEST_F(HttpClientPlainTest, MethodsCarryTheirBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::string wantContentLength;  // as the server saw it; "" for none
  };
  // Body-less GET and DELETE send no Content-Length, while POST and PUT with an empty body send
  // "0". "{\"a\":1}" is 7 bytes, "put-body" 8.
  const std::vector<Case> cases = {
      {"GET", "", ""},          {"POST", "{\"a\":1}", "7"}, {"POST", "", "0"},
      {"PUT", "put-body", "8"}, {"PUT", "", "0"},           {"DELETE", "", ""},
      {"DELETE", "gone", "4"},  {"PATCH", "patch", "5"},
  };
  HttpClient client(direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with body \"" + c.body + "\"");
    HttpRequest req;
    req.method = c.method;
    req.url = server_.url("/echo");
    req.body = c.body;
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.method + " " + c.body);
    EXPECT_EQ(res->header("X-Method"), c.method);
    EXPECT_FALSE(res->truncated);
    // The client and server are reused across cases, so back() is the request this case just sent.
    const auto seen = server_.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().header("Content-Length"), c.wantContentLength);
    // libcurl's own form Content-Type and Expect are not added behind the caller's back.
    EXPECT_EQ(seen.back().header("Content-Type"), "");
    EXPECT_EQ(seen.back().header("Expect"), "");
  }
}

// A HEAD reply announces a body length but carries none. The GET after it on the same client
// checks that those bytes are not waited for or mistaken for the next reply.
TEST_F(HttpClientPlainTest, HeadThenGetOnTheSameClient) {
  HttpClient client(direct());
  HttpRequest head;
  head.method = "HEAD";
  head.url = server_.url("/echo");
  auto h = client.send(head);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->header("X-Method"), "HEAD");
  // The server announced the length of its body ("HEAD "), and none was read.
  EXPECT_EQ(h->header("Content-Length"), "5");

  auto g = client.get(server_.url("/echo"));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->body, "GET ");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(HttpClientPlainTest, HeadersTravelBothWays) {
  HttpClientOptions options = direct();
  options.userAgent = "quillnet-test/1.0";
  HttpClient client(options);
  auto res = client.get(
      server_.url("/headers"),
      {{"X-Device-Id", "abc 123"}, {"Accept", "application/json"}, {"Content-Type", "text/csv"}});
  ASSERT_TRUE(res) << res.error().message();
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Device-Id"), "abc 123");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/csv");
  EXPECT_EQ(seen[0].header("User-Agent"), "quillnet-test/1.0");

  EXPECT_EQ(res->header("X-Reply"), "abc");
  // Header lookup ignores case: any spelling finds the same value.
  EXPECT_EQ(res->header("x-reply"), "abc");
  EXPECT_EQ(res->header("X-REPLY"), "abc");
  // A header that is absent reads as an empty string, not an error.
  EXPECT_EQ(res->header("X-Absent"), "");
  int cookies = 0;
  // Reply headers form a list of name/value pairs, so a repeated name appears once per occurrence.
  for (const auto& [name, value] : res->headers) {
    if (name == "Set-Cookie") {
      ++cookies;
      EXPECT_TRUE(value == "a=1" || value == "b=2") << value;
    }
  }
  EXPECT_EQ(cookies, 2);
}

TEST(HttpClientWireTest, RequestHeadIsExactlyWhatWasAsked) {
  // httplib drops empty header values, so this reads the request off the socket.
  RawListener listener(4);
  ASSERT_GT(listener.port(), 0);
  HttpRequest req;
  req.method = "DELETE";
  req.url = listener.url() + "item?id=1";
  req.headers = {{"X-Empty", ""}, {"X-Spaced", "a  b"}, {"Accept", "*/*"}};
  // send runs on another thread because acceptAndAnswer blocks this one. `req` is captured by
  // reference and stays alive until get() returns.
  auto pending = std::async(std::launch::async, [&] { return HttpClient(direct()).send(req); });
  const std::string head =
      listener.acceptAndAnswer("HTTP/1.1 204 No Content\r\nX-Reply:  padded \r\n\r\n");
  auto res = pending.get();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 204);
  // "  padded " comes back trimmed to "padded".
  EXPECT_EQ(res->header("X-Reply"), "padded");
  // rfind at position 0 checks the head starts with the request line: origin-form path and query,
  // no host.
  EXPECT_EQ(head.rfind("DELETE /item?id=1 HTTP/1.1\r\n", 0), 0u) << head;
  // An empty value is sent as a bare "X-Empty:" line, and the double space inside "a  b" is kept
  // as given.
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Spaced: a  b\r\n"), std::string::npos) << head;
  // No Content-Length because the DELETE has no body, and no User-Agent because these options set
  // none.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST_F(HttpClientPlainTest, CallerHeadersOverrideDefaults) {
  HttpClientOptions options = direct();
  options.userAgent = "from-options";
  HttpClient client(options);
  HttpRequest req;
  req.method = "POST";
  req.url = server_.url("/echo");
  req.body = "x";
  // Both headers also have defaults: the user agent from the options, a content type for a POST
  // body. The request's own values must win.
  req.headers = {{"User-Agent", "from-request"}, {"Content-Type", "application/json"}};
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message();
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "from-request");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(HttpClientPlainTest, StatusesAndRedirects) {
  struct Case {
    std::string path;
    bool follow;
    long wantStatus;
    std::string wantBody;
    std::string wantLocation;  // Location header of the reply returned
    std::string wantEffectivePath;
  };
  // Following, /redirect goes 302 to /hop, then 301 to /final, and effectiveUrl is the last URL.
  // Not following returns the 302 with Location "/hop". Statuses 404 and 503 are results, not
  // errors.
  const std::vector<Case> cases = {
      {"/redirect", true, 200, "landed", "", "/final"},
      {"/redirect", false, 302, "", "/hop", "/redirect"},
      {"/missing", true, 404, "no such thing", "", "/missing"},
      {"/broken", true, 503, "down", "", "/broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " following" : " not following"));
    HttpClientOptions options = direct();
    options.followRedirects = c.follow;
    // A fresh client per case, since following redirects is a client option.
    auto res = HttpClient(options).get(server_.url(c.path));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.wantStatus);
    EXPECT_EQ(res->body, c.wantBody);
    EXPECT_EQ(res->header("Location"), c.wantLocation);
    EXPECT_EQ(res->effectiveUrl, server_.url(c.wantEffectivePath));
    if (c.follow) {
      // Headers are those of the final reply, not of the hops before it.
      EXPECT_EQ(res->header("X-Hop"), "");
    }
  }
}

TEST_F(HttpClientPlainTest, EndlessRedirectsAreAnError) {
  auto res = HttpClient(direct()).get(server_.url("/loop"));
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().message().empty());
}

TEST_F(HttpClientPlainTest, MalformedRequestsAreRefusedBeforeSending) {
  struct Case {
    std::string what;
    HttpRequest request;
  };
  // Each request targets the live server, so only the client's own checks can keep it from
  // arriving.
  auto make = [this](std::string method, std::string path, HttpHeaders headers, std::string body) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = server_.url(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  std::vector<Case> cases = {
      {"method with a space", make("GE T", "/echo", {}, "")},
      {"empty method", make("", "/echo", {}, "")},
      {"method smuggling a line", make("GET /x HTTP/1.1\r\nX:", "/echo", {}, "")},
      {"header value smuggling a line", make("GET", "/echo", {{"X-A", "1\r\nX-B: 2"}}, "")},
      {"header name with a colon", make("GET", "/echo", {{"X-A: 1", "2"}}, "")},
      {"GET with a body", make("GET", "/echo", {}, "body")},
      {"HEAD with a body", make("HEAD", "/echo", {}, "body")},
  };
  // Only the URL is set here: the scheme alone has to be refused.
  HttpRequest ftp;
  ftp.url = "ftp://127.0.0.1/file";
  cases.push_back({"scheme other than http(s)", ftp});
  HttpRequest garbage;
  garbage.url = "http://[nonsense";
  cases.push_back({"unparseable URL", garbage});

  HttpClient client(direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = client.send(c.request);
    ASSERT_FALSE(res);
    // Every refusal here is kGeneric, which keeps them apart from network and time-out failures.
    EXPECT_EQ(res.error().kind(), ErrorKind::kGeneric) << res.error().message();
    EXPECT_FALSE(res.error().message().empty());
  }
  // Nothing reached the server, so each request was stopped before any connection.
  EXPECT_TRUE(server_.seen().empty());
}

// ---- byte cap ---------------------------------------------------------------------------

TEST(HttpClientCapTest, BodiesAreCutAtTheCap) {
  // Both providers could send far more than any cap: a client that drained the body
  // instead of stopping would make the server write all of it.
  constexpr size_t kOffered = size_t{64} << 20;
  // Pieces of 64 KiB; 64 MiB on offer is 1024 pieces.
  constexpr size_t kPiece = 64 << 10;
  struct Progress {
    std::mutex mutex;
    std::condition_variable cv;
    size_t written = 0;
    bool done = false;
  };
  // Shared because the provider is copied into the handlers, which run on the server's threads
  // while this thread waits on the same state.
  auto progress = std::make_shared<Progress>();
  auto provide = [progress](size_t offset, httplib::DataSink& sink) {
    const std::string piece(kPiece, 'x');
    // sink.write fails once the client has closed the connection; returning false ends the
    // provider.
    bool ok = offset < kOffered && sink.write(piece.data(), piece.size());
    std::lock_guard lock(progress->mutex);
    if (ok) progress->written += piece.size();
    // Done either when a write fails or when all 64 MiB have gone out; the test waits for this
    // before judging the amount written.
    if (!ok || progress->written >= kOffered) {
      progress->done = true;
      progress->cv.notify_all();
    }
    return ok;
  };

  TestHttpServer server;
  // The fixed provider declares a 64 MiB Content-Length up front; the chunked one below declares
  // no length.
  server.server().Get("/fixed", [provide](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kOffered, "application/octet-stream",
                             [provide](size_t offset, size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
  });
  server.server().Get("/chunked", [provide](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", provide);
  });
  server.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 's'), "text/plain");
  });
  ASSERT_TRUE(server.start());

  struct Case {
    std::string path;
    size_t clientCap;
    std::optional<size_t> requestCap;
    size_t wantSize;
    bool wantTruncated;
    bool streams;  // served by the 64 MiB provider
  };
  // A request cap, when set, replaces the client's cap. A chunked stream capped at 100000 gives
  // exactly 100000 bytes, marked truncated. A cap of 0 gives an empty, truncated body. The
  // 1000-byte /small reply is complete at cap 1000, truncated at 999, and complete under a request
  // cap of 5000 despite a client cap of 10. So truncated means bytes beyond the cap existed.
  const std::vector<Case> cases = {
      {"/fixed", 1000, std::nullopt, 1000, true, true},
      {"/chunked", 1000, std::nullopt, 1000, true, true},
      {"/chunked", kDefaultMaxBodyBytes, 100000, 100000, true, true},
      {"/fixed", 10, 0, 0, true, true},
      {"/small", 1000, std::nullopt, 1000, false, false},  // exactly at the cap
      {"/small", 999, std::nullopt, 999, true, false},
      {"/small", 10, 5000, 1000, false, false},
  };
  for (const auto& c : cases) {
    // The trace shows the cap that applies: the request's if set, otherwise the client's.
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.requestCap.value_or(c.clientCap)));
    {
      // The progress state is shared by every case, so it is reset before each request.
      std::lock_guard lock(progress->mutex);
      progress->written = 0;
      progress->done = false;
    }
    HttpClientOptions options = direct();
    options.maxBodyBytes = c.clientCap;
    HttpRequest req;
    req.url = server.url(c.path);
    req.maxBodyBytes = c.requestCap;
    auto res = HttpClient(options).send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), c.wantSize);
    // The body holds only the filler byte of the route it came from.
    EXPECT_EQ(res->body.find_first_not_of(c.streams ? 'x' : 's'), std::string::npos);
    EXPECT_EQ(res->truncated, c.wantTruncated);
    if (c.streams) {
      // The server's writes fail once the client has hung up.
      std::unique_lock lock(progress->mutex);
      // Bounded at 30 s so that a server still writing fails the test instead of hanging it.
      ASSERT_TRUE(progress->cv.wait_for(lock, 30s, [&] { return progress->done; }));
      // Socket buffers let the server write somewhat past the cap, but well under half of 64 MiB
      // shows the client stopped reading instead of draining.
      EXPECT_LT(progress->written, kOffered / 2);
    }
  }
}

// ---- time-outs and failed connections ---------------------------------------------------

TEST(HttpClientFailureTest, ServerThatNeverAnswersTimesOut) {
  // The listener never accepts: the kernel completes the handshake and takes the request, but no
  // reply comes, so the 200 ms total time-out fires.
  RawListener listener(16);
  ASSERT_GT(listener.port(), 0);
  HttpClientOptions options = direct();
  options.timeout = 200ms;
  auto res = HttpClient(options).get(listener.url());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kTimeout) << res.error().message();
  EXPECT_FALSE(res.error().message().empty());
}

TEST(HttpClientFailureTest, ConnectTimeOutAppliesWithoutATotalOne) {
  RawListener listener(0);
  ASSERT_GT(listener.port(), 0);
  // Linux queues backlog + 1 connections; SYNs beyond that go unanswered.
  ASSERT_TRUE(listener.fillBacklog(2));
  HttpClientOptions options = direct();
  // Only the connect time-out is set. The SYN gets no answer from the full queue, so the connect
  // phase alone must end in kTimeout.
  options.connectTimeout = 200ms;
  auto res = HttpClient(options).get(listener.url());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kTimeout) << res.error().message();
}

TEST(HttpClientFailureTest, RefusedConnectionIsANetworkError) {
  HttpClientOptions options = direct();
  options.timeout = 10s;
  // Nothing listens on the closed port, so the connection is refused at once and reported as
  // kNetwork.
  auto res = HttpClient(options).get("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kNetwork) << res.error().message();
  EXPECT_NE(res.error().message().find("127.0.0.1"), std::string::npos)
      << "the message carries libcurl's detail: " << res.error().message();
}

// ---- proxies ----------------------------------------------------------------------------

// A stand-in HTTP proxy: it answers absolute-URI requests itself and records them, which
// proves a request went through it.
class HttpClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes a handler that records into the given server and answers with that server's name, so
    // the reply body shows which one served the request.
    auto answer = [](const char* who, TestHttpServer& s) {
      return [who, &s](const httplib::Request& req, httplib::Response& res) {
        s.record(req);
        res.set_content(who, "text/plain");
      };
    };
    // The ".*" pattern matches any target, the absolute URLs a proxy receives included.
    proxy_.server().Get(".*", answer("proxy", proxy_));
    origin_.server().Get(".*", answer("origin", origin_));
    ASSERT_TRUE(proxy_.start());
    ASSERT_TRUE(origin_.start());
  }

  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }

  TestHttpServer proxy_;
  TestHttpServer origin_;
};

TEST_F(HttpClientProxyTest, ExplicitProxyCarriesEverything) {
  // Neither the environment's no_proxy nor the no-proxy mode may bypass an explicit proxy.
  ScopedEnv noProxyLower("no_proxy", "*");
  ScopedEnv noProxyUpper("NO_PROXY", "*");
  // http_proxy is unset, so only the proxy named in the options can be involved; ScopedEnv
  // restores each variable afterwards.
  ScopedEnv httpProxy("http_proxy", std::nullopt);
  for (bool noProxyMode : {false, true}) {
    SCOPED_TRACE(noProxyMode ? "with noProxy" : "without noProxy");
    HttpClientOptions options;
    options.proxy = proxyUrl();
    options.noProxy = noProxyMode;
    auto res = HttpClient(options).get(origin_.url("/via?x=1"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "proxy");
  }
  const auto seen = proxy_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // A proxied request carries the whole URL as its target, which is how the proxy is known to have
  // carried it.
  EXPECT_EQ(seen[0].target, origin_.url("/via?x=1"));
  EXPECT_TRUE(origin_.seen().empty());
}

TEST_F(HttpClientProxyTest, EnvironmentProxyAppliesUnlessNoProxyMode) {
  ScopedEnv httpProxy("http_proxy", proxyUrl());
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  struct Case {
    bool noProxy;
    std::string wantBody;
  };
  // By default the http_proxy variable is honoured; in no-proxy mode the request goes straight to
  // the origin.
  for (const auto& c : {Case{false, "proxy"}, Case{true, "origin"}}) {
    SCOPED_TRACE(c.noProxy ? "noProxy" : "default");
    HttpClientOptions options;
    options.noProxy = c.noProxy;
    auto res = HttpClient(options).get(origin_.url("/env"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, c.wantBody);
  }
  ASSERT_EQ(proxy_.seen().size(), 1u);
  EXPECT_EQ(proxy_.seen()[0].target, origin_.url("/env"));
  ASSERT_EQ(origin_.seen().size(), 1u);
  // The direct request arrives in origin form, the path alone.
  EXPECT_EQ(origin_.seen()[0].target, "/env");
}

TEST_F(HttpClientProxyTest, DeadEnvironmentProxyFailsOnlyTheDefaultMode) {
  // The environment names a proxy on a port where nothing listens.
  ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(closedPort()));
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  HttpClientOptions options;
  auto viaDeadProxy = HttpClient(options).get(origin_.url("/env"));
  ASSERT_FALSE(viaDeadProxy);
  // The failed proxy connection is reported like any refused connection.
  EXPECT_EQ(viaDeadProxy.error().kind(), ErrorKind::kNetwork);
  options.noProxy = true;
  auto directly = HttpClient(options).get(origin_.url("/env"));
  ASSERT_TRUE(directly) << directly.error().message();
  EXPECT_EQ(directly->body, "origin");
}

// ---- TLS, pinning and trust -------------------------------------------------------------

#ifndef _WIN32
// Where a check of the system's CA bundle runs. The bundle is read once per process, so such
// a check runs in a fresh copy of this program, in a mount namespace of its own where a test
// CA can stand in for the system's.
enum class RootsCheck { kHere, kRanInCopy, kNoNamespace };

// In the copy (marked by `childEnv`) returns kHere. Otherwise runs the copy on `test` alone,
// expects it to pass and returns kRanInCopy, or kNoNamespace when none can be made.
RootsCheck runInOwnMountNamespace(const char* childEnv, const std::string& test) {
  // The marker variable is set only in the copy, which then runs the test body itself.
  if (std::getenv(childEnv) != nullptr) return RootsCheck::kHere;
  // Probes whether a private mount namespace can be made at all; `true` does nothing inside it.
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    return RootsCheck::kNoNamespace;
  }
  // The path of the running program, so the copy is this same test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Private propagation keeps the copy's bind mounts inside its namespace; the filter runs the one
  // named test there.
  const std::string command = std::string(childEnv) + "=1 unshare -m --propagation private '" +
                              self + "' --gtest_filter=HttpClientTlsTest." + test;
  // An exit status of 0 means the test passed in the copy; a failure there is recorded here.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return RootsCheck::kRanInCopy;
}
#endif

class HttpClientTlsTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "main.test.example";

  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    auto mainCert = pki_.issue(kName);
    auto otherCert = pki_.issue("other.test.example");
    ASSERT_FALSE(mainCert.certFile.empty());
    ASSERT_FALSE(otherCert.certFile.empty());
    // Held by pointer because the certificate files exist only once SetUp has issued them.
    main_ = std::make_unique<TestHttpServer>(mainCert.certFile, mainCert.keyFile);
    other_ = std::make_unique<TestHttpServer>(otherCert.certFile, otherCert.keyFile);
    for (TestHttpServer* s : {main_.get(), other_.get()}) {
      // Each handler records into its own server, so a test can tell which one a request reached.
      s->server().Get("/who", [s](const httplib::Request& req, httplib::Response& res) {
        s->record(req);
        res.set_content("tls ok", "text/plain");
      });
      ASSERT_TRUE(s->start());
    }
  }

  // A client that reaches main.test.example:9443 at the given local server.
  HttpClientOptions pinnedTo(const TestHttpServer& server, std::string caFile) const {
    HttpClientOptions options = direct();
    options.pins = {{kName, 9443, "127.0.0.1", server.port()}};
    options.caFile = std::move(caFile);
    options.timeout = 20s;
    return options;
  }

  TestPki pki_;
  std::unique_ptr<TestHttpServer> main_;
  std::unique_ptr<TestHttpServer> other_;
};

TEST_F(HttpClientTlsTest, PinnedConnectionKeepsTheName) {
  auto res = HttpClient(pinnedTo(*main_, pki_.caFile()))
                 .get(std::string("https://") + kName + ":9443/who");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "tls ok");
  const auto seen = main_->seen();
  ASSERT_EQ(seen.size(), 1u);
  // Host carries the URL's port 9443, not the local port actually connected to.
  EXPECT_EQ(seen[0].header("Host"), std::string(kName) + ":9443");
  EXPECT_EQ(seen[0].sniName, kName);
}

TEST_F(HttpClientTlsTest, EachPinSendsItsNameToItsAddress) {
  HttpClientOptions options = pinnedTo(*main_, pki_.caFile());
  // Two pins on the same port differ only by name, and each name must reach its own server.
  options.pins.push_back({"other.test.example", 9443, "127.0.0.1", other_->port()});
  HttpClient client(options);
  for (const char* name : {"other.test.example", kName}) {
    SCOPED_TRACE(name);
    auto res = client.get(std::string("https://") + name + ":9443/who");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "tls ok");
  }
  ASSERT_EQ(main_->seen().size(), 1u);
  EXPECT_EQ(main_->seen()[0].sniName, kName);
  ASSERT_EQ(other_->seen().size(), 1u);
  EXPECT_EQ(other_->seen()[0].sniName, "other.test.example");
  EXPECT_EQ(other_->seen()[0].header("Host"), "other.test.example:9443");
}

TEST_F(HttpClientTlsTest, CertificateIsReallyChecked) {
  struct Case {
    std::string what;
    bool wrongName;  // pinned to the server whose certificate names another host
    bool withCa;
  };
  // The first case reaches other_, whose certificate names another host, with the test CA trusted.
  // The second passes no CA file, so only the system roots apply and they do not hold the test CA.
  const std::vector<Case> cases = {
      {"certificate for another name", true, true},
      {"CA not trusted", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TestHttpServer& target = c.wrongName ? *other_ : *main_;
    auto res = HttpClient(pinnedTo(target, c.withCa ? pki_.caFile() : ""))
                   .get(std::string("https://") + kName + ":9443/who");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::kNetwork) << res.error().message();
    EXPECT_NE(res.error().message().find("certificate"), std::string::npos)
        << res.error().message();
  }
  // Neither server recorded a request, so verification failed before any HTTP was sent.
  EXPECT_TRUE(main_->seen().empty());
  EXPECT_TRUE(other_->seen().empty());
}

TEST_F(HttpClientTlsTest, UnusableCaFileIsReported) {
  const std::string notPem = pki_.caFile() + ".txt";
  {
    std::ofstream out(notPem);
    out << "not a certificate\n";
  }
  struct Case {
    std::string file;
    ErrorKind kind;
  };
  // A missing CA file is kNotFound and an unreadable one kGeneric; both messages name the file.
  for (const auto& c :
       {Case{pki_.caFile() + ".absent", ErrorKind::kNotFound}, Case{notPem, ErrorKind::kGeneric}}) {
    SCOPED_TRACE(c.file);
    HttpClient client(pinnedTo(*main_, c.file));
    // The options keep the path as given even though it cannot be used.
    EXPECT_EQ(client.options().caFile, c.file);
    auto res = client.get(std::string("https://") + kName + ":9443/who");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), c.kind);
    EXPECT_NE(res.error().message().find(c.file), std::string::npos) << res.error().message();
  }
  EXPECT_TRUE(main_->seen().empty());
}

TEST_F(HttpClientTlsTest, CaFileMayHoldSeveralCertificates) {
  // A bundle where the needed CA is not the first certificate.
  TestPki unrelated;
  ASSERT_TRUE(unrelated.ok());
  const std::string bundle = pki_.caFile() + ".bundle";
  {
    std::ofstream out(bundle);
    // The unrelated CA comes first, so the request succeeds only if every certificate in the file
    // is loaded.
    out << readFile(unrelated.caFile()) << readFile(pki_.caFile());
  }
  auto res =
      HttpClient(pinnedTo(*main_, bundle)).get(std::string("https://") + kName + ":9443/who");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "tls ok");
}

TEST_F(HttpClientTlsTest, ExtraCaKeepsTheSystemRoots) {
#ifdef _WIN32
  GTEST_SKIP() << "the roots are Windows' certificate store, not a file: see SystemStoreTest";
#else
  constexpr const char* kChildEnv = "QUILLNET_TEST_SYSTEM_ROOTS_CHILD";
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The check needs the bundle path built into libcurl, since that file is the one bind-mounted
  // over.
  if (info == nullptr || info->cainfo == nullptr) GTEST_SKIP() << "libcurl names no CA bundle";
  // In the parent, the copy's result is already recorded through its exit status, so nothing more
  // runs here.
  switch (runInOwnMountNamespace(kChildEnv, "ExtraCaKeepsTheSystemRoots")) {
    case RootsCheck::kNoNamespace:
      GTEST_SKIP() << "cannot make a mount namespace (needs root and unshare)";
    case RootsCheck::kRanInCopy:
      return;
    case RootsCheck::kHere:
      break;
  }

  TestPki systemCa;
  ASSERT_TRUE(systemCa.ok());
  // The test CA is bind-mounted over the system bundle; the mount is seen only inside this
  // namespace.
  ASSERT_EQ(::mount(systemCa.caFile().c_str(), info->cainfo, nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto cert = systemCa.issue("system.test.example");
  TestHttpServer systemSigned(cert.certFile, cert.keyFile);
  systemSigned.server().Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("system", "text/plain");
  });
  ASSERT_TRUE(systemSigned.start());

  // The system-signed server verifies in both rounds, so a CA file adds to the system roots
  // instead of replacing them. The main server verifies only when its CA is given.
  for (bool withExtra : {false, true}) {
    SCOPED_TRACE(withExtra ? "with the extra CA" : "system roots only");
    HttpClientOptions options = pinnedTo(*main_, withExtra ? pki_.caFile() : "");
    options.pins.push_back({"system.test.example", 443, "127.0.0.1", systemSigned.port()});
    HttpClient client(options);
    auto viaSystem = client.get("https://system.test.example/who");
    ASSERT_TRUE(viaSystem) << viaSystem.error().message();
    EXPECT_EQ(viaSystem->body, "system");
    auto viaExtra = client.get(std::string("https://") + kName + ":9443/who");
    EXPECT_EQ(viaExtra.has_value(), withExtra);
  }
#endif
}

TEST_F(HttpClientTlsTest, SystemRootsAreReadAtTheFirstHandshake) {
#ifdef _WIN32
  GTEST_SKIP() << "the roots are Windows' certificate store, not a file: see SystemStoreTest";
#else
  constexpr const char* kChildEnv = "QUILLNET_TEST_ROOTS_AT_HANDSHAKE_CHILD";
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->cainfo == nullptr) GTEST_SKIP() << "libcurl names no CA bundle";
  switch (runInOwnMountNamespace(kChildEnv, "SystemRootsAreReadAtTheFirstHandshake")) {
    case RootsCheck::kNoNamespace:
      GTEST_SKIP() << "cannot make a mount namespace (needs root and unshare)";
    case RootsCheck::kRanInCopy:
      return;
    case RootsCheck::kHere:
      break;
  }

  TestPki systemCa;
  ASSERT_TRUE(systemCa.ok());
  auto cert = systemCa.issue("system.test.example");
  TestHttpServer systemSigned(cert.certFile, cert.keyFile);
  systemSigned.server().Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("system", "text/plain");
  });
  ASSERT_TRUE(systemSigned.start());
  TestHttpServer plain;
  plain.server().Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  ASSERT_TRUE(plain.start());
  HttpClientOptions options = pinnedTo(*main_, "");
  // The pin leads to port 1, where the connection is refused before any handshake starts.
  options.pins.push_back({"refused.test.example", 443, "127.0.0.1", 1});
  options.pins.push_back({"system.test.example", 443, "127.0.0.1", systemSigned.port()});
  HttpClient client(options);

  // Requests that make no TLS handshake: one over plain HTTP, one to a port that refuses.
  auto plainReply = client.get(plain.url("/who"));
  ASSERT_TRUE(plainReply) << plainReply.error().message();
  // This request is expected to fail; all it may do is touch the client before the roots change.
  EXPECT_FALSE(client.get("https://refused.test.example/who").has_value());

  // The system's bundle changes now: the test CA stands in for it. Had the requests above
  // read the roots, the handshake below would still use the old ones and fail.
  ASSERT_EQ(::mount(systemCa.caFile().c_str(), info->cainfo, nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto viaSystem = client.get("https://system.test.example/who");
  ASSERT_TRUE(viaSystem) << viaSystem.error().message();
  EXPECT_EQ(viaSystem->body, "system");
#endif
}

// ---- URL escaping -----------------------------------------------------------------------

TEST(UrlEscapeTest, EscapesAllButUnreservedCharacters) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  };
  // Path escaping writes a space as %20 and query escaping as '+'. A literal '+' becomes %2B in
  // both. Only A-Z, a-z, 0-9 and "-._~" stay as they are. Each byte of a multi-byte UTF-8
  // character is escaped on its own in upper-case hex, and so are NUL and DEL.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b", "a+b"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"/?#[]@!$&'()*,;=:%", "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D%3A%25",
       "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D%3A%25"},
      {"\xD0\xBF\xD1\x80\xD0\xB8", "%D0%BF%D1%80%D0%B8", "%D0%BF%D1%80%D0%B8"},
      {std::string("\0\x7F", 2), "%00%7F", "%00%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urlEscapePathSegment(c.in), c.path);
    EXPECT_EQ(urlQueryEscape(c.in), c.query);
  }
}

}  // namespace
}  // namespace quillnet
