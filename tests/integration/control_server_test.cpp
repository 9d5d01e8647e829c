/*
 * Runs the control server on a loopback port with the desktop app's shell and quit routes, then
 * drives it over HTTP to pin down its guards: the Host check, each route's method and CSRF token,
 * the Origin check, and the run's access key sent by header, cookie or keyed address.
 * ServerFixture registers every route before listen() and start(), and records each URL handed to
 * the opener and each core stop, so tests can prove a refused request never reached a handler.
 * send() goes through httplib with the key added by default. rawRequest() writes raw bytes for
 * requests httplib would not form.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/control_server.h"
#include "api/routes.h"
#include "app/desktop_app.h"
#include "fixtures/temp_dir.h"
#include "fixtures/versions.h"
#include "ui/embedded.h"
#include "util/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

// Token the guarded routes expect in X-CSRF-Token, and the value /api/state reports as "csrf". The
// tables compare it against altered copies, so a match must be exact and case-sensitive.
const std::string kCsrf = "0123456789abcdef0123456789abcdef";
// Access key the server is built with. It is accepted in the X-Quillnet-Key header, in the
// quillnet_key cookie, or once as ?k= on "/".
const std::string kKey = "fedcba9876543210fedcba9876543210";

struct ServerFixture : ::testing::Test {
  fs::path dir;
  std::unique_ptr<desktopApp> app;
  std::unique_ptr<ControlServer> server;
  // URLs the opener callback received, in order. It stays empty while every open request is
  // refused.
  std::vector<std::string> opened;
  // Counts calls to the quit route's core-stop callback. It is atomic because the callback runs on
  // a server thread while the test thread reads the count.
  std::atomic<int> coreStops{0};
  int port = 0;

  void SetUp() override {
    dir = test::makeTempDir("quillnet-srv");
    ASSERT_FALSE(dir.empty());
    // The app gets the same CSRF token as the server, so the token /api/state hands out is the one
    // the guard checks.
    app = std::make_unique<desktopApp>(dir.string(), "hwid-12345", kCsrf, defaultSettings());
    server = std::make_unique<ControlServer>(kCsrf, kKey, servePage);
    // The opener records the URL and reports success for every URL, so a refused or malformed
    // request is the only way for a URL to be missing from opened.
    registerShellRoutes(*server, *app, [this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
    // The quit route's core stop only counts here, so a test can see how many times quit got
    // through.
    registerQuitRoute(*server, *app, [this] { ++coreStops; });
    // listen() returns the bound port, or nothing when binding fails, and a failed bind aborts
    // SetUp before start().
    auto p = server->listen();
    ASSERT_TRUE(p.has_value());
    port = *p;
    server->start();
  }
  void TearDown() override {
    // The server is stopped first, so no handler is still running when the app's directory is
    // removed.
    server->stop();
    fs::remove_all(dir);
  }

  // Presents the access key in its header unless told not to.
  httplib::Result send(const std::string& method, const std::string& path, httplib::Headers headers,
                       const std::string& body = "", bool withKey = true) {
    // Each call makes a fresh client, so no connection is carried over from an earlier request.
    httplib::Client c("127.0.0.1", port);
    // A ten-second read limit keeps a hung handler from blocking the test forever.
    c.set_read_timeout(10, 0);
    // A caller's own Host header is kept, which lets the tables try foreign hosts. Otherwise the
    // server's own address and port are supplied.
    if (!headers.count("Host")) headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
    if (withKey) headers.emplace("X-Quillnet-Key", kKey);
    if (method == "GET") return c.Get(path, headers);
    if (method == "POST") return c.Post(path, headers, body, "application/json");
    if (method == "PUT") return c.Put(path, headers, body, "application/json");
    // Any method other than GET, POST or PUT is sent as DELETE.
    return c.Delete(path, headers);
  }
};

// Sends raw request text and returns everything the server wrote back.
std::string rawRequest(int port, const std::string& text) {
  SocketHandle s = connectLoopback(port);
  // A failed connect returns an empty string, and the callers' status-prefix checks then fail.
  if (s == kNoSocket) return {};
  sendAll(s, text);
  std::string out;
  char buf[4096];
  long n;
  // Reads until the server closes the connection, a receive fails, or 20 seconds pass with nothing
  // readable. Whatever arrived so far is returned.
  while (waitReadable(s, std::chrono::seconds(20)) == WaitResult::kReady &&
         (n = receiveSome(s, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  closeSocket(s);
  return out;
}

}  // namespace

TEST_F(ServerFixture, RequestGuardTable) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string local = "localhost:" + std::to_string(port);
  std::string offByOne = kCsrf;
  // Only the last character changes, from 'f' to 'e', so a comparison that checks only a prefix
  // would still pass.
  offByOne.back() = 'e';
  struct Case {
    const char* name;
    std::string method, path, host, token, origin;
    int status;
  };
  const Case cases[] = {
      {"state needs no token", "GET", "/api/state", own, "", "", 200},
      {"localhost name is ours too", "GET", "/api/state", local, "", "", 200},
      {"foreign host (rebinding) on the state", "GET", "/api/state",
       "evil.example:" + std::to_string(port), "", "", 403},
      {"foreign host on the page", "GET", "/", "evil.example", "", "", 403},
      {"our name with another port", "GET", "/", "127.0.0.1:1", "", "", 403},
      {"POST route with GET", "GET", "/api/open", own, kCsrf, "", 403},
      {"POST route with PUT", "PUT", "/api/open", own, kCsrf, "", 403},
      {"token one digit off", "POST", "/api/open", own, offByOne, "", 403},
      {"token missing", "POST", "/api/open", own, "", "", 403},
      {"token upper-case", "POST", "/api/open", own, "0123456789ABCDEF0123456789ABCDEF", "", 403},
      {"token right", "POST", "/api/open", own, kCsrf, "", 200},
      {"own origin", "POST", "/api/open", own, kCsrf, "http://127.0.0.1:" + std::to_string(port),
       200},
      {"foreign origin", "POST", "/api/open", own, kCsrf, "http://evil.example", 403},
      {"null origin", "POST", "/api/open", own, kCsrf, "null", 403},
      {"unknown api path gets the page", "GET", "/api/nothing", own, "", "", 200},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Host", c.host}};
    if (!c.token.empty()) h.emplace("X-CSRF-Token", c.token);
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    // Every row sends a "{}" body, the GET rows included, so the method alone decides the
    // refusals.
    auto res = send(c.method, c.path, h, "{}");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // Every refusal has the same plain-text body and content type, whatever guard caused it.
    if (c.status == 403) {
      EXPECT_EQ(res->body, "forbidden\n") << c.name;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

// Loopback is shared by every account of the machine: without the run's access key nothing
// but the logo is served, whatever the path, the method or the request token.
TEST_F(ServerFixture, AccessKeyTable) {
  std::string offByOne = kKey;
  // The last character becomes '1', so the key keeps its length but no longer matches.
  offByOne.back() = '1';
  std::string upper = kKey;
  // Upper-casing changes only the letters, so this checks that the key comparison is
  // case-sensitive.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string cookie = "quillnet_key=" + kKey;
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;  // besides Host (no key unless listed here)
    int status;
  };
  const httplib::Headers none;
  const httplib::Headers csrf{{"X-CSRF-Token", kCsrf}};
  // Takes the headers by value and adds one, so the shared csrf set is never changed.
  auto with = [](httplib::Headers h, const std::string& name, const std::string& value) {
    h.emplace(name, value);
    return h;
  };
  const Case cases[] = {
      {"page without key", "GET", "/", none, 403},
      {"state without key", "GET", "/api/state", none, 403},
      {"POST route with token, without key", "POST", "/api/open", csrf, 403},
      {"connect with token, without key", "POST", "/api/connect", csrf, 403},
      {"unknown path without key", "GET", "/nothing/here", none, 403},
      {"unknown api path without key", "GET", "/api/nothing", none, 403},
      {"quit with token, without key", "POST", "/api/quit", csrf, 403},
      {"key in the query of another path", "GET", "/api/state?k=" + kKey, none, 403},
      {"logo is open", "GET", "/logo.png", none, 200},

      {"page with header", "GET", "/", {{"X-Quillnet-Key", kKey}}, 200},
      {"state with header", "GET", "/api/state", {{"X-Quillnet-Key", kKey}}, 200},
      {"unknown path with header", "GET", "/nothing", {{"X-Quillnet-Key", kKey}}, 200},
      {"POST route with header and token", "POST", "/api/open", with(csrf, "X-Quillnet-Key", kKey),
       200},
      {"header one digit off", "GET", "/api/state", {{"X-Quillnet-Key", offByOne}}, 403},
      {"header upper-case", "GET", "/api/state", {{"X-Quillnet-Key", upper}}, 403},
      {"header empty", "GET", "/api/state", {{"X-Quillnet-Key", ""}}, 403},
      {"header with a longer value", "GET", "/api/state", {{"X-Quillnet-Key", kKey + "0"}}, 403},

      // The request token is still asked for where it was: the key is not a token.
      {"POST route with key, without token", "POST", "/api/open", {{"X-Quillnet-Key", kKey}}, 403},
      {"POST route with key and token, by GET", "GET", "/api/open",
       with(csrf, "X-Quillnet-Key", kKey), 403},
      {"quit with key, without token", "POST", "/api/quit", {{"Cookie", cookie}}, 403},

      {"cookie alone", "GET", "/api/state", {{"Cookie", cookie}}, 200},
      {"cookie among others", "GET", "/", {{"Cookie", "a=1; " + cookie + "; b=2"}}, 200},
      {"cookies without spaces", "GET", "/", {{"Cookie", "a=1;" + cookie + ";b"}}, 200},
      {"cookie quoted", "GET", "/", {{"Cookie", "quillnet_key=\"" + kKey + "\""}}, 200},
      {"another run's cookie first",
       "GET",
       "/",
       {{"Cookie", "quillnet_key=00000000000000000000000000000000; " + cookie}},
       200},
      {"cookie of a longer name", "GET", "/", {{"Cookie", "my_" + cookie}}, 403},
      {"cookie value one digit off", "GET", "/", {{"Cookie", "quillnet_key=" + offByOne}}, 403},
      {"cookie name without value", "GET", "/", {{"Cookie", "quillnet_key"}}, 403},
      {"cookie header malformed", "GET", "/", {{"Cookie", ";;=;quillnet_key=;=" + kKey}}, 403},
      {"key as a cookie's name", "GET", "/", {{"Cookie", kKey + "=quillnet_key"}}, 403},
  };
  for (const auto& c : cases) {
    // With withKey false, only the row's own headers can carry the key.
    auto res = send(c.method, c.path, c.headers, "{}", /*withKey=*/false);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(res->body, "forbidden\n") << c.name;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // After the whole table, neither the quit nor the open handler has run, so refusals happen
  // before dispatch.
  EXPECT_EQ(coreStops.load(), 0);
  EXPECT_FALSE(app->quitCh.pending());
  EXPECT_EQ(opened.size(), 0u) << "a refused request reached its handler";
}

