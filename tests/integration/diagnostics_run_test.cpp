// A diagnostics run against local stand-ins: the fake service for the API and the 204
// address, a TCP listener (or a small HTTP server acting as the proxy) for the core's port,
// and lookups a test can replace.
#include "tunnel/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "fixtures/fake_service.h"
#include "fixtures/test_http_server.h"
#include "fixtures/versions.h"
#include "util/socket.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeService;

// A port where nothing listens.
int closedPort() {
  auto l = listenLoopback(1);
  if (!l) return 1;
  const int port = l->port;
  closeSocket(l->handle);
  return port;
}

// A lookup that records the names it is asked for and answers one address.
struct RecordingLookup {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  HostLookup fn() const {
    return [mu = mu, names = names](const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard lock(*mu);
      names->push_back(host);
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(*mu);
    return *names;
  }
};

class DiagnosticsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.on("/api/app/version",
            FakeReply{200, R"({"version":")" + test::currentVersion() + R"("})"});
    svc_.on("/generate_204", FakeReply{204, ""});
    proxy_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      proxy_.record(req);
      res.status = 204;
    });
    ASSERT_TRUE(proxy_.start());
  }
  DiagOptions options() const {
    DiagOptions o;
    o.defaultHost = "localhost";
    o.probeUrl = svc_.base() + "/generate_204";
    return o;
  }
  std::string localhostBase() const { return "http://localhost:" + std::to_string(svc_.port()); }

  FakeService svc_;
  test::TestHttpServer proxy_;  // stands in for the core's local proxy
};

TEST_F(DiagnosticsRunTest, EveryStepPassesWithARunningCore) {
  const DiagReport r = RunDiagnostics({localhostBase()}, proxy_.port(), true, options());
  ASSERT_EQ(r.Steps.size(), 5u);
  for (const auto& s : r.Steps) EXPECT_TRUE(s.OK) << s.ID << ": " << s.Detail;
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Summary, "5/5 проверок пройдено");
  EXPECT_EQ(r.Steps[0].ID, "dns");
  EXPECT_EQ(r.Steps[0].Detail.rfind("localhost → ", 0), 0u) << r.Steps[0].Detail;
  EXPECT_EQ(r.Steps[1].Detail, localhostBase());
  EXPECT_EQ(r.Steps[2].Detail, "localhost:" + std::to_string(svc_.port()));
  EXPECT_EQ(r.Steps[3].Detail, "127.0.0.1:" + std::to_string(proxy_.port()) + " активен");
  EXPECT_EQ(r.Steps[4].Detail, "HTTP 204");
  // The last step went through the core's proxy, not straight to the address.
  ASSERT_EQ(proxy_.seen().size(), 1u);
  EXPECT_EQ(proxy_.seen()[0].target, svc_.base() + "/generate_204");
  EXPECT_EQ(svc_.hits("/generate_204"), 0u);
  EXPECT_GT(r.TS, 1700000000);
}

TEST_F(DiagnosticsRunTest, EveryStepFailsOnDeadEnds) {
  DiagOptions o = options();
  o.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    return fail("lookup " + host + ": no such host", ErrorKind::kNetwork);
  };
  o.defaultHost = "api.dead.example";
  o.probeUrl = "http://127.0.0.1:" + std::to_string(closedPort()) + "/generate_204";
  const int dead = closedPort();
  const DiagReport r =
      RunDiagnostics({"http://127.0.0.1:" + std::to_string(dead)}, closedPort(), true, o);
  ASSERT_EQ(r.Steps.size(), 5u);
  for (const auto& s : r.Steps) {
    EXPECT_FALSE(s.OK) << s.ID;
    EXPECT_FALSE(s.Detail.empty()) << s.ID;
  }
  EXPECT_EQ(r.Steps[0].Detail, "lookup api.dead.example: no such host");
  EXPECT_NE(r.Steps[2].Detail.find("127.0.0.1:" + std::to_string(dead)), std::string::npos)
      << r.Steps[2].Detail;
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Summary, "0/5 проверок пройдено");
}

TEST_F(DiagnosticsRunTest, IdleCoreAndEmptyBaseList) {
  RecordingLookup lookup;
  DiagOptions o = options();
  o.defaultHost = "api.default.example";
  o.lookup = lookup.fn();
  const DiagReport r = RunDiagnostics({}, 20808, false, o);
  ASSERT_EQ(r.Steps.size(), 5u);
  EXPECT_EQ(lookup.seen(), std::vector<std::string>{"api.default.example"});
  EXPECT_TRUE(r.Steps[0].OK);
  EXPECT_EQ(r.Steps[0].Detail, "api.default.example → 1 IP");
  EXPECT_FALSE(r.Steps[1].OK);
  EXPECT_EQ(r.Steps[1].Detail, "нет доступных зеркал");
  EXPECT_FALSE(r.Steps[2].OK);
  EXPECT_EQ(r.Steps[2].Detail, "skipped");
  EXPECT_EQ(r.Steps[2].LatencyMs, 0);
  EXPECT_TRUE(r.Steps[3].OK);
  EXPECT_EQ(r.Steps[3].Detail, "VPN отключён (режим ожидания)");
  EXPECT_EQ(r.Steps[3].LatencyMs, 0);
  // Without a core the last step goes straight to the address.
  EXPECT_TRUE(r.Steps[4].OK) << r.Steps[4].Detail;
  EXPECT_EQ(svc_.hits("/generate_204"), 1u);
  EXPECT_TRUE(proxy_.seen().empty());
  EXPECT_EQ(r.Summary, "3/5 проверок пройдено");
}

