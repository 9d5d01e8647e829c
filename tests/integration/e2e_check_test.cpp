// The end-to-end check: the verdict on a reply's status, and which way the request goes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixtures/scoped_env.h"
#include "fixtures/test_http_server.h"
#include "tunnel/e2e_check.h"
#include "util/socket.h"

using namespace quillnet;
using namespace std::chrono_literals;

TEST(CheckTunnelE2E, StatusDecidesDirectly) {
  test::TestHttpServer origin;
  origin.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  ASSERT_TRUE(origin.start());
  // A proxy in the environment must not carry the direct check.
  test::ScopedEnv proxyEnv("http_proxy", "http://127.0.0.1:1");
  struct Case {
    int status;
    bool ok;
  };
  for (const auto& c :
       {Case{204, true}, Case{200, true}, Case{302, true}, Case{404, false}, Case{500, false}}) {
    const auto url = origin.url("/status/" + std::to_string(c.status));
    const E2EResult r = CheckTunnelE2E(url, 0, 5s);
    // 302 without a Location is the final reply.
    EXPECT_EQ(r.ok, c.ok) << c.status << ": " << r.detail;
    EXPECT_EQ(r.detail, "HTTP " + std::to_string(c.status));
    EXPECT_GE(r.elapsedMs, 0);
  }
}

TEST(CheckTunnelE2E, GoesThroughTheLocalProxyWhenGivenAPort) {
  test::TestHttpServer proxy;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxy.record(req);
    res.status = 204;
  });
  ASSERT_TRUE(proxy.start());
  const E2EResult r = CheckTunnelE2E("http://probe.invalid/generate_204", proxy.port(), 5s);
  EXPECT_TRUE(r.ok) << r.detail;
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://probe.invalid/generate_204");
}

TEST(CheckTunnelE2E, TransportFailuresAndSilenceFail) {
  // Nobody listens: refused at once, the error's text as detail.
  auto closed = listenLoopback(1);
  ASSERT_TRUE(closed);
  const int port = closed->port;
  closeSocket(closed->handle);
  E2EResult r = CheckTunnelE2E("http://127.0.0.1:" + std::to_string(port) + "/", 0, 5s);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.detail.empty());
  EXPECT_EQ(r.detail.rfind("HTTP ", 0), std::string::npos) << r.detail;

  // A listener that never answers: the time-out ends the check.
  auto silent = listenLoopback(4);
  ASSERT_TRUE(silent);
  r = CheckTunnelE2E("http://127.0.0.1:" + std::to_string(silent->port) + "/", 0, 300ms);
  EXPECT_FALSE(r.ok);
  EXPECT_GE(r.elapsedMs, 250);
  EXPECT_LT(r.elapsedMs, 4000);
  closeSocket(silent->handle);
}