// The window opens "/?k=KEY": the key comes back as a cookie and the window moves on to "/",
// where the cookie is all it needs.
TEST_F(ServerFixture, KeyedAddressSetsTheCookieAndForwards) {
  // A wrong, truncated or empty key, another parameter name, or the right key on a path other than
  // "/" each gets a 403 and no cookie.
  const std::string wrongs[] = {"/?k=wrong", "/?k=" + kKey.substr(1), "/?k=", "/?key=" + kKey,
                                "/api/state?k=" + kKey};
  for (const std::string& wrong : wrongs) {
    auto res = send("GET", wrong, {}, "", /*withKey=*/false);
    ASSERT_TRUE(res) << wrong;
    EXPECT_EQ(res->status, 403) << wrong;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << wrong;
  }

  auto enter = send("GET", "/?k=" + kKey, {}, "", /*withKey=*/false);
  ASSERT_TRUE(enter);
  // A page of its own that forwards to "/", not a redirect: a window started from a local
  // launch file would not send the SameSite=Strict cookie along a redirect.
  EXPECT_EQ(enter->status, 200);
  EXPECT_FALSE(enter->has_header("Location"));
  // The cookie is HttpOnly, so page scripts cannot read the key. It is SameSite=Strict and scoped
  // to the whole path.
  EXPECT_EQ(enter->get_header_value("Set-Cookie"),
            "quillnet_key=" + kKey + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(enter->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(enter->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(enter->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(enter->body.find("<meta http-equiv=\"refresh\" content=\"0; url=/\">"),
            std::string::npos)
      << enter->body;
  EXPECT_EQ(enter->body.find(kKey), std::string::npos) << "the page itself never shows the key";

  // What a browser sends back: the cookie's name and value.
  const std::string setCookie = enter->get_header_value("Set-Cookie");
  // Keeps the text before the first ';', which is the name=value pair, and drops the attributes as
  // a browser would.
  const httplib::Headers back{{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
  auto page = send("GET", "/", back, "", /*withKey=*/false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, ui::pageHtml());
  auto state = send("GET", "/api/state", back, "", /*withKey=*/false);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // The cookie alone also opens the API, which returns the CSRF token the page needs for guarded
  // calls.
  EXPECT_EQ(nlohmann::json::parse(state->body)["csrf"], kCsrf);
}

TEST_F(ServerFixture, PageLogoAndState) {
  // An unmatched path serves the embedded page with no Cache-Control header, unlike the logo
  // below.
  auto page = send("GET", "/anything/else", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, ui::pageHtml());
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page->has_header("Cache-Control"));

  // The logo is served on POST too, so it depends neither on the method nor on the key.
  auto logo = send("POST", "/logo.png", {});
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200);
  // 86400 seconds is one day of caching.
  EXPECT_EQ(logo->get_header_value("Cache-Control"), "max-age=86400");
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/png");
  // The first eight bytes are the standard PNG signature.
  EXPECT_EQ(logo->body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  auto state = send("GET", "/api/state", {});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(state->body.empty());
  // The JSON reply ends with a newline.
  EXPECT_EQ(state->body.back(), '\n');
  auto j = nlohmann::json::parse(state->body);
  EXPECT_EQ(j["csrf"], kCsrf);
  EXPECT_EQ(j["core"], "singbox");
  EXPECT_EQ(j["split_mode"], "exclude");
  EXPECT_EQ(j["ru_bypass"], true);
  // The default settings have no excluded apps, and that is sent as null rather than an empty
  // array.
  EXPECT_TRUE(j["excluded_apps"].is_null());
  EXPECT_EQ(j["version"], test::currentVersion());
  EXPECT_FALSE(state->has_header("Access-Control-Allow-Origin"));
  // Map-like keys ascend; the traffic record keeps its own field order.
  EXPECT_NE(state->body.find("\"token\":\"\",\"traffic\":{\"up\":0,\"down\":0,\"up_speed\":0,"
                             "\"down_speed\":0,\"blocked_count\":0,\"alive\":false},"
                             "\"traffic_padding\":false"),
            std::string::npos)
      << state->body;
  // Collects the top-level key order as sent. nlohmann::json keeps object keys sorted, so this
  // tests the parsed form, while the find above checks the raw body.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// The program's start holds its background work back until the first reply: only a request
// that is served counts, and stopping the server releases a waiter.
TEST_F(ServerFixture, FirstReplyIsAServedRequestOrTheStop) {
  // Nothing has been served yet, so a 10 ms wait times out and returns false. The 403 below does
  // not count as a reply either.
  EXPECT_FALSE(server->waitForFirstReply(std::chrono::milliseconds(10)));
  auto refused = send("GET", "/api/state", {}, "", /*withKey=*/false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(server->waitForFirstReply(std::chrono::milliseconds(10)));

  std::atomic<bool> released{false};
  std::thread waiter([&] {
    // The five-minute limit never decides this test. The served request below releases the waiter.
    EXPECT_TRUE(server->waitForFirstReply(std::chrono::minutes(5)));
    released = true;
  });
  auto served = send("GET", "/api/state", {});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  waiter.join();
  EXPECT_TRUE(released);
  // The signal stays set once given, so a zero-length wait returns true at once.
  EXPECT_TRUE(server->waitForFirstReply(std::chrono::milliseconds(0)));

  // A server stopped before anything was served releases its waiter without a reply.
  ControlServer idle(kCsrf, kKey, servePage);
  ASSERT_TRUE(idle.listen());
  idle.start();
  std::thread idleWaiter([&] { EXPECT_FALSE(idle.waitForFirstReply(std::chrono::minutes(5))); });
  // stop() wakes the waiter, which sees false because no reply was ever served.
  idle.stop();
  idleWaiter.join();
}

TEST_F(ServerFixture, OpenOnlyHandsOverWhatTheOpenerAccepts) {
  httplib::Headers h{{"X-CSRF-Token", kCsrf}};
  auto ok = send("POST", "/api/open", h, R"({"url":"https://example.com/account"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  // A body that is not JSON gets ok:false and never reaches the opener, so opened holds only the
  // first URL.
  auto bad = send("POST", "/api/open", h, "not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "{\"ok\":false}\n");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/account"});
}

TEST_F(ServerFixture, OversizedBodyIsRefusedBeforeItIsRead) {
  // Only the headers are sent: the refusal must not wait for a body it will never read.
  std::string reply = rawRequest(
      port, "POST /api/open HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nX-CSRF-Token: " + kCsrf + "\r\nConnection: close\r\nContent-Length: " +
                std::to_string(kMaxRequestBody + 1) + "\r\n\r\n");
  // The first 12 characters hold the protocol and the status code.
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413");
  EXPECT_TRUE(opened.empty());

  // A request without any Host header is not ours either.
  std::string noHost = rawRequest(port, "GET /api/state HTTP/1.0\r\n\r\n");
  EXPECT_EQ(noHost.substr(0, 12), "HTTP/1.1 403");
}

TEST_F(ServerFixture, NoOtherProgramCanShareThePort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The same loopback address and port the control server is bound to.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  // Windows lets SO_REUSEADDR bind over a port unless its owner holds it exclusively.
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR is set, so this bind fails only if the server's socket excludes other binds to
  // its port.
  BOOL yes = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::closesocket(fd);
  EXPECT_NE(rc, 0);
#else
  // With SO_REUSEPORT on both sockets, Linux would let a second listener take a share of
  // our connections; the control server does not set it, so the bind must fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is saved before close(), which could overwrite it.
  int err = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EADDRINUSE);
#endif
}

TEST_F(ServerFixture, QuitStopsTheCoreRepliesExactlyAndSignalsOnce) {
  // A GET to quit is refused even with the token, and no quit is queued.
  auto refused = send("GET", "/api/quit", {{"X-CSRF-Token", kCsrf}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(app->quitCh.pending());

  auto res = send("POST", "/api/quit", {{"X-CSRF-Token", kCsrf}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Unlike the open route, the quit reply has no trailing newline.
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(coreStops.load(), 1);
  EXPECT_TRUE(app->quitCh.pending());
  // Once quitting, nothing more is dispatched: a second quit neither stops the core again
  // nor queues another request.
  auto again = send("POST", "/api/quit", {{"X-CSRF-Token", kCsrf}});
  // Once quitting, the request gets no reply at all, so httplib returns an empty result.
  EXPECT_FALSE(again);
  EXPECT_EQ(coreStops.load(), 1);
  // A zero-length waitFor takes the one queued quit. After that nothing is pending, which shows
  // quit was signalled only once.
  EXPECT_TRUE(app->quitCh.waitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(app->quitCh.pending());
}

TEST_F(ServerFixture, SlowRequestsDoNotStarveThePage) {
  // More blocked requests than a small fixed pool would have threads.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int entered = 0;
  // A route with no guard, added after start(). Each call blocks inside the handler until release
  // is set.
  server->handle("/test/slow", Guard::kNone, [&](const ApiRequest&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ApiReply::json(Json{{"slow", true}});
  });
  std::vector<std::future<int>> slow;
  // Twelve concurrent clients, each parked inside the slow handler.
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      auto r = send("GET", "/test/slow", {});
      return r ? r->status : -1;
    }));
  }
  {
    std::unique_lock lock(mu);
    // Waits up to 20 seconds until all twelve are inside the handler at once, which means twelve
    // requests are being handled at the same time.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered == 12; }));
  }
  // The state request must still be answered while all twelve handlers are blocked.
  auto state = send("GET", "/api/state", {});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  {
    std::lock_guard lock(mu);
    // release is set under the mutex, so no handler can check the predicate and then miss the
    // notify.
    release = true;
  }
  cv.notify_all();
  // Each slow request ends with 200 after release. A value of -1 would mean that client got no
  // reply.
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}