TEST_F(DiagnosticsRunTest, FixedIpFirstBaseAndAMirrorThatFailsFirst) {
  FakeService busy;
  busy.on("/api/app/version", FakeReply{503, "{}"});
  RecordingLookup lookup;
  DiagOptions o = options();
  o.lookup = lookup.fn();
  // The first base is an address: the name step resolves the default host, the TCP step
  // dials the address's own port.
  const std::vector<std::string> bases = {busy.base(), svc_.base()};
  const DiagReport r = RunDiagnostics(bases, 0, false, o);
  EXPECT_EQ(lookup.seen(), std::vector<std::string>{"localhost"});
  EXPECT_TRUE(r.Steps[1].OK);
  EXPECT_EQ(r.Steps[1].Detail, svc_.base()) << "the base that answered 200";
  EXPECT_EQ(busy.hits("/api/app/version"), 1u);
  EXPECT_TRUE(r.Steps[2].OK) << r.Steps[2].Detail;
  EXPECT_EQ(r.Steps[2].Detail, "127.0.0.1:" + std::to_string(busy.port()));

  // Only refusals: the last one is the detail.
  const DiagReport failed = RunDiagnostics({busy.base(), busy.base() + "/"}, 0, false, o);
  EXPECT_FALSE(failed.Steps[1].OK);
  EXPECT_EQ(failed.Steps[1].Detail, busy.base() + "/ HTTP 503");
}

TEST_F(DiagnosticsRunTest, OneDeadlineEndsASilentMirrorAndAStuckLookup) {
  FakeService silent;
  silent.on("/api/app/version", FakeReply{200, "{}", "application/json", 0ms, true});
  DiagOptions o = options();
  o.lookupAndMirrorDeadline = 600ms;
  const auto start = std::chrono::steady_clock::now();
  DiagReport r = RunDiagnostics({silent.base(), svc_.base()}, 0, false, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Steps[1].OK);
  EXPECT_FALSE(r.Steps[1].Detail.empty());
  EXPECT_EQ(svc_.hits("/api/app/version"), 0u) << "the deadline had passed before the next base";
  EXPECT_LT(took, 4s) << "the 5 s request time-out did not run out";

  // A lookup that never returns by itself: the run goes on at the deadline and leaves it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  o.lookup = [released](const std::string&) -> Result<std::vector<std::string>> {
    released.wait();
    return fail("released", ErrorKind::kNetwork);
  };
  o.tcpTimeout = 300ms;  // the TCP step waits for the same lookup
  r = RunDiagnostics({"http://stuck.example"}, 0, false, o);
  release->set_value();
  EXPECT_FALSE(r.Steps[0].OK);
  EXPECT_EQ(r.Steps[0].Detail, "lookup stuck.example: i/o timeout");
  EXPECT_GE(r.Steps[0].LatencyMs, 500);
  EXPECT_FALSE(r.Steps[1].OK);
  EXPECT_NE(r.Steps[1].Detail.find("deadline exceeded"), std::string::npos) << r.Steps[1].Detail;
}

TEST_F(DiagnosticsRunTest, StopEndsTheRunWithoutWaitingForALookup) {
  std::stop_source stop;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::once_flag>();
  DiagOptions o = options();
  o.lookup = [released, entered, first](const std::string&) -> Result<std::vector<std::string>> {
    std::call_once(*first, [&] { entered->set_value(); });
    released.wait();
    return std::vector<std::string>{"127.0.0.1"};
  };
  o.stop = stop.get_token();
  // The stop comes while the run waits for its first lookup.
  std::jthread stopper([&, lookingUp = entered->get_future()]() mutable {
    lookingUp.wait();
    stop.request_stop();
  });
  const DiagReport r = RunDiagnostics({localhostBase()}, 0, false, o);
  release->set_value();
  EXPECT_FALSE(r.Steps[0].OK);
  EXPECT_EQ(r.Steps[0].Detail, "lookup localhost: canceled");
  EXPECT_FALSE(r.Steps[1].OK);
  EXPECT_FALSE(r.Steps[4].OK);
  EXPECT_LT(r.Steps[0].LatencyMs, 10000);
}

}  // namespace
}  // namespace quillnet
